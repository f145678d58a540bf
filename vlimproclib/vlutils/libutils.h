// Library utilities (unit vllibutils): start and stop hooks, memory probes,
// the library-wide progress counter and the debug-trace hooks.
//
// The library-wide progress counter is reset when the library loads and
// nothing in the engine arms it, so progressKick normally costs two pointer
// tests. Per-call progress travels through ProgressCtrl instead.
#pragma once

#include <cstdarg>
#include <cstdint>

using LibProgressCallback = int (*)(int cur, int max, void* user);

// Called when the library is attached; returns 1.
int libInit();
// Called when the library is detached; returns 1.
int libDetach();

// Disarms the library-wide progress: max, cur, step 0, callback and user null.
// Returns 1.
int resetProgress();
// Arms it: stores the four values and sets cur to 0. Returns 1. Call while no
// solver runs.
int setProgress(LibProgressCallback callback, void* user, int max, int step);
// Stores max and step, keeps cur; returns the previous cur.
int updateProgress(int max, int step);
// Advances the counter: returns 1 at once when callback or user is null.
// Otherwise, inside the library's one unnamed OpenMP critical section, adds
// step to cur (when the sum is not below max, cur becomes max / 2 instead),
// calls callback(cur, max, user) and returns its result. Safe to call from
// several threads; the callback must not call progressKick.
int progressKick();

// Debug-trace hooks. They record nothing and return null / 0.
void* traceSetup(int mode, ...);
void* traceSetupV(int mode, va_list args);
int traceText(const char* text, long long value);

// Six entry points without effect, kept so that the unit is whole: each takes
// nothing and returns 0. Nothing calls them; they stay inside the library
// (not exported).
int libReservedEntry1();
int libReservedEntry2();
int libReservedEntry3();
int libReservedEntry4();
int libReservedEntry5();
int libReservedEntry6();

// Available physical memory and available virtual address space, in bytes.
// Returns non-zero on success (0 when the system could not be queried; the
// outputs are then untouched).
int getMemoryStatus(double* availPhysical, double* availVirtual);

// A pixel budget: min(total physical memory, available swap-backed memory,
// available address space) / 1300, at most 3500000; 0 when the query fails.
int getMaxPixels();

// The figures both probes are made of, and the pure rule of getMaxPixels
// (exposed so that the rule can be checked on made-up machines).
struct MemoryFigures {
  uint64_t totalPhysical;
  uint64_t availPhysical;
  uint64_t availPageFile;  // what can still be committed: available RAM + free swap
  uint64_t availVirtual;   // address-space limit minus what the process maps
};
// Reads the figures from /proc/meminfo, /proc/self/status and RLIMIT_AS.
// Returns false when they cannot be read.
bool queryMemoryFigures(MemoryFigures* out);
// The two probes over another source of figures (getMemoryStatus and
// getMaxPixels use queryMemoryFigures).
using MemoryQuery = bool (*)(MemoryFigures* out);
int getMemoryStatusFrom(MemoryQuery query, double* availPhysical, double* availVirtual);
int getMaxPixelsFrom(MemoryQuery query);
