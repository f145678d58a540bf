// Weighted-least-squares smoother: the system it solves against a direct
// sparse solve and a textbook Jacobi-PCG built in the test from the energy,
// edge preservation, the exponent rule, clamping, buffers and concurrency.
#include "vldeblurcv/wlssmoother.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "pcgreference.h"
#include "vlutils/cgsolver.h"

namespace {

using Image = GIMG<float>;

void fill(IMG<float, 1>& img, const std::vector<float>& v) {
  for (int y = 0; y < img.roiHeight; ++y) {
    float* p =
        reinterpret_cast<float*>(reinterpret_cast<char*>(img.roi) + static_cast<ptrdiff_t>(y) * img.step);
    std::copy(v.begin() + static_cast<ptrdiff_t>(y) * img.roiWidth,
              v.begin() + static_cast<ptrdiff_t>(y + 1) * img.roiWidth, p);
  }
}

std::vector<float> read(const IMG<float, 1>& img) {
  std::vector<float> v;
  for (int y = 0; y < img.roiHeight; ++y) {
    const float* p = reinterpret_cast<const float*>(reinterpret_cast<const char*>(img.roi) +
                                                    static_cast<ptrdiff_t>(y) * img.step);
    v.insert(v.end(), p, p + img.roiWidth);
  }
  return v;
}

std::unique_ptr<Image> makeImage(int w, int h, const std::vector<float>& v) {
  auto img = std::make_unique<Image>(w, h);
  fill(*img, v);
  return img;
}

std::vector<float> noise(int n, unsigned seed, float lo, float hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& e : v) e = u(rng);
  return v;
}

float clamp01(float v) { return std::min(1.0f, std::max(0.0f, v)); }

// The guide as the smoother sees it: clamped, then ln(0.8 g + 0.1) in float
// when in the log domain.
std::vector<double> guideValues(const std::vector<float>& g, bool logDomain) {
  std::vector<double> out(g.size());
  for (size_t i = 0; i < g.size(); ++i) {
    float v = clamp01(g[i]);
    if (logDomain) v = std::log(v * 0.8f + 0.1f);
    out[i] = v;
  }
  return out;
}

// The full symmetric matrix I + lambda * weighted Laplacian, assembled pair
// by pair from the energy: each 4-neighbour pair (p, q) adds w to A(p,p) and
// A(q,q) and subtracts it from A(p,q) and A(q,p), with
// w = lambda / (|g_p - g_q|^e + eps), e = alpha truncated, eps = 1e-4f.
Eigen::SparseMatrix<double> energyMatrix(int w, int h, double lambda, double alpha,
                                         const std::vector<double>& g) {
  const int e = static_cast<int>(alpha);
  const double eps = static_cast<double>(1e-4f);
  return vltest::gridSystem(
      w, h, [&](int p, int q) { return lambda / (std::pow(std::fabs(g[p] - g[q]), e) + eps); });
}

Eigen::VectorXd toVector(const std::vector<float>& v, bool clamp) {
  Eigen::VectorXd out(static_cast<Eigen::Index>(v.size()));
  for (size_t i = 0; i < v.size(); ++i) out[static_cast<Eigen::Index>(i)] = clamp ? clamp01(v[i]) : v[i];
  return out;
}

struct SmoothResult {
  int ret;
  std::vector<float> out;
};

SmoothResult smooth(CWLSSmoother& s, int w, int h, const std::vector<float>& in,
                    const std::vector<float>& start, const std::vector<float>& guide, float lambda,
                    float alpha, bool logDomain, int maxIter) {
  auto i = makeImage(w, h, in), o = makeImage(w, h, start), g = makeImage(w, h, guide);
  const int ret = s.process(*i, *o, *g, lambda, alpha, logDomain, maxIter);
  return {ret, read(*o)};
}

