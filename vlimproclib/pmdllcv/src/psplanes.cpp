/*
 * Moves pixels between host buffers and float images one channel at a time. Each entry point first
 * maps psType to a Layout (sample width, pixel size, first channel sample, scale), returning 0 for
 * codes it does not handle. readChannel and writeChannel then walk one channel of w x h pixels.
 * FloatView hides whether the float side is an interleaved IMG3 or a single GIMG plane. The
 * clipping readers trim the region with clipPart and fill the rest with extendBorder. Readers and
 * writers set the float container's status to 0 after touching it.
 */
#include "pmdllcv/src/psplanes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "vlutils/vlbaseborder.h"

namespace {

struct Layout {
  bool is16;
  int pix;    // bytes per pixel
  int first;  // sample of channel 0
  // s is the host value that a float 1.0 stands for.
  float s;
};

bool rgbLayout(int psType, Layout& l) {
  switch (psType) {
    case 1:
      l = {false, 3, 0, 256.0f};
      return true;
    case 3:
      l = {true, 6, 0, 32768.0f};
      return true;
    case 5:
      l = {false, 4, 1, 256.0f};
      return true;
    case 6:
      l = {true, 8, 1, 32768.0f};
      return true;
    default:
      return false;
  }
}

// Only 1 and 3, the layouts without a leading sample; the && keeps rgbLayout from filling l for 5
// and 6.
bool plainRgbLayout(int psType, Layout& l) { return (psType == 1 || psType == 3) && rgbLayout(psType, l); }

bool grayLayout(int psType, Layout& l) {
  switch (psType) {
    case 7:
      l = {false, 1, 0, 256.0f};
      return true;
    case 8:
      l = {true, 2, 0, 32768.0f};
      return true;
    default:
      return false;
  }
}

// A float destination or source: sample (x, y) of the channel at
// p + y * step bytes + x * pix floats.
struct FloatView {
  float* p;
  int step;
  int pix;
  // step is in bytes and pix in floats; for an IMG3 channel 2 view, at(4, 1) is roi + 2 floats +
  // step bytes + 12 floats.
  float* at(int x, int y) const {
    return reinterpret_cast<float*>(reinterpret_cast<char*>(p) + static_cast<ptrdiff_t>(y) * step) +
           static_cast<ptrdiff_t>(x) * pix;
  }
};

FloatView viewOf(GIMG<float>& img) { return {img.roi, img.step, 1}; }
// Offsetting roi by c and striding by 3 selects one channel of the interleaved image.
FloatView viewOf(IMG3<float>& img, int c) { return {img.roi + c, img.step, 3}; }

// Reads channel c (or the gray sample) of w x h host pixels from (x, y).
template <class T>
void readChannelT(const Layout& l, const void* data, int rowBytes, int x, int y, int w, int h, int c,
                  const FloatView& dst, bool bias) {
  // With s = 256 and bias, v = 10 reads as 10/256 + 0.49/256; a write multiplies back to 10.49,
  // which rounds to 10.
  const float inv = 1.0f / l.s;
  const float b = 0.49f * inv;
  // Stride in samples, not bytes; layout 6 gives 8 / 2 = 4.
  const int stride = l.pix / static_cast<int>(sizeof(T));
  for (int r = 0; r < h; ++r) {
    const T* s = reinterpret_cast<const T*>(static_cast<const char*>(data) +
                                            static_cast<ptrdiff_t>(y + r) * rowBytes) +
                 static_cast<ptrdiff_t>(x) * stride + l.first + c;
    // The destination is indexed from its own origin, while the source starts at host pixel (x,
    // y).
    float* d = dst.at(0, r);
    for (int i = 0; i < w; ++i) {
      float f = static_cast<float>(s[static_cast<ptrdiff_t>(i) * stride]) * inv;
      if (bias) f = f + b;
      d[static_cast<ptrdiff_t>(i) * dst.pix] = f;
    }
  }
}

void readChannel(const Layout& l, const void* data, int rowBytes, int x, int y, int w, int h, int c,
                 const FloatView& dst, bool bias) {
  if (l.is16)
    readChannelT<uint16_t>(l, data, rowBytes, x, y, w, h, c, dst, bias);
  else
    readChannelT<uint8_t>(l, data, rowBytes, x, y, w, h, c, dst, bias);
}

// Rounds to nearest, ties to even, saturating to [0, maxv] (NaN gives 0).
// Adding and taking away 1.5 x 2^23 leaves no fraction bits for values below
// 2^22, and the default rounding mode rounds ties to even.
inline float quantise(float v, float maxv) {
  // NaN fails the comparison and becomes 0 before the add. With the constant, 2.5 becomes
  // 12582914.5, rounds to 12582914, and subtracting gives 2.0, while 3.5 gives 4.0.
  v = v > 0.0f ? v : 0.0f;
  v = v < maxv ? v : maxv;
  return (v + 12582912.0f) - 12582912.0f;
}

// Multiplies the source channel by s in place, then writes it into channel c
// of w x h host pixels from the first one.
template <class T>
void writeChannelT(const Layout& l, const FloatView& src, int w, int h, int c, void* data, int rowBytes) {
  // 16-bit samples stop at 32768, host white, not at 65535; 8-bit ones at 255.
  const float maxv = l.is16 ? 32768.0f : 255.0f;
  const int stride = l.pix / static_cast<int>(sizeof(T));
  for (int r = 0; r < h; ++r) {
    float* s = src.at(0, r);
    T* d =
        reinterpret_cast<T*>(static_cast<char*>(data) + static_cast<ptrdiff_t>(r) * rowBytes) + l.first + c;
    for (int i = 0; i < w; ++i) {
      float& f = s[static_cast<ptrdiff_t>(i) * src.pix];
      // f is a reference, so the caller's float image keeps the host-scale value; writing the same
      // image again would scale it twice.
      f *= l.s;
      d[static_cast<ptrdiff_t>(i) * stride] = static_cast<T>(quantise(f, maxv));
    }
  }
}

void writeChannel(const Layout& l, const FloatView& src, int w, int h, int c, void* data, int rowBytes) {
  if (l.is16)
    writeChannelT<uint16_t>(l, src, w, h, c, data, rowBytes);
  else
    writeChannelT<uint8_t>(l, src, w, h, c, data, rowBytes);
}

// The part of a w x h region at (x, y) inside a srcW x srcH image; false when
// the region starts outside the image or the part is empty.
bool clipPart(int srcW, int srcH, int x, int y, int w, int h, int& pw, int& ph) {
  // A negative start is refused rather than clipped. With srcW 100, x 90 and w 32, pw becomes 10.
  if (x < 0 || y < 0 || x >= srcW || y >= srcH) return false;
  pw = std::min(w, srcW - x);
  ph = std::min(h, srcH - y);
  return pw > 0 && ph > 0;
}

int readPlanesClip(const Layout& l, const void* data, int rowBytes, int srcW, int srcH, int x, int y,
                   GIMG<float>* planes[3], bool bias) {
  // All three planes are taken to have planes[0]'s region size.
  const int w = planes[0]->roiWidth, h = planes[0]->roiHeight;
  int pw, ph;
  if (!clipPart(srcW, srcH, x, y, w, h, pw, ph)) return 0;
  for (int c = 0; c < 3; ++c) {
    readChannel(l, data, rowBytes, x, y, pw, ph, c, viewOf(*planes[c]), bias);
    // The part read sits at the plane's top-left, so only the right and bottom shortfalls, w - pw
    // and h - ph, are filled.
    extendBorder(*planes[c], 0, 0, w - pw, h - ph);
    planes[c]->status = 0;
  }
  return 1;
}

}  // namespace

