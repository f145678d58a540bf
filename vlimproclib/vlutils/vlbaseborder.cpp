/*
 * Copies, replicates and fills border strips of images given as first pixel, byte step and size,
 * for every pixel type, through byte-level helpers. extendBytes replicates inner pixels outward,
 * copyRect copies one rectangle, and copySides copies four strips. The container overloads pass
 * region-of-interest pointers, and the templated wrappers derive the pixel size from the type and
 * channel count. The typed members therefore only choose a pixel size and reorder arguments.
 * copyExtend copies the overlap of two images and then extends it over the rest of the
 * destination.
 */
#include "vlutils/vlbaseborder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// The row offset is computed in ptrdiff_t so that y * step cannot overflow int on tall images.
char* rowAt(void* base, int step, int y) {
  return static_cast<char*>(base) + static_cast<ptrdiff_t>(y) * step;
}
const char* rowAt(const void* base, int step, int y) {
  return static_cast<const char*>(base) + static_cast<ptrdiff_t>(y) * step;
}

// The replication of every extendBorder member, on pixels of pix bytes.
void extendBytes(void* base, int step, int w, int h, int pix, int left, int top, int right, int bottom) {
  const size_t rowLen = static_cast<size_t>(w) * pix;
  for (int y = 0; y < top; ++y) std::memcpy(rowAt(base, step, y), rowAt(base, step, top), rowLen);
  // With bottom 0 the loop is empty; otherwise each of the last bottom rows takes row h - bottom -
  // 1 across the full width.
  for (int y = h - bottom; y < h; ++y)
    std::memcpy(rowAt(base, step, y), rowAt(base, step, h - bottom - 1), rowLen);
  // The column pass runs after both row passes and over every row, so it also overwrites the side
  // pixels of the copied top and bottom rows, and corners end up as the inner corner pixel. With w
  // 10, left 2 and right 3, columns 0-1 take column 2 and columns 7-9 take column 6.
  for (int y = 0; y < h; ++y) {
    char* p = rowAt(base, step, y);
    for (int x = 0; x < left; ++x) std::memcpy(p + x * pix, p + left * pix, pix);
    for (int x = w - right; x < w; ++x) std::memcpy(p + x * pix, p + (w - right - 1) * pix, pix);
  }
}

template <class T, int C>
void extendImg(IMG<T, C>& img, int left, int top, int right, int bottom) {
  // The pixel size is C * sizeof(T): 12 bytes for IMG3<float>, 1 for GIMG<unsigned char>.
  extendBytes(img.roi, img.step, img.roiWidth, img.roiHeight, static_cast<int>(C * sizeof(T)), left, top,
              right, bottom);
}

// Copies a w x h block of pix-byte pixels at (x, y) from src to dst.
void copyRect(const void* src, int srcStep, void* dst, int dstStep, int x, int y, int w, int h, int pix) {
  if (w <= 0 || h <= 0) return;
  for (int r = y; r < y + h; ++r)
    std::memcpy(rowAt(dst, dstStep, r) + static_cast<size_t>(x) * pix,
                rowAt(src, srcStep, r) + static_cast<size_t>(x) * pix, static_cast<size_t>(w) * pix);
}

// Top and bottom strips of edge rows, left and right strips of side columns.
void copySides(const void* src, int srcStep, void* dst, int dstStep, int w, int h, int pix, int side,
               int edge) {
  copyRect(src, srcStep, dst, dstStep, 0, 0, w, edge, pix);
  copyRect(src, srcStep, dst, dstStep, 0, h - edge, w, edge, pix);
  // The side strips span all rows and overlap the edge strips at the corners. The overlap is
  // copied twice from the same source, so the order of the four copies does not change the result.
  copyRect(src, srcStep, dst, dstStep, 0, 0, side, h, pix);
  copyRect(src, srcStep, dst, dstStep, w - side, 0, side, h, pix);
}

template <class T>
void copySidesImg(const GIMG<T>& src, GIMG<T>& dst, int side, int edge) {
  // The size comes from src's full width and height, while both pointers are regions of interest.
  copySides(src.roi, src.step, dst.roi, dst.step, src.width, src.height, sizeof(T), side, edge);
}

}  // namespace

