#include "vldeblurcv/gramupdate.h"

#include <immintrin.h>

#include <Eigen/Core>
#include <algorithm>
#include <atomic>

namespace vl {

namespace {

constexpr int kPanel = 8;     // rows per packed panel of the AVX2 kernel (two vectors)
constexpr int kPanel16 = 16;  // rows per packed panel of the AVX-512 kernel (two vectors)
constexpr int kChunk = 256;   // columns of M per packing pass
constexpr int kBlock = 64;    // rows and columns of C per cache block

std::atomic<int> g_cap{2};

int cpuLevel() {
  static const int level = (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma")) ? 2
                           : (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))  ? 1
                                                                                                : 0;
  return level;
}

// Panel p of the packed chunk holds rows P p .. P p + P - 1 of the chunk's
// columns, column after column, padded with zeros.
template <int P>
void packPanels(const double* M, int n, int k0, int kn, double* out) {
  const int panels = (n + P - 1) / P;
  for (int p = 0; p < panels; ++p) {
    double* dst = out + static_cast<size_t>(p) * P * kn;
    const int r0 = p * P, rows = std::min(P, n - r0);
    for (int q = 0; q < kn; ++q) {
      const double* src = M + static_cast<size_t>(k0 + q) * n + r0;
      double* d = dst + q * P;
      for (int r = 0; r < rows; ++r) d[r] = src[r];
      for (int r = rows; r < P; ++r) d[r] = 0.0;
    }
  }
}

// Adds the R x Cn block t (column-major, leading dimension R) to C at (i, j),
// clipped to n.
template <int R, int Cn>
inline void addBlock(const double (&t)[Cn][R], double* C, int n, int i, int j) {
  const int rows = std::min(R, n - i), cols = std::min(Cn, n - j);
  for (int c = 0; c < cols; ++c) {
    double* dst = C + static_cast<size_t>(j + c) * n + i;
    for (int r = 0; r < rows; ++r) dst[r] += t[c][r];
  }
}

// 16 x 8 block of C at (i, j) += sum over q of a_q b_q', where panel a holds
// rows i..i+15 and b rows j..j+7 (at offset jo within its panel).
__attribute__((target("avx512f,fma"))) void micro16x8(const double* a, const double* b, int jo, int kn,
                                                      double* C, int n, int i, int j) {
  __m512d c0[8], c1[8];
  for (int c = 0; c < 8; ++c) c0[c] = c1[c] = _mm512_setzero_pd();
  for (int q = 0; q < kn; ++q) {
    const double* pa = a + q * kPanel16;
    const double* pb = b + q * kPanel16 + jo;
    const __m512d a0 = _mm512_loadu_pd(pa), a1 = _mm512_loadu_pd(pa + 8);
    for (int c = 0; c < 8; ++c) {
      const __m512d bb = _mm512_set1_pd(pb[c]);
      c0[c] = _mm512_fmadd_pd(a0, bb, c0[c]);
      c1[c] = _mm512_fmadd_pd(a1, bb, c1[c]);
    }
  }
  alignas(64) double t[8][16];
  for (int c = 0; c < 8; ++c) {
    _mm512_store_pd(t[c], c0[c]);
    _mm512_store_pd(t[c] + 8, c1[c]);
  }
  addBlock<16, 8>(t, C, n, i, j);
}

__attribute__((target("avx512f,fma"))) void gemmAvx512(const double* W, const double* Y, int n, int k,
                                                       double* C, std::vector<double>& pack) {
  const int panels = (n + kPanel16 - 1) / kPanel16;
  const size_t half = static_cast<size_t>(panels) * kPanel16 * kChunk;
  pack.resize(2 * half);
  double* pw = pack.data();
  double* py = pack.data() + half;
  for (int k0 = 0; k0 < k; k0 += kChunk) {
    const int kn = std::min(kChunk, k - k0);
    packPanels<kPanel16>(W, n, k0, kn, pw);
    packPanels<kPanel16>(Y, n, k0, kn, py);
    for (int ib = 0; ib < n; ib += kBlock)
      for (int jb = 0; jb <= ib; jb += kBlock)
        for (int i = ib; i < std::min(ib + kBlock, n); i += kPanel16) {
          const double* a = pw + static_cast<size_t>(i / kPanel16) * kPanel16 * kn;
          const int jEnd = std::min({jb + kBlock, n, i + kPanel16});
          for (int j = jb; j < jEnd; j += 8) {
            const double* b = py + static_cast<size_t>(j / kPanel16) * kPanel16 * kn;
            micro16x8(a, b, j % kPanel16, kn, C, n, i, j);
          }
        }
  }
}

// 8 x 4 block of C at (i, j) += sum over q of a_q b_q', where panel a holds
// rows i..i+7 and b rows j..j+3 (at offset jo within its panel) of each of
// the kn packed columns.
__attribute__((target("avx2,fma"))) void micro8x4(const double* a, const double* b, int jo, int kn, double* C,
                                                  int n, int i, int j) {
  __m256d c00 = _mm256_setzero_pd(), c01 = _mm256_setzero_pd(), c10 = _mm256_setzero_pd(),
          c11 = _mm256_setzero_pd(), c20 = _mm256_setzero_pd(), c21 = _mm256_setzero_pd(),
          c30 = _mm256_setzero_pd(), c31 = _mm256_setzero_pd();
  for (int q = 0; q < kn; ++q) {
    const double* pa = a + q * kPanel;
    const double* pb = b + q * kPanel + jo;
    const __m256d a0 = _mm256_loadu_pd(pa), a1 = _mm256_loadu_pd(pa + 4);
    __m256d bb = _mm256_broadcast_sd(pb);
    c00 = _mm256_fmadd_pd(a0, bb, c00);
    c01 = _mm256_fmadd_pd(a1, bb, c01);
    bb = _mm256_broadcast_sd(pb + 1);
    c10 = _mm256_fmadd_pd(a0, bb, c10);
    c11 = _mm256_fmadd_pd(a1, bb, c11);
    bb = _mm256_broadcast_sd(pb + 2);
    c20 = _mm256_fmadd_pd(a0, bb, c20);
    c21 = _mm256_fmadd_pd(a1, bb, c21);
    bb = _mm256_broadcast_sd(pb + 3);
    c30 = _mm256_fmadd_pd(a0, bb, c30);
    c31 = _mm256_fmadd_pd(a1, bb, c31);
  }
  alignas(32) double t[4][8];
  _mm256_store_pd(t[0], c00);
  _mm256_store_pd(t[0] + 4, c01);
  _mm256_store_pd(t[1], c10);
  _mm256_store_pd(t[1] + 4, c11);
  _mm256_store_pd(t[2], c20);
  _mm256_store_pd(t[2] + 4, c21);
  _mm256_store_pd(t[3], c30);
  _mm256_store_pd(t[3] + 4, c31);
  addBlock<8, 4>(t, C, n, i, j);
}

__attribute__((target("avx2,fma"))) void gemmAvx2(const double* W, const double* Y, int n, int k, double* C,
                                                  std::vector<double>& pack) {
  const int panels = (n + kPanel - 1) / kPanel;
  const size_t half = static_cast<size_t>(panels) * kPanel * kChunk;
  pack.resize(2 * half);
  double* pw = pack.data();
  double* py = pack.data() + half;
  for (int k0 = 0; k0 < k; k0 += kChunk) {
    const int kn = std::min(kChunk, k - k0);
    packPanels<kPanel>(W, n, k0, kn, pw);
    packPanels<kPanel>(Y, n, k0, kn, py);
    for (int ib = 0; ib < n; ib += kBlock)
      for (int jb = 0; jb <= ib; jb += kBlock)
        for (int i = ib; i < std::min(ib + kBlock, n); i += kPanel) {
          const double* a = pw + static_cast<size_t>(i / kPanel) * kPanel * kn;
          const int jEnd = std::min({jb + kBlock, n, i + kPanel});
          for (int j = jb; j < jEnd; j += 4) {
            const double* b = py + static_cast<size_t>(j / kPanel) * kPanel * kn;
            micro8x4(a, b, j % kPanel, kn, C, n, i, j);
          }
        }
  }
}

}  // namespace

int gramSimdLevel() { return std::min(g_cap.load(), cpuLevel()); }

int setGramSimdLevel(int cap) { return g_cap.exchange(cap); }

void gemmUpdateLower(const double* W, const double* Y, int n, int k, double* C, std::vector<double>& pack) {
  if (k <= 0 || n <= 0) return;
  switch (gramSimdLevel()) {
    case 2:
      gemmAvx512(W, Y, n, k, C, pack);
      return;
    case 1:
      gemmAvx2(W, Y, n, k, C, pack);
      return;
    default:
      break;
  }
  Eigen::Map<const Eigen::MatrixXd> w(W, n, k), y(Y, n, k);
  Eigen::Map<Eigen::MatrixXd> c(C, n, n);
  c.triangularView<Eigen::Lower>() += w * y.transpose();
}

}  // namespace vl
