// Helpers of the measuring tools (presetmeasure, estimatemeasure): 8-bit
// RGB photographs, the engine's kernels, a blur by direct convolution with
// mirrored borders, PSNR, and the editor's deblur call through the engine's
// C API.
#pragma once

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vliaculon10.h"
#include "vlparams.h"

namespace vlmeasure {

struct Image {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;  // w * h * 3, R G B
};

inline Image loadPpm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  Image img;
  in >> magic >> img.w >> img.h >> maxval;
  in.get();
  if (!in || magic != "P6" || maxval != 255 || img.w <= 0 || img.h <= 0 || img.w > 8192 || img.h > 8192)
    throw std::runtime_error("cannot read " + path);
  img.rgb.resize(size_t(img.w) * img.h * 3);
  in.read(reinterpret_cast<char*>(img.rgb.data()), std::streamsize(img.rgb.size()));
  if (!in) throw std::runtime_error("truncated " + path);
  return img;
}

struct Kernel {
  int w = 0, h = 0, cx = 0, cy = 0;
  std::vector<float> data;
};

inline Kernel makeKernel(int type, float a, float b) {
  Kernel k;
  k.data.assign(VL_KERNEL_MAX_SAMPLES, 0.0f);
  BlurKernel bk{0, 0, 0, 0, k.data.data()};
  if (acCreateKernel(type, a, b, &bk) != 1) throw std::runtime_error("acCreateKernel failed");
  k.w = bk.width;
  k.h = bk.height;
  k.cx = bk.centreX;
  k.cy = bk.centreY;
  return k;
}

inline int mirror(int i, int n) {
  while (i < 0 || i >= n) i = i < 0 ? -i - 1 : 2 * n - i - 1;
  return i;
}

// The photograph blurred by k, with noise of `noise` 8-bit levels, rounded to
// 8 bits.
inline Image blur(const Image& src, const Kernel& k, double noise, unsigned seed) {
  Image out = src;
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0.0, noise);
  for (int y = 0; y < src.h; ++y)
    for (int x = 0; x < src.w; ++x)
      for (int c = 0; c < 3; ++c) {
        double s = 0;
        for (int j = 0; j < k.h; ++j)
          for (int i = 0; i < k.w; ++i) {
            const float kv = k.data[size_t(j) * k.w + i];
            if (kv == 0.0f) continue;
            const int sx = mirror(x - (i - k.cx), src.w), sy = mirror(y - (j - k.cy), src.h);
            s += kv * src.rgb[(size_t(sy) * src.w + sx) * 3 + c];
          }
        if (noise > 0) s += n(rng);
        out.rgb[(size_t(y) * src.w + x) * 3 + c] =
            static_cast<unsigned char>(std::clamp(std::lround(s), 0L, 255L));
      }
  return out;
}

// PSNR in dB over the image without a border of `margin` pixels.
inline double psnr(const Image& a, const Image& b, int margin) {
  double sum = 0;
  long count = 0;
  for (int y = margin; y < a.h - margin; ++y)
    for (int x = margin; x < a.w - margin; ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = double(a.rgb[(size_t(y) * a.w + x) * 3 + c]) - b.rgb[(size_t(y) * a.w + x) * 3 + c];
        sum += d * d;
        ++count;
      }
  return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * count / sum);
}

// The editor's preview computation: kernel from the blur type and radius
// (for blur type 3 the estimated kernel `estimated`, when it has samples),
// then the nine floats, all in the precision the editor uses.
inline Image deblur(const Image& src, const piParam& p, const BlurKernel* estimated = nullptr) {
  std::vector<float> samples(VL_KERNEL_MAX_SAMPLES, 0.0f);
  BlurKernel k{0, 0, 0, 0, samples.data()};
  double radius = p.DRD;
  if (p.DBT == 0) radius /= std::sqrt(3.0);
  if (p.DBT == 2) radius = float(p.DRD) * 2.0;
  int usable = 0;
  if (p.DBT != 3 && acCreateKernel(p.DBT, float(radius), float(p.DDR), &k) == 1) usable = p.DRD >= 0.1;
  if (p.DBT == 3 && estimated && estimated->width >= 1 && estimated->height >= 1) {
    k = *estimated;
    usable = 1;
  }
  const float f0 = float((1.1 - p.DLM) * 5000);
  const float f1 = float(1.1 - p.DLM);
  float f2 = float((p.DLM - 0.05) * 1.7999999523162842);
  if (f2 < 0) {
    f2 = 0;
  } else {
    if (f2 > 0.75f) f2 = (f2 - 0.75f) * 0.5f + 0.75f;
    if (f2 > 1.0f) f2 = 1.0f;
  }
  const float f3 = float(p.PRD);
  const float f4 = float(2 * p.PSP + 1);
  const float f5 = float(2 * p.PSP / (float(p.PRD) + 0.5f) + 1);
  const float f6 = 0.001f;
  const float f7 = float(p.PDT * 0.20000000298023224);
  const float f8 = float(p.PDT * 0.18000000715255737);
  Image out = src;
  DeblurImage img{VL_PS_RGB8, src.rgb.data(), 3 * src.w, out.rgb.data(), 3 * src.w, src.w, src.h};
  const int rc = acDeblurSharpen(nullptr, &img, &k, usable, f0, f1, f2, f3, f4, f5, f6, f7, f8);
  if (rc != 1) throw std::runtime_error("acDeblurSharpen returned " + std::to_string(rc));
  return out;
}

}  // namespace vlmeasure
