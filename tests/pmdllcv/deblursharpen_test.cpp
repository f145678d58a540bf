// acDeblurSharpen: argument checks, identity path, deblurring quality against
// the sharp original, thread-count independence, progress, stop and busy
// refusal.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "pmdllcv/src/exports_internal.h"
#include "testutil.h"
#include "vliaculon10.h"

namespace {

// Editor mapping of the default parameters (suppress artifacts 0.2,
// sharpness 0, sharpness radius 0.8, micro contrast 0).
struct Params {
  float hlLambda = 4500.0f, hlAlpha = 0.9f, limitLevel = 0.27f;
  float sharpRadius = 0.8f, sharpAmount = 1.0f, sharpAmount2 = 1.0f, sharpThreshold = 0.001f;
  float contrastAmount = 0.0f, contrastAmount2 = 0.0f;
};

Params allStagesOn() {
  Params p;
  p.sharpAmount = 2 * 0.5f + 1;  // sharpness 0.5
  p.sharpAmount2 = 2 * 0.5f / (0.8f + 0.5f) + 1;
  p.contrastAmount = 0.2f * 0.6f;  // micro contrast 0.6
  p.contrastAmount2 = 0.18f * 0.6f;
  return p;
}

// A host image: RGB rows with a row gap, so row bytes != width * pixel size.
struct HostImage {
  int width = 0, height = 0, psType = VL_PS_RGB8, rowBytes = 0;
  std::vector<uint8_t> bytes;
  HostImage() = default;
  HostImage(int w, int h, int type) : width(w), height(h), psType(type) {
    rowBytes = w * (type == VL_PS_RGB8 ? 3 : 6) + 8;
    bytes.assign(static_cast<size_t>(rowBytes) * h, 0);
  }
  cv::Mat mat() {
    return cv::Mat(height, width, psType == VL_PS_RGB8 ? CV_8UC3 : CV_16UC3, bytes.data(), rowBytes);
  }
};

HostImage fromMat(const cv::Mat& m) {
  HostImage h(m.cols, m.rows, m.depth() == CV_8U ? VL_PS_RGB8 : VL_PS_RGB16);
  m.copyTo(h.mat());
  return h;
}

struct Kernel {
  std::vector<float> data;
  BlurKernel rec{0, 0, 0, 0, nullptr};
  explicit Kernel(const cv::Mat& k) : data(k.begin<float>(), k.end<float>()) {
    rec = {k.cols, k.rows, k.cols / 2, k.rows / 2, data.data()};
  }
};

// Independent kernels, normalised to sum 1.
cv::Mat gaussianKernel(double sigma) {
  const int r = static_cast<int>(3 * sigma + 0.5);
  cv::Mat g = cv::getGaussianKernel(2 * r + 1, sigma, CV_32F);
  return g * g.t();
}
cv::Mat motionKernel(int length) {
  cv::Mat k(length, length, CV_32F, cv::Scalar(0));
  cv::line(k, {0, length - 1}, {length - 1, 0}, cv::Scalar(1.0), 1, cv::LINE_AA);
  return k / cv::sum(k)[0];
}

int run(ProgressCtrl* p, HostImage& src, HostImage& dst, const BlurKernel* k, int useKernel,
        const Params& q) {
  DeblurImage img{src.psType,   src.bytes.data(), src.rowBytes, dst.bytes.data(),
                  dst.rowBytes, src.width,        src.height};
  return acDeblurSharpen(p, &img, k, useKernel, q.hlLambda, q.hlAlpha, q.limitLevel, q.sharpRadius,
                         q.sharpAmount, q.sharpAmount2, q.sharpThreshold, q.contrastAmount,
                         q.contrastAmount2);
}

// The photograph reflected to w x h (several blocks of any side).
cv::Mat photo(int w, int h, int depth) {
  cv::Mat a = vltest::loadPPM(vltest::dataPath("astronaut_512.ppm"));
  cv::Mat big;
  cv::copyMakeBorder(a, big, 0, std::max(0, h - a.rows), 0, std::max(0, w - a.cols), cv::BORDER_REFLECT_101);
  cv::Mat out = big(cv::Rect(0, 0, w, h)).clone();
  if (depth == CV_16U) out.convertTo(out, CV_16U, 32768.0 / 255.0);
  return out;
}

bool sameBytes(const HostImage& a, const HostImage& b) { return a.bytes == b.bytes; }

TEST(DeblurSharpen, HostileArgumentsAreRefused) {
  HostImage src = fromMat(photo(300, 200, CV_8U));
  Kernel k(gaussianKernel(1.0));
  std::vector<float> zero(9, 0.0f), nan(9, 1.0f / 9), big(121 * 121, 1.0f / (121 * 121));
  nan[4] = NAN;
  const Params q;
  struct Case {
    const char* what;
    int psType = VL_PS_RGB8;
    bool nullImg = false, nullKernel = false, nullSrc = false, nullDst = false;
    int kw = 0, kh = 0;  // 0: the valid kernel
    float* kdata = nullptr;
    bool nullKernelData = false;
    int srcRowBytes = 0, dstRowBytes = 0;  // 0: valid
    bool dstOverlapsSrc = false;
    int width = 300;
    int useKernel = 1;
  } cases[] = {
      {"null image record", VL_PS_RGB8, true},
      {"null kernel record", VL_PS_RGB8, false, true},
      {"null source", VL_PS_RGB8, false, false, true},
      {"null destination", VL_PS_RGB8, false, false, false, true},
      {"psType 5"},
      {"psType 7"},
      {"psType 0"},
      {"kernel width 0", VL_PS_RGB8, false, false, false, false, 0, 3, zero.data()},
      {"kernel height 0", VL_PS_RGB8, false, false, false, false, 3, 0, zero.data()},
      {"kernel sums to 0", VL_PS_RGB8, false, false, false, false, 3, 3, zero.data()},
      {"kernel with NaN", VL_PS_RGB8, false, false, false, false, 3, 3, nan.data()},
      {"kernel margin fills the block", VL_PS_RGB8, false, false, false, false, 121, 121, big.data()},
      {"null kernel samples", VL_PS_RGB8, false, false, false, false, 0, 0, nullptr, true},
      {"source rows shorter than a row", VL_PS_RGB8, false, false, false, false, 0, 0, nullptr, false, 899},
      {"destination rows shorter than a row", VL_PS_RGB8, false, false, false, false, 0, 0, nullptr, false, 0,
       899},
      {"destination overlaps source", VL_PS_RGB8, false, false, false, false, 0, 0, nullptr, false, 0, 0,
       true},
      {"negative width", VL_PS_RGB8, false, false, false, false, 0, 0, nullptr, false, 0, 0, false, -5},
      // 200 x 200 takes blocks of 256: a 53 x 53 kernel leaves an inner block
      // of 12, less than the 16-pixel overlap, so the walk could not advance.
      {"inner block not above the overlap", VL_PS_RGB8, false, false, false, false, 53, 53, big.data(), false,
       0, 0, false, 200},
      {"negative kernel size without deblurring", VL_PS_RGB8, false, false, false, false, -40, 3, big.data(),
       false, 0, 0, false, 200, 0},
  };
  cases[4].psType = 5;
  cases[5].psType = 7;
  cases[6].psType = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostImage dst(300, 200, VL_PS_RGB8);
    std::fill(dst.bytes.begin(), dst.bytes.end(), 0xA5);
    const std::vector<uint8_t> before = dst.bytes;
    BlurKernel kr = k.rec;
    if (c.kw || c.kh || c.kdata) kr = {c.kw, c.kh, c.kw / 2, c.kh / 2, c.kdata};
    if (c.nullKernelData) kr.data = nullptr;
    std::vector<uint8_t> shared(src.bytes.size() * 2);
    DeblurImage img{c.psType,
                    src.bytes.data(),
                    c.srcRowBytes ? c.srcRowBytes : src.rowBytes,
                    dst.bytes.data(),
                    c.dstRowBytes ? c.dstRowBytes : dst.rowBytes,
                    c.width,
                    200};
    if (c.nullSrc) img.src = nullptr;
    if (c.nullDst) img.dst = nullptr;
    if (c.dstOverlapsSrc) {
      img.src = shared.data();
      img.dst = shared.data() + 5 * src.rowBytes;
    }
    const int r =
        acDeblurSharpen(nullptr, c.nullImg ? nullptr : &img, c.nullKernel ? nullptr : &kr, c.useKernel,
                        q.hlLambda, q.hlAlpha, q.limitLevel, q.sharpRadius, q.sharpAmount, q.sharpAmount2,
                        q.sharpThreshold, q.contrastAmount, q.contrastAmount2);
    EXPECT_EQ(r, VL_EINVAL);
    EXPECT_TRUE(dst.bytes == before);
  }
  // Nothing was left busy: a valid call runs.
  HostImage dst(300, 200, VL_PS_RGB8);
  EXPECT_EQ(run(nullptr, src, dst, &k.rec, 1, q), VL_OK);
}

