// The test's handle on the recording stub engine: resolves its control
// functions from the loaded library at `path` (the same copy the editor's
// binding loaded).
#pragma once

#include <QLibrary>
#include <QString>

#include "stubengine.h"

class StubControl {
 public:
  explicit StubControl(const QString& path) : lib_(path) {
    if (!lib_.load()) return;
    reset_ = reinterpret_cast<StubResetFn>(lib_.resolve("stubReset"));
    state_ = reinterpret_cast<StubStateFn>(lib_.resolve("stubState"));
    setResult_ = reinterpret_cast<StubSetResultFn>(lib_.resolve("stubSetResult"));
    setKernelSide_ = reinterpret_cast<StubSetIntFn>(lib_.resolve("stubSetKernelSide"));
    setProgressSteps_ = reinterpret_cast<StubSetIntFn>(lib_.resolve("stubSetProgressSteps"));
    setEstimateImpulse_ = reinterpret_cast<StubSetIntFn>(lib_.resolve("stubSetEstimateImpulse"));
  }
  bool ok() const {
    return reset_ && state_ && setResult_ && setKernelSide_ && setProgressSteps_ && setEstimateImpulse_;
  }
  void reset() const { reset_(); }
  const StubState& state() const { return *state_(); }
  void setResult(const char* exportName, int rc) const { setResult_(exportName, rc); }
  void setKernelSide(int side) const { setKernelSide_(side); }
  void setProgressSteps(int steps) const { setProgressSteps_(steps); }
  // The next estimates are a unit impulse, as the engine's for a region
  // without edges.
  void setEstimateImpulse(bool on) const { setEstimateImpulse_(on ? 1 : 0); }

 private:
  QLibrary lib_;
  StubResetFn reset_ = nullptr;
  StubStateFn state_ = nullptr;
  StubSetResultFn setResult_ = nullptr;
  StubSetIntFn setKernelSide_ = nullptr;
  StubSetIntFn setProgressSteps_ = nullptr;
  StubSetIntFn setEstimateImpulse_ = nullptr;
};
