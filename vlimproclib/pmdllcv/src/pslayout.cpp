/*
 * Describes the host pixel layouts by their psType code and turns host RGB buffers into
 * one-channel luminance Mats. The size queries and psPixelOffset each keep their own table of
 * codes. luma checks the code, sizes the output, then picks the sample type, pixel stride and
 * first sample for lumaRows. lumaRows walks the rows, possibly over an OpenMP team, and stores
 * each capped weighted sum truncated toward zero. PSRGB2Y8U and PSRGB2Y16S differ only in
 * coefficients, bound and output type.
 */
#include "pmdllcv/src/pslayout.h"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

int psChannels(int psType) {
  switch (psType) {
    case 1:
    case 3:
    case 5:
    case 6:
      return 3;
    case 7:
    case 8:
      return 1;
    default:
      return 0;
  }
}

int psBytesPerChannel(int psType) { return (psType == 3 || psType == 6 || psType == 8) ? 2 : 1; }

int psBytesPerPixel(int psType) {
  switch (psType) {
    case 1:
      return 3;
    case 3:
      return 6;
    case 5:
      return 4;
    case 6:
      return 8;
    default:
      return 0;
  }
}

// The pixel size is chosen here independently of psBytesPerPixel, which gives 0 for the gray
// codes; here 7 and 8 get 1 and 2 bytes.
void* psPixelOffset(int psType, void* buffer, int rowBytes, int x, int y) {
  int bpp;
  switch (psType) {
    case 1:
      bpp = 3;
      break;
    case 3:
      bpp = 6;
      break;
    case 5:
      bpp = 4;
      break;
    case 6:
      bpp = 8;
      break;
    case 7:
      bpp = 1;
      break;
    case 8:
      bpp = 2;
      break;
    default:
      return nullptr;
  }
  // y and x are widened before multiplying so a large row offset is not computed in int; layout 5,
  // rowBytes 400, pixel (2, 3) gives 3 * 400 + 2 * 4 = 1208 bytes.
  return static_cast<char*>(buffer) + static_cast<ptrdiff_t>(y) * rowBytes + static_cast<ptrdiff_t>(x) * bpp;
}

namespace {

// Weighted sum (R*cR + G*cG) + B*cB in single precision, in this order;
// compiled without FMA contraction so that truncation sees the same value on
// every machine (8-bit gray 37 gives 36.999996 -> 36).
struct Coeffs {
  float r, g, b;
};

// pixelSamples is the pixel stride in Sample units and firstSample the index of R within a pixel;
// G and B follow it directly.
template <class Sample, class Out>
void lumaRows(const void* data, int rowBytes, int width, int height, int pixelSamples, int firstSample,
              Coeffs k, float bound, cv::Mat& out) {
  const char* base = static_cast<const char*>(data);
#pragma omp parallel for schedule(static) if (!omp_in_parallel())
  // Each iteration writes only its own out row, so rows can be split over the team; the team is
  // skipped when already inside a parallel region.
  for (int y = 0; y < height; ++y) {
    const Sample* src =
        reinterpret_cast<const Sample*>(base + static_cast<ptrdiff_t>(y) * rowBytes) + firstSample;
    Out* dst = out.ptr<Out>(y);
    for (int x = 0; x < width; ++x, src += pixelSamples) {
      const float v = (static_cast<float>(src[0]) * k.r + static_cast<float>(src[1]) * k.g) +
                      static_cast<float>(src[2]) * k.b;
      // The min caps only the top: samples are unsigned and the weights positive, so v is never
      // negative.
      dst[x] = static_cast<Out>(std::min(bound, v));  // truncation toward zero
    }
  }
}

// Reads the host buffer as 8-bit (layouts 1, 5) or 16-bit (3, 6) samples by
// the layout's real pixel size.
template <class Out>
void luma(int psType, const void* data, int rowBytes, int width, int height, Coeffs k8, Coeffs k16,
          float bound, cv::Mat& out, int cvType) {
  // The code is checked before out.create, so a rejected layout leaves out as it was.
  if (psType != 1 && psType != 3 && psType != 5 && psType != 6) throw "PSRGB2Y - psType not RGB";
  out.create(height, width, cvType);
  // out is already created at its final size, so an empty input still yields a Mat of that size
  // without reading the buffer.
  if (width <= 0 || height <= 0) return;
  switch (psType) {
    case 1:
      lumaRows<uint8_t, Out>(data, rowBytes, width, height, 3, 0, k8, bound, out);
      break;
    case 5:
      // Layout 5: four samples per pixel, R at sample 1.
      lumaRows<uint8_t, Out>(data, rowBytes, width, height, 4, 1, k8, bound, out);
      break;
    case 3:
      lumaRows<uint16_t, Out>(data, rowBytes, width, height, 3, 0, k16, bound, out);
      break;
    // Only layout 6 reaches here after the check above.
    default:
      lumaRows<uint16_t, Out>(data, rowBytes, width, height, 4, 1, k16, bound, out);
      break;
  }
}

constexpr Coeffs kLuma{0.299f, 0.587f, 0.114f};
// Exact scalings by 128 of the single-precision coefficients.
constexpr Coeffs kLumaDiv128{0.299f / 128, 0.587f / 128, 0.114f / 128};
// 8-bit input into the 16-bit output: white 255 maps to about 255 * 128 = 32640, inside the 32767
// bound.
constexpr Coeffs kLumaMul128{0.299f * 128, 0.587f * 128, 0.114f * 128};

}  // namespace

void PSRGB2Y8U(int psType, const void* data, int rowBytes, int width, int height, cv::Mat& out) {
  luma<uint8_t>(psType, data, rowBytes, width, height, kLuma, kLumaDiv128, 255.0f, out, CV_8UC1);
}

void PSRGB2Y16S(int psType, const void* data, int rowBytes, int width, int height, cv::Mat& out) {
  luma<int16_t>(psType, data, rowBytes, width, height, kLumaMul128, kLuma, 32767.0f, out, CV_16SC1);
}
