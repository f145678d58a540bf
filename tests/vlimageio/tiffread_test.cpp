// TIFFs of every sample kind a TIFF can hold, written with libtiff: each is
// read right (the values the test wrote come back) or refused with its
// reason, never changed without a word.
#include "record.h"
#include "testfiles.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using vliotest::Loaded;
using vliotest::TempDir;

constexpr int kWidth = 37;  // not a multiple of 8: 1-, 2- and 4-bit rows end inside a byte
constexpr int kHeight = 29;

struct TiffCase {
  const char* name;
  int bits;
  int sampleFormat;  // SAMPLEFORMAT_UINT, _INT or _IEEEFP
  int compression;
  // The value of pixel (x, y) as the file stores it.
  std::function<double(int, int)> value;
  bool tiled;  // in tiles of 16 x 16 rather than strips of 4 rows
  // Empty: the load succeeds and every pixel holds value(x, y) on the
  // record's scale; otherwise a part of the reason the load gives.
  const char* refusal;
};

// A gray TIFF of the case's samples, a few rows a strip or in tiles.
void writeTiff(const std::string& path, const TiffCase& c) {
  const size_t rowBytes = (size_t(kWidth) * size_t(c.bits) + 7) / 8;
  std::vector<uint8_t> image(rowBytes * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* row = &image[size_t(y) * rowBytes];
    for (int x = 0; x < kWidth; ++x) {
      const double v = c.value(x, y);
      if (c.bits < 8) {
        const size_t bit = size_t(x) * size_t(c.bits);
        row[bit / 8] |= uint8_t(unsigned(v) << (8 - c.bits - bit % 8));
      } else if (c.sampleFormat == SAMPLEFORMAT_IEEEFP) {
        const float f = float(v);
        std::memcpy(&row[size_t(x) * 4], &f, 4);
      } else if (c.bits == 8) {
        row[size_t(x)] = uint8_t(int8_t(v));
      } else {
        const int16_t s = int16_t(v);
        std::memcpy(&row[size_t(x) * 2], &s, 2);
      }
    }
  }
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, c.sampleFormat);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
  if (c.tiled) {
    // Whole bytes a sample only: the tiled cases are floating-point.
    const int tile = 16;
    const size_t sampleBytes = size_t(c.bits) / 8;
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, tile);
    std::vector<uint8_t> buf(size_t(tile) * tile * sampleBytes);
    for (int ty = 0; ty < kHeight; ty += tile) {
      for (int tx = 0; tx < kWidth; tx += tile) {
        std::fill(buf.begin(), buf.end(), 0);
        for (int y = ty; y < std::min(ty + tile, kHeight); ++y) {
          const size_t n = size_t(std::min(tile, kWidth - tx)) * sampleBytes;
          std::memcpy(&buf[size_t(y - ty) * tile * sampleBytes], &image[size_t(y) * rowBytes + size_t(tx) * sampleBytes],
                      n);
        }
        ASSERT_GE(TIFFWriteTile(t, buf.data(), uint32_t(tx), uint32_t(ty), 0, 0), 0);
      }
    }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
    for (int y = 0; y < kHeight; ++y) ASSERT_EQ(TIFFWriteScanline(t, &image[size_t(y) * rowBytes], uint32_t(y), 0), 1);
  }
  TIFFClose(t);
}

std::string caseName(const testing::TestParamInfo<TiffCase>& info) { return info.param.name; }
void PrintTo(const TiffCase& c, std::ostream* os) { *os << c.name; }

class TiffSamples : public testing::TestWithParam<TiffCase> {};

