// Display conversion exports: pixel mapping, resize rule, layouts, the
// colour step against Little CMS called directly, thread independence.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "iccprofiles.h"
#include "vliaculon10.h"

namespace {

// Fill value for destination bytes that a call must leave alone; tests read it back in row padding
// and in areas outside the converted picture.
constexpr uint8_t kSentinel = 0xA7;

// A host image of any layout with random channel samples (8-bit, or 16-bit
// in 0..32768) and row padding.
struct Host {
  // lead is the byte offset of channel 0 inside a pixel, so layouts with a leading sample can be
  // addressed like plain ones.
  int psType, width, height, rowBytes, pixelBytes, lead;
  std::vector<uint8_t> bytes;
  Host(int type, int w, int h, uint32_t seed = 1) : psType(type), width(w), height(h) {
    // Bytes per pixel by layout: 1 gives 3, 3 gives 6, 5 gives 4, 6 gives 8, 8 gives 2, and any
    // other type 1, which is enough for the refusal tests to build a buffer.
    pixelBytes = type == 1 ? 3 : type == 3 ? 6 : type == 5 ? 4 : type == 6 ? 8 : type == 8 ? 2 : 1;
    lead = type == 5 ? 1 : type == 6 ? 2 : 0;
    // Seven padding bytes per row make rowBytes differ from width times pixel size, and for 16-bit
    // layouts they make later rows start on odd addresses; the extra 8 bytes at the end leave room
    // past the last row.
    rowBytes = w * pixelBytes + 7;
    bytes.assign(size_t(rowBytes) * h + 8, 0);
    // Seeded, so the same seed always gives the same picture; 16-bit samples are drawn from
    // 0..32768 inclusive, 8-bit from 0..255.
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) set(x, y, c, uint16_t(rng() % (sixteen() ? 32769 : 256)));
  }
  // Layouts 3, 6 and 8 hold two-byte samples; every other type is read as one byte per channel.
  bool sixteen() const { return psType == 3 || psType == 6 || psType == 8; }
  // Address of channel 0 of pixel (x, y), after the row offset, the pixel offset and the lead
  // bytes.
  uint8_t* at(int x, int y) { return bytes.data() + size_t(y) * rowBytes + size_t(x) * pixelBytes + lead; }
  void set(int x, int y, int c, uint16_t v) {
    if (sixteen())
      std::memcpy(at(x, y) + 2 * c, &v, 2);
    else
      at(x, y)[c] = uint8_t(v);
  }
  // Reference 8-bit value of channel c (min(255, v >> 7) for 16 bits).
  int get8(int x, int y, int c) {
    if (!sixteen()) return at(x, y)[c];
    uint16_t v;
    std::memcpy(&v, at(x, y) + 2 * c, 2);
    // Example: 32768 >> 7 is 256, clamped to 255; 32639 >> 7 is 254 and 32640 >> 7 is 255, which
    // the "16-bit below 255" case expects.
    return std::min(255, v >> 7);
  }
  PSImage image() { return PSImage{psType, bytes.data(), rowBytes, width, height}; }
};

struct Dest {
  int width, height, rowBytes;
  std::vector<uint8_t> bytes;
  // Four bytes per destination pixel plus 8 bytes of row padding, all starting at the sentinel.
  Dest(int w, int h) : width(w), height(h), rowBytes(4 * w + 8), bytes(size_t(rowBytes) * h, kSentinel) {}
  uint8_t* px(int x, int y) { return bytes.data() + size_t(y) * rowBytes + 4 * x; }
};

