// Edge sharpener against an independent 7-tap Gaussian unsharp mask, its
// identities (flat, small radius, local extrema, frame) and its defined
// output when out starts as garbage.
#include "vldeblurcv/sharpenedge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testutil.h"

namespace {

cv::Mat randomPlane(cv::Size size, uint64_t seed) {
  cv::Mat m(size, CV_32FC1);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0.0, 1.0);
  return m;
}

// Horizontal soft step from lo to hi at column c0, width s.
cv::Mat stepEdge(cv::Size size, float lo, float hi, float c0, float s) {
  cv::Mat m(size, CV_32FC1);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x)
      m.at<float>(y, x) = lo + (hi - lo) / (1.0f + std::exp(-(x - c0) / s));
  return m;
}

// Direct separable 7-tap Gaussian in double at one interior pixel.
double gauss7At(const cv::Mat& in, int y, int x, double sigma) {
  double taps[7], sum = 0;
  for (int i = 0; i < 7; ++i) sum += taps[i] = std::exp(-0.5 * (i - 3) * (i - 3) / (sigma * sigma));
  double acc = 0;
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 7; ++j) acc += taps[i] * taps[j] * in.at<float>(y + i - 3, x + j - 3);
  return acc / (sum * sum);
}

cv::Mat nanPlane(cv::Size size) {
  return cv::Mat(size, CV_32FC1, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
}

TEST(SharpenEdge, ThresholdHasAFloor) {
  struct Case {
    float given, stored;
  } cases[] = {{0.0f, 0.00001f}, {-1.0f, 0.00001f}, {0.000005f, 0.00001f}, {0.005f, 0.005f}};
  for (const Case& c : cases) {
    CSharpenEdge s(0.85f, c.given);
    EXPECT_EQ(s.m_threshold, c.stored) << c.given;
    EXPECT_EQ(s.m_threshold == 0.00001f, c.stored == 0.00001f);
  }
  EXPECT_EQ(CSharpenEdge(1, 0).m_threshold, 9.99999975e-06f);
}

TEST(SharpenEdge, RejectsNonFloatInputAndAliasedOutput) {
  CSharpenEdge s(0.85f, 0.005f);
  cv::Mat in(16, 16, CV_64FC1, cv::Scalar(0.5)), out;
  try {
    s.Proc(in, out);
    ADD_FAILURE() << "no throw";
  } catch (const char* msg) {
    EXPECT_STREQ(msg, "CSharpenEdge::Proc - in.type() != 32FC1");
  }
  cv::Mat f(16, 16, CV_32FC1, cv::Scalar(0.5));
  EXPECT_THROW(s.Proc(f, f), const char*);
}

TEST(SharpenEdge, OutputIsFiniteWhateverOutHeldBefore) {
  // out is the pipeline's scratch plane; with deblurring off it holds
  // whatever was there. Fill it with NaN and none may survive.
  struct Case {
    const char* name;
    float sigma, amount, amount2;
    cv::Mat in;
  } cases[] = {{"random s0.85", 0.85f, 3.0f, 1.6f, randomPlane({67, 45}, 1)},
               {"random s2", 2.0f, 3.0f, 1.6f, randomPlane({40, 40}, 2)},
               {"flat s0.85", 0.85f, 3.0f, 1.6f, cv::Mat(32, 32, CV_32FC1, cv::Scalar(0.4f))},
               {"step s0.41", 0.41f, 9.0f, 1.0f, stepEdge({50, 30}, 0.1f, 0.9f, 25, 1.5f)},
               {"small 7x7", 1.0f, 3.0f, 2.0f, randomPlane({7, 7}, 3)},
               {"tiny 3x2", 1.0f, 3.0f, 2.0f, randomPlane({3, 2}, 4)}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSharpenEdge s(c.sigma, 0.001f);
    s.m_amount = c.amount;
    s.m_amount2 = c.amount2;
    cv::Mat out = nanPlane(c.in.size());
    EXPECT_EQ(s.Proc(c.in, out), 1);
    EXPECT_TRUE(cv::checkRange(out)) << "a non-finite sample survived";
  }
}

TEST(SharpenEdge, FlatPlaneStaysFlatAndFrameEqualsInput) {
  for (float sigma : {0.41f, 0.85f, 1.5f}) {
    SCOPED_TRACE(sigma);
    cv::Mat flat(40, 33, CV_32FC1, cv::Scalar(0.6f)), out = nanPlane(flat.size());
    CSharpenEdge s(sigma, 0.001f);
    s.m_amount = 5.0f;
    s.m_amount2 = 3.0f;
    s.Proc(flat, out);
    // The base of a constant is the constant up to the rounding of the taps.
    EXPECT_LE(cv::norm(out - 0.6f, cv::NORM_INF), 1e-6);
  }
  cv::Mat in = randomPlane({41, 29}, 5), out = nanPlane(in.size());
  CSharpenEdge s(1.2f, 0.001f);
  s.m_amount = 4.0f;
  s.m_amount2 = 2.0f;
  s.Proc(in, out);
  const cv::Rect inner(3, 3, in.cols - 6, in.rows - 6);
  cv::Mat diff = out != in;
  diff(inner).setTo(0);
  EXPECT_EQ(cv::countNonZero(diff), 0) << "the 3-pixel frame must equal the input";
}

TEST(SharpenEdge, SmallRadiusIsTheIdentity) {
  cv::Mat in = randomPlane({35, 27}, 6);
  struct Case {
    float sigma;
    bool identity;
  } cases[] = {{0.4f, true}, {0.0f, true}, {-1.0f, true}, {0.41f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sigma);
    CSharpenEdge s(c.sigma, 0.001f);
    s.m_amount = 7.0f;
    s.m_amount2 = 2.5f;
    cv::Mat out = nanPlane(in.size());
    s.Proc(in, out);
    // NORM_INF skips NaN samples, so finiteness is checked on its own.
    EXPECT_TRUE(cv::checkRange(out));
    const double diff = cv::norm(out, in, cv::NORM_INF);
    if (c.identity)
      EXPECT_EQ(diff, 0.0);
    else
      EXPECT_GT(diff, 1e-3);
  }
}

// A radius of 0, below 0 or not a number also leaves Y as it was, bit for
// bit. A Gaussian of sigma 0 has 0/0 taps: the smoothed range, and with it
// the gain, is NaN there, and NaN x (detail 0) must not reach the output.
// Compared as bit patterns: cv::norm skips a NaN, and a float compare with
// NaN is not counted reliably.
TEST(SharpenEdge, DegenerateRadiusIsTheIdentityBitForBit) {
  const cv::Mat in = randomPlane({35, 27}, 16);
  for (float sigma : {0.0f, -0.0f, -1.0f, 1e-30f, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(sigma);
    CSharpenEdge s(sigma, 0.001f);
    s.m_amount = 7.0f;
    s.m_amount2 = 2.5f;
    cv::Mat out = nanPlane(in.size());
    s.Proc(in, out);
    const cv::Mat outBits(out.size(), CV_32SC1, out.data, out.step);
    const cv::Mat inBits(in.size(), CV_32SC1, in.data, in.step);
    EXPECT_EQ(cv::countNonZero(outBits != inBits), 0);
  }
}

TEST(SharpenEdge, ConstantGainIsPlainUnsharpMasking) {
  // amount 0, amount2 2: out = base + 2 (in - base) = 2 in - base on the
  // interior, base from a direct double-precision Gaussian.
  cv::Mat in = randomPlane({30, 26}, 7);
  for (float sigma : {0.85f, 1.7f}) {
    SCOPED_TRACE(sigma);
    CSharpenEdge s(sigma, 0.005f);
    s.m_amount = 0.0f;
    s.m_amount2 = 2.0f;
    cv::Mat out = nanPlane(in.size());
    s.Proc(in, out);
    double worst = 0;
    for (int y = 3; y < in.rows - 3; ++y)
      for (int x = 3; x < in.cols - 3; ++x) {
        const double base = gauss7At(in, y, x, sigma);
        worst = std::max(worst, std::abs(out.at<float>(y, x) - (2.0 * in.at<float>(y, x) - base)));
      }
    // Float taps and float sums on values in [0, 1]: a few 1e-7.
    EXPECT_LT(worst, 2e-6);
  }
}

TEST(SharpenEdge, LocalExtremaGetOnlyTheConstantGain) {
  cv::Mat in = randomPlane({48, 40}, 8);
  auto run = [&](float amount) {
    CSharpenEdge s(1.0f, 0.001f);
    s.m_amount = amount;
    s.m_amount2 = 1.5f;
    cv::Mat out = nanPlane(in.size());
    s.Proc(in, out);
    return out;
  };
  const cv::Mat adaptive = run(6.0f), plain = run(0.0f);
  int extrema = 0, others = 0, othersDiffer = 0;
  for (int y = 3; y < in.rows - 3; ++y)
    for (int x = 3; x < in.cols - 3; ++x) {
      const float v = in.at<float>(y, x);
      bool isMax = true, isMin = true;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          isMax &= in.at<float>(y + dy, x + dx) <= v;
          isMin &= in.at<float>(y + dy, x + dx) >= v;
        }
      if (isMax || isMin) {
        ++extrema;
        EXPECT_EQ(adaptive.at<float>(y, x), plain.at<float>(y, x)) << x << "," << y;
      } else {
        ++others;
        othersDiffer += adaptive.at<float>(y, x) != plain.at<float>(y, x);
      }
    }
  EXPECT_GT(extrema, 50);
  EXPECT_GT(othersDiffer, others * 9 / 10);
}

TEST(SharpenEdge, RaisesContrastAcrossAStepEdge) {
  struct Case {
    float sigma, amount, amount2;
  } cases[] = {{0.85f, 0.0f, 2.0f}, {0.85f, 2.0f, 1.0f}, {1.5f, 3.0f, 1.5f}};
  const cv::Mat in = stepEdge({64, 24}, 0.2f, 0.8f, 31.5f, 2.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sigma << " " << c.amount << " " << c.amount2);
    CSharpenEdge s(c.sigma, 0.001f);
    s.m_amount = c.amount;
    s.m_amount2 = c.amount2;
    cv::Mat out = nanPlane(in.size());
    s.Proc(in, out);
    const int y = 12;
    // Steepest slope at the edge and the spread just either side of it grow.
    const float slopeIn = in.at<float>(y, 32) - in.at<float>(y, 31);
    const float slopeOut = out.at<float>(y, 32) - out.at<float>(y, 31);
    EXPECT_GT(slopeOut, slopeIn * 1.02f);
    EXPECT_GT(out.at<float>(y, 34) - out.at<float>(y, 29), in.at<float>(y, 34) - in.at<float>(y, 29));
    // Columns are constant along y in the input and stay so.
    EXPECT_EQ(out.at<float>(5, 33), out.at<float>(18, 33));
  }
}

}  // namespace
