// A progress share over the caller's ProgressCtrl record.
//
// Use on one thread, on the stack of the export that owns the record:
//   CProgressRange pr(ctrl);        // ctrl may be null
//   pr.begin(0.5f, steps);          // this share may spend 0.5 * span units
//   for (...) { pr.step(); }        // or scaleStep(n), up to n step(), endScale()
//   pr.finish();                    // lands on the end of the share
// or pr.finishSpan() in place of the last finish(): lands on the end of the
// whole span the record gives the call, whatever the shares' rounding left.
// The destructor also puts cur on the end of the share (without a callback),
// on every way out, also while an exception passes.
//
// The callback is armed when ctrl, ctrl->cb and ctrl->user are all non-null.
// Without it begin/step/finish change nothing; scaleStep/endScale and the
// destructor only need ctrl and then restore values taken from cur itself, so
// cur ends where it began.
#pragma once

#include "vliaculon10.h"

class CProgressRange {
 public:
  explicit CProgressRange(ProgressCtrl* ctrl);
  ~CProgressRange();
  CProgressRange(const CProgressRange&) = delete;
  CProgressRange& operator=(const CProgressRange&) = delete;

  // Begins a share of trunc(span * fraction) units (capped at max) to be
  // spent in steps calls of step(); steps below 1 count as 1. Reports cur + 1
  // without changing cur. Returns the step size, 0 when not armed.
  int begin(float fraction, int steps);
  // cur = min(cur + stepSize, end), reported. Returns the callback's result,
  // 1 when not armed.
  int step();
  // Divides the current step into n sub-steps (n below 1 counts as 1); one
  // level deep: a second call before endScale overwrites the saved values.
  void scaleStep(int n);
  // cur = the cur saved by scaleStep + the step size saved with it (neither
  // capped nor reported); the saved step size comes back.
  void endScale();
  // cur = end, reported. Returns the callback's result, 1 when not armed.
  int finish();
  // The end of the whole call: end = min(max, callStart + span), then as
  // finish(). Shares are truncated one by one (and their fractions summed in
  // float), so the last share's end can fall a few units short of the span;
  // this closes the gap. Not armed: changes nothing and returns 1.
  int finishSpan();

  ProgressCtrl* ctrl;
  int callStart;  // cur when the range was made
  int start;
  int end;
  int stepSize;
  int savedCur;
  int savedStepSize;

 private:
  bool armed() const;
  int report(int value);
};
