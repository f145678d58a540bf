#include "vldeblurcv/deconvl2.h"

#include <gtest/gtest.h>

#include <random>

#include "deconv_testkit.h"
#include "testutil.h"

using namespace deconvtest;

namespace {

TEST(DeconvL2, SetupRefusesUnsupportedSizes) {
  struct Case {
    cv::Size size;
    const char* text;
  } cases[] = {
      {{300, 300}, "CDeconvL2::setup - size not 256/512/1024"},
      {{128, 128}, "CDeconvL2::setup - size not 256/512/1024"},
      {{2048, 2048}, "CDeconvL2::setup - size not 256/512/1024"},
      {{0, 0}, "CDeconvL2::setup - size not 256/512/1024"},
      {{256, 512}, "CDeconvL2::setup - m_w != m_h"},
      {{1024, 512}, "CDeconvL2::setup - m_w != m_h"},
  };
  const cv::Mat k = gaussianKernel(1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size);
    CDeconvL2 l2;
    EXPECT_EQ(thrownText([&] { l2.setup(k, cv::Point(), c.size, 0.01f); }), c.text);
  }
}

TEST(DeconvL2, RefusesBadArgumentsWithText) {
  CDeconvL2 l2;
  cv::Mat y(256, 256, CV_32F, cv::Scalar(0.5)), x;
  EXPECT_EQ(thrownText([&] { l2.deconv(y, x); }), "CDeconvL2::deconv - not set up");
  EXPECT_EQ(thrownText([&] {
              l2.setup(cv::Mat(), cv::Point(), {256, 256}, 0.01f);
            }),
            "CDeconvL2::setup - bad kernel");
  EXPECT_EQ(thrownText([&] {
              l2.setup(cv::Mat(3, 3, CV_8U, cv::Scalar(1)), cv::Point(), {256, 256}, 0.01f);
            }),
            "CDeconvL2::setup - bad kernel");
  EXPECT_EQ(thrownText([&] {
              l2.setup(gaussianKernel(1), cv::Point(), {256, 256}, -1.0f);
            }),
            "CDeconvL2::setup - lambda < 0");
  l2.setup(gaussianKernel(1), cv::Point(), {256, 256}, 0.01f);
  cv::Mat wrong(512, 512, CV_32F, cv::Scalar(0));
  EXPECT_EQ(thrownText([&] { l2.deconv(wrong, x); }),
            "CDeconvL2::deconv - input not CV_32FC1 of the set-up size");
}

// With a 3x3 kernel the middle sample lands at the origin and the others
// wrap around: (0,0) -> (n-1,n-1), (0,2) -> (n-1,1), (2,1) -> (1,0).
TEST(DeconvL2, KernelPlacementPutsTheMiddleSampleAtTheOrigin) {
  cv::Mat k = (cv::Mat_<float>(3, 3) << 1, 2, 3, 4, 5, 6, 7, 8, 9);
  CDeconvL2 l2;
  l2.setup(k, cv::Point(7, 7), {256, 256}, 0.01f);
  const cv::Mat& p = l2.kernelPlane();
  EXPECT_EQ(p.at<float>(0, 0), 5);
  EXPECT_EQ(p.at<float>(255, 255), 1);
  EXPECT_EQ(p.at<float>(255, 1), 3);
  EXPECT_EQ(p.at<float>(1, 0), 8);
  EXPECT_EQ(p.at<float>(1, 1), 9);
  EXPECT_EQ(cv::sum(p)[0], 45.0);
}

TEST(DeconvL2, ConstantPlaneIsUnchanged) {
  // At zero frequency D = |K(0)|^2 = 1 and every other frequency is 0; the
  // float transforms leave a few ulps.
  std::mt19937 rng(5);
  cv::Mat k(7, 5, CV_32F);
  cv::randu(k, 0.0, 1.0);
  k /= cv::sum(k)[0];
  for (int n : {256, 512}) {
    SCOPED_TRACE(n);
    CDeconvL2 l2;
    l2.setup(k, cv::Point(), {n, n}, 0.01f);
    cv::Mat y(n, n, CV_32F, cv::Scalar(0.37)), x;
    l2.deconv(y, x);
    EXPECT_LE(vltest::maxAbsDiff(x, y), 1e-5);
  }
}

