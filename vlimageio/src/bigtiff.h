// The metadata of a BigTIFF in the form of a classic TIFF. Exiv2 reads no
// BigTIFF; the tags of a BigTIFF's first directory, and of the EXIF, GPS
// and interoperability directories it points to, are the same tags with
// 64-bit counts and offsets, so they are written again as a classic TIFF
// stream, which the metadata of a classic TIFF is read from as it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlio {

// Whether the bytes start with a BigTIFF header (version 43).
bool isBigTiff(const std::vector<uint8_t>& bytes);

// A classic TIFF stream in the BigTIFF's byte order holding the tags of its
// first directory, in the same order and with the same values, and its
// EXIF (34665), GPS (34853) and interoperability (40965) directories. Left
// out: the tags that place the pixel data (strip and tile offsets and byte
// counts, free space, SubIFDs, a JPEG stream's offset and length), which
// the encoder writes anew, and no second directory follows. LONG8, SLONG8
// and IFD8 values become LONG, SLONG and IFD ones. A tag that cannot be
// written so (a value outside the file, a 64-bit value above 32 bits, a
// type TIFF does not define) or a directory that cannot be read is left out
// and `notes` names it, one remark each.
//
// Throws Error, naming why, when the first directory cannot be read
// faithfully: the header is cut short or malformed, the directory lies
// outside the file or runs past its end, or its Orientation tag cannot be
// carried (the picture would be shown turned).
std::vector<uint8_t> bigTiffMetadataAsClassic(const std::vector<uint8_t>& bigTiff,
                                              std::vector<std::string>& notes);

}  // namespace vlio
