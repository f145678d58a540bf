// Host rows <-> 16-bit planes, YUV conversions, thread count and noise
// transforms of vlbase.
#include "vlutils/vlbaseconv.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

struct Planes {
  // Each plane is filled with `fill` (-7 by default), so a sample that a conversion never writes
  // stays recognisable. ptr gives the raw array form that the functions take.
  explicit Planes(int w, int h, short fill = -7) {
    for (auto& p : own) {
      p.reset(new GIMG<short>(w, h));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p->row(y)[x] = fill;
    }
    for (int k = 0; k < 3; ++k) ptr[k] = own[k].get();
  }
  std::unique_ptr<GIMG<short>> own[3];
  GIMG<short>* ptr[3];
};

TEST(VlBaseConv, SignFlipOfSixteenBitSamples) {
  struct Row {
    int16_t in;
    uint16_t out;
  };
  // The conversion adds 32768, or flips the top bit: -32768 becomes 0, -1 becomes 32767 and 1
  // becomes 32769.
  const Row rows[] = {{-32768, 0}, {0, 32768}, {32767, 65535}, {-1, 32767}, {1, 32769}};
  for (const Row& r : rows) {
    int16_t v[2] = {r.in, r.in};
    // A step of 4 bytes and a 1 x 1 region convert v[0] only, so v[1] shows that nothing outside
    // the region is touched.
    vlIppi16sTo16u(v, 4, cv::Size(1, 1));
    uint16_t u;
    std::memcpy(&u, &v[0], 2);
    EXPECT_EQ(u, r.out) << r.in;
    EXPECT_EQ(v[1], r.in);  // outside the region
    vlIppi16uTo16s(v, 4, cv::Size(1, 1));
    EXPECT_EQ(v[0], r.in);
  }
}

TEST(VlBaseConv, CentredRegionAndMarginFill) {
  // A 60 x 80 host image into 100 x 100 planes: columns 20..79, rows 10..89.
  const int w = 60, h = 80;
  std::vector<uint8_t> host(w * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        host[(y * w + x) * 3 + c] = static_cast<uint8_t>((x + 2 * y + 50 * c) % 256);
  // The planes are larger than the host image, so the image is placed in the centre: (100 - 60) /
  // 2 = 20 columns and (100 - 80) / 2 = 10 rows of margin.
  Planes p3(100, 100), yuv(100, 100);
  EXPECT_EQ(vlRGBPSToP3(false, host.data(), w * 3, w, h, p3.ptr), 1);
  EXPECT_EQ(vlRGBToYUV(host.data(), w * 3, w, h, yuv.ptr), 1);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) {
      const bool inside = x >= 20 && x < 80 && y >= 10 && y < 90;
      const int hx = std::min(std::max(x - 20, 0), w - 1), hy = std::min(std::max(y - 10, 0), h - 1);
      for (int k = 0; k < 3; ++k) {
        // Inside the region each plane sample is the host byte times 128; the margins keep -7.
        ASSERT_EQ(p3.ptr[k]->row(y)[x], inside ? host[(hy * w + hx) * 3 + k] * 128 : -7) << x << "," << y;
        // The 8-bit YUV fills the margins with the nearest written pixel.
        ASSERT_EQ(yuv.ptr[k]->row(y)[x], yuv.ptr[k]->row(hy + 10)[hx + 20]) << x << "," << y;
      }
    }
  // Back: the centred region only, >> 7.
  std::vector<uint8_t> back(w * h * 3, 0);
  // Since b * 128 >> 7 = b, the return trip must restore the host bytes exactly.
  EXPECT_EQ(vlRGBP3ToPS(p3.ptr, false, back.data(), w * 3, w, h), 1);
  EXPECT_EQ(back, host);
}

