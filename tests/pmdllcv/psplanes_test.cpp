// Host-layout plane converters: value round trips in every RGB layout, the
// write rule, clipping and its margins, refused layouts and regions, and the
// block-layout rules.
#include "pmdllcv/src/psplanes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "pmdllcv/src/psblocklayout.h"
#include "vlutils/vlmalloc.h"

namespace {

// Describes the test's view of a host RGB layout: the sample size, samples per pixel, and the
// sample index of R.
struct LayoutInfo {
  int psType;
  bool is16;
  int samples;  // per pixel
  int first;    // sample of R
};
// Layouts 5 and 6 carry one sample in front of R, G and B; layouts 1 and 3 start with R.
const LayoutInfo kRgbLayouts[] = {{1, false, 3, 0}, {3, true, 3, 0}, {5, false, 4, 1}, {6, true, 4, 1}};

// A host buffer of w x h pixels with a row step of two spare samples.
struct Host {
  // Each row has two spare samples, so the row step differs from the packed width; the buffer
  // starts zeroed.
  Host(const LayoutInfo& l, int w, int h) : l(l), w(w), h(h), rowSamples(w * l.samples + 2) {
    buf.assign(static_cast<size_t>(rowSamples) * h * (l.is16 ? 2 : 1), 0);
  }
  int rowBytes() const { return rowSamples * (l.is16 ? 2 : 1); }
  // Indexes y * rowSamples + x * samples + s and reads 16-bit samples in native byte order; set
  // uses the same index.
  int get(int x, int y, int s) const {
    const size_t i = static_cast<size_t>(y) * rowSamples + x * l.samples + s;
    return l.is16 ? reinterpret_cast<const uint16_t*>(buf.data())[i] : buf[i];
  }
  void set(int x, int y, int s, int v) {
    const size_t i = static_cast<size_t>(y) * rowSamples + x * l.samples + s;
    if (l.is16)
      reinterpret_cast<uint16_t*>(buf.data())[i] = static_cast<uint16_t>(v);
    else
      buf[i] = static_cast<uint8_t>(v);
  }
  LayoutInfo l;
  int w, h, rowSamples;
  std::vector<uint8_t> buf;
};

// Owns three float images; p is the raw pointer array that the converters take.
struct Planes {
  Planes(int w, int h) {
    for (int k = 0; k < 3; ++k) {
      own[k].reset(new GIMG<float>(w, h));
      p[k] = own[k].get();
    }
  }
  std::unique_ptr<GIMG<float>> own[3];
  GIMG<float>* p[3];
};

TEST(PsPlanes, EveryHostValueSurvivesReadWithBiasAndWrite) {
  for (const LayoutInfo& l : kRgbLayouts) {
    SCOPED_TRACE(testing::Message() << "layout " << l.psType);
    // 32768 is the 16-bit full scale and 255 the 8-bit top.
    const int top = l.is16 ? 32768 : 255;
    // For 8 bits, h = 511 / 256 = 1 row of 256 values; for 16 bits, h = 33024 / 256 = 129 rows,
    // and the min on the next lines caps the surplus pixels at top.
    const int w = 256, h = (top + w) / w;  // every value 0..top at least once
    Host src(l, w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int v = std::min(y * w + x, top);
        // Green runs in reverse, so the three channels differ at most pixels and swapped channels
        // show.
        for (int c = 0; c < 3; ++c) src.set(x, y, l.first + c, c == 1 ? top - v : v);
        // The leading sample is set to 77 while the destinations start at zero, so the check below
        // shows that writers skip it.
        if (l.first) src.set(x, y, 0, 77);
      }
    // Through three planes and through one three-channel image.
    Planes planes(w, h);
    ASSERT_EQ(psToPlanes(l.psType, src.buf.data(), src.rowBytes(), planes.p), 1);
    Host viaPlanes(l, w, h);
    ASSERT_EQ(planesToPs(planes.p, l.psType, viaPlanes.buf.data(), viaPlanes.rowBytes()), 1);
    IMG3<float> img(w, h);
    ASSERT_EQ(psToImg3(l.psType, src.buf.data(), src.rowBytes(), 0, 0, img), 1);
    Host viaImg3(l, w, h);
    ASSERT_EQ(img3ToPs(img, l.psType, viaImg3.buf.data(), viaImg3.rowBytes()), 1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          ASSERT_EQ(viaPlanes.get(x, y, l.first + c), src.get(x, y, l.first + c))
              << x << "," << y << " ch " << c;
          ASSERT_EQ(viaImg3.get(x, y, l.first + c), src.get(x, y, l.first + c))
              << x << "," << y << " ch " << c;
        }
        if (l.first) {  // the leading sample is never written
          ASSERT_EQ(viaPlanes.get(x, y, 0), 0);
          ASSERT_EQ(viaImg3.get(x, y, 0), 0);
        }
      }
  }
}

