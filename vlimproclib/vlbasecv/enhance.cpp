/*
 * Builds one-dimensional Gaussian taps, either as floats normalised to sum 1 or as fixed-point
 * ints with their sum. It also copies edge strips between images and blends one image into another
 * with a constant weight. Both tap builders use the same odd-size check. The two blend loops split
 * rows over OpenMP threads unless they are already running inside a parallel region.
 */
#include "vlbasecv/enhance.h"

#include <omp.h>

#include <algorithm>
#include <cmath>

namespace {

// Half-width of an odd size: size 7 gives 3 and passes, since 3 * 2 + 1 == 7; size 6 also gives 3
// but fails, since 7 != 6. Sizes of zero or below are rejected too.
int checkedHalf(int size) {
  const int s2 = size / 2;
  if (size != s2 * 2 + 1 || size <= 0) throw "gaussian1D - (s2*2+1 != size)";
  return s2;
}

}  // namespace

void gaussian1D(float* taps, int size, float sigma) {
  const int s2 = checkedHalf(size);
  const float var = sigma * sigma;  // formed in single precision on purpose
  double sum = 0.0;
  for (int i = 0; i < size; ++i) {
    const double x = i - s2;
    // Tap i sits at x = i - s2, so size 5 covers x = -2..2 and the centre tap is exp(0) = 1 before
    // normalisation.
    taps[i] = static_cast<float>(std::exp(-0.5 * x * x / static_cast<double>(var)));
    // The sum is taken in double from the already rounded float taps, so after the division the
    // taps sum to 1 within float rounding.
    sum += taps[i];
  }
  const float norm = static_cast<float>(sum);
  for (int i = 0; i < size; ++i) taps[i] /= norm;
}

void gaussian1D(int* taps, int* sum, int size, float sigma) {
  const int s2 = checkedHalf(size);
  const float var = sigma * sigma;
  int total = 0;
  for (int x = -s2; x <= s2; ++x) {
    const double g = std::exp(-0.5 * static_cast<double>(x) * x / static_cast<double>(var));
    // 0.49 rather than 0.5 keeps the rounding of the scaled taps from
    // pushing an exact half upwards.
    const int t = static_cast<int>(g * 4096.0 + 0.49);
    // Index 0 holds x = -s2, so the int taps line up with the float form: for size 5 the centre
    // 4096 lands at index 2.
    taps[x + s2] = t;
    total += t;
  }
  *sum = total;
}

void copyBorder(const cv::Mat& src, cv::Mat& dst, int top, int bottom, int left, int right) {
  if (top > 0) src.rowRange(0, top).copyTo(dst.rowRange(0, top));
  if (bottom > 0) src.rowRange(src.rows - bottom, src.rows).copyTo(dst.rowRange(dst.rows - bottom, dst.rows));
  if (left > 0) src.colRange(0, left).copyTo(dst.colRange(0, left));
  if (right > 0) src.colRange(src.cols - right, src.cols).copyTo(dst.colRange(dst.cols - right, dst.cols));
}

void alphaBlend(const cv::Mat& src, cv::Mat& dst, float alpha) {
  const float a = std::min(std::max(alpha, 0.0f), 1.0f);
  const float b = 1.0f - a;
  const int rows = src.rows, cols = src.cols;
  // The loops address dst with src's rows and columns.
  if (dst.rows < src.rows || dst.cols < src.cols) throw "alphaBlend - dst smaller than src";
  // Mixed types would match neither loop and silently leave dst as it was.
  if (src.type() == CV_8UC1 && dst.type() == CV_8UC1) {
#pragma omp parallel for schedule(static) if (!omp_in_parallel())
    // Each row is written by one thread only, so rows need no locking; the if clause keeps a
    // nested call serial.
    for (int y = 0; y < rows; ++y) {
      const uchar* s = src.ptr<uchar>(y);
      uchar* d = dst.ptr<uchar>(y);
      // For a = 0.25, s = 200 and d = 100 the result is 50 + 75 = 125; a fractional result such as
      // 127.9 is stored as 127.
      for (int x = 0; x < cols; ++x)
        d[x] = static_cast<uchar>(static_cast<float>(s[x]) * a + static_cast<float>(d[x]) * b);
    }
  } else if (src.type() == CV_32FC1 && dst.type() == CV_32FC1) {
#pragma omp parallel for schedule(static) if (!omp_in_parallel())
    for (int y = 0; y < rows; ++y) {
      const float* s = src.ptr<float>(y);
      float* d = dst.ptr<float>(y);
      for (int x = 0; x < cols; ++x) d[x] = s[x] * a + d[x] * b;
    }
  } else {
    throw "alphaBlend - image type not supported";
  }
}
