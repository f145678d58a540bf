// Sparse conjugate-gradient solver for symmetric positive definite systems
// A x = b, with A given by its upper triangle.
//
// Matrix form (one-based compressed sparse rows of the upper triangle, the
// diagonal included):
//   values   entries row by row;
//   rowIndex n + 1 positions: row i (one-based) holds the entries
//            rowIndex[i-1] .. rowIndex[i]-1 (one-based positions into values
//            and columns); rowIndex[0] is 1 and rowIndex[n] is nnz + 1;
//   columns  one-based column of each entry, increasing within a row, each
//            at least the row's own index. Every row starts with its
//            diagonal entry, which must not be 0. Repeated columns above the
//            diagonal are accepted and add up (the smoother stores a zero
//            horizontal coupling beside the vertical one in a one-pixel-wide
//            image).
//
// rhs is b (n values). x holds the initial guess on entry (the iteration is
// warm-started from it) and the last iterate on return. tmp is a work array
// of 4n doubles owned by the caller; the solver keeps its correction and
// residual vectors there. Nothing else is shared between calls, so two solves
// may run at the same time on different arrays. The solve itself allocates
// the zero-based index copy and the iteration vectors of the linear algebra
// library (a few n-sized vectors); CSparsePCG keeps the first two between
// solves.
//
// Stopping rule: the iteration ends as soon as |r|^2 <= tol * |r0|^2
// (squared Euclidean norms; r0 = b - A x0 is the residual of the guess, not
// b), or after maxIter iterations. Reaching the limit is not a failure.
//
// Results: the number of iterations done (0 when the guess already solves
// the system exactly), or -1 when the problem is refused: n < 1, a null
// array, maxIter < 1, tol not in [0, 1), a malformed matrix (rowIndex not
// increasing from 1, a column out of range or out of order, a row without
// its diagonal first or with a zero diagonal), or a breakdown of the
// iteration (a zero or non-finite step, possible only when A is not
// positive definite). On -1, x keeps the caller's guess. Nothing is thrown.
#pragma once

#include <memory>

// Jacobi-preconditioned conjugate gradients (each iteration divides the
// residual by the diagonal of A). During the solve it advances the
// library-wide progress counter (progressKick) about once per ten iterations.
int solvePCG(int n, const double* values, const int* rowIndex, const int* columns, const double* rhs,
             double* x, double* tmp, int maxIter, double tol);

// The same without preconditioner; the iteration limit is min(n, maxIter) and
// the progress counter is never touched.
int solveCG(int n, const double* values, const int* rowIndex, const int* columns, const double* rhs,
            double* x, double* tmp, int maxIter, double tol);

// solvePCG with its state kept between solves: the zero-based index copy and
// the preconditioner's diagonal are allocated for the first system of a size
// and reused for later ones of the same order and entry count. The linear
// algebra library still allocates its four iteration vectors in every solve.
// One object serves one thread at a time.
class CSparsePCG {
 public:
  CSparsePCG();
  ~CSparsePCG();
  CSparsePCG(const CSparsePCG&) = delete;
  CSparsePCG& operator=(const CSparsePCG&) = delete;

  // Makes room for systems of order n with nnz entries. Throws
  // std::bad_alloc when it cannot.
  void reserve(int n, int nnz);
  // Frees the kept state.
  void release();

  // Same arguments, contract and results as solvePCG.
  int solve(int n, const double* values, const int* rowIndex, const int* columns, const double* rhs,
            double* x, double* tmp, int maxIter, double tol);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};
