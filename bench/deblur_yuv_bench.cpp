// One block through CDeblurYUV::proc (deblur + limiter + sharpen), as the
// deblur export runs it: alone, and as several workers each with its own
// object inside one parallel region.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "benchmain.h"
#include "vlbasecv/kernels.h"
#include "vldeblurcv/deblur_yuv.h"

namespace {

// Sets up one CDeblurYUV for square blocks of side `side`. The luminance deconvolver is built from
// the kernel, anchored at its centre, and the chroma deconvolver reuses that deconvolver's kernel
// spectrum, so m_deconvY must be set up before m_deconvUV. allocate is called last, once the block
// size is in place.
void configure(CDeblurYUV& d, const cv::Mat& kernel, int side) {
  const cv::Size block(side, side);
  d.m_block = block;
  d.m_deconvY.setup(kernel, cv::Point(kernel.cols / 2, kernel.rows / 2), block, 4500.0f, 0.9f, true);
  d.m_deconvUV.setup(d.m_deconvY.kernelSpectrum(), 0.01f);
  d.m_limit.m_imSize = block;
  d.m_limit.m_steps = 1;
  d.m_limit.m_radius = 3;
  d.m_limit.m_hiScale = 2.5f;
  d.m_limit.m_loScale = 0.4f;
  d.m_limit.m_slope = 0.5f;
  d.m_sharpAmount = 2.0f;
  d.m_sharpAmount2 = 1.5f;
  d.allocate(block);
}

// Three side x side float planes of uniform values in [0, 1); the seed fixes the content, so the
// same seed always gives the same block.
std::vector<cv::Mat> randomBlock(int side, uint64_t seed) {
  std::vector<cv::Mat> p(3);
  cv::RNG rng(seed);
  for (cv::Mat& m : p) {
    m.create(side, side, CV_32FC1);
    rng.fill(m, cv::RNG::UNIFORM, 0.0, 1.0);
  }
  return p;
}

// range(0): block side; range(1): threads.
void BM_DeblurYUVBlock(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  omp_set_num_threads(static_cast<int>(state.range(1)));
  const cv::Mat kernel = createDiskKernel(3.0f);
  CDeblurYUV d;
  configure(d, kernel, side);
  // proc is handed the planes themselves, so p is refilled from src before every call, outside the
  // timed part, and each call starts from the same input.
  std::vector<cv::Mat> src = randomBlock(side, 1), p(3);
  for (auto _ : state) {
    state.PauseTiming();
    for (int k = 0; k < 3; ++k) src[k].copyTo(p[k]);
    state.ResumeTiming();
    d.proc(p.data(), true, true);
  }
}

// range(0): block side; range(1): workers, each one block per iteration.
void BM_DeblurYUVWorkers(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  const cv::Mat kernel = createDiskKernel(3.0f);
  std::vector<std::unique_ptr<CDeblurYUV>> d;
  std::vector<std::vector<cv::Mat>> blocks;
  for (int w = 0; w < workers; ++w) {
    d.push_back(std::make_unique<CDeblurYUV>());
    configure(*d.back(), kernel, side);
    blocks.push_back(randomBlock(side, 10 + w));
  }
  // Each worker has its own CDeblurYUV and block, picked by the loop index, so no object is shared
  // across threads. Unlike the single-block case, the blocks are not restored between iterations.
  for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(workers)
    for (int w = 0; w < workers; ++w) d[w]->proc(blocks[w].data(), true, true);
  }
  // Items are blocks: with 4 workers and 100 iterations, 400 items, so items/s is blocks per
  // second over the whole team.
  state.SetItemsProcessed(state.iterations() * workers);
}

}  // namespace

// Four cases: sides 512 and 1024, each on 1 and 2 threads.
BENCHMARK(BM_DeblurYUVBlock)
    ->ArgsProduct({{512, 1024}, {1, 2}})
    ->ArgNames({"side", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeblurYUVWorkers)
    ->ArgsProduct({{512}, {1, 2, 4}})
    ->ArgNames({"side", "workers"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
VL_BENCHMARK_MAIN()
