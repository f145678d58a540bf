#include "vldeblurcv/sharpenedge.h"

#include <omp.h>

#include <algorithm>
#include <exception>
#include <opencv2/imgproc.hpp>

#include "vlbasecv/enhance.h"
#include "vlutils/parallelrows.h"

namespace {

constexpr float kMinThreshold = 0.00001f;

// Separable 7-tap Gaussian of sigma from src into dst over the whole plane,
// border replicated. The taps are symmetric, so correlation equals
// convolution. The filter runs on row stripes of the plane: a stripe is a
// view into the whole plane, so the filter reads the rows beside it and
// replicates only at the plane's own edges, as for the whole plane at once.
void gauss7(const cv::Mat& src, cv::Mat& dst, float sigma) {
  float taps[7];
  gaussian1D(taps, 7, sigma);
  const cv::Mat k(7, 1, CV_32F, taps);
  dst.create(src.size(), CV_32FC1);
  vl::parallelRows(src.rows, [&](int y0, int y1) {
    cv::Mat out = dst.rowRange(y0, y1);
    cv::sepFilter2D(src.rowRange(y0, y1), out, CV_32F, k, k, cv::Point(-1, -1), 0.0, cv::BORDER_REPLICATE);
  });
}

// 3x3 maximum into hi and minimum into lo over the interior of in; the
// 1-pixel frame of both is in's.
// Interior of one row: the nine neighbours in a fixed order, each step
// std::max / std::min (a NaN after the first is passed over), written so
// that the compiler vectorises it.
__attribute__((target_clones("avx2", "default"))) void extremesRow(const float* __restrict u,
                                                                   const float* __restrict s,
                                                                   const float* __restrict d,
                                                                   float* __restrict h, float* __restrict l,
                                                                   int cols) {
  const int n = cols - 1;
  for (int x = 1; x < n; ++x) {
    float mx = u[x - 1], mn = u[x - 1];
    // std::max(mx, v) and std::min(mn, v), spelled out so they vectorise.
    auto take = [&mx, &mn](float v) {
      mx = mx < v ? v : mx;
      mn = v < mn ? v : mn;
    };
    take(u[x]);
    take(u[x + 1]);
    take(s[x - 1]);
    take(s[x]);
    take(s[x + 1]);
    take(d[x - 1]);
    take(d[x]);
    take(d[x + 1]);
    h[x] = mx;
    l[x] = mn;
  }
}

void extremes3x3(const cv::Mat& in, cv::Mat& hi, cv::Mat& lo) {
  const int rows = in.rows, cols = in.cols;
  vl::parallelRows(rows, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const float* s = in.ptr<float>(y);
      float* h = hi.ptr<float>(y);
      float* l = lo.ptr<float>(y);
      if (y == 0 || y == rows - 1) {
        std::copy(s, s + cols, h);
        std::copy(s, s + cols, l);
        continue;
      }
      const float* u = in.ptr<float>(y - 1);
      const float* d = in.ptr<float>(y + 1);
      h[0] = l[0] = s[0];
      h[cols - 1] = l[cols - 1] = s[cols - 1];
      extremesRow(u, s, d, h, l, cols);
    }
  });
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

  // 3x3 max and min on the interior, frame taken from in.
  extremes3x3(in, m_high, m_low);

  // Range R = max - min into m_gain, smoothed with 2 sigma into out (scratch
  // until the composition). The whole plane is smoothed with a replicated
  // border so that R is defined in the 3-pixel frame too; R >= 0 there and
  // R + threshold >= 0.00001 everywhere.
  vl::parallelRows(m_rows, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const float* hi = m_high.ptr<float>(y);
      const float* lo = m_low.ptr<float>(y);
      float* g = m_gain.ptr<float>(y);
      for (int x = 0; x < m_cols; ++x) g[x] = hi[x] - lo[x];
    }
  });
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
