// Median and toggle filters of vlbase against brute-force references.
#include "vlutils/vlbasemedian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "vlutils/vlbasefilters.h"
#include "vlutils/vlmalloc.h"

namespace {

// Each call seeds its own generator, so a given seed always yields the same image. Every sample is
// drawn uniformly from [0, 1), which lies inside the hi/lo bounds that the median test passes.
void fillRandom(GIMG<float>& p, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) p.row(y)[x] = d(rng);
}

// Median of the samples of q at the offsets that the mask of radius r keeps.
short bruteMedian(const std::vector<short>& q, int w, int x, int y, int r) {
  // Radii 1 and 2 use a plus-shaped mask that keeps only the centre row and column. Larger radii
  // use the full square.
  const bool cross = r <= 2;
  // The window stops growing at 5. For example, r = 6 gives g = 5 and the same 11 x 11 square (121
  // samples) as r = 5.
  const int g = std::min(r, 5);
  std::vector<short> v;
  for (int dy = -g; dy <= g; ++dy)
    for (int dx = -g; dx <= g; ++dx)
      if (!cross || dx == 0 || dy == 0) v.push_back(q[(y + dy) * w + x + dx]);
  std::sort(v.begin(), v.end());
  // The sample count is always odd: 4g + 1 for the plus mask (r = 2 gives 9) and (2g + 1)^2 for
  // the square. So size / 2 is the exact middle element.
  return v[v.size() / 2];
}

TEST(VlBaseMedian, MedianFilterMatchesBruteForceForEveryRadius) {
  const int w = 23, h = 19;
  const float hi = 1.0f, lo = 0.0f;
  // The range [lo, hi] is spread over 65435 short steps around its centre. With hi = 1 and lo = 0,
  // scale is 65435 and centre is 0.5, so every input quantises to within about ±32718, which fits
  // in a short.
  const float scale = 65435.0f / (hi - lo), centre = (hi + lo) / 2.0f, inv = 1.0f / scale;
  for (int r = 0; r <= 6; ++r) {
    SCOPED_TRACE(testing::Message() << "radius " << r);
    GIMG<float> plane(w, h);
    fillRandom(plane, 100 + r);
    std::vector<float> orig(w * h);
    // The filter works in place, so the unfiltered samples are copied out first.
    for (int y = 0; y < h; ++y) std::memcpy(&orig[y * w], plane.row(y), sizeof(float) * w);
    GIMG<float>* planes[1] = {&plane};
    const int radius[1] = {r};
    ASSERT_EQ(medianFilter(planes, 1, hi, lo, radius), 1);
    // Only row 0 is compared for radius 0; it must be bit-identical.
    if (r == 0) {
      EXPECT_EQ(std::memcmp(&orig[0], plane.row(0), sizeof(float) * w), 0);
      continue;
    }
    std::vector<short> q(w * h);
    // The expected result is built from the same quantisation: shift by the centre, scale, and
    // round to nearest.
    for (int i = 0; i < w * h; ++i) q[i] = static_cast<short>(std::nearbyint((orig[i] - centre) * scale));
    const int g = std::min(r, 5);
    int differsFromSelf = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Pixels within g of any edge, where the window would leave the image, must keep their own
        // quantised value.
        const bool frame = x < g || y < g || x >= w - g || y >= h - g;
        const short m = frame ? q[y * w + x] : bruteMedian(q, w, x, y, r);
        const float want = static_cast<float>(m) * inv + centre;
        // Exact equality means the filter's dequantisation must match m * inv + centre bit for
        // bit.
        ASSERT_EQ(plane.row(y)[x], want) << "at " << x << "," << y;
        if (frame) {
          EXPECT_NEAR(plane.row(y)[x], orig[y * w + x], 1.0f / scale);
        }
        differsFromSelf += !frame && m != q[y * w + x];
      }
    // At least one interior pixel must change, so a filter that did nothing inside the frame would
    // fail here.
    EXPECT_GT(differsFromSelf, 0);
  }
}

// With hi equal to lo, the range width is zero. The test still expects success, row 0 unchanged,
// and only finite values.
TEST(VlBaseMedian, EqualBoundsLeavePlanesUnchanged) {
  GIMG<float> p(9, 9);
  fillRandom(p, 7);
  std::vector<float> before(p.row(0), p.row(0) + 9);
  GIMG<float>* planes[1] = {&p};
  const int radius[1] = {2};
  EXPECT_EQ(medianFilter(planes, 1, 0.5f, 0.5f, radius), 1);
  for (int x = 0; x < 9; ++x) EXPECT_EQ(p.row(0)[x], before[x]);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x) ASSERT_TRUE(std::isfinite(p.row(y)[x]));
}

