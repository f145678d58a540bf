// The metadata segments of a JPEG that the library reads and writes itself,
// as the file holds them, beside what Exiv2 handles: every comment marker,
// the Photoshop resources of APP13 and the XMP packet with its extension
// (the standard split of a packet larger than one segment across APP1
// segments, joined again by the GUID the main packet names).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlio {

// One marker segment before a JPEG's image data: the marker (0xE0..0xEF,
// 0xFE...) and its data without the length.
struct JpegSegment {
  uint8_t marker = 0;
  std::vector<uint8_t> data;
};

// What a JPEG holds besides EXIF and IPTC (or a TIFF of Photoshop
// resources), as it was read.
struct SegmentBlocks {
  std::vector<std::string> comments;  // every COM marker's text, in file order
  // The Photoshop image resources (8BIM blocks), IPTC included: a JPEG's
  // APP13 "Photoshop 3.0" segments joined, or a TIFF's tag 34377.
  std::vector<uint8_t> photoshop;
  // The extended XMP named by the main packet's xmpNote:HasExtendedXMP,
  // joined from its extension segments, and its GUID; empty when none.
  std::string xmpExtension;
  std::string xmpGuid;
};

// The most bytes of an XMP packet one APP1 segment holds.
constexpr size_t kMaxJpegXmpPacket = 65535 - 2 - 29;
// The most bytes of a comment one comment marker holds.
constexpr size_t kMaxJpegComment = 65535 - 2;

// The segments before a JPEG's first scan. Throws Error for a file that is
// no JPEG or whose segments run past its end.
std::vector<JpegSegment> jpegSegments(const std::vector<uint8_t>& jpeg);

// The comments, Photoshop resources and extended XMP of a JPEG, whose main
// XMP packet (as Exiv2 read it) is `mainXmp`. An extension that cannot be
// put together (parts missing, sizes that disagree) is left out and
// `warning` says so.
SegmentBlocks readJpegSegments(const std::vector<uint8_t>& jpeg, const std::string& mainXmp,
                               std::string& warning);
// The same from the segments jpegSegments gave.
SegmentBlocks readJpegSegments(const std::vector<JpegSegment>& segments, const std::string& mainXmp,
                               std::string& warning);

// The GUID an XMP packet names in xmpNote:HasExtendedXMP, or "".
std::string extendedXmpGuid(const std::string& packet);

// One XMP packet of a main packet and its extension, for a file that holds
// a single packet (PNG, TIFF): the extension's descriptions are moved into
// the main packet's RDF as they are and HasExtendedXMP goes. When the text
// cannot be joined so, the packet is made anew by Exiv2 from the values of
// both, with the main packet's toolkit attribute. Throws Error when neither
// works.
std::string joinExtendedXmp(const std::string& mainXmp, const std::string& extension);

// A packet too large for one JPEG segment split by the standard's rule: the
// largest top-level properties move into the extension until the main
// packet fits; the main packet names the extension's GUID (the MD5 digest
// of its bytes, in upper-case hex). Both are made anew by Exiv2 from the
// packet's values, with the packet's toolkit attribute. Throws Error when
// the packet cannot be parsed.
void splitXmp(const std::string& packet, std::string& mainXmp, std::string& extension, std::string& guid);

// Upper-case hex MD5 digest of the bytes.
std::string md5Hex(const std::string& bytes);

// Puts the XMP (main packet and, when not empty, its extension under
// `guid`) and the comments into a JPEG in place of any XMP, extension and
// comment segments it holds: the XMP after the leading APP0 and APP1
// segments, the comments after the last application segment before the
// image data. Throws Error for a malformed JPEG.
void putJpegXmpAndComments(std::vector<uint8_t>& jpeg, const std::string& mainXmp,
                           const std::string& extension, const std::string& guid,
                           const std::vector<std::string>& comments);

// The data of a tag of a TIFF's first directory as the file holds it (an
// XMP packet, tag 700, which Exiv2 hands out only parsed), or empty when
// there is none or the file's offsets do not hold it.
std::vector<uint8_t> tiffFirstDirectoryTag(const std::vector<uint8_t>& tiff, uint16_t tag);

// Puts an EXIF stream (TIFF header first) into a JPEG as its APP1 "Exif"
// segment after the leading APP0 and APP1 segments, in place of any it holds (none
// when the stream is empty). Throws Error for a malformed JPEG or a stream
// larger than a segment holds.
void putJpegExif(std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& stream);

// Removes a JPEG's JFIF header (APP0 "JFIF"). Throws Error for a malformed
// JPEG.
void removeJpegJfif(std::vector<uint8_t>& jpeg);

// Puts Photoshop resources into a JPEG as APP13 "Photoshop 3.0" segments
// (as many as they need) after the leading APP0 and APP1 segments, in place
// of any it holds. Throws Error for a malformed JPEG.
void putJpegPhotoshop(std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& resources);

}  // namespace vlio
