/*
 * Keeps one library-wide progress counter that solvers advance under an OpenMP critical section,
 * and turns Linux /proc figures and the address-space limit into a memory status and a pixel
 * budget. The start, stop, trace and reserved hooks do nothing. Each memory probe is a pure rule
 * over a MemoryFigures source; queryMemoryFigures is the default source, so the same rule runs on
 * real and made-up figures. setProgress and resetProgress arm and disarm the counter, and
 * updateProgress changes max and step without restarting it.
 */
#include "vlutils/libutils.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// State of the library-wide counter. progressKick reads and writes it only inside its critical
// section, and cur is the last value handed to the callback.
struct LibProgress {
  LibProgressCallback callback;
  void* user;
  int max;
  int cur;
  int step;
};
LibProgress g_progress;  // zero when the library loads

// One pixel is budgeted 1300 bytes; no budget exceeds 3.5 million pixels.
constexpr uint64_t kBytesPerPixel = 1300;
// Cap on getMaxPixels: when all three figures are 16 GiB, 17179869184 / 1300 = 13215284 is cut to
// 3500000.
constexpr uint64_t kMaxPixelBudget = 3500000;
// Address space of a user process on x86-64 when RLIMIT_AS is unlimited.
constexpr uint64_t kUserAddressSpace = uint64_t{1} << 47;

// Value in kB of `key` in a /proc file of "Key:   value kB" lines.
bool procValueKb(const char* path, const char* key, uint64_t* out) {
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char line[256];
  const size_t keyLen = std::strlen(key);
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    // The key must be followed directly by ':', so a key that is only a prefix of a longer name
    // does not match; sscanf skips the blanks and stops at the unit.
    if (std::strncmp(line, key, keyLen) == 0 && line[keyLen] == ':') {
      unsigned long long v = 0;
      found = std::sscanf(line + keyLen + 1, "%llu", &v) == 1;
      *out = v;
      break;
    }
  }
  std::fclose(f);
  return found;
}

}  // namespace

int libInit() { return 1; }
int libDetach() { return 1; }

int resetProgress() {
  g_progress = LibProgress{};
  return 1;
}

int setProgress(LibProgressCallback callback, void* user, int max, int step) {
  g_progress.callback = callback;
  g_progress.user = user;
  g_progress.max = max;
  g_progress.step = step;
  g_progress.cur = 0;
  return 1;
}

int updateProgress(int max, int step) {
  const int previous = g_progress.cur;
  g_progress.max = max;
  g_progress.step = step;
  return previous;
}

int progressKick() {
  if (!g_progress.callback || !g_progress.user) return 1;
  int result;
#pragma omp critical
  {
    // Falling back to half way keeps the counter below max however many
    // kicks a solver makes.
    int next = g_progress.cur + g_progress.step;
    // With max 100 and step 30, cur runs 30, 60, 90; then 120 would reach max, so it becomes 50,
    // then 80, and 110 falls back to 50 again.
    if (next >= g_progress.max) next = g_progress.max / 2;
    g_progress.cur = next;
    result = g_progress.callback(g_progress.cur, g_progress.max, g_progress.user);
  }
  return result;
}

void* traceSetupV(int, va_list) { return nullptr; }

void* traceSetup(int mode, ...) {
  va_list args;
  va_start(args, mode);
  void* r = traceSetupV(mode, args);
  va_end(args);
  return r;
}

int traceText(const char*, long long) { return 0; }

int libReservedEntry1() { return 0; }
int libReservedEntry2() { return 0; }
int libReservedEntry3() { return 0; }
int libReservedEntry4() { return 0; }
int libReservedEntry5() { return 0; }
int libReservedEntry6() { return 0; }

bool queryMemoryFigures(MemoryFigures* out) {
  uint64_t totalKb = 0, availKb = 0, swapFreeKb = 0, vmSizeKb = 0;
  if (!procValueKb("/proc/meminfo", "MemTotal", &totalKb) ||
      !procValueKb("/proc/meminfo", "MemAvailable", &availKb) ||
      !procValueKb("/proc/meminfo", "SwapFree", &swapFreeKb) ||
      !procValueKb("/proc/self/status", "VmSize", &vmSizeKb))
    return false;
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) != 0) return false;
  // An unlimited limit is taken as the 2^47-byte user address space, so availVirtual becomes 128
  // TiB minus the mapped size.
  const uint64_t limit =
      as.rlim_cur == RLIM_INFINITY ? kUserAddressSpace : static_cast<uint64_t>(as.rlim_cur);
  const uint64_t mapped = vmSizeKb * 1024;
  out->totalPhysical = totalKb * 1024;
  out->availPhysical = availKb * 1024;
  out->availPageFile = (availKb + swapFreeKb) * 1024;
  // Saturates at 0 when the process already maps as much as the limit, instead of wrapping round
  // in unsigned arithmetic.
  out->availVirtual = limit > mapped ? limit - mapped : 0;
  return true;
}

int getMemoryStatusFrom(MemoryQuery query, double* availPhysical, double* availVirtual) {
  MemoryFigures m;
  if (!query(&m)) return 0;
  *availPhysical = static_cast<double>(m.availPhysical);
  *availVirtual = static_cast<double>(m.availVirtual);
  return 1;
}

int getMaxPixelsFrom(MemoryQuery query) {
  MemoryFigures m;
  if (!query(&m)) return 0;
  // The smallest of the three figures bounds the budget, and the cap keeps the quotient inside int
  // before the cast.
  const uint64_t bytes = std::min({m.totalPhysical, m.availPageFile, m.availVirtual});
  return static_cast<int>(std::min(bytes / kBytesPerPixel, kMaxPixelBudget));
}

int getMemoryStatus(double* availPhysical, double* availVirtual) {
  return getMemoryStatusFrom(queryMemoryFigures, availPhysical, availVirtual);
}

int getMaxPixels() { return getMaxPixelsFrom(queryMemoryFigures); }
