// What the end-to-end tests with the real editor share: the editor they
// run, a sharp photograph blurred with one of the engine's kernels, the
// PSNR against the sharp original, and a sandbox whose plug-in starts the
// real editor.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "rig.h"
#include "vliaculon10.h"

namespace vltest {

constexpr double kRadius = 2.0;  // the disk blur of the test photograph

// The folder of the editor the tests run: the build's own, or, while the
// engine does not export acBlurEstimate (which the editor's binding needs),
// the copy whose lib/ forwards to the real engine.
inline std::string editorDir() {
  static const std::string dir = [] {
    void* engine = dlopen(VL_ENGINE_PATH, RTLD_NOW | RTLD_LOCAL);
    const bool complete = engine && dlsym(engine, "acBlurEstimate");
    if (engine) dlclose(engine);
    if (!complete)
      std::printf("the engine lacks acBlurEstimate: the editor runs over the forwarding library\n");
    return std::string(complete ? VL_EDITOR_DIR : VL_SHIM_EDITOR_DIR);
  }();
  return dir;
}

inline std::string editorPath() { return editorDir() + "/vlaculon_x64"; }

// The sharp photograph and its copy blurred with the engine's disk kernel
// (edges replicated), in host values.
struct Photo {
  TestImage sharp, blurred;
};

// The kernel: the engine's (type, a, b), by default its disk of kRadius.
inline Photo makePhoto(bool sixteen, int type = 1, float a = float(kRadius), float b = 0.0f,
                       const char* file = "astronaut_256.ppm") {
  const TestImage src = loadImage(std::string(VL_TEST_DATA_DIR) + "/" + file);
  std::vector<float> samples(VL_KERNEL_MAX_SAMPLES);
  BlurKernel k{};
  k.data = samples.data();
  EXPECT_EQ(acCreateKernel(type, a, b, &k), VL_OK);
  const int peak = sixteen ? 32768 : 255;
  Photo p;
  p.sharp = src;
  p.sharp.sixteen = sixteen;
  for (auto& v : p.sharp.v) v = uint16_t(sixteen ? std::lround(v * 32768.0 / 255.0) : v);
  p.blurred = p.sharp;
  const int w = src.width, h = src.height;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (int j = 0; j < k.height; ++j) {
          const int sy = std::min(h - 1, std::max(0, y + j - k.centreY));
          for (int i = 0; i < k.width; ++i) {
            const int sx = std::min(w - 1, std::max(0, x + i - k.centreX));
            sum += k.data[j * k.width + i] * p.sharp.at(sx, sy, c);
          }
        }
        p.blurred.at(x, y, c) = uint16_t(std::lround(std::min<double>(peak, std::max(0.0, sum))));
      }
    }
  }
  return p;
}

// PSNR in dB against the sharp original over the inside of the image (the
// replicated edges of the blur are left out).
inline double psnr(const TestImage& a, const TestImage& ref) {
  const int margin = 16;
  const double peak = ref.sixteen ? 32768.0 : 255.0;
  double se = 0;
  long n = 0;
  for (int y = margin; y < ref.height - margin; ++y) {
    for (int x = margin; x < ref.width - margin; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double d = double(a.at(x, y, c)) - ref.at(x, y, c);
        se += d * d;
        ++n;
      }
    }
  }
  return 10.0 * std::log10(peak * peak / (se / double(n)));
}

// A sandbox whose plug-in starts the real editor.
struct EditorBox : Sandbox {
  EditorBox() { setEditorPath(editorDir()); }
  // The editor runs offscreen and answers its own boxes.
  void seams(const std::string& action = std::string()) {
    set("QT_QPA_PLATFORM", "offscreen");
    set("VL_EDITOR_TEST_BOXES", "1");
    if (!action.empty()) set("VL_EDITOR_TEST_ACTION", action);
  }
};

}  // namespace vltest
