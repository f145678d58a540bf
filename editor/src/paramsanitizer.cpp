/*
 * Builds the default record and brings outside records into range. The blur type and finiteness
 * are checked before anything is written, so a failing record stays untouched and the clamps only
 * see finite numbers.
 */
#include "paramsanitizer.h"

#include <cmath>
#include <cstring>

piParam vlDefaultParams() {
  piParam p;
  // Zeroes every byte, including fields or padding not set below.
  std::memset(&p, 0, sizeof p);
  p.DBT = 0;
  p.DRD = 0.0;
  p.DDR = 0.0;
  p.DLM = 0.2;
  p.PSP = 0.0;
  p.PRD = 0.8;
  p.PDT = 0.0;
  return p;
}

namespace {

double clampTo(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

bool vlSanitizeParams(piParam& p) {
  if (p.DBT < 0 || p.DBT > 3) return false;
  const double values[] = {p.DRD, p.DDR, p.DLM, p.PSP, p.PRD, p.PDT};
  for (double v : values)
    if (!std::isfinite(v)) return false;
  using L = VlParamLimits;
  p.DRD = clampTo(p.DRD, L::kRadiusMin, L::kRadiusMax);
  p.DDR = clampTo(p.DDR, L::kAngleMin, L::kAngleMax);
  p.DLM = clampTo(p.DLM, L::kUnitMin, L::kUnitMax);
  p.PSP = clampTo(p.PSP, L::kUnitMin, L::kUnitMax);
  p.PRD = clampTo(p.PRD, L::kSharpRadiusMin, L::kSharpRadiusMax);
  p.PDT = clampTo(p.PDT, L::kUnitMin, L::kUnitMax);
  return true;
}

bool vlSanitizeOrDefault(piParam& p) {
  if (vlSanitizeParams(p)) return true;
  p = vlDefaultParams();
  return false;
}

bool vlKernelFits(long long w, long long h) {
  // Each side is bounded first, so w * h is at most 65536 squared and cannot overflow a long long.
  // 256 x 256 fits; 257 x 256 does not.
  return w >= 1 && h >= 1 && w <= kVlKernelCapacity && h <= kVlKernelCapacity && w * h <= kVlKernelCapacity;
}
