// Gaussian taps, kernels and blur, the cross-shaped median of 16-bit planes
// and the temporal filter of frame sequences (unit vlbase).
#pragma once

#include "vlutils/img.h"

// Weights of the frames two before, one before, the frame itself, one after
// and two after.
struct TemporalWeights {
  float w[5];
};

// Filters frames 2 .. count-3 in place: frame i becomes the weighted sum of
// the unfiltered frames i-2 .. i+2 (a ring of copies keeps i-2 and i-1 as they
// were). Frames 0, 1, count-2 and count-1 stay as they are; with count < 5
// nothing is touched. All frames have frames[0]'s full size. Returns 0.
int temporalFilter(GIMG<float>* frames[], int count, const TemporalWeights& w);
int temporalFilter(IMG3<float>* frames[], int count, const TemporalWeights& w);

// size x size 8-bit kernel: trunc(exp(-0.5 r^2 / v) * 255) around the centre
// ((size - 1) / 2 in both axes), v being the variance. Throws the integer 108
// when no memory can be had. Release with vlFree.
unsigned char* gaussianKernel2D(float v, int size);
// size x size 32-bit kernel: trunc((exp(-0.5 r^2 / v) - 1) * scale), 0 at the
// centre and down to -scale far out. Throws 108; release with vlFree.
int* gaussianKernel2D(float v, int size, int scale);
// Releases a kernel of gaussianKernel2D; null is ignored.
void vlFree(void* p);

// size taps exp(-0.5 x^2 / sigma^2) for x = -size/2 .. , divided by their sum
// (single precision). Nothing for size < 1.
void gaussianTaps(float* taps, int size, float sigma);
// size taps trunc(exp(-0.5 x^2 / sigma^2) * scale); returns their sum.
int gaussianTaps(short* taps, int size, float sigma, int scale);

// Separable Gaussian blur of the full image, in place. Vertical taps: trunc(4
// sigmaY) rounded down to even + 3; horizontal: trunc(4 sigmaX) made odd; both
// 5..17. Only rows [ry, height - ry) and columns [rx, width - rx) are filtered,
// the frame is copied; a pass whose sigma is <= 0.4, or whose image has fewer
// than 2r + 1 rows (columns), is skipped (its radius counts as 0). Returns
// max(ry, rx); 0 at once when both sigmas are <= 0.4.
int gaussianBlur(GIMG<float>& img, float sigmaX, float sigmaY);

// Cross-shaped median (radius 1: 3 x 3 cross, else 5 x 5 cross) of the region
// of interest without its outer r pixels, in place; the outer r pixels keep
// their values. Ends with the region of interest reset to the full image.
// radius < 1 returns at once. Returns 1.
int medianCross(GIMG<short>& img, int radius);
