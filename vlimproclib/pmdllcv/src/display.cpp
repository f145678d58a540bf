// Display conversion exports: host-layout RGB to four-byte B, G, R, 255
// pixels, optionally resized by one factor, optionally colour-transformed
// from the document's profile to the monitor's.
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pmdllcv/src/pslayout.h"
#include "vliaculon10.h"
#include "vlutils/icc.h"
#include "vlutils/img.h"

namespace {

// Resize only outside [0.99, 1.01], compared in double precision; NaN
// compares false both ways and so means no resize.
bool wantsResize(float scale) {
  const double s = scale;
  return s > 1.01 || s < 0.99;
}

// One row of w host pixels, PixelBytes bytes each with the R, G, B samples
// (8-bit when Eight, else 16-bit) starting Lead bytes in (layouts 5 and 6
// lead with a sample that belongs to no channel), to 8-bit samples: display
// pixels B, G, R, 255 when Display, else packed R, G, B. A 16-bit sample v
// gives min(255, v >> 7), so 32640 and above (the host's 32768 included)
// give 255. Compile-time sizes let the compiler unroll the row.
template <int PixelBytes, int Lead, bool Eight, bool Display>
void convertRow(const unsigned char* s, unsigned char* d, int w) {
  constexpr int kOut = Display ? 4 : 3;
  for (int x = 0; x < w; ++x, s += PixelBytes, d += kOut) {
    unsigned char r, g, b;
    if (Eight) {
      r = s[Lead];
      g = s[Lead + 1];
      b = s[Lead + 2];
    } else {
      uint16_t v[3];
      std::memcpy(v, s + Lead, sizeof v);
      r = static_cast<unsigned char>(std::min(255, v[0] >> 7));
      g = static_cast<unsigned char>(std::min(255, v[1] >> 7));
      b = static_cast<unsigned char>(std::min(255, v[2] >> 7));
    }
    if (Display) {
      d[0] = b;
      d[1] = g;
      d[2] = r;
      d[3] = 255;
    } else {
      d[0] = r;
      d[1] = g;
      d[2] = b;
    }
  }
}

using RowConverter = void (*)(const unsigned char*, unsigned char*, int);

template <bool Display>
RowConverter rowConverterFor(int psType) {
  switch (psType) {
    case VL_PS_RGB8:
      return convertRow<3, 0, true, Display>;
    case VL_PS_RGB16:
      return convertRow<6, 0, false, Display>;
    case VL_PS_XRGB8:
      return convertRow<4, 1, true, Display>;
    default:  // VL_PS_XRGB16, the last three-channel layout
      return convertRow<8, 2, false, Display>;
  }
}

// Converts the top-left min(dstW, width) x min(dstH, height) pixels; with a
// colour transform, each destination row (the whole dstW x dstH area) is
// transformed right after its conversion, while it is in cache.
void convertDirect(const PSImage& src, unsigned char* dst, int dstRowBytes, int dstW, int dstH,
                   const IccDisplayTransform* colour) {
  const int w = std::min(dstW, src.width);
  const int h = std::min(dstH, src.height);
  const int rows = colour ? dstH : h;
  const RowConverter convert = rowConverterFor<true>(src.psType);
  const unsigned char* data = static_cast<const unsigned char*>(src.data);
#pragma omp parallel for schedule(static) num_threads(iccRowLoopThreads())
  for (int y = 0; y < rows; ++y) {
    unsigned char* d = dst + ptrdiff_t(y) * dstRowBytes;
    if (y < h) convert(data + ptrdiff_t(y) * src.rowBytes, d, w);
    if (colour) colour->row(d, dstW);
  }
}

// The source reduced to 8 bits as one packed-RGB plane, resized by the one
// factor `scale` with OpenCV's linear interpolation, then written to the
// whole destination.
//
// Pixel centres: OpenCV's INTER_LINEAR puts pixel centres at half-integer
// positions, so destination column xd samples the source at
// (xd + 0.5) / scale - 0.5, while the factor-based resize this conversion
// was designed around aligns the pixels' top-left corners and samples at
// xd / scale. The two grids differ by
// (1 / scale - 1) / 2 source pixels, a constant shift of under a pixel for
// the display's scales, which moves edges by a fraction of a pixel and
// changes edge values by a few levels; flat areas are the same. OpenCV also
// rounds its 8-bit weights to 11 bits. The tests hold a tolerance for both.
//
// Given fx = fy = scale and no size, cv::resize keeps that one factor for
// both axes and makes an output of round(width * scale) x
// round(height * scale). A destination larger than that is filled by
// repeating the last column and row of the scaled image rather than left
// with stale pixels; a smaller one takes its top-left part.
void convertResized(const PSImage& src, unsigned char* dst, int dstRowBytes, int dstW, int dstH, double scale,
                    const IccDisplayTransform* colour) {
  const int srcW = src.width, srcH = src.height;
  if (!(scale > 0.0) || srcW <= 0 || srcH <= 0) throw 101;
  const double sw = srcW * scale, sh = srcH * scale;
  // Both planes hold 3 bytes per pixel in rows whose byte size is an int.
  const double maxRowPixels = (INT_MAX - 64) / 3.0;
  if (!(sw < maxRowPixels && sh < 1e9) || srcW > maxRowPixels) throw 102;
  const int qw = cvRound(sw), qh = cvRound(sh);

  GIMG<unsigned char> p(3 * srcW, srcH);
  const RowConverter pack = rowConverterFor<false>(src.psType);
  const unsigned char* data = static_cast<const unsigned char*>(src.data);
#pragma omp parallel for schedule(static) if (!omp_in_parallel())
  for (int y = 0; y < srcH; ++y) pack(data + ptrdiff_t(y) * src.rowBytes, p.row(y), srcW);
  {
    GIMG<unsigned char> q(3 * std::max(qw, 1), std::max(qh, 1));
    const cv::Mat pm(srcH, srcW, CV_8UC3, p.data, size_t(p.step));
    cv::Mat qm(q.height, q.width / 3, CV_8UC3, q.data, size_t(q.step));
    if (qw >= 1 && qh >= 1) {
      cv::resize(pm, qm, cv::Size(), scale, scale, cv::INTER_LINEAR);
    } else {
      // A scale that shrinks an axis below one pixel: one pixel on that axis.
      cv::resize(pm, qm, qm.size(), 0, 0, cv::INTER_LINEAR);
    }
    if (qm.data != q.data) throw 101;  // OpenCV reallocated: the sizes disagree
#pragma omp parallel for schedule(static) num_threads(iccRowLoopThreads())
    for (int y = 0; y < dstH; ++y) {
      const unsigned char* qrow = q.row(std::min(y, q.height - 1));
      unsigned char* d = dst + ptrdiff_t(y) * dstRowBytes;
      const int lastX = q.width / 3 - 1;
      for (int x = 0; x < dstW; ++x) {
        const unsigned char* s = qrow + 3 * std::min(x, lastX);
        d[4 * x] = s[2];
        d[4 * x + 1] = s[1];
        d[4 * x + 2] = s[0];
        d[4 * x + 3] = 255;
      }
      if (colour) colour->row(d, dstW);
    }
  }  // Q, then P, are released here with their guard checks
}

bool isThreeChannel(const PSImage* src) { return psChannels(src->psType) == 3; }

// Steps shared by both exports, on a three-channel source; the colour
// transform, when given, is applied to every destination row. Throws on
// failure.
void convertToDisplay(const PSImage& src, unsigned char* dstBits, int dstRowBytes, int dstWidth, int dstHeight,
                      float scale, const IccDisplayTransform* colour) {
  if (dstWidth <= 0 || dstHeight <= 0) return;
  // A negative source size is no image; the size checks below only look at
  // positive sizes, and the row loops would step through a null pointer.
  if (src.width < 0 || src.height < 0) throw 101;
  if (!dstBits || (!src.data && src.width > 0 && src.height > 0)) throw 101;
  // Rows shorter than the pixels they are said to hold would make the
  // conversion read or write past the caller's buffers.
  if (int64_t(dstRowBytes) < int64_t(dstWidth) * 4) throw 101;
  if (src.width > 0 && src.height > 0 && int64_t(src.rowBytes) < int64_t(src.width) * psBytesPerPixel(src.psType))
    throw 101;
  if (wantsResize(scale)) {
    convertResized(src, dstBits, dstRowBytes, dstWidth, dstHeight, scale, colour);
  } else {
    convertDirect(src, dstBits, dstRowBytes, dstWidth, dstHeight, colour);
  }
}

}  // namespace