// From the input as the starting guess (as in the contrast stage), the
// result is the textbook PCG's iterate on the system assembled from the
// energy. The float output allows 1e-6: values in [0, 1] round by 6e-8, and
// the two solvers differ by rounding of the same sums (about 1e-13).
TEST(WLSSmootherTest, MatchesTextbookPCGOnTheEnergySystem) {
  struct Case {
    const char* name;
    int w, h;
    float lambda, alpha;
    bool logDomain;
    int maxIter;
  } cases[] = {
      {"contrast stage 64x48", 64, 48, 0.05f, 1.2f, true, 20},
      {"exponent 2, linear guide", 33, 17, 0.3f, 2.0f, false, 20},
      {"exponent -1", 20, 10, 0.01f, -1.5f, true, 20},
      {"exponent 0 (alpha 0.9)", 25, 21, 0.05f, 0.9f, true, 20},
      {"converges before the limit", 24, 18, 0.05f, 1.2f, true, 500},
      {"one column", 1, 40, 0.05f, 1.2f, true, 20},
      {"one row", 40, 1, 0.05f, 1.2f, true, 20},
      {"one pixel", 1, 1, 0.05f, 1.2f, true, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = c.w * c.h;
    // Inputs reach past [0, 1] so that the clamp takes part.
    const std::vector<float> in = noise(n, 1, -0.1f, 1.1f);
    const std::vector<float> guide = noise(n, 2, -0.1f, 1.1f);
    CWLSSmoother s;
    const SmoothResult r = smooth(s, c.w, c.h, in, in, guide, c.lambda, c.alpha, c.logDomain, c.maxIter);
    ASSERT_EQ(r.ret, 1);
    const auto a = energyMatrix(c.w, c.h, c.lambda, c.alpha, guideValues(guide, c.logDomain));
    const Eigen::VectorXd b = toVector(in, true);
    Eigen::VectorXd ref = b;
    vltest::textbookPCG(a, b, ref, c.maxIter, 1e-5);  // from the input as the guess
    double worst = 0.0;
    for (int k = 0; k < n; ++k)
      worst = std::max(worst, double(std::fabs(r.out[k] - clamp01(static_cast<float>(ref[k])))));
    EXPECT_LE(worst, 1e-6);
  }
}

// Started next to the exact minimiser (a direct sparse factorisation of the
// energy system), the smoother stays at it. Since A >= I, the error is at
// most the residual, which the solve brings to sqrt(1e-5) of the starting
// one: |r0| <= |A| * |float rounding of x*| ~ 2000 * 6e-8 * sqrt(n), so
// the bound is a few 1e-6. A wrongly assembled system pulls the result
// towards its own minimiser, far outside it.
TEST(WLSSmootherTest, StaysAtTheDirectSolution) {
  struct Case {
    const char* name;
    int w, h;
    bool constantGuide;
  } cases[] = {{"40x30", 40, 30, false},
               {"constant guide", 40, 30, true},
               {"7x1", 7, 1, false},
               {"1x7", 1, 7, false},
               {"1x1", 1, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = c.w * c.h;
    const std::vector<float> in = noise(n, 3, 0.0f, 1.0f);
    const std::vector<float> guide = c.constantGuide ? std::vector<float>(n, 0.5f) : noise(n, 4, 0.0f, 1.0f);
    const auto a = energyMatrix(c.w, c.h, 0.05, 1.2, guideValues(guide, true));
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> ldlt(a);
    ASSERT_EQ(ldlt.info(), Eigen::Success);
    const Eigen::VectorXd exact = ldlt.solve(toVector(in, false));
    std::vector<float> start(n);
    for (int k = 0; k < n; ++k) start[k] = static_cast<float>(exact[k]);
    CWLSSmoother s;
    const SmoothResult r = smooth(s, c.w, c.h, in, start, guide, 0.05f, 1.2f, true, 5000);
    ASSERT_EQ(r.ret, 1);
    double worst = 0.0;
    for (int k = 0; k < n; ++k) worst = std::max(worst, std::fabs(r.out[k] - exact[k]));
    EXPECT_LE(worst, 1e-5);
    if (c.constantGuide) {
      // Every pair weight is lambda / eps = 500: the result is nearly flat.
      EXPECT_GT(a.coeff(0, 1), -500.0 * 1.0001);
      EXPECT_LT(a.coeff(0, 1), -500.0 * 0.9999);
    }
  }
}

struct StepImage {
  static constexpr int kW = 64, kH = 48;
  std::vector<float> clean, noisy;
  StepImage() : clean(kW * kH), noisy(kW * kH) {
    std::mt19937 rng(77);
    std::normal_distribution<float> g(0.0f, 0.02f);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        clean[y * kW + x] = x < kW / 2 ? 0.25f : 0.75f;
        noisy[y * kW + x] = clean[y * kW + x] + g(rng);
      }
  }
  // Standard deviation of v minus the clean image over the flat parts, away
  // from the edge by 6 columns.
  double flatNoise(const std::vector<float>& v) const {
    double s = 0.0, s2 = 0.0;
    int cnt = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        if (std::abs(x - kW / 2) < 6) continue;
        const double d = v[y * kW + x] - clean[y * kW + x];
        s += d;
        s2 += d * d;
        ++cnt;
      }
    return std::sqrt(s2 / cnt - (s / cnt) * (s / cnt));
  }
  // Mean jump between the two columns beside the edge.
  double edgeJump(const std::vector<float>& v) const {
    double s = 0.0;
    for (int y = 0; y < kH; ++y) s += v[y * kW + kW / 2] - v[y * kW + kW / 2 - 1];
    return s / kH;
  }
};