TEST(PsPlanes, GrayValuesSurviveReadWithBiasAndWrite) {
  for (int psType : {7, 8}) {
    const bool is16 = psType == 8;
    // One row holds every value, 0..255 for layout 7 or 0..32768 for layout 8.
    const int n = is16 ? 32769 : 256;
    std::vector<uint16_t> v16(n);
    std::vector<uint8_t> v8(n);
    for (int i = 0; i < n; ++i) v16[i] = static_cast<uint16_t>(i), v8[i] = static_cast<uint8_t>(i);
    const void* src = is16 ? static_cast<const void*>(v16.data()) : v8.data();
    GIMG<float> img(n, 1);
    ASSERT_EQ(psGrayToImg(psType, src, n * (is16 ? 2 : 1), img), 1);
    // Outputs start at 1, so an unwritten value fails the comparison.
    std::vector<uint16_t> o16(n, 1);
    std::vector<uint8_t> o8(n, 1);
    void* dst = is16 ? static_cast<void*>(o16.data()) : o8.data();
    ASSERT_EQ(imgToPsGray(img, psType, dst, n * (is16 ? 2 : 1)), 1);
    if (is16)
      EXPECT_EQ(o16, v16);
    else
      EXPECT_EQ(o8, v8);
  }
}

// Writing multiplies by 256 or 32768, rounds half to even and saturates at 255 or 32768: 2.5 / 256
// gives 2 and 3.5 / 256 gives 4, while 0.49 / 256 gives 0 in 8 bits but 62.72, which becomes 63,
// in 16 bits.
TEST(PsPlanes, WriteRoundsSaturatesAndClampsToWhite) {
  struct Row {
    float v;
    int out8, out16;
  };
  const Row rows[] = {
      {1.0f, 255, 32768},   {1.5f, 255, 32768},   {-0.2f, 0, 0},
      {2.5f / 256, 2, 320}, {3.5f / 256, 4, 448}, {0.49f / 256, 0, 63},  // 8-bit ties to even
      {2.5f / 32768, 0, 2}, {3.5f / 32768, 0, 4},                        // 16-bit ties to even
  };
  for (const LayoutInfo& l : kRgbLayouts) {
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << "layout " << l.psType << " value " << r.v);
      Planes planes(1, 1);
      for (int k = 0; k < 3; ++k) planes.p[k]->row(0)[0] = r.v;
      Host dst(l, 1, 1);
      // Sample 0 is the leading sample in layouts 5 and 6 and must keep its 9; in layouts 1 and 3
      // it is R and gets overwritten.
      dst.set(0, 0, 0, 9);
      ASSERT_EQ(planesToPs(planes.p, l.psType, dst.buf.data(), dst.rowBytes()), 1);
      for (int c = 0; c < 3; ++c) EXPECT_EQ(dst.get(0, 0, l.first + c), l.is16 ? r.out16 : r.out8);
      if (l.first) {
        EXPECT_EQ(dst.get(0, 0, 0), 9);
      }
      // The caller's float image is scaled in place.
      EXPECT_EQ(planes.p[0]->row(0)[0], r.v * (l.is16 ? 32768.0f : 256.0f));
    }
  }
  // Raw planes with their own steps.
  float a[2] = {1.0f, 0.0f}, b[2] = {0.5f, 0.0f}, c[4] = {0.25f, 0.0f, 0.0f, 0.0f};
  // Each plane has its own step; with one row, only the first float of each plane is read.
  float* raw[3] = {a, b, c};
  const int steps[3] = {8, 8, 16};
  uint8_t out[3] = {};
  ASSERT_EQ(rawPlanesToPs(raw, steps, cv::Size(1, 1), 1, out, 3), 1);
  // 1.0 saturates to 255, 0.5 gives 128 and 0.25 gives 64.
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[1], 128);
  EXPECT_EQ(out[2], 64);
}