// Settings that would spread through the image (a NaN or infinite float,
// whichever stage it belongs to) and 16-bit rows that do not start on a
// sample are refused before anything is written.
TEST(DeblurSharpen, UnusableSettingsAndRowsAreRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    float Params::*field;  // null: the settings stay valid
    float value;
    int psType;
    int srcRowPad, dstRowPad;  // bytes after each row
  };
  const Case cases[] = {
      {"NaN hlLambda", &Params::hlLambda, nan, VL_PS_RGB8, 0, 0},
      {"infinite hlAlpha", &Params::hlAlpha, inf, VL_PS_RGB8, 0, 0},
      {"NaN limitLevel", &Params::limitLevel, nan, VL_PS_RGB8, 0, 0},
      {"infinite limitLevel", &Params::limitLevel, inf, VL_PS_RGB8, 0, 0},
      {"NaN sharpRadius", &Params::sharpRadius, nan, VL_PS_RGB8, 0, 0},
      {"NaN sharpAmount", &Params::sharpAmount, nan, VL_PS_RGB8, 0, 0},
      {"infinite sharpAmount", &Params::sharpAmount, inf, VL_PS_RGB8, 0, 0},
      {"NaN sharpAmount2", &Params::sharpAmount2, nan, VL_PS_RGB8, 0, 0},
      {"minus infinite sharpAmount2", &Params::sharpAmount2, -inf, VL_PS_RGB8, 0, 0},
      {"NaN sharpThreshold", &Params::sharpThreshold, nan, VL_PS_RGB8, 0, 0},
      {"infinite sharpThreshold", &Params::sharpThreshold, inf, VL_PS_RGB8, 0, 0},
      {"NaN contrastAmount", &Params::contrastAmount, nan, VL_PS_RGB8, 0, 0},
      {"infinite contrastAmount", &Params::contrastAmount, inf, VL_PS_RGB8, 0, 0},
      {"NaN contrastAmount2", &Params::contrastAmount2, nan, VL_PS_RGB8, 0, 0},
      {"NaN limitLevel, 16-bit", &Params::limitLevel, nan, VL_PS_RGB16, 0, 0},
      {"16-bit source rows of odd length", nullptr, 0, VL_PS_RGB16, 1, 0},
      {"16-bit destination rows of odd length", nullptr, 0, VL_PS_RGB16, 0, 1},
  };
  const cv::Mat sharp = photo(300, 200, CV_8U);
  Kernel k(gaussianKernel(1.0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::Mat m = sharp;
    if (c.psType == VL_PS_RGB16) sharp.convertTo(m, CV_16U, 128);
    const int bpp = c.psType == VL_PS_RGB8 ? 3 : 6;
    const int srcRow = 300 * bpp + c.srcRowPad, dstRow = 300 * bpp + c.dstRowPad;
    std::vector<uint8_t> src(static_cast<size_t>(srcRow) * 200), dst(static_cast<size_t>(dstRow) * 200, 0xA5);
    for (int y = 0; y < 200; ++y) std::memcpy(&src[static_cast<size_t>(y) * srcRow], m.ptr(y), 300 * bpp);
    const std::vector<uint8_t> before = dst;
    Params q = allStagesOn();
    if (c.field) q.*c.field = c.value;
    DeblurImage img{c.psType, src.data(), srcRow, dst.data(), dstRow, 300, 200};
    EXPECT_EQ(
        acDeblurSharpen(nullptr, &img, &k.rec, 1, q.hlLambda, q.hlAlpha, q.limitLevel, q.sharpRadius,
                        q.sharpAmount, q.sharpAmount2, q.sharpThreshold, q.contrastAmount, q.contrastAmount2),
        VL_EINVAL);
    EXPECT_TRUE(dst == before);
  }
  // Nothing was left busy, and the same settings and rows with valid values
  // run (16-bit, the stages that read the refused values on).
  cv::Mat m16;
  sharp.convertTo(m16, CV_16U, 128);
  HostImage s = fromMat(m16), d(300, 200, VL_PS_RGB16);
  EXPECT_EQ(run(nullptr, s, d, &k.rec, 1, allStagesOn()), VL_OK);
}

