#include "vldeblurcv/gramupdate.h"

#include <cpuid.h>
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

constexpr int kChunk = 256;  // columns per conversion pass of the portable product

constexpr int kIPanel = 16;  // rows per W panel of the AVX-512 kernel (one vector of int32)
constexpr int kIRows = 32;   // rows of C per AVX-512 micro kernel (two panels)
constexpr int kAPanel = 8;   // rows per W panel of the AVX2 kernels (one vector of int32)
constexpr int kAYPanel = 4;  // rows per Y panel of the AVX2 kernels (the columns of a micro kernel)
constexpr int kARows = 16;   // rows of C per AVX2 micro kernel (two panels)
// Column pairs per pass of the integer kernel: the int32 sums of 8-bit
// windows times the solver's combinations (at most 57 x 255) allow 289.
constexpr int kIMaxPairs = 256;

std::atomic<int> g_cap{3};

// AVX-VNNI: CPUID leaf 7, sub-leaf 1, EAX bit 4. Read directly, because not
// every compiler's __builtin_cpu_supports knows the feature (clang 14 does
// not); the AVX2 test beside it covers the operating system's YMM state.
bool cpuHasAvxVnni() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 4)) != 0;
}

// Whether the processor runs the kernel of a level. The levels are not
// nested: a processor with AVX-512 VNNI need not have AVX-VNNI.
bool cpuHas(int level) {
  static const bool has[4] = {
      true,
      static_cast<bool>(__builtin_cpu_supports("avx2")),
      __builtin_cpu_supports("avx2") && cpuHasAvxVnni(),
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni"),
  };
  return level >= 0 && level <= 3 && has[level];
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

// The AVX2 kernels' layout: as the AVX-512 one, with W in panels of 8 rows
// and Y in panels of 4 rows. Without 16-bit masked stores each sample is
// stored alone, into its own half, so columns may still be set concurrently.
// Returns the column's largest magnitude.
template <int P>
int packColumnScalar(const int16_t* col, int n, int j, int cap, int32_t* out) {
  const int t = j / 2, hi = j % 2, panels = (n + P - 1) / P;
  int mx = 0;
  for (int p = 0; p < panels; ++p) {
    int16_t* dst = reinterpret_cast<int16_t*>(out + (static_cast<size_t>(p) * cap + t) * P) + hi;
    const int16_t* src = col + p * P;
    const int rows = std::min(P, n - p * P);
    for (int r = 0; r < rows; ++r) {
      dst[2 * r] = src[r];
      mx = std::max(mx, std::abs(static_cast<int>(src[r])));
    }
    for (int r = rows; r < P; ++r) dst[2 * r] = 0;
  }
  return mx;
}

// Columns 2t and 2t + 1 of the AVX2 layout at once: c0 and c1 interleaved sample by sample into whole int32 pairs,
// zeros past n. The largest magnitudes go to max0 and max1.
template <int P>
__attribute__((target("avx2"))) void packPairAvx2(const int16_t* c0, const int16_t* c1, int n, int t, int cap,
                                                  int32_t* out, int* max0, int* max1) {
  static_assert(P == 8 || P == 4, "panels of 8 or 4 rows");
  const int full = n / P, panels = (n + P - 1) / P;
  __m128i m0 = _mm_setzero_si128(), m1 = _mm_setzero_si128();
  alignas(16) int16_t last0[8] = {}, last1[8] = {};
  for (int p = 0; p < panels; ++p) {
    const int16_t* a = c0 + p * P;
    const int16_t* b = c1 + p * P;
    if (p == full) {
      // The partial last panel: its rows past n are zeros.
      std::copy(a, a + (n - p * P), last0);
      std::copy(b, b + (n - p * P), last1);
      a = last0;
      b = last1;
    }
    int32_t* dst = out + (static_cast<size_t>(p) * cap + t) * P;
    if constexpr (P == 8) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
      m0 = _mm_max_epu16(m0, _mm_abs_epi16(va));
      m1 = _mm_max_epu16(m1, _mm_abs_epi16(vb));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                          _mm256_set_m128i(_mm_unpackhi_epi16(va, vb), _mm_unpacklo_epi16(va, vb)));
    } else {
      const __m128i va = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
      const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b));
      m0 = _mm_max_epu16(m0, _mm_abs_epi16(va));
      m1 = _mm_max_epu16(m1, _mm_abs_epi16(vb));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi16(va, vb));
    }
  }
  alignas(16) uint16_t l0[8], l1[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(l0), m0);
  _mm_store_si128(reinterpret_cast<__m128i*>(l1), m1);
  *max0 = *std::max_element(l0, l0 + 8);
  *max1 = *std::max_element(l1, l1 + 8);
}

