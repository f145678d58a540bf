// Blur-estimation stages and pyramid: shock filter, edge mask (threshold
// bin, frame, independence of the mask buffer's contents), kernel
// thresholding, latent image, the levels of the pyramid, and the same
// estimate from every normal-equation kernel and team size.
#include "vldeblurcv/blurest.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <ostream>
#include <random>
#include <string>

#include "testutil.h"
#include "vldeblurcv/gramupdate.h"

namespace {

cv::Mat noise(int rows, int cols, uint32_t seed) {
  cv::Mat m(rows, cols, CV_8UC1);
  cv::randu(m, 0, 256);
  std::mt19937 rng(seed);
  for (auto it = m.begin<uint8_t>(); it != m.end<uint8_t>(); ++it) *it = static_cast<uint8_t>(rng() & 255);
  return m;
}

TEST(BlurEstStages, ShockFilterTakesTheNearerExtreme) {
  CBlurEst est;
  struct Case {
    int centre, expect;
  } cases[] = {{100, 110}, {99, 90}, {101, 110}, {90, 90}, {110, 110}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.centre);
    cv::Mat in(5, 5, CV_8UC1, cv::Scalar(100));
    in.at<uint8_t>(1, 1) = 90;
    in.at<uint8_t>(3, 3) = 110;
    in.at<uint8_t>(2, 2) = static_cast<uint8_t>(c.centre);
    cv::Mat out;
    est.estEdge(in, out, 0, 10.0f, 1.0f, 1);
    EXPECT_EQ(out.at<uint8_t>(2, 2), c.expect);
    EXPECT_EQ(out.at<uint8_t>(0, 0), 100);  // the frame keeps its values
  }
  const cv::Mat in = noise(20, 30, 1);
  cv::Mat out;
  est.estEdge(in, out, 0, 10.0f, 1.0f, 0);
  EXPECT_EQ(cv::norm(in, out, cv::NORM_INF), 0.0);
}