// No kernel, no sharpening, no contrast: only the conversions and the two
// colour twists touch the samples. 8-bit comes back exactly, except that the
// vertical cross-fade truncates: a fade of two equal values can land one ulp
// below and lose 1 LSB in an overlap row. 16-bit within 2 codes (the twists
// are inverse to about 5e-5, 1.6 codes of 32768).
TEST(DeblurSharpen, IdentityPathReturnsInput) {
  struct Case {
    int w, h, depth;
    int tol;
    double maxChangedFraction;
  } cases[] = {{700, 500, CV_8U, 0, 0.0},
               {1500, 1100, CV_8U, 1, 0.01},
               {333, 257, CV_16U, 2, 1.0},
               {1100, 700, CV_16U, 2, 1.0}};
  Kernel k(gaussianKernel(1.0));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " depth " << c.depth);
    HostImage src = fromMat(photo(c.w, c.h, c.depth));
    HostImage dst(c.w, c.h, src.psType);
    ASSERT_EQ(run(nullptr, src, dst, &k.rec, 0, Params()), VL_OK);
    EXPECT_LE(cv::norm(src.mat(), dst.mat(), cv::NORM_INF), c.tol);
    const double changed = cv::countNonZero(src.mat().reshape(1) != dst.mat().reshape(1)) / (3.0 * c.w * c.h);
    EXPECT_LE(changed, c.maxChangedFraction);
  }
}

