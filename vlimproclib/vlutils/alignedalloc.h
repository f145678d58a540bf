// 32-byte aligned arrays for the vector and sparse loops of the solvers.
//
// AlignedArray<T> owns one block of `count` elements of T that starts on a
// 32-byte boundary. allocate() replaces the block and reports failure with
// false (never throws), so that a caller that needs several arrays can free
// the ones it already has and report the failure its own way. Elements are
// not initialised.
//
// Test hook: vlAlignedFailAfter(k) lets the next k allocations succeed and
// makes every one after them fail, until vlAlignedFailAfter(-1) restores
// normal operation. Process-wide; tests restore it when done.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

namespace vl {

constexpr size_t kVectorAlign = 32;

namespace aligned_detail {
// Allocations left before the hook makes them fail; negative: never fail.
inline std::atomic<int> g_allowed{-1};

inline bool hookAllows() {
  int left = g_allowed.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (left == 0) return false;
    if (g_allowed.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return true;
}
}  // namespace aligned_detail

inline void vlAlignedFailAfter(int allowed) {
  aligned_detail::g_allowed.store(allowed < 0 ? -1 : allowed, std::memory_order_relaxed);
}

// Block of `bytes` bytes on a 32-byte boundary, or null (also for 0 bytes).
inline void* alignedAlloc(size_t bytes) {
  if (bytes == 0 || !aligned_detail::hookAllows()) return nullptr;
  void* p = nullptr;
  if (posix_memalign(&p, kVectorAlign, bytes) != 0) return nullptr;
  return p;
}

inline void alignedFree(void* p) { std::free(p); }

template <class T>
class AlignedArray {
  static_assert(std::is_trivially_copyable<T>::value, "plain element types only");

 public:
  AlignedArray() = default;
  ~AlignedArray() { release(); }
  AlignedArray(const AlignedArray&) = delete;
  AlignedArray& operator=(const AlignedArray&) = delete;

  // Frees the old block and allocates `count` elements. Returns false (and
  // holds nothing) when count is not positive, the byte size overflows or
  // no memory can be had.
  bool allocate(size_t count) {
    release();
    if (count == 0 || count > SIZE_MAX / sizeof(T)) return false;
    m_data = static_cast<T*>(alignedAlloc(count * sizeof(T)));
    if (!m_data) return false;
    m_count = count;
    return true;
  }

  void release() {
    alignedFree(m_data);
    m_data = nullptr;
    m_count = 0;
  }

  T* get() const { return m_data; }
  size_t size() const { return m_count; }
  T& operator[](size_t i) const { return m_data[i]; }

 private:
  T* m_data = nullptr;
  size_t m_count = 0;
};

}  // namespace vl
