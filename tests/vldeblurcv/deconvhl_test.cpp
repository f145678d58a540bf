#include "vldeblurcv/deconvhl.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "deconv_testkit.h"
#include "testutil.h"
#include "vldeblurcv/deconvl2.h"
#include "vldeblurcv/shrinktable.h"

using namespace deconvtest;

namespace {

const double kRate = 2.8284271247461903;

// ---------------------------------------------------------------------------
// Independent exact shrinkage: argmin_w |w|^a + beta/2 (w - v)^2 with
// |0|^0 = 0, by a dense scan of (0, |v|] and golden-section refinement
// around the best sample, then the comparison with w = 0. On w > 0 the
// objective is concave and then convex, so the bracket around the best
// sample holds a single minimum.
double objective(double w, double v, double a, double beta) {
  const double aw = std::fabs(w);
  const double prior = aw == 0 ? 0.0 : std::pow(aw, a);
  return prior + 0.5 * beta * (w - v) * (w - v);
}

struct Minimum {
  double w;
  bool tie;  // w = 0 and the best nonzero w are equally good (to 1e-12)
};

Minimum bruteShrink(double v, double a, double beta) {
  const double av = std::fabs(v);
  if (av == 0) return {0, false};
  const int samples = 48;
  int best = 1;
  double fb = objective(av / samples, av, a, beta);
  for (int k = 2; k <= samples; ++k) {
    const double f = objective(av * k / samples, av, a, beta);
    if (f < fb) fb = f, best = k;
  }
  double lo = av * (best - 1) / samples, hi = std::min(av, av * (best + 1) / samples);
  const double g = (std::sqrt(5.0) - 1) / 2;
  double x1 = hi - g * (hi - lo), x2 = lo + g * (hi - lo);
  double f1 = objective(x1, av, a, beta), f2 = objective(x2, av, a, beta);
  for (int it = 0; it < 80 && hi - lo > 1e-13; ++it) {
    if (f1 < f2) {
      hi = x2, x2 = x1, f2 = f1, x1 = hi - g * (hi - lo), f1 = objective(x1, av, a, beta);
    } else {
      lo = x1, x1 = x2, f1 = f2, x2 = lo + g * (hi - lo), f2 = objective(x2, av, a, beta);
    }
  }
  double w = 0.5 * (lo + hi);
  double fw = objective(w, av, a, beta);
  if (objective(av, av, a, beta) < fw) w = av, fw = objective(av, av, a, beta);  // a = 0: w = v
  const double f0 = objective(0, av, a, beta);
  const bool tie = std::fabs(fw - f0) <= 1e-12 * std::max(1.0, f0);
  if (!(fw < f0)) w = 0;
  return {v < 0 ? -w : w, tie};
}

// ---------------------------------------------------------------------------
// Textbook half-quadratic hyper-Laplacian solver (Krishnan and Fergus) in
// double precision: exact shrinkage, OpenCV's DFT, the same discrete
// gradient (forward differences, 0 in the last column / row) and divergence
// (first column / row without the wrapped term) as the deconvolver.
cv::Mat referenceHL(const cv::Mat& y32, const cv::Mat& kernel, double lambda, double alpha) {
  const int n = y32.rows;
  cv::Mat y;
  y32.convertTo(y, CV_64F);
  cv::Mat DX, DY;
  differenceSpectra64(n, DX, DY);
  const cv::Mat K = dft64(kernelPlane64(kernel, n)), Y = dft64(y);
  cv::Mat x = y.clone(), gx(n, n, CV_64F), gy(n, n, CV_64F), div(n, n, CV_64F);
  double beta = 1;
  for (int pass = 0; pass < 6; ++pass, beta *= kRate) {
#pragma omp parallel for schedule(static)
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) {
        const double hx = c + 1 < n ? x.at<double>(r, c + 1) - x.at<double>(r, c) : 0.0;
        const double hy = r + 1 < n ? x.at<double>(r + 1, c) - x.at<double>(r, c) : 0.0;
        gx.at<double>(r, c) = bruteShrink(hx, alpha, beta).w;
        gy.at<double>(r, c) = bruteShrink(hy, alpha, beta).w;
      }
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c)
        div.at<double>(r, c) = (c > 0 ? gx.at<double>(r, c - 1) - gx.at<double>(r, c) : 0.0) +
                               (r > 0 ? gy.at<double>(r - 1, c) - gy.at<double>(r, c) : 0.0);
    x = idft64(quadraticSolve64(K, Y, DX, DY, beta / lambda, dft64(div)));
  }
  cv::Mat out;
  x.convertTo(out, CV_32F);
  return out;
}

