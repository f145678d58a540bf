// acBlurEstimate on a 1-megapixel region (1000 x 1000, the astronaut
// photograph reflected to size and blurred by a 9-sample motion kernel),
// kernels of 15 x 15 and 31 x 31, swept over thread counts. The kernel
// solver alone is timed on the same region for the 31 x 31 system.
// Run e.g.: build/bench/blurest_bench --benchmark_filter=BlurEstimate
#include <benchmark/benchmark.h>
#include <omp.h>

#include <opencv2/imgproc.hpp>
#include <vector>

#include "testutil.h"
#include "vldeblurcv/blurest.h"
#include "vldeblurcv/gramupdate.h"
#include "vliaculon10.h"

namespace {

const cv::Mat& blurredRegion() {
  static cv::Mat img;
  if (!img.empty()) return img;
  const cv::Mat a = vltest::loadPPM(vltest::dataPath("astronaut_512.ppm"));
  cv::Mat big, f, out, flipped;
  cv::copyMakeBorder(a, big, 0, 1000 - a.rows, 0, 1000 - a.cols, cv::BORDER_REFLECT_101);
  std::vector<float> kd(65536);
  BlurKernel k{0, 0, 0, 0, kd.data()};
  acCreateKernel(2, 9.0f, 30.0f, &k);
  cv::flip(cv::Mat(k.height, k.width, CV_32FC1, kd.data()), flipped, -1);
  big.convertTo(f, CV_32F);
  cv::filter2D(f, out, CV_32F, flipped, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
  out.convertTo(img, CV_8U);
  return img;
}

void BM_BlurEstimate(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const cv::Mat& img = blurredRegion();
  PSImage ps{VL_PS_RGB8, img.data, static_cast<int32_t>(img.step), img.cols, img.rows};
  std::vector<float> kd(static_cast<size_t>(side) * side);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  for (auto _ : state) {
    BlurKernel k{side, side, 0, 0, kd.data()};
    if (acBlurEstimate(nullptr, &ps, &k, 0.0f) != 1) state.SkipWithError(getErrMsg());
  }
  omp_set_num_threads(saved);
  state.counters["MP"] = img.cols * static_cast<double>(img.rows) / 1e6;
}

// The least-squares stage of the last level alone (edge prediction and mask
// made once outside the timed loop).
void BM_KernelSolve(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  cv::Mat lum;
  cv::cvtColor(blurredRegion(), lum, cv::COLOR_RGB2GRAY);
  CBlurEst est;
  cv::Mat edges, mask, kernel(side, side, CV_32FC1);
  est.estEdge(lum, edges, 5, 80.0f, 1.0f, 1);
  est.computeMask(edges, mask, est.m_maskFactor * side, side);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  for (auto _ : state) est.estKernel(edges, mask, lum, kernel);
  omp_set_num_threads(saved);
  state.counters["pixels"] = cv::countNonZero(mask);
}

// The normal-equation update alone: one batch of 8-bit windows W and their
// combinations Y (within the solver's bounds) for a 31 x 31 kernel, set and
// added, per SIMD level (3 integer pairs, 2 AVX-512 double, 1 AVX2 double).
void BM_GramUpdate(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const int n = 961, k = 4096;
  std::vector<int16_t> W(static_cast<size_t>(n) * k), Y(W.size());
  cv::RNG rng(7);
  for (size_t e = 0; e < W.size(); ++e) {
    W[e] = static_cast<int16_t>(rng.uniform(0, 256));
    Y[e] = static_cast<int16_t>(rng.uniform(-57 * 255, 57 * 255 + 1));
  }
  std::vector<double> C(static_cast<size_t>(n) * n, 0.0);
  const int saved = vl::setGramSimdLevel(level);
  if (vl::gramSimdLevel() != level) state.SkipWithError("level not available");
  vl::GramBatch batch;
  batch.reserve(n, k, threads);
  for (auto _ : state) {
#pragma omp parallel num_threads(threads)
    {
#pragma omp for schedule(static)
      for (int j = 0; j < k; ++j)
        batch.setColumn(j, W.data() + static_cast<size_t>(j) * n, Y.data() + static_cast<size_t>(j) * n);
      batch.addTo(C.data(), k);
    }
  }
  vl::setGramSimdLevel(saved);
  state.counters["GMAC/s"] =
      benchmark::Counter(0.5 * n * n * k * 1e-9 * state.iterations(), benchmark::Counter::kIsRate);
}

void threadSweep(benchmark::internal::Benchmark* b) {
  const int maxT = omp_get_max_threads();
  for (int side : {15, 31}) {
    for (int t = 1; t < maxT; t *= 2) b->Args({side, t});
    b->Args({side, maxT});
  }
}

BENCHMARK(BM_BlurEstimate)->Apply(threadSweep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_GramUpdate)
    ->ArgsProduct({{3, 2, 1}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK(BM_KernelSolve)->Apply(threadSweep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
