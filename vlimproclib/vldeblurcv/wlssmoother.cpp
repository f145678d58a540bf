#include "vldeblurcv/wlssmoother.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "vlutils/libutils.h"

namespace {

// Relative tolerance of the solve on squared residual norms: the residual
// falls to about 0.3% of the starting one. In the contrast stage the
// iteration limit of 20 usually ends the solve first.
constexpr double kSolveTol = 1e-5;

// Samples per reduction chunk (rounded to whole rows).
constexpr int kChunkSamples = 8192;

// Row loops run in parallel only when not already inside a parallel region
// (the contrast stage may run one smoother per thread).
inline bool runParallel(int rows) { return rows > 32 && !omp_in_parallel(); }

float* rowOf(const IMG<float, 1>& img, int y) {
  return reinterpret_cast<float*>(reinterpret_cast<char*>(img.roi) + static_cast<ptrdiff_t>(y) * img.step);
}

// Clamp to [0, 1] (NaN stays NaN).
inline float clamp01(float v) {
  if (v < 0.0f) v = 0.0f;
  if (v > 1.0f) v = 1.0f;
  return v;
}

// Clamps the region of interest to [0, 1] in place.
void clampUnit(IMG<float, 1>& img) {
  const int w = img.roiWidth;
  const int h = img.roiHeight;
  if (w < 1 || h < 1) return;
#pragma omp parallel for schedule(static) if (runParallel(h))
  for (int y = 0; y < h; ++y) {
    float* p = rowOf(img, y);
    for (int x = 0; x < w; ++x) p[x] = clamp01(p[x]);
  }
}

// base^e by repeated squaring; a negative e gives the reciprocal. e = 0 gives
// 1 also for base 0.
double powInt(double base, int e) {
  unsigned m = e < 0 ? 0u - static_cast<unsigned>(e) : static_cast<unsigned>(e);
  double r = 1.0;
  double b = base;
  while (m) {
    if (m & 1u) r *= b;
    b *= b;
    m >>= 1;
  }
  return e < 0 ? 1.0 / r : r;
}

// Sum of n values in a fixed order: four interleaved partial sums, added
// pairwise at the end.
struct Sum4 {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  void add(int i, double v) { s[i & 3] += v; }
  double total() const { return (s[0] + s[1]) + (s[2] + s[3]); }
};

// Sum of the chunks' partial sums, chunk by chunk.
inline double sumChunks(const double* part, int chunks) {
  double s = 0.0;
  for (int c = 0; c < chunks; ++c) s += part[c];
  return s;
}

// out = A v on the rows [y0, y1) of a w x h grid, for the five-point system
// with right couplings H and lower couplings V:
//   (A v)(k) = D(k) v(k) + H(k) v(k+1) + H(k-1) v(k-1) + V(k) v(k+w) + V(k-w) v(k-w),
// D(k) = 1 - H(k) - V(k) - H(k-1) - V(k-w), the terms of missing neighbours
// left out (H(k-1) at a row's first pixel is the previous row's zero
// end-of-row coupling, whose subtraction changes nothing).
inline double diagonal(const double* h, const double* vd, const double* vu, int j, bool left, bool up) {
  double d = 1.0 - h[j] - vd[j];
  if (left) d -= h[j - 1];
  if (up) d -= vu[j];
  return d;
}

template <bool Up, bool Down>
inline __attribute__((always_inline)) void applyRow(const double* H, const double* V, const double* D,
                                                    const double* v, double* out, int k0, int w) {
  const double* __restrict c = v + k0;
  const double* __restrict up = Up ? c - w : nullptr;
  const double* __restrict dn = Down ? c + w : nullptr;
  const double* __restrict h = H + k0;
  const double* __restrict vd = V + k0;
  const double* __restrict vu = Up ? V + k0 - w : nullptr;
  const double* __restrict dg = D + k0;
  double* __restrict o = out + k0;
  auto at = [&](int j, bool left, bool right) {
    double s = dg[j] * c[j];
    if (right) s += h[j] * c[j + 1];
    if (left) s += h[j - 1] * c[j - 1];
    if (Down) s += vd[j] * dn[j];
    if (Up) s += vu[j] * up[j];
    o[j] = s;
  };
  if (w == 1) {
    at(0, false, false);
    return;
  }
  at(0, false, true);
  for (int j = 1; j < w - 1; ++j) {
    double s = dg[j] * c[j];
    s += h[j] * c[j + 1];
    s += h[j - 1] * c[j - 1];
    if (Down) s += vd[j] * dn[j];
    if (Up) s += vu[j] * up[j];
    o[j] = s;
  }
  at(w - 1, true, false);
}

inline __attribute__((always_inline)) void applyRowsT(const double* H, const double* V, const double* D,
                                                      const double* v, double* out, int w, int h, int y0,
                                                      int y1) {
  for (int y = y0; y < y1; ++y) {
    const int k0 = y * w;
    const bool up = y > 0, down = y + 1 < h;
    if (up && down)
      applyRow<true, true>(H, V, D, v, out, k0, w);
    else if (up)
      applyRow<true, false>(H, V, D, v, out, k0, w);
    else if (down)
      applyRow<false, true>(H, V, D, v, out, k0, w);
    else
      applyRow<false, false>(H, V, D, v, out, k0, w);
  }
}

// The solve's chunk kernels, each in a portable and an AVX2 build; the
// processor picks one at load. Sums use four interleaved partial sums
// (element i of a chunk goes to sum i & 3, each added in element order) and
// add them pairwise at the end; the AVX2 kernels keep the four sums in the
// four lanes of a vector and do the same multiplications and additions, so
// both builds give the same bits.
void applyRowsBase(const double* H, const double* V, const double* D, const double* v, double* out, int w,
                   int h, int y0, int y1) {
  applyRowsT(H, V, D, v, out, w, h, y0, y1);
}

double dotBase(const double* a, const double* b, int n) {
  Sum4 s;
  for (int i = 0; i < n; ++i) s.add(i, a[i] * b[i]);
  return s.total();
}

// x += alpha p, r -= alpha q; rr = |r|^2 and rz = r.(D^-1 r) of the new r.
void stepBase(double* x, double* r, const double* p, const double* q, const double* inv, double alpha, int n,
              double& rr, double& rz) {
  Sum4 a, b;
  for (int i = 0; i < n; ++i) {
    x[i] += alpha * p[i];
    r[i] -= alpha * q[i];
    a.add(i, r[i] * r[i]);
    b.add(i, r[i] * (r[i] * inv[i]));
  }
  rr = a.total();
  rz = b.total();
}

// p = D^-1 r + beta p.
void directionBase(double* p, const double* r, const double* inv, double beta, int n) {
  for (int i = 0; i < n; ++i) p[i] = r[i] * inv[i] + beta * p[i];
}

__attribute__((target("avx2"))) void applyRowsAvx2(const double* H, const double* V, const double* D,
                                                   const double* v, double* out, int w, int h, int y0, int y1) {
  applyRowsT(H, V, D, v, out, w, h, y0, y1);
}

// The four lanes of s into the four partial sums.
__attribute__((target("avx2"))) inline void lanesTotal(__m256d s, double* lane) { _mm256_storeu_pd(lane, s); }

__attribute__((target("avx2"))) double dotAvx2(const double* a, const double* b, int n) {
  __m256d s = _mm256_setzero_pd();
  int i = 0;
  for (; i + 4 <= n; i += 4)
    s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i)));
  Sum4 t;
  lanesTotal(s, t.s);
  for (; i < n; ++i) t.add(i, a[i] * b[i]);
  return t.total();
}

