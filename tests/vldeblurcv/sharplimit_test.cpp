// Ringing limiter: pass-through rules, envelopes against brute-force
// references, and the clamp against the envelopes it computed.
#include "vldeblurcv/sharplimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "testutil.h"

namespace {

// Each test changes only the size, radius, slope and the two scales; m_steps is kept at 1 in every
// case.
CSharpLimit makeLimiter(cv::Size size, int radius, float slope, float hi, float lo) {
  CSharpLimit l;
  l.m_imSize = size;
  l.m_steps = 1;
  l.m_radius = radius;
  l.m_slope = slope;
  l.m_hiScale = hi;
  l.m_loScale = lo;
  return l;
}

// The fixed seed makes every run see the same data. Deconvolved planes are drawn past [0, 1] so
// that clamping can be told apart from pass-through.
cv::Mat randomPlane(cv::Size size, uint64_t seed, double lo = 0.0, double hi = 1.0) {
  cv::Mat m(size, CV_32FC1);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, lo, hi);
  return m;
}

// Reference passes of a 3x3 max/min on the interior with the frame kept.
cv::Mat bruteMorph(const cv::Mat& src, bool isMax, int passes) {
  // Each pass reads cur and writes a copy, so a pass sees only the previous pass's values. Border
  // rows and columns are never written, so the frame keeps the source values. n passes of a 3x3
  // window reach a (2n+1) square, so radius 3 gives 7x7.
  cv::Mat cur = src.clone();
  for (int p = 0; p < passes; ++p) {
    cv::Mat next = cur.clone();
    for (int y = 1; y < cur.rows - 1; ++y)
      for (int x = 1; x < cur.cols - 1; ++x) {
        uchar v = cur.at<uchar>(y, x);
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const uchar n = cur.at<uchar>(y + dy, x + dx);
            v = isMax ? std::max(v, n) : std::min(v, n);
          }
        next.at<uchar>(y, x) = v;
      }
    cur = next;
  }
  return cur;
}

// Takes the centre plus r pixels in each of the four directions, which is 4r+1 samples. That count
// is odd, so index size/2 is the true middle; r = 2 gives 9 samples and index 4. Pixels within r
// of the edge are copied unchanged.
cv::Mat bruteCrossMedian(const cv::Mat& src, int r) {
  cv::Mat out = src.clone();
  for (int y = r; y < src.rows - r; ++y)
    for (int x = r; x < src.cols - r; ++x) {
      std::vector<uchar> v = {src.at<uchar>(y, x)};
      for (int d = 1; d <= r; ++d) {
        v.push_back(src.at<uchar>(y - d, x));
        v.push_back(src.at<uchar>(y + d, x));
        v.push_back(src.at<uchar>(y, x - d));
        v.push_back(src.at<uchar>(y, x + d));
      }
      std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
      out.at<uchar>(y, x) = v[v.size() / 2];
    }
  return out;
}

// Byte quantisation: scale by 255, clamp, then round to nearest. So 0.8 gives 204, -0.2 gives 0
// and 1.2 gives 255.
cv::Mat to8(const cv::Mat& f) {
  cv::Mat b(f.size(), CV_8UC1);
  for (int y = 0; y < f.rows; ++y)
    for (int x = 0; x < f.cols; ++x)
      b.at<uchar>(y, x) =
          static_cast<uchar>(std::nearbyint(std::clamp(f.at<float>(y, x) * 255.0f, 0.0f, 255.0f)));
  return b;
}

TEST(SharpLimit, PassesThroughWhenOff) {
  struct Case {
    const char* name;
    cv::Size imSize;
    float slope;
  } cases[] = {{"slope 0.99", {32, 24}, 0.99f},
               {"slope 1", {32, 24}, 1.0f},
               {"size 0x0", {0, 0}, 0.0f},
               {"width 0", {0, 24}, 0.5f}};
  // The plane is 32 wide and 24 tall. Every case expects out to equal deconv exactly: slope 0.99
  // or 1 at the matching size, or a zero-width m_imSize whatever the slope.
  cv::Mat blurred = randomPlane({32, 24}, 1), deconv = randomPlane({32, 24}, 2, -0.5, 1.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSharpLimit l = makeLimiter(c.imSize, 2, c.slope, 1, 1);
    cv::Mat out;
    l.proc(blurred, deconv, out);
    EXPECT_EQ(cv::norm(out, deconv, cv::NORM_INF), 0.0);
  }
}

