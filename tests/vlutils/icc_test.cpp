// ICC conversion against Little CMS called directly, on profiles made here.
#include "vlutils/icc.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "iccprofiles.h"

namespace {

// Wide gamut (close to ProPhoto, gamma 1.8) and Rec. 2020-like (gamma 2.4):
// both map pure R, G and B differently, so a swapped channel shows.
const std::vector<uint8_t>& wideProfile() {
  static const auto p = vltest::wideGamutProfile();
  return p;
}
const std::vector<uint8_t>& monitorProfile() {
  static const auto p = vltest::rgbProfile({{0.708, 0.292, 1.0}, {0.170, 0.797, 1.0}, {0.131, 0.046, 1.0}}, 2.4);
  return p;
}

// Reference: packed R, G, B through a transform made directly, from the
// given bytes or sRGB for a null side.
std::vector<uint8_t> referenceRgb(const std::vector<uint8_t>& rgb, const std::vector<uint8_t>* src,
                                  const std::vector<uint8_t>* dst, cmsUInt32Number format) {
  cmsHPROFILE s = src ? cmsOpenProfileFromMem(src->data(), cmsUInt32Number(src->size())) : cmsCreate_sRGBProfile();
  cmsHPROFILE d = dst ? cmsOpenProfileFromMem(dst->data(), cmsUInt32Number(dst->size())) : cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(s, format, d, format, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
  std::vector<uint8_t> out(rgb.size());
  const size_t bytesPerPixel = format == TYPE_RGB_8 ? 3 : 6;
  cmsDoTransform(t, rgb.data(), out.data(), cmsUInt32Number(rgb.size() / bytesPerPixel));
  cmsDeleteTransform(t);
  cmsCloseProfile(s);
  cmsCloseProfile(d);
  return out;
}

// A display image with random B, G, R, A and 12 padding bytes per row.
struct Display {
  int width, height, rowBytes;
  std::vector<uint8_t> bytes;
  Display(int w, int h, uint32_t seed) : width(w), height(h), rowBytes(4 * w + 12), bytes(size_t(rowBytes) * h) {
    std::mt19937 rng(seed);
    for (auto& b : bytes) b = uint8_t(rng());
  }
  // Packed R, G, B of all pixels.
  std::vector<uint8_t> rgb() const {
    std::vector<uint8_t> out;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int c : {2, 1, 0}) out.push_back(bytes[size_t(y) * rowBytes + 4 * x + c]);
    return out;
  }
};

// Largest difference between the display pixels and packed reference
// colours, -1 when a byte outside B, G, R (alpha or padding) differs from
// the original.
int compareDisplay(const Display& now, const Display& before, const std::vector<uint8_t>& refRgb) {
  int worst = 0;
  for (int y = 0; y < now.height; ++y) {
    for (int i = 0; i < now.rowBytes; ++i) {
      const size_t at = size_t(y) * now.rowBytes + i;
      const int x = i / 4, c = i % 4;
      if (x >= now.width || c == 3) {
        if (now.bytes[at] != before.bytes[at]) return -1;
        continue;
      }
      const int ref = refRgb[(size_t(y) * now.width + x) * 3 + (2 - c)];
      worst = std::max(worst, std::abs(int(now.bytes[at]) - ref));
    }
  }
  return worst;
}

TEST(IccConvertQImage, SideSelectionMatchesLcms) {
  const auto& wide = wideProfile();
  const auto& mon = monitorProfile();
  // The monitor profile in a larger buffer, so that a size of 1000 reads
  // only memory that belongs to it.
  std::vector<uint8_t> monPadded = mon;
  monPadded.resize(std::max<size_t>(1000, mon.size()), 0);
  struct Case {
    const char* name;
    const void* src;
    int srcSize;
    const void* dst;
    int dstSize;
    const std::vector<uint8_t>* refSrc;  // null: sRGB
    const std::vector<uint8_t>* refDst;
  } cases[] = {
      {"profile to sRGB", wide.data(), int(wide.size()), nullptr, 0, &wide, nullptr},
      {"sRGB to profile", nullptr, 0, mon.data(), int(mon.size()), nullptr, &mon},
      {"source size 0 is sRGB", wide.data(), 0, monPadded.data(), 1000, nullptr, &mon},
      {"profile to profile", wide.data(), int(wide.size()), mon.data(), int(mon.size()), &wide, &mon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Display before(37, 9, 1);
    Display img = before;
    ASSERT_EQ(iccConvertQImage(c.src, c.srcSize, c.dst, c.dstSize, img.bytes.data(), img.rowBytes, img.width,
                               img.height),
              1);
    const auto ref = referenceRgb(before.rgb(), c.refSrc, c.refDst, TYPE_RGB_8);
    // The same library and transform: exact, and the bytes moved.
    EXPECT_EQ(compareDisplay(img, before, ref), 0) << "alpha/padding changed or colours differ";
    EXPECT_NE(img.bytes, before.bytes);
  }
}

TEST(IccConvertQImage, NoTransformCasesLeavePixelsAlone) {
  const auto& wide = wideProfile();
  struct Case {
    const char* name;
    const void* src;
    int srcSize;
    const void* dst;
    int dstSize;
    int width;
  } cases[] = {
      {"both null", nullptr, 0, nullptr, 0, 16},
      {"both null with sizes", nullptr, 100, nullptr, 100, 16},
      {"both sizes 0, pointers set", wide.data(), 0, wide.data(), 0, 16},
      {"negative sizes", wide.data(), -5, wide.data(), -1, 16},
      {"width 0", wide.data(), int(wide.size()), nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Display before(16, 4, 2);
    Display img = before;
    EXPECT_EQ(iccConvertQImage(c.src, c.srcSize, c.dst, c.dstSize, img.bytes.data(), img.rowBytes, c.width, 4), 1);
    EXPECT_EQ(img.bytes, before.bytes);
  }
}

TEST(IccConvertQImage, DamagedProfilesGiveZeroSilently) {
  const auto& wide = wideProfile();
  std::vector<uint8_t> garbage(600);
  std::mt19937 rng(3);
  for (auto& b : garbage) b = uint8_t(rng());
  std::vector<uint8_t> cut(wide.begin(), wide.begin() + 200);  // header and part of the tag table
  std::vector<uint8_t> badTag = wide;
  std::fill(badTag.begin() + 200, badTag.end(), 0xFF);  // tag data overwritten
  // Not an RGB profile: a gray profile joins no RGB transform.
  cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
  const auto gray = vltest::saveProfile(cmsCreateGrayProfile(cmsD50_xyY(), g));
  cmsFreeToneCurve(g);
  struct Case {
    const char* name;
    const std::vector<uint8_t>* src;
    const std::vector<uint8_t>* dst;
  } cases[] = {
      {"garbage source", &garbage, nullptr},
      {"truncated source", &cut, nullptr},
      {"damaged tag data", &badTag, nullptr},
      {"garbage destination", &wide, &garbage},
      {"gray destination", nullptr, &gray},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Display before(20, 5, 4);
    Display img = before;
    testing::internal::CaptureStderr();
    const int r = iccConvertQImage(c.src ? c.src->data() : nullptr, c.src ? int(c.src->size()) : 0,
                                   c.dst ? c.dst->data() : nullptr, c.dst ? int(c.dst->size()) : 0, img.bytes.data(),
                                   img.rowBytes, img.width, img.height);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(img.bytes, before.bytes);
    EXPECT_EQ(err, "") << "the colour library printed";
  }
}

// The team is at most 32 threads with one buffer pair each, whatever the
// OpenMP setting; 64 threads must neither index past the table nor change
// a value.
TEST(IccConvertQImage, SameResultWithOneAndSixtyFourThreads) {
  const auto& wide = wideProfile();
  const auto& mon = monitorProfile();
  const int saved = omp_get_max_threads();
  const Display before(301, 67, 5);
  Display one = before, many = before;
  omp_set_num_threads(1);
  ASSERT_EQ(iccConvertQImage(wide.data(), int(wide.size()), mon.data(), int(mon.size()), one.bytes.data(),
                             one.rowBytes, one.width, one.height),
            1);
  omp_set_num_threads(64);
  ASSERT_EQ(iccConvertQImage(wide.data(), int(wide.size()), mon.data(), int(mon.size()), many.bytes.data(),
                             many.rowBytes, many.width, many.height),
            1);
  omp_set_num_threads(saved);
  EXPECT_EQ(one.bytes, many.bytes);
}

TEST(IccConvert, EightBitRowsMatchLcms) {
  const auto& wide = wideProfile();
  const int w = 33, h = 7, rowBytes = w * 3 + 5;
  std::vector<uint8_t> buf(size_t(rowBytes) * h);
  std::mt19937 rng(6);
  for (auto& b : buf) b = uint8_t(rng());
  const auto before = buf;
  ASSERT_EQ(iccConvert(wide.data(), int(wide.size()), nullptr, 0, buf.data(), true, rowBytes, w, h), 1);
  for (int y = 0; y < h; ++y) {
    const std::vector<uint8_t> row(before.begin() + y * rowBytes, before.begin() + y * rowBytes + w * 3);
    const auto ref = referenceRgb(row, &wide, nullptr, TYPE_RGB_8);
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), buf.begin() + y * rowBytes)) << "row " << y;
    EXPECT_TRUE(std::equal(before.begin() + y * rowBytes + w * 3, before.begin() + (y + 1) * rowBytes,
                           buf.begin() + y * rowBytes + w * 3))
        << "padding of row " << y;
  }
}

