// The recording stand-in engine (see stubengine.h). Which entry points it
// exports is chosen at compile time: VL_STUB_NO_CREATE_KERNEL,
// VL_STUB_NO_DEBLUR, VL_STUB_NO_ESTIMATE, VL_STUB_NO_DISPLAY.
#include "stubengine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Results each export returns until changed (1 is the success value the exports act on), plus the
// knobs that shape what they write; stubReset restores these defaults by assigning a fresh
// Control.
struct Control {
  int createKernelRc = 1;
  int deblurRc = 1;
  int estimateRc = 1;
  int displayRc = 1;
  int kernelSide = 3;
  int progressSteps = 3;
  int estimateImpulse = 0;
};

// One record per loaded copy of the library, so stubState can hand out the same address every time
// while its contents change with each call.
StubState& state() {
  static StubState s{};
  return s;
}
Control& control() {
  static Control c;
  return c;
}
// A processing export is running (its progress callback may call again).
bool& running() {
  // Set only for the lifetime of a Running object, so it is true just while acDeblurSharpen or
  // acBlurEstimate is inside its body.
  static bool on = false;
  return on;
}

// The engine's answer to a call made while another runs: "done", nothing
// written.
bool refused() {
  // Outside a running export this does nothing; inside one, the call is counted here and nothing
  // else is recorded.
  if (!running()) return false;
  ++state().refusedCalls;
  return true;
}

// Marks acDeblurSharpen or acBlurEstimate as running for its lifetime.
struct Running {
  // The destructor clears the flag on every return path, including the early return for a non-1
  // result, so a failing call leaves later calls accepted; refused calls return before building
  // one, so a nested call cannot clear the outer call's flag.
  Running() { running() = true; }
  ~Running() { running() = false; }
};

// Owns the bytes lastDeblur.srcCopy points at; the next deblur call or stubReset replaces or
// clears them, so that pointer lasts only until then.
std::vector<unsigned char>& deblurSrc() {
  static std::vector<unsigned char> v;
  return v;
}
std::vector<unsigned char>& displaySrc() {
  static std::vector<unsigned char> v;
  return v;
}

// Bytes per pixel by psType: 1 gives 3 and 3 gives 6 (three 8- or 16-bit samples), 5 gives 4 and 6
// gives 8 (one leading sample before those three). Any other type gives 0, so deblur copies empty
// rows and display returns -3.
int pixelBytes(int psType) {
  switch (psType) {
    case 1:
      return 3;
    case 3:
      return 6;
    case 5:
      return 4;
    case 6:
      return 8;
    default:
      return 0;
  }
}

// A 16-bit sample is read with memcpy, so unaligned rows are fine, and scaled to 8 bits: 25600 >>
// 7 gives 200, 65535 >> 7 gives 511, clamped to 255. Builds without the display export never call
// this.
[[maybe_unused]] unsigned char sample8(const unsigned char* p, bool wide) {
  if (!wide) return *p;
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<unsigned char>(std::min(255, v >> 7));
}

}  // namespace

