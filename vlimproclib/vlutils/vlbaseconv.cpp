/*
 * Moves image data between interleaved host RGB rows and 16-bit signed planes, converts between
 * RGB and YUV either while copying or in place, flips the sign bit of 16-bit buffers and carries
 * noise deviations through the YUV matrix. Host rows are always read or written from row 0, column
 * 0, while most plane accesses are shifted by the offset from centred, so a smaller host image
 * lands in the middle of larger planes. Every per-row loop runs through forRows, which decides by
 * region size whether an OpenMP team is woken.
 */
#include "vlutils/vlbaseconv.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "vlutils/vlbaseborder.h"

namespace {

// Region and placement of a conversion.
struct Region {
  // Size of the converted block (w, h) and its top-left offset (ox, oy) inside the planes' region
  // of interest.
  int w, h, ox, oy;
};

// Clips the block to the first plane and centres it; planes 100 x 80 and a 120 x 60 host image
// give w 100, h 60, ox 0, oy 10.
Region centred(const GIMG<short>& p, int width, int height) {
  const int w = std::min(width, p.roiWidth), h = std::min(height, p.roiHeight);
  return {w, h, (p.roiWidth - w) / 2, (p.roiHeight - h) / 2};
}

// step is in bytes, so the row is reached through a char pointer; the ptrdiff_t cast keeps y *
// step from overflowing int on large planes.
short* planeRow(GIMG<short>* p, int y) {
  return reinterpret_cast<short*>(reinterpret_cast<char*>(p->roi) + static_cast<ptrdiff_t>(y) * p->step);
}
template <class T>
T* hostRow(void* data, int rowBytes, int y) {
  return reinterpret_cast<T*>(static_cast<char*>(data) + static_cast<ptrdiff_t>(y) * rowBytes);
}
template <class T>
const T* hostRow(const void* data, int rowBytes, int y) {
  return reinterpret_cast<const T*>(static_cast<const char*>(data) + static_cast<ptrdiff_t>(y) * rowBytes);
}

// Truncation toward zero, saturated: host white (32768) must not wrap to the
// most negative sample.
short truncStore(float v) {
  // NaN fails v == v and is stored as 0; otherwise the clamp comes before the cast, so the
  // float-to-short conversion, which truncates toward zero (-1.7 gives -1), is always in range.
  if (!(v == v)) return 0;
  return static_cast<short>(std::min(std::max(v, -32768.0f), 32767.0f));
}

struct Yuv {
  float y, u, v;
};
Yuv toYuv(float r, float g, float b) {
  const float x = 0.299f * r + 0.587f * g + 0.114f * b;
  return {x, 0.492f * (b - x), 0.877f * (r - x)};
}
void toRgb(float y, float u, float v, float rgb[3]) {
  rgb[0] = y + 1.14f * v;
  rgb[1] = y - 0.394f * u - 0.581f * v;
  rgb[2] = y + 2.032f * u;
}

// Runs f(y) for the rows 0..h-1 of w pixels, in parallel when the region is
// large enough to be worth waking a team.
template <class F>
void forRows(int h, int w, F f) {
  // The product is taken in long long so large sizes cannot overflow; 1 << 16 pixels, e.g. exactly
  // 256 x 256, is the smallest region that gets a team.
  const bool team = static_cast<long long>(h) * w >= (1 << 16);
#pragma omp parallel for schedule(static) if (team)
  for (int y = 0; y < h; ++y) f(y);
}

}  // namespace

// Each plane takes one channel of the interleaved triplet at 3 * x + k. 8-bit 255 becomes 32640;
// 16-bit values above 32767, e.g. 40000, saturate to 32767 so they stay positive in a short.
int vlRGBPSToP3(bool is16bit, const void* data, int rowBytes, int width, int height, GIMG<short>* planes[3]) {
  const Region g = centred(*planes[0], width, height);
  forRows(g.h, g.w, [&](int y) {
    short* d[3];
    for (int k = 0; k < 3; ++k) d[k] = planeRow(planes[k], g.oy + y) + g.ox;
    for (int x = 0; x < g.w; ++x)
      for (int k = 0; k < 3; ++k) {
        if (is16bit)
          d[k][x] = static_cast<short>(std::min<int>(hostRow<uint16_t>(data, rowBytes, y)[3 * x + k], 32767));
        else
          d[k][x] = static_cast<short>(hostRow<uint8_t>(data, rowBytes, y)[3 * x + k] * 128);
      }
  });
  return 1;
}

// Negative plane samples become 0 first; 8-bit output then divides by 128 with the shift, so 32640
// gives 255 and anything from 0 to 127 gives 0.
int vlRGBP3ToPS(GIMG<short>* planes[3], bool is16bit, void* data, int rowBytes, int width, int height) {
  const Region g = centred(*planes[0], width, height);
  forRows(g.h, g.w, [&](int y) {
    for (int k = 0; k < 3; ++k) {
      const short* s = planeRow(planes[k], g.oy + y) + g.ox;
      for (int x = 0; x < g.w; ++x) {
        const int v = std::max<int>(0, s[x]);
        if (is16bit)
          hostRow<uint16_t>(data, rowBytes, y)[3 * x + k] = static_cast<uint16_t>(v);
        else
          hostRow<uint8_t>(data, rowBytes, y)[3 * x + k] = static_cast<uint8_t>(v >> 7);
      }
    }
  });
  return 1;
}

