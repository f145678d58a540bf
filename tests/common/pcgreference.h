// Independent references for the conjugate-gradient tests: the smoother's
// kind of system on a pixel grid and a textbook Jacobi-PCG on Eigen matrices.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <vector>

namespace vltest {

// I + sum over the 4-neighbour pairs (p, q) of a w x h grid of
// weight(p, q) * (e_p - e_q)(e_p - e_q)^T: each pair adds its weight to
// A(p,p) and A(q,q) and subtracts it from A(p,q) and A(q,p). Pixels are
// numbered row by row; weight is called once per pair, row by row, the
// right-hand neighbour before the one below.
template <class Weight>
Eigen::SparseMatrix<double> gridSystem(int w, int h, Weight weight) {
  std::vector<Eigen::Triplet<double>> t;
  const int n = w * h;
  for (int k = 0; k < n; ++k) t.emplace_back(k, k, 1.0);
  auto pair = [&](int p, int q) {
    const double wt = weight(p, q);
    t.emplace_back(p, p, wt);
    t.emplace_back(q, q, wt);
    t.emplace_back(p, q, -wt);
    t.emplace_back(q, p, -wt);
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (x + 1 < w) pair(y * w + x, y * w + x + 1);
      if (y + 1 < h) pair(y * w + x, (y + 1) * w + x);
    }
  Eigen::SparseMatrix<double> a(n, n);
  a.setFromTriplets(t.begin(), t.end());
  return a;
}

// Textbook Jacobi-preconditioned CG (plain CG without precondition),
// stopping as soon as |r|^2 <= tol |r0|^2 (squared norms, relative to the
// guess's residual). Returns the iterations done (0 when the guess is
// exact, maxIter when the rule never held); x is the last iterate. Matrix
// is a dense or sparse Eigen matrix.
template <class Matrix>
int textbookPCG(const Matrix& a, const Eigen::VectorXd& b, Eigen::VectorXd& x, int maxIter, double tol,
                bool precondition = true) {
  const Eigen::VectorXd dinv =
      precondition ? Eigen::VectorXd(a.diagonal().cwiseInverse()) : Eigen::VectorXd::Ones(a.rows());
  Eigen::VectorXd r = b - a * x;
  const double r0 = r.squaredNorm();
  if (r0 == 0.0) return 0;
  Eigen::VectorXd z = dinv.cwiseProduct(r);
  Eigen::VectorXd p = z;
  double rz = r.dot(z);
  for (int k = 1; k <= maxIter; ++k) {
    const Eigen::VectorXd q = a * p;
    const double alpha = rz / p.dot(q);
    x += alpha * p;
    r -= alpha * q;
    if (r.squaredNorm() <= tol * r0) return k;
    z = dinv.cwiseProduct(r);
    const double rzNew = r.dot(z);
    p = z + (rzNew / rz) * p;
    rz = rzNew;
  }
  return maxIter;
}

}  // namespace vltest
