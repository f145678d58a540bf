#include "vlutils/cgsolver.h"

#include <Eigen/Sparse>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>
#include <vector>

#include "vlutils/libutils.h"

namespace {

using SpMat = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;
using SpMap = Eigen::Map<const SpMat>;
using VecMap = Eigen::Map<Eigen::VectorXd>;
using ConstVecMap = Eigen::Map<const Eigen::VectorXd>;

// Zero-based copies of the one-based index arrays. Returns false for a
// matrix that breaks the documented form; everything the product reads is
// in range when it returns true.
bool toZeroBased(int n, const double* values, const int* rowIndex, const int* columns,
                 std::vector<int>& outer, std::vector<int>& inner) {
  if (rowIndex[0] != 1 || rowIndex[n] - 1 < n) return false;
  const int nnz = rowIndex[n] - 1;
  // Within the reserved capacity resizing allocates nothing.
  outer.resize(static_cast<size_t>(n) + 1);
  inner.resize(static_cast<size_t>(nnz));
  outer[0] = 0;
  for (int i = 0; i < n; ++i) {
    const int begin = rowIndex[i] - 1;
    const int end = rowIndex[i + 1] - 1;
    // Every row holds at least its diagonal, stored first and non-zero.
    if (end <= begin || end > nnz) return false;
    if (columns[begin] != i + 1 || values[begin] == 0.0) return false;
    inner[begin] = i;
    int prev = i;
    for (int p = begin + 1; p < end; ++p) {
      const int c = columns[p] - 1;
      if (c < prev || c <= i || c >= n) return false;
      inner[p] = c;
      prev = c;
    }
    outer[i + 1] = end;
  }
  return true;
}

// What a solve keeps between calls: the zero-based indices, the inverted
// diagonal (the Jacobi preconditioner) and a copy of the guess, so that a
// breakdown can hand the guess back. All of it is sized once per system size.
struct Solver {
  std::vector<int> outer;
  std::vector<int> inner;
  std::vector<double> invDiag;
  std::vector<double> guess;
};

// One solve: textbook (preconditioned) conjugate gradients, warm-started
// from x, with the sparse product of the linear algebra library. The
// iteration is written out here rather than taken from Eigen's
// ConjugateGradient, which allocates its four iteration vectors in every
// solve; here they live in the caller's tmp (r, z, p, q), so a solve of a
// size seen before allocates nothing and two solves on separate arrays share
// nothing.
//
// Stopping rule: after iteration k, stop when |r_k|^2 <= tol * |r_0|^2; the
// result is k, or maxIter when the limit came first.
int runCG(Solver& s, int n, const double* values, const int* rowIndex, const int* columns, const double* rhs,
          double* x, double* tmp, int maxIter, double tol, bool precondition, bool kickProgress) {
  if (n < 1 || !values || !rowIndex || !columns || !rhs || !x || !tmp || maxIter < 1) return -1;
  if (!(tol >= 0.0 && tol < 1.0)) return -1;
  if (!toZeroBased(n, values, rowIndex, columns, s.outer, s.inner)) return -1;

  const SpMap a(n, n, s.outer[n], s.outer.data(), s.inner.data(), values);
  const auto sym = a.selfadjointView<Eigen::Upper>();
  const ConstVecMap b(rhs, n);
  VecMap xv(x, n);
  VecMap r(tmp, n);
  VecMap z(tmp + n, n);
  VecMap p(tmp + 2 * static_cast<size_t>(n), n);
  VecMap q(tmp + 3 * static_cast<size_t>(n), n);

  s.invDiag.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) s.invDiag[i] = precondition ? 1.0 / values[s.outer[i]] : 1.0;
  const ConstVecMap invDiag(s.invDiag.data(), n);
  s.guess.assign(x, x + n);

  r.noalias() = sym * xv;
  r = b - r;
  const double r0Norm2 = r.squaredNorm();
  if (!std::isfinite(r0Norm2)) return -1;
  // The guess solves the system (to the last representable bit).
  if (r0Norm2 < DBL_MIN) return 0;
  const double stopAt = tol * r0Norm2;

  z = r.cwiseProduct(invDiag);
  p = z;
  double rz = r.dot(z);
  int done = maxIter;
  bool breakdown = false;
  for (int k = 1; k <= maxIter; ++k) {
    q.noalias() = sym * p;
    const double pq = p.dot(q);
    // A zero or negative curvature (possible only when A is not positive
    // definite) or a non-finite step ends the solve without a NaN result.
    if (!(pq > 0.0) || !std::isfinite(pq) || !std::isfinite(rz)) {
      breakdown = true;
      break;
    }
    const double alpha = rz / pq;
    xv += alpha * p;
    r -= alpha * q;
    if (r.squaredNorm() <= stopAt) {
      done = k;
      break;
    }
    z = r.cwiseProduct(invDiag);
    const double rzNext = r.dot(z);
    const double beta = rzNext / rz;
    rz = rzNext;
    p = z + beta * p;
  }
  if (breakdown || !xv.allFinite()) {
    std::copy(s.guess.begin(), s.guess.end(), x);
    return -1;
  }

  // A step-wise solver asks for two operations per iteration (product and
  // preconditioner) and advances the progress counter on every 21st request;
  // the same number of advances is made once the solve is over.
  if (kickProgress)
    for (long long request = 21; request <= 2LL * done; request += 21) progressKick();
  return done;
}

}  // namespace

struct CSparsePCG::State : Solver {};

CSparsePCG::CSparsePCG() : m_state(new State) {}
CSparsePCG::~CSparsePCG() = default;

void CSparsePCG::reserve(int n, int nnz) {
  if (n < 0 || nnz < 0) return;
  m_state->outer.reserve(static_cast<size_t>(n) + 1);
  m_state->inner.reserve(static_cast<size_t>(nnz));
  m_state->invDiag.reserve(static_cast<size_t>(n));
  m_state->guess.reserve(static_cast<size_t>(n));
}

void CSparsePCG::release() { m_state.reset(new State); }

// Memory for the index copy, diagonal or guess that cannot be had refuses
// the problem like any other: the solver throws nothing.
int CSparsePCG::solve(int n, const double* values, const int* rowIndex, const int* columns, const double* rhs,
                      double* x, double* tmp, int maxIter, double tol) {
  try {
    return runCG(*m_state, n, values, rowIndex, columns, rhs, x, tmp, maxIter, tol, true, true);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int solvePCG(int n, const double* values, const int* rowIndex, const int* columns, const double* rhs,
             double* x, double* tmp, int maxIter, double tol) {
  try {
    Solver s;
    return runCG(s, n, values, rowIndex, columns, rhs, x, tmp, maxIter, tol, true, true);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int solveCG(int n, const double* values, const int* rowIndex, const int* columns, const double* rhs,
            double* x, double* tmp, int maxIter, double tol) {
  if (n >= 1 && maxIter > n) maxIter = n;
  try {
    Solver s;
    return runCG(s, n, values, rowIndex, columns, rhs, x, tmp, maxIter, tol, false, false);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}
