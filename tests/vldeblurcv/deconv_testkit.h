// Test kernels, test planes and reference transforms shared by the
// deconvolver tests.
#pragma once

#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "testutil.h"

namespace deconvtest {

// Normalised Gaussian, (2*ceil(3 sigma)+1) square.
inline cv::Mat gaussianKernel(double sigma) {
  const int r = static_cast<int>(std::ceil(3 * sigma));
  cv::Mat k(2 * r + 1, 2 * r + 1, CV_32F);
  for (int i = -r; i <= r; ++i)
    for (int j = -r; j <= r; ++j)
      k.at<float>(i + r, j + r) = static_cast<float>(std::exp(-(i * i + j * j) / (2 * sigma * sigma)));
  return k / cv::sum(k)[0];
}

// Normalised disk of the given radius, 4x supersampled at its rim.
inline cv::Mat diskKernel(double radius) {
  const int r = static_cast<int>(std::ceil(radius));
  cv::Mat k(2 * r + 1, 2 * r + 1, CV_32F, cv::Scalar(0));
  for (int i = -r; i <= r; ++i)
    for (int j = -r; j <= r; ++j) {
      int in = 0;
      for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) {
          const double y = i - 0.375 + 0.25 * a, x = j - 0.375 + 0.25 * b;
          in += x * x + y * y <= radius * radius;
        }
      k.at<float>(i + r, j + r) = in / 16.0f;
    }
  return k / cv::sum(k)[0];
}

// Normalised linear motion of the given length along angle degrees,
// anti-aliased; deliberately not symmetric in rows and columns.
inline cv::Mat motionKernel(double length, double angleDeg) {
  const int r = static_cast<int>(std::ceil(length / 2)) + 1;
  cv::Mat k(2 * r + 1, 2 * r + 1, CV_32F, cv::Scalar(0));
  const double a = angleDeg * CV_PI / 180.0, dx = std::cos(a), dy = -std::sin(a);
  const int steps = static_cast<int>(length * 8);
  for (int s = 0; s <= steps; ++s) {
    const double t = -length / 2 + length * s / steps;
    const double x = r + t * dx, y = r + t * dy;
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const double fx = x - x0, fy = y - y0;
    k.at<float>(y0, x0) += static_cast<float>((1 - fx) * (1 - fy));
    k.at<float>(y0, x0 + 1) += static_cast<float>(fx * (1 - fy));
    k.at<float>(y0 + 1, x0) += static_cast<float>((1 - fx) * fy);
    k.at<float>(y0 + 1, x0 + 1) += static_cast<float>(fx * fy);
  }
  return k / cv::sum(k)[0];
}

// Normalised motion from the centre outwards only (along 30 degrees, 6
// pixels): no point symmetry, so its spectrum is complex.
inline cv::Mat oneSidedMotionKernel() {
  cv::Mat k = motionKernel(12, 30);
  for (int i = 0; i < k.rows; ++i)
    for (int j = 0; j < k.cols / 2; ++j) k.at<float>(i, j) = 0;
  return k / cv::sum(k)[0];
}

// Green plane (float, [0, 1]) of a test photograph.
inline cv::Mat photoPlane(const std::string& name) {
  cv::Mat planes[3];
  vltest::splitFloat(vltest::loadPPM(vltest::dataPath(name)), planes);
  return planes[1].clone();
}

// Circular blur of a float plane, as CV_32F.
inline cv::Mat circularBlur(const cv::Mat& img, const cv::Mat& k) {
  cv::Mat out;
  vltest::circularConvolve(img, k, k.cols / 2, k.rows / 2).convertTo(out, CV_32F);
  return out;
}

// Full complex spectrum (CV_64FC2) of a real plane, by OpenCV's DFT in double.
inline cv::Mat dft64(const cv::Mat& plane) {
  cv::Mat d, out;
  plane.convertTo(d, CV_64F);
  cv::dft(d, out, cv::DFT_COMPLEX_OUTPUT);
  return out;
}

// Real part of the normalised inverse DFT of a CV_64FC2 spectrum.
inline cv::Mat idft64(const cv::Mat& spectrum) {
  cv::Mat out;
  cv::dft(spectrum, out, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
  return out;
}

// Kernel placed circularly into an n x n CV_64F plane, middle sample at the
// origin, written here independently of the engine's placement.
inline cv::Mat kernelPlane64(const cv::Mat& k, int n) {
  cv::Mat p(n, n, CV_64F, cv::Scalar(0));
  for (int i = 0; i < k.rows; ++i)
    for (int j = 0; j < k.cols; ++j)
      p.at<double>(((i - k.rows / 2) % n + n) % n, ((j - k.cols / 2) % n + n) % n) += k.at<float>(i, j);
  return p;
}

// Spectra (CV_64FC2) of the two difference filters on an n x n plane:
// horizontal -1 at the origin and +1 at (0, n-1), vertical -1 at the origin
// and +1 at (n-1, 0).
inline void differenceSpectra64(int n, cv::Mat& DX, cv::Mat& DY) {
  cv::Mat dx(n, n, CV_64F, cv::Scalar(0)), dy(n, n, CV_64F, cv::Scalar(0));
  dx.at<double>(0, 0) = -1;
  dx.at<double>(0, n - 1) = 1;
  dy.at<double>(0, 0) = -1;
  dy.at<double>(n - 1, 0) = 1;
  DX = dft64(dx);
  DY = dft64(dy);
}

// The frequency-domain minimiser of the quadratic deconvolution model,
// X = (conj(K) Y + w D) / (|K|^2 + w (|DX|^2 + |DY|^2)), all CV_64FC2
// spectra; an empty D stands for 0.
inline cv::Mat quadraticSolve64(const cv::Mat& K, const cv::Mat& Y, const cv::Mat& DX, const cv::Mat& DY, double w,
                                const cv::Mat& D = cv::Mat()) {
  cv::Mat X(K.size(), CV_64FC2);
  for (int u = 0; u < K.rows; ++u)
    for (int v = 0; v < K.cols; ++v) {
      const auto k = K.at<cv::Vec2d>(u, v), yy = Y.at<cv::Vec2d>(u, v);
      const auto a = DX.at<cv::Vec2d>(u, v), b = DY.at<cv::Vec2d>(u, v);
      const double den = k.dot(k) + w * (a.dot(a) + b.dot(b));
      double re = k[0] * yy[0] + k[1] * yy[1], im = k[0] * yy[1] - k[1] * yy[0];
      if (!D.empty()) {
        const auto d = D.at<cv::Vec2d>(u, v);
        re += w * d[0];
        im += w * d[1];
      }
      X.at<cv::Vec2d>(u, v) = cv::Vec2d(re / den, im / den);
    }
  return X;
}

inline bool sameBits(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  for (int r = 0; r < a.rows; ++r)
    if (std::memcmp(a.ptr(r), b.ptr(r), a.cols * a.elemSize()) != 0) return false;
  return true;
}

// The thrown text of fn(), or "" when it throws none.
template <class Fn>
std::string thrownText(Fn fn) {
  try {
    fn();
  } catch (const char* text) {
    return text;
  }
  return "";
}

}  // namespace deconvtest