double psnrVs(const cv::Mat& img, const cv::Mat& sharp, double peak, int margin) {
  cv::Mat a, b;
  img.convertTo(a, CV_32F, 1.0 / peak);
  sharp.convertTo(b, CV_32F, 1.0 / peak);
  const cv::Rect roi(margin, margin, img.cols - 2 * margin, img.rows - 2 * margin);
  return vltest::psnr(a.reshape(1), b.reshape(1), cv::Rect(roi.x * 3, roi.y, roi.width * 3, roi.height));
}

// A photograph blurred with a known kernel (independent convolution with a
// replicated border) plus noise of 1 grey level gains PSNR against the sharp
// original. Margins calibrated on the first working build (gains of 5.1 dB
// for the Gaussian and 10.2 dB for the motion blur), set at about 60%.
TEST(DeblurSharpen, DeblurringGainsPsnrAgainstSharpOriginal) {
  struct Case {
    const char* what;
    cv::Mat kernel;
    int depth;
    double minGain;
  } cases[] = {
      {"gaussian 8-bit", gaussianKernel(1.5), CV_8U, 3.0},
      {"gaussian 16-bit", gaussianKernel(1.5), CV_16U, 3.0},
      {"motion 8-bit", motionKernel(9), CV_8U, 6.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double peak = c.depth == CV_8U ? 255.0 : 32768.0;
    cv::Mat sharp = photo(640, 560, c.depth);  // 2 x 2 blocks of 512
    cv::Mat f, blurred;
    sharp.convertTo(f, CV_32F);
    cv::Mat flipped;
    cv::flip(c.kernel, flipped, -1);  // filter2D correlates
    cv::filter2D(f, blurred, CV_32F, flipped, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    vltest::addNoise(blurred, peak / 255.0, 77);
    cv::Mat blurredHost;
    blurred.convertTo(blurredHost, sharp.type());
    HostImage src = fromMat(blurredHost);
    HostImage dst(src.width, src.height, src.psType);
    Kernel k(c.kernel);
    ASSERT_EQ(run(nullptr, src, dst, &k.rec, 1, Params()), VL_OK);
    const double before = psnrVs(blurredHost, sharp, peak, 16);
    const double after = psnrVs(dst.mat(), sharp, peak, 16);
    RecordProperty(c.what, testing::PrintToString(after - before));
    std::printf("%s: PSNR %.2f -> %.2f dB\n", c.what, before, after);
    EXPECT_GE(after, before + c.minGain);
  }
}

// Block seams and borders: a crop at an odd offset, processed on its own
// (other block positions, another block side), agrees with the full image's
// result away from the crop's edges.
TEST(DeblurSharpen, CropAgreesWithFullImageAwayFromItsEdges) {
  cv::Mat full = photo(1100, 700, CV_8U);
  Kernel k(gaussianKernel(1.2));
  Params q;
  q.sharpAmount = 2 * 0.3f + 1;
  q.sharpAmount2 = 2 * 0.3f / (0.8f + 0.5f) + 1;
  HostImage src = fromMat(full), dst(full.cols, full.rows, VL_PS_RGB8);
  ASSERT_EQ(run(nullptr, src, dst, &k.rec, 1, q), VL_OK);
  const cv::Rect crop(171, 53, 600, 600);
  HostImage csrc = fromMat(full(crop).clone()), cdst(crop.width, crop.height, VL_PS_RGB8);
  ASSERT_EQ(run(nullptr, csrc, cdst, &k.rec, 1, q), VL_OK);
  const int m = 64;
  cv::Mat a = dst.mat()(crop)(cv::Rect(m, m, crop.width - 2 * m, crop.height - 2 * m));
  cv::Mat b = cdst.mat()(cv::Rect(m, m, crop.width - 2 * m, crop.height - 2 * m));
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  diff = diff.reshape(1);
  std::vector<uint8_t> d(diff.begin<uint8_t>(), diff.end<uint8_t>());
  std::sort(d.begin(), d.end());
  const double mean = cv::mean(diff)[0];
  const int p999 = d[static_cast<size_t>(0.999 * (d.size() - 1))];
  std::printf("crop vs full: mean |diff| %.3f, 99.9th percentile %d, max %d\n", mean, p999, d.back());
  // The deconvolution is global within a block: different block layouts
  // give slightly different results, not seams.
  EXPECT_LE(mean, 0.5);
  EXPECT_LE(p999, 3);
}

// Failures inside the call come back as result codes and leave the engine
// free: a refused deconvolution weight as its message (-5), an empty image
// as the tiler's empty block (102 -> -898).
TEST(DeblurSharpen, FailuresInsideBecomeResultCodes) {
  HostImage src = fromMat(photo(300, 200, CV_8U));
  HostImage dst(src.width, src.height, src.psType);
  Kernel k(gaussianKernel(1.0));
  Params q;
  q.hlLambda = 0.0f;
  EXPECT_EQ(run(nullptr, src, dst, &k.rec, 1, q), VL_EMESSAGE);
  EXPECT_STREQ(getErrMsg(), "CDeconvHL::setup - lambda not > 0");
  HostImage empty;
  empty.width = 0;
  empty.height = 10;
  empty.rowBytes = 16;
  empty.bytes.assign(160, 0);
  HostImage emptyDst = empty;
  EXPECT_EQ(run(nullptr, empty, emptyDst, &k.rec, 1, Params()), 102 - 1000);
  EXPECT_EQ(run(nullptr, src, dst, &k.rec, 1, Params()), VL_OK);
  EXPECT_STREQ(getErrMsg(), "");
}

// Blocks run concurrently, and a block alone in its image spreads its own
// work over the team; either way the written bytes equal those of one
// thread, for 2, 3 and 8 threads, with and without micro contrast.
struct ThreadCase {
  const char* name;
  int w, h, depth;
  bool contrast;
};

class DeblurSharpenThreads : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(DeblurSharpenThreads, OutputIndependentOfThreadCount) {
  const ThreadCase& c = GetParam();
  Kernel k(motionKernel(7));
  Params q = allStagesOn();
  if (!c.contrast) q.contrastAmount = q.contrastAmount2 = 0.0f;
  HostImage src = fromMat(photo(c.w, c.h, c.depth));
  HostImage one(src.width, src.height, src.psType);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  ASSERT_EQ(run(nullptr, src, one, &k.rec, 1, q), VL_OK);
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    HostImage many(src.width, src.height, src.psType);
    omp_set_num_threads(threads);
    ASSERT_EQ(run(nullptr, src, many, &k.rec, 1, q), VL_OK);
    EXPECT_TRUE(sameBytes(one, many));
  }
  omp_set_num_threads(saved);
  EXPECT_EQ(omp_get_max_threads(), saved);
}

INSTANTIATE_TEST_SUITE_P(Blocks, DeblurSharpenThreads,
                         ::testing::Values(
                             // One 1024 block (the longer side is above 512); one 512 block.
                             ThreadCase{"one_block_1024_8bit", 700, 400, CV_8U, false},
                             ThreadCase{"one_block_1024_8bit_contrast", 700, 400, CV_8U, true},
                             ThreadCase{"one_block_512_16bit", 400, 300, CV_16U, false},
                             ThreadCase{"one_block_512_16bit_contrast", 400, 300, CV_16U, true},
                             // Two block rows of three 512 blocks (8-bit); one row of three (16-bit).
                             // Two 1024 blocks side by side (fewer blocks than threads).
                             ThreadCase{"two_blocks_1024_8bit_contrast", 1000, 500, CV_8U, true},
                             ThreadCase{"blocks_8bit", 1100, 600, CV_8U, false},
                             ThreadCase{"blocks_8bit_contrast", 1100, 600, CV_8U, true},
                             ThreadCase{"blocks_16bit_contrast", 1100, 400, CV_16U, true}),
                         [](const ::testing::TestParamInfo<ThreadCase>& i) {
                           return std::string(i.param.name);
                         });

// The working storage and the kernel spectrum are kept from one call to the
// next. Along a sequence of calls that change the kernel (also its values
// at the same size), the block side, the depth and the stages, every call
// writes the bytes of the same call made with nothing kept.
TEST(DeblurSharpen, KeptStorageGivesTheBytesOfAFreshCall) {
  struct Call {
    int w, h, depth;
    bool gaussian, contrast;
  } calls[] = {{700, 400, CV_8U, false, true},  {700, 400, CV_8U, true, true},
               {700, 400, CV_8U, false, false}, {400, 300, CV_16U, true, true},
               {1000, 500, CV_8U, true, false}, {700, 400, CV_8U, false, true},
               {700, 400, CV_8U, false, true}};
  Kernel motion(motionKernel(7)), gauss(gaussianKernel(1.0));
  ASSERT_EQ(motion.rec.width, gauss.rec.width);
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    const Call& c = calls[i];
    Params q = allStagesOn();
    if (!c.contrast) q.contrastAmount = q.contrastAmount2 = 0.0f;
    const BlurKernel* k = c.gaussian ? &gauss.rec : &motion.rec;
    HostImage src = fromMat(photo(c.w, c.h, c.depth));
    HostImage kept(src.width, src.height, src.psType), fresh(src.width, src.height, src.psType);
    ASSERT_EQ(run(nullptr, src, kept, k, 1, q), VL_OK);
    vl::releaseDeblurStorage();
    ASSERT_EQ(run(nullptr, src, fresh, k, 1, q), VL_OK);
    EXPECT_TRUE(sameBytes(kept, fresh));
  }
}

