#include "vldeblurcv/sharplimit.h"

#include <omp.h>

#include <algorithm>
#include <exception>
#include <opencv2/imgproc.hpp>

#include "vlbasecv/enhance.h"

namespace {

inline void sort2(uchar& a, uchar& b) {
  const uchar lo = std::min(a, b), hi = std::max(a, b);
  a = lo;
  b = hi;
}

// Median of 5 with 7 compare-exchanges.
inline uchar median5(uchar a, uchar b, uchar c, uchar d, uchar e) {
  sort2(a, b);
  sort2(d, e);
  sort2(a, d);  // a is now the minimum of a, b, d, e: not the median
  sort2(b, e);  // e is the maximum of the four: not the median
  // median of b, c, d
  sort2(b, c);
  sort2(c, d);
  sort2(b, c);
  return c;
}

// Median of 9 (Paeth's 19-exchange network).
inline uchar median9(uchar* p) {
  sort2(p[1], p[2]);
  sort2(p[4], p[5]);
  sort2(p[7], p[8]);
  sort2(p[0], p[1]);
  sort2(p[3], p[4]);
  sort2(p[6], p[7]);
  sort2(p[1], p[2]);
  sort2(p[4], p[5]);
  sort2(p[7], p[8]);
  sort2(p[0], p[3]);
  sort2(p[5], p[8]);
  sort2(p[4], p[7]);
  sort2(p[3], p[6]);
  sort2(p[1], p[4]);
  sort2(p[2], p[5]);
  sort2(p[4], p[7]);
  sort2(p[4], p[2]);
  sort2(p[6], p[4]);
  sort2(p[4], p[2]);
  return p[4];
}

// Cross-shaped median (centre and +-r along each axis, r = 1 or 2) over the
// interior that leaves an r-pixel frame; the frame is copied from src. OpenCV
// only has a square median.
void crossMedian(const cv::Mat& src, cv::Mat& dst, int r) {
  src.copyTo(dst);
  const int rows = src.rows, cols = src.cols;
  if (rows <= 2 * r || cols <= 2 * r) return;
#pragma omp parallel for schedule(static) if (!omp_in_parallel())
  for (int y = r; y < rows - r; ++y) {
    const uchar* s = src.ptr<uchar>(y);
    const uchar* up1 = src.ptr<uchar>(y - 1);
    const uchar* dn1 = src.ptr<uchar>(y + 1);
    uchar* d = dst.ptr<uchar>(y);
    if (r == 1) {
      for (int x = 1; x < cols - 1; ++x) d[x] = median5(up1[x], s[x - 1], s[x], s[x + 1], dn1[x]);
    } else {
      const uchar* up2 = src.ptr<uchar>(y - 2);
      const uchar* dn2 = src.ptr<uchar>(y + 2);
      for (int x = 2; x < cols - 2; ++x) {
        uchar p[9] = {up2[x], up1[x], s[x - 2], s[x - 1], s[x], s[x + 1], s[x + 2], dn1[x], dn2[x]};
        d[x] = median9(p);
      }
    }
  }
}

// passes of a 3x3 max (dilate) or min filter on the interior of m; the
// 1-pixel frame keeps its bytes, which equal frame's. One pass at a time with
// the frame restored after each (cv's iterations = n would let the filtered
// frame feed the next pass).
// An empty structuring element is OpenCV's 3x3 rectangle.
void morph3x3(cv::Mat& m, const cv::Mat& frame, bool dilate, int passes) {
  for (int i = 0; i < passes; ++i) {
    if (dilate)
      cv::dilate(m, m, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    else
      cv::erode(m, m, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    copyBorder(frame, m, 1, 1, 1, 1);
  }
}

}  // namespace

CSharpLimit::CSharpLimit() = default;
CSharpLimit::~CSharpLimit() = default;

void CSharpLimit::allocate(cv::Size size) {
  for (cv::Mat* m : {&m_nearMax, &m_nearMin, &m_farMax, &m_farMin, &m_work8, &m_median8})
    m->create(size, CV_8UC1);
}

void CSharpLimit::proc(const cv::Mat& blurred, const cv::Mat& deconvolved, cv::Mat& out) {
  if (m_imSize.width < 1 || m_imSize.height < 1 || m_slope >= 0.99f) {
    deconvolved.copyTo(out);
    return;
  }
  if (deconvolved.type() != CV_32FC1) throw "CSharpLimit::Proc - imBlur.type() != 32FC1";
  if (deconvolved.cols != m_imSize.width || deconvolved.rows != m_imSize.height)
    throw "CSharpLimit::Proc - imBlur.size() != m_imSize";
  // The envelopes are read at deconvolved's coordinates.
  if (blurred.type() != CV_32FC1 || blurred.size() != deconvolved.size())
    throw "CSharpLimit::Proc - blurred size or type mismatch";

  allocate(m_imSize);
  // convertTo rounds half to even and saturates.
  deconvolved.convertTo(m_work8, CV_8U, 255.0);
  crossMedian(m_work8, m_median8, m_radius >= 2 ? 2 : 1);
  blurred.convertTo(m_work8, CV_8U, 255.0);
  m_median8.copyTo(m_nearMax);
  m_median8.copyTo(m_nearMin);
  m_work8.copyTo(m_farMax);
  m_work8.copyTo(m_farMin);

  struct Job {
    cv::Mat* m;
    const cv::Mat* frame;
    bool dilate;
    int passes;
  } jobs[4] = {{&m_nearMax, &m_median8, true, m_steps},
               {&m_nearMin, &m_median8, false, m_steps},
               {&m_farMax, &m_work8, true, m_radius},
               {&m_farMin, &m_work8, false, m_radius}};
  std::exception_ptr err[4];
#pragma omp parallel for schedule(static) if (!omp_in_parallel())
  for (int j = 0; j < 4; ++j) {
    try {
      morph3x3(*jobs[j].m, *jobs[j].frame, jobs[j].dilate, jobs[j].passes);
    } catch (...) {
      err[j] = std::current_exception();
    }
  }
  for (const std::exception_ptr& e : err)
    if (e) std::rethrow_exception(e);

  out.create(deconvolved.size(), CV_32FC1);
  const float kInv255 = 0.0039215684f;
  const float slope = m_slope, lo = m_loScale, hi = m_hiScale;
  const int rows = deconvolved.rows, cols = deconvolved.cols;
#pragma omp parallel for schedule(static) if (!omp_in_parallel())
  for (int y = 0; y < rows; ++y) {
    const float* f = deconvolved.ptr<float>(y);
    const uchar* nmax = m_nearMax.ptr<uchar>(y);
    const uchar* nmin = m_nearMin.ptr<uchar>(y);
    const uchar* fmax = m_farMax.ptr<uchar>(y);
    const uchar* fmin = m_farMin.ptr<uchar>(y);
    float* o = out.ptr<float>(y);
    for (int x = 0; x < cols; ++x) {
      const float I = static_cast<float>(std::max(fmax[x], nmax[x])) * kInv255;
      const float G = static_cast<float>(std::min(fmin[x], nmin[x])) * kInv255;
      float F = f[x];
      if (F < G)
        F = (F - G) * slope + G;
      else if (F > I)
        F = (F - I) * slope + I;
      o[x] = std::max(lo * G, std::min(hi * I, F));
    }
  }
}
