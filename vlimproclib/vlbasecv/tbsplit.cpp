#include "vlbasecv/tbsplit.h"

#include <algorithm>
#include <vector>

#include "vlutils/parallelrows.h"

int TBSplit(const cv::Mat& in, cv::Mat& top, cv::Mat& bottom, int overlap) {
  const int h = in.rows / 2 + overlap;
  top = in.rowRange(0, h);
  bottom = in.rowRange(in.rows - h, in.rows);
  return h;
}

void TBMerge(const cv::Mat& top, const cv::Mat& bottom, cv::Mat& out) {
  const int A = top.rows, B = bottom.rows, O = out.rows;
  const int e = (A + B - O) / 3;
  const int i0 = O - B + e;  // first cross-faded row of out
  const int n = A - e - i0;  // cross-faded rows: the overlap less 2e
  if (e <= 0 || n <= 2) throw "TBMerge: not enough overlap";
  // A half taller than out would put the faded rows outside out or bottom.
  if (A > O || B > O || top.cols != out.cols || bottom.cols != out.cols || top.type() != out.type() ||
      bottom.type() != out.type() || out.type() != CV_32FC1)
    throw "TBMerge: size or type mismatch";

  // Rows [O - B, O) from bottom, rows [0, i0] from top, then the faded
  // rows; each output row depends only on its two source rows, so the rows
  // go over the team in stripes.
  const int cols = out.cols;
  const float f = 1.0f / static_cast<float>(n);
  vl::parallelRows(O, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      float* o = out.ptr<float>(y);
      if (y <= i0) {
        const float* t = top.ptr<float>(y);
        std::copy(t, t + cols, o);
      } else if (y >= i0 + n) {
        const float* b = bottom.ptr<float>(y - (O - B));
        std::copy(b, b + cols, o);
      }
    }
  });
  // The weight is accumulated in float, row by row, so the last faded row
  // takes the bottom with weight 1 up to that rounding.
  std::vector<float> weight(static_cast<size_t>(n));
  float w = f;
  for (int k = 0; k < n; ++k) {
    weight[k] = w;
    w += f;
  }
  vl::parallelRows(n, [&](int k0, int k1) {
    for (int k = k0; k < k1; ++k) {
      const float* t = top.ptr<float>(i0 + k);
      const float* b = bottom.ptr<float>(e + k);
      float* o = out.ptr<float>(i0 + k);
      const float wb = weight[k];
      const float wt = 1.0f - wb;
      for (int x = 0; x < cols; ++x) o[x] = t[x] * wt + b[x] * wb;
    }
  });
}