// The switches compare as specified: a float 1.01 leaves sharpening off,
// 1.0100001 turns it on; contrast 0.0100001 turns the contrast stage on.
TEST(DeblurSharpen, StageSwitchThresholds) {
  HostImage src = fromMat(photo(300, 240, CV_8U));
  Kernel k(gaussianKernel(1.0));
  auto out = [&](Params q) {
    HostImage dst(src.width, src.height, src.psType);
    EXPECT_EQ(run(nullptr, src, dst, &k.rec, 0, q), VL_OK);
    return dst;
  };
  const HostImage off = out(Params());
  Params q;
  q.sharpAmount2 = 1.01f;
  EXPECT_TRUE(sameBytes(out(q), off));
  q.sharpAmount2 = 1.0100001f;
  EXPECT_FALSE(sameBytes(out(q), off));
  q = Params();
  q.contrastAmount = 0.0100001f;
  EXPECT_FALSE(sameBytes(out(q), off));
  q.contrastAmount = 0.01f;
  EXPECT_TRUE(sameBytes(out(q), off));
}

// Sharpening switched on with a radius of 0.4 or less has no base blur: the
// luminance must come through exactly as with sharpening off, not as NaN
// written back as black.
TEST(DeblurSharpen, SharpeningWithoutRadiusLeavesTheImageAsIs) {
  HostImage src = fromMat(photo(300, 240, CV_8U));
  Kernel k(gaussianKernel(1.0));
  for (const int useKernel : {0, 1}) {
    for (const float radius : {0.0f, 0.4f, -1.0f}) {
      SCOPED_TRACE(testing::Message() << "deblur " << useKernel << " radius " << radius);
      Params off;
      off.sharpRadius = radius;
      Params on = off;
      on.sharpAmount = 1.4f;
      on.sharpAmount2 = 1.8f;
      HostImage a(src.width, src.height, src.psType), b(src.width, src.height, src.psType);
      ASSERT_EQ(run(nullptr, src, a, &k.rec, useKernel, off), VL_OK);
      ASSERT_EQ(run(nullptr, src, b, &k.rec, useKernel, on), VL_OK);
      EXPECT_TRUE(sameBytes(a, b));
      EXPECT_GT(cv::mean(b.mat())[0], 50.0);  // the photograph, not a black frame
    }
  }
}

