// Base-library periphery: the 16-bit medians behind medianFilter, the
// window-blend tiler's walk and the host-layout plane converters.
#include <benchmark/benchmark.h>

#include <memory>
#include <opencv2/core.hpp>
#include <random>

#include "benchmain.h"
#include "pmdllcv/src/blockprocps.h"
#include "pmdllcv/src/psplanes.h"
#include "vlutils/vlbasemedian.h"

namespace {

void fillRandom(GIMG<float>& p) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) p.row(y)[x] = d(rng);
}

// Three 1024 x 1024 planes, all with the same radius.
void BM_MedianFilter(benchmark::State& state) {
  const int r = static_cast<int>(state.range(0));
  std::unique_ptr<GIMG<float>> own[3];
  GIMG<float>* planes[3];
  for (int k = 0; k < 3; ++k) {
    own[k].reset(new GIMG<float>(1024, 1024));
    fillRandom(*own[k]);
    planes[k] = own[k].get();
  }
  const int radius[3] = {r, r, r};
  for (auto _ : state) medianFilter(planes, 3, 1.0f, 0.0f, radius);
  state.SetItemsProcessed(state.iterations() * 3 * 1024 * 1024);
}
BENCHMARK(BM_MedianFilter)->Arg(1)->Arg(2)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Identity walk over a 2048 x 1536 8-bit image in 256 x 256 blocks.
void BM_BlockProcPSWalk(benchmark::State& state) {
  cv::Mat in(1536, 2048, CV_8UC3), out(in.size(), in.type());
  cv::randu(in, 0, 256);
  for (auto _ : state) {
    CBlockProcPS t(true);
    t.init(in, out, false, 256, 256, 0.1f);
    while (t.getNextBlock()) t.doneABlock();
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * 2048 * 1536);
}
BENCHMARK(BM_BlockProcPSWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// 16-bit layout 6 read with bias into planes and written back.
void BM_PsPlanesRoundTrip(benchmark::State& state) {
  const int w = 2048, h = 1536;
  cv::Mat host(h, w, CV_16UC4);
  cv::randu(host, 0, 32769);
  std::unique_ptr<GIMG<float>> own[3];
  GIMG<float>* planes[3];
  for (int k = 0; k < 3; ++k) {
    own[k].reset(new GIMG<float>(w, h));
    planes[k] = own[k].get();
  }
  for (auto _ : state) {
    psToPlanes(6, host.data, static_cast<int>(host.step), planes);
    planesToPs(planes, 6, host.data, static_cast<int>(host.step));
  }
  state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_PsPlanesRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VL_BENCHMARK_MAIN()
