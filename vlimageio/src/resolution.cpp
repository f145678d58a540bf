#include "resolution.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace vlio {

namespace {

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

constexpr double kMetresPerInch = 0.0254;

// Pixels per metre as dots per inch: the whole number of dots whose
// rounded pixels per metre the file holds, else the exact quotient.
double dotsPerInch(uint32_t perMetre) {
  const double dpi = perMetre * kMetresPerInch;
  const double whole = std::round(dpi);
  return whole > 0 && std::lround(whole / kMetresPerInch) == long(perMetre) ? whole : dpi;
}

}  // namespace

Resolution jfifResolution(const std::vector<uint8_t>& app0) {
  // "JFIF\0", version (2 bytes), units, X density, Y density.
  Resolution r;
  if (app0.size() < 12 || std::memcmp(app0.data(), "JFIF\0", 5) != 0 || app0[7] > 2) return r;
  r.unit = app0[7] == 1   ? Resolution::Unit::Inch
           : app0[7] == 2 ? Resolution::Unit::Centimetre
                          : Resolution::Unit::None;
  r.x = be16(&app0[8]);
  r.y = be16(&app0[10]);
  if (!r.known()) r = Resolution();
  return r;
}

Resolution pngResolution(const std::vector<uint8_t>& phys) {
  Resolution r;
  if (phys.size() != 9 || phys[8] > 1) return r;
  const uint32_t x = be32(&phys[0]), y = be32(&phys[4]);
  if (x == 0 || y == 0) return r;
  if (phys[8] == 1 && x % 100 == 0 && y % 100 == 0 &&
      (dotsPerInch(x) != std::round(dotsPerInch(x)) || dotsPerInch(y) != std::round(dotsPerInch(y)))) {
    // Whole pixels per centimetre that are no whole dots per inch (118).
    r.unit = Resolution::Unit::Centimetre;
    r.x = x / 100;
    r.y = y / 100;
  } else if (phys[8] == 1) {
    r.unit = Resolution::Unit::Inch;
    r.x = dotsPerInch(x);
    r.y = dotsPerInch(y);
  } else {
    r.x = x;
    r.y = y;
  }
  return r;
}

Resolution tagResolution(double x, double y, int unit) {
  Resolution r;
  if (!(x > 0) || !(y > 0) || !std::isfinite(x) || !std::isfinite(y) || unit < 0 || unit > 3) return r;
  r.x = x;
  r.y = y;
  r.unit = unit == 1   ? Resolution::Unit::None
           : unit == 3 ? Resolution::Unit::Centimetre
                       : Resolution::Unit::Inch;
  return r;
}

const char* oiioResolutionUnit(Resolution::Unit unit) {
  return unit == Resolution::Unit::Inch ? "in" : unit == Resolution::Unit::Centimetre ? "cm" : "none";
}

std::vector<uint8_t> pngPhysData(const Resolution& r) {
  if (!r.known()) return {};
  const double scale = r.unit == Resolution::Unit::Inch         ? 1 / kMetresPerInch
                       : r.unit == Resolution::Unit::Centimetre ? 100
                                                                : 1;
  std::vector<uint8_t> data;
  for (const double v : {r.x * scale, r.y * scale}) {
    // PNG's four-byte numbers stop at 2^31 - 1.
    const double whole = std::round(v);
    if (!(whole >= 1 && whole <= 2147483647.0)) return {};
    const uint32_t n = uint32_t(whole);
    data.insert(data.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  }
  data.push_back(r.unit == Resolution::Unit::None ? 0 : 1);
  return data;
}

bool tiffRational(double value, uint32_t& numerator, uint32_t& denominator) {
  constexpr double kMost = 4294967295.0;
  if (!(value > 0) || !(std::round(value) <= kMost)) return false;
  if (value == std::round(value)) {
    numerator = uint32_t(value);
    denominator = 1;
    return true;
  }
  // Ten-thousandths, within the 32 bits while the value is below 429496;
  // above that a fraction of a dot per unit says nothing.
  double n = std::round(value * 10000), d = 10000;
  if (n > kMost) {
    n = std::round(value);
    d = 1;
  }
  if (n < 1) return false;
  uint32_t a = uint32_t(n), b = uint32_t(d);
  while (b != 0) a = std::exchange(b, a % b);
  numerator = uint32_t(n) / a;
  denominator = uint32_t(d) / a;
  return true;
}

}  // namespace vlio
