// Gaussian taps, frame copy and constant-weight blending.
#include "vlbasecv/enhance.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Gaussian1D, FloatTapsAreANormalisedGaussian) {
  struct Case {
    int size;
    float sigma;
  } cases[] = {{7, 2.0f}, {7, 0.85f}, {1, 1.0f}, {5, 1.7f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Nine slots are enough for the largest case, size 7.
    float taps[9];
    gaussian1D(taps, c.size, c.sigma);
    double sum = 0;
    for (int i = 0; i < c.size; ++i) sum += taps[i];
    EXPECT_NEAR(sum, 1.0, 1e-6);  // single-precision taps
    const int s2 = c.size / 2;
    for (int i = 0; i < c.size; ++i) {
      EXPECT_EQ(taps[i], taps[c.size - 1 - i]);
      const double ratio = std::exp(-0.5 * (i - s2) * (i - s2) / (double(c.sigma) * c.sigma));
      EXPECT_NEAR(taps[i] / taps[s2], ratio, 1e-6);
    }
  }
}

// The integer form puts 4096 at the centre; with σ 1 the neighbours are 4096·exp(-0.5) ≈ 2484 and
// 4096·exp(-2) ≈ 554, and sum receives 2·554 + 2·2484 + 4096 = 10172.
TEST(Gaussian1D, IntegerTapsScaledToTheCentre) {
  int taps[5], sum = 0;
  gaussian1D(taps, &sum, 5, 1.0f);
  const int expect[5] = {554, 2484, 4096, 2484, 554};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(taps[i], expect[i]) << i;
  EXPECT_EQ(sum, 10172);
}

// Even, zero and negative sizes must make both forms throw the same text.
TEST(Gaussian1D, EvenOrNonPositiveSizesThrow) {
  for (int size : {6, 0, -3, -1, 2}) {
    SCOPED_TRACE(size);
    float f[8];
    int t[8], sum;
    try {
      gaussian1D(f, size, 1.0f);
      ADD_FAILURE() << "float form did not throw";
    } catch (const char* msg) {
      EXPECT_STREQ(msg, "gaussian1D - (s2*2+1 != size)");
    }
    try {
      gaussian1D(t, &sum, size, 1.0f);
      ADD_FAILURE() << "integer form did not throw";
    } catch (const char* msg) {
      EXPECT_STREQ(msg, "gaussian1D - (s2*2+1 != size)");
    }
  }
}

TEST(CopyBorder, CopiesTheFrameOnly) {
  cv::Mat src(5, 5, CV_32FC1, cv::Scalar(1)), dst(5, 5, CV_32FC1, cv::Scalar(0));
  // Widths of 1 on a 5 x 5 image copy the outer ring; the 3 x 3 inside keeps its zeros, so 25 - 9
  // = 16 ones arrive.
  copyBorder(src, dst, 1, 1, 1, 1);
  EXPECT_EQ(cv::countNonZero(dst(cv::Rect(1, 1, 3, 3))), 0);
  EXPECT_EQ(cv::sum(dst)[0], 16.0);  // the outer ring of 16 samples
  cv::Mat d2(6, 7, CV_8UC1, cv::Scalar(0)), s2(6, 7, CV_8UC1, cv::Scalar(9));
  copyBorder(s2, d2, 2, 0, 0, 3);  // two top rows and three right columns
  // The two top rows give 14 samples, and the three right columns over the four remaining rows
  // give 12.
  EXPECT_EQ(cv::countNonZero(d2), 2 * 7 + 4 * 3);
}

// The result is alpha·src + (1 - alpha)·dst with alpha clamped to [0, 1], so 1.7 yields src and
// -0.5 yields dst; for bytes, 3·0.5 = 1.5 is cut to 1.
TEST(AlphaBlend, ClampsAlphaAndTruncatesBytes) {
  struct Case {
    const char* name;
    int type;
    float src, dst, alpha, expect;
  } cases[] = {{"alpha above 1", CV_32FC1, 0.25f, 0.75f, 1.7f, 0.25f},
               {"alpha below 0", CV_32FC1, 0.25f, 0.75f, -0.5f, 0.75f},
               {"float half", CV_32FC1, 0.2f, 0.6f, 0.5f, 0.4f},
               {"bytes half", CV_8UC1, 200, 100, 0.5f, 150},
               {"bytes truncate", CV_8UC1, 3, 0, 0.5f, 1},
               {"bytes alpha 1.7", CV_8UC1, 200, 100, 1.7f, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat src(3, 4, c.type, cv::Scalar(c.src)), dst(3, 4, c.type, cv::Scalar(c.dst));
    alphaBlend(src, dst, c.alpha);
    cv::Mat f;
    dst.convertTo(f, CV_32F);
    double lo, hi;
    // Equal minimum and maximum show that every sample took the expected value.
    cv::minMaxLoc(f, &lo, &hi);
    EXPECT_NEAR(lo, c.expect, 1e-6);
    EXPECT_NEAR(hi, c.expect, 1e-6);
  }
}

// Only matching single-channel 8U or 32F images are accepted.
TEST(AlphaBlend, UnsupportedOrMixedTypesThrow) {
  struct Case {
    const char* name;
    int srcType, dstType;
  } cases[] = {{"8U into 32F", CV_8UC1, CV_32FC1},
               {"32F into 8U", CV_32FC1, CV_8UC1},
               {"16U", CV_16UC1, CV_16UC1},
               {"3 channels", CV_32FC3, CV_32FC3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat src(2, 2, c.srcType, cv::Scalar::all(1)), dst(2, 2, c.dstType, cv::Scalar::all(0));
    try {
      alphaBlend(src, dst, 0.5f);
      ADD_FAILURE() << "no throw";
    } catch (const char* msg) {
      EXPECT_STREQ(msg, "alphaBlend - image type not supported");
    }
  }
  // Images of different sizes also throw; the text is not checked.
  cv::Mat src(4, 4, CV_8UC1, cv::Scalar(1)), dst(3, 4, CV_8UC1, cv::Scalar(0));
  EXPECT_THROW(alphaBlend(src, dst, 0.5f), const char*);
}

}  // namespace