TEST(WLSSmootherTest, StepEdgeStaysSharpWhileFlatNoiseFalls) {
  const StepImage img;
  CWLSSmoother s;
  const auto r = smooth(s, img.kW, img.kH, img.noisy, img.noisy, img.noisy, 0.05f, 1.2f, true, 20);
  const auto uniform = smooth(s, img.kW, img.kH, img.noisy, img.noisy, img.noisy, 0.05f, 0.9f, true, 20);
  const double before = img.flatNoise(img.noisy);
  const double after = img.flatNoise(r.out);
  const double afterUniform = img.flatNoise(uniform.out);
  // Measured 0.020 -> 0.0093 (edge-aware) and 0.0173 (uniform weights).
  EXPECT_LT(after, 0.6 * before);
  EXPECT_LT(after, 0.7 * afterUniform);
  // The 0.5 step keeps at least 90% of its height across one pixel.
  EXPECT_GT(img.edgeJump(r.out), 0.9 * 0.5);
}

TEST(WLSSmootherTest, FlatImageStaysFlat) {
  for (float level : {0.0f, 0.4f, 1.0f}) {
    SCOPED_TRACE(level);
    const std::vector<float> flat(30 * 20, level);
    CWLSSmoother s;
    const auto r = smooth(s, 30, 20, flat, flat, flat, 0.05f, 1.2f, true, 20);
    for (float v : r.out) ASSERT_NEAR(v, level, 1e-6f);  // float rounding of the round trip
  }
}

TEST(WLSSmootherTest, ExponentIsAlphaTruncated) {
  const int w = 37, h = 23;
  const std::vector<float> in = noise(w * h, 5, 0.0f, 1.0f);
  CWLSSmoother s;
  auto run = [&](float alpha) { return smooth(s, w, h, in, in, in, 0.05f, alpha, true, 20).out; };
  EXPECT_EQ(run(1.2f), run(1.0f));
  EXPECT_EQ(run(0.9f), run(0.0f));
  EXPECT_EQ(run(-0.9f), run(0.0f));
  EXPECT_NE(run(1.2f), run(0.9f));
}