extern "C" {

// Also zeroes refusedCalls and every recorded pointer, since the whole state is replaced.
VL_API void stubReset(void) {
  state() = StubState{};
  control() = Control{};
  deblurSrc().clear();
  displaySrc().clear();
}

VL_API const StubState* stubState(void) { return &state(); }

// A null name counts as empty and, like an unknown name, changes no result.
VL_API void stubSetResult(const char* exportName, int rc) {
  const std::string name = exportName ? exportName : "";
  if (name == "acCreateKernel") control().createKernelRc = rc;
  if (name == "acDeblurSharpen") control().deblurRc = rc;
  if (name == "acBlurEstimate") control().estimateRc = rc;
  if (name == "PSImageICC2QImage") control().displayRc = rc;
}

VL_API void stubSetKernelSide(int side) { control().kernelSide = side; }
VL_API void stubSetProgressSteps(int steps) { control().progressSteps = steps; }
VL_API void stubSetEstimateImpulse(int on) { control().estimateImpulse = on; }

#ifndef VL_STUB_NO_CREATE_KERNEL
// The entry copy is taken before any write so a test can compare what the editor sent with what it
// got back. With result 1 and a data buffer (which must hold kernelSide squared floats), side 3
// gives nine samples of 1/9 centred at (1, 1); any other result leaves the record as it came but
// still returns that result.
VL_API int acCreateKernel(int type, float a, float b, BlurKernel* k) {
  if (refused()) return 1;
  StubState& s = state();
  ++s.createKernelCalls;
  s.lastCreateKernel = StubCreateKernelCall{type, a, b, k ? *k : BlurKernel{}, BlurKernel{}};
  const int rc = control().createKernelRc;
  if (k && k->data && rc == 1) {
    const int n = control().kernelSide;
    k->width = k->height = n;
    k->centreX = k->centreY = n / 2;
    for (int i = 0; i < n * n; ++i) k->data[i] = 1.0f / float(n * n);
  }
  s.lastCreateKernel.exit = k ? *k : BlurKernel{};
  return rc;
}
#endif

#ifndef VL_STUB_NO_DEBLUR
VL_API int acDeblurSharpen(ProgressCtrl* p, const DeblurImage* img, const BlurKernel* k, int useKernel,
                           float hlLambda, float hlAlpha, float limitLevel, float sharpRadius,
                           float sharpAmount, float sharpAmount2, float sharpThreshold, float contrastAmount,
                           float contrastAmount2) {
  // Checked before Running is built, so a refused nested call leaves the outer call marked as
  // running.
  if (refused()) return 1;
  const Running busy;
  StubState& s = state();
  ++s.deblurCalls;
  StubDeblurCall& c = s.lastDeblur;
  // Clearing the whole record keeps fields of an earlier call, such as srcCopy, from showing
  // through.
  c = StubDeblurCall{};
  c.hasCtrl = p != nullptr;
  if (p) c.ctrl = *p;
  if (img) {
    c.img = *img;
    // The editor's record carries the step right after the seven fields.
    std::memcpy(&c.step, reinterpret_cast<const char*>(img) + sizeof(DeblurImage), sizeof c.step);
  }
  if (k) {
    c.kernel = *k;
    if (k->data && k->width > 0 && k->height > 0)
      for (int i = 0; i < k->width * k->height; ++i) c.kernelSum += k->data[i];
  }
  c.useKernel = useKernel;
  const float f[9] = {hlLambda,     hlAlpha,        limitLevel,     sharpRadius,    sharpAmount,
                      sharpAmount2, sharpThreshold, contrastAmount, contrastAmount2};
  std::memcpy(c.f, f, sizeof f);
  // The source is copied before the result is consulted, so a failing call is still recorded in
  // full.
  if (img && img->src && img->height > 0 && img->srcRowBytes > 0) {
    const size_t bytes = size_t(img->height) * size_t(img->srcRowBytes);
    deblurSrc().assign(static_cast<const unsigned char*>(img->src),
                       static_cast<const unsigned char*>(img->src) + bytes);
    c.srcCopy = deblurSrc().data();
    c.srcCopyBytes = int64_t(bytes);
  }

  const int rc = control().deblurRc;
  // A non-1 result returns at once: dst is left untouched and no progress is reported.
  if (rc != 1) return rc;
  if (img && img->src && img->dst) {
    // Only the pixels of each row are copied, not the row padding: width 4 of psType 1 copies 12
    // bytes per row whatever the row strides are.
    const int row = img->width * pixelBytes(img->psType);
    for (int y = 0; y < img->height; ++y)
      std::memcpy(static_cast<unsigned char*>(img->dst) + size_t(y) * img->dstRowBytes,
                  static_cast<const unsigned char*>(img->src) + size_t(y) * img->srcRowBytes, size_t(row));
  }
  const int steps = control().progressSteps;
  for (int i = 1; i <= steps && p; ++i) {
    // Computed in 64 bits so max times i cannot overflow; with max 100 and 3 steps the callback
    // sees 33, 66 and 100. Zero or negative steps report nothing.
    p->cur = std::min(p->max, int(int64_t(p->max) * i / steps));
    // progressCalls counts only callbacks actually made, which needs both cb and user.
    if (p->cb && p->user) {
      ++c.progressCalls;
      p->cb(p->cur, p->max, p->user);
    }
  }
  return rc;
}
#endif

#ifndef VL_STUB_NO_ESTIMATE
VL_API int acBlurEstimate(ProgressCtrl* p, const PSImage* img, BlurKernel* k, float edge) {
  // As in acDeblurSharpen, the refusal check comes before Running so the outer call stays marked.
  if (refused()) return 1;
  const Running busy;
  StubState& s = state();
  ++s.estimateCalls;
  StubEstimateCall& c = s.lastEstimate;
  c = StubEstimateCall{};
  c.hasCtrl = p != nullptr;
  if (p) c.ctrl = *p;
  if (img) {
    c.img = *img;
    std::memcpy(&c.step, reinterpret_cast<const char*>(img) + sizeof(PSImage), sizeof c.step);
  }
  if (k) c.kernelEntry = *k;
  c.edge = edge;
  const int rc = control().estimateRc;
  if (rc == 1 && k && k->data && k->width > 0 && k->height > 0) {
    std::fill(k->data, k->data + k->width * k->height, 0.0f);
    k->centreX = k->width / 2;
    k->centreY = k->height / 2;
    // A horizontal blur of three samples, or the engine's answer for a
    // region without edges: the kernel that changes nothing.
    const int centre = k->centreY * k->width + k->centreX;
    if (control().estimateImpulse || k->width < 3) {
      k->data[centre] = 1.0f;
    } else {
      k->data[centre] = 0.5f;
      k->data[centre - 1] = k->data[centre + 1] = 0.25f;
    }
  }
  // Progress is reported once, at the maximum, whatever the result; a call from this callback is
  // still refused because busy is alive.
  if (p && p->cb && p->user) {
    p->cur = p->max;
    p->cb(p->cur, p->max, p->user);
  }
  return rc;
}
#endif

#ifndef VL_STUB_NO_DISPLAY
// Not a processing export: it is never refused and never marks itself running.
VL_API int PSImageICC2QImage(const IccProfiles* icc, const PSImage* src, unsigned char* dstBits,
                             int dstRowBytes, int dstWidth, int dstHeight, float scale) {
  StubState& s = state();
  ++s.displayCalls;
  StubDisplayCall& c = s.lastDisplay;
  c = StubDisplayCall{};
  c.hasIcc = icc != nullptr;
  if (icc) c.icc = *icc;
  if (src) {
    c.img = *src;
    std::memcpy(&c.step, reinterpret_cast<const char*>(src) + sizeof(PSImage), sizeof c.step);
  }
  c.dstRowBytes = dstRowBytes;
  c.dstWidth = dstWidth;
  c.dstHeight = dstHeight;
  c.scale = scale;
  if (src && src->data && src->height > 0 && src->rowBytes > 0) {
    const size_t bytes = size_t(src->height) * size_t(src->rowBytes);
    displaySrc().assign(static_cast<const unsigned char*>(src->data),
                        static_cast<const unsigned char*>(src->data) + bytes);
    c.srcCopy = displaySrc().data();
    c.srcCopyBytes = int64_t(bytes);
  }
  const int rc = control().displayRc;
  // With a set failure the result is returned as is; with nothing to read or write it returns 1
  // without touching the destination.
  if (rc != 1 || !src || !src->data || !dstBits) return rc;
  const int px = pixelBytes(src->psType);
  if (px == 0 || src->width < 1 || src->height < 1) return -3;
  const bool wide = src->psType == 3 || src->psType == 6;
  // Offset of the first colour sample past the leading one: 1 byte for psType 5, 2 bytes for
  // psType 6.
  const int lead = src->psType == 5 ? 1 : (src->psType == 6 ? 2 : 0);
  // A scale within 1% of 1 copies pixel for pixel, clipped to the smaller of source and
  // destination; any other scale fills the whole destination by nearest neighbour, e.g. at 0.5
  // destination x 3 reads source x 6, clamped to the last column.
  const bool resize = !(scale >= 0.99f && scale <= 1.01f);
  const int w = resize ? dstWidth : std::min(dstWidth, src->width);
  const int h = resize ? dstHeight : std::min(dstHeight, src->height);
  for (int y = 0; y < h; ++y) {
    const int sy = resize ? std::min(src->height - 1, int(y / scale)) : y;
    for (int x = 0; x < w; ++x) {
      const int sx = resize ? std::min(src->width - 1, int(x / scale)) : x;
      const unsigned char* sp =
          static_cast<const unsigned char*>(src->data) + size_t(sy) * src->rowBytes + size_t(sx) * px + lead;
      // The three samples are read at sp, sp + step and sp + 2 * step and written in reverse, so
      // the first sample lands in d[2], giving B, G, R, 255 per pixel.
      const int step = wide ? 2 : 1;
      unsigned char* d = dstBits + size_t(y) * dstRowBytes + size_t(x) * 4;
      d[0] = sample8(sp + 2 * step, wide);
      d[1] = sample8(sp + step, wide);
      d[2] = sample8(sp, wide);
      d[3] = 255;
    }
  }
  return rc;
}
#endif

}  // extern "C"
