// Luminance, YUV and HLS conversion of float plane sets (unit vlbase).
#pragma once

#include "vlutils/img.h"

// Three planes of one size: R, G, B or Y, U, V.
struct PlaneSet {
  GIMG<float>* p0;
  GIMG<float>* p1;
  GIMG<float>* p2;
};

// out = r * 0.299 + g * 0.587 + b * 0.114 over out's region size.
void imgLuminance(GIMG<float>& r, GIMG<float>& g, GIMG<float>& b, GIMG<float>& out);
void imgLuminance(PlaneSet& rgb, GIMG<float>& out);

// The colour twists of matRGB2YUV / matYUV2RGB (plain false: with offsets) in
// place over plane 0's full width, height and step. Return 1.
int imgRGB2YUV(PlaneSet& planes, bool plain);
int imgYUV2RGB(PlaneSet& planes, bool plain);

// RGB <-> HLS in place, every plane in [0, 1] (H as a fraction of the full
// turn). The planes are interleaved over plane 0's full size and split back
// into each plane's region; imgHLS2RGB first limits every value to [0, 1].
// Return 1.
int imgRGB2HLS(GIMG<float>* planes[3]);
int imgHLS2RGB(GIMG<float>* planes[3]);
