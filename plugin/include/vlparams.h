/*
 * vlparams.h - the records shared by the plug-in and the editor.
 *
 * piParam: the seven filter parameters, 56 bytes. The same bytes are the
 * host's stored parameters, the scripting values, the last field of the
 * shared parameter record and the editor's parameters; every copy is a plain
 * copy of the 56 bytes.
 *
 * ShmParamRecord: the payload of the segment "__vemorAculon_param", 360
 * bytes.
 *
 * Both layouts are fixed byte for byte (little-endian) in the 64-bit and the
 * 32-bit build: i386 aligns a double inside a struct to 4 bytes, so the
 * padding is spelled out and every offset is checked at compile time.
 */
#ifndef VLPARAMS_H
#define VLPARAMS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct piParam {
  int32_t DBT;        /* blur type: 0 Generic, 1 Out-of-Focus, 2 Straight Motion, 3 Unknown/Estimate */
  uint8_t padding[4]; /* never read, copied unchanged */
  double DRD;         /* blur radius */
  double DDR;         /* motion angle in degrees (type 3: edge softness x 180) */
  double DLM;         /* suppress artifacts */
  double PSP;         /* sharpness */
  double PRD;         /* sharpness radius */
  double PDT;         /* micro contrast */
} piParam;

/* Status values of ShmParamRecord.runStatus */
enum {
  vlRunAccepted = 0,
  vlRunCancelled = 1,
  vlRunError = 2,
  vlRunPending = 0xFF /* written by the plug-in before the editor starts */
};

/* runMode values */
enum {
  vlRunModeApply = 0,   /* apply the parameters without showing anything */
  vlRunModeShow = 1,    /* show the editor */
  vlRunModeDefaults = 4 /* show, starting from the default parameters */
};

/* depthCode values */
enum { vlDepth8 = 1, vlDepth16 = 2 };

#define VL_ERROR_TEXT_SIZE 258 /* at most 257 characters and the terminator */

typedef struct ShmParamRecord {
  uint8_t runMode;                    /* 0 */
  uint8_t runStatus;                  /* 1: written once by the editor */
  char errorText[VL_ERROR_TEXT_SIZE]; /* 2 */
  int32_t width;                      /* 260 */
  int32_t height;                     /* 264 */
  int32_t rowBytes;                   /* 268 */
  uint8_t reserved272[4];             /* 272 */
  int32_t depthCode;                  /* 276 */
  uint8_t reserved280[12];            /* 280 */
  int32_t iccSize;                    /* 292 */
  uint8_t reserved296[8];             /* 296 */
  piParam filterParams;               /* 304 */
} ShmParamRecord;

/* Segment names */
#define VL_SEG_PARAM "__vemorAculon_param"
#define VL_SEG_RGB "__vemorAculon_rgb"
#define VL_SEG_ICC "__vemorAculon_srcIcc"

/* Bytes after the image rows of the image segment, and after the profile. */
#define VL_RGB_TAIL 64
#define VL_ICC_TAIL 100
#define VL_ICC_EMPTY_SIZE 16

#ifdef __cplusplus
} /* extern "C" */

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

static_assert(sizeof(piParam) == 56, "piParam is 56 bytes");
static_assert(offsetof(piParam, DBT) == 0, "DBT at 0");
static_assert(offsetof(piParam, padding) == 4, "padding at 4");
static_assert(offsetof(piParam, DRD) == 8, "DRD at 8");
static_assert(offsetof(piParam, DDR) == 16, "DDR at 16");
static_assert(offsetof(piParam, DLM) == 24, "DLM at 24");
static_assert(offsetof(piParam, PSP) == 32, "PSP at 32");
static_assert(offsetof(piParam, PRD) == 40, "PRD at 40");
static_assert(offsetof(piParam, PDT) == 48, "PDT at 48");

static_assert(sizeof(ShmParamRecord) == 360, "ShmParamRecord is 360 bytes");
static_assert(offsetof(ShmParamRecord, runMode) == 0, "runMode at 0");
static_assert(offsetof(ShmParamRecord, runStatus) == 1, "runStatus at 1");
static_assert(offsetof(ShmParamRecord, errorText) == 2, "errorText at 2");
static_assert(offsetof(ShmParamRecord, width) == 260, "width at 260");
static_assert(offsetof(ShmParamRecord, height) == 264, "height at 264");
static_assert(offsetof(ShmParamRecord, rowBytes) == 268, "rowBytes at 268");
static_assert(offsetof(ShmParamRecord, reserved272) == 272, "reserved at 272");
static_assert(offsetof(ShmParamRecord, depthCode) == 276, "depthCode at 276");
static_assert(offsetof(ShmParamRecord, reserved280) == 280, "reserved at 280");
static_assert(offsetof(ShmParamRecord, iccSize) == 292, "iccSize at 292");
static_assert(offsetof(ShmParamRecord, reserved296) == 296, "reserved at 296");
static_assert(offsetof(ShmParamRecord, filterParams) == 304, "filterParams at 304");

/* The values the editor accepts: the blur types and the limits of its six
 * sliders. The editor keeps every parameter it uses within them, and vlhost
 * refuses a scripting value outside them. */
struct VlParamLimits {
  static constexpr int kBlurTypeMin = 0, kBlurTypeMax = 3;               /* DBT */
  static constexpr double kRadiusMin = 0.0, kRadiusMax = 6.0;            /* DRD */
  static constexpr double kAngleMin = 0.0, kAngleMax = 180.0;            /* DDR */
  static constexpr double kUnitMin = 0.0, kUnitMax = 1.0;                /* DLM, PSP, PDT */
  static constexpr double kSharpRadiusMin = 0.6, kSharpRadiusMax = 2.0;  /* PRD */
};

