#include "vlutils/vlbasesepfilter.h"

#include <cstdint>
#include <new>
#include <opencv2/imgproc.hpp>

namespace {

// OpenCV's names of the four modes. Mirror repeats the edge sample, which is
// BORDER_REFLECT (OpenCV's default REFLECT_101 would not).
bool cvBorder(int mode, int& out) {
  static const int kModes[] = {cv::BORDER_CONSTANT, cv::BORDER_REPLICATE, cv::BORDER_REFLECT,
                               cv::BORDER_WRAP};
  if (mode < 0 || mode > 3) return false;
  out = kModes[mode];
  return true;
}

// Integer pass result: sum / divisor rounded to nearest, halves away from
// zero, saturated.
short divRound(int64_t sum, int divisor) {
  const int64_t half = divisor / 2;
  const int64_t q = sum >= 0 ? (sum + half) / divisor : -((-sum + half) / divisor);
  return cv::saturate_cast<short>(q);
}

// Horizontal pass of the integer form: padded has sizeX - 1 more columns
// than out.
void rowPass16(const cv::Mat& padded, cv::Mat& out, const short* k, int n, int divisor) {
  for (int y = 0; y < out.rows; ++y) {
    const short* s = padded.ptr<short>(y);
    short* d = out.ptr<short>(y);
    for (int x = 0; x < out.cols; ++x) {
      int64_t acc = 0;
      for (int i = 0; i < n; ++i) acc += static_cast<int64_t>(k[i]) * s[x + i];
      d[x] = divRound(acc, divisor);
    }
  }
}

void colPass16(const cv::Mat& padded, cv::Mat& out, const short* k, int n, int divisor) {
  for (int y = 0; y < out.rows; ++y) {
    short* d = out.ptr<short>(y);
    for (int x = 0; x < out.cols; ++x) {
      int64_t acc = 0;
      for (int i = 0; i < n; ++i) acc += static_cast<int64_t>(k[i]) * padded.ptr<short>(y + i)[x];
      d[x] = divRound(acc, divisor);
    }
  }
}

}  // namespace

int sepFilter(const float* src, int srcStep, float* dst, int dstStep, cv::Size size, const float* kernelY,
              int sizeY, const float* kernelX, int sizeX, int borderMode, float borderValue) {
  int mode;
  if (!cvBorder(borderMode, mode)) return kVlSepBadMode;
  if (size.width < 1 || size.height < 1 || sizeX < 1 || sizeY < 1) return kVlSepBadSize;
  const int ax = (sizeX - 1) / 2, ay = (sizeY - 1) / 2;
  try {
    const cv::Mat in(size, CV_32FC1, const_cast<float*>(src), srcStep);
    cv::Mat out(size, CV_32FC1, dst, dstStep);
    const cv::Mat kx(1, sizeX, CV_32FC1, const_cast<float*>(kernelX));
    const cv::Mat ky(sizeY, 1, CV_32FC1, const_cast<float*>(kernelY));
    const cv::Mat one = cv::Mat::ones(1, 1, CV_32FC1);
    // Pad, filter, keep the part whose window lies inside the padding: every
    // mode then behaves as its border rule says, wrap included, and OpenCV's
    // own border handling never reaches a kept sample.
    cv::Mat padH, rowsOut, padV, colsOut;
    cv::copyMakeBorder(in, padH, 0, 0, ax, sizeX - 1 - ax, mode, cv::Scalar(borderValue));
    cv::sepFilter2D(padH, rowsOut, CV_32F, kx, one, cv::Point(ax, 0), 0, cv::BORDER_REPLICATE);
    cv::copyMakeBorder(rowsOut.colRange(ax, ax + size.width), padV, ay, sizeY - 1 - ay, 0, 0, mode,
                       cv::Scalar(borderValue));
    cv::sepFilter2D(padV, colsOut, CV_32F, one, ky, cv::Point(0, ay), 0, cv::BORDER_REPLICATE);
    colsOut.rowRange(ay, ay + size.height).copyTo(out);
  } catch (const cv::Exception&) {
    return kVlSepNoMemory;
  } catch (const std::bad_alloc&) {
    return kVlSepNoMemory;
  }
  return 0;
}

int sepFilter(const short* src, int srcStep, short* dst, int dstStep, cv::Size size, const short* kernelY,
              int sizeY, const short* kernelX, int sizeX, int divisor, int borderMode, short borderValue) {
  int mode;
  if (!cvBorder(borderMode, mode)) return kVlSepBadMode;
  if (size.width < 1 || size.height < 1 || sizeX < 1 || sizeY < 1) return kVlSepBadSize;
  if (divisor < 1) return kVlSepDivByZero;
  const int ax = (sizeX - 1) / 2, ay = (sizeY - 1) / 2;
  try {
    const cv::Mat in(size, CV_16SC1, const_cast<short*>(src), srcStep);
    cv::Mat out(size, CV_16SC1, dst, dstStep);
    cv::Mat padH, rowsOut(size, CV_16SC1), padV;
    cv::copyMakeBorder(in, padH, 0, 0, ax, sizeX - 1 - ax, mode, cv::Scalar(borderValue));
    rowPass16(padH, rowsOut, kernelX, sizeX, divisor);
    cv::copyMakeBorder(rowsOut, padV, ay, sizeY - 1 - ay, 0, 0, mode, cv::Scalar(borderValue));
    colPass16(padV, out, kernelY, sizeY, divisor);
  } catch (const cv::Exception&) {
    return kVlSepNoMemory;
  } catch (const std::bad_alloc&) {
    return kVlSepNoMemory;
  }
  return 0;
}