TEST(VlBaseConv, SingleChannelGetSetClampsChannelAndSaturates) {
  const uint8_t host8[6] = {10, 20, 30, 40, 50, 60};
  struct Row {
    int channel, sample;
  };
  // The channel is clamped to 0..2, so 7 reads sample 2 and -1 reads sample 0. An 8-bit get scales
  // by 127.
  for (const Row& r : {Row{7, 2}, Row{-1, 0}, Row{1, 1}}) {
    Planes p(2, 1);
    vlPSGet1Ch(false, host8, 6, 2, 1, p.ptr[0], r.channel);
    EXPECT_EQ(p.ptr[0]->row(0)[0], host8[r.sample] * 127) << "channel " << r.channel;
  }
  // Set: plane values -> bytes, white 32767 saturating at 255.
  struct SetRow {
    short plane;
    uint8_t byte;
    uint16_t word;
  };
  // The 8-bit set divides by 127 and saturates: 32511 / 127 = 255.99 gives 255, and negatives give
  // 0. The 16-bit set copies non-negative values and gives 0 for negatives.
  const SetRow sets[] = {{-5, 0, 0}, {127 * 200, 200, 25400}, {32511, 255, 32511}, {32767, 255, 32767}};
  for (const SetRow& s : sets) {
    Planes p(1, 1, s.plane);
    uint8_t b[3] = {1, 2, 3};
    uint16_t wd[3] = {1, 2, 3};
    // Channel 5 clamps to 2, so only the last sample changes; b[0] and wd[1] stay as they were.
    // The 16-bit row uses a 6-byte step.
    vlPSSet1Ch(false, b, 3, 1, 1, p.ptr[0], 5);
    vlPSSet1Ch(true, wd, 6, 1, 1, p.ptr[0], 5);
    EXPECT_EQ(b[2], s.byte) << s.plane;
    EXPECT_EQ(wd[2], s.word) << s.plane;
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(wd[1], 2);
  }
  // 16-bit get keeps values below 32768.
  const uint16_t white[3] = {32768, 0, 5};
  Planes p(1, 1);
  // A 16-bit sample of 32768 does not fit a short and is stored as 32767.
  vlPSGet1Ch(true, white, 6, 1, 1, p.ptr[0], 0);
  EXPECT_EQ(p.ptr[0]->row(0)[0], 32767);
}

TEST(VlBaseConv, YuvToRgbScalesAndClamps) {
  struct Row {
    short y, u, v;
    uint8_t r8, g8, b8;
  };
  const Row rows[] = {
      {128 * 200, 0, 0, 200, 200, 200},
      {32767, 0, 32767, 255, 107, 255},  // R over the top; G = 256 - 0.581 * 256
      {0, -8000, 0, 0, 24, 0},           // G = 0.394 * 62.5 = 24.6
  };
  for (const Row& r : rows) {
    Planes p(1, 1);
    p.ptr[0]->row(0)[0] = r.y;
    p.ptr[1]->row(0)[0] = r.u;
    p.ptr[2]->row(0)[0] = r.v;
    uint8_t out[3];
    vlYUVToRGB(p.ptr, out, 3, 1, 1);
    EXPECT_EQ(out[0], r.r8) << r.y << " " << r.u << " " << r.v;
    EXPECT_EQ(out[1], r.g8);
    EXPECT_EQ(out[2], r.b8);
  }
  // 16-bit: clamped to 0..32767.
  Planes p(1, 1);
  p.ptr[0]->row(0)[0] = 30000;
  p.ptr[1]->row(0)[0] = -20000;
  p.ptr[2]->row(0)[0] = 10000;
  uint16_t out16[3];
  // The 16-bit output uses a 6-byte step, and R and B are clamped to 0..32767 instead of wrapping.
  vlYUVToRGB(p.ptr, out16, 6, 1, 1);
  EXPECT_EQ(out16[0], 32767);
  EXPECT_EQ(out16[2], 0);
}

