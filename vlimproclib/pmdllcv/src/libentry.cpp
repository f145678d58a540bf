// What loading and unloading the shared library runs.
#include "pmdllcv/src/exports_internal.h"
#include "vlutils/libutils.h"

#if defined(__x86_64__) || defined(__i386__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

namespace {
// No processor dispatch to initialise on this platform: the two load-time
// trace lines carry these fixed values.
constexpr long long kCpuType = 0;
constexpr long long kDispatchStatus = 0;
}  // namespace

void vl::libAttach() {
  traceSetup(0, 0);
  libInit();
  resetProgress();
  traceText("ippStaticInit", kCpuType);
  traceText("ippStaticInit", kDispatchStatus);
#if defined(__x86_64__) || defined(__i386__)
  // Denormal floats slow the FFT and solver loops by orders of magnitude and
  // carry no visible signal in [0, 1] images. Set on the loading thread;
  // threads it starts later inherit the setting.
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#endif
}

void vl::libDetach() {
  releaseDeblurStorage();
  ::libDetach();
}

namespace {
// Loading never fails: both hooks return nothing and raise nothing.
__attribute__((constructor)) void onLoad() { vl::libAttach(); }
__attribute__((destructor)) void onUnload() { vl::libDetach(); }
}  // namespace
