// acBlurEstimate on a 1024 x 1024 region (the astronaut photograph reflected
// to size and blurred by a 9-sample motion kernel), kernels of 15 x 15 and
// 31 x 31, swept over thread counts; the kernel solver alone on the same
// region; the normal-equation update alone; and, as the yardstick, the 24 MP
// deblur of deblur_bench (6000 x 4000, 8-bit, the editor's defaults).
//
// Every case that takes a `level` runs the normal equations with the kernel
// of that level forced (setGramSimdLevel): 3 AVX-512 VNNI, 2 AVX-VNNI, 1
// AVX2, 0 portable, -1 the processor's own choice. A level the processor
// lacks is skipped, so the figures of an AVX2-only processor come from any
// machine with AVX2.
//
// After the runs the program prints the median of each case and the ratios
// of this run: estimation / 24 MP deblur, and the AVX2 estimation against
// the best kernel level the processor has.
// Run e.g.: build/bench/blurest_bench --benchmark_filter='BlurEstimate|Deblur24'
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "benchsummary.h"
#include "editorcall.h"
#include "testutil.h"
#include "vldeblurcv/blurest.h"
#include "vldeblurcv/gramupdate.h"
#include "vliaculon10.h"

namespace {

using vlbench::allThreads;
using vlbench::ratio;
using vlbench::samples;

constexpr int kSide = 1024;

const cv::Mat& blurredRegion() {
  static cv::Mat img;
  if (!img.empty()) return img;
  const cv::Mat a = vltest::loadPPM(vltest::dataPath("astronaut_512.ppm"));
  cv::Mat big, f, out, flipped;
  cv::copyMakeBorder(a, big, 0, kSide - a.rows, 0, kSide - a.cols, cv::BORDER_REFLECT_101);
  std::vector<float> kd(65536);
  BlurKernel k{0, 0, 0, 0, kd.data()};
  acCreateKernel(2, 9.0f, 30.0f, &k);
  cv::flip(cv::Mat(k.height, k.width, CV_32FC1, kd.data()), flipped, -1);
  big.convertTo(f, CV_32F);
  cv::filter2D(f, out, CV_32F, flipped, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
  out.convertTo(img, CV_8U);
  return img;
}

std::string caseName(const char* what, int side, int threads, int level) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %dx%d %dt level %d", what, side, side, threads, level);
  return buf;
}

// Forces the kernel level for the life of the object (-1: the processor's
// own); ok is false when the processor lacks the level.
class ForcedLevel {
 public:
  explicit ForcedLevel(int level) : m_saved(vl::setGramSimdLevel(level < 0 ? 3 : level)) {
    ok = level < 0 || vl::gramSimdLevel() == level;
  }
  ~ForcedLevel() { vl::setGramSimdLevel(m_saved); }
  ForcedLevel(const ForcedLevel&) = delete;
  ForcedLevel& operator=(const ForcedLevel&) = delete;
  bool ok = false;