TEST_P(TiffSamples, AreReadRightOrRefused) {
  const TiffCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("in.tif");
  writeTiff(path, c);
  // First in a child process: a decoder that crashes on the file fails
  // this case alone.
  const std::string inChild = vliotest::loadWithin(path, vlio::Backend::Default, 60);
  ASSERT_NE(inChild.find(c.refusal[0] ? c.refusal : "loaded"), std::string::npos) << inChild;
  const Loaded r = vliotest::load(path, 0);
  if (c.refusal[0]) {
    EXPECT_NE(r.error.find(c.refusal), std::string::npos) << r.error;
    EXPECT_EQ(r.rec.data8, nullptr);
    EXPECT_EQ(r.rec.data16, nullptr);
    return;
  }
  ASSERT_EQ(r.error, "");
  const bool floating = c.sampleFormat == SAMPLEFORMAT_IEEEFP;
  ASSERT_EQ(r.rec.bitsPerChannel, floating ? 16 : 8);
  ASSERT_EQ(r.rec.width, kWidth);
  ASSERT_EQ(r.rec.height, kHeight);
  int wrong = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double v = c.value(x, y);
      // Integer samples scale to 0..255, floating-point 0..1 to the host's
      // 16-bit range 0..32768 through the file range 0..65535.
      const int want = floating ? vliotest::refFileToHost(int(std::lround(v * 65535.0)))
                                : int(std::lround(v * 255.0 / ((1 << c.bits) - 1)));
      for (int k = 0; k < 3; ++k) {
        const int got = floating
                            ? r.rec.data16[size_t(y) * size_t(r.rec.rowBytes) / 2 + size_t(x) * 3 + size_t(k)]
                            : r.rec.data8[size_t(y) * size_t(r.rec.rowBytes) + size_t(x) * 3 + size_t(k)];
        if (got != want && ++wrong <= 5)
          ADD_FAILURE() << "pixel " << x << "," << y << ": " << got << " not " << want;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

double checker(int x, int y) { return ((x / 3) + (y / 2)) % 2; }
double ramp(int x, int y) { return double((x * 7 + y * 3) % 101) / 100.0; }

INSTANTIATE_TEST_SUITE_P(
    Kinds, TiffSamples,
    testing::Values(
        TiffCase{"bilevel", 1, SAMPLEFORMAT_UINT, COMPRESSION_NONE, checker, false, ""},
        TiffCase{"bilevel_lzw", 1, SAMPLEFORMAT_UINT, COMPRESSION_LZW, checker, false, ""},
        TiffCase{"bilevel_g4", 1, SAMPLEFORMAT_UINT, COMPRESSION_CCITTFAX4, checker, false, ""},
        TiffCase{"two_bit", 2, SAMPLEFORMAT_UINT, COMPRESSION_NONE, [](int x, int y) { return (x + y) % 4; },
                 false, ""},
        TiffCase{"four_bit", 4, SAMPLEFORMAT_UINT, COMPRESSION_LZW,
                 [](int x, int y) { return (x + 2 * y) % 16; }, false, ""},
        TiffCase{"int8", 8, SAMPLEFORMAT_INT, COMPRESSION_NONE, [](int x, int) { return x * 7 - 128; }, false,
                 "its samples are signed integers"},
        TiffCase{"int16", 16, SAMPLEFORMAT_INT, COMPRESSION_NONE,
                 [](int x, int y) { return x * 900 - y * 1100; }, false, "its samples are signed integers"},
        TiffCase{"float_0_to_1", 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_NONE, ramp, false, ""},
        TiffCase{"float_tiled", 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_LZW, ramp, true, ""},
        TiffCase{"float_above_1", 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_NONE,
                 [](int x, int y) { return x == 5 && y == 7 ? 3.5 : ramp(x, y); }, true,
                 "its floating-point samples reach from 0 to 3.5; only values from 0 to 1 can be kept"},
        TiffCase{"float_below_0", 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_LZW,
                 [](int x, int y) { return y == kHeight - 1 ? -0.25 : ramp(x, y); }, false,
                 "its floating-point samples reach from -0.25 to 1;"},
        TiffCase{"float_not_a_number", 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_NONE,
                 [](int x, int y) { return x == 0 && y == 0 ? std::nan("") : ramp(x, y); }, false,
                 "its floating-point samples include values that are not numbers"}),
    caseName);

}  // namespace
