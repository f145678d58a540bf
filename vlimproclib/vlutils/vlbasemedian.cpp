#include "vlutils/vlbasemedian.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace {

const short* rowOf(const short* base, int step, int y) {
  return reinterpret_cast<const short*>(reinterpret_cast<const char*>(base) +
                                        static_cast<ptrdiff_t>(y) * step);
}
short* rowOf(short* base, int step, int y) {
  return reinterpret_cast<short*>(reinterpret_cast<char*>(base) + static_cast<ptrdiff_t>(y) * step);
}

short medianOf(short* v, int n) {
  std::nth_element(v, v + n / 2, v + n);
  return v[n / 2];
}

// Rounds to nearest, ties to even, saturating to the 16-bit signed range; NaN
// gives 0. Adding and taking away 1.5 x 2^23 leaves no fraction bits for
// values of magnitude below 2^22 under the default rounding mode.
inline short toShort(float v) {
  if (!(v == v)) return 0;
  v = std::min(std::max(v, -32768.0f), 32767.0f);
  return static_cast<short>((v + 12582912.0f) - 12582912.0f);
}

}  // namespace

void median16sCross(const short* src, int srcStep, short* dst, int dstStep, int w, int h, int r) {
  short v[9];
  for (int y = 0; y < h; ++y) {
    short* d = rowOf(dst, dstStep, y);
    const short* s = rowOf(src, srcStep, y);
    for (int x = 0; x < w; ++x) {
      int n = 0;
      for (int k = -r; k <= r; ++k) {
        v[n++] = rowOf(s, srcStep, k)[x];
        if (k != 0) v[n++] = s[x + k];
      }
      d[x] = medianOf(v, n);
    }
  }
}

void median16sSquare(const short* src, int srcStep, short* dst, int dstStep, int w, int h, int r) {
  // The filters' windows (up to 11 x 11) fit the stack buffer, so nothing is
  // allocated inside their parallel loop.
  short small[121];
  std::vector<short> big;
  short* v = small;
  if (r > 5) {
    big.resize(static_cast<size_t>(2 * r + 1) * (2 * r + 1));
    v = big.data();
  }
  for (int y = 0; y < h; ++y) {
    short* d = rowOf(dst, dstStep, y);
    for (int x = 0; x < w; ++x) {
      int n = 0;
      for (int dy = -r; dy <= r; ++dy) {
        const short* s = rowOf(src, srcStep, y + dy) + x;
        for (int dx = -r; dx <= r; ++dx) v[n++] = s[dx];
      }
      d[x] = medianOf(v, n);
    }
  }
}

int medianFilter(GIMG<float>* planes[], int count, float hi, float lo, const int radius[]) {
  if (count <= 0 || hi == lo) return 1;
  const float scale = 65435.0f / (hi - lo);
  const float centre = (hi + lo) / 2.0f;
  const float inv = 1.0f / scale;
  const int w = planes[0]->roiWidth, h = planes[0]->roiHeight;
  // Two 16-bit temporaries per filtered plane, made here so that their
  // allocation error reaches the caller instead of ending the process inside
  // the parallel loop.
  std::vector<std::unique_ptr<GIMG<short>>> t1(count), t2(count);
  for (int i = 0; i < count; ++i) {
    if (radius[i] <= 0) continue;
    t1[i].reset(new GIMG<short>(w, h));
    t2[i].reset(new GIMG<short>(w, h));
  }
#pragma omp parallel for schedule(static)
  for (int i = 0; i < count; ++i) {
    const int r = radius[i];
    if (r <= 0) continue;
    GIMG<float>& p = *planes[i];
    GIMG<short>& a = *t1[i];
    GIMG<short>& b = *t2[i];
    for (int y = 0; y < h; ++y) {
      float* s =
          reinterpret_cast<float*>(reinterpret_cast<char*>(p.roi) + static_cast<ptrdiff_t>(y) * p.step);
      short* d = a.row(y);
      for (int x = 0; x < w; ++x) {
        s[x] = (s[x] - centre) * scale;
        d[x] = toShort(s[x]);
      }
      std::copy_n(d, w, b.row(y));  // the frame keeps T1's values
    }
    const int g = std::min(r, 5);
    const int iw = w - 2 * g, ih = h - 2 * g;
    if (iw > 0 && ih > 0) {
      const short* src = a.row(g) + g;
      short* dst = b.row(g) + g;
      if (r <= 2)
        median16sCross(src, a.step, dst, b.step, iw, ih, r);
      else
        median16sSquare(src, a.step, dst, b.step, iw, ih, g);
    }
    for (int y = 0; y < h; ++y) {
      float* s =
          reinterpret_cast<float*>(reinterpret_cast<char*>(p.roi) + static_cast<ptrdiff_t>(y) * p.step);
      const short* d = b.row(y);
      for (int x = 0; x < w; ++x) s[x] = static_cast<float>(d[x]) * inv + centre;
    }
  }
  return 1;
}

namespace {

// Row 0 from row 1, the last row from the one before, then column 0 from
// column 1 and the last column from the one before.
void rebuildFrame(cv::Mat& m) {
  m.row(1).copyTo(m.row(0));
  m.row(m.rows - 2).copyTo(m.row(m.rows - 1));
  m.col(1).copyTo(m.col(0));
  m.col(m.cols - 2).copyTo(m.col(m.cols - 1));
}

}  // namespace

int toggleFilter(GIMG<float>& img, int n) {
  n = std::min(n, 32);
  const int w = img.roiWidth, h = img.roiHeight;
  if (n <= 0 || w < 3 || h < 3) return 1;
  cv::Mat src(h, w, CV_32FC1, img.roi, img.step);
  GIMG<float> bufA(w, h), bufB(w, h);
  cv::Mat a(h, w, CV_32FC1, bufA.data, bufA.step), b(h, w, CV_32FC1, bufB.data, bufB.step);
  src.copyTo(a);
  src.copyTo(b);
  // Only the interior of OpenCV's result is used; the frame is rebuilt.
  for (int i = 0; i < n; ++i) {
    cv::dilate(a, a, cv::Mat());
    rebuildFrame(a);
    cv::erode(b, b, cv::Mat());
    rebuildFrame(b);
  }
  cv::Mat dA = a - src, dB = src - b, mask;
  cv::compare(dA, dB, mask, cv::CMP_GT);
  a.copyTo(src);
  b.copyTo(src, mask);
  return 1;
}