cv::Rect centre(int n) { return cv::Rect(n / 8, n / 8, n - n / 4, n - n / 4); }

// ---------------------------------------------------------------------------
TEST(DeconvHL, SetupRefusesUnsupportedSizes) {
  struct Case {
    cv::Size size;
    const char* text;
  } cases[] = {
      {{300, 300}, "CDeconvHL::setup - size not 256/512/1024"},
      {{128, 128}, "CDeconvHL::setup - size not 256/512/1024"},
      {{0, 0}, "CDeconvHL::setup - size not 256/512/1024"},
      {{256, 512}, "CDeconvHL::setup - m_w != m_h"},
      {{300, 200}, "CDeconvHL::setup - m_w != m_h"},
  };
  const cv::Mat k = gaussianKernel(1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size);
    CDeconvHL hl;
    EXPECT_EQ(thrownText([&] { hl.setup(k, cv::Point(), c.size, 2000.0f, 0.5f, true); }), c.text);
  }
}

TEST(DeconvHL, RefusesBadArgumentsWithText) {
  CDeconvHL hl;
  cv::Mat y(256, 256, CV_32F, cv::Scalar(0.5)), x;
  EXPECT_EQ(thrownText([&] { hl.deconv(y, x); }), "CDeconvHL::deconv - not set up");
  EXPECT_EQ(thrownText([&] {
              hl.setup(cv::Mat(), cv::Point(), {256, 256}, 2000.0f, 0.5f);
            }),
            "CDeconvHL::setup - bad kernel");
  EXPECT_EQ(thrownText([&] {
              hl.setup(cv::Mat(3, 3, CV_32FC2), cv::Point(), {256, 256}, 2000.0f, 0.5f);
            }),
            "CDeconvHL::setup - bad kernel");
  for (float lambda : {0.0f, -5.0f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
    SCOPED_TRACE(lambda);
    EXPECT_EQ(thrownText([&] {
                hl.setup(gaussianKernel(1), cv::Point(), {256, 256}, lambda, 0.5f);
              }),
              "CDeconvHL::setup - lambda not > 0");
  }
  hl.setup(gaussianKernel(1), cv::Point(), {256, 256}, 2000.0f, 0.5f);
  EXPECT_EQ(thrownText([&] { hl.deconv(cv::Mat(256, 256, CV_8U, cv::Scalar(0)), x); }),
            "CDeconvHL::deconv - input not CV_32FC1 of the set-up size");
  EXPECT_EQ(thrownText([&] { hl.deconv(cv::Mat(512, 512, CV_32F, cv::Scalar(0)), x); }),
            "CDeconvHL::deconv - input not CV_32FC1 of the set-up size");
}

// alpha is clamped to [0, 1] and quantised downward to its tenth, formed in
// double from the float argument (0.7f = 0.69999998 -> 6).
TEST(DeconvHL, AlphaSelectsItsTenth) {
  struct Case {
    float alpha;
    int tenth, knots;
  } cases[] = {{1.5f, 10, 6},  {-0.2f, 0, 6}, {0.7f, 6, 14}, {0.9f, 8, 18},        {0.5f, 5, 12},
               {0.99f, 9, 22}, {1.0f, 10, 6}, {0.0f, 0, 6},  {std::nanf(""), 0, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alpha);
    CDeconvHL hl;
    hl.setup(gaussianKernel(1), cv::Point(), {256, 256}, 2000.0f, c.alpha, true);
    EXPECT_EQ(hl.tenth(), c.tenth);
    EXPECT_EQ(hl.knots(), c.knots);
    EXPECT_GE(hl.alpha(), 0.0);
    EXPECT_LE(hl.alpha(), 1.0);
  }
}

// ---------------------------------------------------------------------------
// The shrinkage table.

struct TellingRow {
  int level, tenth;
  std::vector<float> knots, values;
};

const TellingRow kTelling[] = {
    {0,
     5,
     {-10, -2.2374f, -1.7233f, -1.5306f, -1.5001f, -1.5f, 1.5f, 1.5001f, 1.6601f, 2.0427f, 4.1799f, 10},
     {-9.84061f, -1.87195f, -1.28164f, -1.04041f, -1.00013f, 0, 0, 1.00013f, 1.20452f, 1.65391f, 3.92761f,
      9.84061f}},
    {2,
     3,
     {-10, -0.5429f, -0.4356f, -0.4355f, 0.4355f, 0.4356f, 0.6136f, 10},
     {-9.99251f, -0.480237f, -0.358743f, 0, 0, 0.358743f, 0.557124f, 9.99251f}},
    {0, 0, {-10, -1.4143f, -1.4142f, 1.4142f, 1.4143f, 10}, {-10, -1.4143f, 0, 0, 1.4143f, 10}},
    {1,
     10,
     {-10, -0.3536f, -0.3535f, 0.3535f, 0.3536f, 10},
     {-9.64645f, -4.66094e-05f, 0, 0, 4.66094e-05f, 9.64645f}},
};

TEST(ShrinkTable, TellingRowsAreReproduced) {
  for (const TellingRow& t : kTelling) {
    SCOPED_TRACE(testing::Message() << "level " << t.level << " tenth " << t.tenth);
    const auto& row = vl::hlShrinkTable[t.level][t.tenth];
    const int n = static_cast<int>(t.knots.size());
    ASSERT_EQ(n, vl::hlKnotCount[t.tenth]);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(row[0][i], t.knots[i]) << "knot " << i;  // bit-exact
      // The values are quoted to six significant digits.
      EXPECT_NEAR(row[1][i], t.values[i], 5e-6 * std::max(1.0f, std::fabs(t.values[i]))) << "value " << i;
    }
    EXPECT_EQ(row[0][n], static_cast<float>(t.tenth / 10.0));
    EXPECT_EQ(row[1][n], static_cast<float>(n));
  }
}

