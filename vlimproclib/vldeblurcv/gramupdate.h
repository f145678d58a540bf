// Lower-triangle update of a double matrix, C += W Y' for n x k column-major
// 16-bit integer W and Y whose full product sum is symmetric: the hot loop
// of the least-squares kernel solver.
#pragma once

#include <cstdint>
#include <vector>

namespace vl {

// The kernel gemmUpdateLower runs on this processor: 3 AVX-512 integer pair
// products (VNNI), 2 AVX-512 double, 1 AVX2 with FMA double, 0 the portable
// Eigen product. setGramSimdLevel(cap) limits it to at most cap (for tests)
// and returns the previous limit.
int gramSimdLevel();
int setGramSimdLevel(int cap);

// Working storage of gemmUpdateLower, kept between calls.
struct GramPack {
  std::vector<int32_t> packed;                 // both operands, packed once per call
  std::vector<std::vector<double>> perThread;  // packed chunks of the double kernels
};

// C (n x n, column-major, leading dimension n): the lower triangle gets
// W Y' added, i.e. C(i, j) += sum over q of W(i, q) Y(j, q) for j <= i
// (entries right of the diagonal may change as well and are to be ignored).
// W, Y: n x k, column-major, leading dimension n, entries within
// -32767..32767. Runs on up to `threads` threads (one when called inside a
// parallel region); each entry of C is updated by one thread. Every kernel
// adds the exact integer sums, so all give identical results, for any
// thread count, as long as the entries of C stay below 2^53 in magnitude.
void gemmUpdateLower(const int16_t* W, const int16_t* Y, int n, int k, double* C, GramPack& pack,
                     int threads);

}  // namespace vl
