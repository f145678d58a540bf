// acBlurEstimate: blind estimation of the blur kernel of a host RGB image
// from its 8-bit luminance (CBlurEst).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "pmdllcv/src/callprotocol.h"
#include "pmdllcv/src/pslayout.h"
#include "vlbasecv/progressrange.h"
#include "vldeblurcv/blurest.h"
#include "vliaculon10.h"

extern "C" VL_API int acBlurEstimate(ProgressCtrl* p, const PSImage* img, BlurKernel* k, float edge) {
  vl::clearErrMsg();
  if (vl::isBusy()) return VL_OK;
  if (!k) {
    vl::setErrMsg("acBlurEstimate - kernel_p ==NULL");
    return VL_EMESSAGE;
  }
  if (k->width < 1 || k->height < 1) {
    k->centreY = 0;
    k->centreX = 0;
    k->width = 0;
    k->height = 0;
    return VL_OK;
  }
  if (!img || !img->data || !k->data || img->width < 1 || img->height < 1) return VL_EINVAL;
  // Rows shorter than the pixels they are said to hold would be read past
  // the caller's buffer.
  if (int64_t(img->rowBytes) < int64_t(img->width) * psBytesPerPixel(img->psType)) return VL_EINVAL;
  // A region too small for the kernel's pyramid would fail inside, or give
  // the single sample whatever it holds.
  if (!CBlurEst::regionFits(cv::Size(img->width, img->height), cv::Size(k->width | 1, k->height | 1)))
    return VL_EINVAL;

  return vl::runGuarded([&] {
    CProgressRange range(p);
    cv::Mat lum;
    PSRGB2Y8U(img->psType, img->data, img->rowBytes, img->width, img->height, lum);
    // The estimate has odd sides; an even request gets the top-left part.
    cv::Mat kernel(k->height | 1, k->width | 1, CV_32FC1);
    {
      CBlurEst est;
      est.setup(lum, kernel, &range);
      float e = edge;
      if (e < 0.2f) e = 0.0f;
      e = std::min(e, 2.0f);
      est.estimate(e);
    }
    for (int i = 0; i < k->height; ++i)
      std::memcpy(k->data + static_cast<size_t>(i) * k->width, kernel.ptr<float>(i),
                  sizeof(float) * k->width);
    range.finishSpan();
    return VL_OK;
  });
}