TEST(ShrinkTable, EveryRowFollowsTheRules) {
  for (int l = 0; l < 6; ++l) {
    const double beta = std::pow(kRate, l);
    for (int tenth = 0; tenth <= 10; ++tenth) {
      SCOPED_TRACE(testing::Message() << "level " << l << " tenth " << tenth);
      const double a = tenth / 10.0;
      const auto& row = vl::hlShrinkTable[l][tenth];
      const int n = vl::hlKnotCount[tenth];
      ASSERT_EQ(row[1][n], static_cast<float>(n));
      EXPECT_EQ(row[0][n], static_cast<float>(a));
      for (int e = n + 1; e < 23; ++e) EXPECT_TRUE(row[0][e] == 0 && row[1][e] == 0) << "entry " << e;
      EXPECT_EQ(row[0][0], -10.0f);
      EXPECT_EQ(row[0][n - 1], 10.0f);
      for (int i = 0; i < n; ++i) {
        const float v = row[0][i];
        if (i > 0) {
          EXPECT_LT(row[0][i - 1], v);
        }
        // On the 0.0001 grid.
        EXPECT_EQ(static_cast<float>(std::round(v * 10000.0) / 10000.0), v) << "knot " << i;
        // The exact minimiser (a tie at the threshold may take either value).
        const Minimum m = bruteShrink(v, a, beta);
        if (!m.tie) {
          EXPECT_NEAR(row[1][i], m.w, 1e-5) << "knot " << i << " at " << v;
        }
      }
      // The jump pair on each side: adjacent grid points around the threshold,
      // the inner valued 0, the outer not.
      const double t =
          tenth == 10 ? 1.0 / beta : (2 - a) / (2 * (1 - a)) * std::pow(2 * (1 - a) / beta, 1 / (2 - a));
      for (int side : {-1, 1}) {
        int inner = -1;
        for (int i = 0; i + 1 < n; ++i) {
          const int a0 = side > 0 ? i : n - 1 - i, a1 = side > 0 ? i + 1 : n - 2 - i;
          if (row[1][a0] == 0 && row[1][a1] != 0 && side * row[0][a0] >= 0) inner = a0;
        }
        ASSERT_GE(inner, 0) << "side " << side;
        const int outer = inner + side;
        EXPECT_LE(std::fabs(row[0][inner]), t + 1e-6);
        EXPECT_GT(std::fabs(row[0][outer]), t - 1e-6);
        EXPECT_NEAR(std::fabs(row[0][outer]) - std::fabs(row[0][inner]), 0.0001, 1e-6);
      }
    }
  }
}

