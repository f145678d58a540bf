// Forwards the editor's four entry points to the real engine, which it opens
// by absolute path (VL_REAL_ENGINE_PATH). It stands in for the real engine
// in the end-to-end tests and the benchmark only while that engine does not
// export acBlurEstimate yet: the editor's binding needs all four, and those
// tests exercise the other three. acBlurEstimate forwards when present and
// otherwise fails with -5.
#include <dlfcn.h>

#include "vliaculon10.h"

namespace {

void* engine() {
  static void* handle = dlopen(VL_REAL_ENGINE_PATH, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <typename Fn>
Fn real(const char* name) {
  void* h = engine();
  return h ? reinterpret_cast<Fn>(dlsym(h, name)) : nullptr;
}

}  // namespace

extern "C" {

VL_API int acBlurEstimate(ProgressCtrl* p, const PSImage* img, BlurKernel* k, float edge);

VL_API int acCreateKernel(int type, float a, float b, BlurKernel* k) {
  static auto fn = real<int (*)(int, float, float, BlurKernel*)>("acCreateKernel");
  return fn ? fn(type, a, b, k) : -5;
}

VL_API int acDeblurSharpen(ProgressCtrl* p, const DeblurImage* img, const BlurKernel* k, int useKernel,
                           float hlLambda, float hlAlpha, float limitLevel, float sharpRadius,
                           float sharpAmount, float sharpAmount2, float sharpThreshold, float contrastAmount,
                           float contrastAmount2) {
  static auto fn = real<int (*)(ProgressCtrl*, const DeblurImage*, const BlurKernel*, int, float, float,
                                float, float, float, float, float, float, float)>("acDeblurSharpen");
  return fn ? fn(p, img, k, useKernel, hlLambda, hlAlpha, limitLevel, sharpRadius, sharpAmount, sharpAmount2,
                 sharpThreshold, contrastAmount, contrastAmount2)
            : -5;
}

VL_API int acBlurEstimate(ProgressCtrl* p, const PSImage* img, BlurKernel* k, float edge) {
  static auto fn = real<int (*)(ProgressCtrl*, const PSImage*, BlurKernel*, float)>("acBlurEstimate");
  return fn ? fn(p, img, k, edge) : -5;
}

VL_API int PSImageICC2QImage(const IccProfiles* icc, const PSImage* src, unsigned char* dstBits,
                             int dstRowBytes, int dstWidth, int dstHeight, float scale) {
  static auto fn = real<int (*)(const IccProfiles*, const PSImage*, unsigned char*, int, int, int, float)>(
      "PSImageICC2QImage");
  return fn ? fn(icc, src, dstBits, dstRowBytes, dstWidth, dstHeight, scale) : -1001;
}

}  // extern "C"
