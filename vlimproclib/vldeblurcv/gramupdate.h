// Lower-triangle update of a double matrix, C += W Y' for n x k column-major
// W and Y whose full product sum is symmetric: the hot loop of the
// least-squares kernel solver.
#pragma once

#include <vector>

namespace vl {

// The kernel gemmUpdateLower runs on this processor: 2 AVX-512, 1 AVX2 with
// FMA, 0 the portable Eigen product. setGramSimdLevel(cap) limits it to at
// most cap (for tests) and returns the previous limit.
int gramSimdLevel();
int setGramSimdLevel(int cap);

// C (n x n, column-major, leading dimension n): the lower triangle gets
// W Y' added (entries of the upper triangle next to the diagonal may change
// as well and are to be ignored). W, Y: n x k, column-major, leading
// dimension n. pack: working storage, kept between calls. With
// integer-valued data whose sums stay below 2^53 both kernels give exact,
// identical results.
void gemmUpdateLower(const double* W, const double* Y, int n, int k, double* C, std::vector<double>& pack);

}  // namespace vl
