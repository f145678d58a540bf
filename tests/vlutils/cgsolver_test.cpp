// Sparse conjugate-gradient solver: known solutions, the stopping rule and
// iteration count against a textbook Jacobi-PCG, refusals and concurrency.
#include "vlutils/cgsolver.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "pcgreference.h"
#include "vlutils/libutils.h"

namespace {

// A symmetric matrix held both densely (the reference) and as the solver's
// one-based upper-triangle compressed rows.
struct SymSystem {
  int n = 0;
  Eigen::MatrixXd dense;
  std::vector<double> values;
  std::vector<int> rowIndex;
  std::vector<int> columns;

  explicit SymSystem(const Eigen::MatrixXd& a) : n(static_cast<int>(a.rows())), dense(a) {
    rowIndex.push_back(1);
    for (int i = 0; i < n; ++i) {
      for (int j = i; j < n; ++j) {
        if (j == i || a(i, j) != 0.0) {
          values.push_back(a(i, j));
          columns.push_back(j + 1);
        }
      }
      rowIndex.push_back(static_cast<int>(values.size()) + 1);
    }
  }

  int pcg(const std::vector<double>& b, std::vector<double>& x, int maxIter, double tol) const {
    std::vector<double> tmp(4 * static_cast<size_t>(n));
    return solvePCG(n, values.data(), rowIndex.data(), columns.data(), b.data(), x.data(), tmp.data(),
                    maxIter, tol);
  }
  int cg(const std::vector<double>& b, std::vector<double>& x, int maxIter, double tol) const {
    std::vector<double> tmp(4 * static_cast<size_t>(n));
    return solveCG(n, values.data(), rowIndex.data(), columns.data(), b.data(), x.data(), tmp.data(), maxIter,
                   tol);
  }
};

// I + lambda * (5-point Laplacian with per-pair weights) on a w x h grid: the
// smoother's kind of system. Weights vary over four orders of magnitude so
// that the Jacobi preconditioner matters.
Eigen::MatrixXd gridSystem(int w, int h, double lambda, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> logw(-2.0, 2.0);
  return Eigen::MatrixXd(vltest::gridSystem(w, h, [&](int, int) { return lambda * std::pow(10.0, logw(rng)); }));
}

std::vector<double> randomVector(int n, unsigned seed, double lo = -1.0, double hi = 1.0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(n);
  for (double& e : v) e = u(rng);
  return v;
}

Eigen::Map<const Eigen::VectorXd> vec(const std::vector<double>& v) {
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

TEST(CgSolverTest, SolvesKnownSystems) {
  // A known x, b = A x from the dense matrix; solved to a tight tolerance.
  // Every matrix here has smallest eigenvalue >= 1, so |x - x*| <= |r| <=
  // sqrt(tol) |r0|; 1e-9 leaves room for rounding in the products.
  struct Case {
    const char* name;
    Eigen::MatrixXd a;
  } cases[] = {
      {"1x1", Eigen::MatrixXd::Constant(1, 1, 3.5)},
      {"grid 1x9", gridSystem(1, 9, 0.5, 1)},
      {"grid 9x1", gridSystem(9, 1, 0.5, 2)},
      {"grid 7x5", gridSystem(7, 5, 0.05, 3)},
      {"grid 20x15 strong", gridSystem(20, 15, 5.0, 4)},
      {"dense SPD",
       [] {
         Eigen::MatrixXd m = Eigen::MatrixXd::Random(12, 12);
         return Eigen::MatrixXd(m.transpose() * m + Eigen::MatrixXd::Identity(12, 12));
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SymSystem s(c.a);
    const std::vector<double> xTrue = randomVector(s.n, 7);
    const Eigen::VectorXd bv = c.a * vec(xTrue);
    const std::vector<double> b(bv.data(), bv.data() + s.n);
    for (bool pre : {true, false}) {
      SCOPED_TRACE(pre ? "solvePCG" : "solveCG");
      std::vector<double> x = randomVector(s.n, 11);  // a non-zero guess
      const int it = pre ? s.pcg(b, x, 1000, 1e-26) : s.cg(b, x, 1000, 1e-26);
      EXPECT_GE(it, 1);
      // The plain solver stops after n iterations; in finite precision that
      // is short of the tolerance on the ill-conditioned grids, so its
      // accuracy is checked only when the tolerance ended the solve.
      if (pre || it < s.n) {
        EXPECT_LE((vec(x) - vec(xTrue)).cwiseAbs().maxCoeff(), 1e-9);
      } else {
        EXPECT_EQ(it, s.n);
      }
    }
  }
}

TEST(CgSolverTest, DiagonalMatrixIsSolvedByTheFirstIteration) {
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(6, 6);
  const double d[6] = {1.0, 2.0, 0.25, 1000.0, 3.0, 7.0};
  for (int i = 0; i < 6; ++i) a(i, i) = d[i];
  const SymSystem s(a);
  const std::vector<double> b = {1.0, -4.0, 2.0, 5.0, 0.3, -7.0};
  std::vector<double> x(6, 0.5);
  EXPECT_EQ(s.pcg(b, x, 20, 1e-5), 1);
  // Exact up to the rounding of one CG step (a few ulps).
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(x[i], b[i] / d[i], 1e-14 * std::fabs(b[i] / d[i]) + 1e-300) << i;
}

// The returned count and iterate match a textbook PCG that stops on
// |r|^2 <= tol |r0|^2. A rule on |b| instead of |r0|, or on the norm instead
// of its square, gives another count in these rows.
TEST(CgSolverTest, IterationCountFollowsTheStoppingRule) {
  struct Case {
    const char* name;
    int w, h;
    double lambda;
    double tol;
    double guessNoise;  // guess = exact solution + this much noise
    int maxIter;
  } cases[] = {
      {"far guess, tol 1e-5", 20, 15, 0.5, 1e-5, 10.0, 500},
      {"near guess, tol 1e-5", 20, 15, 0.5, 1e-5, 1e-3, 500},
      {"tol 1e-10", 16, 16, 2.0, 1e-10, 1.0, 500},
      {"tol 0.5", 12, 9, 1.0, 0.5, 1.0, 500},
      {"limit 20 on a slow system", 30, 30, 50.0, 1e-12, 1.0, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::MatrixXd a = gridSystem(c.w, c.h, c.lambda, 21);
    const SymSystem s(a);
    const std::vector<double> b = randomVector(s.n, 5, 0.0, 1.0);
    const Eigen::VectorXd exact = a.ldlt().solve(vec(b));
    const std::vector<double> noise = randomVector(s.n, 6);
    std::vector<double> x(s.n);
    for (int i = 0; i < s.n; ++i) x[i] = exact[i] + c.guessNoise * noise[i];
    for (bool pre : {true, false}) {
      SCOPED_TRACE(pre ? "solvePCG" : "solveCG");
      Eigen::VectorXd xRef = vec(x);
      const int limit = pre ? c.maxIter : std::min(c.maxIter, s.n);
      const int expected = vltest::textbookPCG(a, vec(b), xRef, limit, c.tol, pre);
      std::vector<double> xs = x;
      const int got = pre ? s.pcg(b, xs, c.maxIter, c.tol) : s.cg(b, xs, c.maxIter, c.tol);
      EXPECT_EQ(got, expected);
      // Same iterate up to the rounding of two orderings of the same sums.
      // Long unpreconditioned runs on these ill-conditioned grids (weights
      // over four decades) amplify that rounding, so there only 1e-5 holds.
      const double xTol = pre || expected <= 50 ? 1e-10 : 1e-5;
      EXPECT_LE((vec(xs) - xRef).cwiseAbs().maxCoeff(), xTol);
    }
  }
}

TEST(CgSolverTest, ExactGuessTakesNoIteration) {
  Eigen::MatrixXd a = Eigen::MatrixXd::Identity(3, 3) * 2.0;
  const SymSystem s(a);
  const std::vector<double> b = {2.0, 4.0, 6.0};
  std::vector<double> x = {1.0, 2.0, 3.0};
  EXPECT_EQ(s.pcg(b, x, 20, 1e-5), 0);
  EXPECT_EQ(x, (std::vector<double>{1.0, 2.0, 3.0}));
}

TEST(CgSolverTest, RefusedProblemsLeaveTheGuess) {
  const SymSystem good(gridSystem(3, 2, 1.0, 9));
  const std::vector<double> b = randomVector(good.n, 1);
  struct Case {
    const char* name;
    void (*damage)(SymSystem&);
    int n;
    int maxIter;
    double tol;
  } cases[] = {
      {"n 0", [](SymSystem&) {}, 0, 20, 1e-5},
      {"maxIter 0", [](SymSystem&) {}, 6, 0, 1e-5},
      {"tol negative", [](SymSystem&) {}, 6, 20, -1e-5},
      {"tol 1", [](SymSystem&) {}, 6, 20, 1.0},
      {"tol NaN", [](SymSystem&) {}, 6, 20, std::numeric_limits<double>::quiet_NaN()},
      {"zero-based rowIndex",
       [](SymSystem& s) {
         for (int& r : s.rowIndex) --r;
       },
       6, 20, 1e-5},
      {"zero diagonal", [](SymSystem& s) { s.values[s.rowIndex[2] - 1] = 0.0; }, 6, 20, 1e-5},
      {"row without its diagonal first", [](SymSystem& s) { s.columns[s.rowIndex[1] - 1] = 3; }, 6, 20, 1e-5},
      {"column past n", [](SymSystem& s) { s.columns[1] = 7; }, 6, 20, 1e-5},
      {"decreasing rowIndex", [](SymSystem& s) { s.rowIndex[3] = s.rowIndex[2] - 1; }, 6, 20, 1e-5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SymSystem s = good;
    c.damage(s);
    const std::vector<double> guess = randomVector(6, 2);
    std::vector<double> x = guess;
    std::vector<double> tmp(24);
    EXPECT_EQ(solvePCG(c.n, s.values.data(), s.rowIndex.data(), s.columns.data(), b.data(), x.data(),
                       tmp.data(), c.maxIter, c.tol),
              -1);
    EXPECT_EQ(x, guess);
    EXPECT_EQ(solveCG(c.n, s.values.data(), s.rowIndex.data(), s.columns.data(), b.data(), x.data(),
                      tmp.data(), c.maxIter, c.tol),
              -1);
    EXPECT_EQ(x, guess);
  }
  std::vector<double> x(6), tmp(24);
  EXPECT_EQ(solvePCG(6, nullptr, good.rowIndex.data(), good.columns.data(), b.data(), x.data(), tmp.data(),
                     20, 1e-5),
            -1);
  EXPECT_EQ(solvePCG(6, good.values.data(), good.rowIndex.data(), good.columns.data(), b.data(), x.data(),
                     nullptr, 20, 1e-5),
            -1);
}

TEST(CgSolverTest, BreakdownOnAnIndefiniteMatrixGivesNoNaN) {
  // diag(1, -1) with b = (1, 1) from 0: the first step divides by p'Ap = 0.
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(2, 2);
  a(0, 0) = 1.0;
  a(1, 1) = -1.0;
  const SymSystem s(a);
  const std::vector<double> b = {1.0, 1.0};
  std::vector<double> x = {0.0, 0.0};
  EXPECT_EQ(s.pcg(b, x, 20, 1e-5), -1);
  EXPECT_EQ(x, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(s.cg(b, x, 20, 1e-5), -1);
  EXPECT_EQ(x, (std::vector<double>{0.0, 0.0}));
}

TEST(CgSolverTest, RepeatedAboveDiagonalColumnsAddUp) {
  // Two entries for (0, 1) of 0 and -1 act as one entry of -1.
  const std::vector<double> values = {2.0, 0.0, -1.0, 2.0};
  const std::vector<int> rowIndex = {1, 4, 5};
  const std::vector<int> columns = {1, 2, 2, 2};
  const std::vector<double> b = {1.0, 1.0};
  std::vector<double> x = {0.0, 0.0}, tmp(8);
  EXPECT_GE(
      solvePCG(2, values.data(), rowIndex.data(), columns.data(), b.data(), x.data(), tmp.data(), 20, 1e-20),
      1);
  EXPECT_NEAR(x[0], 1.0, 1e-12);  // [[2,-1],[-1,2]] x = (1,1) gives x = (1,1)
  EXPECT_NEAR(x[1], 1.0, 1e-12);
}

TEST(CgSolverTest, ConcurrentSolvesMatchSequentialOnes) {
  const SymSystem s1(gridSystem(25, 20, 0.5, 31));
  const SymSystem s2(gridSystem(20, 25, 2.0, 32));
  const std::vector<double> b1 = randomVector(s1.n, 1), b2 = randomVector(s2.n, 2);
  std::vector<double> seq1(s1.n, 0.0), seq2(s2.n, 0.0), par1(s1.n, 0.0), par2(s2.n, 0.0);
  const int i1 = s1.pcg(b1, seq1, 20, 1e-5);
  const int i2 = s2.pcg(b2, seq2, 20, 1e-5);
  int j1 = 0, j2 = 0;
  std::thread t1([&] { j1 = s1.pcg(b1, par1, 20, 1e-5); });
  std::thread t2([&] { j2 = s2.pcg(b2, par2, 20, 1e-5); });
  t1.join();
  t2.join();
  EXPECT_EQ(i1, j1);
  EXPECT_EQ(i2, j2);
  EXPECT_EQ(seq1, par1);
  EXPECT_EQ(seq2, par2);
}

struct KickCounter {
  int calls = 0;
  static int cb(int, int, void* user) {
    ++static_cast<KickCounter*>(user)->calls;
    return 1;
  }
};

TEST(CgSolverTest, ProgressAdvancesAboutEveryTenIterations) {
  // Two solver requests per iteration, one advance per 21 requests.
  const SymSystem s(gridSystem(30, 30, 50.0, 41));
  const std::vector<double> b = randomVector(s.n, 3);
  struct Case {
    int maxIter;
    int kicks;
  } cases[] = {{10, 0}, {11, 1}, {20, 1}, {21, 2}, {50, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxIter);
    KickCounter k;
    setProgress(KickCounter::cb, &k, 1000000, 1);
    std::vector<double> x(s.n, 0.0);
    ASSERT_EQ(s.pcg(b, x, c.maxIter, 1e-20), c.maxIter);
    EXPECT_EQ(k.calls, c.kicks);
    k.calls = 0;
    std::fill(x.begin(), x.end(), 0.0);
    s.cg(b, x, c.maxIter, 1e-20);
    EXPECT_EQ(k.calls, 0);  // the plain solver never advances it
    resetProgress();
  }
}

}  // namespace

namespace {

TEST(CgSolverTest, KeptStateGivesTheOneShotResults) {
  // One CSparsePCG through systems of changing order and pattern, then back:
  // each solve equals solvePCG bit for bit, refusals included.
  const SymSystem a(gridSystem(12, 9, 0.5, 51)), b(gridSystem(7, 13, 2.0, 52)),
      d(Eigen::MatrixXd::Identity(4, 4));
  CSparsePCG kept;
  kept.reserve(a.n, static_cast<int>(a.values.size()));
  for (const SymSystem* s : {&a, &b, &d, &a}) {
    const std::vector<double> rhs = randomVector(s->n, 8);
    std::vector<double> x1(s->n, 0.25), x2(s->n, 0.25), tmp(4 * static_cast<size_t>(s->n));
    const int i1 = s->pcg(rhs, x1, 30, 1e-8);
    const int i2 = kept.solve(s->n, s->values.data(), s->rowIndex.data(), s->columns.data(), rhs.data(),
                              x2.data(), tmp.data(), 30, 1e-8);
    EXPECT_EQ(i1, i2);
    EXPECT_EQ(x1, x2);
  }
  SymSystem broken = a;
  broken.values[0] = 0.0;
  std::vector<double> rhs(a.n, 1.0), x(a.n, 0.0), tmp(4 * static_cast<size_t>(a.n));
  EXPECT_EQ(kept.solve(a.n, broken.values.data(), broken.rowIndex.data(), broken.columns.data(), rhs.data(),
                       x.data(), tmp.data(), 30, 1e-8),
            -1);
}

}  // namespace
