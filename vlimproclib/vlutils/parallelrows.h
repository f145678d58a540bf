// Row stripes over the OpenMP team for whole-plane operations that OpenCV
// runs on one thread (copies, conversions, arithmetic, separable filters).
//
// parallelRows(rows, fn) calls fn(y0, y1) for disjoint stripes that cover
// [0, rows). Outside any active OpenMP region (a block alone in its image;
// a region of one thread counts as none) the stripes go to the team, one
// per thread; inside one (a worker of the block-parallel loop) fn(0, rows)
// runs on the calling thread. The split
// must not change results: fn must compute every row from its inputs alone,
// as element-wise operations and filters over a whole-image view do.
// An exception thrown by fn is rethrown on the calling thread after the
// stripes have ended.
#pragma once

#include <omp.h>

#include <exception>
#include <opencv2/core.hpp>
#include <vector>

namespace vl {

template <class F>
void parallelRows(int rows, const F& fn) {
  if (rows <= 0) return;
  const int threads = omp_get_active_level() == 0 ? omp_get_max_threads() : 1;
  if (threads < 2 || rows < 64) {
    fn(0, rows);
    return;
  }
  std::vector<std::exception_ptr> err(static_cast<size_t>(threads));
#pragma omp parallel num_threads(threads)
  {
    const int nt = omp_get_num_threads(), t = omp_get_thread_num();
    const int y0 = static_cast<int>(static_cast<long long>(rows) * t / nt);
    const int y1 = static_cast<int>(static_cast<long long>(rows) * (t + 1) / nt);
    if (y0 < y1) {
      try {
        fn(y0, y1);
      } catch (...) {
        err[static_cast<size_t>(t)] = std::current_exception();
      }
    }
  }
  for (const std::exception_ptr& e : err)
    if (e) std::rethrow_exception(e);
}

// dst = a copy of src (dst made at src's size and type first).
inline void copyRows(const cv::Mat& src, cv::Mat& dst) {
  dst.create(src.size(), src.type());
  if (src.data == dst.data) return;
  parallelRows(src.rows, [&](int y0, int y1) { src.rowRange(y0, y1).copyTo(dst.rowRange(y0, y1)); });
}

}  // namespace vl
