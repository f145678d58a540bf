// The PPM codec and the record layer over it: the whole format support of
// the 32-bit build, tested directly in this build.
#include "fileimage.h"
#include "iccprofiles.h"
#include "record.h"
#include "testfiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>

namespace {

using vliotest::TempDir;

std::vector<uint8_t> ppmBytes(const std::string& header, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f(header.begin(), header.end());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

TEST(RangeMap, EveryHostValueSurvivesAndMatchesRounding) {
  for (int h = 0; h <= 32768; ++h) {
    ASSERT_EQ(vlio::hostToFile16(uint32_t(h)), vliotest::refHostToFile(h)) << h;
    ASSERT_EQ(vlio::fileToHost16(vlio::hostToFile16(uint32_t(h))), h) << h;
  }
  for (int f = 0; f <= 65535; ++f) ASSERT_EQ(vlio::fileToHost16(uint32_t(f)), vliotest::refFileToHost(f)) << f;
  EXPECT_EQ(vlio::hostToFile16(40000), 65535);  // out-of-range host values clamp to white
}

TEST(Ppm, LoadsEightBitWithCommentsAndSavesTheSameBytes) {
  TempDir dir;
  const std::vector<uint8_t> px = {1, 2, 3, 250, 251, 252, 0, 128, 255, 9, 8, 7};
  vliotest::writeBytes(dir.file("a.ppm"), ppmBytes("P6\n# made by hand\n2 # width\n2\n255\n", px));
  ImageIoRecord rec{};
  vlio::loadRecord(dir.file("a.ppm"), &rec, 0, vlio::Backend::Ppm);
  ASSERT_EQ(rec.width, 2);
  ASSERT_EQ(rec.height, 2);
  ASSERT_EQ(rec.bitsPerChannel, 8);
  ASSERT_EQ(rec.rowBytes, 6);
  EXPECT_EQ(rec.data16, nullptr);
  EXPECT_EQ(rec.icc, nullptr);
  EXPECT_EQ(rec.iccSize, 0);
  ASSERT_NE(rec.data8, nullptr);
  EXPECT_EQ(0, std::memcmp(rec.data8, px.data(), px.size()));

  vlio::saveRecord(dir.file("b.ppm"), &rec, vlio::Backend::Ppm);
  EXPECT_EQ(vliotest::readBytes(dir.file("b.ppm")), ppmBytes("P6\n2 2\n255\n", px));
}

TEST(Ppm, SixteenBitMapsToHostRangeAndEveryHostValueSurvives) {
  TempDir dir;
  // One row holding every host value, in a buffer with a padded row stride.
  const int w = 32769;
  const int stride = w * 6 + 10;
  std::vector<uint8_t> buf(size_t(stride) * 2, 0xEE);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint16_t s[3] = {uint16_t(x), uint16_t(32768 - x), uint16_t(y ? 0 : x)};
      std::memcpy(&buf[size_t(y) * stride + size_t(x) * 6], s, 6);
    }
  }
  ImageIoRecord rec{};
  rec.data16 = reinterpret_cast<uint16_t*>(buf.data());
  rec.rowBytes = stride;
  rec.width = w;
  rec.height = 2;
  rec.bitsPerChannel = 16;
  vlio::saveRecord(dir.file("all.ppm"), &rec, vlio::Backend::Ppm);

  // The file holds the full 16-bit range, big-endian.
  const auto file = vliotest::readBytes(dir.file("all.ppm"));
  const std::string header = "P6\n32769 2\n65535\n";
  ASSERT_EQ(file.size(), header.size() + size_t(w) * 12);
  const uint8_t* last = file.data() + header.size() + size_t(w - 1) * 6;
  EXPECT_EQ((last[0] << 8) | last[1], 65535);

  ImageIoRecord back{};
  vlio::loadRecord(dir.file("all.ppm"), &back, 0, vlio::Backend::Ppm);
  ASSERT_EQ(back.bitsPerChannel, 16);
  ASSERT_EQ(back.rowBytes, w * 6);
  for (int y = 0; y < 2; ++y) {
    ASSERT_EQ(0, std::memcmp(reinterpret_cast<uint8_t*>(back.data16) + size_t(y) * w * 6,
                             &buf[size_t(y) * stride], size_t(w) * 6))
        << "row " << y;
  }
}

// ---- colours converted to sRGB, with an independent reference ----

using Matrix = std::array<std::array<double, 3>, 3>;
using Vec = std::array<double, 3>;

Vec mul(const Matrix& m, const Vec& v) {
  Vec r{};
  for (int i = 0; i < 3; ++i) r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
  return r;
}
Matrix mul(const Matrix& a, const Matrix& b) {
  Matrix r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
  return r;
}
Matrix inverse(const Matrix& m) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  Matrix r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
      r[i][j] = (m[a][c] * m[b][d] - m[a][d] * m[b][c]) / det;
    }
  return r;
}
Vec xyToXYZ(double x, double y) { return {x / y, 1.0, (1 - x - y) / y}; }

