// Per-block YUV deblur on blurred photographs and synthetic edges: PSNR gain
// against the sharp original, ringing control, switches, independence of the
// planes and of the thread count, and use from inside an outer parallel
// region.
#include "vldeblurcv/deblur_yuv.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>

#include "testutil.h"
#include "vlbasecv/colortwist.h"
#include "vlbasecv/kernels.h"

namespace {

// The export's settings for suppress-artifacts DLM (default 0.2).
constexpr float kDlm = 0.2f;
constexpr float kHlLambda = 5000.0f * (1.1f - kDlm);
constexpr float kHlAlpha = 1.1f - kDlm;

void setLimiter(CSharpLimit& l, cv::Size side, const cv::Mat& kernel, float limitLevel) {
  l.m_imSize = side;
  l.m_steps = 1;
  l.m_radius = std::clamp(static_cast<int>((std::max(kernel.cols, kernel.rows) + 0.8) / 3.0), 1, 5);
  const float v = 3.0f * (1.0f - limitLevel) + 1.0f;
  l.m_hiScale = v;
  l.m_loScale = 1.0f / v;
  l.m_slope = limitLevel < 0.1 ? 1.0f : 1.0f - limitLevel;
}

// A pipeline object set up as the deblur export does it, for square blocks.
void setUp(CDeblurYUV& d, const cv::Mat& kernel, int side, float limitLevel) {
  const cv::Size block = d.setBlockSize(side, side);
  ASSERT_EQ(block, cv::Size(side, side));
  const cv::Point centre(kernel.cols / 2, kernel.rows / 2);
  d.m_deconvY.setup(kernel, centre, block, kHlLambda, kHlAlpha, true);
  d.m_deconvUV.setup(kernel, centre, block, 0.01f);
  setLimiter(d.m_limit, block, kernel, limitLevel);
  d.allocate(block);
}

struct Block {
  cv::Mat p[3];
  Block clone() const {
    Block b;
    for (int k = 0; k < 3; ++k) b.p[k] = p[k].clone();
    return b;
  }
};

// Sharp YUV planes of a photograph.
Block sharpYuv(const char* name) {
  Block b;
  vltest::splitFloat(vltest::loadPPM(vltest::dataPath(name)), b.p);
  matRGB2YUV(b.p, false);
  return b;
}

// Circular blur (the deconvolvers assume a periodic plane) plus a little
// seeded noise, as a camera would add.
Block blurred(const Block& sharp, const cv::Mat& kernel, double noise) {
  Block b;
  for (int k = 0; k < 3; ++k) {
    cv::Mat d = vltest::circularConvolve(sharp.p[k], kernel, kernel.cols / 2, kernel.rows / 2);
    d.convertTo(b.p[k], CV_32F);
    if (noise > 0) vltest::addNoise(b.p[k], noise, 100 + k);
  }
  return b;
}

double rgbPsnr(const Block& a, const Block& b) {
  Block x = a.clone(), y = b.clone();
  matYUV2RGB(x.p, false);
  matYUV2RGB(y.p, false);
  double mse = 0;
  for (int k = 0; k < 3; ++k) mse += std::pow(10.0, -vltest::psnr(x.p[k], y.p[k]) / 10.0);
  return 10.0 * std::log10(3.0 / mse);
}

bool identical(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

TEST(DeblurYUV, BlockSizeRule) {
  struct Case {
    int w, h, side;
  } cases[] = {{256, 100, 256},  {1, 1, 256},        {257, 10, 512},  {10, 512, 512},
               {600, 400, 1024}, {1024, 1024, 1024}, {1025, 20, 512}, {6000, 4000, 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    CDeblurYUV d;
    EXPECT_EQ(d.setBlockSize(c.w, c.h), cv::Size(c.side, c.side));
    cv::Size out;
    EXPECT_EQ(&getFFTSize(out, {c.w, c.h}), &out);
    EXPECT_EQ(out, cv::Size(c.side, c.side));
  }
  CDeblurYUV d;
  EXPECT_EQ(d.m_block, cv::Size(1024, 1024));
  EXPECT_EQ(d.m_sharpRadius, 0.85f);
  EXPECT_EQ(d.m_sharpAmount, 0.0f);
  EXPECT_EQ(d.m_sharpAmount2, 1.0f);
  EXPECT_EQ(d.m_sharpThreshold, 0.005f);
}

TEST(DeblurYUV, SwitchesOffLeavePlanesUntouched) {
  CDeblurYUV d;  // nothing set up: with both switches off nothing is used
  Block b = sharpYuv("coffee_256.ppm"), before = b.clone();
  EXPECT_EQ(d.proc(b.p, false, false), 1);
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(identical(b.p[k], before.p[k])) << k;
}

TEST(DeblurYUV, DeblurGainsPsnrOnBlurredPhotographs) {
  struct Case {
    const char* name;
    const char* photo;
    cv::Mat kernel;
    double minGainDb;  // well below what the solver reaches, well above noise
  } cases[] = {
      {"gaussian 1.5", "astronaut_256.ppm", createGaussianKernel(2 * int(3 * 1.5f + 0.5) + 1, 1.5f), 2.0},
      {"disk 2.5", "coffee_256.ppm", createDiskKernel(2.5f), 2.0},
      {"motion 9 at 30", "astronaut_256.ppm", createMotionKernel(9.0f, 30.0f), 3.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Block sharp = sharpYuv(c.photo);
    const Block blur = blurred(sharp, c.kernel, 0.002);
    CDeblurYUV d;
    setUp(d, c.kernel, 256, kDlm);
    Block out = blur.clone();
    EXPECT_EQ(d.proc(out.p, true, false), 1);
    const double before = vltest::psnr(blur.p[0], sharp.p[0]), after = vltest::psnr(out.p[0], sharp.p[0]);
    RecordProperty(std::string(c.name) + " Y dB", std::to_string(before) + " -> " + std::to_string(after));
    EXPECT_GT(after, before + c.minGainDb);
    // U and V gain too, and the RGB image as a whole.
    for (int k = 1; k < 3; ++k)
      EXPECT_GT(vltest::psnr(out.p[k], sharp.p[k]), vltest::psnr(blur.p[k], sharp.p[k]));
    EXPECT_GT(rgbPsnr(out, sharp), rgbPsnr(blur, sharp) + 1.0);
  }
}

// A bright diagonal bar on a dark ground, deblurred with a kernel somewhat
// larger than the true blur (a blur radius set too high): the deconvolution
// overshoots at the bar's edges, and the limiter pulls that back toward the
// local envelopes, the more the higher its level. (The bar is diagonal
// because the cross median keeps a one-pixel overshoot line that runs along
// a row or column: its arm along the line is a majority.)
TEST(DeblurYUV, LimiterReducesOvershootAtAStepEdge) {
  const int side = 256;
  Block sharp;
  sharp.p[0] = cv::Mat(side, side, CV_32FC1, cv::Scalar(0.2f));
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      if (std::abs(x + y - side) < 48) sharp.p[0].at<float>(y, x) = 0.8f;
  sharp.p[1] = cv::Mat(side, side, CV_32FC1, cv::Scalar(0.6f));
  sharp.p[2] = cv::Mat(side, side, CV_32FC1, cv::Scalar(0.5f));
  struct Case {
    const char* name;
    cv::Mat blur, used;
  } cases[] = {{"disk 3 as 4", createDiskKernel(3.0f), createDiskKernel(4.0f)},
               {"gaussian 1.5 as 2", createGaussianKernel(11, 1.5f), createGaussianKernel(13, 2.0f)},
               {"motion 9 as 12", createMotionKernel(9.0f, 0.0f), createMotionKernel(12.0f, 0.0f)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Block blur = blurred(sharp, c.blur, 0.001);
    // The largest excursion beyond the bar's two levels, and its mean, away
    // from the plane's edges.
    auto overshoot = [&](float level, double* mean) {
      CDeblurYUV d;
      setUp(d, c.used, side, level);
      Block out = blur.clone();
      d.proc(out.p, true, false);
      const cv::Mat y = out.p[0](cv::Rect(32, 32, side - 64, side - 64));
      cv::Mat over = cv::max(y - 0.8f, 0.0f) + cv::max(0.2f - y, 0.0f);
      *mean = cv::mean(over)[0];
      double lo, hi;
      cv::minMaxLoc(over, &lo, &hi);
      return hi;
    };
    double meanOff, meanMid, meanHard;
    const double off = overshoot(0.05f, &meanOff), mid = overshoot(0.5f, &meanMid),
                 hard = overshoot(1.0f, &meanHard);
    RecordProperty(std::string(c.name) + " overshoot",
                   std::to_string(off) + " " + std::to_string(mid) + " " + std::to_string(hard) + " mean " +
                       std::to_string(meanOff) + " " + std::to_string(meanMid) + " " +
                       std::to_string(meanHard));
    EXPECT_GT(off, 0.1);  // there is ringing to control
    EXPECT_LT(mid, off);
    EXPECT_LT(hard, mid);
    EXPECT_LT(meanMid, meanOff);
    EXPECT_LT(meanHard, meanMid);
  }
}

TEST(DeblurYUV, SlopeOneGivesTheDeconvolvedLuma) {
  const cv::Mat kernel = createGaussianKernel(7, 1.0f);
  const Block blur = blurred(sharpYuv("coffee_256.ppm"), kernel, 0.0);
  CDeblurYUV d;
  setUp(d, kernel, 256, 0.0f);
  d.m_limit.m_slope = 1.0f;
  Block out = blur.clone();
  d.proc(out.p, true, false);
  CDeconvHL ref;
  ref.setup(kernel, cv::Point(3, 3), {256, 256}, kHlLambda, kHlAlpha, true);
  cv::Mat y;
  ref.deconv(blur.p[0], y);
  EXPECT_TRUE(identical(out.p[0], y));
}

TEST(DeblurYUV, ChromaPlanesAreIndependent) {
  const cv::Mat kernel = createMotionKernel(7.0f, 0.0f);
  const Block blur = blurred(sharpYuv("astronaut_256.ppm"), kernel, 0.0);
  CDeblurYUV d;
  setUp(d, kernel, 256, kDlm);
  Block a = blur.clone(), b = blur.clone();
  b.p[2] = blur.p[1].clone();  // another V
  d.proc(a.p, true, false);
  d.proc(b.p, true, false);
  EXPECT_TRUE(identical(a.p[0], b.p[0]));
  EXPECT_TRUE(identical(a.p[1], b.p[1]));
  EXPECT_FALSE(identical(a.p[2], b.p[2]));
}

TEST(DeblurYUV, SharpenWithoutDeblurIsFiniteOverGarbageScratch) {
  // With deblurring off the sharpener's scratch is m_workY as it was left;
  // fill it with NaN and none may reach Y.
  CDeblurYUV d;
  d.setBlockSize(256, 256);
  d.allocate({256, 256});
  d.m_sharpRadius = 0.85f;
  d.m_sharpAmount = 2.0f * 0.5f + 1.0f;
  d.m_sharpAmount2 = 2.0f * 0.5f / (0.85f + 0.5f) + 1.0f;
  d.m_sharpThreshold = 0.001f;
  d.m_workY.setTo(std::numeric_limits<float>::quiet_NaN());
  Block b = sharpYuv("coffee_256.ppm"), before = b.clone();
  EXPECT_EQ(d.proc(b.p, false, true), 1);
  EXPECT_TRUE(cv::checkRange(b.p[0]));
  EXPECT_GT(cv::norm(b.p[0], before.p[0], cv::NORM_INF), 1e-3);  // it did sharpen
  EXPECT_TRUE(identical(b.p[1], before.p[1]));
  EXPECT_TRUE(identical(b.p[2], before.p[2]));
}

TEST(DeblurYUV, ResultDoesNotDependOnThreadsOrAnOuterRegion) {
  const cv::Mat kernel = createGaussianKernel(9, 1.3f);
  const Block blur = blurred(sharpYuv("coffee_256.ppm"), kernel, 0.002);
  auto configure = [&](CDeblurYUV& d) {
    setUp(d, kernel, 256, 0.6f);
    d.m_sharpAmount = 2.0f;
    d.m_sharpAmount2 = 1.5f;
  };
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  CDeblurYUV one;
  configure(one);
  Block ref = blur.clone();
  one.proc(ref.p, true, true);
  omp_set_num_threads(std::max(saved, 4));
  CDeblurYUV many;
  configure(many);
  Block multi = blur.clone();
  many.proc(multi.p, true, true);
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(identical(ref.p[k], multi.p[k])) << "plane " << k;

  // Several workers, each with its own object, inside one parallel region.
  constexpr int kWorkers = 3;
  CDeblurYUV workers[kWorkers];
  Block outs[kWorkers];
  for (int w = 0; w < kWorkers; ++w) {
    configure(workers[w]);
    outs[w] = blur.clone();
  }
#pragma omp parallel for num_threads(kWorkers)
  for (int w = 0; w < kWorkers; ++w) workers[w].proc(outs[w].p, true, true);
  omp_set_num_threads(saved);
  for (int w = 0; w < kWorkers; ++w)
    for (int k = 0; k < 3; ++k)
      EXPECT_TRUE(identical(ref.p[k], outs[w].p[k])) << "worker " << w << " plane " << k;
}

TEST(DeblurYUV, StageErrorsPassThroughBothItems) {
  // The limiter set for another size throws its text from item 0; item 1
  // still finishes and the text reaches the caller.
  const cv::Mat kernel = createGaussianKernel(5, 1.0f);
  CDeblurYUV d;
  setUp(d, kernel, 256, 0.5f);
  d.m_limit.m_imSize = {512, 512};
  Block b = blurred(sharpYuv("coffee_256.ppm"), kernel, 0.0);
  try {
    d.proc(b.p, true, false);
    ADD_FAILURE() << "no throw";
  } catch (const char* msg) {
    EXPECT_STREQ(msg, "CSharpLimit::Proc - imBlur.size() != m_imSize");
  }
}

}  // namespace