int psToImg3(int psType, const void* data, int rowBytes, int x, int y, IMG3<float>& img) {
  Layout l;
  // No clipping: the caller guarantees the whole region lies inside the buffer.
  if (!rgbLayout(psType, l)) return 0;
  for (int c = 0; c < 3; ++c)
    readChannel(l, data, rowBytes, x, y, img.roiWidth, img.roiHeight, c, viewOf(img, c), true);
  img.status = 0;
  return 1;
}

int psToImg3Clip(int psType, const void* data, int rowBytes, int srcWidth, int srcHeight, int x, int y,
                 IMG3<float>& img) {
  Layout l;
  if (!plainRgbLayout(psType, l)) return 0;
  const int w = img.roiWidth, h = img.roiHeight;
  int pw, ph;
  if (!clipPart(srcWidth, srcHeight, x, y, w, h, pw, ph)) return 0;
  for (int c = 0; c < 3; ++c) readChannel(l, data, rowBytes, x, y, pw, ph, c, viewOf(img, c), true);
  // One extendBorder call covers all three interleaved channels.
  extendBorder(img, 0, 0, w - pw, h - ph);
  img.status = 0;
  return 1;
}

int psToPlanesClip(int psType, const void* data, int rowBytes, int srcWidth, int srcHeight, int x, int y,
                   GIMG<float>* planes[3]) {
  Layout l;
  if (!plainRgbLayout(psType, l)) return 0;
  return readPlanesClip(l, data, rowBytes, srcWidth, srcHeight, x, y, planes, true);
}