TEST(ShrinkTable, LookupThroughLevel0Tenth5) {
  CDeconvHL hl;
  hl.setup(gaussianKernel(1), cv::Point(), {256, 256}, 2000.0f, 0.5f, true);
  EXPECT_NEAR(hl.shrink(0, 1.5001f), 1.00013f, 1e-5);
  EXPECT_EQ(hl.shrink(0, 1.4f), 0.0f);
  EXPECT_EQ(hl.shrink(0, 0.0f), 0.0f);
  EXPECT_NEAR(hl.shrink(0, -1.5001f), -1.00013f, 1e-5);
  // Clamped beyond the end knots; 10 itself takes the table value.
  EXPECT_NEAR(hl.shrink(0, 10.0f), 9.84061f, 1e-5);
  EXPECT_NEAR(hl.shrink(0, 50.0f), 9.84061f, 1e-5);
  EXPECT_NEAR(hl.shrink(0, -50.0f), -9.84061f, 1e-5);
  EXPECT_TRUE(std::isnan(hl.shrink(0, std::nanf(""))));
  // Between knots: linear interpolation, v_i <= g < v_(i+1).
  const float g = 1.8f;  // between 1.6601 and 2.0427
  const float expect = 1.20452f + (1.65391f - 1.20452f) * (g - 1.6601f) / (2.0427f - 1.6601f);
  EXPECT_NEAR(hl.shrink(0, g), expect, 1e-5);
  // At every knot of every level the lookup returns the knot's value.
  for (int l = 0; l < 6; ++l)
    for (int i = 0; i < 12; ++i) {
      const float v = vl::hlShrinkTable[l][5][0][i];
      EXPECT_NEAR(hl.shrink(l, v), vl::hlShrinkTable[l][5][1][i], 1e-5f * std::max(1.0f, std::fabs(v)))
          << "level " << l << " knot " << i;
    }
}