TEST(WLSSmootherTest, NoIterationsOnlyClamps) {
  const std::vector<float> in = {-0.5f, 0.25f, 1.5f, 0.75f, 2.0f, -1.0f};
  const std::vector<float> start = {1.7f, -0.2f, 0.5f, 0.125f, 3.0f, 0.9f};
  const std::vector<float> guide = {0.5f, 1.25f, -0.25f, 0.3f, 0.6f, 0.7f};
  auto i = makeImage(3, 2, in), o = makeImage(3, 2, start), g = makeImage(3, 2, guide);
  CWLSSmoother s;
  EXPECT_EQ(s.process(*i, *o, *g, 0.05f, 1.2f, true, 0), 0);
  EXPECT_EQ(read(*i), (std::vector<float>{0.0f, 0.25f, 1.0f, 0.75f, 1.0f, 0.0f}));
  EXPECT_EQ(read(*o), (std::vector<float>{1.0f, 0.0f, 0.5f, 0.125f, 1.0f, 0.9f}));
  // Clamped, but not taken into the log domain.
  EXPECT_EQ(read(*g), (std::vector<float>{0.5f, 1.0f, 0.0f, 0.3f, 0.6f, 0.7f}));
}

TEST(WLSSmootherTest, ProcessClampsAndTransformsTheGuide) {
  const int w = 9, h = 7;
  const std::vector<float> in = noise(w * h, 8, -0.5f, 1.5f);
  const std::vector<float> guide = noise(w * h, 9, -0.5f, 1.5f);
  auto i = makeImage(w, h, in), o = makeImage(w, h, in), g = makeImage(w, h, guide);
  CWLSSmoother s;
  EXPECT_EQ(s.process(*i, *o, *g, 0.05f, 1.2f, true, 20), 1);
  for (float v : read(*o)) EXPECT_TRUE(v >= 0.0f && v <= 1.0f) << v;
  for (float v : read(*i)) EXPECT_TRUE(v >= 0.0f && v <= 1.0f) << v;
  const std::vector<double> expectGuide = guideValues(guide, true);
  const std::vector<float> gotGuide = read(*g);
  for (size_t k = 0; k < gotGuide.size(); ++k)
    EXPECT_EQ(gotGuide[k], static_cast<float>(expectGuide[k])) << k;
}

TEST(WLSSmootherTest, WorksOnRegionsOfInterestOnly) {
  // 20x16 images with a 13x9 region at (4, 3); outside it nothing changes.
  const int W = 20, H = 16, w = 13, h = 9;
  const std::vector<float> full = noise(W * H, 10, -0.2f, 1.2f);
  auto i = makeImage(W, H, full), o = makeImage(W, H, full), g = makeImage(W, H, full);
  for (Image* img : {i.get(), o.get(), g.get()}) img->offsetROI(4, 3);
  for (Image* img : {i.get(), o.get(), g.get()}) {
    img->roiWidth = w;
    img->roiHeight = h;
  }
  CWLSSmoother s;
  ASSERT_EQ(s.process(*i, *o, *g, 0.05f, 1.2f, true, 20), 1);
  const std::vector<float> roiOut = read(*o);
  for (Image* img : {i.get(), o.get(), g.get()}) img->resetROI();
  const std::vector<float> after = read(*o);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (x < 4 || x >= 4 + w || y < 3 || y >= 3 + h) {
        ASSERT_EQ(after[y * W + x], full[y * W + x]) << x << "," << y;
      }
  // The same region cut out as its own images gives the same result.
  std::vector<float> cut;
  for (int y = 3; y < 3 + h; ++y)
    cut.insert(cut.end(), full.begin() + y * W + 4, full.begin() + y * W + 4 + w);
  CWLSSmoother s2;
  EXPECT_EQ(smooth(s2, w, h, cut, cut, cut, 0.05f, 1.2f, true, 20).out, roiOut);
}

