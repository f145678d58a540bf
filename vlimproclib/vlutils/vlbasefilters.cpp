/*
 * Builds Gaussian taps and kernels, blurs float images with two one-dimensional passes, smooths
 * frame sequences over time, and runs the 16-bit cross median on a plane through median16sCross.
 * temporalFilterT overwrites each frame in place, so it keeps unfiltered copies of the two earlier
 * frames in a three-image ring. Kernel buffers come from malloc and are released with vlFree.
 */
#include "vlutils/vlbasefilters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vlutils/vlbasemedian.h"

namespace {

template <class T>
T* rowPtr(T* base, int step, int y) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(base) + static_cast<ptrdiff_t>(y) * step);
}
template <class T>
const T* rowPtr(const T* base, int step, int y) {
  return reinterpret_cast<const T*>(reinterpret_cast<const char*>(base) + static_cast<ptrdiff_t>(y) * step);
}

template <class T, int C>
void copyImage(const IMG<T, C>& src, IMG<T, C>& dst) {
  const size_t len = static_cast<size_t>(src.width) * C * sizeof(T);
  for (int y = 0; y < src.height; ++y) std::memcpy(dst.row(y), src.row(y), len);
}

// dst += src * k over the full image.
template <class T, int C>
void addScaled(IMG<T, C>& dst, const IMG<T, C>& src, float k) {
  const int n = src.width * C;
  for (int y = 0; y < src.height; ++y) {
    T* d = dst.row(y);
    const T* s = src.row(y);
    for (int x = 0; x < n; ++x) d[x] += s[x] * k;
  }
}

template <class T, int C, class Img>
int temporalFilterT(Img* frames[], int count, const TemporalWeights& w) {
  // Frames 0, 1, count-2 and count-1 are never filtered: with fewer than five
  // frames nothing is, and nothing is read either.
  if (count < 5) return 0;
  const int width = frames[0]->width, height = frames[0]->height;
  Img r0(width, height), r1(width, height), r2(width, height);
  Img* ring[3] = {&r0, &r1, &r2};
  copyImage<T, C>(*frames[0], r0);
  copyImage<T, C>(*frames[1], r1);
  for (int i = 2; i <= count - 3; ++i) {
    Img& f = *frames[i];
    // Copied before scaling, so the slot holds frame i unfiltered. For i = 2 the slot is ring[2]
    // and the reads use ring[0] and ring[1], the copies of frames 0 and 1; at i = 3 ring[0] is
    // reused, frame 0 no longer being needed. Frames i + 1 and i + 2 are not filtered yet and are
    // read directly.
    copyImage<T, C>(f, *ring[i % 3]);  // unfiltered frame i, read as i-2 and i-1 later
    for (int y = 0; y < height; ++y) {
      T* d = f.row(y);
      for (int x = 0; x < width * C; ++x) d[x] *= w.w[2];
    }
    addScaled<T, C>(f, *ring[(i - 2) % 3], w.w[0]);
    addScaled<T, C>(f, *ring[(i - 1) % 3], w.w[1]);
    addScaled<T, C>(f, *frames[i + 1], w.w[3]);
    addScaled<T, C>(f, *frames[i + 2], w.w[4]);
  }
  return 0;
}

// Normalised taps exp(-0.5 (k - r)^2 / sigma^2), k = 0 .. n-1, r = n / 2.
std::vector<float> normalisedTaps(int n, float sigma) {
  std::vector<float> t(n);
  // For n = 5, r = 2 and the taps peak at index 2; dividing by the sum makes them add up to 1.
  const int r = n / 2;
  float sum = 0.0f;
  for (int k = 0; k < n; ++k) {
    const float d = static_cast<float>(k - r);
    t[k] = std::exp(-0.5f * d * d / (sigma * sigma));
    sum += t[k];
  }
  for (float& v : t) v /= sum;
  return t;
}

// Keeps every tap count between 5 and 17, e.g. 3 becomes 5 and 21 becomes 17.
int clampTaps(int n) { return std::min(17, std::max(5, n)); }

template <class T>
T* allocKernel(int size) {
  const size_t n = size > 0 ? static_cast<size_t>(size) * size : 0;
  // At least one element is requested, so size 0 still gets a buffer to free; a failed malloc
  // throws the integer 108.
  T* p = static_cast<T*>(std::malloc(std::max<size_t>(n, 1) * sizeof(T)));
  if (!p) throw 108;
  return p;
}

// exp(-0.5 ((j - c)^2 + (i - c)^2) / v) with c = size * 0.5 - 0.5, in float.
float gauss2D(int i, int j, int size, float v) {
  // c is the kernel centre, 2 for size 5 and 1.5 for size 4, so an even kernel has no single peak.
  const float c = static_cast<float>(size) * 0.5f - 0.5f;
  const float di = static_cast<float>(i) - c, dj = static_cast<float>(j) - c;
  return std::exp(-0.5f * (dj * dj + di * di) / v);
}

}  // namespace