// s += the pair products of x and b: vpdpwssd (AVX-VNNI, VEX-encoded) or
// vpmaddwd and vpaddd. Both add exact int32 sums (the caller bounds them).
template <bool Vnni>
__attribute__((target("avx2"), always_inline)) inline void pairDot(__m256i& s, __m256i x, __m256i b) {
  if constexpr (Vnni)
    asm("%{vex%} vpdpwssd %[b], %[x], %[s]" : [s] "+x"(s) : [x] "x"(x), [b] "x"(b));
  else
    s = _mm256_add_epi32(s, _mm256_madd_epi16(x, b));
}

// 16 x 4 block of C at (i, j) += sum over the pairs of a_t b_t', where the
// panels a0, a1 hold rows i..i+15 and the panel b rows j..j+3; clipped to n.
template <bool Vnni>
__attribute__((target("avx2"))) void micro16x4(const int32_t* a0, const int32_t* a1, const int32_t* b,
                                               int pairs, double* C, int n, int i, int j) {
  __m256i s00 = _mm256_setzero_si256(), s01 = _mm256_setzero_si256(), s02 = _mm256_setzero_si256(),
          s03 = _mm256_setzero_si256(), s10 = _mm256_setzero_si256(), s11 = _mm256_setzero_si256(),
          s12 = _mm256_setzero_si256(), s13 = _mm256_setzero_si256();
  for (int t = 0; t < pairs; ++t) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a0 + t * kAPanel));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a1 + t * kAPanel));
    const int32_t* pb = b + t * kAYPanel;
    __m256i bb = _mm256_set1_epi32(pb[0]);
    pairDot<Vnni>(s00, x0, bb);
    pairDot<Vnni>(s10, x1, bb);
    bb = _mm256_set1_epi32(pb[1]);
    pairDot<Vnni>(s01, x0, bb);
    pairDot<Vnni>(s11, x1, bb);
    bb = _mm256_set1_epi32(pb[2]);
    pairDot<Vnni>(s02, x0, bb);
    pairDot<Vnni>(s12, x1, bb);
    bb = _mm256_set1_epi32(pb[3]);
    pairDot<Vnni>(s03, x0, bb);
    pairDot<Vnni>(s13, x1, bb);
  }
  const __m256i c0[4] = {s00, s01, s02, s03};
  const __m256i c1[4] = {s10, s11, s12, s13};
  alignas(32) int32_t t[4][kARows];
  for (int c = 0; c < 4; ++c) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(t[c]), c0[c]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(t[c] + 8), c1[c]);
  }
  if (i + kARows <= n && j + 4 <= n) {
    for (int c = 0; c < 4; ++c) {
      double* dst = C + static_cast<size_t>(j + c) * n + i;
      for (int h = 0; h < kARows; h += 4) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(t[c] + h));
        _mm256_storeu_pd(dst + h, _mm256_add_pd(_mm256_loadu_pd(dst + h), _mm256_cvtepi32_pd(v)));
      }
    }
    return;
  }
  const int rows = std::min(kARows, n - i), cols = std::min(4, n - j);
  for (int c = 0; c < cols; ++c) {
    double* dst = C + static_cast<size_t>(j + c) * n + i;
    for (int r = 0; r < rows; ++r) dst[r] += t[c][r];
  }
}

