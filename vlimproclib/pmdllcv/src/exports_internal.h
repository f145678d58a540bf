// Internals of the kernel export and the library entry, reachable from the
// engine's tests.
#pragma once

namespace vl {

// Runs what loading the library runs: the trace set-up, libInit,
// resetProgress, the two load-time trace lines, then flush-to-zero and
// denormals-are-zero on the calling thread.
void libAttach();
// Runs what unloading the library runs (libDetach), and frees the working
// storage that acDeblurSharpen keeps between calls.
void libDetach();

// Frees the working storage that acDeblurSharpen keeps between calls.
void releaseDeblurStorage() noexcept;

namespace testhooks {
// Called inside acCreateKernel's guard before the kernel is built (null: no
// call). Tests install a function that throws to exercise the result mapping.
extern void (*kernelBuild)();
}  // namespace testhooks

}  // namespace vl