extern "C" VL_API int PSImage2QImage(const PSImage* src, unsigned char* dstBits, int dstRowBytes, int dstWidth,
                                     int dstHeight, float scale) {
  try {
    if (!src) return VL_DISPLAY_EFAIL;
    if (!isThreeChannel(src)) return VL_DISPLAY_EINVAL;
    convertToDisplay(*src, dstBits, dstRowBytes, dstWidth, dstHeight, scale, nullptr);
    return VL_DISPLAY_OK;
  } catch (...) {
    return VL_DISPLAY_EFAIL;
  }
}

// The colour transform is made first, after the layout test, and then runs
// on each row right after its conversion; the pixels are the same as
// converting everything and then transforming everything. When the
// transform cannot be made, the conversion runs alone and the result is 0.
extern "C" VL_API int PSImageICC2QImage(const IccProfiles* icc, const PSImage* src, unsigned char* dstBits,
                                        int dstRowBytes, int dstWidth, int dstHeight, float scale) {
  if (!src) return VL_DISPLAY_EFAIL;
  if (!isThreeChannel(src)) return VL_DISPLAY_EINVAL;
  IccDisplayTransform colour;
  int made = -1;  // no transform needed
  if (icc && (icc->srcProfile || icc->dstProfile)) {
    try {
      made = colour.make(icc->srcProfile, icc->srcProfileSize, icc->dstProfile, icc->dstProfileSize);
    } catch (...) {
      made = -2;  // the colour step failed by an error
    }
  }
  try {
    convertToDisplay(*src, dstBits, dstRowBytes, dstWidth, dstHeight, scale, made == 1 ? &colour : nullptr);
  } catch (...) {
    return VL_DISPLAY_EFAIL;
  }
  switch (made) {
    case 0:
      return VL_DISPLAY_NOTRANSFORM;
    case -2:
      return VL_DISPLAY_ECOLOUR;
    default:
      return VL_DISPLAY_OK;
  }
}
