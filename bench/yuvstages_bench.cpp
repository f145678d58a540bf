// Per-block stages around the deconvolvers: colour twist, ringing limiter and
// edge sharpener on one block, swept over block sides and thread counts.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <opencv2/core.hpp>

#include "benchmain.h"
#include "vlbasecv/colortwist.h"
#include "vldeblurcv/sharpenedge.h"
#include "vldeblurcv/sharplimit.h"

namespace {

// Fills a side x side float plane with uniform values in [0, 1) from a fixed seed, so every run
// times the same data.
cv::Mat randomPlane(int side, uint64_t seed) {
  cv::Mat m(side, side, CV_32FC1);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0.0, 1.0);
  return m;
}

// Each iteration runs the forward and the back colour conversion on the same three planes.
void BM_ColorTwist(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  // The second argument sets the OpenMP thread count; each benchmark sets its own, so no earlier
  // setting carries over.
  omp_set_num_threads(static_cast<int>(state.range(1)));
  cv::Mat p[3] = {randomPlane(side, 1), randomPlane(side, 2), randomPlane(side, 3)};
  for (auto _ : state) {
    matRGB2YUV(p, false);
    matYUV2RGB(p, false);
  }
}

void BM_SharpLimit(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  omp_set_num_threads(static_cast<int>(state.range(1)));
  cv::Mat blurred = randomPlane(side, 4), deconv = randomPlane(side, 5), out(side, side, CV_32FC1);
  CSharpLimit l;
  l.m_imSize = {side, side};
  l.m_radius = 3;
  l.m_slope = 0.5f;
  l.m_hiScale = 2.5f;
  l.m_loScale = 0.4f;
  // Allocation stays outside the timed loop, so only proc is measured.
  l.allocate(l.m_imSize);
  for (auto _ : state) l.proc(blurred, deconv, out);
}

void BM_SharpenEdge(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  omp_set_num_threads(static_cast<int>(state.range(1)));
  cv::Mat in = randomPlane(side, 6), out(side, side, CV_32FC1);
  CSharpenEdge s(0.85f, 0.001f);
  s.m_amount = 2.0f;
  s.m_amount2 = 1.5f;
  s.allocate(in.size());
  for (auto _ : state) s.Proc(in, out);
}

// Six cases per benchmark: sides 512 and 1024, each with 1, 2 and 4 threads, reported in
// wall-clock milliseconds because the work runs on several threads.
void sweep(benchmark::internal::Benchmark* b) {
  for (int side : {512, 1024})
    for (int threads : {1, 2, 4}) b->Args({side, threads});
  b->ArgNames({"side", "threads"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_ColorTwist)->Apply(sweep);
BENCHMARK(BM_SharpLimit)->Apply(sweep);
BENCHMARK(BM_SharpenEdge)->Apply(sweep);
VL_BENCHMARK_MAIN()
