#include "vldeblurcv/gramupdate.h"

#include <immintrin.h>
#include <omp.h>

#include <Eigen/Core>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

namespace vl {

namespace {

constexpr int kPanel = 8;     // rows per packed panel of the AVX2 kernel (two vectors)
constexpr int kPanel16 = 16;  // rows per packed panel of the AVX-512 kernel (two vectors)
constexpr int kChunk = 256;   // columns of M per packing pass of the double kernels
constexpr int kBlock = 64;    // columns of C per cache block of the double kernels

constexpr int kIPanel = 16;  // rows per packed panel of the integer kernel (one vector of int32)
constexpr int kIRows = 32;   // rows of C per integer micro kernel (two panels)
// Column pairs per pass of the integer kernel: the int32 sums of 8-bit
// windows times the solver's combinations (at most 57 x 255) allow 289.
constexpr int kIMaxPairs = 256;

std::atomic<int> g_cap{3};

int cpuLevel() {
  static const int level = (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni"))
                               ? 3
                           : (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma")) ? 2
                           : (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))    ? 1
                                                                                                  : 0;
  return level;
}

// Rows r0 .. r1 - 1 of the chunk's columns k0 .. k0 + kn - 1 as double
// panels: panel p holds rows r0 + P p .. r0 + P p + P - 1, column after
// column, padded with zeros.
template <int P>
void packPanels(const int16_t* M, int n, int r0, int r1, int k0, int kn, double* out) {
  const int panels = (r1 - r0 + P - 1) / P;
  for (int p = 0; p < panels; ++p) {
    double* dst = out + static_cast<size_t>(p) * P * kn;
    const int rp = r0 + p * P, rows = std::min(P, r1 - rp);
    for (int q = 0; q < kn; ++q) {
      const int16_t* src = M + static_cast<size_t>(k0 + q) * n + rp;
      double* d = dst + q * P;
      for (int r = 0; r < rows; ++r) d[r] = src[r];
      for (int r = rows; r < P; ++r) d[r] = 0.0;
    }
  }
}

// Adds the R x Cn block t (column-major, leading dimension R) to C at (i, j),
// rows clipped to rEnd and columns to n.
template <int R, int Cn>
inline void addBlock(const double (&t)[Cn][R], double* C, int n, int rEnd, int i, int j) {
  const int rows = std::min(R, rEnd - i), cols = std::min(Cn, n - j);
  for (int c = 0; c < cols; ++c) {
    double* dst = C + static_cast<size_t>(j + c) * n + i;
    for (int r = 0; r < rows; ++r) dst[r] += t[c][r];
  }
}

// 16 x 8 block of C at (i, j) += sum over q of a_q b_q', where panel a holds
// rows i..i+15 and b rows j..j+7 (at offset jo within its panel).
__attribute__((target("avx512f,fma"))) void micro16x8(const double* a, const double* b, int jo, int kn,
                                                      double* C, int n, int rEnd, int i, int j) {
  __m512d c0[8], c1[8];
#pragma GCC unroll 8
  for (int c = 0; c < 8; ++c) c0[c] = c1[c] = _mm512_setzero_pd();
  for (int q = 0; q < kn; ++q) {
    const double* pa = a + q * kPanel16;
    const double* pb = b + q * kPanel16 + jo;
    const __m512d a0 = _mm512_loadu_pd(pa), a1 = _mm512_loadu_pd(pa + 8);
#pragma GCC unroll 8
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
  addBlock<16, 8>(t, C, n, rEnd, i, j);
}

__attribute__((target("avx512f,fma"))) void gemmAvx512(const int16_t* W, const int16_t* Y, int n, int k,
                                                       int i0, int i1, double* C, std::vector<double>& pack) {
  const int jRows = std::min(n, i1 + kPanel16);  // rows of Y that the blocks of rows i0..i1 reach
  const int aPanels = (i1 - i0 + kPanel16 - 1) / kPanel16, bPanels = (jRows + kPanel16 - 1) / kPanel16;
  const size_t aSize = static_cast<size_t>(aPanels) * kPanel16 * kChunk;
  pack.resize(aSize + static_cast<size_t>(bPanels) * kPanel16 * kChunk);
  double* pw = pack.data();
  double* py = pack.data() + aSize;
  for (int k0 = 0; k0 < k; k0 += kChunk) {
    const int kn = std::min(kChunk, k - k0);
    packPanels<kPanel16>(W, n, i0, i1, k0, kn, pw);
    packPanels<kPanel16>(Y, n, 0, jRows, k0, kn, py);
    for (int jb = 0; jb < jRows; jb += kBlock)
      for (int i = i0; i < i1; i += kPanel16) {
        const double* a = pw + static_cast<size_t>((i - i0) / kPanel16) * kPanel16 * kn;
        const int jEnd = std::min({jb + kBlock, n, i + kPanel16});
        for (int j = jb; j < jEnd; j += 8) {
          const double* b = py + static_cast<size_t>(j / kPanel16) * kPanel16 * kn;
          micro16x8(a, b, j % kPanel16, kn, C, n, i1, i, j);
        }
      }
  }
}

// 8 x 4 block of C at (i, j) += sum over q of a_q b_q', where panel a holds
// rows i..i+7 and b rows j..j+3 (at offset jo within its panel) of each of
// the kn packed columns.
__attribute__((target("avx2,fma"))) void micro8x4(const double* a, const double* b, int jo, int kn, double* C,
                                                  int n, int rEnd, int i, int j) {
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
  addBlock<8, 4>(t, C, n, rEnd, i, j);
}

__attribute__((target("avx2,fma"))) void gemmAvx2(const int16_t* W, const int16_t* Y, int n, int k, int i0,
                                                  int i1, double* C, std::vector<double>& pack) {
  const int jRows = std::min(n, i1 + kPanel);
  const int aPanels = (i1 - i0 + kPanel - 1) / kPanel, bPanels = (jRows + kPanel - 1) / kPanel;
  const size_t aSize = static_cast<size_t>(aPanels) * kPanel * kChunk;
  pack.resize(aSize + static_cast<size_t>(bPanels) * kPanel * kChunk);
  double* pw = pack.data();
  double* py = pack.data() + aSize;
  for (int k0 = 0; k0 < k; k0 += kChunk) {
    const int kn = std::min(kChunk, k - k0);
    packPanels<kPanel>(W, n, i0, i1, k0, kn, pw);
    packPanels<kPanel>(Y, n, 0, jRows, k0, kn, py);
    for (int jb = 0; jb < jRows; jb += kBlock)
      for (int i = i0; i < i1; i += kPanel) {
        const double* a = pw + static_cast<size_t>((i - i0) / kPanel) * kPanel * kn;
        const int jEnd = std::min({jb + kBlock, n, i + kPanel});
        for (int j = jb; j < jEnd; j += 4) {
          const double* b = py + static_cast<size_t>(j / kPanel) * kPanel * kn;
          micro8x4(a, b, j % kPanel, kn, C, n, i1, i, j);
        }
      }
  }
}

// The integer kernel packs both operands once for all threads: W in
// panels of 16 rows, Y in panels of 8 rows, each holding all column pairs
// (2t, 2t + 1) of its rows, pair after pair, every row as one int32 with
// column 2t in its low and 2t + 1 in its high half; rows past n and a
// column past k are zeros. Returns the largest magnitude of the rows.
template <int P>
__attribute__((target("avx512f,avx512bw,avx512vl"))) int packPairPanel(const int16_t* M, int n, int k, int p,
                                                                       int pairs, int32_t* dst) {
  const int r0 = p * P, rows = std::clamp(n - r0, 0, P);
  if (P == 16) {
    const __mmask16 m = static_cast<__mmask16>((1u << rows) - 1u);
    __m512i mx = _mm512_setzero_si512();
    for (int t = 0; t < pairs; ++t) {
      const int16_t* lo = M + static_cast<size_t>(2 * t) * n + r0;
      // (The zero-masked forms: every lane is written.)
      const __m512i l = _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm256_maskz_loadu_epi16(m, lo));
      const __m512i h = 2 * t + 1 < k
                            ? _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm256_maskz_loadu_epi16(m, lo + n))
                            : _mm512_setzero_si512();
      const __m512i v = _mm512_or_si512(l, _mm512_maskz_slli_epi32(0xFFFF, h, 16));
      _mm512_storeu_si512(dst + t * P, v);
      mx = _mm512_max_epu16(mx, _mm512_abs_epi16(v));
    }
    alignas(64) uint16_t lanes[32];
    _mm512_store_si512(lanes, mx);
    return *std::max_element(lanes, lanes + 32);
  }
  const __mmask8 m = static_cast<__mmask8>((1u << rows) - 1u);
  __m256i mx = _mm256_setzero_si256();
  for (int t = 0; t < pairs; ++t) {
    const int16_t* lo = M + static_cast<size_t>(2 * t) * n + r0;
    const __m256i l = _mm256_maskz_cvtepu16_epi32(0xFF, _mm_maskz_loadu_epi16(m, lo));
    const __m256i h = 2 * t + 1 < k ? _mm256_maskz_cvtepu16_epi32(0xFF, _mm_maskz_loadu_epi16(m, lo + n))
                                    : _mm256_setzero_si256();
    const __m256i v = _mm256_or_si256(l, _mm256_maskz_slli_epi32(0xFF, h, 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + t * P), v);
    mx = _mm256_max_epu16(mx, _mm256_abs_epi16(v));
  }
  alignas(32) uint16_t lanes[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), mx);
  return *std::max_element(lanes, lanes + 16);
}

// 32 x 8 block of C at (i, j) += sum over the pairs of a_t b_t', where the
// panels a0, a1 hold rows i..i+31 and the panel b rows j..j+7; clipped to n.
// The int32 sums are exact (the caller bounds the pairs); they are added to
// C as doubles.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) void micro32x8(
    const int32_t* a0, const int32_t* a1, const int32_t* b, int pairs, double* C, int n, int i, int j) {
  // Sixteen named sums, added to in place: GCC 12 keeps arrays of them, or
  // the intrinsic's results, in memory or copies them every step.
  __m512i s00 = _mm512_setzero_si512(), s01 = _mm512_setzero_si512(), s02 = _mm512_setzero_si512(),
          s03 = _mm512_setzero_si512(), s10 = _mm512_setzero_si512(), s11 = _mm512_setzero_si512(),
          s12 = _mm512_setzero_si512(), s13 = _mm512_setzero_si512();
  __m512i s04 = _mm512_setzero_si512(), s05 = _mm512_setzero_si512(), s06 = _mm512_setzero_si512(),
          s07 = _mm512_setzero_si512(), s14 = _mm512_setzero_si512(), s15 = _mm512_setzero_si512(),
          s16 = _mm512_setzero_si512(), s17 = _mm512_setzero_si512();
  for (int t = 0; t < pairs; ++t) {
    const __m512i x0 = _mm512_loadu_si512(a0 + t * kIPanel), x1 = _mm512_loadu_si512(a1 + t * kIPanel);
    const int32_t* pb = b + t * 8;
    __m512i bb;
    bb = _mm512_set1_epi32(pb[0]);
    asm("vpdpwssd %[b], %[x], %[s]" : [s] "+v"(s00) : [x] "v"(x0), [b] "v"(bb));
    asm("vpdpwssd %[b], %[x], %[s]" : [s] "+v"(s10) : [x] "v"(x1), [b] "v"(bb));
    bb = _mm512_set1_epi32(pb[1]);
    asm("vpdpwssd %[b], %[x], %[s]" : [s] "+v"(s01) : [x] "v"(x0), [b] "v"(bb));
    asm("vpdpwssd %[b], %[x], %[s]" : [s] "+v"(s11) : [x] "v"(x1), [b] "v"(bb));
    bb = _mm512_set1_epi32(pb[2]);
    asm("vpdpwssd %[b], %[x], %[s]" : [s] "+v"(s02) : [x] "v"(x0), [b] "v"(bb));
    asm("vpdpwssd %[b], %[x], %[s]" : [s] "+v"(s12) : [x] "v"(x1), [b] "v"(bb));
    bb = _mm512_set1_epi32(pb[3]);
    asm("vpdpwssd %[b], %[x], %[s]" : [s] "+v"(s03) : [x] "v"(x0), [b] "v"(bb));
    asm("vpdpwssd %[b], %[x], %[s]" : [s] "+v"(s13) : [x] "v"(x1), [b] "v"(bb));
    bb = _mm512_set1_epi32(pb[4]);
    asm("vpdpwssd %[b], %[x], %[s]" : [s] "+v"(s04) : [x] "v"(x0), [b] "v"(bb));
    asm("vpdpwssd %[b], %[x], %[s]" : [s] "+v"(s14) : [x] "v"(x1), [b] "v"(bb));
    bb = _mm512_set1_epi32(pb[5]);
    asm("vpdpwssd %[b], %[x], %[s]" : [s] "+v"(s05) : [x] "v"(x0), [b] "v"(bb));
    asm("vpdpwssd %[b], %[x], %[s]" : [s] "+v"(s15) : [x] "v"(x1), [b] "v"(bb));
    bb = _mm512_set1_epi32(pb[6]);
    asm("vpdpwssd %[b], %[x], %[s]" : [s] "+v"(s06) : [x] "v"(x0), [b] "v"(bb));
    asm("vpdpwssd %[b], %[x], %[s]" : [s] "+v"(s16) : [x] "v"(x1), [b] "v"(bb));
    bb = _mm512_set1_epi32(pb[7]);
    asm("vpdpwssd %[b], %[x], %[s]" : [s] "+v"(s07) : [x] "v"(x0), [b] "v"(bb));
    asm("vpdpwssd %[b], %[x], %[s]" : [s] "+v"(s17) : [x] "v"(x1), [b] "v"(bb));
  }
  const __m512i c0[8] = {s00, s01, s02, s03, s04, s05, s06, s07};
  const __m512i c1[8] = {s10, s11, s12, s13, s14, s15, s16, s17};
  alignas(64) int32_t t[8][kIRows];
  for (int c = 0; c < 8; ++c) {
    _mm512_store_si512(t[c], c0[c]);
    _mm512_store_si512(t[c] + 16, c1[c]);
  }
  if (i + kIRows <= n && j + 8 <= n) {
    for (int c = 0; c < 8; ++c) {
      double* dst = C + static_cast<size_t>(j + c) * n + i;
      for (int h = 0; h < kIRows; h += 8) {
        const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(t[c] + h));
        _mm512_storeu_pd(dst + h, _mm512_add_pd(_mm512_loadu_pd(dst + h), _mm512_maskz_cvtepi32_pd(0xFF, v)));
      }
    }
    return;
  }
  const int rows = std::min(kIRows, n - i), cols = std::min(8, n - j);
  for (int c = 0; c < cols; ++c) {
    double* dst = C + static_cast<size_t>(j + c) * n + i;
    for (int r = 0; r < rows; ++r) dst[r] += t[c][r];
  }
}

