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

}  // namespace vltest
