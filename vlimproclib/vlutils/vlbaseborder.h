// Border replication, frame copies and fills, and copying with edge
// extension, on the image containers and on raw row buffers (unit vlbase).
//
// Container members work on the region of interest unless stated otherwise;
// raw members on the whole buffer given by (first pixel, row step in bytes,
// size). Nothing checks that strips or widths fit inside the images: callers
// pass sizes that do.
#pragma once

#include <opencv2/core.hpp>

#include "vlutils/img.h"

// Replicates the inner region into the outer lines, in this order: rows
// 0..top-1 from row top, the last bottom rows from the row above them, then in
// every row the first left pixels from pixel left and the last right pixels
// from the pixel before them. Corners take the inner region's corner pixels.
// Whole pixels are copied. Container members take (left, top, right, bottom).
void extendBorder(GIMG<unsigned char>& img, int left, int top, int right, int bottom);
void extendBorder(GIMG<short>& img, int left, int top, int right, int bottom);
void extendBorder(GIMG<unsigned short>& img, int left, int top, int right, int bottom);
void extendBorder(GIMG<float>& img, int left, int top, int right, int bottom);
void extendBorder(IMG3<float>& img, int left, int top, int right, int bottom);
// Raw members take (top, bottom, left, right): one float, one byte, or three
// bytes per pixel.
void extendBorder(float* data, int step, cv::Size size, int top, int bottom, int left, int right);
void extendBorder(unsigned char* data, int step, cv::Size size, int top, int bottom, int left, int right);
void extendBorderC3(unsigned char* data, int step, cv::Size size, int top, int bottom, int left, int right);

// Copies the first top rows, the last bottom rows (all columns), the first left
// and the last right columns (all rows) of src into the same places of dst.
// Strips are measured on src's full width and height and start at each
// image's roi; a strip is copied only when its width is above 0.
void copyFrame(const GIMG<float>& src, GIMG<float>& dst, int top, int bottom, int left, int right);
// Copies the top and bottom strips of edge rows and the left and right strips
// of side columns, measured on src's full size.
void copyFrame(const GIMG<unsigned short>& src, GIMG<unsigned short>& dst, int side, int edge);
void copyFrame(const GIMG<short>& src, GIMG<short>& dst, int side, int edge);
void copyFrame(const GIMG<unsigned char>& src, GIMG<unsigned char>& dst, int side, int edge);
void copyFrame(const short* src, int srcStep, short* dst, int dstStep, cv::Size size, int side, int edge);
// Sets the same strips of img to value.
void setFrame(GIMG<unsigned char>& img, unsigned char value, int side, int edge);

// Copies the top-left min(widths) x min(heights) pixels of src into dst (full
// images); dst rows below take its last copied row, then dst columns to the
// right take each row's last copied pixel. Returns 1.
int copyExtend(const GIMG<float>& src, GIMG<float>& dst);
