// PSImageICC2QImage on a 2-megapixel 16-bit view (1920 x 1080) through a
// document/monitor profile pair, swept over thread counts; the editor runs
// this for every preview repaint.
#include <benchmark/benchmark.h>
#include <lcms2.h>
#include <omp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "benchmain.h"
#include "iccprofiles.h"
#include "vliaculon10.h"

namespace {

// Document: Adobe RGB (1998) primaries, gamma 563/256. Monitor: Display P3
// primaries with the sRGB tone curve. Both D65 matrix-shaper profiles, the
// kind real documents and calibrated monitors carry.
struct Profiles {
  std::vector<uint8_t> document, monitor;
  Profiles() {
    document = vltest::rgbProfile({{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}}, 563.0 / 256.0);
    const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
    monitor = vltest::rgbProfile({{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}}, curve);
    cmsFreeToneCurve(curve);
  }
};

void BM_DisplayICC16(benchmark::State& state) {
  const int threads = int(state.range(0));
  const float scale = float(state.range(1)) / 100.0f;
  const int w = 1920, h = 1080;
  static const Profiles profiles;
  std::vector<uint16_t> host(size_t(w) * h * 3);
  std::mt19937 rng(42);
  for (auto& v : host) v = uint16_t(rng() % 32769);
  PSImage src{VL_PS_RGB16, host.data(), w * 6, w, h};
  const int dw = scale == 1.0f ? w : int(w * scale + 0.5f), dh = scale == 1.0f ? h : int(h * scale + 0.5f);
  std::vector<uint8_t> dst(size_t(dw) * dh * 4);
  IccProfiles icc{(void*)profiles.document.data(), int(profiles.document.size()), (void*)profiles.monitor.data(),
                  int(profiles.monitor.size())};
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  for (auto _ : state) {
    const int r = PSImageICC2QImage(&icc, &src, dst.data(), dw * 4, dw, dh, scale);
    if (r != VL_DISPLAY_OK) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(dst.data());
  }
  omp_set_num_threads(saved);
  state.counters["Mpix/s"] =
      benchmark::Counter(double(dw) * dh * double(state.iterations()), benchmark::Counter::kIsRate);
}

void threadSweep(benchmark::internal::Benchmark* b) {
  const int maxThreads = omp_get_num_procs();
  for (int scalePercent : {100, 50}) {
    for (int t = 1; t < maxThreads; t *= 2) b->Args({t, scalePercent});
    b->Args({maxThreads, scalePercent});
  }
}

BENCHMARK(BM_DisplayICC16)->Apply(threadSweep)->ArgNames({"threads", "scale%"})->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

VL_BENCHMARK_MAIN()
