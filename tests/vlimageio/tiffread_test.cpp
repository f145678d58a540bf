// TIFFs of every sample kind a TIFF can hold, written with libtiff: each is
// read right (the values the test wrote come back) or refused with its
// reason, never changed without a word.
#include "record.h"
#include "testfiles.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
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

// ---- tags the TIFF standard gives a default ----

// One directory entry of a hand-written TIFF: SHORT (3) or LONG (4) values.
struct Tag {
  uint16_t tag;
  uint16_t type;
  std::vector<uint32_t> values;
};

// A one-strip TIFF written byte by byte, holding exactly the given tags (and
// the strip's offset and byte count), so that a tag can be left out as
// writers such as Pillow leave BitsPerSample out of a bilevel image.
std::vector<uint8_t> handTiff(bool bigEndian, bool bigTiff, std::vector<Tag> tags, const std::vector<uint8_t>& strip) {
  const size_t entrySize = bigTiff ? 20 : 12, inlineBytes = bigTiff ? 8 : 4, countBytes = bigTiff ? 8 : 2;
  const size_t headerBytes = bigTiff ? 16 : 8;
  tags.push_back({273, 4, {0}});  // StripOffsets, set below
  tags.push_back({279, 4, {uint32_t(strip.size())}});
  std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.tag < b.tag; });
  std::vector<uint8_t> f(headerBytes + countBytes + tags.size() * entrySize + inlineBytes, 0);
  auto put = [&](size_t at, uint64_t v, size_t n) {
    if (f.size() < at + n) f.resize(at + n, 0);
    for (size_t i = 0; i < n; ++i) f[at + i] = uint8_t(v >> (8 * (bigEndian ? n - 1 - i : i)));
  };
  f[0] = f[1] = bigEndian ? 'M' : 'I';
  put(2, bigTiff ? 43 : 42, 2);
  if (bigTiff) {
    put(4, 8, 2);
    put(8, headerBytes, 8);
  } else {
    put(4, headerBytes, 4);
  }
  put(headerBytes, tags.size(), countBytes);
  const size_t stripAt = f.size();
  f.insert(f.end(), strip.begin(), strip.end());
  for (size_t i = 0; i < tags.size(); ++i) {
    Tag& t = tags[i];
    if (t.tag == 273) t.values = {uint32_t(stripAt)};
    const size_t e = headerBytes + countBytes + i * entrySize;
    const size_t size = t.type == 3 ? 2 : 4;
    put(e, t.tag, 2);
    put(e + 2, t.type, 2);
    put(e + 4, t.values.size(), bigTiff ? 8 : 4);
    size_t at = e + 4 + (bigTiff ? 8 : 4);
    if (t.values.size() * size > inlineBytes) {
      put(at, f.size() + f.size() % 2, inlineBytes);
      at = f.size() + f.size() % 2;
    }
    for (uint32_t v : t.values) {
      put(at, v, size);
      at += size;
    }
  }
  return f;
}

constexpr int kDefW = 29, kDefH = 11;  // 1-bit rows end inside a byte