struct Recorder {
  std::vector<int> values;
  int stopAt = -1;  // index of the call that returns 0
  std::function<void()> inside;
};

int recordCb(int cur, int max, void* user) {
  Recorder* r = static_cast<Recorder*>(user);
  EXPECT_EQ(max, 100000);
  r->values.push_back(cur);
  if (r->inside) r->inside();
  return static_cast<int>(r->values.size()) - 1 == r->stopAt ? 0 : 1;
}

// 1100 x 300 with a 3 x 3 kernel: blocks of 512, 3 planned blocks, so each
// block step adds (100000 / 3) / 2 + 1 = 16667.
TEST(DeblurSharpen, ProgressSequenceAndStop) {
  HostImage src = fromMat(photo(1100, 300, CV_8U));
  Kernel k(gaussianKernel(0.4));
  ASSERT_EQ(k.rec.width, 3);
  HostImage ref(src.width, src.height, src.psType);
  ASSERT_EQ(run(nullptr, src, ref, &k.rec, 1, Params()), VL_OK);
  for (int threads : {1, std::max(4, omp_get_num_procs())}) {
    SCOPED_TRACE(threads);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    Recorder rec;
    ProgressCtrl p{100000, 100000, recordCb, &rec, 0};
    HostImage dst(src.width, src.height, src.psType);
    EXPECT_EQ(run(&p, src, dst, &k.rec, 1, Params()), VL_OK);
    ASSERT_GE(rec.values.size(), 2u + 2 * 3 + 1);
    EXPECT_EQ(rec.values[0], 1);
    EXPECT_EQ(rec.values[1], 3);
    for (size_t i = 2; i + 1 < rec.values.size(); ++i)
      EXPECT_EQ(rec.values[i], std::min(100000, rec.values[i - 1] + 16667)) << i;
    EXPECT_EQ(rec.values.back(), 100000);
    EXPECT_EQ(p.cur, 100000);
    EXPECT_TRUE(sameBytes(dst, ref));
    const size_t calls = rec.values.size();

    // Stop at the first in-block check: nothing written.
    Recorder stop1;
    stop1.stopAt = 2;
    ProgressCtrl p1{100000, 100000, recordCb, &stop1, 0};
    HostImage d1(src.width, src.height, src.psType);
    std::fill(d1.bytes.begin(), d1.bytes.end(), 0x5A);
    const std::vector<uint8_t> before = d1.bytes;
    EXPECT_EQ(run(&p1, src, d1, &k.rec, 1, Params()), VL_STOPPED);
    EXPECT_EQ(stop1.values.size(), 3u);
    EXPECT_TRUE(d1.bytes == before);

    // Stop in the middle, while later blocks are being computed: 0, and the
    // engine is free for the next call.
    Recorder stopMid;
    stopMid.stopAt = 5;
    ProgressCtrl pm{100000, 100000, recordCb, &stopMid, 0};
    HostImage dm(src.width, src.height, src.psType);
    EXPECT_EQ(run(&pm, src, dm, &k.rec, 1, Params()), VL_STOPPED);
    EXPECT_EQ(stopMid.values.size(), 6u);
    EXPECT_TRUE(std::equal(stopMid.values.begin(), stopMid.values.end(), rec.values.begin()));

    // Stop at the last step: every block is written, the result is still 0.
    Recorder stopLast;
    stopLast.stopAt = static_cast<int>(calls) - 1;
    ProgressCtrl p2{100000, 100000, recordCb, &stopLast, 0};
    HostImage d2(src.width, src.height, src.psType);
    EXPECT_EQ(run(&p2, src, d2, &k.rec, 1, Params()), VL_STOPPED);
    EXPECT_TRUE(sameBytes(d2, ref));

    // A callback without user pointer is never called; the values still move.
    ProgressCtrl p3{100000, 100000, recordCb, nullptr, 0};
    HostImage d3(src.width, src.height, src.psType);
    EXPECT_EQ(run(&p3, src, d3, &k.rec, 1, Params()), VL_OK);
    EXPECT_EQ(p3.cur, 100000);
    omp_set_num_threads(saved);
  }
}