// Two vertical steps of 90 and 180 grey levels: the 3x3 mean against the
// unchanged steps gives details of 30 and 60 on two columns each.
TEST(BlurEstStages, MaskThresholdNeedsMoreThanTheCountLimit) {
  cv::Mat edges(100, 120, CV_8UC1, cv::Scalar(0));
  edges.colRange(30, 60).setTo(90);
  edges.colRange(60, 120).setTo(0);
  edges.colRange(90, 120).setTo(180);
  CBlurEst est;
  cv::Mat mask;
  est.computeMask(edges, mask, 1000000, 3);
  const int strong = cv::countNonZero(mask == 60);
  const int weak = cv::countNonZero(mask == 30);
  ASSERT_GT(strong, 0);
  ASSERT_GT(weak, 0);
  // The histogram counts the frame-cleared mask's pixels before clearing;
  // count the strong ones the way it does.
  cv::Mat full;
  CBlurEst probe;
  probe.computeMask(edges, full, 1000000, 3);
  const int strongHist = probe.m_hist[60];
  struct Case {
    int limit;
    bool weakKept;
  } cases[] = {{strongHist, true}, {strongHist - 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    est.computeMask(edges, mask, c.limit, 3);
    EXPECT_EQ(cv::countNonZero(mask == 60), strong);
    EXPECT_EQ(cv::countNonZero(mask == 30), c.weakKept ? weak : 0);
  }
  // Detail below 4 everywhere: nothing is kept.
  cv::Mat faint(100, 120, CV_8UC1, cv::Scalar(0));
  faint.colRange(60, 120).setTo(9);  // detail 3
  est.computeMask(faint, mask, 10, 3);
  EXPECT_EQ(cv::countNonZero(mask), 0);
}

TEST(BlurEstStages, MaskFrameAndBufferContents) {
  const cv::Mat edges = noise(80, 90, 2);
  struct Case {
    int ksize, frame;
  } cases[] = {{15, 15}, {3, 8}, {5, 8}, {9, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ksize);
    CBlurEst est;
    cv::Mat a(edges.size(), CV_8UC1, cv::Scalar(0)), b(edges.size(), CV_8UC1, cv::Scalar(255));
    est.computeMask(edges, a, 1000000, c.ksize);
    est.computeMask(edges, b, 1000000, c.ksize);
    // Whatever the buffer held before, the mask is the same.
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
    const cv::Rect inner(c.frame, c.frame, edges.cols - 2 * c.frame, edges.rows - 2 * c.frame);
    EXPECT_EQ(cv::countNonZero(a), cv::countNonZero(a(inner)));
    EXPECT_GT(cv::countNonZero(a.row(c.frame)), 0);
    EXPECT_GT(cv::countNonZero(a.col(edges.cols - c.frame - 1)), 0);
  }
}

TEST(BlurEstStages, KernelThreshold) {
  CBlurEst est;
  cv::Mat k = (cv::Mat_<float>(3, 3) << 1.0f, 0.04f, 0.05f, 0, 0, 0, 0, 0, -0.2f);
  est.thresholdKernel(k);
  // Survivors lowered by 0.025: 0.975 + 0.025 = 1 before normalising.
  EXPECT_FLOAT_EQ(k.at<float>(0, 0), 0.975f);
  EXPECT_FLOAT_EQ(k.at<float>(0, 1), 0.0f);
  EXPECT_FLOAT_EQ(k.at<float>(0, 2), 0.025f);
  EXPECT_FLOAT_EQ(k.at<float>(2, 2), 0.0f);
  // No positive sample: the centred single sample, never NaN.
  for (float v : {0.0f, -1.0f}) {
    SCOPED_TRACE(v);
    cv::Mat z(5, 3, CV_32FC1, cv::Scalar(v));
    est.thresholdKernel(z);
    EXPECT_EQ(z.at<float>(2, 1), 1.0f);
    EXPECT_EQ(cv::countNonZero(z), 1);
  }
  // A solve over an empty mask ends the same way.
  const cv::Mat img = noise(60, 60, 3), empty = cv::Mat::zeros(60, 60, CV_8UC1);
  cv::Mat kernel(7, 7, CV_32FC1);
  EXPECT_EQ(est.estKernel(img, empty, img, kernel), 1);
  EXPECT_EQ(kernel.at<float>(3, 3), 1.0f);
  EXPECT_EQ(cv::sum(kernel)[0], 1.0);
  cv::Mat even(6, 7, CV_32FC1);
  try {
    est.estKernel(img, empty, img, even);
    ADD_FAILURE() << "no exception";
  } catch (const char* text) {
    EXPECT_STREQ(text, "CBlurEst::estKernel - kernel.size() is not odd");
  }
}

// The final kernel is moved onto its centroid: whole-sample offsets move it
// unchanged, a fraction spreads each sample over two neighbours per axis
// (the second moment grows by f (1 - f) at most), and shares that would
// leave the frame stay on its edge. The samples stay non-negative and sum
// to 1.
TEST(BlurEstStages, CentreKernelMovesTheCentroidToTheCentre) {
  auto moments = [](const cv::Mat& k, double* cx, double* cy, double* vx) {
    const cv::Moments m = cv::moments(k);
    *cx = m.m10 / m.m00 - k.cols / 2;
    *cy = m.m01 / m.m00 - k.rows / 2;
    *vx = m.mu20 / m.m00;
  };
  // A small Gaussian blob centred at (cx, cy) on a 15 x 15 frame.
  auto blob = [](double cx, double cy, double sigma) {
    cv::Mat k(15, 15, CV_32FC1);
    for (int r = 0; r < 15; ++r)
      for (int c = 0; c < 15; ++c) {
        const double x = c - 7 - cx, y = r - 7 - cy;
        const double v = std::exp(-(x * x + y * y) / (2 * sigma * sigma));
        k.at<float>(r, c) = v < 1e-3 ? 0.0f : static_cast<float>(v);
      }
    return cv::Mat(k / cv::sum(k)[0]);
  };
  // 2% of the mass on the right edge, which the move to the right would
  // push out of the frame.
  auto withEdgeSample = [](cv::Mat k) {
    k.at<float>(7, 14) = 0.02f;
    return cv::Mat(k / cv::sum(k)[0]);
  };
  struct Case {
    const char* what;
    cv::Mat k;
    double maxOffset;  // of the centroid afterwards
  } cases[] = {
      {"fraction up-left", blob(-0.45, -0.4, 1.5), 1e-4},
      {"fraction and whole samples", blob(2.3, -1.7, 1.0), 1e-4},
      {"centred already", blob(0, 0, 1.5), 1e-4},
      {"a sample on the edge it moves to", withEdgeSample(blob(-2.5, 0.3, 1.0)), 0.1},
  };
  CBlurEst est;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    double cx0, cy0, v0, cx, cy, v;
    moments(c.k, &cx0, &cy0, &v0);
    cv::Mat k = c.k.clone();
    est.centreKernel(k);
    moments(k, &cx, &cy, &v);
    double lo;
    cv::minMaxLoc(k, &lo);
    EXPECT_GE(lo, 0.0);
    EXPECT_NEAR(cv::sum(k)[0], 1.0, 1e-5);
    EXPECT_LE(std::hypot(cx, cy), c.maxOffset);
    if (c.k.at<float>(7, 14) > 0) {
      EXPECT_GT(cv::sum(k.col(14))[0], 0.019);  // the edge keeps its share
    }
    EXPECT_LT(std::hypot(cx, cy), std::hypot(cx0, cy0) + 1e-4);  // never further off
    const double f = std::abs(cx0 - std::round(cx0));
    if (c.maxOffset < 1) {
      EXPECT_LE(v - v0, f * (1 - f) + 1e-4);
    }
  }
  // Whole-sample offsets: the same samples, moved.
  cv::Mat k = cv::Mat::zeros(9, 9, CV_32FC1);
  k.at<float>(2, 6) = 0.5f;
  k.at<float>(3, 6) = 0.25f;
  k.at<float>(1, 6) = 0.25f;
  est.centreKernel(k);
  EXPECT_FLOAT_EQ(k.at<float>(4, 4), 0.5f);
  EXPECT_FLOAT_EQ(k.at<float>(5, 4), 0.25f);
  EXPECT_FLOAT_EQ(k.at<float>(3, 4), 0.25f);
  EXPECT_EQ(cv::countNonZero(k), 3);
}