// The tiles of the lower triangle: kTileRows x kTileCols blocks of C, one
// thread each. A tile streams its rows' W panels and its columns' Y panels
// once per call from the shared packing, a pass of at most maxPairs pairs
// at a time with a 32-row W block held in L1.
constexpr int kTileRows = 64, kTileCols = 128;

__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) void gemmVnni(const int16_t* W,
                                                                              const int16_t* Y, int n, int k,
                                                                              double* C, GramPack& pack,
                                                                              int threads) {
  const int pairs = (k + 1) / 2;
  const int wPanels = (n + kIRows - 1) / kIRows * 2;  // the micro kernel reads them in twos
  const int yPanels = (n + 7) / 8;
  const size_t wSize = static_cast<size_t>(wPanels) * kIPanel * pairs;
  pack.packed.resize(wSize + static_cast<size_t>(yPanels) * 8 * pairs);
  int32_t* pw = pack.packed.data();
  int32_t* py = pw + wSize;
  std::vector<std::pair<int, int>> tiles;  // (first row, first column)
  for (int r0 = (n - 1) / kTileRows * kTileRows; r0 >= 0; r0 -= kTileRows)
    for (int c0 = 0; c0 < std::min(n, r0 + kTileRows); c0 += kTileCols) tiles.emplace_back(r0, c0);
  const int nTiles = static_cast<int>(tiles.size());
  int mw = 0, my = 0, maxPairs = 1;
#pragma omp parallel num_threads(threads) if (threads > 1 && !omp_in_parallel())
  {
#pragma omp for schedule(static) reduction(max : mw, my)
    for (int p = 0; p < wPanels + yPanels; ++p) {
      if (p < wPanels)
        mw =
            std::max(mw, packPairPanel<16>(W, n, k, p, pairs, pw + static_cast<size_t>(p) * kIPanel * pairs));
      else
        my = std::max(my, packPairPanel<8>(Y, n, k, p - wPanels, pairs,
                                           py + static_cast<size_t>(p - wPanels) * 8 * pairs));
    }
#pragma omp single
    {
      // The int32 sums of a pass must not overflow: a pair adds at most
      // 2 max|W| max|Y|.
      const long long perPair = 2LL * std::max(mw, 1) * std::max(my, 1);
      maxPairs = static_cast<int>(std::clamp<long long>(INT32_MAX / perPair, 1, kIMaxPairs));
    }
#pragma omp for schedule(dynamic, 1)
    for (int ti = 0; ti < nTiles; ++ti) {
      const int r0 = tiles[ti].first, c0 = tiles[ti].second;
      const int r1 = std::min(n, r0 + kTileRows), c1 = std::min(n, c0 + kTileCols);
      for (int t0 = 0; t0 < pairs; t0 += maxPairs) {
        const int len = std::min(maxPairs, pairs - t0);
        for (int i = r0; i < r1; i += kIRows) {
          const int32_t* a0 = pw + (static_cast<size_t>(i / kIPanel) * pairs + t0) * kIPanel;
          const int32_t* a1 = a0 + static_cast<size_t>(pairs) * kIPanel;
          const int jEnd = std::min(c1, i + kIRows);
          for (int j = c0; j < jEnd; j += 8)
            micro32x8(a0, a1, py + (static_cast<size_t>(j / 8) * pairs + t0) * 8, len, C, n, i, j);
        }
      }
    }
  }
}

