#include "vldeblurcv/sharplimit.h"

#include <omp.h>

#include <algorithm>
#include <exception>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "vlbasecv/enhance.h"
#include "vlutils/parallelrows.h"

namespace {

// Compare-exchange: a gets the smaller, b the larger. Written for both bytes
// and SIMD byte vectors so one network serves the vector body and the tail.
inline uchar vmin(uchar a, uchar b) { return std::min(a, b); }
inline uchar vmax(uchar a, uchar b) { return std::max(a, b); }
#if CV_SIMD128
inline cv::v_uint8x16 vmin(const cv::v_uint8x16& a, const cv::v_uint8x16& b) { return cv::v_min(a, b); }
inline cv::v_uint8x16 vmax(const cv::v_uint8x16& a, const cv::v_uint8x16& b) { return cv::v_max(a, b); }
#endif

template <class T>
inline void sort2(T& a, T& b) {
  const T lo = vmin(a, b);
  b = vmax(a, b);
  a = lo;
}

// Median of 5 with 7 compare-exchanges.
template <class T>
inline T median5(T a, T b, T c, T d, T e) {
  sort2(a, b);
  sort2(d, e);
  sort2(a, d);  // a: the minimum of a, b, d, e, not the median
  sort2(b, e);  // e: the maximum of the four, not the median
  sort2(b, c);  // median of b, c, d
  sort2(c, d);
  sort2(b, c);
  return c;
}

// Median of 9 (Paeth's 19-exchange network).
template <class T>
inline T median9(T p0, T p1, T p2, T p3, T p4, T p5, T p6, T p7, T p8) {
  sort2(p1, p2);
  sort2(p4, p5);
  sort2(p7, p8);
  sort2(p0, p1);
  sort2(p3, p4);
  sort2(p6, p7);
  sort2(p1, p2);
  sort2(p4, p5);
  sort2(p7, p8);
  sort2(p0, p3);
  sort2(p5, p8);
  sort2(p4, p7);
  sort2(p3, p6);
  sort2(p1, p4);
  sort2(p2, p5);
  sort2(p4, p7);
  sort2(p4, p2);
  sort2(p6, p4);
  sort2(p4, p2);
  return p4;
}

// Cross-shaped median (centre and +-r along each axis, r = 1 or 2) over the
// interior that leaves an r-pixel frame; the frame is copied from src. OpenCV
// only has a square median.
void crossMedian(const cv::Mat& src, cv::Mat& dst, int r) {
  vl::copyRows(src, dst);
  const int rows = src.rows, cols = src.cols;
  if (rows <= 2 * r || cols <= 2 * r) return;
#pragma omp parallel for schedule(static) if (!omp_in_parallel())
  for (int y = r; y < rows - r; ++y) {
    const uchar* s = src.ptr<uchar>(y);
    const uchar* u1 = src.ptr<uchar>(y - 1);
    const uchar* d1 = src.ptr<uchar>(y + 1);
    const uchar* u2 = r == 2 ? src.ptr<uchar>(y - 2) : nullptr;
    const uchar* d2 = r == 2 ? src.ptr<uchar>(y + 2) : nullptr;
    uchar* d = dst.ptr<uchar>(y);
    int x = r;
#if CV_SIMD128
    using V = cv::v_uint8x16;
    for (; x + V::nlanes <= cols - r; x += V::nlanes) {
      using cv::v_load;
      const V c = v_load(s + x);
      if (r == 1)
        cv::v_store(d + x, median5(v_load(u1 + x), v_load(s + x - 1), c, v_load(s + x + 1), v_load(d1 + x)));
      else
        cv::v_store(d + x, median9(v_load(u2 + x), v_load(u1 + x), v_load(s + x - 2), v_load(s + x - 1), c,
                                   v_load(s + x + 1), v_load(s + x + 2), v_load(d1 + x), v_load(d2 + x)));
    }
#endif
    for (; x < cols - r; ++x) {
      if (r == 1)
        d[x] = median5(u1[x], s[x - 1], s[x], s[x + 1], d1[x]);
      else
        d[x] = median9(u2[x], u1[x], s[x - 2], s[x - 1], s[x], s[x + 1], s[x + 2], d1[x], d2[x]);
    }
  }
}

// passes of a 3x3 max (dilate) or min filter on the interior of an image
// whose 1-pixel frame keeps its bytes, each pass reading the previous one,
// frame included. That equals one extreme over the (2p+1) x (2p+1) square
// around each interior pixel, clipped to the image: every pixel within p
// steps is reached through the interior, and the frame passes on only its
// own bytes. Computed separably: the clipped horizontal extreme of every row
// into rowExt, then the clipped vertical extreme of rowExt for the interior;
// the frame of dst is src's. Rows are independent, so stripes of rows go to
// the team without changing a byte.
template <bool Dilate>
inline uchar ext(uchar a, uchar b) {
  return Dilate ? std::max(a, b) : std::min(a, b);
}

template <bool Dilate>
void squareExtreme(const cv::Mat& src, cv::Mat& dst, cv::Mat& rowExt, int passes) {
  vl::copyRows(src, dst);
  const int rows = src.rows, cols = src.cols;
  if (passes <= 0 || rows < 3 || cols < 3) return;
  const int p = passes;
  rowExt.create(src.size(), CV_8UC1);
  vl::parallelRows(rows, [&src, &rowExt, cols, p](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const uchar* s = src.ptr<uchar>(y);
      uchar* t = rowExt.ptr<uchar>(y);
      std::copy(s, s + cols, t);
      for (int d = 1; d <= p; ++d) {
        // Both neighbours inside the row in [lo, hi); clipped at the ends.
        const int lo = std::min(d, cols), hi = std::max(lo, cols - d);
        for (int x = 0; x < lo; ++x)
          t[x] = ext<Dilate>(t[x], ext<Dilate>(s[0], s[std::min(x + d, cols - 1)]));
        uchar* __restrict tm = t;
        const uchar* __restrict sm = s;
        for (int x = lo; x < hi; ++x) tm[x] = ext<Dilate>(tm[x], ext<Dilate>(sm[x - d], sm[x + d]));
        for (int x = hi; x < cols; ++x)
          t[x] = ext<Dilate>(t[x], ext<Dilate>(s[std::max(x - d, 0)], s[cols - 1]));
      }
    }
  });
  vl::parallelRows(rows - 2, [&dst, &rowExt, rows, cols, p](int i0, int i1) {
    // Byte stores may alias anything: bounds and pointers are locals.
    const int n = cols - 1;
    for (int y = i0 + 1; y < i1 + 1; ++y) {
      uchar* __restrict d = dst.ptr<uchar>(y);
      const uchar* __restrict t = rowExt.ptr<uchar>(y);
      for (int x = 1; x < n; ++x) d[x] = t[x];
      const int yEnd = std::min(rows - 1, y + p);
      for (int yy = std::max(0, y - p); yy <= yEnd; ++yy) {
        if (yy == y) continue;
        const uchar* __restrict o = rowExt.ptr<uchar>(yy);
        for (int x = 1; x < n; ++x) d[x] = ext<Dilate>(d[x], o[x]);
      }
    }
  });
}

}  // namespace

CSharpLimit::CSharpLimit() = default;
CSharpLimit::~CSharpLimit() = default;

void CSharpLimit::allocate(cv::Size size) {
  for (cv::Mat* m : {&m_nearMax, &m_nearMin, &m_farMax, &m_farMin, &m_work8, &m_median8, &m_rowExt8})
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
  // convertTo rounds half to even and saturates; it is run on row stripes.
  auto to8 = [](const cv::Mat& f, cv::Mat& b) {
    b.create(f.size(), CV_8UC1);
    vl::parallelRows(f.rows, [&](int y0, int y1) {
      const cv::Mat out = b.rowRange(y0, y1);
      f.rowRange(y0, y1).convertTo(out, CV_8U, 255.0);
    });
  };
  to8(deconvolved, m_work8);
  crossMedian(m_work8, m_median8, m_radius >= 2 ? 2 : 1);
  to8(blurred, m_work8);
  squareExtreme<true>(m_median8, m_nearMax, m_rowExt8, m_steps);
  squareExtreme<false>(m_median8, m_nearMin, m_rowExt8, m_steps);
  squareExtreme<true>(m_work8, m_farMax, m_rowExt8, m_radius);
  squareExtreme<false>(m_work8, m_farMin, m_rowExt8, m_radius);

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
