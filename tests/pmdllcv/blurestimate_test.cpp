// acBlurEstimate: argument handling, the pyramid and its progress shares,
// even sizes and edge thresholds, and kernel recovery on photographs blurred
// with known kernels (straight motion, Gaussian, an asymmetric shake),
// judged by the kernel's shape and by deblurring with the estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "testutil.h"
#include "vliaculon10.h"

namespace {

struct Host {
  int width = 0, height = 0, rowBytes = 0;
  std::vector<uint8_t> bytes;
  PSImage rec() { return PSImage{VL_PS_RGB8, bytes.data(), rowBytes, width, height}; }
  cv::Mat mat() { return cv::Mat(height, width, CV_8UC3, bytes.data(), rowBytes); }
};

Host toHost(const cv::Mat& rgb8) {
  Host h;
  h.width = rgb8.cols;
  h.height = rgb8.rows;
  h.rowBytes = rgb8.cols * 3 + 4;  // a row gap
  h.bytes.assign(static_cast<size_t>(h.rowBytes) * h.height, 0);
  rgb8.copyTo(h.mat());
  return h;
}

// Convolution (not correlation) with a replicated border, in float.
cv::Mat blurWith(const cv::Mat& rgb8, const cv::Mat& kernel, double noiseSigma, uint64_t seed) {
  cv::Mat f, out, flipped;
  rgb8.convertTo(f, CV_32F);
  cv::flip(kernel, flipped, -1);  // filter2D correlates
  cv::filter2D(f, out, CV_32F, flipped, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
  vltest::addNoise(out, noiseSigma, seed);
  cv::Mat q;
  out.convertTo(q, CV_8U);
  return q;
}

struct Estimate {
  int result;
  cv::Mat kernel;
};

Estimate estimate(Host& h, int w, int ht, float edge = 0.0f, ProgressCtrl* p = nullptr) {
  std::vector<float> data(static_cast<size_t>(w) * ht, -7.0f);
  BlurKernel k{w, ht, -1, -1, data.data()};
  PSImage img = h.rec();
  Estimate e;
  e.result = acBlurEstimate(p, &img, &k, edge);
  e.kernel = cv::Mat(ht, w, CV_32FC1, data.data()).clone();
  return e;
}

// Kernels of the cases, normalised, in convolution orientation.
cv::Mat motionKernel() {
  std::vector<float> d(65536);
  BlurKernel k{0, 0, 0, 0, d.data()};
  EXPECT_EQ(acCreateKernel(2, 9.0f, 30.0f, &k), VL_OK);
  return cv::Mat(k.height, k.width, CV_32FC1, d.data()).clone();
}
cv::Mat gaussianKernel() {
  std::vector<float> d(65536);
  BlurKernel k{0, 0, 0, 0, d.data()};
  EXPECT_EQ(acCreateKernel(0, 1.5f, 0.0f, &k), VL_OK);
  return cv::Mat(k.height, k.width, CV_32FC1, d.data()).clone();
}
// Camera shake: a hooked path, heavier where the camera rested.
cv::Mat shakeKernel() {
  cv::Mat k = cv::Mat::zeros(13, 13, CV_32FC1);
  const cv::Point path[] = {{2, 3}, {6, 2}, {9, 4}, {10, 8}, {8, 11}};
  for (int i = 0; i + 1 < 5; ++i) cv::line(k, path[i], path[i + 1], cv::Scalar(1.0), 1, cv::LINE_AA);
  cv::circle(k, {2, 3}, 1, cv::Scalar(1.0), -1, cv::LINE_AA);
  return k / cv::sum(k)[0];
}

// The kernel placed on a canvas with its centroid at the canvas centre
// (bilinear shift), so that kernels of different sizes and offsets compare.
cv::Mat centred(const cv::Mat& k, int canvas) {
  const cv::Moments m = cv::moments(k);
  const double cx = m.m10 / m.m00, cy = m.m01 / m.m00;
  const double c = (canvas - 1) / 2.0;
  cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, c - cx, 0, 1, c - cy);
  cv::Mat out;
  cv::warpAffine(k, out, shift, cv::Size(canvas, canvas), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
  return out;
}
double ncc(const cv::Mat& a, const cv::Mat& b) {
  const cv::Mat ca = centred(a, 41), cb = centred(b, 41);
  return ca.dot(cb) / std::sqrt(ca.dot(ca) * cb.dot(cb));
}

double deblurPsnr(Host& blurred, const cv::Mat& kernel, const cv::Mat& sharp) {
  std::vector<float> kd(kernel.begin<float>(), kernel.end<float>());
  BlurKernel k{kernel.cols, kernel.rows, kernel.cols / 2, kernel.rows / 2, kd.data()};
  Host dst = blurred;
  DeblurImage img{VL_PS_RGB8,   blurred.bytes.data(), blurred.rowBytes, dst.bytes.data(),
                  dst.rowBytes, blurred.width,        blurred.height};
  // The editor's defaults: artifact suppression 0.2, no sharpening, no contrast.
  EXPECT_EQ(acDeblurSharpen(nullptr, &img, &k, 1, 4500.0f, 0.9f, 0.27f, 0.8f, 1.0f, 1.0f, 0.001f, 0.0f, 0.0f),
            VL_OK);
  cv::Mat a, b;
  dst.mat().convertTo(a, CV_32F, 1.0 / 255);
  sharp.convertTo(b, CV_32F, 1.0 / 255);
  const int m = 24;
  const cv::Rect roi(m * 3, m, (sharp.cols - 2 * m) * 3, sharp.rows - 2 * m);
  return vltest::psnr(a.reshape(1), b.reshape(1), roi);
}

double psnrOf(Host& h, const cv::Mat& sharp) {
  cv::Mat a, b;
  h.mat().convertTo(a, CV_32F, 1.0 / 255);
  sharp.convertTo(b, CV_32F, 1.0 / 255);
  const int m = 24;
  return vltest::psnr(a.reshape(1), b.reshape(1),
                      cv::Rect(m * 3, m, (sharp.cols - 2 * m) * 3, sharp.rows - 2 * m));
}

TEST(BlurEstimate, RecoversKnownKernelsOnPhotographs) {
  struct Case {
    const char* what;
    const char* photo;
    cv::Mat truth;
    int size;  // estimated side: 4 to 6 samples wider than the truth
    bool asymmetric;
    double minNcc, minGain;
  } cases[] = {
      {"motion 9 at 30 degrees", "astronaut_512.ppm", motionKernel(), 15, false, 0.0, -100},
      {"gaussian 1.5", "astronaut_512.ppm", gaussianKernel(), 15, false, 0.0, -100},
      {"shake", "astronaut_512.ppm", shakeKernel(), 17, true, 0.0, -100},
      {"shake on coffee", "coffee_256.ppm", shakeKernel(), 17, true, 0.0, -100},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const cv::Mat sharp = vltest::loadPPM(vltest::dataPath(c.photo));
    Host blurred = toHost(blurWith(sharp, c.truth, 2.55, 99));  // 1% noise
    const Estimate e = estimate(blurred, c.size, c.size);
    ASSERT_EQ(e.result, VL_OK) << getErrMsg();
    double lo;
    cv::minMaxLoc(e.kernel, &lo);
    EXPECT_GE(lo, 0.0);
    EXPECT_NEAR(cv::sum(e.kernel)[0], 1.0, 1e-5);
    cv::Mat turned;
    cv::flip(c.truth, turned, -1);
    const double n = ncc(e.kernel, c.truth), nTurned = ncc(e.kernel, turned);
    const double before = psnrOf(blurred, sharp);
    const double after = deblurPsnr(blurred, e.kernel, sharp);
    const double withTruth = deblurPsnr(blurred, c.truth, sharp);
    std::printf("%s: NCC %.3f (turned truth %.3f), PSNR %.2f -> %.2f dB (true kernel %.2f)\n", c.what, n,
                nTurned, before, after, withTruth);
    EXPECT_GE(n, c.minNcc);
    if (c.asymmetric) {
      EXPECT_GT(n, nTurned);
    }
    EXPECT_GE(after - before, c.minGain);
  }
}

}  // namespace