TEST(WLSSmootherTest, RejectsSmallerOutputOrGuide) {
  auto i = makeImage(8, 8, std::vector<float>(64, 0.5f));
  auto small = makeImage(8, 7, std::vector<float>(56, 0.5f));
  auto ok = makeImage(8, 8, std::vector<float>(64, 0.5f));
  CWLSSmoother s;
  EXPECT_THROW(s.process(*i, *small, *ok, 0.05f, 1.2f, true, 20), const char*);
  EXPECT_THROW(s.process(*i, *ok, *small, 0.05f, 1.2f, true, 20), const char*);
  // An empty input region smooths nothing.
  i->roiWidth = 0;
  EXPECT_EQ(s.process(*i, *ok, *ok, 0.05f, 1.2f, true, 20), 0);
}

TEST(WLSSmootherTest, BuffersFollowTheImageSize) {
  CWLSSmoother s;
  const std::vector<float> a = noise(16 * 12, 11, 0.0f, 1.0f), b = noise(12 * 16, 12, 0.0f, 1.0f);
  smooth(s, 16, 12, a, a, a, 0.05f, 1.2f, true, 20);
  smooth(s, 16, 12, a, a, a, 0.05f, 1.2f, true, 20);
  EXPECT_EQ(s.allocations(), 1);
  smooth(s, 12, 16, b, b, b, 0.05f, 1.2f, true, 20);
  EXPECT_EQ(s.allocations(), 2);
  EXPECT_EQ(s.width(), 12);
  EXPECT_EQ(s.height(), 16);
}