__attribute__((target("avx2"))) void stepAvx2(double* x, double* r, const double* p, const double* q,
                                              const double* inv, double alpha, int n, double& rr,
                                              double& rz) {
  const __m256d al = _mm256_set1_pd(alpha);
  __m256d sa = _mm256_setzero_pd(), sb = _mm256_setzero_pd();
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d xv = _mm256_add_pd(_mm256_loadu_pd(x + i), _mm256_mul_pd(al, _mm256_loadu_pd(p + i)));
    const __m256d rv = _mm256_sub_pd(_mm256_loadu_pd(r + i), _mm256_mul_pd(al, _mm256_loadu_pd(q + i)));
    _mm256_storeu_pd(x + i, xv);
    _mm256_storeu_pd(r + i, rv);
    sa = _mm256_add_pd(sa, _mm256_mul_pd(rv, rv));
    sb = _mm256_add_pd(sb, _mm256_mul_pd(rv, _mm256_mul_pd(rv, _mm256_loadu_pd(inv + i))));
  }
  Sum4 a, b;
  lanesTotal(sa, a.s);
  lanesTotal(sb, b.s);
  for (; i < n; ++i) {
    x[i] += alpha * p[i];
    r[i] -= alpha * q[i];
    a.add(i, r[i] * r[i]);
    b.add(i, r[i] * (r[i] * inv[i]));
  }
  rr = a.total();
  rz = b.total();
}