int vlPSGet1Ch(bool is16bit, const void* data, int rowBytes, int width, int height, GIMG<short>* plane,
               int channel) {
  // The channel is clamped to 0..2, so -1 reads red and 5 reads blue; the plane is filled from its
  // top-left, not centred.
  const int c = std::min(std::max(channel, 0), 2);
  const int w = std::min(width, plane->roiWidth), h = std::min(height, plane->roiHeight);
  forRows(h, w, [&](int y) {
    short* d = planeRow(plane, y);
    for (int x = 0; x < w; ++x) {
      if (is16bit)
        d[x] = static_cast<short>(std::min<int>(hostRow<uint16_t>(data, rowBytes, y)[3 * x + c], 32767));
      else
        d[x] = static_cast<short>(hostRow<uint8_t>(data, rowBytes, y)[3 * x + c] * 127);
    }
  });
  return 1;
}

int vlPSSet1Ch(bool is16bit, void* data, int rowBytes, int width, int height, GIMG<short>* plane,
               int channel) {
  const int c = std::min(std::max(channel, 0), 2);
  const int w = std::min(width, plane->roiWidth), h = std::min(height, plane->roiHeight);
  forRows(h, w, [&](int y) {
    const short* s = planeRow(plane, y);
    for (int x = 0; x < w; ++x) {
      const int v = std::max<int>(0, s[x]);
      if (is16bit)
        hostRow<uint16_t>(data, rowBytes, y)[3 * x + c] = static_cast<uint16_t>(v);
      else  // planes above 32511 (e.g. white 32767) would not fit a byte
        hostRow<uint8_t>(data, rowBytes, y)[3 * x + c] = static_cast<uint8_t>(std::min(255, v / 127));
    }
  });
  return 1;
}

namespace {

template <class T, class F>
void rgbToPlanes(const T* data, int rowBytes, const Region& g, GIMG<short>* planes[3], F store) {
  forRows(g.h, g.w, [&](int y) {
    const T* s = hostRow<T>(data, rowBytes, y);
    short* d[3];
    for (int k = 0; k < 3; ++k) d[k] = planeRow(planes[k], g.oy + y) + g.ox;
    for (int x = 0; x < g.w; ++x)
      store(static_cast<float>(s[3 * x]), static_cast<float>(s[3 * x + 1]), static_cast<float>(s[3 * x + 2]),
            d, x);
  });
}

template <class T>
void planesToRgb(GIMG<short>* planes[3], T* data, int rowBytes, const Region& g, float div, float maxv) {
  forRows(g.h, g.w, [&](int y) {
    T* d = hostRow<T>(data, rowBytes, y);
    const short* s[3];
    for (int k = 0; k < 3; ++k) s[k] = planeRow(planes[k], g.oy + y) + g.ox;
    for (int x = 0; x < g.w; ++x) {
      float rgb[3];
      toRgb(s[0][x] / div, s[1][x] / div, s[2][x] / div, rgb);
      for (int k = 0; k < 3; ++k) d[3 * x + k] = static_cast<T>(std::min(std::max(rgb[k], 0.0f), maxv));
    }
  });
}

}  // namespace

int vlRGBToYUV(const unsigned char* data, int rowBytes, int width, int height, GIMG<short>* planes[3]) {
  const Region g = centred(*planes[0], width, height);
  rgbToPlanes(data, rowBytes, g, planes, [](float r, float gr, float b, short* d[3], int x) {
    // The plain matrix with every output times 128: 62.976 is 0.492 * 128 and 112.256 is 0.877 *
    // 128. White 255, 255, 255 gives Y 32640, U 0, V 0.
    const float xb = 0.299f * r + 0.587f * gr + 0.114f * b;
    d[0][x] = truncStore(xb * 128.0f);
    d[1][x] = truncStore((b - xb) * 62.976f);
    d[2][x] = truncStore((r - xb) * 112.256f);
  });
  // The margins passed are left ox, top oy, and what remains right and bottom; planes 101 wide and
  // a 90-wide image give 5 left and 6 right. Skipped when no pixel was written, as there is
  // nothing to repeat.
  if (g.w > 0 && g.h > 0)
    for (int k = 0; k < 3; ++k)
      extendBorder(*planes[k], g.ox, g.oy, planes[k]->roiWidth - g.ox - g.w,
                   planes[k]->roiHeight - g.oy - g.h);
  return 1;
}

