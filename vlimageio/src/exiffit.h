// The EXIF of a JPEG: one APP1 segment holds it, 65527 bytes of TIFF stream
// at most (the segment's 65533 data bytes less its "Exif\0\0" name).
#pragma once

// Exiv2 0.27 hands out its objects in std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include <cstdint>
#include <string>
#include <vector>

namespace vlio {

constexpr size_t kMaxJpegExifStream = 65535 - 2 - 6;

// The TIFF stream of `exif` for a JPEG's EXIF segment, in `order`. When
// `asRead` (the stream the source JPEG held) decodes to `exif` itself, it is
// kept byte for byte (a maker note's own offsets stay right, and a stream
// that filled its segment still fits). EXIF that does not fit loses whole
// pieces, the largest first and as few as make it fit: a tag, or the
// thumbnail with its directory; `warning` names them in one line. Empty
// when nothing is left.
std::vector<uint8_t> jpegExifStream(const Exiv2::ExifData& exif, Exiv2::ByteOrder order,
                                    const std::vector<uint8_t>& asRead, std::string& warning);

}  // namespace vlio
