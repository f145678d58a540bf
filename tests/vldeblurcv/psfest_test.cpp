// Least-squares kernel solver: the accumulated normal equations against a
// direct per-pixel reference, the ridge, recovery of a known asymmetric
// kernel and its orientation, thread-count independence, empty masks and
// type errors.
#include "vldeblurcv/psfest.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <memory>
#include <random>
#include <string>

#include "testutil.h"
#include "vldeblurcv/gramupdate.h"

namespace {

cv::Mat randomU8(int rows, int cols, uint32_t seed, int lo = 0, int hi = 255) {
  cv::Mat m(rows, cols, CV_8UC1);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  for (auto it = m.begin<uint8_t>(); it != m.end<uint8_t>(); ++it) *it = static_cast<uint8_t>(d(rng));
  return m;
}

// The six operators at (y, x), written out independently of the solver.
void ops(const cv::Mat& I, int y, int x, double o[6]) {
  auto v = [&](int dy, int dx) { return static_cast<double>(I.at<uint8_t>(y + dy, x + dx)); };
  o[0] = v(0, 0);
  o[1] = v(0, 1) - v(0, 0);
  o[2] = v(1, 0) - v(0, 0);
  o[3] = v(0, 2) - 2 * v(0, 1) + v(0, 0);
  o[4] = v(2, 0) - 2 * v(1, 0) + v(0, 0);
  o[5] = v(1, 1) - v(0, 1) - v(1, 0) + v(0, 0);
}

CPSFEst* makeSolver(cv::Size k, cv::Size im, float lambda = 0.001f, float w0 = 0.0f) {
  auto* s = new CPSFEst;
  s->setup(k, im, cv::Point(k.width / 2, k.height / 2), lambda, w0, 1, 1, 1, 1, 1, false);
  return s;
}

// Blurs L with a kernel applied as a convolution (the orientation the
// deconvolvers use), in double precision, rounded to 8 bits, replicated
// border.
cv::Mat convolve8(const cv::Mat& L, const cv::Mat& k) {
  cv::Mat out(L.size(), CV_8UC1);
  const int ay = k.rows / 2, ax = k.cols / 2;
  for (int y = 0; y < L.rows; ++y)
    for (int x = 0; x < L.cols; ++x) {
      double s = 0;
      for (int r = 0; r < k.rows; ++r)
        for (int c = 0; c < k.cols; ++c) {
          const int yy = std::clamp(y - (r - ay), 0, L.rows - 1),
                    xx = std::clamp(x - (c - ax), 0, L.cols - 1);
          s += k.at<float>(r, c) * L.at<uint8_t>(yy, xx);
        }
      out.at<uint8_t>(y, x) = cv::saturate_cast<uint8_t>(s);
    }
  return out;
}

// An asymmetric 5 x 5 shake: an L-shaped path with a heavier start.
cv::Mat shake5() {
  cv::Mat k = cv::Mat::zeros(5, 5, CV_32FC1);
  k.at<float>(1, 0) = 4;
  k.at<float>(1, 1) = 3;
  k.at<float>(1, 2) = 2;
  k.at<float>(2, 2) = 1;
  k.at<float>(3, 2) = 1;
  k.at<float>(4, 3) = 1;
  return k / cv::sum(k)[0];
}

// The integer kernels (AVX-512 VNNI, AVX-VNNI, AVX2, where the processor
// has them; otherwise the next lower one runs) and the portable one must
// give the direct sum exactly.
class PSFEstKernels : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    const std::string missing = vltest::gramLevelMissing(GetParam());
    if (!missing.empty()) GTEST_SKIP() << missing;
    m_saved = vl::setGramSimdLevel(GetParam());
  }
  void TearDown() override { vl::setGramSimdLevel(m_saved); }
  int m_saved = 3;
};

TEST_P(PSFEstKernels, NormalEquationsEqualADirectSum) {
  // 5 rows x 3 columns: entry l = c * 5 + r, so entry 5 is row 0, column 1.
  const cv::Size ks(3, 5), im(40, 32);
  const cv::Mat L = randomU8(im.height, im.width, 1), B = randomU8(im.height, im.width, 2);
  cv::Mat mask = randomU8(im.height, im.width, 3, 0, 3);  // about a quarter zero
  std::unique_ptr<CPSFEst> s(makeSolver(ks, im));
  s->buildNormalEq(L, B, mask);
  const int n = 15, ay = 2, ax = 1;
  Eigen::MatrixXd AtA = Eigen::MatrixXd::Zero(n, n);
  Eigen::VectorXd Atb = Eigen::VectorXd::Zero(n);
  int count = 0;
  for (int i = ks.height + 2; i < im.height - ks.height - 2; ++i)
    for (int j = ks.width + 2; j < im.width - ks.width - 2; ++j) {
      if (!mask.at<uint8_t>(i, j)) continue;
      ++count;
      Eigen::Matrix<double, 6, Eigen::Dynamic> A(6, n);
      Eigen::Matrix<double, 6, 1> b;
      ops(B, i, j, b.data());
      for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 5; ++r) {
          double o[6];
          ops(L, i + r - ay, j + c - ax, o);
          for (int k = 0; k < 6; ++k) A(k, c * 5 + r) = o[k];
        }
      AtA += A.transpose() * A;
      Atb += A.transpose() * b;
    }
  EXPECT_EQ(s->m_count, count);
  // Integer data: the sums are exact in any order.
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(s->m_Atb[i], Atb[i]) << i;
    for (int j = 0; j <= i; ++j) ASSERT_EQ(s->m_AtA(i, j), AtA(i, j)) << i << "," << j;
  }
}

