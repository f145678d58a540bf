// acDeblurSharpen as the editor calls it with its default controls (suppress
// artifacts 0.2, sharpness 0.5, sharpness radius 0.8, micro contrast 0 or
// 0.5) and the 21 px motion kernel at 30 degrees: the call the preview and
// deblur benchmarks time.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "vliaculon10.h"

namespace vlbench {

// The kernel record with its storage; ok is false when the engine refused it.
struct MotionKernel {
  std::vector<float> data = std::vector<float>(65536);
  BlurKernel rec{0, 0, 0, 0, data.data()};
  bool ok = acCreateKernel(2, 21.0f, 30.0f, &rec) == 1;
};

// The editor's derivation of the nine float arguments from its controls.
inline int deblurWithEditorDefaults(const DeblurImage& img, const BlurKernel& k, bool contrast) {
  const float dlm = 0.2f, psp = 0.5f, prd = 0.8f, pdt = contrast ? 0.5f : 0.0f;
  float limit = (dlm - 0.05f) * 1.8f;
  if (limit < 0) limit = 0;
  if (limit > 0.75f) limit = (limit - 0.75f) * 0.5f + 0.75f;
  if (limit > 1) limit = 1;
  return acDeblurSharpen(nullptr, &img, &k, 1, 5000 * (1.1f - dlm), 1.1f - dlm, limit, prd, 2 * psp + 1,
                         2 * psp / (prd + 0.5f) + 1, 0.001f, 0.2f * pdt, 0.18f * pdt);
}

// The deblur benchmark's synthetic host buffer (RGB, 8 or 16 bits): smooth
// structure plus texture, blocks of noise-modulated gradients, and an output
// buffer of the same layout.
struct SyntheticImage {
  int w = 0, h = 0, psType = 0, rowBytes = 0;
  std::vector<uint8_t> src, dst;

  SyntheticImage(int width, int height, int type) : w(width), h(height), psType(type) {
    const int bpp = psType == VL_PS_RGB8 ? 3 : 6;
    rowBytes = w * bpp;
    src.resize(static_cast<size_t>(rowBytes) * h);
    dst.resize(src.size());
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> noise(0, 40);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) {
          const int v = ((x / 37 + y / 53 + c) % 5) * 40 + (x * 3 + y * (c + 1)) % 50 + noise(rng);
          if (bpp == 3)
            src[static_cast<size_t>(y) * rowBytes + 3 * x + c] = static_cast<uint8_t>(v);
          else
            reinterpret_cast<uint16_t*>(src.data() + static_cast<size_t>(y) * rowBytes)[3 * x + c] =
                static_cast<uint16_t>(v * 128);
        }
  }
  DeblurImage record() { return DeblurImage{psType, src.data(), rowBytes, dst.data(), rowBytes, w, h}; }
};

}  // namespace vlbench
