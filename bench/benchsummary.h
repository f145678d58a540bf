// What the benchmarks that print a summary share: the thread count of the
// whole team, the milliseconds of every timed call by case name, their
// medians and ratios, and a main that runs the cases and then the summary.
#pragma once

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "benchmain.h"

namespace vlbench {

// The team size before any case changes the thread count (main reads it
// first).
inline int allThreads() {
  static const int n = std::max(1, omp_get_max_threads());
  return n;
}

// The runs of a case whose calls are timed one by one: three runs of one
// call each, wall-clock milliseconds, only the aggregates reported.
inline void threeSingleCalls(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
}

// Milliseconds of every timed call, by case name.
inline std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> s;
  return s;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// The median of a case, 0 when it did not run.
inline double medianOf(const std::string& name) {
  auto it = samples().find(name);
  return it == samples().end() ? 0.0 : median(it->second);
}

// One line of the summary: a / b with the limit it is held to.
inline void ratio(const char* what, double a, double b, const char* limit) {
  if (a > 0 && b > 0)
    std::printf("  %-48s %8.1f / %8.1f ms = %5.2f  (%s)\n", what, a, b, a / b, limit);
  else
    std::printf("  %-48s not run\n", what);
}

// The median of every case that ran, under `heading`.
inline void printMedians(const char* heading) {
  std::printf("\n%s\n", heading);
  for (const auto& [name, v] : samples())
    std::printf("  %-36s %9.1f ms  (%zu calls)\n", name.c_str(), median(v), v.size());
}

// Runs the selected cases, then `summary` when any timed call was recorded.
// The engine's threads wait as in VL_BENCHMARK_MAIN.
inline int runWithSummary(int argc, char** argv, void (*summary)()) {
  vlTuneEngineThreadWaiting(argv);
  allThreads();  // fixed before any case changes the thread count
  if (runCases(argc, argv) != 0) return 1;
  if (!samples().empty()) summary();
  return 0;
}

}  // namespace vlbench