// Larger systems on clustered pixels (edges of a blurred pattern), where
// windows are shared between pixels; kernel columns longer than one vector
// of the window sums as well.
TEST_P(PSFEstKernels, SharedWindowsGiveTheDirectSum) {
  struct Case {
    int kC, kR, rows, cols;
  } cases[] = {{9, 7, 60, 70}, {3, 35, 110, 40}, {5, 33, 100, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kC) + " x " + std::to_string(c.kR));
    cv::Mat L(c.rows, c.cols, CV_8UC1), B;
    cv::randu(L, 0, 256);
    cv::Mat mask = cv::Mat::zeros(c.rows, c.cols, CV_8UC1);
    mask(cv::Rect(c.cols / 4, c.rows / 3, c.cols / 2, c.rows / 3)).setTo(1);
    B = randomU8(c.rows, c.cols, 20);
    std::unique_ptr<CPSFEst> s(makeSolver({c.kC, c.kR}, {c.cols, c.rows}));
    s->buildNormalEq(L, B, mask);
    const int n = c.kC * c.kR, ay = c.kR / 2, ax = c.kC / 2;
    Eigen::MatrixXd AtA = Eigen::MatrixXd::Zero(n, n);
    int pixels = 0;
    for (int i = c.kR + 2; i < c.rows - c.kR - 2; ++i)
      for (int j = c.kC + 2; j < c.cols - c.kC - 2; ++j) {
        if (!mask.at<uint8_t>(i, j)) continue;
        ++pixels;
        Eigen::MatrixXd A(6, n);
        for (int kc = 0; kc < c.kC; ++kc)
          for (int r = 0; r < c.kR; ++r) {
            double o[6];
            ops(L, i + r - ay, j + kc - ax, o);
            for (int k = 0; k < 6; ++k) A(k, kc * c.kR + r) = o[k];
          }
        AtA += A.transpose() * A;
      }
    ASSERT_GT(pixels, 100);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) ASSERT_EQ(s->m_AtA(i, j), AtA(i, j)) << i << "," << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, PSFEstKernels, testing::Values(3, 2, 1, 0),
                         [](const testing::TestParamInfo<int>& i) { return vltest::gramLevelName(i.param); });

TEST(PSFEst, RidgeScalesWithTheCount) {
  // 3 x 3 on 20 x 20, every pixel selected: rows and columns 5..14 count.
  const cv::Mat L = randomU8(20, 20, 4), mask(20, 20, CV_8UC1, cv::Scalar(255));
  std::unique_ptr<CPSFEst> s(makeSolver({3, 3}, {20, 20}));
  s->buildNormalEq(L, L, mask);
  EXPECT_EQ(s->m_count, 100);
  const Eigen::VectorXd before = s->m_AtA.diagonal();
  s->solve();
  EXPECT_NEAR((s->m_AtA.diagonal() - before).maxCoeff(), 25.5, 1e-5);  // lambda is a float
  EXPECT_NEAR((s->m_AtA.diagonal() - before).minCoeff(), 25.5, 1e-5);
}

// The model is a correlation: the solution vector is the blur kernel turned
// by 180 degrees; the kernel handed out is the convolution kernel itself.
TEST(PSFEst, RecoversAnAsymmetricKernelInConvolutionOrientation) {
  const cv::Mat L = randomU8(96, 96, 5);
  const cv::Mat truth = shake5();
  const cv::Mat B = convolve8(L, truth);
  const cv::Mat mask(96, 96, CV_8UC1, cv::Scalar(1));
  std::unique_ptr<CPSFEst> s(makeSolver({5, 5}, {96, 96}, 1e-6f));
  s->buildNormalEq(L, B, mask);
  const cv::Mat k = s->solve().clone();
  cv::Mat turned;
  cv::flip(truth, turned, -1);
  double maxErr = 0, maxErrRaw = 0;
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 5; ++c) {
      maxErr = std::max<double>(maxErr, std::abs(k.at<float>(r, c) - truth.at<float>(r, c)));
      // Raw solution entry c * 5 + r against the turned kernel.
      maxErrRaw = std::max(maxErrRaw, std::abs(s->m_solution[c * 5 + r] - turned.at<float>(r, c)));
    }
  EXPECT_LE(maxErr, 0.01);  // 8-bit rounding of B
  EXPECT_LE(maxErrRaw, 0.01);
}