TEST(PsPlanes, LeadingSampleBelongsToNoChannel) {
  // In layout 5, 9 is the leading sample and R, G, B are 10, 20, 30.
  const uint8_t px[4] = {9, 10, 20, 30};
  Planes planes(1, 1);
  ASSERT_EQ(psToPlanes(5, px, 4, planes.p), 1);
  const float inv = 1.0f / 256.0f;
  // Reading divides by 256 and adds a bias of 0.49 / 256.
  EXPECT_EQ(planes.p[0]->row(0)[0], 10 * inv + 0.49f * inv);
  EXPECT_EQ(planes.p[1]->row(0)[0], 20 * inv + 0.49f * inv);
  EXPECT_EQ(planes.p[2]->row(0)[0], 30 * inv + 0.49f * inv);
  uint8_t back[4] = {9, 0, 0, 0};
  // Writing back rounds 10.49 to 10, and so on, and leaves back[0] at 9, which reproduces px.
  planesToPs(planes.p, 5, back, 4);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(px, px + 4));
  // Reading value 0 with bias gives 0.49 / 256.
  const uint8_t zero[3] = {0, 0, 0};
  psToPlanes(1, zero, 3, planes.p);
  EXPECT_FLOAT_EQ(planes.p[0]->row(0)[0], 0.49f / 256.0f);
}

