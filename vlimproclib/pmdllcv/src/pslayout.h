// Host pixel layouts (psType codes of vliaculon10.h) and luminance extraction
// from host RGB buffers.
#pragma once

#include <opencv2/core.hpp>

// 3 for the RGB layouts 1, 3, 5, 6; 1 for the gray layouts 7, 8; 0 for any
// other code.
int psChannels(int psType);
// 2 for 3, 6, 8; 1 for every other value, codes that are no layout included.
int psBytesPerChannel(int psType);
// 3, 6, 4, 8 for 1, 3, 5, 6; 0 for every other value, the gray codes included.
int psBytesPerPixel(int psType);
// Address of pixel (x, y): buffer + y * rowBytes + x * (3, 6, 4, 8, 1, 2 bytes
// for 1, 3, 5, 6, 7, 8); null for any other code.
void* psPixelOffset(int psType, void* buffer, int rowBytes, int x, int y);

// Luminance of a host RGB buffer of height rows of rowBytes bytes:
// out becomes height x width CV_8UC1 (cv::Mat::create), each sample
// trunc(min(255, (R*0.299 + G*0.587) + B*0.114)) in single precision; for
// 16-bit layouts the coefficients are divided by 128 (host range 0..32768).
// Layouts 1 and 5 are read as 8-bit, 3 and 6 as 16-bit, each by its own pixel
// size (5 and 6 skip the leading sample of each pixel). Any other layout
// throws the text "PSRGB2Y - psType not RGB". The buffer is not checked: the
// caller guarantees it is readable. An empty size reads nothing.
void PSRGB2Y8U(int psType, const void* data, int rowBytes, int width, int height, cv::Mat& out);
// The same into CV_16SC1 in the host's 15-bit scale: coefficients times 128
// for 8-bit layouts, the plain ones for 16-bit layouts, bound 32767.
void PSRGB2Y16S(int psType, const void* data, int rowBytes, int width, int height, cv::Mat& out);
