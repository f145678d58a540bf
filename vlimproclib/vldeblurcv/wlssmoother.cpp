#include "vldeblurcv/wlssmoother.h"

#include <omp.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <new>

#include "vlutils/cgsolver.h"

namespace {

// Relative tolerance of the solve on squared residual norms: the residual
// falls to about 0.3% of the starting one. In the contrast stage the
// iteration limit of 20 usually ends the solve first.
constexpr double kSolveTol = 1e-5;

// Row loops run in parallel only when not already inside a parallel region
// (the contrast stage runs one smoother per thread).
inline bool runParallel(int rows) { return rows > 32 && !omp_in_parallel(); }

float* rowOf(const IMG<float, 1>& img, int y) {
  return reinterpret_cast<float*>(reinterpret_cast<char*>(img.roi) + static_cast<ptrdiff_t>(y) * img.step);
}

// Clamps the region of interest to [0, 1] in place (NaN stays NaN).
void clampUnit(IMG<float, 1>& img) {
  const int w = img.roiWidth;
  const int h = img.roiHeight;
  if (w < 1 || h < 1) return;
#pragma omp parallel for schedule(static) if (runParallel(h))
  for (int y = 0; y < h; ++y) {
    float* p = rowOf(img, y);
    for (int x = 0; x < w; ++x) {
      if (p[x] < 0.0f) p[x] = 0.0f;
      if (p[x] > 1.0f) p[x] = 1.0f;
    }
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

}  // namespace

CWLSSmoother::CWLSSmoother() : m_eps(static_cast<double>(1e-4f)) {}

void CWLSSmoother::release() {
  m_rhs.release();
  m_solution.release();
  m_guide.release();
  m_work.release();
  m_values.release();
  m_rowIndex.release();
  m_columns.release();
  m_solver.release();
  m_width = m_height = m_pixels = m_capacity = 0;
}

void CWLSSmoother::allocate(int w, int h) {
  if ((w == m_width && h == m_height) || w < 1 || h < 1) return;
  release();
  const long long n = static_cast<long long>(w) * h;
  // Matrix positions (up to 3n + 1) are ints in the solver's index arrays.
  if (n > (INT_MAX - 1) / 3) throw 120;
  const size_t un = static_cast<size_t>(n);
  bool ok = m_rhs.allocate(un) && m_solution.allocate(un) && m_guide.allocate(un) &&
            m_work.allocate(4 * un) && m_values.allocate(3 * un) && m_rowIndex.allocate(un + 1) &&
            m_columns.allocate(3 * un);
  if (ok) {
    try {
      m_solver.reserve(static_cast<int>(n), static_cast<int>(3 * n));
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  if (!ok) {
    release();
    throw 120;
  }
  m_width = w;
  m_height = h;
  m_pixels = static_cast<int>(n);
  m_capacity = static_cast<int>(3 * n);
  ++m_allocations;
}

int CWLSSmoother::process(IMG<float, 1>& input, IMG<float, 1>& output, IMG<float, 1>& guide, float lambda,
                          float alpha, bool logDomain, int maxIter) {
  clampUnit(input);
  clampUnit(output);
  clampUnit(guide);

  const int w = input.roiWidth;
  const int h = input.roiHeight;
  if (w < 1 || h < 1) return 0;
  if (output.roiWidth < w || output.roiHeight < h || guide.roiWidth < w || guide.roiHeight < h)
    throw "CWLSSmoother::process - output or guide smaller than input";
  allocate(w, h);
  if (maxIter < 1) return 0;

  double* rhs = m_rhs.get();
  double* sol = m_solution.get();
  double* gd = m_guide.get();
#pragma omp parallel for schedule(static) if (runParallel(h))
  for (int y = 0; y < h; ++y) {
    float* gp = rowOf(guide, y);
    const float* ip = rowOf(input, y);
    const float* op = rowOf(output, y);
    const size_t base = static_cast<size_t>(y) * w;
    if (logDomain) {
      // The guide becomes ln(0.8 g + 0.1), in single precision: [0, 1] maps
      // to [ln 0.1, ln 0.9], so a step between dark values counts more than
      // the same step between bright ones.
      for (int x = 0; x < w; ++x) {
        float t = gp[x] * 0.8f;
        t = t + 0.1f;
        gp[x] = std::log(t);
      }
    }
    for (int x = 0; x < w; ++x) {
      rhs[base + x] = ip[x];
      sol[base + x] = op[x];
      gd[base + x] = gp[x];
    }
  }

  solve(rhs, sol, w, h, lambda, alpha, gd, maxIter);

#pragma omp parallel for schedule(static) if (runParallel(h))
  for (int y = 0; y < h; ++y) {
    float* op = rowOf(output, y);
    const size_t base = static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) op[x] = static_cast<float>(sol[base + x]);
  }
  clampUnit(output);
  return 1;
}

int CWLSSmoother::solve(const double* b, double* x, int w, int h, double lambda, double alpha,
                        const double* g, int maxIter) {
  if (w < 1 || h < 1) return 1;
  allocate(w, h);
  const int n = m_pixels;

  // The exponent is alpha truncated toward zero: 1.2 acts as 1 and any alpha
  // in (-1, 1) as 0, which gives every pair the same weight.
  const int e = static_cast<int>(alpha);
  double* hc = m_work.get();  // H: coupling of k with k + 1
  double* vc = hc + n;        // V: coupling of k with k + w
  double* diag = vc + n;      // D
  const double eps = m_eps;

#pragma omp parallel for schedule(static) if (runParallel(h))
  for (int i = 0; i < h; ++i) {
    const int k0 = i * w;
    for (int j = 0; j < w - 1; ++j)
      hc[k0 + j] = -lambda / (powInt(std::fabs(g[k0 + j + 1] - g[k0 + j]), e) + eps);
    hc[k0 + w - 1] = 0.0;
    if (i < h - 1) {
      for (int j = 0; j < w; ++j)
        vc[k0 + j] = -lambda / (powInt(std::fabs(g[k0 + w + j] - g[k0 + j]), e) + eps);
    } else {
      for (int j = 0; j < w; ++j) vc[k0 + j] = 0.0;
    }
  }

  // Diagonal: 1 plus the pixel's pair weights. H(k - 1) at the first pixel of
  // a row is the previous row's zero end-of-row coupling.
#pragma omp parallel for schedule(static) if (runParallel(h))
  for (int k = 0; k < n; ++k) {
    double d = 1.0 - hc[k] - vc[k];
    if (k >= 1) d -= hc[k - 1];
    if (k >= w) d -= vc[k - w];
    diag[k] = d;
  }

  // Upper triangle in one-based compressed sparse rows: per pixel its
  // diagonal, its right neighbour (stored also as the 0 at a row end, where
  // it couples to the next row's first pixel) and its lower neighbour.
  double* values = m_values.get();
  int* rowIndex = m_rowIndex.get();
  int* columns = m_columns.get();
  int pos = 0;
  for (int k = 0; k < n; ++k) {
    rowIndex[k] = pos + 1;
    values[pos] = diag[k];
    columns[pos++] = k + 1;
    if (k + 1 < n) {
      values[pos] = hc[k];
      columns[pos++] = k + 2;
    }
    if (k + 1 + w <= n) {
      values[pos] = vc[k];
      columns[pos++] = k + 1 + w;
    }
  }
  rowIndex[n] = pos + 1;

  // A refused or unfinished solve leaves x at its last value; that is still
  // a usable (less smooth) base layer, so the result is not tested.
  m_solver.solve(n, values, rowIndex, columns, b, x, m_work.get(), maxIter, kSolveTol);
  return 1;
}