// Eigen's product on the columns converted to double, a chunk at a time.
void gemmPortable(const int16_t* W, const int16_t* Y, int n, int k, int i0, int i1, double* C,
                  std::vector<double>& pack) {
  const int chunk = std::min(k, kChunk), h = i1 - i0;
  pack.resize(2 * static_cast<size_t>(n) * chunk);
  Eigen::Map<Eigen::MatrixXd> c(C, n, n);
  for (int k0 = 0; k0 < k; k0 += chunk) {
    const int kn = std::min(chunk, k - k0);
    const size_t m = static_cast<size_t>(n) * kn, off = static_cast<size_t>(n) * k0;
    for (size_t e = 0; e < m; ++e) {
      pack[e] = W[off + e];
      pack[m + e] = Y[off + e];
    }
    Eigen::Map<const Eigen::MatrixXd> w(pack.data(), n, kn), y(pack.data() + m, n, kn);
    if (i0 > 0) c.block(i0, 0, h, i0).noalias() += w.middleRows(i0, h) * y.topRows(i0).transpose();
    c.block(i0, i0, h, h).triangularView<Eigen::Lower>() +=
        w.middleRows(i0, h) * y.middleRows(i0, h).transpose();
  }
}

}  // namespace

int gramSimdLevel() { return std::min(g_cap.load(), cpuLevel()); }