int temporalFilter(GIMG<float>* frames[], int count, const TemporalWeights& w) {
  return temporalFilterT<float, 1>(frames, count, w);
}
int temporalFilter(IMG3<float>* frames[], int count, const TemporalWeights& w) {
  return temporalFilterT<float, 3>(frames, count, w);
}

unsigned char* gaussianKernel2D(float v, int size) {
  unsigned char* k = allocKernel<unsigned char>(size);
  for (int i = 0; i < size; ++i)
    for (int j = 0; j < size; ++j)
      k[i * size + j] = static_cast<unsigned char>(gauss2D(i, j, size, v) * 255.0f);
  return k;
}

int* gaussianKernel2D(float v, int size, int scale) {
  int* k = allocKernel<int>(size);
  for (int i = 0; i < size; ++i)
    for (int j = 0; j < size; ++j)
      k[i * size + j] = static_cast<int>((gauss2D(i, j, size, v) - 1.0f) * static_cast<float>(scale));
  return k;
}

void vlFree(void* p) { std::free(p); }

void gaussianTaps(float* taps, int size, float sigma) {
  if (size < 1) return;
  const std::vector<float> t = normalisedTaps(size, sigma);
  std::copy(t.begin(), t.end(), taps);
}

int gaussianTaps(short* taps, int size, float sigma, int scale) {
  int sum = 0;
  const int r = size / 2;
  for (int k = 0; k < size; ++k) {
    const float d = static_cast<float>(k - r);
    // Truncated and not normalised; the returned sum lets the caller divide by it.
    taps[k] = static_cast<short>(std::exp(-0.5f * d * d / (sigma * sigma)) * static_cast<float>(scale));
    sum += taps[k];
  }
  return sum;
}

int gaussianBlur(GIMG<float>& img, float sigmaX, float sigmaY) {
  if (sigmaX <= 0.4f && sigmaY <= 0.4f) return 0;
  const int w = img.width, h = img.height;
  GIMG<float> tmp(w, h);
  // Vertical pass into tmp. A pass needs at least one filtered line; on a
  // smaller image it is skipped rather than read past the frame.
  int ry = 0;
  std::vector<float> ky;
  if (sigmaY > 0.4f) {
    // sigmaY 1.5: trunc(6) is already even, plus 3 gives 9 taps and ry 4. An image of 7 rows is
    // too low for 9 taps, so ry drops to 0 and the pass only copies.
    ky = normalisedTaps(clampTaps(static_cast<int>(4.0f * sigmaY) / 2 * 2 + 3), sigmaY);
    ry = static_cast<int>(ky.size()) / 2;
    if (h < 2 * ry + 1) ry = 0;
  }
  for (int y = 0; y < h; ++y) {
    float* d = tmp.row(y);
    if (ry == 0 || y < ry || y >= h - ry) {
      std::memcpy(d, img.row(y), sizeof(float) * w);
      continue;
    }
    std::fill(d, d + w, 0.0f);
    for (int k = 0; k <= 2 * ry; ++k) {
      const float* s = img.row(y - ry + k);
      for (int x = 0; x < w; ++x) d[x] += ky[k] * s[x];
    }
  }
  // Horizontal pass back into img.
  int rx = 0;
  std::vector<float> kx;
  if (sigmaX > 0.4f) {
    const int g = static_cast<int>(4.0f * sigmaX);
    // sigmaX 1.5 gives g 6, made odd as 7, so rx 3; sigmaX 2 gives 8, then 9 taps and rx 4.
    kx = normalisedTaps(clampTaps(g % 2 ? g : g + 1), sigmaX);
    rx = static_cast<int>(kx.size()) / 2;
    if (w < 2 * rx + 1) rx = 0;
  }
  for (int y = 0; y < h; ++y) {
    const float* s = tmp.row(y);
    float* d = img.row(y);
    for (int x = 0; x < w; ++x) {
      if (rx == 0 || x < rx || x >= w - rx) {
        d[x] = s[x];
        continue;
      }
      float acc = 0.0f;
      for (int k = 0; k <= 2 * rx; ++k) acc += kx[k] * s[x - rx + k];
      d[x] = acc;
    }
  }
  return std::max(ry, rx);
}

int medianCross(GIMG<short>& img, int radius) {
  if (radius < 1) return 1;
  // Every radius above 1 uses the 5 x 5 cross.
  const int r = radius == 1 ? 1 : 2;
  // w and h leave out r pixels on each side, the frame the median reads beyond its block; a region
  // of 2r or fewer pixels in either direction is not filtered, yet the region of interest is still
  // reset.
  const int w = img.roiWidth - 2 * r, h = img.roiHeight - 2 * r;
  if (w > 0 && h > 0) {
    GIMG<short> tmp(img.roiWidth, img.roiHeight);
    img.offsetROI(r, r);
    tmp.offsetROI(r, r);
    median16sCross(img.roi, img.step, tmp.roi, tmp.step, w, h, r);
    // Only the filtered interior is copied back; tmp's frame is never written.
    for (int y = 0; y < h; ++y)
      std::memcpy(rowPtr(img.roi, img.step, y), rowPtr(tmp.roi, tmp.step, y), sizeof(short) * w);
  }
  img.resetROI();
  return 1;
}