 private:
  int m_saved;
};

template <class F>
void timed(benchmark::State& state, const std::string& name, const F& run) {
  std::vector<double>& out = samples()[name];
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const auto t1 = std::chrono::steady_clock::now();
    out.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
}

void BM_BlurEstimate(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const int level = static_cast<int>(state.range(2));
  ForcedLevel forced(level);
  if (!forced.ok) {
    state.SkipWithError("level not available");
    return;
  }
  const cv::Mat& img = blurredRegion();
  PSImage ps{VL_PS_RGB8, img.data, static_cast<int32_t>(img.step), img.cols, img.rows};
  std::vector<float> kd(static_cast<size_t>(side) * side);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  timed(state, caseName("estimate", side, threads, level), [&] {
    BlurKernel k{side, side, 0, 0, kd.data()};
    if (acBlurEstimate(nullptr, &ps, &k, 0.0f) != 1) state.SkipWithError(getErrMsg());
  });
  omp_set_num_threads(saved);
  state.counters["MP"] = img.cols * static_cast<double>(img.rows) / 1e6;
}

// The least-squares stage of the last level alone (edge prediction and mask
// made once outside the timed loop).
void BM_KernelSolve(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const int level = static_cast<int>(state.range(2));
  ForcedLevel forced(level);
  if (!forced.ok) {
    state.SkipWithError("level not available");
    return;
  }
  cv::Mat lum;
  cv::cvtColor(blurredRegion(), lum, cv::COLOR_RGB2GRAY);
  CBlurEst est;
  cv::Mat edges, mask, kernel(side, side, CV_32FC1);
  est.estEdge(lum, edges, 5, 80.0f, 1.0f, 1);
  est.computeMask(edges, mask, est.m_maskFactor * side, side);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  timed(state, caseName("solve", side, threads, level), [&] { est.estKernel(edges, mask, lum, kernel); });
  omp_set_num_threads(saved);
  state.counters["pixels"] = cv::countNonZero(mask);
}

// The normal-equation update alone: one batch of 8-bit windows W and their
// combinations Y (within the solver's bounds) for a 31 x 31 kernel, set in
// pairs and added.
void BM_GramUpdate(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  ForcedLevel forced(level);
  if (!forced.ok) {
    state.SkipWithError("level not available");
    return;
  }
  const int n = 961, k = 4096;
  std::vector<int16_t> W(static_cast<size_t>(n) * k), Y(W.size());
  cv::RNG rng(7);
  for (size_t e = 0; e < W.size(); ++e) {
    W[e] = static_cast<int16_t>(rng.uniform(0, 256));
    Y[e] = static_cast<int16_t>(rng.uniform(-57 * 255, 57 * 255 + 1));
  }
  std::vector<double> C(static_cast<size_t>(n) * n, 0.0);
  vl::GramBatch batch;
  batch.reserve(n, k, threads);
  for (auto _ : state) {
#pragma omp parallel num_threads(threads)
    {
#pragma omp for schedule(static)
      for (int j = 0; j < k; j += 2)
        batch.setColumnPair(j, W.data() + static_cast<size_t>(j) * n, Y.data() + static_cast<size_t>(j) * n,
                            W.data() + static_cast<size_t>(j + 1) * n, Y.data() + static_cast<size_t>(j + 1) * n);
      batch.addTo(C.data(), k);
    }
  }
  state.counters["GMAC/s"] =
      benchmark::Counter(0.5 * n * n * k * 1e-9 * state.iterations(), benchmark::Counter::kIsRate);
}

// The yardstick: deblur_bench's 24 MP 8-bit case, micro contrast off, on
// all threads.
void BM_Deblur24MP(benchmark::State& state) {
  static vlbench::SyntheticImage im(6000, 4000, VL_PS_RGB8);
  const vlbench::MotionKernel k;
  if (!k.ok) {
    state.SkipWithError("acCreateKernel failed");
    return;
  }
  const DeblurImage img = im.record();
  timed(state, "deblur 24MP", [&] {
    if (vlbench::deblurWithEditorDefaults(img, k.rec, false) != 1)
      state.SkipWithError("acDeblurSharpen failed");
  });
  state.counters["MP"] = im.w * static_cast<double>(im.h) / 1e6;
}

void estimateArgs(benchmark::internal::Benchmark* b) {
  const int maxT = allThreads();
  for (int side : {15, 31}) {
    for (int t = 1; t < maxT; t *= 2) b->Args({side, t, -1});
    b->Args({side, maxT, -1});
  }
  for (int level : {3, 2, 1, 0}) b->Args({31, maxT, level});
}

BENCHMARK(BM_BlurEstimate)
    ->Apply(estimateArgs)
    ->ArgNames({"side", "threads", "level"})
    ->Apply(vlbench::threeSingleCalls);
BENCHMARK(BM_Deblur24MP)
    ->Apply(vlbench::threeSingleCalls);
BENCHMARK(BM_GramUpdate)
    ->ArgsProduct({{3, 2, 1, 0}, {1, 8}})
    ->ArgNames({"level", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK(BM_KernelSolve)
    ->Apply(estimateArgs)
    ->ArgNames({"side", "threads", "level"})
    ->Apply(vlbench::threeSingleCalls);

double med(const std::string& name) { return vlbench::medianOf(name); }

void printSummary() {
  const int all = allThreads();
  char heading[128];
  std::snprintf(heading, sizeof heading,
                "Medians over all timed calls (%d threads = all, processor's kernel level %d):", all,
                vl::gramSimdLevel());
  vlbench::printMedians(heading);
  std::printf("\nRatios (medians of this run, all threads):\n");
  ratio("estimate 31x31 / deblur 24 MP", med(caseName("estimate", 31, all, -1)), med("deblur 24MP"),
        "at most 1.2");
  const int best = vl::gramSimdLevel();
  ratio("estimate 31x31, AVX2 / the processor's best level", med(caseName("estimate", 31, all, 1)),
        med(caseName("estimate", 31, all, best)), "at most 1.5 against AVX-512 VNNI");
  ratio("estimate 31x31, portable / the processor's best", med(caseName("estimate", 31, all, 0)),
        med(caseName("estimate", 31, all, best)), "for information");
}

}  // namespace

int main(int argc, char** argv) { return vlbench::runWithSummary(argc, argv, printSummary); }