int setGramSimdLevel(int cap) { return g_cap.exchange(cap); }

void gemmUpdateLower(const int16_t* W, const int16_t* Y, int n, int k, double* C, GramPack& pack,
                     int threads) {
  if (k <= 0 || n <= 0) return;
  const int level = gramSimdLevel();
  if (level == 3) {
    gemmVnni(W, Y, n, k, C, pack, threads);
    return;
  }
  // The double kernels: blocks of 64 rows, the longest first, each thread
  // packing its own chunks.
  constexpr int kRows = 64;
  const int nBlocks = (n + kRows - 1) / kRows;
  const int team = std::max(1, std::min(threads, nBlocks));
  if (pack.perThread.size() < static_cast<size_t>(team)) pack.perThread.resize(team);
  std::exception_ptr err;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1 && !omp_in_parallel())
  for (int b = 0; b < nBlocks; ++b) {
    const int i0 = (nBlocks - 1 - b) * kRows, i1 = std::min(n, i0 + kRows);
    std::vector<double>& buf = pack.perThread[omp_get_thread_num()];
    try {
      if (level == 2)
        gemmAvx512(W, Y, n, k, i0, i1, C, buf);
      else if (level == 1)
        gemmAvx2(W, Y, n, k, i0, i1, C, buf);
      else
        gemmPortable(W, Y, n, k, i0, i1, C, buf);
    } catch (...) {
#pragma omp critical(vl_gram_err)
      if (!err) err = std::current_exception();
    }
  }
  if (err) std::rethrow_exception(err);
}

}  // namespace vl