TEST(PSImage2QImage, PixelMapping) {
  struct Case {
    const char* name;
    int psType;
    uint16_t r, g, b;
    uint8_t want[4];  // bytes B, G, R, A
  } cases[] = {
      {"8-bit", 1, 10, 20, 30, {30, 20, 10, 255}},
      {"16-bit", 3, 32768, 16384, 127, {0, 128, 255, 255}},
      {"16-bit below 255", 3, 32639, 32640, 0, {0, 255, 254, 255}},
      {"8-bit with lead byte", 5, 10, 20, 30, {30, 20, 10, 255}},
      {"16-bit with lead sample", 6, 32768, 16384, 127, {0, 128, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host src(c.psType, 3, 2);
    // Fills the lead bytes with 0xEE; a converter that read them instead of the channels would
    // give bytes other than the expected ones.
    std::fill(src.bytes.begin(), src.bytes.end(), uint8_t(0xEE));  // lead samples: must be skipped
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        src.set(x, y, 0, c.r);
        src.set(x, y, 1, c.g);
        src.set(x, y, 2, c.b);
      }
    Dest dst(3, 2);
    PSImage img = src.image();
    ASSERT_EQ(PSImage2QImage(&img, dst.bytes.data(), dst.rowBytes, 3, 2, 1.0f), VL_DISPLAY_OK);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(0, std::memcmp(dst.px(x, y), c.want, 4)) << x << "," << y;
    // Byte 12 is the first byte after row 0's three 4-byte pixels, i.e. its padding.
    EXPECT_EQ(dst.bytes[12], kSentinel) << "row padding written";
  }
}

// Inside [0.99, 1.01] and NaN: the source's top-left block is converted and
// the rest of a larger destination keeps its bytes.
TEST(PSImage2QImage, NoResizeInsideTheWindow) {
  const float cases[] = {1.0f, 1.005f, 0.995f, 1.01f, 0.99f, std::numeric_limits<float>::quiet_NaN()};
  for (float scale : cases) {
    SCOPED_TRACE(scale);
    for (int type : {1, 3}) {
      Host src(type, 9, 5, 11);
      Dest dst(12, 7);
      PSImage img = src.image();
      ASSERT_EQ(PSImage2QImage(&img, dst.bytes.data(), dst.rowBytes, dst.width, dst.height, scale), VL_DISPLAY_OK);
      for (int y = 0; y < dst.height; ++y)
        for (int x = 0; x < dst.width; ++x) {
          const uint8_t* p = dst.px(x, y);
          // Only the 9 x 5 source area is converted inside the 12 x 7 destination; every byte
          // outside it must still hold the sentinel.
          if (x < 9 && y < 5) {
            ASSERT_EQ(p[0], src.get8(x, y, 2));
            ASSERT_EQ(p[1], src.get8(x, y, 1));
            ASSERT_EQ(p[2], src.get8(x, y, 0));
            ASSERT_EQ(p[3], 255);
          } else {
            for (int i = 0; i < 4; ++i) ASSERT_EQ(p[i], kSentinel) << x << "," << y;
          }
        }
    }
  }
}

// Independent reference of a linear resize by one factor with half-pixel
// centres and clamped edges, in double precision.
double bilinear(Host& src, double xs, double ys, int c) {
  // Coordinates are clamped into the image, so edge pixels repeat instead of being read out of
  // range.
  xs = std::min(std::max(xs, 0.0), double(src.width - 1));
  ys = std::min(std::max(ys, 0.0), double(src.height - 1));
  const int x0 = int(xs), y0 = int(ys);
  const int x1 = std::min(x0 + 1, src.width - 1), y1 = std::min(y0 + 1, src.height - 1);
  const double fx = xs - x0, fy = ys - y0;
  return (1 - fy) * ((1 - fx) * src.get8(x0, y0, c) + fx * src.get8(x1, y0, c)) +
         fy * ((1 - fx) * src.get8(x0, y1, c) + fx * src.get8(x1, y1, c));
}

// Outside the window every destination pixel is written: the scaled image,
// its last column and row repeated where the destination is larger.
TEST(PSImage2QImage, ResizeByOneFactor) {
  struct Case {
    float scale;
    int psType;
    int dstW, dstH;  // round(src * scale) or larger
  } cases[] = {
      {1.02f, 1, 51, 26}, {0.98f, 3, 49, 25}, {0.5f, 1, 25, 13}, {0.5f, 6, 25, 13},
      {2.0f, 3, 100, 50}, {0.25f, 1, 20, 9},  // larger than the scaled 12 x 6
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << " type " << c.psType);
    Host src(c.psType, 50, 25, 21);
    // A smooth picture, so that the tolerance below is about rounding only.
    for (int y = 0; y < 25; ++y)
      for (int x = 0; x < 50; ++x)
        for (int ch = 0; ch < 3; ++ch) {
          // For 16-bit layouts v8 * 128 is stored, and get8 shifts it back to exactly v8, so both
          // depths share one reference.
          const int v8 = x * 2 + y * 2 * (ch + 1);  // at most 242
          src.set(x, y, ch, uint16_t(src.sixteen() ? v8 * 128 : v8));
        }
    Dest dst(c.dstW, c.dstH);
    PSImage img = src.image();
    ASSERT_EQ(PSImage2QImage(&img, dst.bytes.data(), dst.rowBytes, dst.width, dst.height, c.scale), VL_DISPLAY_OK);
    // Scaled size rounded to nearest, ties to even (12.5 -> 12).
    const int qw = int(std::nearbyint(50 * double(c.scale))), qh = int(std::nearbyint(25 * double(c.scale)));
    int worst = 0;
    for (int y = 0; y < dst.height; ++y)
      for (int x = 0; x < dst.width; ++x) {
        const uint8_t* p = dst.px(x, y);
        ASSERT_EQ(p[3], 255);
        // Destination pixels beyond the scaled size are compared with the last scaled column or
        // row.
        const int qx = std::min(x, qw - 1), qy = std::min(y, qh - 1);
        for (int ch = 0; ch < 3; ++ch) {
          const double s = double(c.scale);
          // Half-pixel centres: at scale 2, qx = 0 maps to source x -0.25, which bilinear clamps
          // to 0.
          const double want = bilinear(src, (qx + 0.5) / s - 0.5, (qy + 0.5) / s - 0.5, ch);
          // The destination stores B, G, R, so channel ch sits at byte 2 - ch; the difference is
          // rounded up to whole levels.
          worst = std::max(worst, int(std::ceil(std::abs(p[2 - ch] - want))));
        }
      }
    // OpenCV rounds its 8-bit interpolation weights to 11 bits: one level.
    EXPECT_LE(worst, 1);
    // Index width * 4 is the first padding byte of row 0, which the resize must not write.
    EXPECT_EQ(dst.bytes[size_t(dst.width) * 4], kSentinel) << "row padding written";
  }
}

