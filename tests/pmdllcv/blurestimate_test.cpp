// acBlurEstimate: argument handling, the pyramid and its progress shares,
// even sizes and edge thresholds, and kernel recovery on photographs blurred
// with known kernels (straight motion, Gaussian, an asymmetric shake),
// judged by the kernel's shape and by deblurring with the estimate.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "testutil.h"
#include "vliaculon10.h"

namespace {

struct Host {
  int width = 0, height = 0, rowBytes = 0;
  std::vector<uint8_t> bytes;
  PSImage rec() { return PSImage{VL_PS_RGB8, bytes.data(), rowBytes, width, height}; }
  cv::Mat mat() { return cv::Mat(height, width, CV_8UC3, bytes.data(), rowBytes); }
};

Host toHost(const cv::Mat& rgb8) {
  Host h;
  h.width = rgb8.cols;
  h.height = rgb8.rows;
  h.rowBytes = rgb8.cols * 3 + 4;  // a row gap
  h.bytes.assign(static_cast<size_t>(h.rowBytes) * h.height, 0);
  rgb8.copyTo(h.mat());
  return h;
}

// Convolution (not correlation) with a replicated border, in float.
cv::Mat blurWith(const cv::Mat& rgb8, const cv::Mat& kernel, double noiseSigma, uint64_t seed) {
  cv::Mat f, out, flipped;
  rgb8.convertTo(f, CV_32F);
  cv::flip(kernel, flipped, -1);  // filter2D correlates
  cv::filter2D(f, out, CV_32F, flipped, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
  vltest::addNoise(out, noiseSigma, seed);
  cv::Mat q;
  out.convertTo(q, CV_8U);
  return q;
}

struct Estimate {
  int result;
  cv::Mat kernel;
};

Estimate estimate(Host& h, int w, int ht, float edge = 0.0f, ProgressCtrl* p = nullptr) {
  std::vector<float> data(static_cast<size_t>(w) * ht, -7.0f);
  BlurKernel k{w, ht, -1, -1, data.data()};
  PSImage img = h.rec();
  Estimate e;
  e.result = acBlurEstimate(p, &img, &k, edge);
  e.kernel = cv::Mat(ht, w, CV_32FC1, data.data()).clone();
  return e;
}

// Kernels of the cases, normalised, in convolution orientation.
cv::Mat motionKernel() {
  std::vector<float> d(65536);
  BlurKernel k{0, 0, 0, 0, d.data()};
  EXPECT_EQ(acCreateKernel(2, 9.0f, 30.0f, &k), VL_OK);
  return cv::Mat(k.height, k.width, CV_32FC1, d.data()).clone();
}
cv::Mat gaussianKernel() {
  std::vector<float> d(65536);
  BlurKernel k{0, 0, 0, 0, d.data()};
  EXPECT_EQ(acCreateKernel(0, 1.5f, 0.0f, &k), VL_OK);
  return cv::Mat(k.height, k.width, CV_32FC1, d.data()).clone();
}
// Camera shake: a hooked path, heavier where the camera rested, moved
// (bilinearly) so that its centroid is on the centre sample. A blind
// estimate cannot know where on its path a shake kernel has its origin; it
// comes back centred on its centroid, and the truth shares that convention
// (drawn as it is, its centroid lies 1.1 samples above the centre, and every
// deblurred result would sit that far from the original).
cv::Mat shakeKernel() {
  cv::Mat k = cv::Mat::zeros(13, 13, CV_32FC1);
  const cv::Point path[] = {{2, 3}, {6, 2}, {9, 4}, {10, 8}, {8, 11}};
  for (int i = 0; i + 1 < 5; ++i) cv::line(k, path[i], path[i + 1], cv::Scalar(1.0), 1, cv::LINE_AA);
  cv::circle(k, {2, 3}, 1, cv::Scalar(1.0), -1, cv::LINE_AA);
  const cv::Moments m = cv::moments(k);
  cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 6 - m.m10 / m.m00, 0, 1, 6 - m.m01 / m.m00), out;
  cv::warpAffine(k, out, shift, k.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
  return out / cv::sum(out)[0];
}

// The kernel placed on a canvas with its centroid at the canvas centre
// (bilinear shift), so that kernels of different sizes and offsets compare.
cv::Mat centred(const cv::Mat& k, int canvas) {
  const cv::Moments m = cv::moments(k);
  const double cx = m.m10 / m.m00, cy = m.m01 / m.m00;
  const double c = (canvas - 1) / 2.0;
  cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, c - cx, 0, 1, c - cy);
  cv::Mat out;
  cv::warpAffine(k, out, shift, cv::Size(canvas, canvas), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
  return out;
}
double ncc(const cv::Mat& a, const cv::Mat& b) {
  const cv::Mat ca = centred(a, 41), cb = centred(b, 41);
  return ca.dot(cb) / std::sqrt(ca.dot(ca) * cb.dot(cb));
}

double deblurPsnr(Host& blurred, const cv::Mat& kernel, const cv::Mat& sharp) {
  std::vector<float> kd(kernel.begin<float>(), kernel.end<float>());
  BlurKernel k{kernel.cols, kernel.rows, kernel.cols / 2, kernel.rows / 2, kd.data()};
  Host dst = blurred;
  DeblurImage img{VL_PS_RGB8,   blurred.bytes.data(), blurred.rowBytes, dst.bytes.data(),
                  dst.rowBytes, blurred.width,        blurred.height};
  // The editor's defaults: artifact suppression 0.2, no sharpening, no contrast.
  EXPECT_EQ(acDeblurSharpen(nullptr, &img, &k, 1, 4500.0f, 0.9f, 0.27f, 0.8f, 1.0f, 1.0f, 0.001f, 0.0f, 0.0f),
            VL_OK);
  cv::Mat a, b;
  dst.mat().convertTo(a, CV_32F, 1.0 / 255);
  sharp.convertTo(b, CV_32F, 1.0 / 255);
  const int m = 24;
  const cv::Rect roi(m * 3, m, (sharp.cols - 2 * m) * 3, sharp.rows - 2 * m);
  return vltest::psnr(a.reshape(1), b.reshape(1), roi);
}

double psnrOf(Host& h, const cv::Mat& sharp) {
  cv::Mat a, b;
  h.mat().convertTo(a, CV_32F, 1.0 / 255);
  sharp.convertTo(b, CV_32F, 1.0 / 255);
  const int m = 24;
  return vltest::psnr(a.reshape(1), b.reshape(1),
                      cv::Rect(m * 3, m, (sharp.cols - 2 * m) * 3, sharp.rows - 2 * m));
}

cv::Mat photoCrop(const char* name, int w, int h) {
  cv::Mat a = vltest::loadPPM(vltest::dataPath(name));
  return a(cv::Rect(0, 0, w, h)).clone();
}

TEST(BlurEstimate, ArgumentHandling) {
  Host h = toHost(blurWith(photoCrop("coffee_256.ppm", 64, 64), gaussianKernel(), 0, 1));
  PSImage good = h.rec(), gray = good, noData = good, empty = good, shortRows = good, wide = good;
  gray.psType = VL_PS_GRAY8;
  noData.data = nullptr;
  empty.width = 0;
  shortRows.rowBytes = good.width * 3 - 1;
  wide.psType = VL_PS_RGB16;  // 8-bit rows read as 16-bit pixels: twice the row
  float sentinel[16];
  struct Case {
    const char* what;
    const PSImage* img;
    bool nullKernel;
    int w, h;
    bool nullData;
    int expect;
    const char* text;
    bool zeroed;  // the record's four ints are zeroed
  } cases[] = {
      {"null kernel record", &good, true, 5, 5, false, VL_EMESSAGE, "acBlurEstimate - kernel_p ==NULL",
       false},
      {"zero width, no image", nullptr, false, 0, 5, false, VL_OK, "", true},
      {"zero height, no image", nullptr, false, 5, 0, false, VL_OK, "", true},
      {"negative width", nullptr, false, -3, 5, true, VL_OK, "", true},
      {"null image record", nullptr, false, 5, 5, false, VL_EINVAL, "", false},
      {"null image data", &noData, false, 5, 5, false, VL_EINVAL, "", false},
      {"null kernel data", &good, false, 5, 5, true, VL_EINVAL, "", false},
      {"image without pixels", &empty, false, 5, 5, false, VL_EINVAL, "", false},
      {"rows shorter than their pixels", &shortRows, false, 5, 5, false, VL_EINVAL, "", false},
      {"16-bit layout on 8-bit rows", &wide, false, 5, 5, false, VL_EINVAL, "", false},
      {"gray layout", &gray, false, 5, 5, false, VL_EMESSAGE, "PSRGB2Y - psType not RGB", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::fill(sentinel, sentinel + 16, -7.0f);
    BlurKernel k{c.w, c.h, 11, 12, c.nullData ? nullptr : sentinel};
    EXPECT_EQ(acBlurEstimate(nullptr, c.img, c.nullKernel ? nullptr : &k, 0.0f), c.expect);
    EXPECT_STREQ(getErrMsg(), c.text);
    if (c.zeroed) {
      EXPECT_EQ(k.width, 0);
      EXPECT_EQ(k.height, 0);
      EXPECT_EQ(k.centreX, 0);
      EXPECT_EQ(k.centreY, 0);
    } else if (!c.nullKernel) {
      EXPECT_EQ(k.centreX, 11);
      EXPECT_EQ(k.centreY, 12);
    }
    for (float v : sentinel) ASSERT_EQ(v, -7.0f);  // samples untouched
  }
}

// A region that keeps no pixel inside the frame the mask clears (max(8,
// kernel side) on each side) cannot give an estimate: it is refused as an
// argument with the kernel untouched, never as an internal failure (a
// coarser level smaller than its frame failed inside) nor as the single
// sample of a region without edges. One pixel more is estimated.
TEST(BlurEstimate, RegionTooSmallForTheKernelIsRefused) {
  struct Case {
    const char* what;
    int kernel;  // requested side
    int width, height;
    int expect;
  } cases[] = {
      {"9 x 9, kernel 9", 9, 9, 9, VL_EINVAL},
      {"18 x 18, kernel 9", 9, 18, 18, VL_EINVAL},
      {"19 x 19, kernel 9", 9, 19, 19, VL_OK},
      {"1 x 1, kernel 3", 3, 1, 1, VL_EINVAL},
      {"16 x 16, kernel 3 (frame 8)", 3, 16, 16, VL_EINVAL},
      {"17 x 17, kernel 3", 3, 17, 17, VL_OK},
      {"16 x 16, kernel 7 (frame 8)", 7, 16, 16, VL_EINVAL},
      {"17 x 17, kernel 7", 7, 17, 17, VL_OK},
      {"42 x 42, kernel 21", 21, 42, 42, VL_EINVAL},
      {"43 x 43, kernel 21", 21, 43, 43, VL_OK},
      {"256 x 18, kernel 9", 9, 256, 18, VL_EINVAL},
      {"18 x 256, kernel 9", 9, 18, 256, VL_EINVAL},
      {"256 x 19, kernel 9", 9, 256, 19, VL_OK},
      {"18 x 18, kernel 8 (estimated as 9)", 8, 18, 18, VL_EINVAL},
  };
  const cv::Mat blurred = blurWith(photoCrop("coffee_256.ppm", 256, 256), motionKernel(), 1.0, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host h = toHost(blurred(cv::Rect(0, 0, c.width, c.height)).clone());
    const Estimate e = estimate(h, c.kernel, c.kernel);
    EXPECT_EQ(e.result, c.expect);
    if (c.expect != VL_OK) {
      EXPECT_EQ(cv::countNonZero(e.kernel != -7.0f), 0);  // untouched
    }
  }
  // Every kernel side of the radius slider: regions as large as the kernel,
  // as the frame and as twice the frame are refused (a coarser level of the
  // first two was smaller than its own frame), one pixel more is estimated.
  for (int side = 3; side <= 21; side += 2) {
    const int frame = std::max(8, side);
    for (int n : {side, frame, 2 * frame, 2 * frame + 1}) {
      SCOPED_TRACE(testing::Message() << "kernel " << side << ", region " << n << " x " << n);
      Host h = toHost(blurred(cv::Rect(40, 40, n, n)).clone());
      EXPECT_EQ(estimate(h, side, side).result, n > 2 * frame ? VL_OK : VL_EINVAL);
    }
  }
}

// 15 x 15 on 400 x 300: levels of 400 x 300, 200 x 150 and 100 x 75, the
// coarsest first, with shares 1, 1/4, 1/9 normalised to 0.0816, 0.1837 and
// 0.7347 of the span. A level's range is spent within its steps and the
// callback never goes past a level's end. The shares, truncated one by one,
// end two units short of the span; the last report lands on it exactly.
// Callback results are ignored.
TEST(BlurEstimate, ProgressSharesOfThePyramid) {
  Host h = toHost(blurWith(photoCrop("astronaut_512.ppm", 400, 300), motionKernel(), 1.0, 5));
  struct Trace {
    std::vector<int> values;
  } trace;
  ProgressCtrl p{10000000, 10000000, nullptr, &trace, 0};
  p.cb = [](int cur, int, void* user) {
    static_cast<Trace*>(user)->values.push_back(cur);
    return 0;  // asks to stop: ignored
  };
  const Estimate e = estimate(h, 15, 15, 0.0f, &p);
  ASSERT_EQ(e.result, VL_OK);
  const std::vector<int>& v = trace.values;
  ASSERT_FALSE(v.empty());
  for (size_t i = 1; i < v.size(); ++i) ASSERT_GE(v[i], v[i - 1]) << i;
  // Level ends: the values that begin the next level's report (end + 1).
  std::vector<int> ends;
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] == v[i - 1] + 1) ends.push_back(v[i - 1]);
  ASSERT_GE(ends.size(), 2u);
  const double span = 1e7;
  EXPECT_NEAR(ends[0] / span, 0.0816, 1e-4);
  EXPECT_NEAR((ends[1] - ends[0]) / span, 0.1837, 1e-4);
  EXPECT_NEAR((v.back() - ends[1]) / span, 0.7347, 1e-4);
  EXPECT_EQ(v.back(), 10000000);
  EXPECT_EQ(p.cur, 10000000);
  EXPECT_EQ(v.front(), 1);  // the first level's begin reports cur + 1
}

// A 6 x 4 request is estimated as 5 rows by 7 columns, and only the top-left
// 4 x 6 samples are written.
TEST(BlurEstimate, EvenSizeCopiesTheTopLeftPart) {
  Host h = toHost(blurWith(photoCrop("coffee_256.ppm", 256, 256), gaussianKernel(), 1.0, 6));
  std::vector<float> data(24 + 8, -7.0f);
  BlurKernel k{6, 4, -1, -1, data.data()};
  PSImage img = h.rec();
  ASSERT_EQ(acBlurEstimate(nullptr, &img, &k, 0.0f), VL_OK);
  double sum = 0;
  for (int i = 0; i < 24; ++i) {
    EXPECT_GE(data[i], 0.0f);
    sum += data[i];
  }
  EXPECT_LE(sum, 1.0 + 1e-6);
  for (int i = 24; i < 32; ++i) EXPECT_EQ(data[i], -7.0f);
  EXPECT_EQ(k.centreX, -1);  // not written
  EXPECT_EQ(k.width, 6);
}

// Edge values below 0.2 switch the final smoothing off and values above 2
// act as 2; sigma 2 changes the estimate.
TEST(BlurEstimate, EdgeSmoothingThresholds) {
  Host h = toHost(blurWith(photoCrop("coffee_256.ppm", 160, 160), motionKernel(), 1.0, 7));
  auto run = [&](float edge) { return estimate(h, 9, 9, edge).kernel; };
  const cv::Mat off = run(0.0f), two = run(2.0f);
  EXPECT_EQ(cv::norm(run(0.19f), off, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(run(5.0f), two, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(two, off, cv::NORM_INF), 0.0);
}

TEST(BlurEstimate, ResultIndependentOfThreadCount) {
  Host h = toHost(blurWith(photoCrop("coffee_256.ppm", 256, 256), shakeKernel(), 2.55, 8));
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const cv::Mat one = estimate(h, 15, 15).kernel;
  omp_set_num_threads(std::max(4, omp_get_num_procs()));
  const cv::Mat many = estimate(h, 15, 15).kernel;
  omp_set_num_threads(saved);
  EXPECT_EQ(cv::norm(one, many, cv::NORM_INF), 0.0);
}

// A call from inside a running estimation is turned away with 1 and leaves
// its kernel untouched.
TEST(BlurEstimate, NestedCallIsRefused) {
  Host h = toHost(blurWith(photoCrop("coffee_256.ppm", 128, 128), gaussianKernel(), 1.0, 9));
  struct Ctx {
    Host* h;
    int nested = 0;
    float sample = -7.0f;
  } ctx{&h};
  ProgressCtrl p{1000, 1000, nullptr, &ctx, 0};
  p.cb = [](int, int, void* user) {
    Ctx& c = *static_cast<Ctx*>(user);
    if (c.nested == 0) {
      PSImage img = c.h->rec();
      BlurKernel k{3, 3, 0, 0, &c.sample};
      c.nested = acBlurEstimate(nullptr, &img, &k, 0.0f);
    }
    return 1;
  };
  ASSERT_EQ(estimate(h, 5, 5, 0.0f, &p).result, VL_OK);
  EXPECT_EQ(ctx.nested, VL_OK);
  EXPECT_EQ(ctx.sample, -7.0f);
}

// The estimate shifted (bilinearly) so that its centroid sits where the true
// kernel's does: blind estimation fixes a kernel only up to a shift, which
// moves the deblurred image against the original by the same amount. The
// estimate comes back centred on its centroid, so with the truths here
// (centroids on the centre) the shift is only what the centring leaves.
cv::Point2d centroidOffset(const cv::Mat& k) {
  const cv::Moments m = cv::moments(k);
  return {m.m10 / m.m00 - k.cols / 2, m.m01 / m.m00 - k.rows / 2};
}
cv::Mat alignedTo(const cv::Mat& k, const cv::Mat& truth) {
  const cv::Point2d d = centroidOffset(truth) - centroidOffset(k);
  cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, d.x, 0, 1, d.y), out;
  cv::warpAffine(k, out, shift, k.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
  return out / cv::sum(out)[0];
}

struct RecoveryCase {
  const char* name;
  const char* photo;
  cv::Mat (*truth)();
  int size;  // estimated side: 4 to 6 samples wider than the truth
  bool asymmetric;
  double minNcc;
  double minGain;         // deblurring with the estimate as returned
  double minGainAligned;  // with the estimate moved onto the true kernel's centroid
};

class BlurRecovery : public testing::TestWithParam<RecoveryCase> {};

// Photographs blurred by a known kernel (1% noise, 8 bits), estimated 4 to 6
// samples wider than the truth. Margins measured (NCC after centroid
// alignment; PSNR gain deblurring with the estimate as returned / moved onto
// the truth's centroid), asserted with slack:
//   motion        0.895                       +4.70 / +4.70 dB
//   Gaussian      0.985                       +2.20 / +2.20 dB
//   shake         0.881 (turned truth 0.357)  +7.68 / +7.76 dB
//   shake, coffee 0.856 (turned truth 0.304)  +4.60 / +4.57 dB
// Before the estimate was centred on its centroid it sat up to 0.8 samples
// off (Gaussian: 0.45 up-left, -0.60 dB as returned; coffee shake: -0.21 dB).
TEST_P(BlurRecovery, EstimateMatchesTheTrueKernel) {
  const RecoveryCase& c = GetParam();
  const cv::Mat truth = c.truth();
  const cv::Mat sharp = vltest::loadPPM(vltest::dataPath(c.photo));
  Host blurred = toHost(blurWith(sharp, truth, 2.55, 99));
  const Estimate e = estimate(blurred, c.size, c.size);
  ASSERT_EQ(e.result, VL_OK) << getErrMsg();
  double lo;
  cv::minMaxLoc(e.kernel, &lo);
  EXPECT_GE(lo, 0.0);
  EXPECT_NEAR(cv::sum(e.kernel)[0], 1.0, 1e-5);
  cv::Mat turned;
  cv::flip(truth, turned, -1);
  const double n = ncc(e.kernel, truth), nTurned = ncc(e.kernel, turned);
  const double before = psnrOf(blurred, sharp);
  const double after = deblurPsnr(blurred, e.kernel, sharp);
  const double afterAligned = deblurPsnr(blurred, alignedTo(e.kernel, truth), sharp);
  const cv::Point2d off = centroidOffset(e.kernel) - centroidOffset(truth);
  EXPECT_LE(std::hypot(centroidOffset(e.kernel).x, centroidOffset(e.kernel).y), 0.1);
  std::printf(
      "%s: NCC %.3f (turned truth %.3f), centroid off by (%.2f, %.2f), PSNR %.2f -> %.2f dB, "
      "aligned %.2f dB\n",
      c.name, n, nTurned, off.x, off.y, before, after, afterAligned);
  EXPECT_GE(n, c.minNcc);
  if (c.asymmetric) {
    EXPECT_GT(n, nTurned + 0.3);
  }
  EXPECT_GE(after - before, c.minGain);
  EXPECT_GE(afterAligned - before, c.minGainAligned);
}

INSTANTIATE_TEST_SUITE_P(
    Photographs, BlurRecovery,
    testing::Values(RecoveryCase{"motion", "astronaut_512.ppm", motionKernel, 15, false, 0.80, 3.5, 3.5},
                    RecoveryCase{"gaussian", "astronaut_512.ppm", gaussianKernel, 15, false, 0.93, 1.2, 1.2},
                    RecoveryCase{"shake", "astronaut_512.ppm", shakeKernel, 17, true, 0.80, 5.0, 5.0},
                    RecoveryCase{"shake_coffee", "coffee_256.ppm", shakeKernel, 17, true, 0.75, 3.0, 3.0}),
    [](const testing::TestParamInfo<RecoveryCase>& i) { return std::string(i.param.name); });

}  // namespace
