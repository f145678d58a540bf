// Median and toggle filters on float planes, and the 16-bit signed medians
// they are made of (unit vlbase).
#pragma once

#include "vlutils/img.h"

// Median of the cross of radius r (r = 1: 5 samples of a 3 x 3 window; r = 2:
// 9 samples of a 5 x 5 window) centred on every pixel of a w x h region. src
// and dst point at the region's first pixel; src is read r pixels beyond the
// region on every side, so the caller keeps that frame readable.
void median16sCross(const short* src, int srcStep, short* dst, int dstStep, int w, int h, int r);
// Median of the (2r + 1) x (2r + 1) square centred on every pixel; src is read
// r pixels beyond the region.
void median16sSquare(const short* src, int srcStep, short* dst, int dstStep, int w, int h, int r);

// Median filter of count planes, plane i with radius[i], in place. Values are
// mapped from [lo, hi] onto the 16-bit signed range (scale 65435 / (hi - lo),
// centre (hi + lo) / 2, ties to even, saturating), filtered, and mapped back.
// Masks: r 1 -> 3 x 3 cross, 2 -> 5 x 5 cross, 3 and 4 -> square of 2r + 1,
// >= 5 -> square of 11. A frame of g = min(r, 5) pixels keeps its own values,
// quantised. A radius <= 0 leaves its plane bit-identical; hi == lo leaves
// every plane unchanged. All planes have plane 0's region size. Planes run in
// parallel; the temporaries are made before, so their error 102 leaves the
// call on the caller's thread. Returns 1.
int medianFilter(GIMG<float>* planes[], int count, float hi, float lo, const int radius[]);

// Toggle filter: n = min(n, 32) iterations of 3 x 3 dilation give A and of 3 x
// 3 erosion give B (each iteration rebuilds the one-pixel frame from its inner
// neighbour); every pixel then becomes whichever of A and B is nearer, a tie
// going to A. n <= 0, or a region narrower or lower than 3 pixels, leaves img
// unchanged. Returns 1.
int toggleFilter(GIMG<float>& img, int n);