// With the single-sample kernel the latent step only removes a little noise;
// type 0 is a copy. Images larger than one block are stitched without seams.
TEST(BlurEstStages, LatentImage) {
  cv::Mat img(700, 1100, CV_8UC1);
  cv::GaussianBlur(noise(700, 1100, 4), img, cv::Size(0, 0), 3.0);
  cv::Mat delta = cv::Mat::zeros(5, 5, CV_32FC1);
  delta.at<float>(2, 2) = 1.0f;
  CBlurEst est;
  cv::Mat out;
  est.deconvLatent(0, img, delta, out);
  EXPECT_EQ(cv::norm(img, out, cv::NORM_INF), 0.0);
  cv::Mat latent;
  est.deconvLatent(2, img, delta, latent);
  ASSERT_EQ(latent.size(), img.size());
  cv::Mat diff;
  cv::absdiff(img, latent, diff);
  EXPECT_LT(cv::mean(diff)[0], 1.0);
  EXPECT_LE(cv::norm(img, latent, cv::NORM_INF), 12.0);
}

TEST(BlurEstPyramid, LevelsAndKernelSides) {
  struct Case {
    cv::Size image;
    int side;
    std::vector<int> sides;
    std::vector<cv::Size> sizes;
  } cases[] = {
      {{400, 300}, 15, {15, 7, 3}, {{400, 300}, {200, 150}, {100, 75}}},
      {{100, 100}, 61, {61, 31, 15}, {{100, 100}, {50, 50}, {25, 25}}},
      {{200, 200}, 7, {7, 3}, {{200, 200}, {100, 100}}},
      {{200, 200}, 3, {3}, {{200, 200}}},
      {{200, 200}, 1, {1}, {{200, 200}}},
      // A ninth level would be needed: the pyramid stops at eight.
      {{4096, 4096}, 1023, {1023, 511, 255, 127, 63, 31, 15, 7}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.image.width) + " side " + std::to_string(c.side));
    CBlurEst est;
    const cv::Mat img(c.image, CV_8UC1, cv::Scalar(128));
    const cv::Mat k(c.side, c.side, CV_32FC1);
    ASSERT_EQ(est.setup(img, k, nullptr), 1);
    ASSERT_EQ(est.m_pyrLvls + 1, static_cast<int>(c.sides.size()));
    for (int j = 0; j <= est.m_pyrLvls; ++j) {
      EXPECT_EQ(est.m_kPyr[j].rows, c.sides[j]) << j;
      EXPECT_EQ(est.m_iters[j], 3);
      if (!c.sizes.empty()) {
        EXPECT_EQ(est.m_imPyr[j].size(), c.sizes[j]) << j;
      }
    }
    EXPECT_EQ(est.m_kPyr[0].data, k.data);  // level 0 shares the caller's kernel
  }
  CBlurEst est;
  const cv::Mat f(50, 50, CV_32FC1), k(3, 3, CV_32FC1), none;
  const cv::Mat u8(50, 50, CV_8UC1);
  try {
    est.setup(f, k, nullptr);
    ADD_FAILURE();
  } catch (const char* text) {
    EXPECT_STREQ(text, "CBlurEst:setup - imB is wrong type");
  }
  try {
    est.setup(u8, none, nullptr);
    ADD_FAILURE();
  } catch (const char* text) {
    EXPECT_STREQ(text, "CBlurEst:setup - kernel.empty()");
  }
}