void extendBorder(GIMG<unsigned char>& img, int l, int t, int r, int b) { extendImg(img, l, t, r, b); }
void extendBorder(GIMG<short>& img, int l, int t, int r, int b) { extendImg(img, l, t, r, b); }
void extendBorder(GIMG<unsigned short>& img, int l, int t, int r, int b) { extendImg(img, l, t, r, b); }
void extendBorder(GIMG<float>& img, int l, int t, int r, int b) { extendImg(img, l, t, r, b); }
void extendBorder(IMG3<float>& img, int l, int t, int r, int b) { extendImg(img, l, t, r, b); }

void extendBorder(float* data, int step, cv::Size size, int top, int bottom, int left, int right) {
  // The raw argument order (top, bottom, left, right) is mapped to extendBytes's (left, top,
  // right, bottom).
  extendBytes(data, step, size.width, size.height, sizeof(float), left, top, right, bottom);
}
void extendBorder(unsigned char* data, int step, cv::Size size, int top, int bottom, int left, int right) {
  extendBytes(data, step, size.width, size.height, 1, left, top, right, bottom);
}
void extendBorderC3(unsigned char* data, int step, cv::Size size, int top, int bottom, int left, int right) {
  extendBytes(data, step, size.width, size.height, 3, left, top, right, bottom);
}

void copyFrame(const GIMG<float>& src, GIMG<float>& dst, int top, int bottom, int left, int right) {
  const int w = src.width, h = src.height, pix = sizeof(float);
  if (top > 0) copyRect(src.roi, src.step, dst.roi, dst.step, 0, 0, w, top, pix);
  if (bottom > 0) copyRect(src.roi, src.step, dst.roi, dst.step, 0, h - bottom, w, bottom, pix);
  if (left > 0) copyRect(src.roi, src.step, dst.roi, dst.step, 0, 0, left, h, pix);
  if (right > 0) copyRect(src.roi, src.step, dst.roi, dst.step, w - right, 0, right, h, pix);
}

void copyFrame(const GIMG<unsigned short>& src, GIMG<unsigned short>& dst, int side, int edge) {
  copySidesImg(src, dst, side, edge);
}
void copyFrame(const GIMG<short>& src, GIMG<short>& dst, int side, int edge) {
  copySidesImg(src, dst, side, edge);
}
void copyFrame(const GIMG<unsigned char>& src, GIMG<unsigned char>& dst, int side, int edge) {
  copySidesImg(src, dst, side, edge);
}
void copyFrame(const short* src, int srcStep, short* dst, int dstStep, cv::Size size, int side, int edge) {
  copySides(src, srcStep, dst, dstStep, size.width, size.height, sizeof(short), side, edge);
}

void setFrame(GIMG<unsigned char>& img, unsigned char value, int side, int edge) {
  const int w = img.width, h = img.height;
  auto fill = [&](int x, int y, int fw, int fh) {
    if (fw <= 0 || fh <= 0) return;
    for (int r = y; r < y + fh; ++r) std::memset(rowAt(img.roi, img.step, r) + x, value, fw);
  };
  // With w 8, h 6, side 2 and edge 1, rows 0 and 5 are filled across, then columns 0-1 and 6-7 in
  // every row.
  fill(0, 0, w, edge);
  fill(0, h - edge, w, edge);
  fill(0, 0, side, h);
  fill(w - side, 0, side, h);
}

int copyExtend(const GIMG<float>& src, GIMG<float>& dst) {
  const int w = std::min(src.width, dst.width), h = std::min(src.height, dst.height);
  // An empty overlap leaves dst untouched.
  if (w <= 0 || h <= 0) return 1;
  copyRect(src.data, src.step, dst.data, dst.step, 0, 0, w, h, sizeof(float));
  // Works on data, not roi. With src 4 x 3 and dst 6 x 5, rows 3-4 copy row 2, then columns 4-5 of
  // every row copy column 3.
  extendBytes(dst.data, dst.step, dst.width, dst.height, sizeof(float), 0, 0, dst.width - w, dst.height - h);
  return 1;
}