TEST(SharpLimit, RejectsWrongTypeOrSize) {
  struct Case {
    const char* name;
    cv::Mat deconv;
    const char* text;
  } cases[] = {
      {"double", cv::Mat(24, 32, CV_64FC1, cv::Scalar(0.5)), "CSharpLimit::Proc - imBlur.type() != 32FC1"},
      {"rows", cv::Mat(23, 32, CV_32FC1, cv::Scalar(0.5)), "CSharpLimit::Proc - imBlur.size() != m_imSize"},
      {"cols", cv::Mat(24, 33, CV_32FC1, cv::Scalar(0.5)), "CSharpLimit::Proc - imBlur.size() != m_imSize"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSharpLimit l = makeLimiter({32, 24}, 1, 0.5f, 1, 1);
    cv::Mat out;
    try {
      // The same plane goes in as both inputs, so the expected text is always the imBlur message
      // for the type or size check.
      l.proc(c.deconv, c.deconv, out);
      ADD_FAILURE() << "no throw";
    } catch (const char* msg) {
      EXPECT_STREQ(msg, c.text);
    }
  }
  // A blurred plane of another size would be read out of bounds.
  CSharpLimit l = makeLimiter({32, 24}, 1, 0.5f, 1, 1);
  // Here only the blurred plane has the wrong row count, 20 instead of 24, so its size must be
  // checked on its own.
  cv::Mat d(24, 32, CV_32FC1, cv::Scalar(0.5)), b(20, 32, CV_32FC1, cv::Scalar(0.5)), out;
  EXPECT_THROW(l.proc(b, d, out), const char*);
}

TEST(SharpLimit, FlatBlockComesBackWithinHalfAByteStep) {
  for (float v : {0.0f, 0.3f, 0.5f, 0.77f, 1.0f}) {
    SCOPED_TRACE(v);
    cv::Mat flat(40, 40, CV_32FC1, cv::Scalar(v)), out;
    CSharpLimit l = makeLimiter(flat.size(), 3, 0.2f, 4.0f, 0.25f);
    l.proc(flat, flat, out);
    // The envelopes are rounded to whole byte steps, so a flat value can sit up to half a step,
    // 1/510, away from them. For example, 0.3 is about 76.5 steps.
    EXPECT_LE(cv::norm(out - v, cv::NORM_INF), 1.0 / 510 + 1e-6);
  }
}

TEST(SharpLimit, OvershootAboveEnvelopeFollowsSlopeThenScaledClamp) {
  // Blurred 0.8 everywhere gives far envelopes of 0.8 (204/255); the
  // deconvolved plane is 0.8 except one pixel at 1.2 that the cross median
  // removes, so the near envelopes are 0.8 too.
  struct Case {
    float hi, expect;
  } cases[] = {{1.25f, 1.0f}, {1.0f, 0.8f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hi);
    cv::Mat blurred(16, 16, CV_32FC1, cv::Scalar(0.8f)), deconv = blurred.clone(), out;
    deconv.at<float>(8, 8) = 1.2f;
    CSharpLimit l = makeLimiter(blurred.size(), 1, 0.5f, c.hi, 1.0f);
    l.proc(blurred, deconv, out);
    // With hi 1.25, both the slope step 0.8 + 0.5·(1.2 − 0.8) and the scaled bound 1.25·0.8 give
    // 1.0. With hi 1, the bound 0.8 wins.
    EXPECT_NEAR(out.at<float>(8, 8), c.expect, 1e-6);
    EXPECT_NEAR(out.at<float>(3, 3), 0.8f, 1e-6);
  }
}

TEST(SharpLimit, EnvelopesMatchBruteForceAndKeepTheirFrame) {
  struct Case {
    int radius, medianR;
  } cases[] = {{1, 1}, {2, 2}, {5, 2}};
  const cv::Size size(37, 29);
  cv::Mat blurred = randomPlane(size, 11), deconv = randomPlane(size, 12, -0.2, 1.2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.radius);
    CSharpLimit l = makeLimiter(size, c.radius, 0.0f, 1.0f, 1.0f);
    cv::Mat out;
    l.proc(blurred, deconv, out);
    const cv::Mat median = bruteCrossMedian(to8(deconv), c.medianR);
    // An infinity norm of 0 requires an exact byte match, frame included. The near envelopes are
    // one 3x3 pass over the median; the far ones are radius passes over the blurred bytes.
    EXPECT_EQ(cv::norm(l.m_median8, median, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(l.m_nearMax, bruteMorph(median, true, 1), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(l.m_nearMin, bruteMorph(median, false, 1), cv::NORM_INF), 0.0);
    const cv::Mat b8 = to8(blurred);
    EXPECT_EQ(cv::norm(l.m_farMax, bruteMorph(b8, true, c.radius), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(l.m_farMin, bruteMorph(b8, false, c.radius), cv::NORM_INF), 0.0);
    // Slope 0 and scales 1: a hard clamp to [G, I] of those envelopes.
    double worst = 0;
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x) {
        const float I = std::max(l.m_farMax.at<uchar>(y, x), l.m_nearMax.at<uchar>(y, x)) * 0.0039215684f;
        const float G = std::min(l.m_farMin.at<uchar>(y, x), l.m_nearMin.at<uchar>(y, x)) * 0.0039215684f;
        const float F = deconv.at<float>(y, x);
        const float expect = std::min(std::max(F, G), I);
        worst = std::max(worst, double(std::abs(out.at<float>(y, x) - expect)));
        EXPECT_GE(out.at<float>(y, x), G);
        EXPECT_LE(out.at<float>(y, x), I);
      }
    // Exact equality is expected, not just closeness: slope 0 leaves none of the excess.
    EXPECT_EQ(worst, 0.0);
  }
}

TEST(SharpLimit, BrightDotWidensTheFarEnvelope) {
  struct Case {
    int radius, side;
  } cases[] = {{1, 3}, {3, 7}, {5, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.radius);
    cv::Mat blurred(31, 31, CV_32FC1, cv::Scalar(0.1f)), deconv = blurred.clone(), out;
    blurred.at<float>(15, 15) = 0.9f;
    CSharpLimit l = makeLimiter(blurred.size(), c.radius, 0.5f, 1.0f, 1.0f);
    l.proc(blurred, deconv, out);
    // The dot is about 230 in bytes against a background near 26, so 100 separates them. Radius r
    // spreads it to a (2r+1) square centred on (15, 15); radius 5 reaches column 20, which is
    // still clear of the frame.
    cv::Mat bright = l.m_farMax > 100;
    EXPECT_EQ(cv::countNonZero(bright), c.side * c.side);
    EXPECT_EQ(cv::countNonZero(bright(cv::Rect(15 - c.radius, 15 - c.radius, c.side, c.side))),
              c.side * c.side);
  }
}

TEST(SharpLimit, LimitedDeconvolutionRespectsTheScaledEnvelopes) {
  // Stand-in for a deconvolved edge: a step with overshoot and ringing.
  const cv::Size size(64, 48);
  cv::Mat blurred(size, CV_32FC1), deconv(size, CV_32FC1);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      // The blurred plane is a soft step from 0.2 to 0.8 at column 32. The deconvolved plane is a
      // hard step plus sine ringing of amplitude 0.25 that decays away from the edge.
      const float s = 1.0f / (1.0f + std::exp(-(x - 32) / 2.0f));
      blurred.at<float>(y, x) = 0.2f + 0.6f * s;
      deconv.at<float>(y, x) =
          0.2f + 0.6f * (x >= 32) + 0.25f * std::sin(x * 1.3f) * std::exp(-std::abs(x - 32) / 6.0f);
    }
  struct Case {
    float level;
  } cases[] = {{0.2f}, {0.5f}, {0.9f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // A higher level tightens everything. Level 0.2 gives scales 3.4 and 1/3.4 with slope 0.8;
    // level 0.9 gives 1.3 and 1/1.3 with slope 0.1.
    const float v = 3 * (1 - c.level) + 1;
    CSharpLimit l = makeLimiter(size, 2, 1 - c.level, v, 1 / v);
    cv::Mat out;
    l.proc(blurred, deconv, out);
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x) {
        const float I = std::max(l.m_farMax.at<uchar>(y, x), l.m_nearMax.at<uchar>(y, x)) * 0.0039215684f;
        const float G = std::min(l.m_farMin.at<uchar>(y, x), l.m_nearMin.at<uchar>(y, x)) * 0.0039215684f;
        const float o = out.at<float>(y, x), f = deconv.at<float>(y, x);
        ASSERT_LE(o, v * I) << x << "," << y;
        ASSERT_GE(o, G / v) << x << "," << y;
        // Inside the envelopes nothing changes; outside, the excess shrinks.
        if (f >= G && f <= I) {
          ASSERT_EQ(o, f);
        } else if (f > I) {
          ASSERT_LE(o - I, (f - I) * (1 - c.level) + 1e-6f);
        } else {
          ASSERT_GE(o - G, (f - G) * (1 - c.level) - 1e-6f);
        }
      }
  }
}

}  // namespace