TEST(IccConvert, SixteenBitRowsUseTheDoubledHostScale) {
  const auto& wide = wideProfile();
  const auto& mon = monitorProfile();
  const int w = 40, h = 3;
  std::vector<uint16_t> px(size_t(w) * 3 * h);
  std::mt19937 rng(8);
  for (auto& v : px) v = uint16_t(rng() % 32769);
  px[0] = 32768;  // clamps to 32767 before doubling
  const auto before = px;
  ASSERT_EQ(iccConvert(wide.data(), int(wide.size()), mon.data(), int(mon.size()), px.data(), false, w * 6, w, h), 1);
  std::vector<uint16_t> in(before.size());
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint16_t(std::min<uint16_t>(before[i], 32767) * 2);
  std::vector<uint8_t> inBytes(in.size() * 2);
  std::memcpy(inBytes.data(), in.data(), inBytes.size());
  const auto refBytes = referenceRgb(inBytes, &wide, &mon, TYPE_RGB_16);
  std::vector<uint16_t> ref(in.size());
  std::memcpy(ref.data(), refBytes.data(), refBytes.size());
  for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(px[i], ref[i] >> 1) << i;
}

TEST(IccConvert, DamagedProfileGivesZeroInBothDepths) {
  std::vector<uint8_t> garbage(300, 0x41);
  for (bool eight : {true, false}) {
    SCOPED_TRACE(eight ? "8-bit" : "16-bit");
    std::vector<uint16_t> px(30, 1234);
    const auto before = px;
    EXPECT_EQ(iccConvert(garbage.data(), int(garbage.size()), nullptr, 0, px.data(), eight, 30, 5, 1), 0);
    EXPECT_EQ(px, before);
  }
}

}  // namespace
