#include "vlbasecv/colortwist.h"

#include <omp.h>

namespace {

using Twist = float[3][4];

// Y is BT.601 luma; U ~ 0.437 (B - Y) and V ~ 0.532 (R - Y). The offsets move
// U and V of [0, 1] RGB into [0, 1].
const Twist kRgb2Yuv = {{0.299f, 0.587f, 0.114f, 0.0f},
                        {-0.13062f, -0.25644f, 0.38706f, 0.61176f},
                        {0.37288f, -0.31224f, -0.060639f, 0.53725f}};
const Twist kRgb2YuvPlain = {
    {0.299f, 0.587f, 0.114f, 0.0f}, {-0.1306f, -0.2564f, 0.3871f, 0.0f}, {0.3729f, -0.3122f, -0.0606f, 0.0f}};
// -1.0100299 = -1.88 * 0.53725 and -1.4003187 = -2.289 * 0.61176 undo the
// forward offsets.
const Twist kYuv2Rgb = {{1.0f, 0.0f, 1.88f, -1.0100299f},
                        {1.0f, -0.4446f, -0.9576f, 0.7864285f},
                        {1.0f, 2.289f, 0.0f, -1.4003187f}};
const Twist kYuv2RgbPlain = {
    {1.0f, 0.0f, 1.88f, 0.0f}, {1.0f, -0.4446f, -0.9576f, 0.0f}, {1.0f, 2.289f, 0.0f, 0.0f}};

// cv::transform wants interleaved pixels; the planes are separate, so a row
// loop over the three planes saves an interleave and a de-interleave pass.
void twist(cv::Mat planes[3], const Twist& c) {
  const int rows = planes[0].rows, cols = planes[0].cols;
  const size_t step = planes[0].step;
  uchar* base[3] = {planes[0].data, planes[1].data, planes[2].data};
#pragma omp parallel for schedule(static) if (!omp_in_parallel())
  for (int y = 0; y < rows; ++y) {
    float* p0 = reinterpret_cast<float*>(base[0] + y * step);
    float* p1 = reinterpret_cast<float*>(base[1] + y * step);
    float* p2 = reinterpret_cast<float*>(base[2] + y * step);
    for (int x = 0; x < cols; ++x) {
      const float a = p0[x], b = p1[x], d = p2[x];
      p0[x] = c[0][0] * a + c[0][1] * b + c[0][2] * d + c[0][3];
      p1[x] = c[1][0] * a + c[1][1] * b + c[1][2] * d + c[1][3];
      p2[x] = c[2][0] * a + c[2][1] * b + c[2][2] * d + c[2][3];
    }
  }
}

}  // namespace

void matRGB2YUV(cv::Mat planes[3], bool plain) { twist(planes, plain ? kRgb2YuvPlain : kRgb2Yuv); }

void matYUV2RGB(cv::Mat planes[3], bool plain) { twist(planes, plain ? kYuv2RgbPlain : kYuv2Rgb); }
