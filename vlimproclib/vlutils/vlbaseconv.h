// Host RGB rows <-> 16-bit signed planes, RGB <-> YUV on those planes, the
// OpenMP thread count and the noise transforms of the YUV matrix (unit
// vlbase).
//
// Host buffers are 8-bit (layout 1) or 16-bit (layout 3) RGB rows with a row
// step in bytes. Planes are GIMG<short> addressed through their region of
// interest; three planes are R, G, B (or Y, U, V), sized by the first. The
// region is w = min(width, plane width) by h = min(height, plane height),
// centred in the planes at ((plane width - w) / 2, (plane height - h) / 2)
// unless stated otherwise. The YUV matrix is the analog one: x = 0.299 R +
// 0.587 G + 0.114 B, U = 0.492 (B - x), V = 0.877 (R - x); back R = Y + 1.14 V,
// G = Y - 0.394 U - 0.581 V, B = Y + 2.032 U, all in float, stored by
// truncation toward zero (saturated to the 16-bit range). Pointers, steps and
// sizes are not checked. The converters run their rows as an OpenMP loop and
// return 1.
#pragma once

#include <opencv2/core.hpp>

#include "vlutils/img.h"

// Host -> planes: 16-bit min(v, 32767); 8-bit v * 128.
int vlRGBPSToP3(bool is16bit, const void* data, int rowBytes, int width, int height, GIMG<short>* planes[3]);
// Planes -> host: 16-bit max(0, v); 8-bit max(0, v) >> 7.
int vlRGBP3ToPS(GIMG<short>* planes[3], bool is16bit, void* data, int rowBytes, int width, int height);
// One channel (limited to 0..2) at the plane's top-left: 16-bit min(v, 32767);
// 8-bit v * 127.
int vlPSGet1Ch(bool is16bit, const void* data, int rowBytes, int width, int height, GIMG<short>* plane,
               int channel);
// The reverse: 16-bit max(0, v); 8-bit min(255, max(0, v) / 127).
int vlPSSet1Ch(bool is16bit, void* data, int rowBytes, int width, int height, GIMG<short>* plane,
               int channel);

// Host RGB -> Y, U, V planes. 8-bit: Y = x * 128, U = (B - x) * 62.976, V =
// (R - x) * 112.256, and the planes' margins around the centred region repeat
// the nearest written pixel. 16-bit: the plain matrix, margins left alone.
int vlRGBToYUV(const unsigned char* data, int rowBytes, int width, int height, GIMG<short>* planes[3]);
int vlRGBToYUV(const unsigned short* data, int rowBytes, int width, int height, GIMG<short>* planes[3]);
// Y, U, V planes -> host RGB. 8-bit: Y, U, V divided by 128, results clamped to
// 0..255; 16-bit: clamped to 0..32767.
int vlYUVToRGB(GIMG<short>* planes[3], unsigned char* data, int rowBytes, int width, int height);
int vlYUVToRGB(GIMG<short>* planes[3], unsigned short* data, int rowBytes, int width, int height);
// In place on the planes' whole region; the inverse clamps to 0..32767.
int vlP3RGB2YUV(GIMG<short>* planes[3]);
int vlP3YUV2RGB(GIMG<short>* planes[3]);
// Flips the top bit of every 16-bit sample (signed <-> offset unsigned), in
// place. The two are the same operation.
int vlIppi16sTo16u(void* data, int step, cv::Size size);
int vlIppi16uTo16s(void* data, int step, cv::Size size);

// Stores the current OpenMP maximum thread count and sets the count to
// min(n, that maximum), at least 1. restoreThreadCount sets the stored value
// back (4 when nothing was stored). One static store: for one caller at a
// time; both act on the calling thread's OpenMP setting.
void setThreadCount(int n);
void restoreThreadCount();

// Noise deviations through the YUV matrix and back.
void rgbSigmaToYuv(float sR, float sG, float sB, float& sY, float& sU, float& sV);
void yuvSigmaToRgb(float sY, float sU, float sV, float& sR, float& sG, float& sB);

// Entry points without effect: the first returns its argument unchanged.
void* vlPassPointerThrough(void* p);
void vlDoNothing();
