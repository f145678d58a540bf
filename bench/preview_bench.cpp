// acDeblurSharpen at editor-preview sizes: the regions the editor deblurs on
// every slider move (640 x 480 to 1920 x 1080) and a 24 MP file, 8-bit and
// 16-bit, micro contrast off and 0.5. 21 px motion kernel and the editor's
// default parameters (suppress artifacts 0.2, sharpness 0.5, radius 0.8).
// Every case runs on all threads; 1000 x 800 also on one thread.
//
// After the runs the program prints the median of each case and the ratios
// that matter for a live preview, all from this one run:
//   1000 x 800 / 1100 x 800      (one block against nine)
//   contrast / no contrast       (at 1000 x 800 and at 24 MP)
//   1 thread / all threads       (at 1000 x 800)
// Run: build/bench/preview_bench (--benchmark_filter='BM_Preview/' leaves the
// 24 MP cases out).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "benchsummary.h"
#include "editorcall.h"
#include "testutil.h"
#include "vliaculon10.h"

namespace {

using vlbench::allThreads;
using vlbench::ratio;
using vlbench::samples;

struct Region {
  int w, h, psType;
  std::vector<uint8_t> src, dst;
  int rowBytes;
};

// A photograph scaled to the region (natural edges and texture, so the
// deconvolution and the smoother work as on real images).
Region& region(int w, int h, int psType) {
  static std::map<std::vector<int>, Region> cache;
  Region& r = cache[{w, h, psType}];
  if (!r.src.empty()) return r;
  static const cv::Mat photo = vltest::loadPPM(vltest::dataPath("astronaut_512.ppm"));
  cv::Mat big;
  cv::resize(photo, big, cv::Size(w, h), 0, 0, cv::INTER_CUBIC);
  r.w = w;
  r.h = h;
  r.psType = psType;
  const int bpp = psType == VL_PS_RGB8 ? 3 : 6;
  r.rowBytes = w * bpp;
  r.src.resize(static_cast<size_t>(r.rowBytes) * h);
  r.dst.resize(r.src.size());
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = big.ptr<uint8_t>(y);
    uint8_t* d = r.src.data() + static_cast<size_t>(y) * r.rowBytes;
    for (int i = 0; i < 3 * w; ++i) {
      if (bpp == 3)
        d[i] = s[i];
      else
        reinterpret_cast<uint16_t*>(d)[i] = static_cast<uint16_t>(s[i] * 128);
    }
  }
  return r;
}

std::string caseName(int w, int h, int psType, bool contrast, int threads) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%dx%d %s %s %dt", w, h, psType == VL_PS_RGB8 ? "8-bit" : "16-bit",
                contrast ? "contrast" : "plain", threads);
  return buf;
}

void BM_Preview(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const int psType = static_cast<int>(state.range(2));
  const bool contrast = state.range(3) != 0;
  const int threads = state.range(4) > 0 ? static_cast<int>(state.range(4)) : allThreads();
  Region& r = region(w, h, psType);
  const vlbench::MotionKernel k;
  if (!k.ok) {
    state.SkipWithError("acCreateKernel failed");
    return;
  }
  DeblurImage img{r.psType, r.src.data(), r.rowBytes, r.dst.data(), r.rowBytes, r.w, r.h};
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  auto run = [&] { return vlbench::deblurWithEditorDefaults(img, k.rec, contrast); };
  run();  // warm-up: plans, first-touch of the work images
  std::vector<double>& out = samples()[caseName(w, h, psType, contrast, threads)];
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int res = run();
    const auto t1 = std::chrono::steady_clock::now();
    if (res != 1) state.SkipWithError("acDeblurSharpen failed");
    out.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  omp_set_num_threads(saved);
  state.counters["MP"] = w * static_cast<double>(h) / 1e6;
}

void PreviewArgs(benchmark::internal::Benchmark* b) {
  const int sizes[][2] = {{640, 480}, {1000, 800}, {1024, 1024}, {1100, 800}, {1920, 1080}};
  for (const auto& s : sizes)
    for (int psType : {VL_PS_RGB8, VL_PS_RGB16})
      for (int contrast : {0, 1}) b->Args({s[0], s[1], psType, contrast, 0});
  // One thread at 1000 x 800 for the scaling ratio.
  for (int contrast : {0, 1}) b->Args({1000, 800, VL_PS_RGB8, contrast, 1});
}
BENCHMARK(BM_Preview)
    ->Apply(PreviewArgs)
    ->ArgNames({"w", "h", "psType", "contrast", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void Big24Args(benchmark::internal::Benchmark* b) {
  for (int contrast : {0, 1}) b->Args({6000, 4000, VL_PS_RGB8, contrast, 0});
}
BENCHMARK(BM_Preview)
    ->Name("BM_Preview24MP")
    ->Apply(Big24Args)
    ->ArgNames({"w", "h", "psType", "contrast", "threads"})
    ->Apply(vlbench::threeSingleCalls);

double med(int w, int h, bool contrast, int threads) {
  return vlbench::medianOf(caseName(w, h, VL_PS_RGB8, contrast, threads));
}

void printSummary() {
  const int all = allThreads();
  char heading[96];
  std::snprintf(heading, sizeof heading, "Medians over all timed calls (%d threads = all):", all);
  vlbench::printMedians(heading);
  std::printf("\nRatios (8-bit, medians of this run):\n");
  ratio("1000x800 / 1100x800", med(1000, 800, false, all), med(1100, 800, false, all), "at most 1.0");
  ratio("1000x800 / 1100x800, contrast", med(1000, 800, true, all), med(1100, 800, true, all), "at most 1.0");
  ratio("contrast / plain at 1000x800", med(1000, 800, true, all), med(1000, 800, false, all), "at most 1.5");
  ratio("contrast / plain at 24 MP", med(6000, 4000, true, all), med(6000, 4000, false, all), "at most 1.5");
  ratio("1 thread / all threads at 1000x800", med(1000, 800, false, 1), med(1000, 800, false, all),
        "at least 4");
  ratio("1 thread / all threads at 1000x800, contrast", med(1000, 800, true, 1), med(1000, 800, true, all),
        "at least 4");
}

}  // namespace

int main(int argc, char** argv) { return vlbench::runWithSummary(argc, argv, printSummary); }