int psToPlanesClipUnbiased(int psType, const void* data, int rowBytes, int srcWidth, int srcHeight, int x,
                           int y, GIMG<float>* planes[3]) {
  Layout l;
  if (!rgbLayout(psType, l)) return 0;
  return readPlanesClip(l, data, rowBytes, srcWidth, srcHeight, x, y, planes, false);
}

int psToPlanes(int psType, const void* data, int rowBytes, GIMG<float>* planes[3]) {
  Layout l;
  if (!rgbLayout(psType, l)) return 0;
  const int w = planes[0]->roiWidth, h = planes[0]->roiHeight;
  for (int c = 0; c < 3; ++c) {
    readChannel(l, data, rowBytes, 0, 0, w, h, c, viewOf(*planes[c]), true);
    planes[c]->status = 0;
  }
  return 1;
}

int psToPlanesAt(int psType, const void* data, int rowBytes, int, int, int x, int y, int width, int height,
                 GIMG<float>* planes[3]) {
  for (int c = 0; c < 3; ++c) {
    // The size test uses the full width and height, not the region of interest; a deleted plane is
    // replaced with a new one on the next line.
    if (planes[c] && (planes[c]->width != width || planes[c]->height != height)) {
      delete planes[c];
      planes[c] = nullptr;
    }
    if (!planes[c]) planes[c] = new GIMG<float>(width, height);
  }
  Layout l;
  if (rgbLayout(psType, l)) {
    // psToPlanes always starts at the buffer's first pixel, so the (x, y) offset is applied here
    // by the layout's pixel size. For an unhandled layout the planes are still made, but nothing
    // is read.
    const void* at = static_cast<const char*>(data) + static_cast<ptrdiff_t>(y) * rowBytes +
                     static_cast<ptrdiff_t>(x) * l.pix;
    psToPlanes(psType, at, rowBytes, planes);
  }
  // The result does not tell whether anything was read.
  return 3;
}

int psGrayToImg(int psType, const void* data, int rowBytes, GIMG<float>& img) {
  Layout l;
  if (!grayLayout(psType, l)) return 0;
  readChannel(l, data, rowBytes, 0, 0, img.roiWidth, img.roiHeight, 0, viewOf(img), true);
  img.status = 0;
  return 1;
}

int psGrayToImgClipUnbiased(int psType, const void* data, int rowBytes, int srcWidth, int srcHeight, int x,
                            int y, GIMG<float>& img) {
  Layout l;
  if (!grayLayout(psType, l)) return 0;
  const int w = img.roiWidth, h = img.roiHeight;
  int pw, ph;
  if (!clipPart(srcWidth, srcHeight, x, y, w, h, pw, ph)) return 0;
  // Gray reads use channel 0, the only sample of layouts 7 and 8.
  readChannel(l, data, rowBytes, x, y, pw, ph, 0, viewOf(img), false);
  extendBorder(img, 0, 0, w - pw, h - ph);
  img.status = 0;
  return 1;
}

int img3ToPs(IMG3<float>& img, int psType, void* data, int rowBytes) {
  Layout l;
  if (!rgbLayout(psType, l)) return 0;
  // Each channel pass scales and quantises its own channel of img in place.
  for (int c = 0; c < 3; ++c) writeChannel(l, viewOf(img, c), img.roiWidth, img.roiHeight, c, data, rowBytes);
  img.status = 0;
  return 1;
}

int planesToPs(GIMG<float>* planes[3], int psType, void* data, int rowBytes) {
  Layout l;
  if (!rgbLayout(psType, l)) return 0;
  const int w = planes[0]->roiWidth, h = planes[0]->roiHeight;
  for (int c = 0; c < 3; ++c) {
    writeChannel(l, viewOf(*planes[c]), w, h, c, data, rowBytes);
    planes[c]->status = 0;
  }
  return 1;
}

int rawPlanesToPs(float* planes[3], const int steps[3], cv::Size size, int psType, void* data, int rowBytes) {
  Layout l;
  if (!rgbLayout(psType, l)) return 0;
  for (int c = 0; c < 3; ++c)
    writeChannel(l, FloatView{planes[c], steps[c], 1}, size.width, size.height, c, data, rowBytes);
  return 1;
}

int imgToPsGray(GIMG<float>& img, int psType, void* data, int rowBytes) {
  Layout l;
  if (!grayLayout(psType, l)) return 0;
  writeChannel(l, viewOf(img), img.roiWidth, img.roiHeight, 0, data, rowBytes);
  img.status = 0;
  return 1;
}
