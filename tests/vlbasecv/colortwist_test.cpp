// RGB <-> YUV twists against the coefficient tables evaluated in double.
#include "vlbasecv/colortwist.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testutil.h"

namespace {

// Three planes as views into wider, taller parents with a margin, so that the
// twist must use the row step and leave the margin alone.
struct Planes {
  cv::Mat parent[3];
  cv::Mat p[3];
  Planes(int rows, int cols, float fill) {
    for (int k = 0; k < 3; ++k) {
      parent[k] = cv::Mat(rows + 4, cols + 7, CV_32FC1, cv::Scalar(-7.0f));
      p[k] = parent[k](cv::Rect(3, 2, cols, rows));
      p[k].setTo(fill);
    }
  }
};

TEST(ColorTwist, RoundTripWithOffsetsIsWithinTableMismatch) {
  struct Case {
    const char* name;
    float r, g, b;
    float tol;  // the forward and inverse tables are not exact inverses
  } cases[] = {{"gray", 0.5f, 0.5f, 0.5f, 5e-5f}, {"red", 1, 0, 0, 5e-5f},   {"green", 0, 1, 0, 5e-5f},
               {"blue", 0, 0, 1, 5e-5f},          {"white", 1, 1, 1, 5e-5f}, {"black", 0, 0, 0, 5e-5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Planes pl(3, 5, 0);
    pl.p[0].setTo(c.r);
    pl.p[1].setTo(c.g);
    pl.p[2].setTo(c.b);
    matRGB2YUV(pl.p, false);
    matYUV2RGB(pl.p, false);
    EXPECT_NEAR(pl.p[0].at<float>(1, 1), c.r, c.tol);
    EXPECT_NEAR(pl.p[1].at<float>(1, 1), c.g, c.tol);
    EXPECT_NEAR(pl.p[2].at<float>(1, 1), c.b, c.tol);
  }
}

TEST(ColorTwist, RandomRoundTripOnPaddedViews) {
  const int rows = 37, cols = 53;
  Planes pl(rows, cols, 0);
  cv::Mat orig[3];
  cv::RNG rng(7);
  for (int k = 0; k < 3; ++k) {
    rng.fill(pl.p[k], cv::RNG::UNIFORM, 0.0, 1.0);
    orig[k] = pl.p[k].clone();
  }
  matRGB2YUV(pl.p, false);
  // Y, U, V stay inside [0, 1] with the offsets.
  for (int k = 0; k < 3; ++k) {
    double lo, hi;
    cv::minMaxLoc(pl.p[k], &lo, &hi);
    EXPECT_GE(lo, 0.0);
    EXPECT_LE(hi, 1.0);
  }
  matYUV2RGB(pl.p, false);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_LE(vltest::maxAbsDiff(pl.p[k], orig[k]), 5e-5);
    // The margin of the parent is untouched: blank the view and nothing
    // but the fill value may remain.
    pl.p[k].setTo(-7.0f);
    EXPECT_EQ(cv::countNonZero(pl.parent[k] != -7.0f), 0);
  }
}

TEST(ColorTwist, TablesMatchCoefficients) {
  // Pure red through each forward table gives its first column (plus offset);
  // (1, 0, 0) YUV through each inverse table gives Y's column plus offset.
  struct Case {
    const char* name;
    bool forward, plain;
    float in[3];
    float out[3];
  } cases[] = {
      {"fwd offsets black", true, false, {0, 0, 0}, {0.0f, 0.61176f, 0.53725f}},
      {"fwd offsets red", true, false, {1, 0, 0}, {0.299f, -0.13062f + 0.61176f, 0.37288f + 0.53725f}},
      {"fwd plain red", true, true, {1, 0, 0}, {0.299f, -0.1306f, 0.3729f}},
      {"fwd plain blue", true, true, {0, 0, 1}, {0.114f, 0.3871f, -0.0606f}},
      {"inv offsets Y", false, false, {1, 0, 0}, {1 - 1.0100299f, 1 + 0.7864285f, 1 - 1.4003187f}},
      {"inv plain U", false, true, {0, 1, 0}, {0.0f, -0.4446f, 2.289f}},
      {"inv plain V", false, true, {0, 0, 1}, {1.88f, -0.9576f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Planes pl(2, 2, 0);
    for (int k = 0; k < 3; ++k) pl.p[k].setTo(c.in[k]);
    if (c.forward)
      matRGB2YUV(pl.p, c.plain);
    else
      matYUV2RGB(pl.p, c.plain);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(pl.p[k].at<float>(1, 0), c.out[k], 1e-6f) << "plane " << k;
  }
}

}  // namespace