__attribute__((target("avx2"))) void directionAvx2(double* p, const double* r, const double* inv, double beta,
                                                   int n) {
  const __m256d be = _mm256_set1_pd(beta);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d z = _mm256_mul_pd(_mm256_loadu_pd(r + i), _mm256_loadu_pd(inv + i));
    _mm256_storeu_pd(p + i, _mm256_add_pd(z, _mm256_mul_pd(be, _mm256_loadu_pd(p + i))));
  }
  for (; i < n; ++i) p[i] = r[i] * inv[i] + beta * p[i];
}

struct PcgKernels {
  void (*applyRows)(const double*, const double*, const double*, const double*, double*, int, int, int, int);
  double (*dot)(const double*, const double*, int);
  void (*step)(double*, double*, const double*, const double*, const double*, double, int, double&, double&);
  void (*direction)(double*, const double*, const double*, double, int);
};

std::atomic<int> g_simdCap{1};

const PcgKernels& pcgKernels() {
  static const PcgKernels base{applyRowsBase, dotBase, stepBase, directionBase};
  static const PcgKernels avx2{applyRowsAvx2, dotAvx2, stepAvx2, directionAvx2};
  static const bool hasAvx2 = __builtin_cpu_supports("avx2");
  return hasAvx2 && g_simdCap.load(std::memory_order_relaxed) > 0 ? avx2 : base;
}

void applyRows(const double* H, const double* V, const double* D, const double* v, double* out, int w, int h,
               int y0, int y1) {
  pcgKernels().applyRows(H, V, D, v, out, w, h, y0, y1);
}

}  // namespace

int CWLSSmoother::setSimdCap(int cap) { return g_simdCap.exchange(cap); }

CWLSSmoother::CWLSSmoother() : m_eps(static_cast<double>(1e-4f)) {}

void CWLSSmoother::release() {
  m_rhs.release();
  m_solution.release();
  m_r.release();
  m_p.release();
  m_q.release();
  m_couplings.release();
  m_invDiag.release();
  m_diag.release();
  m_partial.release();
  m_width = m_height = m_pixels = 0;
}

int CWLSSmoother::chunkRows() const { return std::max(1, kChunkSamples / std::max(1, m_width)); }

void CWLSSmoother::allocate(int w, int h) {
  if ((w == m_width && h == m_height) || w < 1 || h < 1) return;
  release();
  const long long n = static_cast<long long>(w) * h;
  // Pixel indices are ints, and so are the one-based matrix positions (up to
  // 3n + 1) of the CSR form.
  if (n > (INT_MAX - 1) / 3) throw 120;
  const size_t un = static_cast<size_t>(n);
  const int cr = std::max(1, kChunkSamples / w);
  const size_t chunks = static_cast<size_t>((h + cr - 1) / cr);
  const bool ok = m_rhs.allocate(un) && m_solution.allocate(un) && m_r.allocate(un) && m_p.allocate(un) &&
                  m_q.allocate(un) && m_couplings.allocate(2 * un) && m_invDiag.allocate(un) &&
                  m_diag.allocate(un) && m_partial.allocate(3 * chunks);
  if (!ok) {
    release();
    throw 120;
  }
  m_width = w;
  m_height = h;
  m_pixels = static_cast<int>(n);
  ++m_allocations;
}

