#include "vldeblurcv/gramupdate.h"

#include <immintrin.h>

#include <Eigen/Core>
#include <algorithm>
#include <atomic>

namespace vl {

namespace {

constexpr int kPanel = 8;    // rows per packed panel (two AVX2 vectors)
constexpr int kChunk = 256;  // columns of M per packing pass

std::atomic<bool> g_simd{true};

bool cpuHasAvx2Fma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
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
  const int rows = std::min(kPanel, n - i), cols = std::min(4, n - j);
  for (int c = 0; c < cols; ++c) {
    double* dst = C + static_cast<size_t>(j + c) * n + i;
    for (int r = 0; r < rows; ++r) dst[r] += t[c][r];
  }
}

// Panel p of the packed chunk holds rows 8p..8p+7 of the chunk's columns,
// column after column, padded with zeros.
void packChunk(const double* M, int n, int k0, int kn, double* out) {
  const int panels = (n + kPanel - 1) / kPanel;
  for (int p = 0; p < panels; ++p) {
    double* dst = out + static_cast<size_t>(p) * kPanel * kn;
    const int r0 = p * kPanel, rows = std::min(kPanel, n - r0);
    for (int q = 0; q < kn; ++q) {
      const double* src = M + static_cast<size_t>(k0 + q) * n + r0;
      double* d = dst + q * kPanel;
      for (int r = 0; r < rows; ++r) d[r] = src[r];
      for (int r = rows; r < kPanel; ++r) d[r] = 0.0;
    }
  }
}

__attribute__((target("avx2,fma"))) void gemmAvx2(const double* W, const double* Y, int n, int k, double* C,
                                                  std::vector<double>& pack) {
  const int panels = (n + kPanel - 1) / kPanel;
  const size_t half = static_cast<size_t>(panels) * kPanel * kChunk;
  pack.resize(2 * half);
  double* pw = pack.data();
  double* py = pack.data() + half;
  constexpr int kBlock = 64;  // rows and columns of C per cache block
  for (int k0 = 0; k0 < k; k0 += kChunk) {
    const int kn = std::min(kChunk, k - k0);
    packChunk(W, n, k0, kn, pw);
    packChunk(Y, n, k0, kn, py);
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

bool gramSimdAvailable() { return g_simd.load() && cpuHasAvx2Fma(); }

bool setGramSimd(bool on) { return g_simd.exchange(on); }

void gemmUpdateLower(const double* W, const double* Y, int n, int k, double* C, std::vector<double>& pack) {
  if (k <= 0 || n <= 0) return;
  if (gramSimdAvailable()) {
    gemmAvx2(W, Y, n, k, C, pack);
    return;
  }
  Eigen::Map<const Eigen::MatrixXd> w(W, n, k), y(Y, n, k);
  Eigen::Map<Eigen::MatrixXd> c(C, n, n);
  c.triangularView<Eigen::Lower>() += w * y.transpose();
}

}  // namespace vl
