// Lower-triangle update of a double matrix, C += W Y' for n x k column-major
// 16-bit integer W and Y whose full product sum is symmetric: the hot loop
// of the least-squares kernel solver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vl {

// The kernel GramBatch uses on this processor: 3 AVX-512 VNNI, 2 AVX-VNNI,
// 1 AVX2 (integer pair products, vpdpwssd or vpmaddwd with vpaddd, into
// int32 sums flushed into the double sums before they can overflow), 0 the
// portable Eigen product in double. setGramSimdLevel(cap) limits it to the
// highest level at most cap that the processor runs (for tests and
// benchmarks; a batch keeps the level of its reserve()) and returns the
// previous limit.
int gramSimdLevel();
int setGramSimdLevel(int cap);

// Zeroed int32 storage, on huge pages where the system grants them: the
// packed batches are tens of MB, streamed again and again, and in a virtual
// machine every 4 KB page fault is slow. Throws std::bad_alloc.
class HugeInts {
 public:
  HugeInts() = default;
  ~HugeInts();
  HugeInts(const HugeInts&) = delete;
  HugeInts& operator=(const HugeInts&) = delete;
  void assign(size_t count);
  int32_t* data() { return m_p; }

 private:
  int32_t* m_p = nullptr;
};

// One batch of columns of W and Y (16-bit integers within -32767..32767)
// for C += W Y' on the lower triangle of a double n x n C, the hot loop of
// the least-squares kernel solver, laid out for the kernel that
// gramSimdLevel() selects when reserve() is called. Every kernel adds the
// exact integer sums, so all give identical results, on any team, as long
// as the entries of C stay below 2^53 in magnitude.
//
// Use: reserve once; per batch, setColumn for columns 0..k-1 (from any
// threads, distinct columns), then addTo from every thread of the team (or
// from one thread outside a parallel region). addTo shares its work among
// the team's threads and ends with the team's barrier; each entry of C is
// updated by one thread.
class GramBatch {
 public:
  // Storage for batches of up to maxColumns columns of n rows, for teams of
  // up to `threads` threads. Throws std::bad_alloc.
  void reserve(int n, int maxColumns, int threads);
  // Column j (< maxColumns) of W and of Y: n samples each.
  void setColumn(int j, const int16_t* w, const int16_t* y);
  // Columns j and j + 1 (j even, j + 1 < maxColumns) at once, which the
  // integer kernels store as whole pairs instead of sample by sample. w1
  // and y1 null: column j + 1 is zero.
  void setColumnPair(int j, const int16_t* w0, const int16_t* y0, const int16_t* w1, const int16_t* y1);
  // C (column-major, leading dimension n): C(i, j) += sum over q < k of
  // W(i, q) Y(j, q) for j <= i (entries right of the diagonal may change as
  // well and are to be ignored). Allocates nothing.
  void addTo(double* C, int k);
  // The same on the calling thread alone, inside a team or not (a thread
  // adding its own batch to its own sums).
  void addToAlone(double* C, int k);

 private:
  int yPanels() const;
  void clearHalf(int k, int p);
  int passLength(int k) const;
  int items(int k) const;
  void addItem(double* C, int k, int item, int maxPairs, int worker);

  int m_level = -1, m_n = 0, m_max = 0, m_threads = 0, m_cap = 0;
  HugeInts m_pw, m_py;                       // integer kernel: packed pairs
  std::vector<uint16_t> m_maxW, m_maxY;      // integer kernel: magnitude per column
  std::vector<std::pair<int, int>> m_tiles;  // integer kernel: (first row, first column)
  std::vector<int16_t> m_w, m_y;             // portable product: the columns
  std::vector<std::vector<double>> m_work;   // portable product: conversion per thread
};

}  // namespace vl
