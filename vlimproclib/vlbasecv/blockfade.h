// The cross-fade the overlapping block tilers share: linear weights across an
// overlap, and the fade of a finished block row into the rows the previous
// block row wrote.
#pragma once

#include <algorithm>
#include <opencv2/core.hpp>

// w[i] = (i + 1) / (n + 1) for i < n, then w[n] = 1: the new block's share
// across an overlap of n lines, in single precision.
inline void fadeWeights(float* w, int n) {
  const float f = 1.0f / static_cast<float>(n + 1);
  for (int i = 0; i < n; ++i) w[i] = static_cast<float>(i + 1) * f;
  w[n] = 1.0f;
}

// Writes the `rows` rows of rowBuf (samplesPerRow samples of type T each)
// into out from row y0 on: the first ovlpY rows faded into what out already
// holds (new * w[r] + old * (1 - w[r]), truncated toward zero), the others
// copied. Rows are shared out over an OpenMP team when `team` is set.
template <class T>
void fadeRowsInto(const cv::Mat& rowBuf, cv::Mat& out, int y0, int rows, int samplesPerRow, const float* w,
                  int ovlpY, bool team) {
#pragma omp parallel for schedule(static) if (team)
  for (int r = 0; r < rows; ++r) {
    const T* s = rowBuf.ptr<T>(r);
    T* d = out.ptr<T>(y0 + r);
    if (r < ovlpY) {
      const float wr = w[r], wo = 1.0f - w[r];
      for (int i = 0; i < samplesPerRow; ++i)
        d[i] = static_cast<T>(static_cast<float>(s[i]) * wr + static_cast<float>(d[i]) * wo);
    } else {
      std::copy_n(s, samplesPerRow, d);
    }
  }
}