TEST(VlBaseConv, RoundTripsThroughYuv) {
  // 8-bit host: back within one level (the forward store truncates).
  const uint8_t rgb8[4][3] = {{200, 200, 200}, {255, 0, 0}, {0, 255, 0}, {12, 34, 250}};
  Planes p(4, 1);
  // An 8-bit pixel row of 4 pixels takes 12 bytes.
  vlRGBToYUV(&rgb8[0][0], 12, 4, 1, p.ptr);
  uint8_t back8[4][3];
  vlYUVToRGB(p.ptr, &back8[0][0], 12, 4, 1);
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(back8[i][k], rgb8[i][k], 1) << i << " " << k;
  // 16-bit host, white included: no wrap to negative planes.
  const uint16_t rgb16[3][3] = {{32768, 32768, 32768}, {32768, 0, 1000}, {123, 4567, 30000}};
  Planes q(3, 1);
  vlRGBToYUV(&rgb16[0][0], 18, 3, 1, q.ptr);
  // White 32768 must give Y 32767, not a wrapped negative short.
  EXPECT_EQ(q.ptr[0]->row(0)[0], 32767);
  uint16_t back16[3][3];
  vlYUVToRGB(q.ptr, &back16[0][0], 18, 3, 1);
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(back16[i][k], std::min<int>(rgb16[i][k], 32767), 12) << i << " " << k;
  // In place on the planes.
  Planes r(1, 1);
  r.ptr[0]->row(0)[0] = 20000;
  r.ptr[1]->row(0)[0] = 3000;
  r.ptr[2]->row(0)[0] = 9000;
  // The plane-only forms convert in place, and a forward and backward pass must land within 6 of
  // the start.
  vlP3RGB2YUV(r.ptr);
  vlP3YUV2RGB(r.ptr);
  EXPECT_NEAR(r.ptr[0]->row(0)[0], 20000, 6);
  EXPECT_NEAR(r.ptr[1]->row(0)[0], 3000, 6);
  EXPECT_NEAR(r.ptr[2]->row(0)[0], 9000, 6);
}

TEST(VlBaseConv, ThreadCountNeverBelowOne) {
  const int before = omp_get_max_threads();
  // A request of 0 or below gives 1 thread, and restoreThreadCount brings back the earlier
  // maximum.
  for (int n : {0, -4}) {
    setThreadCount(n);
    EXPECT_EQ(omp_get_max_threads(), 1) << n;
    restoreThreadCount();
    EXPECT_EQ(omp_get_max_threads(), before);
  }
  // A request above the current maximum leaves the maximum unchanged.
  setThreadCount(before + 10);
  EXPECT_EQ(omp_get_max_threads(), before);
  restoreThreadCount();
}

TEST(VlBaseConv, NoiseTransformsInvertForEqualDeviations) {
  float y, u, v, r, g, b;
  rgbSigmaToYuv(2.0f, 2.0f, 2.0f, y, u, v);
  // Equal deviations combine as the root of the sum of squared luminance weights, 2 * sqrt(0.299^2
  // + 0.587^2 + 0.114^2).
  EXPECT_NEAR(y, 2.0f * std::sqrt(0.299 * 0.299 + 0.587 * 0.587 + 0.114 * 0.114), 1e-5);
  yuvSigmaToRgb(y, u, v, r, g, b);
  EXPECT_NEAR(r, 2.0f, 2e-3);
  EXPECT_NEAR(g, 2.0f, 2e-3);
  EXPECT_NEAR(b, 2.0f, 2e-3);
  // A luminance deviation alone cannot be split back into valid channel variances, so r comes out
  // 0 instead of NaN.
  yuvSigmaToRgb(1.0f, 0.0f, 0.0f, r, g, b);  // negative variance -> 0
  EXPECT_EQ(r, 0.0f);
  int anchor = 0;
  // vlPassPointerThrough returns the pointer it is given.
  EXPECT_EQ(vlPassPointerThrough(&anchor), &anchor);
}

}  // namespace