template <bool Vnni>
__attribute__((target("avx2"))) void avx2Tile(const int32_t* pw, const int32_t* py, int cap, int pairs,
                                              int maxPairs, int n, int r0, int c0, double* C) {
  const int r1 = std::min(n, r0 + kTileRows), c1 = std::min(n, c0 + kTileCols);
  for (int t0 = 0; t0 < pairs; t0 += maxPairs) {
    const int len = std::min(maxPairs, pairs - t0);
    for (int i = r0; i < r1; i += kARows) {
      const int32_t* a0 = pw + (static_cast<size_t>(i / kAPanel) * cap + t0) * kAPanel;
      const int32_t* a1 = a0 + static_cast<size_t>(cap) * kAPanel;
      const int jEnd = std::min(c1, i + kARows);
      for (int j = c0; j < jEnd; j += 4)
        micro16x4<Vnni>(a0, a1, py + (static_cast<size_t>(j / kAYPanel) * cap + t0) * kAYPanel, len, C, n, i,
                        j);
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

// A column of zeros of at least n samples, one per thread.
const int16_t* zeroColumn(size_t n) {
  thread_local std::vector<int16_t> zeros;
  if (zeros.size() < n) zeros.assign(n, 0);
  return zeros.data();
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

int gramSimdLevel() {
  int level = std::min(g_cap.load(), 3);
  while (level > 0 && !cpuHas(level)) --level;
  return std::max(level, 0);
}

int setGramSimdLevel(int cap) { return g_cap.exchange(cap); }

namespace {
constexpr int kRowBlock = 64;  // rows per work item of the portable product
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
  if (m_level >= 1) {
    m_cap = (m_max + 1) / 2;
    // The micro kernels read W panels in twos.
    const int wPanel = m_level == 3 ? kIPanel : kAPanel, yPanel = m_level == 3 ? 8 : kAYPanel;
    const int wPanels = (m_n + 2 * wPanel - 1) / (2 * wPanel) * 2, yPanels = (m_n + yPanel - 1) / yPanel;
    m_pw.assign(static_cast<size_t>(wPanels) * wPanel * m_cap);
    m_py.assign(static_cast<size_t>(yPanels) * yPanel * m_cap);
    m_maxW.assign(m_max, 0);
    m_maxY.assign(m_max, 0);
    m_tiles.clear();
    for (int r0 = (m_n - 1) / kTileRows * kTileRows; r0 >= 0; r0 -= kTileRows)
      for (int c0 = 0; c0 < std::min(m_n, r0 + kTileRows); c0 += kTileCols) m_tiles.emplace_back(r0, c0);
    return;
  }
  m_w.assign(static_cast<size_t>(m_n) * m_max, 0);
  m_y.assign(static_cast<size_t>(m_n) * m_max, 0);
  // Both operands of a chunk, converted to double.
  m_work.assign(threads, std::vector<double>(2 * static_cast<size_t>(m_n) * kChunk));
}

void GramBatch::setColumn(int j, const int16_t* w, const int16_t* y) {
  if (m_level == 3) {
    m_maxW[j] = static_cast<uint16_t>(packColumn<kIPanel>(w, m_n, j, m_cap, m_pw.data()));
    m_maxY[j] = static_cast<uint16_t>(packColumn<8>(y, m_n, j, m_cap, m_py.data()));
    return;
  }
  if (m_level >= 1) {
    m_maxW[j] = static_cast<uint16_t>(packColumnScalar<kAPanel>(w, m_n, j, m_cap, m_pw.data()));
    m_maxY[j] = static_cast<uint16_t>(packColumnScalar<kAYPanel>(y, m_n, j, m_cap, m_py.data()));
    return;
  }
  std::copy(w, w + m_n, m_w.begin() + static_cast<size_t>(j) * m_n);
  std::copy(y, y + m_n, m_y.begin() + static_cast<size_t>(j) * m_n);
}

void GramBatch::setColumnPair(int j, const int16_t* w0, const int16_t* y0, const int16_t* w1,
                              const int16_t* y1) {
  if (!w1) w1 = y1 = zeroColumn(static_cast<size_t>(m_n));
  if (m_level == 1 || m_level == 2) {
    int mw0 = 0, mw1 = 0, my0 = 0, my1 = 0;
    packPairAvx2<kAPanel>(w0, w1, m_n, j / 2, m_cap, m_pw.data(), &mw0, &mw1);
    packPairAvx2<kAYPanel>(y0, y1, m_n, j / 2, m_cap, m_py.data(), &my0, &my1);
    m_maxW[j] = static_cast<uint16_t>(mw0);
    m_maxY[j] = static_cast<uint16_t>(my0);
    if (j + 1 < m_max) {
      m_maxW[j + 1] = static_cast<uint16_t>(mw1);
      m_maxY[j + 1] = static_cast<uint16_t>(my1);
    }
    return;
  }
  setColumn(j, w0, y0);
  if (j + 1 < m_max) setColumn(j + 1, w1, y1);
}

int GramBatch::yPanels() const {
  const int yPanel = m_level == 3 ? 8 : kAYPanel;
  return (m_n + yPanel - 1) / yPanel;
}

void GramBatch::clearHalf(int k, int p) {
  // The unset half of the last pair of an odd batch holds an earlier
  // batch's column: a zero Y half makes its products zero.
  const int yPanel = m_level == 3 ? 8 : kAYPanel;
  int16_t* d = reinterpret_cast<int16_t*>(m_py.data() + (static_cast<size_t>(p) * m_cap + k / 2) * yPanel);
  for (int r = 0; r < yPanel; ++r) d[2 * r + 1] = 0;
}

int GramBatch::passLength(int k) const {
  if (m_level < 1) return 0;
  // The int32 sums of a pass must not overflow: a pair adds at most
  // 2 max|W| max|Y|. Each pass is flushed into the double sums, so the
  // pass length changes no result.
  const int mw = k > 0 ? *std::max_element(m_maxW.begin(), m_maxW.begin() + k) : 0;
  const int my = k > 0 ? *std::max_element(m_maxY.begin(), m_maxY.begin() + k) : 0;
  const long long perPair = 2LL * std::max(mw, 1) * std::max(my, 1);
  return static_cast<int>(std::clamp<long long>(INT32_MAX / perPair, 1, kIMaxPairs));
}

int GramBatch::items(int k) const {
  if (k <= 0) return 0;
  return m_level >= 1 ? static_cast<int>(m_tiles.size()) : (m_n + kRowBlock - 1) / kRowBlock;
}

void GramBatch::addItem(double* C, int k, int item, int maxPairs, int worker) {
  const int n = m_n;
  if (m_level >= 1) {
    const int pairs = (k + 1) / 2;
    const int r0 = m_tiles[item].first, c0 = m_tiles[item].second;
    if (m_level == 3)
      vnniTile(m_pw.data(), m_py.data(), m_cap, pairs, maxPairs, n, r0, c0, C);
    else if (m_level == 2)
      avx2Tile<true>(m_pw.data(), m_py.data(), m_cap, pairs, maxPairs, n, r0, c0, C);
    else
      avx2Tile<false>(m_pw.data(), m_py.data(), m_cap, pairs, maxPairs, n, r0, c0, C);
    return;
  }
  // The portable product: blocks of rows, the longest first, each thread
  // converting its own chunks.
  const int nBlocks = (n + kRowBlock - 1) / kRowBlock;
  const int i0 = (nBlocks - 1 - item) * kRowBlock, i1 = std::min(n, i0 + kRowBlock);
  gemmPortable(m_w.data(), m_y.data(), n, k, i0, i1, C, m_work[worker]);
}

void GramBatch::addTo(double* C, int k) {
  if (m_level >= 1 && k % 2) {
#pragma omp for schedule(static)
    for (int p = 0; p < yPanels(); ++p) clearHalf(k, p);
  }
  const int maxPairs = passLength(k), nItems = items(k);
#pragma omp for schedule(dynamic, 1)
  for (int i = 0; i < nItems; ++i) addItem(C, k, i, maxPairs, omp_get_thread_num());
}

void GramBatch::addToAlone(double* C, int k) {
  if (m_level >= 1 && k % 2) {
    for (int p = 0; p < yPanels(); ++p) clearHalf(k, p);
  }
  const int maxPairs = passLength(k), nItems = items(k);
  for (int i = 0; i < nItems; ++i) addItem(C, k, i, maxPairs, 0);
}

}  // namespace vl
