/*
 * Both allocators consult one process-wide fail mode set by vlSetAllocFailMode: vlMalloc2D fails
 * in either failing mode and vlHeapAlloc only in kVlAllocFailAll, while vlHeapAlloc records every
 * request size for tests.
 */
#include "vlutils/vlmalloc.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {
std::atomic<int> g_failMode{kVlAllocNormal};
std::atomic<size_t> g_lastHeapRequest{0};
constexpr int kRowAlign = 32;
}  // namespace

void* vlMalloc2D(int rowBytes, int rows, int* step) {
  // The upper bound keeps the rounding below from overflowing int; for example, rowBytes 33 rounds
  // to step 64.
  if (rowBytes <= 0 || rows <= 0 || rowBytes > INT_MAX - (kRowAlign - 1)) {
    *step = 0;
    return nullptr;
  }
  *step = (rowBytes + kRowAlign - 1) / kRowAlign * kRowAlign;
  // The step is already set, so callers see it even when this test mode forces a null result.
  if (g_failMode.load(std::memory_order_relaxed) != kVlAllocNormal) return nullptr;
  // step <= INT_MAX and rows <= INT_MAX: the product fits a 64-bit size_t.
  const size_t bytes = static_cast<size_t>(*step) * static_cast<size_t>(rows);
  void* p = nullptr;
  if (posix_memalign(&p, kRowAlign, bytes) != 0) return nullptr;
  return p;
}

void vlFree2D(void* p) { std::free(p); }

void* vlHeapAlloc(size_t bytes) {
  // Recorded before the fail check, so refused requests are counted too.
  g_lastHeapRequest.store(bytes, std::memory_order_relaxed);
  if (g_failMode.load(std::memory_order_relaxed) == kVlAllocFailAll) return nullptr;
  return std::malloc(bytes > 0 ? bytes : 1);
}

void vlHeapFree(void* p) { std::free(p); }

void vlSetAllocFailMode(VlAllocFailMode mode) { g_failMode.store(mode, std::memory_order_relaxed); }

size_t vlLastHeapRequest() { return g_lastHeapRequest.load(std::memory_order_relaxed); }