TEST(PSFEst, IdenticalImagesGiveADeltaAtTheAnchor) {
  const cv::Mat L = randomU8(64, 64, 6), mask(64, 64, CV_8UC1, cv::Scalar(9));
  std::unique_ptr<CPSFEst> s(makeSolver({7, 5}, {64, 64}, 1e-7f));
  s->buildNormalEq(L, L, mask);
  const cv::Mat k = s->solve();
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 7; ++c) EXPECT_NEAR(k.at<float>(r, c), (r == 2 && c == 3) ? 1.0 : 0.0, 1e-3);
}

TEST(PSFEst, WeightsHaveNoEffectInEightBitMode) {
  const cv::Mat L = randomU8(50, 50, 7), B = randomU8(50, 50, 8), mask = randomU8(50, 50, 9, 0, 1);
  std::unique_ptr<CPSFEst> a(makeSolver({5, 5}, {50, 50}, 0.001f, 0.0f));
  std::unique_ptr<CPSFEst> b(new CPSFEst);
  b->setup({5, 5}, {50, 50}, {2, 2}, 0.001f, 3.0f, 0.5f, 2.0f, 0.0f, 7.0f, 0.1f, false);
  a->buildNormalEq(L, B, mask);
  b->buildNormalEq(L, B, mask);
  EXPECT_EQ(cv::norm(a->solve(), b->solve(), cv::NORM_INF), 0.0);
}

// Any team size gives the same bits: the sums are exact and nothing is
// indexed by thread number (a team larger than the processor count
// included). Up to 1024 unknowns every thread keeps sums of its own; above,
// the team shares one batch at a time.
TEST(PSFEst, ResultIndependentOfThreadCount) {
  struct Case {
    int kC, kR, side;
  } cases[] = {{9, 11, 120}, {35, 33, 150}};
  const int saved = omp_get_max_threads();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kC) + " x " + std::to_string(c.kR));
    const cv::Mat L = randomU8(c.side, c.side, 10), B = randomU8(c.side, c.side, 11);
    const cv::Mat mask = randomU8(c.side, c.side, 12, 0, 1);
    cv::Mat first;
    Eigen::MatrixXd firstAtA;
    for (int t : {1, 8, 3, 2 * omp_get_num_procs() + 1}) {
      SCOPED_TRACE(t);
      omp_set_num_threads(t);
      std::unique_ptr<CPSFEst> s(makeSolver({c.kC, c.kR}, {c.side, c.side}));
      s->buildNormalEq(L, B, mask);
      const Eigen::MatrixXd AtA = s->m_AtA;
      const cv::Mat k = s->solve().clone();
      if (first.empty()) {
        first = k;
        firstAtA = AtA;
      } else {
        EXPECT_TRUE(AtA == firstAtA);
        EXPECT_EQ(cv::norm(k, first, cv::NORM_INF), 0.0);
      }
    }
  }
  omp_set_num_threads(saved);
}

TEST(PSFEst, EmptyMaskGivesAZeroKernel) {
  const cv::Mat L = randomU8(40, 40, 13), mask = cv::Mat::zeros(40, 40, CV_8UC1);
  std::unique_ptr<CPSFEst> s(makeSolver({5, 5}, {40, 40}));
  s->buildNormalEq(L, L, mask);
  EXPECT_EQ(s->m_count, 0);
  EXPECT_EQ(cv::countNonZero(s->solve()), 0);
}

TEST(PSFEst, WrongTypesAndSizesThrow) {
  const cv::Mat u8(30, 30, CV_8UC1, cv::Scalar(1)), f32(30, 30, CV_32FC1), small(20, 30, CV_8UC1);
  struct Case {
    const cv::Mat *L, *B, *M;
    const char* text;
  } cases[] = {
      {&f32, &u8, &u8, "CPSFEst::computeLA8U - image/blur/mask.type() != CV_8UC1"},
      {&u8, &f32, &u8, "CPSFEst::computeLA8U - image/blur/mask.type() != CV_8UC1"},
      {&u8, &u8, &f32, "CPSFEst::computeLA8U - image/blur/mask.type() != CV_8UC1"},
      {&u8, &u8, &small, "CPSFEst::computeLA8U - image size differs from setup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<CPSFEst> s(makeSolver({3, 3}, {30, 30}));
    try {
      s->buildNormalEq(*c.L, *c.B, *c.M);
      ADD_FAILURE() << "no exception";
    } catch (const char* text) {
      EXPECT_STREQ(text, c.text);
    }
  }
}

// Float mode: weighted equations on float images, one thread.
TEST(PSFEst, FloatModeRecoversTheKernel) {
  cv::Mat L8 = randomU8(80, 80, 14), L, B;
  L8.convertTo(L, CV_32F, 1.0 / 255);
  convolve8(L8, shake5()).convertTo(B, CV_32F, 1.0 / 255);
  CPSFEst s;
  s.setup({5, 5}, {80, 80}, {2, 2}, 1e-6f, 0.0f, 1, 1, 1, 1, 1, true);
  const cv::Mat mask(80, 80, CV_8UC1, cv::Scalar(1));
  s.buildNormalEq(L, B, mask);
  const cv::Mat k = s.solve();
  // The wrap-around differences at the image edge and the 8-bit B make the
  // fit approximate.
  EXPECT_LE(cv::norm(k, shake5(), cv::NORM_INF), 0.05);
}

}  // namespace
