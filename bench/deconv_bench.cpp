// Cost of the two deconvolvers against one FFTW real transform of the same
// size, measured in the same program. The figure that matters: one 512 x 512
// CDeconvHL::deconv on one thread, in units of one 512 x 512 real transform.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <opencv2/imgproc.hpp>

#include <memory>
#include <vector>

#include "benchmain.h"
#include "testutil.h"
#include "vldeblurcv/deconvhl.h"
#include "vldeblurcv/deconvl2.h"
#include "vldeblurcv/fftwplans.h"

namespace {

// Luminance-like plane of the test photograph, resized to n x n and blurred.
cv::Mat blurredPhoto(int n) {
  // Only plane 1 of the split photograph is used. It is resized linearly to n x n, blurred with
  // sigma 1.5 and given noise from seed 7, so every call with the same n returns the same image.
  cv::Mat planes[3];
  vltest::splitFloat(vltest::loadPPM(vltest::dataPath("astronaut_512.ppm")), planes);
  cv::Mat g, y;
  cv::resize(planes[1], g, cv::Size(n, n), 0, 0, cv::INTER_LINEAR);
  cv::GaussianBlur(g, y, cv::Size(0, 0), 1.5);
  vltest::addNoise(y, 0.01, 7);
  return y;
}

cv::Mat gaussianKernel(double sigma) {
  // The size is 2 * ceil(3 sigma) + 1: sigma 1.5 gives 11 taps and sigma 3 gives 19. The outer
  // product of the normalised 1-D column with its transpose is a square 2-D kernel that also sums
  // to 1.
  cv::Mat k1 = cv::getGaussianKernel(2 * static_cast<int>(std::ceil(3 * sigma)) + 1, sigma, CV_32F);
  return k1 * k1.t();
}

void BM_FftR2C(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const vl::FftwPlan2D& plan = vl::fftwPlan2D(n, n);
  auto in = vl::fftwAlloc<float>(static_cast<std::size_t>(n) * n);
  auto out = vl::fftwAlloc<fftwf_complex>(static_cast<std::size_t>(n) * (n / 2 + 1));
  cv::Mat y = blurredPhoto(n);
  // The copy assumes y is continuous with exactly n * n floats, which holds for the freshly
  // allocated result of blurredPhoto.
  std::memcpy(in.get(), y.ptr<float>(), sizeof(float) * n * n);
  for (auto _ : state) {
    plan.forward(in.get(), out.get());
    benchmark::DoNotOptimize(out.get());
  }
}

void BM_FftC2R(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const vl::FftwPlan2D& plan = vl::fftwPlan2D(n, n);
  const std::size_t nSpectrum = static_cast<std::size_t>(n) * (n / 2 + 1);
  auto in = vl::fftwAlloc<float>(static_cast<std::size_t>(n) * n);
  auto spectrum = vl::fftwAlloc<fftwf_complex>(nSpectrum);
  auto scratch = vl::fftwAlloc<fftwf_complex>(nSpectrum);
  cv::Mat y = blurredPhoto(n);
  std::memcpy(in.get(), y.ptr<float>(), sizeof(float) * n * n);
  // The spectrum is computed once, outside the timed loop.
  plan.forward(in.get(), spectrum.get());
  for (auto _ : state) {
    state.PauseTiming();
    // FFTW's complex-to-real transforms may overwrite their input, so each inverse gets a fresh
    // copy of the spectrum, and the copy is left out of the timing.
    std::memcpy(scratch.get(), spectrum.get(), sizeof(fftwf_complex) * nSpectrum);
    state.ResumeTiming();
    plan.inverse(scratch.get(), in.get());
    benchmark::DoNotOptimize(in.get());
  }
}

void BM_DeconvHL(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // range(1) sets the thread count. At the end of the case it is set to the processor count, not
  // to the value it had before.
  omp_set_num_threads(static_cast<int>(state.range(1)));
  cv::Mat y = blurredPhoto(n), x(n, n, CV_32F);
  CDeconvHL hl;
  hl.setup(gaussianKernel(1.5), cv::Point(), cv::Size(n, n), 4500.0f, 0.9f, true);
  for (auto _ : state) {
    hl.deconv(y, x);
    benchmark::DoNotOptimize(x.data);
  }
  omp_set_num_threads(omp_get_num_procs());
}

void BM_DeconvL2(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  omp_set_num_threads(static_cast<int>(state.range(1)));
  cv::Mat y = blurredPhoto(n), x(n, n, CV_32F);
  CDeconvL2 l2;
  l2.setup(gaussianKernel(1.5), cv::Point(), cv::Size(n, n), 0.01f);
  for (auto _ : state) {
    l2.deconv(y, x);
    benchmark::DoNotOptimize(x.data);
  }
  omp_set_num_threads(omp_get_num_procs());
}

// Eight 512 x 512 blocks deconvolved the way the deblur export runs them:
// an OpenMP loop over blocks, one deconvolver per thread, all sharing one
// kernel spectrum (the solver's own loops then run on their thread alone).
void BM_DeconvHLBlocks(benchmark::State& state) {
  // The 8 blocks are split statically over the threads: 2 threads run 4 blocks each, and 4 threads
  // run 2 each. Every block deconvolves the same input y.
  const int n = 512, blocks = 8;
  const int threads = static_cast<int>(state.range(0));
  cv::Mat y = blurredPhoto(n);
  CDeconvHL first;
  first.setup(gaussianKernel(1.5), cv::Point(), cv::Size(n, n), 4500.0f, 0.9f, true);
  std::vector<std::unique_ptr<CDeconvHL>> workers;
  std::vector<cv::Mat> out(threads);
  for (int t = 0; t < threads; ++t) {
    workers.push_back(std::make_unique<CDeconvHL>());
    // Each worker is set up from the spectrum of `first` rather than from the kernel, so the
    // kernel transform is done once; `first` stays alive for the whole case.
    workers.back()->setup(first.kernelSpectrum(), 4500.0f, 0.9f, true);
    out[t].create(n, n, CV_32F);
  }
  for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int b = 0; b < blocks; ++b) {
      // The deconvolver and output buffer are chosen by thread number, so no two threads ever use
      // the same worker at once.
      const int t = omp_get_thread_num();
      workers[t]->deconv(y, out[t]);
    }
    benchmark::DoNotOptimize(out[0].data);
  }
  state.SetItemsProcessed(state.iterations() * blocks);
}

void BM_SetupHL(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  cv::Mat k = gaussianKernel(3.0);
  for (auto _ : state) {
    // The object is built inside the loop, so each timed iteration covers construction, setup with
    // a 19 x 19 kernel, and destruction.
    CDeconvHL hl;
    hl.setup(k, cv::Point(), cv::Size(n, n), 4500.0f, 0.9f, true);
    benchmark::DoNotOptimize(&hl);
  }
}

}  // namespace

// The transform sizes match the deconvolver sizes, so each deconvolution can be read in units of a
// transform of the same size.
BENCHMARK(BM_FftR2C)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FftC2R)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
// Three sizes at one thread, plus 512 on 2 and 4 threads.
BENCHMARK(BM_DeconvHL)
    ->ArgsProduct({{256, 512, 1024}, {1}})
    ->Args({512, 2})
    ->Args({512, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DeconvL2)->ArgsProduct({{256, 512, 1024}, {1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeconvHLBlocks)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SetupHL)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

VL_BENCHMARK_MAIN()
