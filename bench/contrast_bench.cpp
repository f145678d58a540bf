// Contrast stage pieces: the WLS smoother on a half block and the tone
// curve, alone and with several workers at once (each with its own objects,
// as the deblur export runs them).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>
#include <random>
#include <vector>

#include "benchmain.h"
#include "vldeblurcv/tonecurve.h"
#include "vldeblurcv/wlssmoother.h"

namespace {

// One worker's images and objects: a half block of natural-like content
// (smooth gradient, a few edges, fine noise) in detail, base and guide.
struct Worker {
  int w, h;
  std::vector<float> source;
  GIMG<float> detail, base, guide;
  CWLSSmoother smoother;
  CToneCurve curve;

  Worker(int width, int height, unsigned seed)
      : w(width),
        h(height),
        source(static_cast<size_t>(width) * height),
        detail(w, h),
        base(w, h),
        guide(w, h) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float v = 0.3f + 0.4f * static_cast<float>(x) / static_cast<float>(w);
        if ((x / 64 + y / 48) % 3 == 0) v += 0.2f;
        source[static_cast<size_t>(y) * w + x] = v + noise(rng);
      }
    reset();
    smoother.allocate(w, h);
  }
  void reset() {
    for (int y = 0; y < h; ++y) {
      const float* s = source.data() + static_cast<size_t>(y) * w;
      std::copy(s, s + w, detail.row(y));
      std::copy(s, s + w, base.row(y));
      std::copy(s, s + w, guide.row(y));
    }
  }
  void smooth() { smoother.process(detail, base, guide, 0.05f, 1.2f, true, 20); }
};

// One smoother, its row loops on one thread (as inside the contrast stage).
void BM_Smoother(benchmark::State& state) {
  omp_set_num_threads(1);
  Worker wk(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 1);
  for (auto _ : state) {
    state.PauseTiming();
    wk.reset();
    state.ResumeTiming();
    wk.smooth();
    benchmark::ClobberMemory();
  }
  state.counters["Mpix/s"] =
      benchmark::Counter(static_cast<double>(wk.w) * wk.h, benchmark::Counter::kIsIterationInvariantRate);
}
// 512 x 280 is one half of a 512 block (256 + 24 rows); 512 x 512 for scale.
BENCHMARK(BM_Smoother)->Args({512, 280})->Args({512, 512})->Unit(benchmark::kMillisecond)->UseRealTime();

// k workers smoothing their own half blocks at once inside one OpenMP team,
// as the deblur export runs them: throughput scaling.
void BM_SmootherWorkers(benchmark::State& state) {
  // Loops inside a worker run on its thread alone, also in a team of one.
  omp_set_num_threads(1);
  const int k = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < k; ++i) workers.push_back(std::make_unique<Worker>(512, 280, 10 + i));
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& wk : workers) wk->reset();
    state.ResumeTiming();
#pragma omp parallel for schedule(static) num_threads(k)
    for (int i = 0; i < k; ++i) workers[i]->smooth();
  }
  state.counters["halves/s"] = benchmark::Counter(k, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SmootherWorkers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToneCurve(benchmark::State& state) {
  omp_set_num_threads(1);
  Worker wk(512, 280, 2);
  for (int y = 0; y < wk.h; ++y)
    for (int x = 0; x < wk.w; ++x) wk.detail.row(y)[x] -= 0.5f;
  for (auto _ : state) {
    wk.curve.apply(wk.detail, 0.18f, 0.2f, 0.18f, -0.5f, 0.5f, 3.0f);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ToneCurve)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VL_BENCHMARK_MAIN()