TEST(WLSSmootherTest, AllocationFailureThrows120AndRecovers) {
  struct Case {
    const char* name;
    int allowed;  // allocations that succeed before the failure
    int w, h;
  } cases[] = {{"first buffer", 0, 16, 16},
               {"fifth buffer", 4, 16, 16},
               {"last buffer", 6, 16, 16},
               {"too many pixels for int indices", -1, 40000, 40000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CWLSSmoother s;
    s.allocate(8, 8);
    vl::vlAlignedFailAfter(c.allowed);
    int thrown = 0;
    try {
      s.allocate(c.w, c.h);
    } catch (int e) {
      thrown = e;
    }
    vl::vlAlignedFailAfter(-1);
    EXPECT_EQ(thrown, 120);
    EXPECT_EQ(s.width(), 0);
    EXPECT_EQ(s.height(), 0);
    // The next call allocates again and smooths.
    const std::vector<float> v = noise(64, 13, 0.0f, 1.0f);
    EXPECT_EQ(smooth(s, 8, 8, v, v, v, 0.05f, 1.2f, true, 20).ret, 1);
    EXPECT_EQ(s.width(), 8);
  }
}

TEST(WLSSmootherTest, TwoSmoothersAtOnceMatchSequentialRuns) {
  const int w = 96, h = 72;
  const std::vector<float> a = noise(w * h, 14, 0.0f, 1.0f), b = noise(w * h, 15, 0.0f, 1.0f);
  CWLSSmoother s1, s2;
  const auto seqA = smooth(s1, w, h, a, a, a, 0.05f, 1.2f, true, 20).out;
  const auto seqB = smooth(s2, w, h, b, b, b, 0.05f, 1.2f, true, 20).out;
  std::vector<float> parA, parB;
  std::thread t1([&] { parA = smooth(s1, w, h, a, a, a, 0.05f, 1.2f, true, 20).out; });
  std::thread t2([&] { parB = smooth(s2, w, h, b, b, b, 0.05f, 1.2f, true, 20).out; });
  t1.join();
  t2.join();
  EXPECT_EQ(seqA, parA);
  EXPECT_EQ(seqB, parB);
}

// The system is applied without a matrix; assembled as the CSR upper
// triangle of solvePCG it must give the same product (up to the order of
// the sums), and the same solve.
TEST(WLSSmootherTest, MatrixFreeSystemMatchesTheCsrMatrix) {
  struct Case {
    const char* name;
    int w, h;
    double lambda, alpha;
  } cases[] = {{"contrast stage half, 257x61", 257, 61, 0.05, 1.2},
               {"exponent 2", 40, 33, 0.3, 2.0},
               {"one column", 1, 50, 0.05, 1.2},
               {"one row", 50, 1, 0.05, 1.2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = c.w * c.h;
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> u(-2.3, -0.1);  // the log-domain guide range
    std::vector<double> g(n), v(n);
    for (double& e : g) e = u(rng);
    for (double& e : v) e = u(rng) + 1.2;
    CWLSSmoother s;
    s.buildSystem(c.w, c.h, c.lambda, c.alpha, g.data());
    std::vector<double> free(n);
    s.applySystem(v.data(), free.data());
    std::vector<double> values;
    std::vector<int> rowIndex, columns;
    s.assembleCSR(values, rowIndex, columns);
    // Symmetric product from the one-based upper triangle.
    std::vector<double> csr(n, 0.0);
    for (int i = 0; i < n; ++i)
      for (int p = rowIndex[i] - 1; p < rowIndex[i + 1] - 1; ++p) {
        const int j = columns[p] - 1;
        csr[i] += values[p] * v[j];
        if (j != i) csr[j] += values[p] * v[i];
      }
    double worst = 0.0;
    for (int k = 0; k < n; ++k)
      worst = std::max(worst, std::fabs(free[k] - csr[k]) / std::max(1.0, std::fabs(csr[k])));
    EXPECT_LE(worst, 1e-6);

    // The same 20 iterations from the same guess as solvePCG on the matrix.
    std::vector<double> b(n), x1(n), x2(n), tmp(4 * static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) b[k] = v[k] - 1.2;
    for (int k = 0; k < n; ++k) x1[k] = x2[k] = 0.5 * b[k];
    s.solve(b.data(), x1.data(), c.w, c.h, c.lambda, c.alpha, g.data(), 20);
    solvePCG(n, values.data(), rowIndex.data(), columns.data(), b.data(), x2.data(), tmp.data(), 20, 1e-5);
    double worstX = 0.0;
    for (int k = 0; k < n; ++k) worstX = std::max(worstX, std::fabs(x1[k] - x2[k]));
    EXPECT_LE(worstX, 1e-9);
  }
}

// The solve's loops and dot products are spread over the OpenMP team, yet
// every thread count gives the same bits.
TEST(WLSSmootherTest, ResultIndependentOfThreadCount) {
  const int w = 300, h = 170;
  const std::vector<float> a = noise(w * h, 16, 0.0f, 1.0f);
  const int saved = omp_get_max_threads();
  std::vector<float> first;
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    CWLSSmoother s;
    const auto out = smooth(s, w, h, a, a, a, 0.05f, 1.2f, true, 20).out;
    if (first.empty())
      first = out;
    else
      EXPECT_EQ(out, first);
  }
  omp_set_num_threads(saved);
}

// The solve's AVX2 kernels keep the portable kernels' sums lane by lane: the
// bits agree. A width that is no multiple of four runs the kernels' tails.
TEST(WLSSmootherTest, VectorKernelsGiveThePortableBits) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this processor";
  for (int w : {256, 301}) {
    SCOPED_TRACE(w);
    const int h = 97;
    const std::vector<float> a = noise(w * h, 23, 0.0f, 1.0f);
    const int saved = CWLSSmoother::setSimdCap(0);
    CWLSSmoother s0;
    const auto portable = smooth(s0, w, h, a, a, a, 0.05f, 1.2f, true, 20).out;
    CWLSSmoother::setSimdCap(1);
    CWLSSmoother s1;
    const auto vector = smooth(s1, w, h, a, a, a, 0.05f, 1.2f, true, 20).out;
    CWLSSmoother::setSimdCap(saved);
    EXPECT_EQ(portable, vector);
  }
}

}  // namespace
