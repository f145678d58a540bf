// The shared test helpers are references for other tests, so they get checked
// against hand-computed values first.
#include "testutil.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(TestUtil, LoadsBundledPhotographs) {
  struct Case {
    const char* name;
    int w, h;
  } cases[] = {{"astronaut_512.ppm", 512, 512}, {"astronaut_256.ppm", 256, 256}, {"coffee_256.ppm", 256, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat img = vltest::loadPPM(vltest::dataPath(c.name));
    EXPECT_EQ(img.cols, c.w);
    EXPECT_EQ(img.rows, c.h);
    EXPECT_EQ(img.type(), CV_8UC3);
    cv::Scalar mean = cv::mean(img);
    EXPECT_GT(mean[0], 20);  // a real photograph, not a blank read
  }
  EXPECT_THROW(vltest::loadPPM(vltest::dataPath("missing.ppm")), std::runtime_error);
}

TEST(TestUtil, PsnrOfKnownError) {
  cv::Mat a(8, 8, CV_32F, cv::Scalar(0.5f)), b = a.clone();
  EXPECT_TRUE(std::isinf(vltest::psnr(a, b)));
  b += 0.1f;  // mse 0.01 -> 20 dB
  EXPECT_NEAR(vltest::psnr(a, b), 20.0, 1e-4);
}

TEST(TestUtil, CircularConvolutionShiftsAndWraps) {
  cv::Mat img(4, 5, CV_32F, cv::Scalar(0));
  img.at<float>(0, 4) = 1.0f;
  // A kernel whose only tap sits one column right of its centre moves the
  // image one column right; column 4 wraps to column 0.
  cv::Mat k(1, 3, CV_32F, cv::Scalar(0));
  k.at<float>(0, 2) = 1.0f;
  cv::Mat out = vltest::circularConvolve(img, k, 1, 0);
  EXPECT_DOUBLE_EQ(out.at<double>(0, 0), 1.0);
  EXPECT_DOUBLE_EQ(cv::sum(out)[0], 1.0);
}