TEST(PSImage2QImage, ResizeKeepsFlatImagesAndChannelOrder) {
  Host flat(1, 40, 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      flat.set(x, y, 0, 200);
      flat.set(x, y, 1, 90);
      flat.set(x, y, 2, 7);
    }
  Dest d1(30, 23);
  PSImage img = flat.image();
  // 40 x 30 at 0.75 is exactly 30 x 22.5, rounded to 22, so the 23rd row is a repeat; every pixel
  // must still hold the flat colour.
  ASSERT_EQ(PSImage2QImage(&img, d1.bytes.data(), d1.rowBytes, d1.width, d1.height, 0.75f), VL_DISPLAY_OK);
  for (int y = 0; y < d1.height; ++y)
    for (int x = 0; x < d1.width; ++x) {
      const uint8_t want[4] = {7, 90, 200, 255};
      ASSERT_EQ(0, std::memcmp(d1.px(x, y), want, 4)) << x << "," << y;
    }

  // Red ramp only: it must arrive in byte 2 and leave bytes 0 and 1 at 0.
  Host ramp(3, 64, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 64; ++x) {
      // Red rises 512 per column; the last column, 63, holds 32256, which maps to 252, hence the
      // final check above 200.
      ramp.set(x, y, 0, uint16_t(x * 512));
      ramp.set(x, y, 1, 0);
      ramp.set(x, y, 2, 0);
    }
  Dest d2(96, 12);
  img = ramp.image();
  // 1.5 scales 64 x 8 to exactly 96 x 12, so no column is a repeat.
  ASSERT_EQ(PSImage2QImage(&img, d2.bytes.data(), d2.rowBytes, d2.width, d2.height, 1.5f), VL_DISPLAY_OK);
  int prev = -1;
  for (int x = 0; x < d2.width; ++x) {
    const uint8_t* p = d2.px(x, 5);
    ASSERT_EQ(p[0], 0);
    ASSERT_EQ(p[1], 0);
    ASSERT_GE(p[2], prev) << "red must rise along the row";
    prev = p[2];
  }
  EXPECT_GT(prev, 200);
}

