#include "vlbasecv/progressrange.h"

#include <algorithm>
#include <climits>
#include <cmath>

CProgressRange::CProgressRange(ProgressCtrl* c)
    : ctrl(c), callStart(c ? c->cur : 0), start(callStart), end(start), stepSize(0), savedCur(start), savedStepSize(0) {}

CProgressRange::~CProgressRange() {
  if (ctrl) ctrl->cur = end;
}

bool CProgressRange::armed() const { return ctrl && ctrl->cb && ctrl->user; }

int CProgressRange::report(int value) { return ctrl->cb(value, ctrl->max, ctrl->user); }

int CProgressRange::begin(float fraction, int steps) {
  if (!armed()) return 0;
  // A share of zero steps would divide by zero; spend it in one step.
  steps = std::max(steps, 1);
  start = ctrl->cur;
  // The share is formed in float; it is cut to the int range through a
  // 64-bit value so that a huge span or fraction cannot overflow.
  const float share = static_cast<float>(ctrl->span) * fraction;
  const float capped = std::isnan(share) ? 0.0f : std::min(std::max(share, -4.0e9f), 4.0e9f);
  const long long units = static_cast<long long>(capped);
  end = static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(ctrl->max, start + units)));
  // +0.3 rounds a fractional step up from .7 on.
  stepSize = static_cast<int>(static_cast<float>(end - start) / static_cast<float>(steps) + 0.3f);
  if (stepSize <= 0) stepSize = 1;
  report(ctrl->cur + 1);
  return stepSize;
}

int CProgressRange::step() {
  if (!armed()) return 1;
  ctrl->cur = std::min(ctrl->cur + stepSize, end);
  return report(ctrl->cur);
}

void CProgressRange::scaleStep(int n) {
  if (!ctrl) return;
  savedCur = ctrl->cur;
  savedStepSize = stepSize;
  // n = 0 would divide by zero; treat it as no subdivision.
  stepSize = stepSize / std::max(n, 1);
  if (stepSize <= 0) stepSize = 1;
}

void CProgressRange::endScale() {
  if (!ctrl) return;
  ctrl->cur = savedCur + savedStepSize;
  stepSize = savedStepSize;
}

int CProgressRange::finish() {
  if (!armed()) return 1;
  ctrl->cur = end;
  return report(ctrl->cur);
}

int CProgressRange::finishSpan() {
  if (!armed()) return 1;
  end = static_cast<int>(std::min<long long>(ctrl->max, static_cast<long long>(callStart) + ctrl->span));
  return finish();
}
