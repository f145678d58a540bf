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

// vlEstimateSliderValue and vlEstimateStep (blur type 3's radius steps) are
// in vlparams.h, shared with vlhost.

// The number of kernel samples the editor's kernel buffers hold.
constexpr int kVlKernelCapacity = 65536;

// True when a kernel of w x h samples fits the editor's kernel buffers.
bool vlKernelFits(long long w, long long h);