TEST(DeconvL2, UnitKernelWithoutPriorIsTheIdentity) {
  CDeconvL2 l2;
  l2.setup(cv::Mat(1, 1, CV_32F, cv::Scalar(1)), cv::Point(), {256, 256}, 0.0f);
  const cv::Mat y = photoPlane("astronaut_256.ppm");
  cv::Mat x;
  l2.deconv(y, x);
  // Forward and inverse float transforms of values in [0, 1]: a few ulps.
  EXPECT_LE(vltest::maxAbsDiff(x, y), 1e-5);
}

// Without a prior the filter inverts the forward model exactly, which only
// holds when kernel placement and conjugation match the convolution. The
// kernel is asymmetric and its spectrum stays away from 0 (|K| >= 0.4).
TEST(DeconvL2, InvertsACircularConvolutionWithoutPrior) {
  cv::Mat k = (cv::Mat_<float>(3, 3) << 0, 0.05f, 0, 0, 0.7f, 0.2f, 0.05f, 0, 0);
  const cv::Mat sharp = photoPlane("coffee_256.ppm");
  const cv::Mat y = circularBlur(sharp, k);
  CDeconvL2 l2;
  l2.setup(k, cv::Point(), {256, 256}, 0.0f);
  cv::Mat x;
  l2.deconv(y, x);
  // Noise gain 1/|K| <= 2.5 on float rounding of the transforms.
  EXPECT_LE(vltest::maxAbsDiff(x, sharp), 1e-4);
}

// The closed form X = conj(K) Y / (|K|^2 + lambda (|Dx|^2 + |Dy|^2)) evaluated
// in double with OpenCV's DFT, difference filters taken from their planes.
TEST(DeconvL2, MatchesClosedFormInDouble) {
  const int n = 256;
  const cv::Mat sharp = photoPlane("astronaut_256.ppm");
  struct Case {
    const char* name;
    cv::Mat k;
    float lambda;
  } cases[] = {
      {"gauss 1.5", gaussianKernel(1.5), 0.01f},
      {"motion 9", motionKernel(9, 30), 0.01f},
      {"disk 3, lambda 0.002", diskKernel(3), 0.002f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat y = circularBlur(sharp, c.k);
    vltest::addNoise(y, 0.01, 3);
    cv::Mat DX, DY;
    differenceSpectra64(n, DX, DY);
    const cv::Mat ref = idft64(quadraticSolve64(dft64(kernelPlane64(c.k, n)), dft64(y), DX, DY, c.lambda));
    CDeconvL2 l2;
    l2.setup(c.k, cv::Point(), {n, n}, c.lambda);
    cv::Mat x;
    l2.deconv(y, x);
    // Float transforms and float filter of a well-conditioned problem.
    EXPECT_LE(vltest::maxAbsDiff(x, ref), 1e-4);
  }
}

// U and V go through one object one after the other; nothing of the first
// plane may leak into the second.
TEST(DeconvL2, PlanesAreIndependent) {
  cv::Mat planes[3];
  vltest::splitFloat(vltest::loadPPM(vltest::dataPath("coffee_256.ppm")), planes);
  CDeconvL2 l2;
  l2.setup(motionKernel(7, 60), cv::Point(), {256, 256}, 0.01f);
  cv::Mat u1, v1, u2;
  l2.deconv(planes[0], u1);
  l2.deconv(planes[2], v1);
  l2.deconv(planes[0], u2);
  EXPECT_TRUE(sameBits(u1, u2));
  CDeconvL2 fresh;
  fresh.setup(motionKernel(7, 60), cv::Point(), {256, 256}, 0.01f);
  cv::Mat v2;
  fresh.deconv(planes[2], v2);
  EXPECT_TRUE(sameBits(v1, v2));
  // In place gives the same bits.
  cv::Mat inPlace = planes[2].clone();
  l2.deconv(inPlace, inPlace);
  EXPECT_TRUE(sameBits(inPlace, v1));
}

}  // namespace