// Engine calls made from inside the progress callback are turned away with 1
// and touch nothing; the outer call completes normally.
TEST(DeblurSharpen, NestedCallsFromCallbackAreRefused) {
  HostImage src = fromMat(photo(400, 300, CV_8U));
  Kernel k(gaussianKernel(1.0));
  HostImage ref(src.width, src.height, src.psType);
  ASSERT_EQ(run(nullptr, src, ref, &k.rec, 1, Params()), VL_OK);

  Recorder rec;
  std::vector<int> nestedResults;
  std::vector<float> kbuf(64, -7.0f);
  BlurKernel nestedK{0, 0, 0, 0, kbuf.data()};
  HostImage nestedDst(src.width, src.height, src.psType);
  std::fill(nestedDst.bytes.begin(), nestedDst.bytes.end(), 0x33);
  const std::vector<uint8_t> nestedBefore = nestedDst.bytes;
  rec.inside = [&] {
    nestedResults.push_back(acCreateKernel(0, 1.0f, 0.0f, &nestedK));
    nestedResults.push_back(run(nullptr, src, nestedDst, &k.rec, 1, Params()));
  };
  ProgressCtrl p{100000, 100000, recordCb, &rec, 0};
  HostImage dst(src.width, src.height, src.psType);
  EXPECT_EQ(run(&p, src, dst, &k.rec, 1, Params()), VL_OK);
  ASSERT_FALSE(nestedResults.empty());
  for (int r : nestedResults) EXPECT_EQ(r, VL_OK);
  EXPECT_EQ(nestedK.width, 0);  // the refused kernel call wrote nothing
  EXPECT_EQ(kbuf[0], -7.0f);
  EXPECT_TRUE(nestedDst.bytes == nestedBefore);
  EXPECT_TRUE(sameBytes(dst, ref));
  EXPECT_STREQ(getErrMsg(), "");
  // And afterwards the engine is free again.
  EXPECT_EQ(acCreateKernel(0, 1.0f, 0.0f, &nestedK), VL_OK);
  EXPECT_EQ(nestedK.width, 7);
}

}  // namespace
