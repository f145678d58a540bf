// The main of the benchmark programs: the engine's threads wait as the
// editor has them wait (the program starts itself again with a short spin
// unless GOMP_SPINCOUNT or OMP_WAIT_POLICY is set), then the selected cases
// run.
#pragma once

#include <benchmark/benchmark.h>

#include "enginewait.h"

namespace vlbench {

// Google Benchmark's own main after the restart; 1 on an unknown argument.
inline int runCases(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace vlbench

#define VL_BENCHMARK_MAIN()               \
  int main(int argc, char** argv) {       \
    vlTuneEngineThreadWaiting(argv);      \
    return vlbench::runCases(argc, argv); \
  }