/* The defaults {0, 0.0, 0.0, 0.2, 0.0, 0.8, 0.0}; the padding is left alone. */
inline void vlSetDefaultParams(piParam* p) {
  p->DBT = 0;
  p->DRD = 0.0;
  p->DDR = 0.0;
  p->DLM = 0.2;
  p->PSP = 0.0;
  p->PRD = 0.8;
  p->PDT = 0.0;
}

/* Blur type 3 (Unknown/Estimate) takes its radius in steps of 0.6: step k
 * estimates a kernel of 2k + 1 samples square, and the radius slider shows
 * the step (0..10, DRD x 10 / 6). The slider turns step k into DRD = k / 10
 * x 6, which lands a rounding error off k x 0.6 (step 7 gives
 * 4.1999999999999993), so a DRD within 1e-9 of a whole step k x 0.6 is step
 * k; any other DRD keeps its fraction of a step.
 *
 * The slider's value for `drd`: k for a DRD at step k, else DRD x 10 / 6. */
inline double vlEstimateSliderValue(double drd) {
  const double kStepTolerance = 1e-9;
  const double steps = drd * 10 / 6;
  const double nearest = std::floor(steps + 0.5);
  return std::fabs(drd - nearest * 0.6) <= kStepTolerance ? nearest : steps;
}

/* The step that sizes the estimated kernel: vlEstimateSliderValue truncated
 * (0 for a DRD below step 1, or one that is no number). */
inline int vlEstimateStep(double drd) {
  /* Far beyond any kernel that fits, and still an int. */
  const double kMaxStep = 1e6;
  const double steps = vlEstimateSliderValue(drd);
  if (!(steps >= 1)) return 0;
  return steps >= kMaxStep ? int(kMaxStep) : int(steps);
}

/* The smallest width and height of a region on which the blur estimation
 * of step `step` (a kernel of 2 x step + 1 samples square) can be relied
 * on to give a kernel. The estimator clears a frame of the kernel's side
 * (at least 8 pixels) around its edge mask, so a region of at most twice
 * that frame cannot be estimated at all (the engine refuses it), and just
 * above it few edge pixels are left: most regions of a photograph still
 * give the kernel that changes nothing, as on a flat sky. Steps 1 to 10
 * were measured with tools/estimatemeasure.cpp on 48 regions of the test
 * photographs (a 4 x 4 grid of centres on the astronaut blurred by a
 * motion and by a disk, and on the coffee scene blurred by a motion, each
 * as long as the kernel) as the first side from which at least 3 in 4
 * regions give a kernel at every larger side. Any step beyond the radius
 * slider's 10 continues at 8 pixels a step (the measured sides grow by
 * about 3.7 kernel sides). */
inline int vlEstimateMinSide(int step) {
  static const int kMinSide[] = {0, 27, 30, 34, 41, 46, 49, 55, 63, 67, 77};
  const int kLast = int(sizeof kMinSide / sizeof kMinSide[0]) - 1;
  if (step < 1) return 0;
  if (step <= kLast) return kMinSide[step];
  const long long side = kMinSide[kLast] + 8LL * (step - kLast);
  return side > 1000000000 ? 1000000000 : int(side);
}

/* Whether a width x height region is large enough for step `step`. */
inline bool vlEstimateFits(long long width, long long height, int step) {
  const int side = vlEstimateMinSide(step);
  return width >= side && height >= side;
}

/* The blur radius of a step, k x 0.6 (as the nearest double to 4.2, not
 * 7 x 0.6 = 4.1999999999999993). */
inline double vlEstimateStepRadius(int step) { return step * 6 / 10.0; }

/* `v` with the fewest significant digits that read back as `v` (0.5999995,
 * not the 0.6 of %g), for messages. */
inline std::string vlNumberText(double v) {
  char buf[64];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

/* Why blur type 3 cannot estimate with radius `drd` on a width x height
 * region, or "" when the region is large enough. `what` names the region
 * ("the image"). E.g. "the image is too small for a blur radius of 6: at
 * most 3 fits 48 x 48 pixels", or, when no step fits, "the image is too
 * small for a blur radius of 0.6: 10 x 10 pixels, and blur type 3 needs at
 * least 27 x 27". With `inSteps` the radii are named as the editor's radius
 * control shows them under blur type 3, in steps ("a blur radius of 10: at
 * most 8 fits"). */
inline std::string vlEstimateSizeProblem(const char* what, double drd, long long width, long long height,
                                         bool inSteps = false) {
  const int step = vlEstimateStep(drd);
  if (step < 1 || vlEstimateFits(width, height, step)) return std::string();
  int fits = step - 1;
  while (fits >= 1 && !vlEstimateFits(width, height, fits)) --fits;
  const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
  const std::string asked = inSteps ? std::to_string(step) : vlNumberText(drd);
  std::string text = std::string(what) + " is too small for a blur radius of " + asked + ": ";
  if (fits >= 1)
    return text + "at most " + (inSteps ? std::to_string(fits) : vlNumberText(vlEstimateStepRadius(fits))) +
           " fits " + size;
  const std::string least = std::to_string(vlEstimateMinSide(1));
  return text + size + ", and blur type 3 needs at least " + least + " x " + least;
}
#endif

#endif /* VLPARAMS_H */
