// Edge-preserving weighted-least-squares smoother (Farbman, Fattal,
// Lischinski and Szeliski 2008, "Edge-preserving decompositions for
// multi-scale tone and detail manipulation").
//
// For an input b and a guide g it finds the image x that minimises
//   sum_p (x_p - b_p)^2 + lambda * sum_(p,q) w_pq (x_p - x_q)^2
// over the 4-neighbour pairs, with w_pq = 1 / (|g_p - g_q|^e + eps),
// e = alpha truncated to an integer and eps = 1e-4 (as a float). That is
// (I + L) x = b with L the weighted grid Laplacian, solved by
// Jacobi-preconditioned conjugate gradients (relative tolerance 1e-5 on
// squared residual norms, the iteration and stopping rule of solvePCG) from
// the output image's values, for at most maxIter iterations.
//
// The system is a five-point operator on the pixel grid, so it is applied
// without assembling a matrix: the horizontal and vertical couplings and the
// diagonal are kept per pixel and the product reads the four neighbours.
// assembleCSR gives the same system as the one-based upper-triangle CSR
// matrix that solvePCG takes.
//
// Use: construct once per worker, call process() per image. The buffers are
// made for the first image size (or by allocate()) and kept while the size
// stays the same, so smoothing equal-size images allocates nothing (the
// solver's iteration vectors live in the object's work array and its index
// copy is kept for the size). An object is used by one thread at a time;
// separate objects share nothing and may run at the same time.
// The row loops and the solve use the OpenMP team only when not already
// inside a parallel region, so workers should be OpenMP threads (as in the
// contrast stage); a plain std::thread worker would start a team of its own.
// The dot products of the solve sum fixed chunks of rows in a fixed order,
// so the result does not depend on the thread count.
//
// Failures: allocation failure throws the integer 120 (the object then holds
// no buffers; the next call allocates again). process() throws the text
// "CWLSSmoother::process - output or guide smaller than input" when the
// output's or the guide's region of interest is smaller than the input's.
#pragma once

#include <vector>

#include "vlutils/alignedalloc.h"
#include "vlutils/img.h"

class CWLSSmoother {
 public:
  CWLSSmoother();
  ~CWLSSmoother() = default;
  CWLSSmoother(const CWLSSmoother&) = delete;
  CWLSSmoother& operator=(const CWLSSmoother&) = delete;

  // Smooths input into output over the regions of interest; the input's
  // region sets the size w x h for all three images.
  // Side effects: input, output and guide are clamped to [0, 1] in place; in
  // the log domain the guide is then replaced by ln(0.8 g + 0.1).
  // output holds the starting guess on entry (its clamped values) and the
  // smoothed input, clamped to [0, 1], on return.
  // Returns 1 after smoothing, 0 when maxIter < 1 or the input's region is
  // empty (the images are then only clamped).
  // The contrast stage calls process(detail, halfCopy, guide, 0.05f, 1.2f,
  // true, 20) with all three holding the same half block.
  int process(IMG<float, 1>& input, IMG<float, 1>& output, IMG<float, 1>& guide, float lambda, float alpha,
              bool logDomain, int maxIter);

  // For tests: 0 makes the solve use its portable kernels, 1 (the default)
  // the AVX2 ones where the processor has AVX2; both give the same bits.
  // Returns the previous setting.
  static int setSimdCap(int cap);

  // Makes the buffers for a w x h image. Does nothing when the size is the
  // current one or w < 1 or h < 1. Throws 120 when the buffers cannot be had
  // (also when w x h pixels are too many for the solver's int indices).
  void allocate(int w, int h);

  // Builds the system for b (n = w x h values) with guide g and solves it
  // into x, which holds the starting guess; returns 1 (also for w < 1 or
  // h < 1, where nothing is done). b, x and g are row-major w x h doubles.
  // Makes the buffers for w x h first when the size is new (throws 120 when
  // it cannot).
  int solve(const double* b, double* x, int w, int h, double lambda, double alpha, const double* g,
            int maxIter);

  // The system of solve() on its own: buildSystem makes the couplings and
  // the diagonal for guide g (w x h, buffers made as in solve), after which
  // applySystem(v, out) sets out = A v (n values each, out not v) and
  // assembleCSR writes A as the one-based upper-triangle CSR matrix of
  // solvePCG: per pixel its diagonal, its right neighbour (also the 0 at a
  // row end, coupling to the next row's first pixel) and its lower
  // neighbour.
  void buildSystem(int w, int h, double lambda, double alpha, const double* g);
  void applySystem(const double* v, double* out) const;
  void assembleCSR(std::vector<double>& values, std::vector<int>& rowIndex, std::vector<int>& columns) const;

  // Frees every buffer and returns to the constructed state.
  void release();

  // Size the buffers were made for (0 x 0 when none).
  int width() const { return m_width; }
  int height() const { return m_height; }
  // Number of times buffers were made, for tests of the reuse rule.
  int allocations() const { return m_allocations; }

 private:
  // Couplings H and V and the preconditioner 1 / D for the guide whose row
  // y is guideRow(y) (w floats or doubles).
  template <class Guide>
  void buildCouplings(int w, int h, double lambda, double alpha, const Guide& guideRow);
  // Jacobi-preconditioned conjugate gradients on the matrix-free system,
  // warm-started from x; the iteration count, or -1 on a breakdown. guess,
  // when not null, receives the starting x and is copied back on -1.
  int runPCG(const double* b, double* x, int maxIter, double tol, double* guess);
  // Rows of one reduction chunk: a fixed split of the rows, whatever the
  // thread count.
  int chunkRows() const;

  const double m_eps;  // 1e-4 as a float, widened
  int m_width = 0;
  int m_height = 0;
  vl::AlignedArray<double> m_rhs;       // n: the input b
  vl::AlignedArray<double> m_solution;  // n: the image solved for
  int m_pixels = 0;
  // The solver's iteration vectors: residual r, direction p and product
  // q = A p (the preconditioned residual D^-1 r is formed where it is used).
  vl::AlignedArray<double> m_r, m_p, m_q;
  // 2n: the horizontal couplings H (k with k + 1) and the vertical couplings
  // V (k with k + w). The diagonal D(k) = 1 - H(k) - V(k) - H(k-1) - V(k-w)
  // is formed from them where it is used.
  vl::AlignedArray<double> m_couplings;
  vl::AlignedArray<double> m_invDiag;  // n: 1 / D, the Jacobi preconditioner
  vl::AlignedArray<double> m_diag;     // n: D, the diagonal the product reads
  vl::AlignedArray<double> m_partial;  // 3 per chunk: partial sums of the dot products
  int m_allocations = 0;
};
