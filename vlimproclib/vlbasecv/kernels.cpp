#include "vlbasecv/kernels.h"

#include <algorithm>
#include <cmath>

namespace {

// pi as the kernels have always used it: 3.141592, not pi to full precision.
constexpr double kPi = 3.141592;

cv::Mat unitKernel() { return cv::Mat(1, 1, CV_32FC1, cv::Scalar(1.0f)); }

// Single-precision sum of all samples, added row by row.
float sumRowByRow(const cv::Mat& k) {
  float sum = 0.0f;
  for (int i = 0; i < k.rows; ++i) {
    const float* p = k.ptr<float>(i);
    for (int j = 0; j < k.cols; ++j) sum += p[j];
  }
  return sum;
}

// Divides (not multiplies by the reciprocal) every sample by total.
void divideBy(cv::Mat& k, float total) {
  for (int i = 0; i < k.rows; ++i) {
    float* p = k.ptr<float>(i);
    for (int j = 0; j < k.cols; ++j) p[j] /= total;
  }
}

void normalise(cv::Mat& k) { divideBy(k, sumRowByRow(k)); }

// A sum of two squares formed in double and rounded to single precision:
// every comparison of the disk construction sets R against such a value.
inline float sq2(double a, double b) { return static_cast<float>(a * a + b * b); }

double diskHalfSize(float radius) { return std::trunc(static_cast<double>(1.0f + radius) - 0.5); }

// The angle folded into [0, 180). fmod is exact, so for |angle| < 360 this
// matches adding or subtracting 180 until the value lies in range, and it
// also terminates for huge angles.
float foldAngle(float angle) {
  float t = std::fmod(angle, 180.0f);
  if (t < 0.0f) t += 180.0f;
  if (t >= 180.0f) t -= 180.0f;  // -tiny + 180 can round up to 180
  return t;
}

struct MotionGeometry {
  float length, half, s, co;
  int xsign;
  double sx, sy;  // half-grid extents, before conversion to int
};

MotionGeometry motionGeometry(float length, float angle) {
  MotionGeometry g;
  g.length = std::max(length, 1.0f);
  g.half = (g.length - 1.0f) * 0.5f;
  const float theta = foldAngle(angle);
  const float phi = static_cast<float>(static_cast<double>(theta) / 180.0 * kPi);
  g.s = std::sin(phi);
  g.co = std::cos(phi);
  g.xsign = g.co >= 0.0f ? 1 : -1;
  // 2e-16 (not the double epsilon) keeps exact integer extents from rounding
  // up to an extra, empty row or column. Capped well below one sample, so
  // that an absurd length cannot pull an extent of 1 (a horizontal or
  // vertical line's short side) below 0.
  const double e = std::min(2e-16 * g.length, 0.25);
  g.sx = std::trunc(static_cast<double>(g.half * g.co + static_cast<float>(g.xsign)) - e);
  g.sy = std::trunc(static_cast<double>(g.half * g.s + 1.0f) - e);
  return g;
}

}  // namespace

cv::Mat createGaussianKernel(int size, float sigma) {
  cv::Mat k = cv::Mat::zeros(size, size, CV_32FC1);
  const float q = sigma * (sigma + sigma);
  // A sigma that is not positive, or so small that 2 sigma^2 underflows to 0,
  // would give 0/0 at the centre: the kernel is then a delta.
  if (!(sigma > 0.0f) || !(q > 0.0f)) {
    k.at<float>((size - 1) / 2, (size - 1) / 2) = 1.0f;
    return k;
  }
  const double a = (size - 1) * 0.5;
  for (int i = 0; i < size; ++i) {
    float* row = k.ptr<float>(i);
    const float dy = static_cast<float>(i - a);
    for (int j = 0; j < size; ++j) {
      const float dx = static_cast<float>(j - a);
      row[j] = std::exp(-(dx * dx + dy * dy) / q);
    }
  }
  normalise(k);
  return k;
}

cv::Size2d diskKernelDims(float radius) {
  if (!(radius > 0.0f)) return cv::Size2d(1, 1);
  const double n = 2 * diskHalfSize(radius) + 1;
  return cv::Size2d(n, n);
}

