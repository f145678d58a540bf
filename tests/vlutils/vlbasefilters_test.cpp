// Gaussian taps, kernels and blur, and the temporal filter of vlbase, against
// direct references.
#include "vlutils/vlbasefilters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// A fixed seed makes every run see the same samples; width * channels floats are filled per row.
template <class Img>
void fillRandom(Img& p, int channels, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width * channels; ++x) p.row(y)[x] = d(rng);
}

// Copies only width floats of each row, so the step padding and the guard row are left out and
// snapshots compare densely.
std::vector<float> snapshot(const GIMG<float>& p) {
  std::vector<float> v(static_cast<size_t>(p.width) * p.height);
  for (int y = 0; y < p.height; ++y) std::memcpy(&v[y * p.width], p.row(y), sizeof(float) * p.width);
  return v;
}

// Normalised Gaussian taps centred at n / 2, so for n = 5 index 2 is the peak. This is the
// reference for gaussianTaps and for both blur passes.
std::vector<double> taps(int n, double sigma) {
  std::vector<double> t(n);
  double sum = 0;
  for (int k = 0; k < n; ++k) sum += t[k] = std::exp(-0.5 * (k - n / 2) * (k - n / 2) / (sigma * sigma));
  for (double& v : t) v /= sum;
  return t;
}

TEST(VlBaseFilters, GaussianBlurAgainstDirectFilter) {
  struct Case {
    float sx, sy;
    int w, h;
    int vTaps, hTaps;  // 0: pass skipped
    int result;
  };
  // In every case the expected result equals vTaps / 2, or 0 when the vertical pass is skipped. A
  // pass is skipped when its sigma is small, or when its 17 taps would not fit (h 12 < 17 rows, or
  // w 10 < 17 columns).
  const Case cases[] = {
      {0.4f, 0.3f, 20, 20, 0, 0, 0},    // both small: nothing
      {0.3f, 1.0f, 20, 20, 7, 0, 3},    // vertical only, 7 taps
      {1.0f, 1.0f, 20, 20, 7, 5, 3},    // the passes make the count odd differently
      {5.0f, 5.0f, 40, 40, 17, 17, 8},  // clamped to 17
      {5.0f, 5.0f, 10, 12, 0, 0, 0},    // too small for 17 taps: both skipped
      {5.0f, 1.0f, 10, 12, 7, 0, 3},    // only the horizontal pass is too wide
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sigma " << c.sx << "," << c.sy << " size " << c.w << "x" << c.h);
    GIMG<float> img(c.w, c.h);
    fillRandom(img, 1, 11);
    const std::vector<float> in = snapshot(img);
    EXPECT_EQ(gaussianBlur(img, c.sx, c.sy), c.result);
    // Reference: vertical on rows [ry, h - ry), then horizontal on columns
    // [rx, w - rx), frames copied.
    const int ry = c.vTaps / 2, rx = c.hTaps / 2;
    std::vector<double> mid(in.begin(), in.end()), out;
    if (c.vTaps) {
      const std::vector<double> k = taps(c.vTaps, c.sy);
      for (int y = ry; y < c.h - ry; ++y)
        for (int x = 0; x < c.w; ++x) {
          double a = 0;
          for (int t = 0; t < c.vTaps; ++t) a += k[t] * in[(y - ry + t) * c.w + x];
          mid[y * c.w + x] = a;
        }
    }
    out = mid;
    if (c.hTaps) {
      const std::vector<double> k = taps(c.hTaps, c.sx);
      for (int y = 0; y < c.h; ++y)
        for (int x = rx; x < c.w - rx; ++x) {
          double a = 0;
          for (int t = 0; t < c.hTaps; ++t) a += k[t] * mid[y * c.w + x - rx + t];
          out[y * c.w + x] = a;
        }
    }
    double worst = 0;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) worst = std::max(worst, std::abs(out[y * c.w + x] - img.row(y)[x]));
    // The float sums are compared with double references, so a small tolerance is enough.
    EXPECT_LT(worst, 1e-5);  // float sums of at most 17 products
    // With no horizontal pass, the frame rows, or every row when nothing runs, must be exact
    // copies.
    if (c.hTaps == 0)        // unfiltered rows are copies, bit for bit
      for (int y = 0; y < c.h; ++y)
        if (y < ry || y >= c.h - ry || c.vTaps == 0) {
          EXPECT_EQ(std::memcmp(img.row(y), &in[y * c.w], sizeof(float) * c.w), 0) << "row " << y;
        }
  }
}