int CWLSSmoother::process(IMG<float, 1>& input, IMG<float, 1>& output, IMG<float, 1>& guide, float lambda,
                          float alpha, bool logDomain, int maxIter) {
  const int w = input.roiWidth;
  const int h = input.roiHeight;
  if (w < 1 || h < 1 || maxIter < 1 || output.roiWidth < w || output.roiHeight < h || guide.roiWidth < w ||
      guide.roiHeight < h) {
    clampUnit(input);
    clampUnit(output);
    clampUnit(guide);
    if (w < 1 || h < 1) return 0;
    if (output.roiWidth < w || output.roiHeight < h || guide.roiWidth < w || guide.roiHeight < h)
      throw "CWLSSmoother::process - output or guide smaller than input";
    allocate(w, h);
    return 0;
  }
  allocate(w, h);

  // One pass: clamp the three images in place over the input's size (the
  // output's and the guide's regions beyond it are clamped below), take the
  // guide into the log domain and convert everything to double.
  double* rhs = m_rhs.get();
  double* sol = m_solution.get();
#pragma omp parallel for schedule(static) if (runParallel(h))
  for (int y = 0; y < h; ++y) {
    float* ip = rowOf(input, y);
    float* op = rowOf(output, y);
    float* gp = rowOf(guide, y);
    const size_t base = static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const float i = clamp01(ip[x]);
      const float o = clamp01(op[x]);
      float g = clamp01(gp[x]);
      ip[x] = i;
      op[x] = o;
      if (logDomain) {
        // ln(0.8 g + 0.1) in single precision: [0, 1] maps to [ln 0.1,
        // ln 0.9], so a step between dark values counts more than the same
        // step between bright ones.
        float t = g * 0.8f;
        t = t + 0.1f;
        g = std::log(t);
      }
      gp[x] = g;
      rhs[base + x] = i;
      sol[base + x] = o;
    }
  }
  // Parts of the output's and the guide's regions outside the input's size
  // are only clamped.
  if (output.roiWidth > w || output.roiHeight > h || guide.roiWidth > w || guide.roiHeight > h) {
    for (IMG<float, 1>* img : {&output, &guide}) {
      for (int y = 0; y < img->roiHeight; ++y) {
        float* p = rowOf(*img, y);
        for (int x = y < h ? w : 0; x < img->roiWidth; ++x) p[x] = clamp01(p[x]);
      }
    }
  }

  // The couplings read the transformed guide from its image, converted to
  // double where used.
  buildCouplings(w, h, lambda, alpha, [&guide](int y) -> const float* { return rowOf(guide, y); });

  // A refused or unfinished solve leaves the output as it is (the clamped
  // starting guess) or at the last iterate; either is a usable, if less
  // smooth, base layer.
  if (runPCG(rhs, sol, maxIter, kSolveTol, nullptr) < 0) return 1;

    // Back to single precision, clamped to [0, 1] on the way.
#pragma omp parallel for schedule(static) if (runParallel(h))
  for (int y = 0; y < h; ++y) {
    float* op = rowOf(output, y);
    const size_t base = static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) op[x] = clamp01(static_cast<float>(sol[base + x]));
  }
  return 1;
}

template <class Guide>
void CWLSSmoother::buildCouplings(int w, int h, double lambda, double alpha, const Guide& guideRow) {
  allocate(w, h);
  const int n = m_pixels;
  // The exponent is alpha truncated toward zero: 1.2 acts as 1 and any alpha
  // in (-1, 1) as 0, which gives every pair the same weight.
  const int e = static_cast<int>(alpha);
  double* hc = m_couplings.get();  // H: coupling of k with k + 1
  double* vc = hc + n;             // V: coupling of k with k + w
  double* inv = m_invDiag.get();
  double* diag = m_diag.get();
  const double eps = m_eps;

  // One row of couplings; |d|^1 is |d| itself (1.0 * |d| exactly), so the
  // contrast stage's exponent 1 runs as a plain loop the compiler can
  // vectorise, with the same bits.
  auto rowCouplings = [&](const auto* g, const auto* below, double* hrow, double* vrow) {
    if (e == 1) {
      for (int j = 0; j < w - 1; ++j)
        hrow[j] = -lambda / (std::fabs(static_cast<double>(g[j + 1]) - static_cast<double>(g[j])) + eps);
      if (below)
        for (int j = 0; j < w; ++j)
          vrow[j] = -lambda / (std::fabs(static_cast<double>(below[j]) - static_cast<double>(g[j])) + eps);
    } else {
      for (int j = 0; j < w - 1; ++j)
        hrow[j] =
            -lambda / (powInt(std::fabs(static_cast<double>(g[j + 1]) - static_cast<double>(g[j])), e) + eps);
      if (below)
        for (int j = 0; j < w; ++j)
          vrow[j] = -lambda /
                    (powInt(std::fabs(static_cast<double>(below[j]) - static_cast<double>(g[j])), e) + eps);
    }
    hrow[w - 1] = 0.0;
    if (!below)
      for (int j = 0; j < w; ++j) vrow[j] = 0.0;
  };

#pragma omp parallel if (runParallel(h))
  {
#pragma omp for schedule(static)
    for (int i = 0; i < h; ++i) {
      const int k0 = i * w;
      rowCouplings(guideRow(i), i < h - 1 ? guideRow(i + 1) : nullptr, hc + k0, vc + k0);
    }
    // The Jacobi preconditioner 1 / D, D = 1 plus the pixel's pair weights.
#pragma omp for schedule(static)
    for (int i = 0; i < h; ++i) {
      const int k0 = i * w;
      const double* vu = i > 0 ? vc + k0 - w : nullptr;
      for (int j = 0; j < w; ++j) {
        diag[k0 + j] = diagonal(hc + k0, vc + k0, vu, j, j > 0, i > 0);
        inv[k0 + j] = 1.0 / diag[k0 + j];
      }
    }
  }
}