// Source 10 x 6 read from (x, y) into 8 x 5: the part past the right and
// bottom edges repeats the last read column and row.
TEST(PsPlanes, ClippedReadsRepeatTheEdges) {
  const int sw = 10, sh = 6, w = 8, h = 5;
  struct Case {
    int psType, x, y;
  };
  // From (5, 4), columns 10..12 repeat column 9 and rows 6..8 repeat row 5; from (9, 5), every
  // pixel repeats the last one.
  const Case cases[] = {{1, 5, 4}, {3, 5, 0}, {1, 0, 3}, {6, 9, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "layout " << c.psType << " at " << c.x << "," << c.y);
    const LayoutInfo l = *std::find_if(std::begin(kRgbLayouts), std::end(kRgbLayouts),
                                       [&](const LayoutInfo& i) { return i.psType == c.psType; });
    Host src(l, sw, sh);
    for (int y = 0; y < sh; ++y)
      for (int x = 0; x < sw; ++x)
        for (int k = 0; k < 3; ++k) src.set(x, y, l.first + k, 10 * y + x + 100 * k);
    const float inv = 1.0f / (l.is16 ? 32768.0f : 256.0f);
    // Clamps the source position to the last column and row, scales by 1 / 256 or 1 / 32768 and
    // adds the 0.49-unit bias when asked.
    auto expected = [&](int px, int py, int k, bool bias) {
      const int sx = std::min(c.x + px, sw - 1), sy = std::min(c.y + py, sh - 1);
      const float v = static_cast<float>(src.get(sx, sy, l.first + k)) * inv;
      return bias ? v + 0.49f * inv : v;
    };
    Planes biased(w, h), unbiased(w, h);
    IMG3<float> img(w, h);
    const bool plain = l.first == 0;
    // The biased clip readers return 1 only for layouts without a leading sample (here 1 and 3)
    // and 0 for layout 6; the unbiased reader accepts all of them.
    EXPECT_EQ(psToPlanesClip(c.psType, src.buf.data(), src.rowBytes(), sw, sh, c.x, c.y, biased.p), plain);
    EXPECT_EQ(psToImg3Clip(c.psType, src.buf.data(), src.rowBytes(), sw, sh, c.x, c.y, img), plain);
    EXPECT_EQ(psToPlanesClipUnbiased(c.psType, src.buf.data(), src.rowBytes(), sw, sh, c.x, c.y, unbiased.p),
              1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < 3; ++k) {
          ASSERT_EQ(unbiased.p[k]->row(y)[x], expected(x, y, k, false)) << x << "," << y;
          // When a biased reader refuses the layout, its outputs are not checked.
          if (!plain) continue;
          ASSERT_EQ(biased.p[k]->row(y)[x], expected(x, y, k, true)) << x << "," << y;
          ASSERT_EQ(img.row(y)[3 * x + k], expected(x, y, k, true)) << x << "," << y;
        }
  }
  // Gray, unbiased.
  std::vector<uint16_t> gray(sw * sh);
  for (int i = 0; i < sw * sh; ++i) gray[i] = static_cast<uint16_t>(i * 100);
  GIMG<float> g(w, h);
  // Gray layout 8 read from (7, 2): columns past 9 and rows past 5 repeat the edge, values are
  // divided by 32768 and no bias is added.
  ASSERT_EQ(psGrayToImgClipUnbiased(8, gray.data(), sw * 2, sw, sh, 7, 2, g), 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      ASSERT_EQ(g.row(y)[x], gray[std::min(2 + y, sh - 1) * sw + std::min(7 + x, sw - 1)] / 32768.0f);
}

TEST(PsPlanes, RefusedLayoutsAndRegionsWriteNothing) {
  const int sw = 4, sh = 3;
  std::vector<uint8_t> src(sw * sh * 8, 50);
  const float sentinel = -3.0f;
  auto fresh = [&](Planes& p, IMG3<float>& img, GIMG<float>& g) {
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) {
        for (int k = 0; k < 3; ++k) p.p[k]->row(y)[x] = sentinel, img.row(y)[3 * x + k] = sentinel;
        g.row(y)[x] = sentinel;
      }
  };
  auto untouched = [&](Planes& p, IMG3<float>& img, GIMG<float>& g) {
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) {
        for (int k = 0; k < 3; ++k)
          if (p.p[k]->row(y)[x] != sentinel || img.row(y)[3 * x + k] != sentinel) return false;
        if (g.row(y)[x] != sentinel) return false;
      }
    return true;
  };
  struct Case {
    const char* name;
    int psType, x, y;
  };
  const Case cases[] = {
      {"gray layout to RGB readers", 7, 0, 0},
      {"unknown layout", 2, 0, 0},
      {"start right of the image", 1, 4, 0},
      {"start below the image", 3, 0, 3},
      {"negative x", 1, -1, 0},
      {"negative y", 6, 0, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Planes p(2, 2);
    IMG3<float> img(2, 2);
    GIMG<float> g(2, 2);
    fresh(p, img, g);
    // 32 bytes per row covers four pixels of up to 8 bytes.
    const int stride = sw * 8;
    EXPECT_EQ(psToImg3Clip(c.psType, src.data(), stride, sw, sh, c.x, c.y, img), 0);
    EXPECT_EQ(psToPlanesClip(c.psType, src.data(), stride, sw, sh, c.x, c.y, p.p), 0);
    EXPECT_EQ(psToPlanesClipUnbiased(c.psType, src.data(), stride, sw, sh, c.x, c.y, p.p), 0);
    // The gray reader gets layout 1 (RGB) for the gray case, 2 (unknown) for the unknown case, and
    // gray layout 8 for the bad-region cases.
    const int grayType = c.psType == 7 ? 1 : (c.psType == 2 ? 2 : 8);
    EXPECT_EQ(psGrayToImgClipUnbiased(grayType, src.data(), stride, sw, sh, c.x, c.y, g), 0);
    EXPECT_TRUE(untouched(p, img, g));
  }
  // Readers and writers without clipping refuse foreign layouts alike, and a
  // refused writer does not scale its source.
  Planes p(2, 2);
  IMG3<float> img(2, 2);
  GIMG<float> g(2, 2);
  fresh(p, img, g);
  std::vector<uint8_t> dst(64, 7);
  EXPECT_EQ(psToImg3(8, src.data(), 32, 0, 0, img), 0);
  EXPECT_EQ(psToPlanes(0, src.data(), 32, p.p), 0);
  EXPECT_EQ(psGrayToImg(1, src.data(), 32, g), 0);
  EXPECT_EQ(img3ToPs(img, 7, dst.data(), 32), 0);
  EXPECT_EQ(planesToPs(p.p, 4, dst.data(), 32), 0);
  EXPECT_EQ(imgToPsGray(g, 3, dst.data(), 32), 0);
  float* raw[3] = {p.p[0]->data, p.p[1]->data, p.p[2]->data};
  const int steps[3] = {p.p[0]->step, p.p[1]->step, p.p[2]->step};
  EXPECT_EQ(rawPlanesToPs(raw, steps, cv::Size(2, 2), 8, dst.data(), 32), 0);
  EXPECT_TRUE(untouched(p, img, g));
  // The refused writers leave every destination byte at 7.
  EXPECT_EQ(dst, std::vector<uint8_t>(64, 7));
}