TEST(PSImage2QImage, NonRgbLayoutsAndBadArguments) {
  // Each of these layouts is refused with VL_DISPLAY_EINVAL on the plain, resizing and
  // colour-managed paths alike, and the destination stays untouched.
  for (int type : {7, 8, 0, 2, 4, 9}) {
    SCOPED_TRACE(type);
    Host src(type, 4, 4);
    Dest dst(4, 4);
    const auto before = dst.bytes;
    PSImage img = src.image();
    EXPECT_EQ(PSImage2QImage(&img, dst.bytes.data(), dst.rowBytes, 4, 4, 1.0f), VL_DISPLAY_EINVAL);
    EXPECT_EQ(PSImage2QImage(&img, dst.bytes.data(), dst.rowBytes, 4, 4, 0.5f), VL_DISPLAY_EINVAL);
    EXPECT_EQ(PSImageICC2QImage(nullptr, &img, dst.bytes.data(), dst.rowBytes, 4, 4, 1.0f), VL_DISPLAY_EINVAL);
    EXPECT_EQ(dst.bytes, before);
  }
  Host src(1, 4, 4);
  Dest dst(4, 4);
  PSImage img = src.image();
  // Null pointers and scales of zero, below zero or infinite return VL_DISPLAY_EFAIL, a code apart
  // from the layout refusal above.
  EXPECT_EQ(PSImage2QImage(nullptr, dst.bytes.data(), dst.rowBytes, 4, 4, 1.0f), VL_DISPLAY_EFAIL);
  EXPECT_EQ(PSImage2QImage(&img, nullptr, dst.rowBytes, 4, 4, 1.0f), VL_DISPLAY_EFAIL);
  EXPECT_EQ(PSImage2QImage(&img, dst.bytes.data(), dst.rowBytes, 4, 4, 0.0f), VL_DISPLAY_EFAIL);
  EXPECT_EQ(PSImage2QImage(&img, dst.bytes.data(), dst.rowBytes, 4, 4, -2.0f), VL_DISPLAY_EFAIL);
  EXPECT_EQ(PSImage2QImage(&img, dst.bytes.data(), dst.rowBytes, 4, 4, std::numeric_limits<float>::infinity()),
            VL_DISPLAY_EFAIL);
}

// The plain conversion's pixels through lcms2 directly (profile to sRGB).
std::vector<uint8_t> referenceTransform(const Dest& plain, const std::vector<uint8_t>& profile) {
  cmsHPROFILE s = cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()));
  cmsHPROFILE d = cmsCreate_sRGBProfile();
  // Relative colorimetric intent with the cache off; each pixel goes through the transform on its
  // own.
  cmsHTRANSFORM t = cmsCreateTransform(s, TYPE_RGB_8, d, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
  std::vector<uint8_t> out = plain.bytes;
  for (int y = 0; y < plain.height; ++y)
    for (int x = 0; x < plain.width; ++x) {
      const uint8_t* p = plain.bytes.data() + size_t(y) * plain.rowBytes + 4 * x;
      // The destination holds B, G, R while TYPE_RGB_8 expects R, G, B, so channels are reversed
      // going in and coming out; the alpha byte keeps the plain conversion's value.
      const uint8_t in[3] = {p[2], p[1], p[0]};
      uint8_t o[3];
      cmsDoTransform(t, in, o, 1);
      uint8_t* q = out.data() + size_t(y) * plain.rowBytes + 4 * x;
      q[0] = o[2];
      q[1] = o[1];
      q[2] = o[0];
    }
  cmsDeleteTransform(t);
  cmsCloseProfile(s);
  cmsCloseProfile(d);
  return out;
}

