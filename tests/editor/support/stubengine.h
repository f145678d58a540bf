// A stand-in for libvliaculon10.so in the editor's tests. It exports the
// engine entry points the editor binds (acCreateKernel, acDeblurSharpen,
// acBlurEstimate, PSImageICC2QImage; variants leave some out), records the
// arguments of each call and returns results the test sets. The control
// functions below are exported from the same library; a test resolves them
// with QLibrary on the path the editor loaded (the same loaded copy).
//
// Behaviour with the default results (1): acCreateKernel writes a
// normalised kernel of stubKernelSide (default 3) square; acDeblurSharpen
// copies src into dst and reports progress `progressSteps` times (default 3,
// the last at the maximum); acBlurEstimate writes a horizontal blur of three
// samples (1/4, 1/2, 1/4) around the centre, or with stubSetEstimateImpulse
// a unit impulse there (what the engine gives for a region without edges);
// PSImageICC2QImage converts like the engine (B, G, R, 255; 16-bit
// v -> min(255, v >> 7)) with nearest-neighbour scaling.
//
// As the engine does, the processing exports (acCreateKernel,
// acDeblurSharpen, acBlurEstimate) turn away a call made while
// acDeblurSharpen or acBlurEstimate runs (from its progress callback): they
// return 1, write nothing and record nothing but refusedCalls.
#pragma once

#include <stdint.h>

#include "vliaculon10.h"

#ifdef __cplusplus
extern "C" {
#endif

// The blur-estimation export as the editor binds it (the engine's signature).
VL_API int acBlurEstimate(ProgressCtrl* p, const PSImage* img, BlurKernel* k, float edge);

typedef struct StubCreateKernelCall {
  int type;
  float a;
  float b;
  BlurKernel entry;  // the record as it arrived
  BlurKernel exit;   // the record as it was left
} StubCreateKernelCall;

typedef struct StubDeblurCall {
  ProgressCtrl ctrl;  // as it arrived
  int hasCtrl;
  DeblurImage img;
  int32_t step;  // the int the editor appends after the record
  BlurKernel kernel;
  float kernelSum;  // sum of the kernel's samples (0 for an empty kernel)
  int useKernel;
  float f[9];
  const unsigned char* srcCopy;  // img.height rows of img.srcRowBytes, copied at the call
  int64_t srcCopyBytes;
  int progressCalls;  // progress callbacks made
} StubDeblurCall;

typedef struct StubEstimateCall {
  ProgressCtrl ctrl;
  int hasCtrl;
  PSImage img;
  int32_t step;
  BlurKernel kernelEntry;
  float edge;
} StubEstimateCall;

typedef struct StubDisplayCall {
  IccProfiles icc;
  int hasIcc;
  PSImage img;
  int32_t step;
  int dstRowBytes;
  int dstWidth;
  int dstHeight;
  float scale;
  const unsigned char* srcCopy;  // img.height rows of img.rowBytes
  int64_t srcCopyBytes;
} StubDisplayCall;

typedef struct StubState {
  int createKernelCalls;
  int deblurCalls;
  int estimateCalls;
  int displayCalls;
  StubCreateKernelCall lastCreateKernel;
  StubDeblurCall lastDeblur;
  StubEstimateCall lastEstimate;
  StubDisplayCall lastDisplay;
  int refusedCalls;  // processing calls turned away while another ran
} StubState;

// Forgets every call and restores the default behaviour.
VL_API void stubReset(void);
// The recorded calls (valid until the next call of any stub function).
VL_API const StubState* stubState(void);
// Results of the next calls: "acCreateKernel", "acDeblurSharpen",
// "acBlurEstimate", "PSImageICC2QImage".
VL_API void stubSetResult(const char* exportName, int rc);
VL_API void stubSetKernelSide(int side);
VL_API void stubSetProgressSteps(int steps);
VL_API void stubSetEstimateImpulse(int on);

typedef void (*StubResetFn)(void);
typedef const StubState* (*StubStateFn)(void);
typedef void (*StubSetResultFn)(const char*, int);
typedef void (*StubSetIntFn)(int);

#ifdef __cplusplus
}
#endif
