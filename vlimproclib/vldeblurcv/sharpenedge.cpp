#include "vldeblurcv/sharpenedge.h"

#include <omp.h>

#include <algorithm>
#include <exception>
#include <opencv2/imgproc.hpp>

#include "vlbasecv/enhance.h"

namespace {

constexpr float kMinThreshold = 0.00001f;

// Separable 7-tap Gaussian of sigma from src into dst over the whole plane,
// border replicated. The taps are symmetric, so correlation equals
// convolution.
void gauss7(const cv::Mat& src, cv::Mat& dst, float sigma) {
  float taps[7];
  gaussian1D(taps, 7, sigma);
  const cv::Mat k(7, 1, CV_32F, taps);
  cv::sepFilter2D(src, dst, CV_32F, k, k, cv::Point(-1, -1), 0.0, cv::BORDER_REPLICATE);
}

}  // namespace

CSharpenEdge::CSharpenEdge(float sigma, float threshold) { configure(sigma, threshold); }

CSharpenEdge::~CSharpenEdge() = default;

void CSharpenEdge::configure(float sigma, float threshold) {
  m_sigma = sigma;
  m_threshold = threshold < kMinThreshold ? kMinThreshold : threshold;
  m_amount = 0.0f;
  m_gainLimit = 1000.0f;
  m_amount2 = 1.0f;
}

void CSharpenEdge::allocate(cv::Size size) {
  m_low.create(size, CV_32FC1);
  m_high.create(size, CV_32FC1);
  m_gain.create(size, CV_32FC1);
}

int CSharpenEdge::Proc(const cv::Mat& in, cv::Mat& out) {
  if (in.type() != CV_32FC1) throw "CSharpenEdge::Proc - in.type() != 32FC1";
  if (!out.empty() && out.data == in.data) throw "CSharpenEdge::Proc - out aliases in";
  m_cols = in.cols;
  m_rows = in.rows;
  allocate(in.size());
  out.create(in.size(), CV_32FC1);

  // Without a base blur (radius 0.4 or less, compared in float so that 0.4
  // itself is off; planes under 7 pixels on a side are all frame) the detail
  // is 0 and the output is the input. Returning it directly also keeps the
  // range smoothing of 2 x radius from running with a zero or negative
  // radius, whose Gaussian taps are 0/0 and would turn every sample into NaN.
  if (!(m_sigma > 0.4f) || m_rows < 7 || m_cols < 7) {
    in.copyTo(out);
    return 1;
  }

  // 3x3 max and min on the interior, frame taken from in. An empty kernel is
  // OpenCV's 3x3 rectangle.
  std::exception_ptr err[2];
#pragma omp parallel for schedule(static) num_threads(2) if (!omp_in_parallel())
  for (int item = 0; item < 2; ++item) {
    try {
      cv::Mat& m = item == 0 ? m_high : m_low;
      if (item == 0)
        cv::dilate(in, m, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
      else
        cv::erode(in, m, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
      copyBorder(in, m, 1, 1, 1, 1);
    } catch (...) {
      err[item] = std::current_exception();
    }
  }
  for (const std::exception_ptr& e : err)
    if (e) std::rethrow_exception(e);

  // Range R = max - min into m_gain, smoothed with 2 sigma into out (scratch
  // until the composition). The whole plane is smoothed with a replicated
  // border so that R is defined in the 3-pixel frame too; R >= 0 there and
  // R + threshold >= 0.00001 everywhere.
  cv::subtract(m_high, m_low, m_gain);
  gauss7(m_gain, out, 2.0f * m_sigma);

  // Normalised distance to the nearer extreme: min(max - in, in - min) / (R + thr).
  const float thr = m_threshold;
  const int rows = m_rows, cols = m_cols;
#pragma omp parallel for schedule(static) if (!omp_in_parallel())
  for (int y = 0; y < rows; ++y) {
    const float* s = in.ptr<float>(y);
    const float* hi = m_high.ptr<float>(y);
    const float* lo = m_low.ptr<float>(y);
    const float* r = out.ptr<float>(y);
    float* g = m_gain.ptr<float>(y);
    for (int x = 0; x < cols; ++x) {
      const float dHi = hi[x] - s[x], dLo = s[x] - lo[x];
      g[x] = (dHi < dLo ? dHi : dLo) / (r[x] + thr);
    }
  }

  // Base: 7-tap Gaussian of sigma with the 3-pixel frame from in.
  gauss7(in, m_low, m_sigma);
  copyBorder(in, m_low, 3, 3, 3, 3);

  // out = (gain * amount [capped when the limit is below 99] + amount2) * detail + base.
  const float amount = m_amount, amount2 = m_amount2, limit = m_gainLimit;
  const bool capped = m_gainLimit < 99.0f;
#pragma omp parallel for schedule(static) if (!omp_in_parallel())
  for (int y = 0; y < rows; ++y) {
    const float* s = in.ptr<float>(y);
    const float* base = m_low.ptr<float>(y);
    const float* g = m_gain.ptr<float>(y);
    float* detail = m_high.ptr<float>(y);
    float* o = out.ptr<float>(y);
    for (int x = 0; x < cols; ++x) {
      detail[x] = s[x] - base[x];
      float gain = g[x] * amount;
      if (capped) gain = std::min(gain, limit);
      gain = gain + amount2;
      o[x] = gain * detail[x] + base[x];
    }
  }
  return 1;
}