TEST(VlBaseFilters, GaussianKernelsAndTaps) {
  unsigned char* k8 = gaussianKernel2D(1.0f, 3);
  // The 8-bit kernel puts 255 at the centre and truncates 255 * exp(-d^2 / 2): 255 * e^-0.5 =
  // 154.7 gives 154, and 255 * e^-1 = 93.8 gives 93.
  const unsigned char want8[9] = {93, 154, 93, 154, 255, 154, 93, 154, 93};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(k8[i], want8[i]) << i;
  vlFree(k8);

  int* k32 = gaussianKernel2D(1.0f, 3, 1000);
  // The integer kernel holds 1000 * (g - 1), truncated toward zero: e^-1 gives -632, e^-0.5 gives
  // -393 and the centre gives 0.
  const int want32[9] = {-632, -393, -632, -393, 0, -393, -632, -393, -632};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(k32[i], want32[i]) << i;
  vlFree(k32);

  float t[5] = {};
  gaussianTaps(t, 5, 1.0f);
  const std::vector<double> ref = taps(5, 1.0);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(t[i], ref[i], 1e-6) << i;
  float untouched = 7.0f;
  // A count of 0 writes nothing.
  gaussianTaps(&untouched, 0, 1.0f);
  EXPECT_EQ(untouched, 7.0f);

  short s[5];
  // The short taps have peak 1000 and are truncated, 1000 * e^-2 = 135.3 giving 135 and 1000 *
  // e^-0.5 = 606.5 giving 606; the function returns their sum, 2482.
  EXPECT_EQ(gaussianTaps(s, 5, 1.0f, 1000), 135 + 606 + 1000 + 606 + 135);
  EXPECT_EQ(s[0], 135);
  EXPECT_EQ(s[2], 1000);
}

TEST(VlBaseFilters, TemporalFilterUsesUnfilteredNeighbours) {
  struct Case {
    const char* name;
    int count;
    TemporalWeights w;
  };
  const Case cases[] = {
      {"mean of five, count 5", 5, {{0.2f, 0.2f, 0.2f, 0.2f, 0.2f}}},
      {"mean of five, count 8", 8, {{0.2f, 0.2f, 0.2f, 0.2f, 0.2f}}},
      {"identity", 7, {{0.0f, 0.0f, 1.0f, 0.0f, 0.0f}}},
      {"uneven", 6, {{0.1f, -0.3f, 0.5f, 0.4f, 0.3f}}},
      {"count 4 filters nothing", 4, {{0.2f, 0.2f, 0.2f, 0.2f, 0.2f}}},
      {"count 1 reads nothing past the array", 1, {{0.2f, 0.2f, 0.2f, 0.2f, 0.2f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GIMG<float>*> frames;
    std::vector<std::vector<float>> orig;
    for (int i = 0; i < c.count; ++i) {
      frames.push_back(new GIMG<float>(6, 4));
      fillRandom(*frames.back(), 1, 20 + i);
      orig.push_back(snapshot(*frames.back()));
    }
    // Frames 2..count-3 become weighted sums of five neighbours; the first two and last two frames
    // are left as they were. A count of 4 or less filters nothing, and the call returns 0.
    EXPECT_EQ(temporalFilter(frames.data(), c.count, c.w), 0);
    for (int i = 0; i < c.count; ++i) {
      const std::vector<float> got = snapshot(*frames[i]);
      for (size_t p = 0; p < got.size(); ++p) {
        double want = orig[i][p];
        if (i >= 2 && i <= c.count - 3) {
          want = 0;
          // The reference uses the original frames, so filtering frame i must not feed its result
          // into frame i + 1.
          for (int t = 0; t < 5; ++t) want += c.w.w[t] * orig[i - 2 + t][p];
        }
        ASSERT_NEAR(got[p], want, 1e-6) << "frame " << i;
      }
    }
    for (GIMG<float>* f : frames) delete f;
  }
}

TEST(VlBaseFilters, TemporalFilterWeighsEveryChannelOfThreeChannelFrames) {
  std::vector<IMG3<float>*> frames;
  std::vector<std::vector<float>> orig;
  for (int i = 0; i < 6; ++i) {
    frames.push_back(new IMG3<float>(4, 3));
    fillRandom(*frames.back(), 3, 40 + i);
    orig.emplace_back();
    for (int y = 0; y < 3; ++y)
      orig.back().insert(orig.back().end(), frames[i]->row(y), frames[i]->row(y) + 12);
  }
  const TemporalWeights w = {{0.1f, 0.2f, 0.4f, 0.2f, 0.1f}};
  temporalFilter(frames.data(), 6, w);
  // With 6 frames only frames 2 and 3 are filtered, and all three channels of each get the same
  // weights.
  for (int i = 2; i <= 3; ++i)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 12; ++x) {
        double want = 0;
        for (int t = 0; t < 5; ++t) want += w.w[t] * orig[i - 2 + t][y * 12 + x];
        ASSERT_NEAR(frames[i]->row(y)[x], want, 1e-6) << i << " " << x << "," << y;
      }
  for (IMG3<float>* f : frames) delete f;
}

}  // namespace