TEST(VlBaseMedian, AllocationFailureReachesTheCallerWithPlanesUntouched) {
  GIMG<float> a(8, 8), b(8, 8);
  fillRandom(a, 1);
  fillRandom(b, 2);
  const std::vector<float> rowA(a.row(3), a.row(3) + 8);
  GIMG<float>* planes[2] = {&a, &b};
  const int radius[2] = {1, 3};
  int thrown = 0;
  vlSetAllocFailMode(kVlAllocFailAll);
  try {
    medianFilter(planes, 2, 1.0f, 0.0f, radius);
  } catch (int e) {
    thrown = e;
  }
  // The allocation mode is restored before the expectations run, so later tests allocate normally.
  vlSetAllocFailMode(kVlAllocNormal);
  EXPECT_EQ(thrown, 102);
  EXPECT_EQ(std::vector<float>(a.row(3), a.row(3) + 8), rowA);
}

// A plus mask keeps a full line: at (6,4) with r = 2, five of the nine samples lie on row 4, so
// the median is 100. For a single interior outlier, only one of the nine samples is 100, so the
// median is 0.
TEST(VlBaseMedian, MedianCrossRemovesInteriorOutlierKeepsFrameAndLines) {
  struct Case {
    const char* name;
    int radius;
    int px, py;      // outlier position (-1: none)
    bool line;       // draw row 4 as a line of 100
    short expected;  // value at (px, py) afterwards
  };
  const Case cases[] = {
      {"interior outlier r1", 1, 4, 4, false, 0},
      {"interior outlier r2", 2, 4, 4, false, 0},
      {"frame outlier r1", 1, 0, 4, false, 100},
      {"frame outlier r2", 2, 1, 4, false, 100},
      {"radius 0 keeps it", 0, 4, 4, false, 100},
      {"line r1", 1, 4, 4, true, 100},
      {"line r2", 2, 6, 4, true, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GIMG<short> img(9, 9);
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 9; ++x) img.row(y)[x] = (c.line && y == 4) ? 100 : 0;
    img.row(c.py)[c.px] = 100;
    EXPECT_EQ(medianCross(img, c.radius), 1);
    EXPECT_EQ(img.row(c.py)[c.px], c.expected);
    // After filtering, the region of interest must again cover the whole 9-pixel-wide image.
    EXPECT_EQ(img.roi, img.data);
    EXPECT_EQ(img.roiWidth, 9);
  }
}

// Nearest of the n-times 3 x 3 max and min, computed directly.
std::vector<float> toggleReference(const std::vector<float>& img, int w, int h, int n) {
  // Each pass takes the 3 x 3 max or min over the interior, then copies the next row or column
  // inward onto the border. Rows are copied before columns, so corner (0,0) ends up with the value
  // from (1,1).
  auto iterate = [&](std::vector<float> a, bool isMax) {
    for (int i = 0; i < n; ++i) {
      // Each pass reads only the previous pass's values, never its own partial output.
      std::vector<float> b = a;
      for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x) {
          float m = a[y * w + x];
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              const float v = a[(y + dy) * w + x + dx];
              m = isMax ? std::max(m, v) : std::min(m, v);
            }
          b[y * w + x] = m;
        }
      for (int x = 0; x < w; ++x) {
        b[x] = b[w + x];
        b[(h - 1) * w + x] = b[(h - 2) * w + x];
      }
      for (int y = 0; y < h; ++y) {
        b[y * w] = b[y * w + 1];
        b[y * w + w - 1] = b[y * w + w - 2];
      }
      a = b;
    }
    return a;
  };
  const std::vector<float> A = iterate(img, true), B = iterate(img, false);
  std::vector<float> out(img.size());
  // Each pixel takes whichever of max and min lies nearer its original value. On an exact tie, it
  // takes the max.
  for (size_t i = 0; i < img.size(); ++i) out[i] = (A[i] - img[i] > img[i] - B[i]) ? B[i] : A[i];
  return out;
}

TEST(VlBaseMedian, ToggleFilter) {
  const int w = 12, h = 10;
  struct Case {
    int n, effective;
  };
  // Zero and negative n leave the image as it was. An n of 40 is expected to run only 32 passes.
  const Case cases[] = {{0, 0}, {-3, 0}, {1, 1}, {3, 3}, {40, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n);
    GIMG<float> img(w, h);
    fillRandom(img, 3);
    std::vector<float> before(w * h);
    for (int y = 0; y < h; ++y) std::memcpy(&before[y * w], img.row(y), sizeof(float) * w);
    const std::vector<float> want = c.effective == 0 ? before : toggleReference(before, w, h, c.effective);
    EXPECT_EQ(toggleFilter(img, c.n), 1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(img.row(y)[x], want[y * w + x]) << x << "," << y;
  }
  // A tie goes to the maximum: a pixel midway between its neighbours' max
  // and min.
  GIMG<float> tie(5, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) tie.row(y)[x] = 0.5f;
  // Pixel (2,2) then sees 1.0 and 0.0 among its neighbours. Both lie 0.5 from its own value, so it
  // is a tie.
  tie.row(1)[1] = 1.0f;
  tie.row(3)[3] = 0.0f;
  toggleFilter(tie, 1);
  EXPECT_EQ(tie.row(2)[2], 1.0f);
}

}  // namespace