void CWLSSmoother::buildSystem(int w, int h, double lambda, double alpha, const double* g) {
  if (w < 1 || h < 1) return;
  buildCouplings(w, h, lambda, alpha, [g, w](int y) { return g + static_cast<size_t>(y) * w; });
}

void CWLSSmoother::applySystem(const double* v, double* out) const {
  const int n = m_pixels, w = m_width, h = m_height;
  if (n < 1) return;
  const double* H = m_couplings.get();
#pragma omp parallel for schedule(static) if (runParallel(h))
  for (int y = 0; y < h; ++y) applyRows(H, H + n, m_diag.get(), v, out, w, h, y, y + 1);
}

void CWLSSmoother::assembleCSR(std::vector<double>& values, std::vector<int>& rowIndex,
                               std::vector<int>& columns) const {
  const int n = m_pixels, w = m_width;
  const double* hc = m_couplings.get();
  const double* vc = hc + n;
  values.clear();
  columns.clear();
  rowIndex.assign(static_cast<size_t>(n) + 1, 0);
  for (int k = 0; k < n; ++k) {
    rowIndex[k] = static_cast<int>(values.size()) + 1;
    const int i = k / w, j = k % w;
    values.push_back(diagonal(hc + k - j, vc + k - j, i > 0 ? vc + k - j - w : nullptr, j, j > 0, i > 0));
    columns.push_back(k + 1);
    if (k + 1 < n) {
      values.push_back(hc[k]);
      columns.push_back(k + 2);
    }
    if (k + 1 + w <= n) {
      values.push_back(vc[k]);
      columns.push_back(k + 1 + w);
    }
  }
  rowIndex[n] = static_cast<int>(values.size()) + 1;
}

int CWLSSmoother::solve(const double* b, double* x, int w, int h, double lambda, double alpha,
                        const double* g, int maxIter) {
  if (w < 1 || h < 1) return 1;
  buildSystem(w, h, lambda, alpha, g);
  // A refused solve leaves x at the guess, an unfinished one at its last
  // iterate; the result is not tested.
  if (maxIter < 1) return 1;
  std::vector<double> guess(static_cast<size_t>(m_pixels));
  runPCG(b, x, maxIter, kSolveTol, guess.data());
  return 1;
}

