// Separable filter with border modes against a direct reference.
#include "vlutils/vlbasesepfilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

// Index of a sample beyond the edges by the mode's rule; -1 for constant.
int mapIndex(int i, int n, int mode) {
  if (i >= 0 && i < n) return i;
  switch (mode) {
    // Clamp mode: for n = 5, i = -2 maps to 0 and i = 7 maps to 4.
    case 1:
      return i < 0 ? 0 : n - 1;
    case 2:
      // For n = 5, i = -1 maps to 0 and i = -2 to 1; i = 5 maps to 4 and i = 6 to 3.
      return i < 0 ? -i - 1 : 2 * n - i - 1;  // the edge sample repeats
    case 3:
      // C++ % can return a negative value, hence the +n. For n = 5, i = -1 gives (-1 + 5) % 5 = 4.
      return ((i % n) + n) % n;
    default:
      // Mode 0 and any unknown mode fall through here, and the caller substitutes the border
      // value.
      return -1;
  }
}

// Direct two-pass reference; finish() turns a pass sum into a stored value.
std::vector<double> reference(const std::vector<double>& src, int w, int h, const std::vector<double>& ky,
                              const std::vector<double>& kx, int mode, double bv,
                              const std::function<double(double)>& finish) {
  // Anchor = (taps - 1) / 2: 5 taps give 2, 3 taps give 1, 2 taps give 0, and 4 taps give 1. So a
  // 4-tap kernel covers x - 1 to x + 2.
  const int ax = (static_cast<int>(kx.size()) - 1) / 2, ay = (static_cast<int>(ky.size()) - 1) / 2;
  auto horiz = [&](int y, int x) {
    double a = 0;
    for (size_t i = 0; i < kx.size(); ++i) {
      const int sx = mapIndex(x - ax + static_cast<int>(i), w, mode);
      a += kx[i] * (sx < 0 ? bv : src[y * w + sx]);
    }
    return finish(a);
  };
  std::vector<double> out(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double a = 0;
      for (size_t j = 0; j < ky.size(); ++j) {
        const int sy = mapIndex(y - ay + static_cast<int>(j), h, mode);
        // A row beyond the top or bottom contributes the border value itself, not a horizontally
        // filtered row.
        a += ky[j] * (sy < 0 ? bv : horiz(sy, x));
      }
      // finish runs after each pass, which models per-pass rounding and division in the 16-bit
      // path.
      out[y * w + x] = finish(a);
    }
  return out;
}

struct Case {
  int mode;
  float borderValue;
  std::vector<float> ky, kx;
};

// Together the cases cover every mode, a non-zero border value with taps that do not sum to 1 (so
// its weight shows), negative taps, and even kernel sizes.
const Case kCases[] = {
    {0, 0.0f, {0.25f, 0.5f, 0.25f}, {0.1f, 0.2f, 0.4f, 0.2f, 0.1f}},
    {0, 7.5f, {1.0f, 2.0f, 3.0f}, {0.5f, -1.0f, 2.0f, 0.25f, 1.0f}},  // sum of taps != 1
    {1, 0.0f, {0.1f, 0.2f, 0.4f, 0.2f, 0.1f}, {1.0f, 2.0f, 3.0f}},
    {2, 0.0f, {0.5f, 1.0f, 2.0f, 0.25f, 1.0f}, {1.0f, -2.0f, 3.0f}},
    {3, 0.0f, {1.0f, 2.0f, 3.0f}, {0.5f, 1.0f, 2.0f, 0.25f, 1.0f}},
    {3, 0.0f, {1.0f, 2.0f}, {3.0f, 1.0f, 2.0f, 5.0f}},  // even sizes: anchor (size - 1) / 2
};