TEST(PSImageICC2QImage, ColourStep) {
  const auto wide = vltest::wideGamutProfile();
  // 500 bytes of 0x33 that should fail to open as a profile; the expected result is
  // VL_DISPLAY_NOTRANSFORM with pixels equal to the plain conversion.
  std::vector<uint8_t> garbage(500, 0x33);
  struct Case {
    const char* name;
    IccProfiles icc;
    bool nullRecord;
    int result;
    bool transformed;  // else equal to the plain conversion
  } cases[] = {
      {"null record", {}, true, VL_DISPLAY_OK, false},
      {"both null", {nullptr, 0, nullptr, 0}, false, VL_DISPLAY_OK, false},
      {"pointers with sizes 0", {(void*)wide.data(), 0, (void*)wide.data(), 0}, false, VL_DISPLAY_OK, false},
      {"damaged source", {garbage.data(), int(garbage.size()), nullptr, 0}, false, VL_DISPLAY_NOTRANSFORM, false},
      {"profile to sRGB", {(void*)wide.data(), int(wide.size()), nullptr, 0}, false, VL_DISPLAY_OK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (float scale : {1.0f, 0.6f}) {
      SCOPED_TRACE(scale);
      Host src(3, 30, 20, 31);
      PSImage img = src.image();
      // A destination wider than the source: without resize the extra
      // columns keep their bytes, and the colour step covers them too.
      Dest plain(34, 20), dst(34, 20);
      // The plain conversion at the same scale is the baseline: the colour-managed result must
      // equal it, or equal lcms2 applied to it.
      ASSERT_EQ(PSImage2QImage(&img, plain.bytes.data(), plain.rowBytes, 34, 20, scale), VL_DISPLAY_OK);
      // Stderr is captured so that any output written during the call, even for the damaged
      // profile, fails the test.
      testing::internal::CaptureStderr();
      const int r = PSImageICC2QImage(c.nullRecord ? nullptr : &c.icc, &img, dst.bytes.data(), dst.rowBytes, 34, 20,
                                      scale);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      EXPECT_EQ(r, c.result);
      if (c.transformed) {
        EXPECT_EQ(dst.bytes, referenceTransform(plain, wide));
        EXPECT_NE(dst.bytes, plain.bytes);
      } else {
        EXPECT_EQ(dst.bytes, plain.bytes);
      }
    }
  }
}

TEST(PSImageICC2QImage, SameResultWithOneAndSixtyFourThreads) {
  const auto wide = vltest::wideGamutProfile();
  IccProfiles icc{(void*)wide.data(), int(wide.size()), nullptr, 0};
  Host src(3, 257, 131, 41);
  PSImage img = src.image();
  const int saved = omp_get_max_threads();
  for (float scale : {1.0f, 0.7f, 1.3f}) {
    SCOPED_TRACE(scale);
    // Example: 0.7 gives 179.9 and 91.7, rounded to 180 x 92; at 1.0 the scale is inside the
    // window and no resize happens.
    const int w = int(std::lround(257 * double(scale))), h = int(std::lround(131 * double(scale)));
    Dest one(w, h), many(w, h);
    omp_set_num_threads(1);
    ASSERT_EQ(PSImageICC2QImage(&icc, &img, one.bytes.data(), one.rowBytes, w, h, scale), VL_DISPLAY_OK);
    omp_set_num_threads(64);
    ASSERT_EQ(PSImageICC2QImage(&icc, &img, many.bytes.data(), many.rowBytes, w, h, scale), VL_DISPLAY_OK);
    // The saved team size is restored so the tests that follow run with the usual number of
    // threads.
    omp_set_num_threads(saved);
    EXPECT_EQ(one.bytes, many.bytes);
  }
}

}  // namespace
