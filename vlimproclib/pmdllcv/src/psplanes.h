// Converters between the host layouts (psType 1, 3, 5, 6 RGB; 7, 8 gray) and
// the float containers.
//
// Scale s: 256 for the 8-bit layouts 1, 5, 7, 32768 for the 16-bit layouts 3,
// 6, 8; a float 1.0 stands for s. Channel c (R, G, B) is sample c of a pixel
// in layouts 1 and 3 and sample c + 1 in layouts 5 and 6, whose leading sample
// belongs to no channel and is never written.
//
// Reading with bias gives v * (1/s) + 0.49 * (1/s) (two single-precision
// steps), which puts the float inside the quantisation step of v, so that a
// write rounds back to v. Reading without bias gives v * (1/s). Writing first
// multiplies the caller's float image by s IN PLACE, then rounds to nearest
// (ties to even) with saturation to the sample type; 16-bit channel samples
// are then limited to 32768 (host white).
//
// Three planes: GIMG<float>* planes[3] = R, G, B, sized by planes[0]'s region
// of interest. Containers are addressed through their region of interest.
// Results: 1 = done, 0 = a layout the converter does not handle (nothing
// changed). The clipping readers also return 0, writing nothing, when (x, y)
// lies outside the source image or the part inside it is empty. Pointers and
// steps are not checked: the caller passes buffers holding the named regions.
#pragma once

#include <opencv2/core.hpp>

#include "vlutils/img.h"

// img.roiWidth x roiHeight pixels from host pixel (x, y), with bias. 1, 3, 5, 6.
int psToImg3(int psType, const void* data, int rowBytes, int x, int y, IMG3<float>& img);
// As psToImg3 for a source of srcWidth x srcHeight pixels: the part past the
// right or bottom edge is filled by repeating the last read row, then the last
// read column (the bottom-right corner takes the corner pixel). 1, 3.
int psToImg3Clip(int psType, const void* data, int rowBytes, int srcWidth, int srcHeight, int x, int y,
                 IMG3<float>& img);
// The same into three planes. 1, 3.
int psToPlanesClip(int psType, const void* data, int rowBytes, int srcWidth, int srcHeight, int x, int y,
                   GIMG<float>* planes[3]);
// The same without bias. 1, 3, 5, 6.
int psToPlanesClipUnbiased(int psType, const void* data, int rowBytes, int srcWidth, int srcHeight, int x,
                           int y, GIMG<float>* planes[3]);
// The planes' size from the first host pixel, with bias. 1, 3, 5, 6.
int psToPlanes(int psType, const void* data, int rowBytes, GIMG<float>* planes[3]);
// Makes each planes[k] a width x height GIMG<float> (a null entry gets a new
// one, one of another size is deleted and replaced; the caller owns them),
// then reads as psToPlanes from host pixel (x, y). The two unused integers are
// ignored. Returns 3, also for a layout psToPlanes does not handle.
int psToPlanesAt(int psType, const void* data, int rowBytes, int unused1, int unused2, int x, int y,
                 int width, int height, GIMG<float>* planes[3]);
// img's size from the first host pixel, with bias. 7, 8.
int psGrayToImg(int psType, const void* data, int rowBytes, GIMG<float>& img);
// Clipped as psToImg3Clip, without bias. 7, 8.
int psGrayToImgClipUnbiased(int psType, const void* data, int rowBytes, int srcWidth, int srcHeight, int x,
                            int y, GIMG<float>& img);

// Writers, from the first host pixel; each scales its source by s in place.
int img3ToPs(IMG3<float>& img, int psType, void* data, int rowBytes);
int planesToPs(GIMG<float>* planes[3], int psType, void* data, int rowBytes);
// Raw planes with their row steps in bytes.
int rawPlanesToPs(float* planes[3], const int steps[3], cv::Size size, int psType, void* data, int rowBytes);
// 7, 8.
int imgToPsGray(GIMG<float>& img, int psType, void* data, int rowBytes);
