// Separable filter with border modes on raw row buffers (unit vlbase).
#pragma once

#include <opencv2/core.hpp>

// Border modes of sepFilter: beyond the image a sample is borderValue (0),
// the edge sample (1), the mirror image with the edge sample repeated
// (2: ... 1 0 | 0 1 ...), or the opposite side of the image (3).
enum VlBorderMode { kVlBorderConstant = 0, kVlBorderReplicate = 1, kVlBorderMirror = 2, kVlBorderWrap = 3 };

// Result codes of sepFilter besides 0 (done).
constexpr int kVlSepNoMemory = -9;
constexpr int kVlSepBadMode = -121;
constexpr int kVlSepBadSize = -6;     // empty image or kernel
constexpr int kVlSepDivByZero = -10;  // 16-bit divisor below 1

// dst = src filtered along the rows with kernelX, then along the columns with
// kernelY, both as correlations with the anchor at tap (size - 1) / 2:
// dst(x) = sum_i k[i] * src(x - anchor + i). The horizontal pass treats the
// columns beyond the edges by borderMode; the vertical pass reads the rows
// beyond the edges from the horizontally filtered rows by the same mode, and
// in constant mode those rows hold borderValue itself (not borderValue
// filtered). Steps are in bytes; src and dst must not overlap. Returns 0,
// kVlSepNoMemory, kVlSepBadMode (mode outside 0..3) or kVlSepBadSize.
int sepFilter(const float* src, int srcStep, float* dst, int dstStep, cv::Size size, const float* kernelY,
              int sizeY, const float* kernelX, int sizeX, int borderMode, float borderValue);
// The same on 16-bit signed samples with integer taps: each pass divides its
// integer sum by divisor (rounding to nearest, halves away from zero) and
// saturates to the 16-bit range. Also returns kVlSepDivByZero.
int sepFilter(const short* src, int srcStep, short* dst, int dstStep, cv::Size size, const short* kernelY,
              int sizeY, const short* kernelX, int sizeX, int divisor, int borderMode, short borderValue);
