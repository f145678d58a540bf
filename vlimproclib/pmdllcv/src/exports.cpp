// Small exports of the engine: kernel creation, the message buffer and the
// two trace placeholders.
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "pmdllcv/src/callprotocol.h"
#include "pmdllcv/src/exports_internal.h"
#include "vlbasecv/kernels.h"
#include "vliaculon10.h"
#include "vlutils/libutils.h"

namespace vl::testhooks {
void (*kernelBuild)() = nullptr;
}

namespace {

// Gaussian size for standard deviation a: 2 * trunc(3a + 0.5) + 1, with 3a in
// single precision and the 0.5 added in double precision.
double gaussianSize(float a) { return 2 * std::trunc(static_cast<double>(3.0f * a) + 0.5) + 1; }

// Rows x columns of the kernel that acCreateKernel would build, in double so
// that absurd arguments cannot overflow. A non-positive Gaussian or disk is
// the 1 x 1 unit kernel.
double kernelSamples(int type, float a, float b) {
  if (type == 0) {
    if (!(a > 0.0f)) return 1;
    const double n = gaussianSize(a);
    return n * n;
  }
  const cv::Size2d d = type == 1 ? diskKernelDims(a) : motionKernelDims(a, b);
  return d.width * d.height;
}

cv::Mat buildKernel(int type, float a, float b) {
  switch (type) {
    case 0:
      if (!(a > 0.0f)) return cv::Mat(1, 1, CV_32FC1, cv::Scalar(1.0f));
      return createGaussianKernel(static_cast<int>(gaussianSize(a)), a);
    case 1:
      return createDiskKernel(a);
    default:
      return createMotionKernel(a, b);
  }
}

}  // namespace

extern "C" VL_API int acCreateKernel(int type, float a, float b, BlurKernel* k) {
  vl::clearErrMsg();
  if (vl::isBusy()) return VL_OK;
  // Everything that can be refused is refused before the flag is set and
  // before the record is touched.
  if (!k || !k->data) return VL_EINVAL;
  if (type < 0 || type > 2) return VL_EINVAL;
  if (!std::isfinite(a) || !std::isfinite(b)) return VL_EINVAL;
  // The record has no capacity field; callers size data for
  // VL_KERNEL_MAX_SAMPLES floats (the editor allocates exactly that).
  if (kernelSamples(type, a, b) > VL_KERNEL_MAX_SAMPLES) return VL_EINVAL;

  return vl::runGuarded([&] {
    if (vl::testhooks::kernelBuild) vl::testhooks::kernelBuild();
    cv::Mat m = buildKernel(type, a, b);
    k->width = m.cols;
    k->height = m.rows;
    k->centreX = m.cols / 2;
    k->centreY = m.rows / 2;
    for (int y = 0; y < m.rows; ++y)
      std::memcpy(k->data + static_cast<size_t>(y) * m.cols, m.ptr<float>(y), sizeof(float) * m.cols);
    return VL_OK;
  });
}

extern "C" VL_API const char* getErrMsg(void) { return vl::errMsg(); }

extern "C" VL_API int vlSetupLib(int value, ...) {
  if (value < 0) return 0;
  va_list args;
  va_start(args, value);
  traceSetupV(value, args);
  va_end(args);
  return 0;
}

extern "C" VL_API int setDebugTrace(int value, ...) {
  va_list args;
  va_start(args, value);
  traceSetupV(value, args);
  va_end(args);
  return 0;
}