// RGB to XYZ of primaries and white (x, y), adapted to D50 with Bradford,
// as an ICC matrix-shaper profile holds it.
Matrix rgbToD50(const double prim[3][2], double wx, double wy) {
  Matrix p{};
  for (int c = 0; c < 3; ++c) {
    const Vec v = xyToXYZ(prim[c][0], prim[c][1]);
    for (int i = 0; i < 3; ++i) p[i][c] = v[i];
  }
  const Vec w = xyToXYZ(wx, wy);
  const Vec s = mul(inverse(p), w);
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 3; ++c) p[i][c] *= s[c];
  const Matrix bradford = {{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
  const Vec d50 = {0.9642, 1.0, 0.8249};
  const Vec from = mul(bradford, w), to = mul(bradford, d50);
  Matrix scale{};
  for (int i = 0; i < 3; ++i) scale[i][i] = to[i] / from[i];
  return mul(mul(mul(inverse(bradford), scale), bradford), p);
}

// A value 0..1 of the test's profile (primaries below, gamma 563/256) as
// sRGB 0..1, clipped to the sRGB gamut.
Vec referenceToSrgb(const Vec& in) {
  static const double kPrim[3][2] = {{0.64, 0.33}, {0.21, 0.71}, {0.15, 0.06}};
  static const double kSrgb[3][2] = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  Vec lin;
  for (int i = 0; i < 3; ++i) lin[i] = std::pow(in[i], 563.0 / 256.0);
  const Matrix m = mul(inverse(rgbToD50(kSrgb, 0.3127, 0.3290)), rgbToD50(kPrim, white.x, white.y));
  Vec out = mul(m, lin);
  for (double& v : out) {
    v = std::min(1.0, std::max(0.0, v));
    v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  }
  return out;
}

// A PPM's samples, read by hand (one header form: "P6\nW H\nMAX\n").
std::vector<int> ppmSamples(const std::vector<uint8_t>& f, int& maxval) {
  int w = 0, h = 0, used = 0;
  const std::string head(f.begin(), f.begin() + std::ptrdiff_t(std::min<size_t>(f.size(), 40)));
  if (std::sscanf(head.c_str(), "P6\n%d %d\n%d\n%n", &w, &h, &maxval, &used) != 3) return {};
  std::vector<int> s;
  for (size_t i = size_t(used); i<f.size(); i += maxval> 255 ? 2 : 1)
    s.push_back(maxval > 255 ? f[i] << 8 | f[i + 1] : f[i]);
  return s;
}

// A PPM holds no profile and is read as sRGB: a save of an image with a
// profile converts the colours to sRGB, alike in both codec sets (the
// 32-bit build has only this one); the record stays as it was.
TEST(Ppm, ImageWithAProfileIsWrittenInSrgb) {
  const std::vector<uint8_t> icc =
      vltest::rgbProfile({{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}}, 563.0 / 256.0);
  const std::vector<Vec> colours = {{0, 1, 0},
                                    {200 / 255.0, 120 / 255.0, 40 / 255.0},
                                    {30 / 255.0, 60 / 255.0, 200 / 255.0},
                                    {0.5, 0.5, 0.5},
                                    {1, 1, 1},
                                    {0, 0, 0}};
  TempDir dir;
  for (int bits : {8, 16}) {
    for (vlio::Backend backend : {vlio::Backend::Ppm, vlio::Backend::Default}) {
      SCOPED_TRACE(std::to_string(bits) + " bits" + (backend == vlio::Backend::Ppm ? ", PPM codec" : ""));
      std::vector<uint8_t> px8;
      std::vector<uint16_t> px16;
      for (const Vec& c : colours)
        for (double v : c) {
          px8.push_back(uint8_t(std::lround(v * 255)));
          px16.push_back(uint16_t(std::lround(v * 32768)));
        }
      const std::vector<uint8_t> before8 = px8;
      ImageIoRecord rec{};
      rec.width = int32_t(colours.size());
      rec.height = 1;
      rec.bitsPerChannel = bits;
      rec.rowBytes = rec.width * 3 * (bits / 8);
      if (bits == 8)
        rec.data8 = px8.data();
      else
        rec.data16 = px16.data();
      rec.icc = const_cast<uint8_t*>(icc.data());
      rec.iccSize = int32_t(icc.size());
      vlio::saveRecord(dir.file("out.ppm"), &rec, backend);
      int maxval = 0;
      const std::vector<int> got = ppmSamples(vliotest::readBytes(dir.file("out.ppm")), maxval);
      ASSERT_EQ(maxval, bits == 8 ? 255 : 65535);
      ASSERT_EQ(got.size(), colours.size() * 3);
      for (size_t p = 0; p < colours.size(); ++p) {
        const Vec file = {bits == 8 ? px8[p * 3] / 255.0 : vlio::hostToFile16(px16[p * 3]) / 65535.0,
                          bits == 8 ? px8[p * 3 + 1] / 255.0 : vlio::hostToFile16(px16[p * 3 + 1]) / 65535.0,
                          bits == 8 ? px8[p * 3 + 2] / 255.0 : vlio::hostToFile16(px16[p * 3 + 2]) / 65535.0};
        const Vec want = referenceToSrgb(file);
        // One 8-bit step: Little CMS stores the matrices in 16.16 fixed
        // point and interpolates its curves in 16-bit tables; a conversion
        // left out or done with other primaries is off by far more (the
        // saturated green by tens of steps).
        for (size_t k = 0; k < 3; ++k) {
          EXPECT_NEAR(got[p * 3 + k], want[k] * maxval, maxval / 255.0 * 1.01)
              << "colour " << p << ", channel " << k;
        }
      }
      if (bits == 8) {
        EXPECT_EQ(px8, before8);
      }
    }
  }
}

TEST(Ppm, HostileOrDamagedFilesGiveErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;  // part of the error text
  } cases[] = {
      {"empty", {}, "the file is empty"},
      {"ascii ppm", ppmBytes("P3\n1 1\n255\n0 0 0\n", {}), "not a binary PPM"},
      {"maxval 1000", ppmBytes("P6\n1 1\n1000\n", std::vector<uint8_t>(6)), "maxval"},
      {"zero width", ppmBytes("P6\n0 1\n255\n", {}), "no pixels"},
      {"huge size, short data", ppmBytes("P6\n2000000000 2000000000\n255\n", std::vector<uint8_t>(6)),
       "truncated"},
      {"truncated 8-bit", ppmBytes("P6\n2 2\n255\n", std::vector<uint8_t>(11)), "truncated"},
      {"truncated 16-bit", ppmBytes("P6\n1 1\n65535\n", std::vector<uint8_t>(5)), "truncated"},
      {"number too large", ppmBytes("P6\n99999999999 1\n255\n", {}), "out of range"},
      {"header ends early", ppmBytes("P6\n1 1\n255", {}), "malformed"},
      {"garbage in header", ppmBytes("P6\nab 1\n255\n", {}), "malformed"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vliotest::writeBytes(dir.file("bad.ppm"), c.bytes);
    ImageIoRecord rec{};
    try {
      vlio::loadRecord(dir.file("bad.ppm"), &rec, 0, vlio::Backend::Ppm);
      ADD_FAILURE() << "no error";
    } catch (const vlio::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(rec.data8, nullptr);  // a failed load leaves the record alone
  }
}

TEST(Ppm, FailedSavesLeaveTheTargetIntact) {
  TempDir dir;
  const std::vector<uint8_t> original = ppmBytes("P6\n1 1\n255\n", {10, 20, 30});
  std::vector<uint8_t> px = {1, 2, 3};
  ImageIoRecord good{};
  good.data8 = px.data();
  good.rowBytes = 3;
  good.width = 1;
  good.height = 1;
  good.bitsPerChannel = 8;
  ImageIoRecord noBuffer = good;
  noBuffer.data8 = nullptr;
  ImageIoRecord shortRows = good;
  shortRows.rowBytes = 2;
  ImageIoRecord noProfile = good;
  noProfile.iccSize = 100;

  struct Case {
    const char* name;
    const char* target;
    const ImageIoRecord* rec;
  } cases[] = {
      {"extension this build cannot write", "keep.png", &good},
      {"no pixel buffer", "keep.ppm", &noBuffer},
      {"rowBytes below a row", "keep.ppm", &shortRows},
      {"profile size without profile", "keep.ppm", &noProfile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vliotest::writeBytes(dir.file(c.target), original);
    EXPECT_THROW(vlio::saveRecord(dir.file(c.target), c.rec, vlio::Backend::Ppm), vlio::Error);
    EXPECT_EQ(vliotest::readBytes(dir.file(c.target)), original);
    EXPECT_EQ(dir.entries().size(), 1u) << "a temporary file was left behind";
    std::filesystem::remove(dir.file(c.target));
  }
}

// A FIFO, a folder or a device given as the file to load is refused at once
// with its reason, by the PPM codec and by the default one (which tries the
// PPM codec first for a ".ppm" name). A FIFO must not block the load waiting
// for a writer.
TEST(LoadInput, SomethingOtherThanARegularFileIsRefusedAtOnce) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo.png").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo.ppm").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.file("folder.png").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("folder.ppm").c_str(), 0700), 0);
  const std::string paths[] = {dir.file("fifo.png"), dir.file("fifo.ppm"), dir.file("folder.png"),
                               dir.file("folder.ppm"), "/dev/null"};
  for (const std::string& path : paths) {
    for (vlio::Backend backend : {vlio::Backend::Default, vlio::Backend::Ppm}) {
      SCOPED_TRACE(path + (backend == vlio::Backend::Ppm ? " (PPM codec)" : " (default codec)"));
      EXPECT_EQ(vliotest::loadWithin(path, backend, 20), "not a regular file");
    }
  }
}

}  // namespace
