// ICC profiles made with Little CMS for the colour tests and benchmarks,
// as the bytes an image or a monitor would carry.
#pragma once

#include <lcms2.h>

#include <cstdint>
#include <vector>

namespace vltest {

// The profile's bytes; closes the profile.
inline std::vector<uint8_t> saveProfile(cmsHPROFILE p) {
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  std::vector<uint8_t> bytes(n);
  cmsSaveProfileToMem(p, bytes.data(), &n);
  cmsCloseProfile(p);
  return bytes;
}

// An RGB matrix-shaper profile with the given primaries and one tone curve
// for all three channels, D65 white. The curve stays the caller's.
inline std::vector<uint8_t> rgbProfile(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve) {
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  return saveProfile(cmsCreateRGBProfile(&white, &primaries, curves));
}

// The same with a pure gamma curve.
inline std::vector<uint8_t> rgbProfile(const cmsCIExyYTRIPLE& primaries, double gamma) {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
  std::vector<uint8_t> bytes = rgbProfile(primaries, curve);
  cmsFreeToneCurve(curve);
  return bytes;
}

// Wide gamut, close to ProPhoto, gamma 1.8: pure R, G and B land far from
// their sRGB places, so a swapped or skipped conversion shows.
inline std::vector<uint8_t> wideGamutProfile() {
  return rgbProfile({{0.7347, 0.2653, 1.0}, {0.1596, 0.8404, 1.0}, {0.0366, 0.0001, 1.0}}, 1.8);
}

// A gray profile that connects through Lab: its curve gives L* (0..1 for
// 0..100) of each gray value, as Debian's "Gray-CIE_L" profile does. Version
// 2 or 4 as given; the curve stays the caller's.
inline std::vector<uint8_t> grayLabProfile(cmsToneCurve* curve, double version) {
  cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(p, version);
  cmsSetDeviceClass(p, cmsSigDisplayClass);
  cmsSetColorSpace(p, cmsSigGrayData);
  cmsSetPCS(p, cmsSigLabData);
  cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsWriteTag(p, cmsSigGrayTRCTag, curve);
  cmsMLU* desc = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(desc, "en", "US", "Gray through Lab");
  cmsWriteTag(p, cmsSigProfileDescriptionTag, desc);
  cmsMLUfree(desc);
  return saveProfile(p);
}

// A LUT-based RGB profile (version 4, Lab connection) of 1.36 MB: sRGB
// sampled on a 61 x 61 x 61 grid of 16-bit Lab values, as large profiles of
// scanners and printers are. In a JPEG it takes 21 markers.
inline std::vector<uint8_t> largeLutProfile() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM toLab =
      cmsCreateTransform(srgb, TYPE_RGB_16, lab, TYPE_Lab_16, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsCloseProfile(srgb);
  cmsCloseProfile(lab);
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 61, 3, 3, nullptr);
  cmsStageSampleCLut16bit(
      clut,
      [](const cmsUInt16Number in[], cmsUInt16Number out[], void* xform) -> cmsInt32Number {
        cmsDoTransform(static_cast<cmsHTRANSFORM>(xform), in, out, 1);
        return 1;
      },
      toLab, 0);
  cmsDeleteTransform(toLab);
  // A-curves, grid, B-curves: the smallest pipeline a version 4 lookup
  // table tag holds.
  cmsToneCurve* identity = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {identity, identity, identity};
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, 3, 3);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, curves));
  cmsPipelineInsertStage(lut, cmsAT_END, clut);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, curves));
  cmsFreeToneCurve(identity);
  cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(p, 4.3);
  cmsSetDeviceClass(p, cmsSigDisplayClass);
  cmsSetColorSpace(p, cmsSigRgbData);
  cmsSetPCS(p, cmsSigLabData);
  cmsWriteTag(p, cmsSigAToB0Tag, lut);
  cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsMLU* desc = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(desc, "en", "US", "Large LUT RGB");
  cmsWriteTag(p, cmsSigProfileDescriptionTag, desc);
  cmsMLUfree(desc);
  cmsPipelineFree(lut);
  return saveProfile(p);
}

}  // namespace vltest