cv::Mat createDiskKernel(float r) {
  if (!(r > 0.0f)) return unitKernel();
  const int c = static_cast<int>(diskHalfSize(r));
  const int n = 2 * c + 1;
  cv::Mat k = cv::Mat::zeros(n, n, CV_32FC1);
  const float R = r * r;

  for (int i = 0; i < n; ++i) {
    float* row = k.ptr<float>(i);
    for (int j = 0; j < n; ++j) {
      const int ay = std::abs(i - c), ax = std::abs(j - c);
      const int M = std::max(ax, ay), m = std::min(ax, ay);
      // [m1, m2]: the stretch of the pixel's short side where the circle
      // crosses it.
      const float m1 = R < sq2(M + 0.5, m - 0.5) ? static_cast<float>(m - 0.5)
                                                 : std::sqrt(R - static_cast<float>((M + 0.5) * (M + 0.5)));
      const float m2 = R > sq2(M - 0.5, m + 0.5) ? static_cast<float>(m + 0.5)
                                                 : std::sqrt(R - static_cast<float>((M - 0.5) * (M - 0.5)));
      const bool cut =
          (R < sq2(M + 0.5, m + 0.5) && R > sq2(M - 0.5, m - 0.5)) || (m == 0 && M - 0.5 < r && M + 0.5 > r);
      float v = 0.0f;
      if (cut) {
        // Area of the unit square inside the circle: the circular segment
        // between m1 and m2 minus the strip below the square, plus the
        // part of the square left of m1.
        const float a2 = std::asin(m2 / r), a1 = std::asin(m1 / r);
        const double area = R * (0.5 * (a2 - a1) + 0.25 * (std::sin(2.0f * a2) - std::sin(2.0f * a1))) -
                            (M - 0.5) * (m2 - m1) + (m1 - m + 0.5);
        v = static_cast<float>(area);
      }
      if (R > sq2(M + 0.5, m + 0.5)) v += 1.0f;  // wholly inside the circle
      row[j] = v;
    }
  }

  float& centre = k.at<float>(c, c);
  centre = std::min(static_cast<float>(kPi * r * r), 1.570796f);

  // The circle crosses the outermost cells on the axes only: their area is
  // the segment beyond c - 0.5, which the cells next to them lose.
  if (c > 0 && r > c - 0.5 && 0.25 + (c - 0.5) * (c - 0.5) > R) {
    const float m1 = static_cast<float>(std::sqrt(R - (c - 0.5) * (c - 0.5)));
    const float t = std::asin(m1 / r);
    const float g = static_cast<float>(2 * (R * (0.5 * t + 0.25 * std::sin(2.0f * t)) - m1 * (c - 0.5)));
    k.at<float>(2 * c, c) = g;
    k.at<float>(c, 2 * c) = g;
    k.at<float>(c, 0) = g;
    k.at<float>(0, c) = g;
    // For c = 1 these four are all the centre cell, reduced four times.
    k.at<float>(2 * c - 1, c) -= g;
    k.at<float>(c, 2 * c - 1) -= g;
    k.at<float>(c, 1) -= g;
    k.at<float>(1, c) -= g;
  }
  centre = std::min(1.0f, centre);
  // A radius so small that its area rounds to 0 in single precision leaves
  // nothing to normalise: that disc is a point.
  if (!(sumRowByRow(k) > 0.0f)) return unitKernel();
  normalise(k);
  return k;
}

cv::Size2d motionKernelDims(float length, float angle) {
  const MotionGeometry g = motionGeometry(length, angle);
  return cv::Size2d(2 * std::fabs(g.sx) + 1, 2 * g.sy + 1);
}

cv::Mat createMotionKernel(float length, float angle) {
  const MotionGeometry g = motionGeometry(length, angle);
  const int sx = static_cast<int>(g.sx), sy = static_cast<int>(g.sy);
  const int ny = sy + 1, nx = std::abs(sx) + 1;

  // One quadrant-like half grid: rows y = 0..sy, columns x = 0, xsign, ..., sx.
  cv::Mat h(ny, nx, CV_32FC1);
  for (int y = 0; y < ny; ++y) {
    float* row = h.ptr<float>(y);
    for (int kx = 0; kx < nx; ++kx) {
      const float x = static_cast<float>(kx * g.xsign);
      const float fy = static_cast<float>(y);
      float d = g.co * fy - g.s * x;  // distance to the line through the origin
      const float rad = std::sqrt(x * x + fy * fy);
      if (rad >= g.half && std::fabs(d) <= 1.0f) {
        // Beyond the segment's end within its width: distance to the end
        // point, which rounds the line's ends.
        const float t = g.half - std::fabs((x + d * g.s) / g.co);
        d = std::sqrt(d * d + t * t);
      }
      const float v = static_cast<float>((1.0 + 0x1p-52) - std::fabs(static_cast<double>(d)));
      row[kx] = v < 0.0f ? 0.0f : v;
    }
  }

  // The half grid turned by 180 degrees in the top-left block and unturned in
  // the bottom-right block; both share the centre cell.
  cv::Mat k = cv::Mat::zeros(2 * ny - 1, 2 * nx - 1, CV_32FC1);
  for (int y = 0; y < ny; ++y)
    for (int kx = 0; kx < nx; ++kx) {
      const float v = h.at<float>(y, kx);
      k.at<float>(ny - 1 - y, nx - 1 - kx) = v;
      k.at<float>(ny - 1 + y, nx - 1 + kx) = v;
    }

  // The sum plus 2e-16 L^2 (double, then single precision): negligible, but
  // part of how these kernels have always been normalised.
  const double tiny = 2e-16 * static_cast<double>(g.length) * g.length;
  divideBy(k, static_cast<float>(static_cast<double>(sumRowByRow(k)) + tiny));
  // Rows run downward: reversing them for co > 0 makes the line rise to the
  // right for angles below 90 degrees.
  if (g.co > 0.0f) cv::flip(k, k, 0);
  return k;
}