TEST(VlBaseSepFilter, FloatMatchesDirectReferenceInEveryMode) {
  const int w = 5, h = 4;
  std::vector<float> src(w * h);
  // The samples run from -3 to 7.
  for (int i = 0; i < w * h; ++i) src[i] = static_cast<float>((i * 7) % 11) - 3.0f;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " bv " << c.borderValue << " taps " << c.ky.size()
                                    << "/" << c.kx.size());
    std::vector<float> dst(w * h, -99.0f);
    // Strides are in bytes, 4 per float. dst starts at -99, so any sample left unwritten fails the
    // comparison.
    ASSERT_EQ(sepFilter(src.data(), w * 4, dst.data(), w * 4, cv::Size(w, h), c.ky.data(),
                        static_cast<int>(c.ky.size()), c.kx.data(), static_cast<int>(c.kx.size()), c.mode,
                        c.borderValue),
              0);
    const std::vector<double> want = reference(
        std::vector<double>(src.begin(), src.end()), w, h, std::vector<double>(c.ky.begin(), c.ky.end()),
        std::vector<double>(c.kx.begin(), c.kx.end()), c.mode, c.borderValue, [](double v) { return v; });
    for (int i = 0; i < w * h; ++i) ASSERT_NEAR(dst[i], want[i], 1e-4) << "sample " << i;
  }
}

TEST(VlBaseSepFilter, SixteenBitDividesEachPass) {
  const int w = 5, h = 4, divisor = 4;
  std::vector<short> src(w * h);
  for (int i = 0; i < w * h; ++i) src[i] = static_cast<short>((i * 37) % 101 - 40);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " taps " << c.ky.size() << "/" << c.kx.size());
    std::vector<short> ky, kx;
    // Taps are scaled by 4 and rounded: 0.25 becomes 1, 0.1 becomes 0, and 0.2 becomes 1.
    for (float v : c.ky) ky.push_back(static_cast<short>(std::lround(v * 4)));
    for (float v : c.kx) kx.push_back(static_cast<short>(std::lround(v * 4)));
    // Only the 7.5 case gets a non-zero border value, 15.
    const short bv = static_cast<short>(c.borderValue * 2);
    std::vector<short> dst(w * h);
    ASSERT_EQ(
        sepFilter(src.data(), w * 2, dst.data(), w * 2, cv::Size(w, h), ky.data(),
                  static_cast<int>(ky.size()), kx.data(), static_cast<int>(kx.size()), divisor, c.mode, bv),
        0);
    const std::vector<double> want = reference(
        std::vector<double>(src.begin(), src.end()), w, h, std::vector<double>(ky.begin(), ky.end()),
        std::vector<double>(kx.begin(), kx.end()), c.mode, bv,
        [](double v) { return std::min(32767.0, std::max(-32768.0, std::round(v / divisor))); });
    for (int i = 0; i < w * h; ++i) ASSERT_EQ(dst[i], want[i]) << "sample " << i;
  }
}

TEST(VlBaseSepFilter, ErrorsAndOneTapCopy) {
  const int w = 5, h = 4;
  std::vector<float> src(w * h), dst(w * h, 0.0f);
  for (int i = 0; i < w * h; ++i) src[i] = 0.5f * i;
  const float one = 1.0f;
  for (int mode = 0; mode <= 3; ++mode) {
    // A single tap of 1 must copy the source exactly in every mode, whatever the border value.
    ASSERT_EQ(sepFilter(src.data(), w * 4, dst.data(), w * 4, cv::Size(w, h), &one, 1, &one, 1, mode, 3.0f),
              0);
    EXPECT_EQ(dst, src) << "mode " << mode;
  }
  std::vector<float> untouched(w * h, -1.0f);
  EXPECT_EQ(sepFilter(src.data(), w * 4, untouched.data(), w * 4, cv::Size(w, h), &one, 1, &one, 1, 4, 0.0f),
            kVlSepBadMode);
  EXPECT_EQ(sepFilter(src.data(), w * 4, untouched.data(), w * 4, cv::Size(w, h), &one, 1, &one, 1, -1, 0.0f),
            kVlSepBadMode);
  // Rejected modes must leave the destination unwritten.
  EXPECT_EQ(untouched, std::vector<float>(w * h, -1.0f));
  short s16[4] = {1, 2, 3, 4}, d16[4];
  const short k1 = 1;
  // In the 16-bit form, the divisor comes before mode and border value. Here the divisor is 0 and
  // the mode is 1.
  EXPECT_EQ(sepFilter(s16, 4, d16, 4, cv::Size(2, 2), &k1, 1, &k1, 1, 0, 1, 0), kVlSepDivByZero);
  EXPECT_EQ(sepFilter(s16, 4, d16, 4, cv::Size(2, 2), &k1, 1, &k1, 1, 1, 5, 0), kVlSepBadMode);
}

}  // namespace
