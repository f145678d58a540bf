// The print resolution of an image as each format states it: a JPEG's JFIF
// header (or its EXIF), a PNG's pHYs chunk (pixels per metre) and a TIFF's
// tags, brought to one form so that 300 dpi read from one format is written
// as 300 dpi into another.
#pragma once

#include <cstdint>
#include <vector>

namespace vlio {

struct Resolution {
  enum class Unit { None, Inch, Centimetre };  // None: only the pixels' aspect ratio
  double x = 0;                                // pixels per unit across, 0 when the file states none
  double y = 0;                                // and down
  Unit unit = Unit::None;
  bool known() const { return x > 0 && y > 0; }
};

// The resolution of a JFIF segment's data (APP0 "JFIF"), or none when it is
// too short or states a density of 0.
Resolution jfifResolution(const std::vector<uint8_t>& app0);

// The resolution of a PNG pHYs chunk's data. Pixels per metre become whole
// dots per inch when a whole number gives them back exactly (11811 per metre
// is 300 dpi, as the PNG writers round it), else whole pixels per centimetre
// when they are some (11800 is 118), else dots per inch as they are.
Resolution pngResolution(const std::vector<uint8_t>& phys);

// The resolution of TIFF or EXIF tags: XResolution, YResolution and the
// ResolutionUnit (1 none, 2 inch, 3 centimetre; 0 when the tag is missing,
// which both standards read as inches).
Resolution tagResolution(double x, double y, int unit);

// The unit as OpenImageIO's writers take it in "ResolutionUnit".
const char* oiioResolutionUnit(Resolution::Unit unit);

// The data of a PNG pHYs chunk stating `r`: dots per inch and pixels per
// centimetre as the nearest whole pixels per metre (72 dpi is 2835, which
// pngResolution reads as 72 again), an aspect ratio of no unit as the
// nearest whole numbers. Empty when `r` states none or a value falls
// outside what the chunk holds (1 to 2^31 - 1).
std::vector<uint8_t> pngPhysData(const Resolution& r);

// A resolution value as a TIFF rational: a whole number exactly, another to
// the nearest ten-thousandth. False when the value is no positive number
// that a rational of 32-bit terms holds so.
bool tiffRational(double value, uint32_t& numerator, uint32_t& denominator);

}  // namespace vlio
