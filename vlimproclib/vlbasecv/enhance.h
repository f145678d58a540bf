// Small helpers shared by the deblur algorithms: Gaussian taps, frame copy
// and constant-weight blending.
#pragma once

#include <opencv2/core.hpp>

// Fills size taps of a Gaussian of the given sigma centred on tap size/2 and
// normalises them to sum 1. size must be odd and positive, otherwise the text
// "gaussian1D - (s2*2+1 != size)" is thrown.
void gaussian1D(float* taps, int size, float sigma);

// Integer taps scaled so that the centre tap is 4096: trunc(g * 4096 + 0.49).
// *sum receives their sum (the taps are not normalised). Same size rule and
// text as the float form.
void gaussian1D(int* taps, int* sum, int size, float sigma);

// Copies the first top rows, the last bottom rows, the first left columns and
// the last right columns of src into the same places of dst (each strip taken
// at src's edges and put at dst's edges). Nothing is checked: the strips must
// lie inside both images and the types must match.
void copyBorder(const cv::Mat& src, cv::Mat& dst, int top, int bottom, int left, int right);

// dst = src * a + dst * (1 - a) with a = alpha limited to [0, 1], in place in
// dst, over src's rows and columns (dst at least as large). CV_8UC1 truncates
// the float result toward zero; CV_32FC1 keeps it. Both images must be of the
// same one of these two types, otherwise the text
// "alphaBlend - image type not supported" is thrown; a dst with fewer rows or
// columns than src throws "alphaBlend - dst smaller than src".
void alphaBlend(const cv::Mat& src, cv::Mat& dst, float alpha);
