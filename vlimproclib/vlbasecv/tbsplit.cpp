#include "vlbasecv/tbsplit.h"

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

  bottom.copyTo(out.rowRange(O - B, O));
  top.rowRange(0, i0 + 1).copyTo(out.rowRange(0, i0 + 1));

  // The weight is accumulated in float, row by row, so the last faded row
  // takes the bottom with weight 1 up to that rounding.
  const float f = 1.0f / static_cast<float>(n);
  float w = f;
  for (int k = 0; k < n; ++k) {
    const float* t = top.ptr<float>(i0 + k);
    const float* b = bottom.ptr<float>(e + k);
    float* o = out.ptr<float>(i0 + k);
    const float wt = 1.0f - w;
    for (int x = 0; x < out.cols; ++x) o[x] = t[x] * wt + b[x] * w;
    w += f;
  }
}