TEST(PsPlanes, PlanesAtMakesOrRemakesItsPlanes) {
  const uint8_t host[2][3][3] = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}},
                                 {{11, 12, 13}, {14, 15, 16}, {17, 18, 19}}};
  // keep already has the requested 2 x 1 size and stays at the same address, while the null and 5
  // x 5 entries are made or remade at 2 x 1.
  GIMG<float>* keep = new GIMG<float>(2, 1);
  GIMG<float>* planes[3] = {nullptr, new GIMG<float>(5, 5), keep};
  // The return is 3 even for layout 4, which reads nothing; host is 2 rows of 3 pixels of 3 bytes,
  // hence step 9.
  EXPECT_EQ(psToPlanesAt(3 + 1, host, 9, 0, 0, 1, 1, 2, 1, planes),
            3);  // layout 4: planes made, nothing read
  EXPECT_EQ(planes[2], keep);
  for (GIMG<float>* q : planes) {
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->width, 2);
    EXPECT_EQ(q->height, 1);
  }
  EXPECT_EQ(psToPlanesAt(1, host, 9, 123, 456, 1, 1, 2, 1, planes), 3);
  const float inv = 1.0f / 256.0f;
  // The first R read is row 1, pixel 1 (14), and the last B is row 1, pixel 2 (19).
  EXPECT_EQ(planes[0]->row(0)[0], 14 * inv + 0.49f * inv);
  EXPECT_EQ(planes[2]->row(0)[1], 19 * inv + 0.49f * inv);
  // The caller owns all three planes, including the ones the call made.
  for (GIMG<float>* q : planes) delete q;
}

TEST(PsBlockLayout, Rules) {
  struct Aligned {
    int size, inner;
    float overlap;
    int block, step, count;
  };
  // The aligned cases: 1000 gives five blocks of 224 with step 195, since 224 + 4 * 195 = 1004
  // covers 1000; sizes that fit in one block round up to a multiple of 16, so 300 gives 304.
  const Aligned aligned[] = {
      {1000, 224, 8.0f / 224, 224, 195, 5},
      {400, 224, 8.0f / 224, 208, 208, 2},
      {320, 224, 8.0f / 224, 320, 320, 1},  // a multiple of 16 stays
      {300, 224, 8.0f / 224, 304, 304, 1},
  };
  for (const Aligned& a : aligned) {
    int block = -1, step = -1;
    EXPECT_EQ(layoutAligned(a.size, a.inner, a.overlap, block, step), a.count) << a.size;
    EXPECT_EQ(block, a.block) << a.size;
    EXPECT_EQ(step, a.step) << a.size;
  }
  struct Even {
    int size, block, overlap;
    int blockOut, step, count;
  };
  // In the multi-block cases, block minus step equals the overlap of 8: 100 gives 58 and 50, since
  // 50 + 58 = 108 covers 100, and 500 gives nine blocks, since 8 * 56 + 64 = 512; 60 fits in one
  // block of its own size.
  const Even even[] = {
      {60, 64, 8, 60, 60, 1}, {100, 64, 8, 58, 50, 2}, {150, 64, 8, 84, 76, 2}, {500, 64, 8, 64, 56, 9}};
  for (const Even& e : even) {
    int blockOut = -1, step = -1;
    EXPECT_EQ(layoutEven(e.size, e.block, e.overlap, blockOut, step), e.count) << e.size;
    EXPECT_EQ(blockOut, e.blockOut) << e.size;
    EXPECT_EQ(step, e.step) << e.size;
  }
  // Rounds up to a multiple of 16; 0 stays 0, and the next table rounds up to an even number the
  // same way.
  const int up16[][2] = {{0, 0}, {1, 16}, {16, 16}, {17, 32}, {992, 992}};
  for (const auto& r : up16) EXPECT_EQ(roundUp16(r[0]), r[1]);
  const int upEven[][2] = {{0, 0}, {7, 8}, {8, 8}};
  for (const auto& r : upEven) EXPECT_EQ(roundUpEven(r[0]), r[1]);
}

TEST(PsBlockLayout, CanAllocImg3) {
  EXPECT_EQ(canAllocImg3(64, 32, 12), 1);
  // Makes every allocation fail; canAllocImg3 then throws the int 102 instead of returning.
  vlSetAllocFailMode(kVlAllocFailAll);
  int thrown = 0;
  try {
    canAllocImg3(64, 32, 3);
  } catch (int e) {
    thrown = e;
  }
  // Normal allocation is restored before the check, so later tests allocate normally.
  vlSetAllocFailMode(kVlAllocNormal);
  EXPECT_EQ(thrown, 102);
}

}  // namespace
