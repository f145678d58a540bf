// acDeblurSharpen on a large RGB buffer: 21 x 21 motion kernel, the editor's
// default parameters (suppress artifacts 0.2, sharpness 0.5, radius 0.8),
// contrast off and on, 8-bit and 16-bit, swept over thread counts. A 512 x 512
// FFTW real transform is timed alongside so figures compare across machines.
//
// The image is 3000 x 2000 (6 MP); VL_BENCH_MP=24 selects 6000 x 4000.
// Run e.g.: build/bench/deblur_bench --benchmark_filter=Deblur
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <omp.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "benchmain.h"
#include "editorcall.h"
#include "vliaculon10.h"

namespace {

vlbench::SyntheticImage& image(int psType) {
  static std::unique_ptr<vlbench::SyntheticImage> img[2];
  std::unique_ptr<vlbench::SyntheticImage>& im = img[psType == VL_PS_RGB8 ? 0 : 1];
  if (im) return *im;
  const char* mp = std::getenv("VL_BENCH_MP");
  const bool big = mp && std::atoi(mp) >= 24;
  im = std::make_unique<vlbench::SyntheticImage>(big ? 6000 : 3000, big ? 4000 : 2000, psType);
  return *im;
}

void BM_Deblur(benchmark::State& state) {
  const int psType = static_cast<int>(state.range(0));
  const bool contrast = state.range(1) != 0;
  const int threads = static_cast<int>(state.range(2));
  vlbench::SyntheticImage& im = image(psType);
  const vlbench::MotionKernel k;
  if (!k.ok) {
    state.SkipWithError("acCreateKernel failed");
    return;
  }
  const DeblurImage img = im.record();
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  for (auto _ : state) {
    const int r = vlbench::deblurWithEditorDefaults(img, k.rec, contrast);
    if (r != 1) state.SkipWithError("acDeblurSharpen failed");
  }
  omp_set_num_threads(saved);
  state.counters["MP"] = im.w * static_cast<double>(im.h) / 1e6;
}

void DeblurArgs(benchmark::internal::Benchmark* b) {
  for (int psType : {VL_PS_RGB8, VL_PS_RGB16})
    for (int contrast : {0, 1})
      for (int threads : {1, 2, 4, 8}) b->Args({psType, contrast, threads});
}
BENCHMARK(BM_Deblur)
    ->Apply(DeblurArgs)
    ->ArgNames({"psType", "contrast", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Reference: one 512 x 512 single-precision real-to-complex transform.
void BM_Fftw512(benchmark::State& state) {
  const int n = 512;
  float* in = fftwf_alloc_real(n * n);
  fftwf_complex* out = fftwf_alloc_complex(n * (n / 2 + 1));
  fftwf_plan plan = fftwf_plan_dft_r2c_2d(n, n, in, out, FFTW_ESTIMATE);
  for (int i = 0; i < n * n; ++i) in[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(out);
  fftwf_free(in);
}
BENCHMARK(BM_Fftw512)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

VL_BENCHMARK_MAIN()
