// Gray converters between 8-bit samples and the host's 15-bit scale
// (0..32768). Plain exports: no busy flag, no message buffer.
#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "vliaculon10.h"

namespace {

// Result for arguments that cannot describe two images: 0 when there is
// nothing to convert (empty size), -3 for a negative size, a null buffer or a
// step smaller than a row, 1 when the rows can be converted.
int checkRows(const void* src, int srcStep, int srcSampleBytes, const void* dst, int dstStep,
              int dstSampleBytes, int width, int height) {
  if (width < 0 || height < 0) return -3;
  if (width == 0 || height == 0) return 0;
  if (!src || !dst) return -3;
  if (srcStep < static_cast<int64_t>(width) * srcSampleBytes) return -3;
  if (dstStep < static_cast<int64_t>(width) * dstSampleBytes) return -3;
  return 1;
}

// max(0, v - 128) / 128, rounded to nearest with ties to even, saturated at
// 255: 192 -> 0, 193 -> 1, 320 -> 2, 32768 and above -> 255.
inline unsigned char u15ToU8(unsigned v) {
  const unsigned t = v > 128 ? v - 128 : 0;
  unsigned q = t >> 7;
  const unsigned r = t & 127;
  if (r > 64 || (r == 64 && (q & 1))) ++q;
  return static_cast<unsigned char>(std::min(q, 255u));
}

}  // namespace

extern "C" VL_API int psC1U8toU15(const unsigned char* src, int srcStep, int width, int height,
                                  unsigned short* dst, int dstStep) {
  const int usable = checkRows(src, srcStep, 1, dst, dstStep, 2, width, height);
  if (usable != 1) return usable == 0 ? 1 : usable;
#pragma omp parallel for schedule(static) if (!omp_in_parallel())
  for (int y = 0; y < height; ++y) {
    const unsigned char* s = src + static_cast<ptrdiff_t>(y) * srcStep;
    auto* d = reinterpret_cast<unsigned short*>(reinterpret_cast<char*>(dst) + static_cast<ptrdiff_t>(y) * dstStep);
    // (v + 1) * 128 never exceeds 32768 for 8-bit v, below the 65535 bound.
    for (int x = 0; x < width; ++x) d[x] = static_cast<unsigned short>((s[x] + 1u) << 7);
  }
  return 1;
}

extern "C" VL_API int psC1U15toU8(const unsigned short* src, int srcStep, int width, int height,
                                  unsigned char* dst, int dstStep) {
  // Computed per sample without a temporary image, so there is no allocation
  // that could fail.
  const int usable = checkRows(src, srcStep, 2, dst, dstStep, 1, width, height);
  if (usable != 1) return usable == 0 ? 1 : usable;
#pragma omp parallel for schedule(static) if (!omp_in_parallel())
  for (int y = 0; y < height; ++y) {
    auto* s = reinterpret_cast<const unsigned short*>(reinterpret_cast<const char*>(src) +
                                                      static_cast<ptrdiff_t>(y) * srcStep);
    unsigned char* d = dst + static_cast<ptrdiff_t>(y) * dstStep;
    for (int x = 0; x < width; ++x) d[x] = u15ToU8(s[x]);
  }
  return 1;
}
