// Pixels with a colour profile turned into sRGB ones, for the formats that
// hold no profile: without it a reader takes every value as sRGB, and the
// colours would shift.
#include "fileimage.h"

#include <lcms2.h>

namespace vlio {

void convertToSrgb(FileImage& img) {
  if (img.icc.empty()) return;
  cmsHPROFILE source = cmsOpenProfileFromMem(img.icc.data(), cmsUInt32Number(img.icc.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  // Alpha, when there is one, passes through untouched.
  const cmsUInt32Number bytes = img.bits == 8 ? 1 : 2;
  const cmsUInt32Number format =
      COLORSPACE_SH(PT_RGB) | CHANNELS_SH(3) | BYTES_SH(bytes) | EXTRA_SH(cmsUInt32Number(img.channels - 3));
  // Relative colorimetric with black point compensation: colours inside
  // sRGB keep their appearance, those outside move to its edge.
  cmsHTRANSFORM t = source && srgb
                        ? cmsCreateTransform(source, format, srgb, format, INTENT_RELATIVE_COLORIMETRIC,
                                             cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_COPY_ALPHA)
                        : nullptr;
  if (source) cmsCloseProfile(source);
  if (srgb) cmsCloseProfile(srgb);
  if (!t) throw Error("the image's colour profile cannot be used to convert its colours to sRGB");
  const size_t rowBytes = size_t(img.width) * img.pixelBytes();
  for (int y = 0; y < img.height; ++y) {
    uint8_t* row = img.samples.get() + size_t(y) * rowBytes;
    cmsDoTransform(t, row, row, cmsUInt32Number(img.width));
  }
  cmsDeleteTransform(t);
  img.icc.clear();
}

}  // namespace vlio