// The strip of a test picture: 1-bit samples (the checker) or 8-bit ones (a
// ramp), `samples` a pixel.
std::vector<uint8_t> stripOf(int bits, int samples) {
  const size_t rowBytes = (size_t(kDefW) * size_t(bits) * size_t(samples) + 7) / 8;
  std::vector<uint8_t> s(rowBytes * kDefH, 0);
  for (int y = 0; y < kDefH; ++y) {
    for (int x = 0; x < kDefW; ++x) {
      for (int k = 0; k < samples; ++k) {
        if (bits == 1) {
          if (checker(x, y) > 0) s[size_t(y) * rowBytes + size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
        } else {
          s[size_t(y) * rowBytes + size_t(x) * size_t(samples) + size_t(k)] = uint8_t(x * 8 + y * 3 + k * 50);
        }
      }
    }
  }
  return s;
}

// The pixels as libtiff shows them (TIFFReadRGBAImageOriented, which applies
// every default the standard gives), R, G, B from the top row.
std::vector<uint8_t> libtiffPixels(const std::string& path) {
  std::vector<uint8_t> rgb;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return rgb;
  std::vector<uint32_t> raster(size_t(kDefW) * kDefH);
  if (TIFFReadRGBAImageOriented(t, kDefW, kDefH, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    for (uint32_t p : raster) rgb.insert(rgb.end(), {uint8_t(TIFFGetR(p)), uint8_t(TIFFGetG(p)), uint8_t(TIFFGetB(p))});
  }
  TIFFClose(t);
  return rgb;
}

struct DefaultsCase {
  const char* name;
  bool bigEndian;
  bool bigTiff;
  int bits;     // of the strip
  int samples;  // a pixel, in the strip
  std::vector<Tag> tags;  // besides width, height and the strip's offset and byte count
  const char* refusal;    // empty: read as libtiff reads it
};

std::string defaultsName(const testing::TestParamInfo<DefaultsCase>& info) { return info.param.name; }
void PrintTo(const DefaultsCase& c, std::ostream* os) { *os << c.name; }

class TiffDefaults : public testing::TestWithParam<DefaultsCase> {};

TEST_P(TiffDefaults, MissingTagsTakeTheStandardsValueOrRefuseTheFile) {
  const DefaultsCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("in.tif");
  std::vector<Tag> tags = c.tags;
  tags.push_back({256, 3, {uint32_t(kDefW)}});
  tags.push_back({257, 3, {uint32_t(kDefH)}});
  vliotest::writeBytes(path, handTiff(c.bigEndian, c.bigTiff, tags, stripOf(c.bits, c.samples)));
  const Loaded r = vliotest::load(path, 0);
  if (c.refusal[0]) {
    EXPECT_NE(r.error.find(c.refusal), std::string::npos) << r.error;
    EXPECT_EQ(r.rec.data8, nullptr);
    return;
  }
  ASSERT_EQ(r.error, "");
  const std::vector<uint8_t> want = libtiffPixels(path);
  ASSERT_EQ(want.size(), size_t(kDefW) * kDefH * 3) << "libtiff cannot read the file";
  ASSERT_EQ(r.rec.bitsPerChannel, 8);
  ASSERT_EQ(r.rec.width, kDefW);
  ASSERT_EQ(r.rec.height, kDefH);
  int wrong = 0;
  for (int y = 0; y < kDefH; ++y) {
    for (int x = 0; x < kDefW; ++x) {
      for (int k = 0; k < 3; ++k) {
        const int got = r.rec.data8[size_t(y) * size_t(r.rec.rowBytes) + size_t(x) * 3 + size_t(k)];
        const int expected = want[(size_t(y) * kDefW + size_t(x)) * 3 + size_t(k)];
        if (got != expected && ++wrong <= 5)
          ADD_FAILURE() << "pixel " << x << "," << y << ": " << got << " not " << expected;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Photometric 1 (black is zero) or 0 (white is zero), 2 (RGB).
const Tag kMinIsBlack{262, 3, {1}}, kMinIsWhite{262, 3, {0}}, kRgb{262, 3, {2}};
const Tag kOneStrip{278, 4, {uint32_t(kDefH)}};

INSTANTIATE_TEST_SUITE_P(
    Tags, TiffDefaults,
    testing::Values(
        // As Pillow writes a mode "1" image: no BitsPerSample, no SamplesPerPixel.
        DefaultsCase{"bilevel_as_pillow", false, false, 1, 1,
                     {{259, 3, {1}}, kMinIsBlack, kOneStrip, {284, 3, {1}}}, ""},
        DefaultsCase{"bilevel_white_is_zero_big_endian", true, false, 1, 1, {kMinIsWhite, kOneStrip}, ""},
        DefaultsCase{"bilevel_bigtiff", false, true, 1, 1, {kMinIsBlack, kOneStrip}, ""},
        DefaultsCase{"bilevel_no_rows_per_strip", false, false, 1, 1, {kMinIsBlack}, ""},
        DefaultsCase{"bilevel_only_photometric_and_one_sample", true, false, 1, 1,
                     {kMinIsBlack, {277, 3, {1}}}, ""},
        DefaultsCase{"gray8_without_compression_samples_format", false, false, 8, 1,
                     {{258, 3, {8}}, kMinIsBlack, kOneStrip}, ""},
        DefaultsCase{"rgb8_without_compression_planar_format", true, false, 8, 3,
                     {{258, 3, {8, 8, 8}}, kRgb, {277, 3, {3}}, kOneStrip}, ""},
        DefaultsCase{"rgb8_samples_as_long", false, true, 8, 3,
                     {{258, 3, {8, 8, 8}}, kRgb, {277, 4, {3}}}, ""},
        // PhotometricInterpretation has no default: black could be 0 or 1.
        DefaultsCase{"bilevel_without_photometric", false, false, 1, 1, {kOneStrip},
                     "no PhotometricInterpretation tag"},
        DefaultsCase{"gray8_without_photometric", true, false, 8, 1, {{258, 3, {8}}},
                     "no PhotometricInterpretation tag"}),
    defaultsName);

}  // namespace