// Textbook Jacobi-preconditioned conjugate gradients, warm-started from x:
//   r = b - A x, z = D^-1 r, p = z; per iteration q = A p, alpha = r.z / p.q,
//   x += alpha p, r -= alpha q, stop when |r|^2 <= tol |r0|^2, else
//   z = D^-1 r, beta = r.z(new) / r.z(old), p = z + beta p.
// z is not stored: D^-1 r is formed (with the same bits) where it is used.
// One parallel region runs the whole solve: each pass is a loop over fixed
// chunks of rows, each chunk writing its partial dot products; after the
// pass every thread adds the partials in chunk order, so every thread takes
// the same decisions and the result does not depend on the thread count.
int CWLSSmoother::runPCG(const double* b, double* x, int maxIter, double tol, double* guess) {
  const int n = m_pixels, w = m_width, h = m_height;
  if (n < 1 || maxIter < 1 || !(tol >= 0.0 && tol < 1.0)) return -1;
  double* r = m_r.get();
  double* p = m_p.get();
  double* q = m_q.get();
  const double* H = m_couplings.get();
  const double* V = H + n;
  const double* inv = m_invDiag.get();
  const double* D = m_diag.get();
  const int cr = chunkRows();
  const int chunks = (h + cr - 1) / cr;
  double* partA = m_partial.get();
  double* partB = partA + chunks;
  double* partC = partB + chunks;
  auto range = [&](int c, int& k0, int& k1) {
    k0 = c * cr * w;
    k1 = std::min(h, (c + 1) * cr) * w;
  };

  const PcgKernels& K = pcgKernels();
  int result = maxIter;
  bool failed = false;
#pragma omp parallel if (runParallel(h))
  {
    // r = b - A x and |r0|^2; keep the guess.
#pragma omp for schedule(static)
    for (int c = 0; c < chunks; ++c) {
      const int y0 = c * cr, y1 = std::min(h, y0 + cr);
      const int k0 = y0 * w, k1 = y1 * w;
      if (guess) std::memcpy(guess + k0, x + k0, sizeof(double) * static_cast<size_t>(k1 - k0));
      applyRows(H, V, D, x, r, w, h, y0, y1);
      Sum4 s;
      for (int k = k0; k < k1; ++k) {
        r[k] = b[k] - r[k];
        s.add(k - k0, r[k] * r[k]);
      }
      partA[c] = s.total();
    }
    const double r0Norm2 = sumChunks(partA, chunks);
    // A non-finite start is refused; a guess that solves the system (to the
    // last representable bit) needs no iteration.
    int done = -1;
    bool broke = false;
    if (!std::isfinite(r0Norm2)) {
      broke = true;
    } else if (r0Norm2 < DBL_MIN) {
      done = 0;
    } else {
      const double stopAt = tol * r0Norm2;
      // p = z = D^-1 r, r.z
#pragma omp for schedule(static)
      for (int c = 0; c < chunks; ++c) {
        int k0, k1;
        range(c, k0, k1);
        Sum4 s;
        for (int k = k0; k < k1; ++k) {
          const double z = r[k] * inv[k];
          p[k] = z;
          s.add(k - k0, r[k] * z);
        }
        partB[c] = s.total();
      }
      double rz = sumChunks(partB, chunks);
      done = maxIter;
      for (int it = 1; it <= maxIter; ++it) {
        // q = A p, p.q
#pragma omp for schedule(static)
        for (int c = 0; c < chunks; ++c) {
          const int y0 = c * cr, y1 = std::min(h, y0 + cr);
          const int k0 = y0 * w, k1 = y1 * w;
          K.applyRows(H, V, D, p, q, w, h, y0, y1);
          partA[c] = K.dot(p + k0, q + k0, k1 - k0);
        }
        const double pq = sumChunks(partA, chunks);
        // A zero or negative curvature (possible only when A is not positive
        // definite) or a non-finite step ends the solve without a NaN result.
        if (!(pq > 0.0) || !std::isfinite(pq) || !std::isfinite(rz)) {
          broke = true;
          break;
        }
        const double alpha = rz / pq;
        // x += alpha p, r -= alpha q, |r|^2, and r.z for the next direction
        // (unused when the residual test stops the solve).
#pragma omp for schedule(static)
        for (int c = 0; c < chunks; ++c) {
          int k0, k1;
          range(c, k0, k1);
          K.step(x + k0, r + k0, p + k0, q + k0, inv + k0, alpha, k1 - k0, partB[c], partC[c]);
        }
        if (sumChunks(partB, chunks) <= stopAt) {
          done = it;
          break;
        }
        const double rzNext = sumChunks(partC, chunks);
        const double beta = rzNext / rz;
        rz = rzNext;
        // p = z + beta p
#pragma omp for schedule(static)
        for (int c = 0; c < chunks; ++c) {
          int k0, k1;
          range(c, k0, k1);
          K.direction(p + k0, r + k0, inv + k0, beta, k1 - k0);
        }
      }
      if (!broke) {
        // Any non-finite value in x refuses the result.
#pragma omp for schedule(static)
        for (int c = 0; c < chunks; ++c) {
          int k0, k1;
          range(c, k0, k1);
          bool finite = true;
          for (int k = k0; k < k1; ++k) finite = finite && std::isfinite(x[k]);
          partA[c] = finite ? 0.0 : 1.0;
        }
        broke = sumChunks(partA, chunks) != 0.0;
      }
    }
    if (broke && guess) {
      // The guess goes back into x.
#pragma omp for schedule(static)
      for (int c = 0; c < chunks; ++c) {
        int k0, k1;
        range(c, k0, k1);
        std::memcpy(x + k0, guess + k0, sizeof(double) * static_cast<size_t>(k1 - k0));
      }
    }
#pragma omp master
    {
      result = done;
      failed = broke;
    }
  }
  if (failed) return -1;

  // A step-wise solver asks for two operations per iteration (product and
  // preconditioner) and advances the progress counter on every 21st request;
  // the same number of advances is made once the solve is over.
  for (long long request = 21; request <= 2LL * result; request += 21) progressKick();
  return result;
}
