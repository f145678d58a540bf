#include "vlutils/cgsolver.h"

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/Sparse>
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

// What a solve keeps: the zero-based indices and Eigen's solver, whose
// preconditioner holds the inverted diagonal.
template <class Preconditioner>
struct Solver {
  std::vector<int> outer;
  std::vector<int> inner;
  Eigen::ConjugateGradient<SpMat, Eigen::Upper, Preconditioner> cg;
};

// One solve with Eigen's conjugate gradients.
//
// How the stopping rule maps onto Eigen: Eigen stops when |r|^2 < tolE^2 *
// |b'|^2, relative to its own right-hand side b'. Instead of warm-starting
// Eigen on A x = b, we solve for the correction d in A d = r0 with
// r0 = b - A x0, starting from d = 0, and return x0 + d. The iterates
// x0 + d_k and the residuals are those of the warm start on A x = b, and
// now b' = r0, so tolE = sqrt(tol) turns Eigen's test into
// |r|^2 < tol * |r0|^2: the wanted rule (strict instead of <=, which differs
// only on exact equality). Eigen's count leaves out the iteration that met
// the test (it breaks before counting it), so a solve that stopped before
// the limit did one iteration more than Eigen reports. Keeping d apart also
// leaves x at the guess when the iteration breaks down.
template <class Preconditioner>
int runCG(Solver<Preconditioner>& s, int n, const double* values, const int* rowIndex, const int* columns,
          const double* rhs, double* x, double* tmp, int maxIter, double tol, bool kickProgress) {
  if (n < 1 || !values || !rowIndex || !columns || !rhs || !x || !tmp || maxIter < 1) return -1;
  if (!(tol >= 0.0 && tol < 1.0)) return -1;
  if (!toZeroBased(n, values, rowIndex, columns, s.outer, s.inner)) return -1;

  const SpMap a(n, n, s.outer[n], s.outer.data(), s.inner.data(), values);
  const ConstVecMap b(rhs, n);
  VecMap xv(x, n);
  VecMap r0(tmp, n);
  VecMap d(tmp + n, n);

  r0.noalias() = a.selfadjointView<Eigen::Upper>() * xv;
  r0 = b - r0;
  const double r0Norm2 = r0.squaredNorm();
  if (!std::isfinite(r0Norm2)) return -1;
  // The guess solves the system (to the last representable bit).
  if (r0Norm2 < DBL_MIN) return 0;

  s.cg.setMaxIterations(maxIter);
  s.cg.setTolerance(std::sqrt(tol));
  s.cg.compute(a);
  d = s.cg.solve(r0);
  if (!d.allFinite()) return -1;
  xv += d;

  const long long reported = s.cg.iterations();
  const int done = reported < maxIter ? static_cast<int>(reported) + 1 : maxIter;

  // A step-wise solver asks for two operations per iteration (product and
  // preconditioner) and advances the progress counter on every 21st request.
  // Eigen runs the whole iteration in one call, so the same number of
  // advances is made once it returns.
  if (kickProgress)
    for (long long request = 21; request <= 2LL * done; request += 21) progressKick();
  return done;
}

}  // namespace

struct CSparsePCG::State : Solver<Eigen::DiagonalPreconditioner<double>> {};

CSparsePCG::CSparsePCG() : m_state(new State) {}
CSparsePCG::~CSparsePCG() = default;

void CSparsePCG::reserve(int n, int nnz) {
  if (n < 0 || nnz < 0) return;
  m_state->outer.reserve(static_cast<size_t>(n) + 1);
  m_state->inner.reserve(static_cast<size_t>(nnz));
}

void CSparsePCG::release() { m_state.reset(new State); }

// Memory for the index copy or Eigen's vectors that cannot be had refuses
// the problem like any other: the solver throws nothing.
int CSparsePCG::solve(int n, const double* values, const int* rowIndex, const int* columns, const double* rhs,
                      double* x, double* tmp, int maxIter, double tol) {
  try {
    return runCG(*m_state, n, values, rowIndex, columns, rhs, x, tmp, maxIter, tol, true);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int solvePCG(int n, const double* values, const int* rowIndex, const int* columns, const double* rhs,
             double* x, double* tmp, int maxIter, double tol) {
  try {
    Solver<Eigen::DiagonalPreconditioner<double>> s;
    return runCG(s, n, values, rowIndex, columns, rhs, x, tmp, maxIter, tol, true);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int solveCG(int n, const double* values, const int* rowIndex, const int* columns, const double* rhs,
            double* x, double* tmp, int maxIter, double tol) {
  if (n >= 1 && maxIter > n) maxIter = n;
  try {
    Solver<Eigen::IdentityPreconditioner> s;
    return runCG(s, n, values, rowIndex, columns, rhs, x, tmp, maxIter, tol, false);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}