// 16-bit input goes through the matrix unscaled, and unlike the 8-bit overload the margins are not
// touched.
int vlRGBToYUV(const unsigned short* data, int rowBytes, int width, int height, GIMG<short>* planes[3]) {
  const Region g = centred(*planes[0], width, height);
  rgbToPlanes(data, rowBytes, g, planes, [](float r, float gr, float b, short* d[3], int x) {
    const Yuv c = toYuv(r, gr, b);
    d[0][x] = truncStore(c.y);
    d[1][x] = truncStore(c.u);
    d[2][x] = truncStore(c.v);
  });
  return 1;
}

int vlYUVToRGB(GIMG<short>* planes[3], unsigned char* data, int rowBytes, int width, int height) {
  planesToRgb(planes, data, rowBytes, centred(*planes[0], width, height), 128.0f, 255.0f);
  return 1;
}

int vlYUVToRGB(GIMG<short>* planes[3], unsigned short* data, int rowBytes, int width, int height) {
  planesToRgb(planes, data, rowBytes, centred(*planes[0], width, height), 1.0f, 32767.0f);
  return 1;
}

// All three samples of a pixel are read into c before any is overwritten, so a new Y never feeds
// the U or V of the same pixel; toRgb below uses a separate buffer for the same reason.
int vlP3RGB2YUV(GIMG<short>* planes[3]) {
  const int w = planes[0]->roiWidth;
  forRows(planes[0]->roiHeight, w, [&](int y) {
    short* p[3];
    for (int k = 0; k < 3; ++k) p[k] = planeRow(planes[k], y);
    for (int x = 0; x < w; ++x) {
      const Yuv c = toYuv(p[0][x], p[1][x], p[2][x]);
      p[0][x] = truncStore(c.y);
      p[1][x] = truncStore(c.u);
      p[2][x] = truncStore(c.v);
    }
  });
  return 1;
}

int vlP3YUV2RGB(GIMG<short>* planes[3]) {
  const int w = planes[0]->roiWidth;
  forRows(planes[0]->roiHeight, w, [&](int y) {
    short* p[3];
    for (int k = 0; k < 3; ++k) p[k] = planeRow(planes[k], y);
    for (int x = 0; x < w; ++x) {
      float rgb[3];
      toRgb(p[0][x], p[1][x], p[2][x], rgb);
      for (int k = 0; k < 3; ++k) p[k][x] = static_cast<short>(std::min(std::max(rgb[k], 0.0f), 32767.0f));
    }
  });
  return 1;
}

// XOR with 0x8000 maps -32768 to 0, 0 to 32768 and 32767 to 65535; applying it twice restores the
// input, which is why the reverse call reuses it.
int vlIppi16sTo16u(void* data, int step, cv::Size size) {
  forRows(size.height, size.width, [&](int y) {
    uint16_t* p = hostRow<uint16_t>(data, step, y);
    for (int x = 0; x < size.width; ++x) p[x] ^= 0x8000u;
  });
  return 1;
}

int vlIppi16uTo16s(void* data, int step, cv::Size size) { return vlIppi16sTo16u(data, step, size); }

namespace {
int gStoredThreads = 0;  // 0: nothing stored
}

// Each call overwrites the stored value with the current maximum, so a second call before
// restoreThreadCount records the already reduced count; n of 0 or below still sets 1 thread.
void setThreadCount(int n) {
  gStoredThreads = omp_get_max_threads();
  omp_set_num_threads(std::max(1, std::min(n, gStoredThreads)));
}

void restoreThreadCount() { omp_set_num_threads(gStoredThreads > 0 ? gStoredThreads : 4); }

// For independent noise a linear mix has the deviation sqrt of the summed (coefficient *
// deviation)^2; the U and V coefficients are the magnitudes of 0.492 (B - x) and 0.877 (R - x)
// expanded in R, G, B, e.g. 0.492 * 0.886 = 0.436.
void rgbSigmaToYuv(float sR, float sG, float sB, float& sY, float& sU, float& sV) {
  auto norm = [](float a, float b, float c) { return std::sqrt(a * a + b * b + c * c); };
  sY = norm(0.299f * sR, 0.587f * sG, 0.114f * sB);
  sU = norm(0.147f * sR, 0.289f * sG, 0.436f * sB);
  sV = norm(0.615f * sR, 0.515f * sG, 0.1f * sB);
}

void yuvSigmaToRgb(float sY, float sU, float sV, float& sR, float& sG, float& sB) {
  const float y2 = sY * sY, u2 = sU * sU, v2 = sV * sV;
  // Each squared deviation is solved from the YUV variances; a negative estimate is clamped to 0
  // before the square root so no NaN comes out.
  sR = std::sqrt(std::max(0.0f, -2.4877f * y2 + 0.0001f * u2 + 3.232f * v2));
  sG = std::sqrt(std::max(0.0f, 3.5966f * y2 - 0.2018f * u2 - 0.8386f * v2));
  sB = std::sqrt(std::max(0.0f, -1.2974f * y2 + 5.3491f * u2 + 0.0011f * v2));
}

void* vlPassPointerThrough(void* p) { return p; }

void vlDoNothing() {}
