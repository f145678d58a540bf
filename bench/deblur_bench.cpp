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
#include <random>
#include <vector>

#include "editorcall.h"
#include "vliaculon10.h"

namespace {

struct Image {
  int w, h, psType, rowBytes;
  std::vector<uint8_t> src, dst;
};

Image& image(int psType) {
  static Image img8, img16;
  Image& im = psType == VL_PS_RGB8 ? img8 : img16;
  if (!im.src.empty()) return im;
  const char* mp = std::getenv("VL_BENCH_MP");
  const bool big = mp && std::atoi(mp) >= 24;
  im.w = big ? 6000 : 3000;
  im.h = big ? 4000 : 2000;
  im.psType = psType;
  const int bpp = psType == VL_PS_RGB8 ? 3 : 6;
  im.rowBytes = im.w * bpp;
  im.src.resize(static_cast<size_t>(im.rowBytes) * im.h);
  im.dst.resize(im.src.size());
  // Smooth structure plus texture: blocks of noise-modulated gradients.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> noise(0, 40);
  for (int y = 0; y < im.h; ++y)
    for (int x = 0; x < im.w; ++x)
      for (int c = 0; c < 3; ++c) {
        const int v = ((x / 37 + y / 53 + c) % 5) * 40 + (x * 3 + y * (c + 1)) % 50 + noise(rng);
        if (bpp == 3)
          im.src[static_cast<size_t>(y) * im.rowBytes + 3 * x + c] = static_cast<uint8_t>(v);
        else
          reinterpret_cast<uint16_t*>(im.src.data() + static_cast<size_t>(y) * im.rowBytes)[3 * x + c] =
              static_cast<uint16_t>(v * 128);
      }
  return im;
}

void BM_Deblur(benchmark::State& state) {
  const int psType = static_cast<int>(state.range(0));
  const bool contrast = state.range(1) != 0;
  const int threads = static_cast<int>(state.range(2));
  Image& im = image(psType);
  const vlbench::MotionKernel k;
  if (!k.ok) {
    state.SkipWithError("acCreateKernel failed");
    return;
  }
  DeblurImage img{im.psType, im.src.data(), im.rowBytes, im.dst.data(), im.rowBytes, im.w, im.h};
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

BENCHMARK_MAIN();
