#include "vldeblurcv/gramupdate.h"

#include <immintrin.h>
#include <omp.h>
#include <sys/mman.h>

#include <Eigen/Core>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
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

// Largest magnitude of the 16 (or 8) int16 of v.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline uint16_t maxAbs16(__m256i v) {
  alignas(32) uint16_t lanes[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_abs_epi16(v));
  return *std::max_element(lanes, lanes + 16);
}
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline uint16_t maxAbs8(__m128i v) {
  alignas(16) uint16_t lanes[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_abs_epi16(v));
  return *std::max_element(lanes, lanes + 8);
}

// The integer kernel's layout: W in panels of 16 rows, Y in panels of 8
// rows, each holding the column pairs (2t, 2t + 1) of its rows, pair after
// pair (`cap` pairs per panel), every row as one int32 with column 2t in its
// low and 2t + 1 in its high half; rows past n are zeros. A column writes
// only its own halves (masked stores), so columns may be set concurrently.
// Returns the column's largest magnitude.
template <int P>
__attribute__((target("avx512f,avx512bw,avx512vl"))) int packColumn(const int16_t* col, int n, int j, int cap,
                                                                    int32_t* out) {
  const int t = j / 2, hi = j % 2, panels = (n + P - 1) / P;
  int mx = 0;
  for (int p = 0; p < panels; ++p) {
    const int rows = std::min(P, n - p * P);
    int16_t* dst = reinterpret_cast<int16_t*>(out + (static_cast<size_t>(p) * cap + t) * P);
    if constexpr (P == 16) {
      // (The zero-masked forms: every lane is written.)
      const __m256i v = _mm256_maskz_loadu_epi16(static_cast<__mmask16>((1u << rows) - 1u), col + p * P);
      mx = std::max(mx, static_cast<int>(maxAbs16(v)));
      __m512i w = _mm512_maskz_cvtepu16_epi32(0xFFFF, v);
      if (hi) w = _mm512_maskz_slli_epi32(0xFFFF, w, 16);
      _mm512_mask_storeu_epi16(dst, hi ? 0xAAAAAAAAu : 0x55555555u, w);
    } else {
      const __m128i v = _mm_maskz_loadu_epi16(static_cast<__mmask8>((1u << rows) - 1u), col + p * P);
      mx = std::max(mx, static_cast<int>(maxAbs8(v)));
      __m256i w = _mm256_maskz_cvtepu16_epi32(0xFF, v);
      if (hi) w = _mm256_maskz_slli_epi32(0xFF, w, 16);
      _mm256_mask_storeu_epi16(dst, hi ? 0xAAAAu : 0x5555u, w);
    }
  }
  return mx;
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
// once per batch, a pass of at most maxPairs pairs at a time with a 32-row
// W block held in L1.
constexpr int kTileRows = 64, kTileCols = 128;

__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) void vnniTile(const int32_t* pw,
                                                                              const int32_t* py, int cap,
                                                                              int pairs, int maxPairs, int n,
                                                                              int r0, int c0, double* C) {
  const int r1 = std::min(n, r0 + kTileRows), c1 = std::min(n, c0 + kTileCols);
  for (int t0 = 0; t0 < pairs; t0 += maxPairs) {
    const int len = std::min(maxPairs, pairs - t0);
    for (int i = r0; i < r1; i += kIRows) {
      const int32_t* a0 = pw + (static_cast<size_t>(i / kIPanel) * cap + t0) * kIPanel;
      const int32_t* a1 = a0 + static_cast<size_t>(cap) * kIPanel;
      const int jEnd = std::min(c1, i + kIRows);
      for (int j = c0; j < jEnd; j += 8)
        micro32x8(a0, a1, py + (static_cast<size_t>(j / 8) * cap + t0) * 8, len, C, n, i, j);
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

HugeInts::~HugeInts() { std::free(m_p); }

void HugeInts::assign(size_t count) {
  constexpr size_t kHuge = size_t{1} << 21;
  std::free(m_p);
  m_p = nullptr;
  const size_t bytes = (std::max<size_t>(count, 1) * sizeof(int32_t) + kHuge - 1) / kHuge * kHuge;
  void* p = nullptr;
  if (posix_memalign(&p, kHuge, bytes) != 0) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without it the pages are 4 KB
#endif
  std::memset(p, 0, bytes);
  m_p = static_cast<int32_t*>(p);
}

int gramSimdLevel() { return std::min(g_cap.load(), cpuLevel()); }

int setGramSimdLevel(int cap) { return g_cap.exchange(cap); }

namespace {
constexpr int kRowBlock = 64;  // rows per work item of the double kernels
}  // namespace

void GramBatch::reserve(int n, int maxColumns, int threads) {
  const int level = gramSimdLevel();
  n = std::max(n, 1);
  maxColumns = std::max(maxColumns, 2);
  threads = std::max(threads, 1);
  // The same layout again keeps the storage (and its pages).
  if (level == m_level && n == m_n && maxColumns == m_max && threads <= m_threads) return;
  m_level = level;
  m_n = n;
  m_max = maxColumns;
  m_threads = threads;
  if (m_level == 3) {
    m_cap = (m_max + 1) / 2;
    // The micro kernel reads W panels in twos.
    const int wPanels = (m_n + kIRows - 1) / kIRows * 2, yPanels = (m_n + 7) / 8;
    m_pw.assign(static_cast<size_t>(wPanels) * kIPanel * m_cap);
    m_py.assign(static_cast<size_t>(yPanels) * 8 * m_cap);
    m_maxW.assign(m_max, 0);
    m_maxY.assign(m_max, 0);
    m_tiles.clear();
    for (int r0 = (m_n - 1) / kTileRows * kTileRows; r0 >= 0; r0 -= kTileRows)
      for (int c0 = 0; c0 < std::min(m_n, r0 + kTileRows); c0 += kTileCols) m_tiles.emplace_back(r0, c0);
    return;
  }
  m_w.assign(static_cast<size_t>(m_n) * m_max, 0);
  m_y.assign(static_cast<size_t>(m_n) * m_max, 0);
  // The largest packing of a row block: its rows and the columns up to
  // the block's end, kChunk at a time (or both operands for the portable
  // product).
  const size_t work = std::max<size_t>(static_cast<size_t>(kRowBlock + m_n + 2 * kPanel16) * kChunk,
                                       2 * static_cast<size_t>(m_n) * kChunk);
  m_work.assign(threads, std::vector<double>(work));
}

void GramBatch::setColumn(int j, const int16_t* w, const int16_t* y) {
  if (m_level == 3) {
    m_maxW[j] = static_cast<uint16_t>(packColumn<kIPanel>(w, m_n, j, m_cap, m_pw.data()));
    m_maxY[j] = static_cast<uint16_t>(packColumn<8>(y, m_n, j, m_cap, m_py.data()));
    return;
  }
  std::copy(w, w + m_n, m_w.begin() + static_cast<size_t>(j) * m_n);
  std::copy(y, y + m_n, m_y.begin() + static_cast<size_t>(j) * m_n);
}

void GramBatch::addTo(double* C, int k) {
  const int n = m_n;
  if (m_level == 3) {
    const int pairs = (k + 1) / 2;
    if (k % 2) {
      // The unset half of the last pair holds an earlier batch's column: a
      // zero Y half makes its products zero.
#pragma omp for schedule(static)
      for (int p = 0; p < (n + 7) / 8; ++p) {
        int16_t* d = reinterpret_cast<int16_t*>(m_py.data() + (static_cast<size_t>(p) * m_cap + k / 2) * 8);
        for (int r = 0; r < 8; ++r) d[2 * r + 1] = 0;
      }
    }
    // The int32 sums of a pass must not overflow: a pair adds at most
    // 2 max|W| max|Y|.
    const int mw = k > 0 ? *std::max_element(m_maxW.begin(), m_maxW.begin() + k) : 0;
    const int my = k > 0 ? *std::max_element(m_maxY.begin(), m_maxY.begin() + k) : 0;
    const long long perPair = 2LL * std::max(mw, 1) * std::max(my, 1);
    const int maxPairs = static_cast<int>(std::clamp<long long>(INT32_MAX / perPair, 1, kIMaxPairs));
    const int nTiles = k > 0 ? static_cast<int>(m_tiles.size()) : 0;
#pragma omp for schedule(dynamic, 1)
    for (int ti = 0; ti < nTiles; ++ti)
      vnniTile(m_pw.data(), m_py.data(), m_cap, pairs, maxPairs, n, m_tiles[ti].first, m_tiles[ti].second, C);
    return;
  }
  // The double kernels: blocks of rows, the longest first, each thread
  // packing its own chunks.
  const int nBlocks = k > 0 ? (n + kRowBlock - 1) / kRowBlock : 0;
  const int16_t* W = m_w.data();
  const int16_t* Y = m_y.data();
#pragma omp for schedule(dynamic, 1)
  for (int b = 0; b < nBlocks; ++b) {
    const int i0 = (nBlocks - 1 - b) * kRowBlock, i1 = std::min(n, i0 + kRowBlock);
    std::vector<double>& buf = m_work[omp_get_thread_num()];
    if (m_level == 2)
      gemmAvx512(W, Y, n, k, i0, i1, C, buf);
    else if (m_level == 1)
      gemmAvx2(W, Y, n, k, i0, i1, C, buf);
    else
      gemmPortable(W, Y, n, k, i0, i1, C, buf);
  }
}

}  // namespace vl
