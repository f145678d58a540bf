// The photo metadata a save writes back: EXIF, IPTC, XMP and comments as
// the loaded file held them, read and written with Exiv2, and a PNG's text
// chunks carried whole. The image encoder writes none of its own; these
// blocks are put into its output afterwards, each in its own place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filescan.h"
#include "resolution.h"

namespace vlio {

// What a file holds of metadata; opaque outside metadata.cpp.
struct MetadataBlocks;

// Whether a PNG chunk type is metadata carried whole from a PNG to a PNG:
// tEXt, zTXt, iTXt, eXIf, tIME and pHYs (the resolution).
bool isPngMetadataChunk(const uint8_t* type);

// The metadata of a TIFF, PNG or JPEG file's bytes (scanned by scanFile).
// Never throws: metadata that Exiv2 cannot read is left out, and `warning`
// then says so ("the file's EXIF, IPTC and XMP metadata is left out (...)");
// otherwise it is left as it was.
std::shared_ptr<const MetadataBlocks> readMetadata(const std::vector<uint8_t>& bytes, const FileScan& scan,
                                                   std::string& warning);

// What of the blocks some formats cannot hold: VLIIO_HAS_IPTC,
// VLIIO_HAS_PNG_TEXT, VLIIO_HAS_THUMBNAIL, VLIIO_HAS_COMMENT and
// VLIIO_HAS_METADATA bits of vlImageIO.h.
unsigned metadataFormatBits(const MetadataBlocks& blocks);

// The print resolution the file states: a JPEG's JFIF density in dots, else
// its EXIF's, else its JFIF aspect ratio; a PNG's pHYs chunk, else its
// EXIF's; a TIFF's tags.
Resolution printResolution(const MetadataBlocks& blocks);

// The EXIF Orientation (a TIFF's own tag 274 in its first directory, a
// PNG's eXIf chunk), 1 to 8; 1 when the blocks hold none or another value.
// It is the one a save writes back, so a picture turned by it is shown the
// same way in the file written.
int exifOrientation(const MetadataBlocks& blocks);

// Whether an attribute of OpenImageIO's reader is handed to its writer: only
// the ones that say how the pixels are stored (compression, planar layout, a
// JPEG's sampling for a JPEG), never metadata, which the writer would write
// in its own places and mix with what it derives. The resolution is
// printResolution's: the reader loses the unit of a JPEG's EXIF, and its
// pixel aspect ratio, which the writers apply on top of the densities
// given (a JPEG reader's is the inverse of the others'), would turn a
// resolution of other dots across than down into another.
bool isEncodingAttribute(const std::string& name, const std::string& targetFormat);

// Puts the blocks into the encoded bytes of a TIFF, PNG or JPEG file
// (`target`), replacing whatever metadata the encoder wrote: the same
// format gets them back as they were; another gets what it can hold, the
// orientation always. `icc` is the profile the file is written with (an
// EXIF colour space of 1 "sRGB" beside another profile becomes 65535
// "uncalibrated", and the other way round). What the target cannot hold
// is left out and `warning` names it, one remark a line. Throws Error when
// Exiv2 cannot write them.
void writeMetadata(std::vector<uint8_t>& bytes, FileFormat target, const MetadataBlocks* blocks,
                   const std::vector<uint8_t>& icc, std::string& warning);

}  // namespace vlio
