// Image containers handed to the vectorised primitives.
//
// IMG<T, C> holds a width x height image of C interleaved channels of T. It
// either wraps memory that the caller owns (`external`) or allocates its own
// rows through vlMalloc2D (32-byte aligned rows, step a multiple of 32) with a
// plain heap fallback. Sample (x, y) of channel c lies at byte offset
// y * step + (x * C + c) * sizeof(T) from `data`; the region of interest starts
// at `roi` and uses the same step. Pass a container to a primitive as
// (roi, step, {roiWidth, roiHeight}), e.g.
// cv::Mat(img.roiHeight, img.roiWidth, CV_32FC1, img.roi, img.step).
//
// GIMG<float> and GIMG<unsigned char> own one guard row behind the last row
// (row `height`); its first `width` elements hold a guard value that the
// destructor compares, so that a write past the last row is caught.
//
// Errors are thrown as plain integers: 102 when no memory can be had (also
// for sizes that do not fit the step's int range), 103 from the destructor
// when the guard row was overwritten. The destructor throws 103 only when no
// other exception is propagating; during unwinding a broken guard is ignored.
// Either way a container with a broken guard does not release its buffer.
// So: never own a guarded container through std::unique_ptr or a standard
// container (their destructors are noexcept), and never destroy one inside an
// OpenMP region.
//
// Construction writes nothing into the image rows: pixels are not zeroed.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

#include "vlutils/vlmalloc.h"

namespace vlimg_detail {

// Guard value of the guarded instantiations; false for the others.
template <class T, int C>
struct Guard {
  static constexpr bool kGuarded = false;
  static bool holds(const T*) { return true; }
  static void write(T*) {}
};

// Float guard: the 32-bit pattern 0x6D676EFF, written and compared as bits.
template <>
struct Guard<float, 1> {
  static constexpr bool kGuarded = true;
  static constexpr uint32_t kBits = 0x6D676EFFu;
  static bool holds(const float* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v == kBits;
  }
  static void write(float* p) { std::memcpy(p, &kBits, sizeof kBits); }
};

template <>
struct Guard<unsigned char, 1> {
  static constexpr bool kGuarded = true;
  static constexpr unsigned char kByte = 109;
  static bool holds(const unsigned char* p) { return *p == kByte; }
  static void write(unsigned char* p) { *p = kByte; }
};

}  // namespace vlimg_detail

template <class T, int C>
struct IMG {
  static_assert(C == 1 || C == 3, "IMG holds one or three channels");
  using Guard = vlimg_detail::Guard<T, C>;

  T* data;            // row 0
  bool ippAllocated;  // buffer came from vlMalloc2D (else heap or caller)
  bool external;      // buffer belongs to the caller: never checked or freed
  T* roi;             // first sample of the region of interest
  int step;           // bytes between the starts of two rows
  int width;
  int height;
  int roiWidth;
  int roiHeight;
  int status;  // 1 after construction; users may store a primitive's status

  // Wraps `data` when it is not null (step kept as given, no guard written),
  // otherwise allocates. Throws 102 when no memory can be had.
  IMG(int width, int height, T* data = nullptr, int step = 0);

  IMG(const IMG&) = delete;
  IMG& operator=(const IMG&) = delete;

  // Moves the top-left corner of the region of interest by dx pixels right and
  // dy rows down, keeping its bottom-right corner. No bounds check.
  virtual void offsetROI(int dx, int dy) {
    roi = reinterpret_cast<T*>(reinterpret_cast<char*>(roi) + static_cast<ptrdiff_t>(dy) * step) +
          static_cast<ptrdiff_t>(dx) * C;
    roiWidth -= dx;
    roiHeight -= dy;
  }

  // The region of interest becomes the whole image.
  virtual void resetROI() {
    roi = data;
    roiWidth = width;
    roiHeight = height;
  }

  // Checks the guard row (throws 103 on a mismatch unless another exception
  // is propagating; the buffer is then not released) and frees an owned
  // buffer.
  virtual ~IMG() noexcept(false);

  // Throws 103 when the guard row of an owned guarded image was overwritten;
  // for containers that live on from one use to the next, where the
  // destructor's check would come too late.
  void checkGuard() const {
    if (Guard::kGuarded && !external && data && !guardIntact()) throw 103;
  }

  // Address of row y (no bounds check).
  T* row(int y) const {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(data) + static_cast<ptrdiff_t>(y) * step);
  }

 private:
  // Rows to allocate: one more for the guard row of the guarded types.
  int allocRows() const { return Guard::kGuarded ? height + 1 : height; }
  bool guardIntact() const {
    const T* g = row(height);
    for (int x = 0; x < width; ++x)
      if (!Guard::holds(g + x)) return false;
    return true;
  }
};

template <class T, int C>
IMG<T, C>::IMG(int w, int h, T* buf, int stepArg)
    : data(nullptr),
      ippAllocated(false),
      external(false),
      roi(nullptr),
      step(0),
      width(w),
      height(h),
      roiWidth(w),
      roiHeight(h),
      status(1) {
  if (buf) {
    external = true;
    step = stepArg;
    data = roi = buf;
    return;
  }
  // A negative height has no buffer (the guarded types would otherwise put
  // their guard row before the block).
  if (h < 0 || (Guard::kGuarded && h == INT_MAX)) throw 102;
  // Row size in size_t: a row whose step would not fit an int cannot be had.
  const size_t rowBytes = w > 0 ? static_cast<size_t>(w) * C * sizeof(T) : 0;
  if (rowBytes > static_cast<size_t>(INT_MAX - 32)) throw 102;
  step = static_cast<int>(rowBytes);  // the allocator reports 0 for w <= 0
  const int rows = allocRows();
  void* p = vlMalloc2D(step, rows, &step);
  if (p) {
    ippAllocated = true;
  } else {
    // Fallback step: 16 bytes more than the multiple of 16 at or below the
    // step the allocator reported (0 -> 16, 416 -> 432, 32 -> 48).
    step = step / 16 * 16 + 16;
    p = vlHeapAlloc(static_cast<size_t>(step) * static_cast<size_t>(rows));
    if (!p) throw 102;
  }
  data = roi = static_cast<T*>(p);
  if (Guard::kGuarded) {
    T* g = row(height);
    for (int x = 0; x < width; ++x) Guard::write(g + x);
  }
}

template <class T, int C>
IMG<T, C>::~IMG() noexcept(false) {
  if (external) return;
  if (Guard::kGuarded && data && !guardIntact()) {
    // Leave the buffer unreleased: something wrote past the image, so its
    // heap bookkeeping may be damaged too.
    if (std::uncaught_exceptions() == 0) throw 103;
    return;
  }
  if (!data) return;
  if (ippAllocated)
    vlFree2D(data);
  else
    vlHeapFree(data);
}

// One-channel container.
template <class T>
struct GIMG : IMG<T, 1> {
  GIMG(int width, int height, T* data = nullptr, int step = 0) : IMG<T, 1>(width, height, data, step) {}
};

// Three-channel interleaved container.
template <class T>
struct IMG3 : IMG<T, 3> {
  IMG3(int width, int height, T* data = nullptr, int step = 0) : IMG<T, 3>(width, height, data, step) {}
};