// The whole estimation gives the same bits with every kernel of the normal
// equations (AVX-512 VNNI, AVX-VNNI, AVX2, portable) as with the portable one
// on one thread, on one thread and on a team, where the finest level (256 x
// 256, worth a team) deconvolves its one block with the team in the
// deconvolver's own loops. A kernel the processor lacks is skipped, with the
// level that would run in its place.
struct KernelLevelCase {
  int level;
  bool team;
};

void PrintTo(const KernelLevelCase& c, std::ostream* os) {
  *os << vltest::gramLevelName(c.level) << (c.team ? " on a team" : " on one thread");
}

class BlurEstKernelLevels : public testing::TestWithParam<KernelLevelCase> {
 protected:
  static int teamSize() { return std::max(4, omp_get_num_procs()); }

  // The estimate of a motion blur of a 256 x 256 part of a photograph.
  static cv::Mat run(int level, int threads) {
    static const cv::Mat blurred = [] {
      cv::Mat rgb = vltest::loadPPM(vltest::dataPath("astronaut_512.ppm")), lum, out;
      cv::cvtColor(rgb(cv::Rect(96, 64, 256, 256)), lum, cv::COLOR_RGB2GRAY);
      cv::Mat motion = cv::Mat::zeros(7, 7, CV_32FC1);
      cv::line(motion, {1, 2}, {5, 4}, cv::Scalar(1.0));
      cv::filter2D(lum, out, -1, motion / cv::sum(motion)[0], cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
      return out;
    }();
    const int savedLevel = vl::setGramSimdLevel(level);
    const int savedThreads = omp_get_max_threads();
    omp_set_num_threads(threads);
    cv::Mat k(11, 11, CV_32FC1);
    CBlurEst est;
    est.setup(blurred, k, nullptr);
    est.estimate(0.5f);
    omp_set_num_threads(savedThreads);
    vl::setGramSimdLevel(savedLevel);
    return k;
  }
};

TEST_P(BlurEstKernelLevels, SameEstimateOnEveryKernelLevelAndTeam) {
  const KernelLevelCase c = GetParam();
  const std::string missing = vltest::gramLevelMissing(c.level);
  if (!missing.empty()) GTEST_SKIP() << missing;
  static const cv::Mat reference = run(0, 1);
  ASSERT_NEAR(cv::sum(reference)[0], 1.0, 1e-5);  // a kernel, not the fallback of an empty system
  ASSERT_LT(reference.at<float>(5, 5), 0.5f);
  EXPECT_EQ(cv::norm(run(c.level, c.team ? teamSize() : 1), reference, cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Levels, BlurEstKernelLevels,
                         testing::Values(KernelLevelCase{3, false}, KernelLevelCase{2, false},
                                         KernelLevelCase{1, false}, KernelLevelCase{3, true},
                                         KernelLevelCase{1, true}, KernelLevelCase{0, true}),
                         [](const testing::TestParamInfo<KernelLevelCase>& i) {
                           return vltest::gramLevelName(i.param.level) +
                                  (i.param.team ? "_team" : "_1thread");
                         });

TEST(BlurEstPyramid, FirstIterationParameters) {
  CBlurEst est;
  const cv::Mat img(400, 400, CV_8UC1, cv::Scalar(1)), k(15, 15, CV_32FC1);
  est.setup(img, k, nullptr);
  ASSERT_EQ(est.m_pyrLvls, 2);
  struct Case {
    int lvl;
    float colour, space;
  } cases[] = {{0, 80.0f, 0.9f * 7}, {1, 40.0f, 0.9f * 3}, {2, 80.0f / 3, 1.0f}};
  for (const Case& c : cases) {
    int iters, d, passes;
    float sc, ss;
    est.getLevelParams(c.lvl, &iters, &d, &sc, &ss, &passes);
    EXPECT_EQ(iters, 3);
    EXPECT_EQ(d, 5);
    EXPECT_FLOAT_EQ(sc, c.colour);
    EXPECT_FLOAT_EQ(ss, c.space);
    EXPECT_EQ(passes, 1);
  }
}

}  // namespace

namespace {

// The schedule variants that the estimation does not use still produce
// kernels: non-negative, summing to 1.
TEST(BlurEstVariants, LevelAndCoarsestSchedules) {
  cv::Mat sharp(256, 256, CV_8UC1), blurred;
  cv::GaussianBlur(noise(256, 256, 11), sharp, cv::Size(0, 0), 2.0);
  cv::normalize(sharp, sharp, 0, 255, cv::NORM_MINMAX);
  cv::blur(sharp, blurred, cv::Size(5, 1));
  CBlurEst est;
  cv::Mat k(9, 9, CV_32FC1);
  est.setup(blurred, k, nullptr);
  ASSERT_EQ(est.m_pyrLvls, 2);
  EXPECT_EQ(est.estimateCoarsest(), 1);
  EXPECT_EQ(est.estimateLvl(1), 1);
  EXPECT_EQ(est.estimateOneLevel(0), 1);
  for (int j = 0; j <= 2; ++j) {
    SCOPED_TRACE(j);
    double lo;
    cv::minMaxLoc(est.m_kPyr[j], &lo);
    EXPECT_GE(lo, 0.0);
    EXPECT_NEAR(cv::sum(est.m_kPyr[j])[0], 1.0, 1e-5);
  }
  try {
    est.estimateLvl(2);
    ADD_FAILURE() << "no exception";
  } catch (const char* text) {
    EXPECT_STREQ(text, "CBlurEst::estimateLvl - lvl>= m_pyrLvls");
  }
}

// Block-wise estimate: three tilers in lockstep over blurred, edges and mask
// image, the float-mode solver per block. The mask image's threshold bin is
// 200 here, so the pixels at 250 are selected.
TEST(BlurEstVariants, BlockwiseKernelRecoversAKnownBlur) {
  cv::Mat sharp(600, 600, CV_8UC1);
  cv::GaussianBlur(noise(600, 600, 12), sharp, cv::Size(0, 0), 1.5);
  cv::normalize(sharp, sharp, 0, 255, cv::NORM_MINMAX);
  cv::Mat truth = cv::Mat::zeros(5, 5, CV_32FC1);
  truth.at<float>(1, 0) = 0.4f;
  truth.at<float>(1, 1) = 0.3f;
  truth.at<float>(2, 2) = 0.2f;
  truth.at<float>(4, 3) = 0.1f;
  cv::Mat f, b, flipped, blurred;
  sharp.convertTo(f, CV_32F);
  cv::flip(truth, flipped, -1);
  cv::filter2D(f, b, CV_32F, flipped, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
  b.convertTo(blurred, CV_8U);
  cv::Mat maskImage(600, 600, CV_8UC1);
  std::mt19937 rng(13);
  for (auto it = maskImage.begin<uint8_t>(); it != maskImage.end<uint8_t>(); ++it) {
    const unsigned v = rng() % 10;
    *it = v < 2 ? 250 : v < 5 ? 200 : 0;
  }
  const cv::Mat maskCopy = maskImage.clone();
  CBlurEst est;
  cv::Mat k(5, 5, CV_32FC1);
  EXPECT_EQ(est.estKernelBlockwise(sharp, maskImage, blurred, k), 0);
  EXPECT_EQ(cv::norm(maskImage, maskCopy, cv::NORM_INF), 0.0);
  // The float mode's ridge (count x lambda on [0, 1] samples) smears the
  // kernel of a smooth image; its shape and orientation remain.
  cv::Mat turned;
  cv::flip(truth, turned, -1);
  auto cosine = [&](const cv::Mat& a) { return k.dot(a) / std::sqrt(k.dot(k) * a.dot(a)); };
  EXPECT_GE(cosine(truth), 0.8) << k;
  EXPECT_GT(cosine(truth), cosine(turned) + 0.3);
  cv::Point peak;
  cv::minMaxLoc(k, nullptr, nullptr, nullptr, &peak);
  EXPECT_EQ(peak, cv::Point(0, 1));
  EXPECT_NEAR(cv::sum(k)[0], 1.0, 1e-5);
}

}  // namespace
