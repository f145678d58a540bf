// Parameters enter the editor from the host record, preset files and the
// start parameters, none of which checks ranges. Every entry passes them
// through here before they reach a slider or the engine.
#pragma once

#include "vlparams.h"

// The default parameters {0, 0.0, 0.0, 0.2, 0.0, 0.8, 0.0}.
piParam vlDefaultParams();

// Makes `p` valid: the blur type must be 0..3, and every value finite; a
// finite value outside its slider's limits is clamped to them. Returns false,
// leaving `p` unchanged, when the record cannot be made valid (a blur type
// outside 0..3 or a value that is NaN or infinite).
bool vlSanitizeParams(piParam& p);

// vlSanitizeParams for an entry that must go on with something valid: a
// record that cannot be made valid becomes the defaults. Returns true when
// `p` was kept (possibly clamped), false when it was replaced.
bool vlSanitizeOrDefault(piParam& p);

// Blur type 3 (Unknown/Estimate) takes its radius in steps of 0.6: step k
// estimates a kernel of 2k + 1 samples square, and the radius slider shows
// the step (0..10, DRD x 10 / 6). The slider turns step k into DRD = k / 10
// x 6, which lands a rounding error off k x 0.6 (step 7 gives
// 4.1999999999999993), so a DRD within 1e-9 of a whole step k x 0.6 is step
// k; any other DRD keeps its fraction of a step.
//
// The slider's value for `drd`: k for a DRD at step k, else DRD x 10 / 6.
double vlEstimateSliderValue(double drd);
// The step that sizes the estimated kernel: vlEstimateSliderValue truncated
// (0 for a DRD below step 1, or one that is no number).
int vlEstimateStep(double drd);

// The number of kernel samples the editor's kernel buffers hold.
constexpr int kVlKernelCapacity = 65536;

// True when a kernel of w x h samples fits the editor's kernel buffers.
bool vlKernelFits(long long w, long long h);