// The row lookup of the w-step (eight lanes at a time on AVX2 processors)
// gives the same bits as the scalar lookup: on and next to every knot,
// between knots, beyond the ends, and for NaN.
TEST(ShrinkTable, RowLookupMatchesScalarLookupBitForBit) {
  for (int tenth = 0; tenth <= 10; ++tenth) {
    CDeconvHL hl;
    hl.setup(gaussianKernel(1), cv::Point(), {256, 256}, 2000.0f, tenth / 10.0f + 0.01f, true);
    ASSERT_EQ(hl.tenth(), tenth);
    for (int l = 0; l < 6; ++l) {
      SCOPED_TRACE(testing::Message() << "level " << l << " tenth " << tenth);
      std::vector<float> g;
      for (int i = 0; i < hl.knots(); ++i) {
        const float v = vl::hlShrinkTable[l][tenth][0][i];
        g.insert(g.end(), {v, std::nextafter(v, -20.0f), std::nextafter(v, 20.0f), v + 0.00005f});
      }
      for (int i = -1100; i <= 1100; ++i) g.push_back(i / 100.0f + 0.003f);
      g.insert(g.end(), {std::nanf(""), 1e30f, -1e30f, 0.0f, -0.0f});
      for (std::size_t start = 0; start < g.size(); start += 1000) {
        const int cnt = static_cast<int>(std::min<std::size_t>(1000, g.size() - start));
        std::vector<float> out(cnt);
        hl.shrinkRow(l, g.data() + start, out.data(), cnt);
        for (int c = 0; c < cnt; ++c) {
          const float want = hl.shrink(l, g[start + c]);
          EXPECT_TRUE(std::memcmp(&want, &out[c], sizeof(float)) == 0)
              << "g " << g[start + c] << ": row " << out[c] << ", scalar " << want;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The deconvolver.

TEST(DeconvHL, ConstantImageIsUnchanged) {
  cv::Mat k(9, 6, CV_32F);
  cv::randu(k, 0.0, 1.0);
  k /= cv::sum(k)[0];
  for (float alpha : {0.5f, 0.9f, 1.0f, 0.0f}) {
    SCOPED_TRACE(alpha);
    CDeconvHL hl;
    hl.setup(k, cv::Point(), {256, 256}, 2000.0f, alpha, true);
    cv::Mat y(256, 256, CV_32F, cv::Scalar(0.6)), x;
    hl.deconv(y, x);
    EXPECT_LE(vltest::maxAbsDiff(x, y), 1e-5);
    EXPECT_DOUBLE_EQ(hl.beta(), std::pow(kRate, 6));
  }
}

// The two operators: forward differences with 0 in the last column / row,
// and the divergence that leaves out the wrapped term in the first column
// and the first row (so column 0 holds only the vertical part).
TEST(DeconvHL, GradientAndDivergenceOperators) {
  const int n = 256;
  CDeconvHL hl;
  hl.setup(gaussianKernel(1), cv::Point(), {n, n}, 2000.0f, 0.5f);
  cv::Mat img(n, n, CV_32F);
  cv::randu(img, 0.0, 1.0);
  hl.computeGradients(img);
  cv::Mat wx(n, n, CV_32F), wy(n, n, CV_32F);
  cv::randu(wx, -1.0, 1.0);
  cv::randu(wy, -1.0, 1.0);
  wx.copyTo(hl.wx());
  wy.copyTo(hl.wy());
  hl.computeDivergence();
  int bad = 0;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      const float gx = c == n - 1 ? 0.0f : img.at<float>(r, c + 1) - img.at<float>(r, c);
      const float gy = r == n - 1 ? 0.0f : img.at<float>(r + 1, c) - img.at<float>(r, c);
      const float a = c == 0 ? 0.0f : wx.at<float>(r, c - 1) - wx.at<float>(r, c);
      const float b = r == 0 ? 0.0f : wy.at<float>(r - 1, c) - wy.at<float>(r, c);
      bad +=
          hl.gx().at<float>(r, c) != gx || hl.gy().at<float>(r, c) != gy || hl.div().at<float>(r, c) != a + b;
    }
  EXPECT_EQ(bad, 0);  // the same float operations: exact
}

// The kernel spectrum the deconvolvers use, applied to a plane by the cached
// plans, equals the direct circular convolution in double.
TEST(DeconvHL, ForwardModelMatchesDirectCircularConvolution) {
  const int n = 256;
  const cv::Mat img = photoPlane("coffee_256.ppm");
  struct Case {
    const char* name;
    cv::Mat k;
  } cases[] = {
      {"motion 11 at 30 deg", motionKernel(11, 30)},
      {"random 4x7 (even rows)",
       [] {
         cv::Mat k(4, 7, CV_32F);
         cv::randu(k, 0.0, 1.0);
         return cv::Mat(k / cv::sum(k)[0]);
       }()},
      {"single off-centre tap", (cv::Mat_<float>(3, 5) << 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDeconvHL hl;
    hl.setup(c.k, cv::Point(), {n, n}, 2000.0f, 0.5f);
    const auto& spectrum = *hl.kernelSpectrum();
    const vl::FftwPlan2D& plan = vl::fftwPlan2D(n, n);
    auto real = vl::fftwAlloc<float>(n * n);
    auto f = vl::fftwAlloc<fftwf_complex>(n * (n / 2 + 1));
    std::memcpy(real.get(), img.ptr<float>(), sizeof(float) * n * n);
    plan.forward(real.get(), f.get());
    for (int i = 0; i < n * (n / 2 + 1); ++i) {
      const float a = f[i][0], b = f[i][1], kr = spectrum.kernelFT()[i][0], ki = spectrum.kernelFT()[i][1];
      f[i][0] = (a * kr - b * ki) / (n * n);
      f[i][1] = (a * ki + b * kr) / (n * n);
      // |K|^2 as the solver uses it.
      ASSERT_NEAR(spectrum.kernelPower()[i], kr * kr + ki * ki, 1e-6);
    }
    plan.inverse(f.get(), real.get());
    const cv::Mat conv(n, n, CV_32F, real.get());
    const cv::Mat ref = vltest::circularConvolve(img, c.k, c.k.cols / 2, c.k.rows / 2);
    // Float transforms of a [0, 1] plane: rounding grows with log2(n^2) = 16
    // steps of about 6e-8 each, relative to values near 1.
    EXPECT_LE(vltest::maxAbsDiff(conv, ref), 1e-5);
  }
}

// Agreement with the textbook solver: exact shrinkage instead of the table,
// double precision throughout. The table's interpolation error between knots
// is what separates the two.
TEST(DeconvHL, MatchesTextbookSolverWithExactShrinkage) {
  const int n = 256;
  const cv::Mat sharp = photoPlane("astronaut_256.ppm");
  struct Case {
    const char* name;
    cv::Mat k;
    float lambda, alpha;
    double minAgree, minGain;  // measured when written, less some slack
  } cases[] = {
      // measured 62.0 dB, gain 3.75 dB
      {"gauss 1.5", gaussianKernel(1.5), 2000.0f, 0.5f, 55.0, 3.0},
      // measured 72.3 dB, gain 5.02 dB
      {"gauss 1.5", gaussianKernel(1.5), 4500.0f, 0.9f, 65.0, 4.0},
      // A kernel without point symmetry, so that a kernel used mirrored or
      // shifted shows. Measured 64.9 dB, gain 12.3 dB.
      {"one-sided motion", oneSidedMotionKernel(), 2000.0f, 0.7f, 58.0, 10.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ", lambda " << c.lambda << " alpha " << c.alpha);
    const cv::Mat y = circularBlur(sharp, c.k);
    CDeconvHL hl;
    hl.setup(c.k, cv::Point(), {n, n}, c.lambda, c.alpha, true);
    cv::Mat x;
    hl.deconv(y, x);
    // The table's alpha is the tenth: 0.9f selects tenth 8.
    const cv::Mat ref = referenceHL(y, c.k, c.lambda, hl.tenth() / 10.0);
    const double agree = vltest::psnr(x, ref);
    const double gain = vltest::psnr(x, sharp, centre(n)) - vltest::psnr(y, sharp, centre(n));
    std::printf("%s: agreement with the textbook solver %.2f dB, gain %.2f dB\n", c.name, agree, gain);
    EXPECT_GE(agree, 40.0);
    EXPECT_GE(agree, c.minAgree);
    EXPECT_GE(gain, c.minGain);
    EXPECT_GE(vltest::psnr(ref, sharp, centre(n)) - vltest::psnr(y, sharp, centre(n)), c.minGain);
  }
}

// Natural photographs, blurred (not circularly: the blur sees a mirrored
// border, like a block cut from a larger image) plus 1% noise. The gain is
// measured on the block's centre half, where the pipeline keeps the result
// (the periodic model rings at the block's edges, most for motion blur).
// The thresholds are the gains measured when the test was written, less
// about 1 dB.
TEST(DeconvHL, GainsOnBlurredPhotographs) {
  struct Case {
    const char* image;
    const char* kernelName;
    cv::Mat k;
    double minGain[3];  // HL 4500/0.9 (editor default), HL 2000/0.5 (estimator), L2 0.01 (chroma)
  } cases[] = {
      // measured:                                             3.25, 2.53, 2.48
      {"astronaut_256.ppm", "gauss 2", gaussianKernel(2.0), {2.25, 1.5, 1.5}},
      // measured:                                       4.20, 4.74, 3.43
      {"coffee_256.ppm", "disk 3", diskKernel(3.0), {3.2, 3.7, 2.4}},
      // measured:                                                      3.12, 5.62, 4.63
      {"astronaut_512.ppm", "motion 13 at 30", motionKernel(13, 30), {2.1, 4.6, 3.6}},
      // measured:                                                   2.80, 6.44, 4.76
      {"coffee_256.ppm", "motion 9 at 100", motionKernel(9, 100), {1.8, 5.4, 3.7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.image << ", " << c.kernelName);
    const cv::Mat sharp = photoPlane(c.image);
    const int n = sharp.rows;
    const cv::Rect mid(n / 4, n / 4, n / 2, n / 2);
    cv::Mat flipped, y;
    cv::flip(c.k, flipped, -1);  // filter2D correlates; flip for a convolution
    cv::filter2D(sharp, y, CV_32F, flipped, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
    vltest::addNoise(y, 0.01, 11);
    const double before = vltest::psnr(y, sharp, mid);
    double gain[3];
    cv::Mat x;
    const float settings[2][2] = {{4500.0f, 0.9f}, {2000.0f, 0.5f}};
    for (int s = 0; s < 2; ++s) {
      CDeconvHL hl;
      hl.setup(c.k, cv::Point(), {n, n}, settings[s][0], settings[s][1], true);
      hl.deconv(y, x);
      gain[s] = vltest::psnr(x, sharp, mid) - before;
    }
    CDeconvL2 l2;
    l2.setup(c.k, cv::Point(), {n, n}, 0.01f);
    l2.deconv(y, x);
    gain[2] = vltest::psnr(x, sharp, mid) - before;
    std::printf("%s %s: blurred %.2f dB, gain HL %.2f / %.2f dB, L2 %.2f dB\n", c.image, c.kernelName, before,
                gain[0], gain[1], gain[2]);
    for (int s = 0; s < 3; ++s) EXPECT_GE(gain[s], c.minGain[s]) << "setting " << s;
  }
}

// The same input gives the same bits with any thread count, and from
// deconvolvers that share one kernel spectrum while running on several
// threads at once (the block workers of the deblur export).
TEST(DeconvHL, SameBitsForAnyThreadCountAndConcurrentInstances) {
  const int n = 256;
  const cv::Mat k = motionKernel(9, 20);
  cv::Mat planes[3];
  vltest::splitFloat(vltest::loadPPM(vltest::dataPath("astronaut_256.ppm")), planes);
  for (cv::Mat& p : planes) {
    p = circularBlur(p, k);
    vltest::addNoise(p, 0.01, 5);
  }
  CDeconvHL first;
  first.setup(k, cv::Point(), {n, n}, 4500.0f, 0.9f, true);
  cv::Mat expectY[3];
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  for (int i = 0; i < 3; ++i) first.deconv(planes[i], expectY[i]);
  CDeconvL2 chroma;
  chroma.setup(first.kernelSpectrum(), 0.01f);
  cv::Mat expectUV;
  chroma.deconv(planes[1], expectUV);
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    omp_set_num_threads(threads);
    cv::Mat x;
    first.deconv(planes[0], x);
    EXPECT_TRUE(sameBits(x, expectY[0]));
  }
  omp_set_num_threads(saved);

  // Own spectrum vs shared spectrum: the same bits.
  CDeconvHL own;
  own.setup(k, cv::Point(), {n, n}, 4500.0f, 0.9f, true);
  cv::Mat x;
  own.deconv(planes[2], x);
  EXPECT_TRUE(sameBits(x, expectY[2]));

  // Three workers with their own deconvolvers over one shared spectrum, run
  // repeatedly at the same time on all three planes.
  std::vector<cv::Mat> got(3), gotUV(3);
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w)
    workers.emplace_back([&, w] {
      CDeconvHL hl;
      hl.setup(first.kernelSpectrum(), 4500.0f, 0.9f, true);
      CDeconvL2 l2;
      l2.setup(first.kernelSpectrum(), 0.01f);
      for (int rep = 0; rep < 3; ++rep) {
        hl.deconv(planes[(w + rep) % 3], got[w]);
        l2.deconv(planes[1], gotUV[w]);
      }
    });
  for (std::thread& t : workers) t.join();
  for (int w = 0; w < 3; ++w) {
    SCOPED_TRACE(testing::Message() << "worker " << w);
    EXPECT_TRUE(sameBits(got[w], expectY[(w + 2) % 3]));
    EXPECT_TRUE(sameBits(gotUV[w], expectUV));
  }
}

// Planes deconvolved together (each with its own kernel, one of them flat,
// so that its divergence stays zero while the others' do not, one in place)
// give each the bits of its own deconv, for any team.
TEST(DeconvHL, TogetherGivesTheBitsOfEachAlone) {
  const int n = 256;
  cv::Mat planes[3];
  vltest::splitFloat(vltest::loadPPM(vltest::dataPath("astronaut_256.ppm")), planes);
  const cv::Mat kernels[4] = {motionKernel(9, 20), gaussianKernel(1.5), motionKernel(5, 100), gaussianKernel(1.0)};
  std::vector<cv::Mat> y = {circularBlur(planes[0], kernels[0]), circularBlur(planes[1], kernels[1]),
                            circularBlur(planes[2], kernels[2]), cv::Mat(n, n, CV_32FC1, cv::Scalar(0.4))};
  CDeconvHL dec[4];
  for (int i = 0; i < 4; ++i) dec[i].setup(kernels[i], cv::Point(), {n, n}, 4500.0f, 0.9f, true);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  std::vector<cv::Mat> expect(4);
  for (int i = 0; i < 4; ++i) dec[i].deconv(y[i], expect[i]);
  CDeconvHL* all[4] = {&dec[0], &dec[1], &dec[2], &dec[3]};
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    omp_set_num_threads(threads);
    std::vector<cv::Mat> in = {y[0], y[1], y[2].clone(), y[3]};
    std::vector<cv::Mat> got = {cv::Mat(), cv::Mat(), in[2], cv::Mat()};  // plane 2 in place
    CDeconvHL::deconvTogether(all, in.data(), got.data(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(sameBits(got[i], expect[i])) << "plane " << i;
    EXPECT_TRUE(sameBits(in[2], expect[2]));
  }
  omp_set_num_threads(saved);

  // Deconvolvers set up with other weights are refused.
  CDeconvHL other;
  other.setup(kernels[0], cv::Point(), {n, n}, 2000.0f, 0.9f, true);
  CDeconvHL* mixed[2] = {&dec[0], &other};
  std::vector<cv::Mat> out(2);
  try {
    CDeconvHL::deconvTogether(mixed, y.data(), out.data(), 2);
    ADD_FAILURE() << "no throw";
  } catch (const char* e) {
    EXPECT_STREQ(e, "CDeconvHL::deconvTogether - deconvolvers not set up alike");
  }
}

TEST(DeconvHL, InPlaceGivesTheSameResult) {
  const cv::Mat k = gaussianKernel(1.2);
  const cv::Mat y = circularBlur(photoPlane("coffee_256.ppm"), k);
  CDeconvHL hl;
  hl.setup(k, cv::Point(), {256, 256}, 2000.0f, 0.5f);
  cv::Mat x, inPlace = y.clone();
  hl.deconv(y, x);
  hl.deconv(inPlace, inPlace);
  EXPECT_TRUE(sameBits(x, inPlace));
  // An output of the right size and type keeps its buffer.
  const uchar* before = x.data;
  hl.deconv(y, x);
  EXPECT_EQ(x.data, before);
}

// The dense table (Newton steps on a 0.0001 grid) is an alternative to the
// built-in one and must deblur about as well.
TEST(DeconvHL, DenseTableAgreesWithBuiltInTable) {
  const cv::Mat k = gaussianKernel(1.5);
  const cv::Mat sharp = photoPlane("astronaut_256.ppm");
  cv::Mat y = circularBlur(sharp, k);
  vltest::addNoise(y, 0.005, 9);
  CDeconvHL table, dense;
  table.setup(k, cv::Point(), {256, 256}, 2000.0f, 0.5f, true);
  dense.setup(k, cv::Point(), {256, 256}, 2000.0f, 0.5f, false);
  // The dense curve matches the exact minimiser away from the threshold,
  // where Newton's four steps from w = v have converged.
  for (float g : {-3.0f, -0.7f, 0.0f, 0.2f, 1.9f, 6.0f})
    for (int l = 0; l < 6; ++l)
      EXPECT_NEAR(dense.shrink(l, g), bruteShrink(g, 0.5, std::pow(kRate, l)).w, 2e-3) << g << " level " << l;
  // NaN passes through as in the table lookup (it must not become an index).
  for (int l = 0; l < 6; ++l) EXPECT_TRUE(std::isnan(dense.shrink(l, std::nanf("")))) << "level " << l;
  cv::Mat xt, xd;
  table.deconv(y, xt);
  dense.deconv(y, xd);
  const cv::Rect mid = centre(256);
  EXPECT_GE(vltest::psnr(xd, xt), 35.0);
  EXPECT_GE(vltest::psnr(xd, sharp, mid) - vltest::psnr(y, sharp, mid), 2.0);
}

}  // namespace
