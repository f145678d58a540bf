/*
 * Reads and rewrites the metadata segments of a JPEG: comments, Photoshop resources, Exif, JFIF
 * and XMP, with XMP split into a main packet and extension segments when it is too large for one
 * segment. placedSegments walks the segments before the first scan and records where each one
 * lies. jpegSegments reads through it, and rebuild copies the file through it, dropping the
 * segments a predicate names and inserting new bytes at two places. On writing, splitXmp and
 * putJpegXmpAndComments work as a pair, with the extension's GUID taken from md5Hex of its text;
 * on reading, readJpegSegments and joinExtendedXmp put the pieces back together. Exiv2 does the
 * XMP parsing and serialising.
 */
#include "jpegsegments.h"

#include "fileimage.h"
#include "xmptext.h"

// Exiv2 0.27 hands out its objects in std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <algorithm>
#include <cctype>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <map>

namespace vlio {

namespace {

const char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";              // 29 bytes with its zero
const char kExtensionSignature[] = "http://ns.adobe.com/xmp/extension/";  // 35 bytes with its zero
const char kPhotoshopSignature[] = "Photoshop 3.0";                       // 14 bytes with its zero
constexpr size_t kXmpSignatureSize = sizeof kXmpSignature;
constexpr size_t kExtensionSignatureSize = sizeof kExtensionSignature;
constexpr size_t kPhotoshopSignatureSize = sizeof kPhotoshopSignature;
// An extension segment: signature, GUID (32 hex digits), full length and
// offset (32 bits each, big-endian), then its part of the extension.
constexpr size_t kExtensionHeader = kExtensionSignatureSize + 32 + 8;
// The most data bytes of one segment: its length field, which counts
// itself, holds at most 65535.
constexpr size_t kMaxSegmentData = 65535 - 2;

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Appends v most significant byte first: 0x0001F4A0 becomes 00 01 F4 A0.
void putBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// Data shorter than the signature gives false, so memcmp never reads past the data.
bool startsWith(const std::vector<uint8_t>& data, const char* signature, size_t size) {
  return data.size() >= size && std::memcmp(data.data(), signature, size) == 0;
}

// A segment and where it lies in the file (marker included).
struct Placed {
  JpegSegment segment;
  // begin is where the walk stood before this segment, so any 0xFF fill bytes before its marker
  // belong to it; end is one past its last data byte.
  size_t begin = 0;
  size_t end = 0;
};

// The segments before the first scan, and where the scan (or the end of the
// image) starts.
std::vector<Placed> placedSegments(const std::vector<uint8_t>& jpeg, size_t& rest) {
  // Needs the start-of-image marker and at least two more bytes; anything else throws.
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) throw Error("not a JPEG file");
  std::vector<Placed> out;
  size_t pos = 2;
  for (;;) {
    // Running out of bytes before a scan or end-of-image marker throws, so the walk returns only
    // at one of those two markers.
    if (pos + 2 > jpeg.size()) throw Error("malformed JPEG segments");
    // Bytes between segments that are no marker are passed over, as the
    // decoder passes over them.
    if (jpeg[pos] != 0xFF) {
      ++pos;
      continue;
    }
    // Fill bytes before a marker.
    size_t at = pos;
    while (at + 2 <= jpeg.size() && jpeg[at + 1] == 0xFF) ++at;
    // A run of 0xFF that reaches the end of the file leaves no marker byte.
    if (at + 2 > jpeg.size()) throw Error("malformed JPEG segments");
    const uint8_t marker = jpeg[at + 1];
    // Start of scan or end of image ends the header. rest is set before any fill bytes, so the
    // copy of the remainder keeps them.
    if (marker == 0xDA || marker == 0xD9) {
      rest = pos;
      return out;
    }
    // Markers without a length, and a stuffed zero byte.
    if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
      // These markers are skipped without a record, so rebuild does not copy them. The same holds
      // for the stray bytes skipped above and for a bogus length below.
      pos = at + 2;
      continue;
    }
    if (at + 4 > jpeg.size()) throw Error("malformed JPEG segments");
    const size_t length = be16(&jpeg[at + 2]);
    // The length counts its own two bytes but not the marker. A segment with length L spans from
    // at to at + 2 + L, and its data is the L - 2 bytes from at + 4.
    if (length > jpeg.size() - at - 2) throw Error("a JPEG segment runs past the end of the file");
    if (length < 2) {  // a bogus length: the marker and its length only
      pos = at + 4;
      continue;
    }
    Placed p;
    p.segment.marker = marker;
    p.segment.data.assign(jpeg.begin() + std::ptrdiff_t(at + 4),
                          jpeg.begin() + std::ptrdiff_t(at + 2 + length));
    p.begin = pos;
    p.end = at + 2 + length;
    pos = p.end;
    out.push_back(std::move(p));
  }
}

// The length field is the data size plus the field's own two bytes. For example, 65533 bytes of
// data give the length 0xFFFF, and one byte more throws.
void appendSegment(std::vector<uint8_t>& out, uint8_t marker, const uint8_t* data, size_t size) {
  if (size > kMaxSegmentData) throw Error("a JPEG segment cannot hold " + std::to_string(size) + " bytes");
  out.push_back(0xFF);
  out.push_back(marker);
  out.push_back(uint8_t((size + 2) >> 8));
  out.push_back(uint8_t(size + 2));
  out.insert(out.end(), data, data + size);
}

// The main packet's segment and each extension segment both count as XMP, so dropping by this
// predicate removes all of them.
bool isXmpSegment(const JpegSegment& s) {
  return s.marker == 0xE1 && (startsWith(s.data, kXmpSignature, kXmpSignatureSize) ||
                              startsWith(s.data, kExtensionSignature, kExtensionSignatureSize));
}

bool isPhotoshopSegment(const JpegSegment& s) {
  return s.marker == 0xED && startsWith(s.data, kPhotoshopSignature, kPhotoshopSignatureSize);
}

// Rebuilds a JPEG without the segments `drop` names, with `leading` after
// the leading APP0 and APP1 segments and `trailing` after the last
// application segment before the image data.
template <class Drop>
void rebuild(std::vector<uint8_t>& jpeg, Drop drop, const std::vector<uint8_t>& leading,
             const std::vector<uint8_t>& trailing) {
  size_t rest = 0;
  const std::vector<Placed> segments = placedSegments(jpeg, rest);
  // The output starts with the SOI marker.
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  bool leadingDone = false, trailingDone = false;
  for (const Placed& p : segments) {
    if (drop(p.segment)) continue;
    const uint8_t m = p.segment.marker;
    // leading goes before the first kept segment that is not APP0 or APP1, and trailing goes
    // before the first kept segment that is not APPn. With APP0, APP1, APP2, DQT the result is
    // APP0, APP1, leading, APP2, trailing, DQT. When one segment is the first of both kinds,
    // leading is written first.
    if (!leadingDone && m != 0xE0 && m != 0xE1) {
      out.insert(out.end(), leading.begin(), leading.end());
      leadingDone = true;
    }
    if (!trailingDone && !(m >= 0xE0 && m <= 0xEF)) {
      out.insert(out.end(), trailing.begin(), trailing.end());
      trailingDone = true;
    }
    out.insert(out.end(), jpeg.begin() + std::ptrdiff_t(p.begin), jpeg.begin() + std::ptrdiff_t(p.end));
  }
  // A header holding only APP0/APP1 segments (or only APPn segments) gets the inserts at its end,
  // still with leading before trailing.
  if (!leadingDone) out.insert(out.end(), leading.begin(), leading.end());
  if (!trailingDone) out.insert(out.end(), trailing.begin(), trailing.end());
  // Everything from the scan on is copied unchanged.
  out.insert(out.end(), jpeg.begin() + std::ptrdiff_t(rest), jpeg.end());
  jpeg.swap(out);
}

// Removes the HasExtendedXMP property (an attribute or an element) from a
// packet's text; false when it is written in a way this does not know.
bool removeHasExtendedXmp(std::string& packet) {
  const std::string name = "HasExtendedXMP";
  // Only the first occurrence of the name is handled. When the name is absent, the function
  // returns true and the text is left as it is.
  const size_t pos = packet.find(name);
  if (pos == std::string::npos) return true;
  size_t start = pos;
  while (start > 0 && isXmlNameChar(packet[start - 1])) --start;
  // Walking back over name characters finds the tag's start. A '<' there makes it an element, and
  // the closing tag is built from the same text, so the element is removed from '<' through its
  // closing tag.
  if (start > 0 && packet[start - 1] == '<') {
    const std::string closing = "</" + packet.substr(start, pos + name.size() - start) + ">";
    const size_t close = packet.find(closing, pos);
    if (close == std::string::npos) return false;
    packet.erase(start - 1, close + closing.size() - (start - 1));
    return true;
  }
  // Otherwise it must be an attribute: the name, '=' with optional white space around it, then a
  // quoted value. Any other shape returns false and leaves the packet untouched.
  size_t at = pos + name.size();
  while (at < packet.size() && std::isspace((unsigned char)packet[at])) ++at;
  if (at >= packet.size() || packet[at] != '=') return false;
  ++at;
  while (at < packet.size() && std::isspace((unsigned char)packet[at])) ++at;
  if (at >= packet.size() || (packet[at] != '\'' && packet[at] != '"')) return false;
  const size_t end = packet.find(packet[at], at + 1);
  if (end == std::string::npos) return false;
  while (start > 0 && std::isspace((unsigned char)packet[start - 1])) --start;
  // The white space before the attribute is erased with it, so no double space is left behind.
  packet.erase(start, end + 1 - start);
  return true;
}

// The text inside the outermost rdf:RDF element; false when there is none.
bool rdfBody(const std::string& packet, size_t& begin, size_t& end) {
  // Uses the first opening tag and the last closing tag. begin is just past the opening tag's '>',
  // and end is where '</rdf:RDF>' starts, so inserting at end lands inside the element.
  const size_t open = packet.find("<rdf:RDF");
  if (open == std::string::npos) return false;
  const size_t openEnd = packet.find('>', open);
  end = packet.rfind("</rdf:RDF>");
  if (openEnd == std::string::npos || end == std::string::npos || end < openEnd) return false;
  begin = openEnd + 1;
  return true;
}

// The property naming the extension; Exiv2 knows no prefix "xmpNote" of
// its own, so it is registered before the first use.
const Exiv2::XmpKey& hasExtendedKey() {
  // Built once, on the first call. ns throws for an unknown prefix, and only then is the namespace
  // registered.
  static const Exiv2::XmpKey key = [] {
    try {
      Exiv2::XmpProperties::ns("xmpNote");
    } catch (const Exiv2::AnyError&) {
      Exiv2::XmpProperties::registerNs("http://ns.adobe.com/xmp/note/", "xmpNote");
    }
    return Exiv2::XmpKey("Xmp.xmpNote.HasExtendedXMP");
  }();
  return key;
}

bool decodes(Exiv2::XmpData& data, const std::string& packet) {
  // An empty packet counts as unreadable; otherwise Exiv2 returning zero means success.
  return !packet.empty() && Exiv2::XmpParser::decode(data, packet) == 0;
}

// The options are passed as Exiv2's 16-bit format flags. A failed encode throws instead of
// returning an empty packet.
std::string encoded(const Exiv2::XmpData& data, uint32_t options) {
  std::string packet;
  if (Exiv2::XmpParser::encode(packet, data, uint16_t(options)) != 0)
    throw Error("Exiv2 cannot write the XMP packet");
  return packet;
}

// The top-level property an XMP key belongs to: "Xmp.xmpMM.History" of
// "Xmp.xmpMM.History[1]/stEvt:action".
std::string topProperty(const std::string& key) { return key.substr(0, key.find_first_of("[/", 4)); }

// ---- MD5 (RFC 1321) ----

uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// One MD5 step over a 64-byte block. The block is read as sixteen little-endian words. Each of the
// 64 rounds picks a mixing function and a word index by quarter, then rotates the sum into b. The
// block's result is added to h.
void md5Block(uint32_t h[4], const uint8_t* p) {
  static const int shift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  static const uint32_t k[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = uint32_t(p[i * 4]) | uint32_t(p[i * 4 + 1]) << 8 | uint32_t(p[i * 4 + 2]) << 16 |
           uint32_t(p[i * 4 + 3]) << 24;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + k[i] + m[g], shift[i]);
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

}  // namespace

// The last partial block is padded with 0x80, zeros up to 56 bytes mod 64, and the bit length in
// eight little-endian bytes, giving one or two final blocks. For example, a 60-byte remainder
// grows to 61, then 120, then 128 bytes. The digest is 32 upper-case hex digits, each word's bytes
// low first, which is the 32-character GUID the extension segments carry.
std::string md5Hex(const std::string& bytes) {
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const size_t full = bytes.size() / 64 * 64;
  for (size_t i = 0; i < full; i += 64) md5Block(h, reinterpret_cast<const uint8_t*>(bytes.data()) + i);
  std::vector<uint8_t> tail(bytes.begin() + std::ptrdiff_t(full), bytes.end());
  tail.push_back(0x80);
  while (tail.size() % 64 != 56) tail.push_back(0);
  const uint64_t bits = uint64_t(bytes.size()) * 8;
  for (int i = 0; i < 8; ++i) tail.push_back(uint8_t(bits >> (8 * i)));
  for (size_t i = 0; i < tail.size(); i += 64) md5Block(h, tail.data() + i);
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (uint32_t v : h) {
    for (int i = 0; i < 4; ++i) {
      const uint8_t byte = uint8_t(v >> (8 * i));
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out;
}

// The same walk as placedSegments without the positions; it throws in the same cases.
std::vector<JpegSegment> jpegSegments(const std::vector<uint8_t>& jpeg) {
  size_t rest = 0;
  std::vector<JpegSegment> out;
  for (Placed& p : placedSegments(jpeg, rest)) out.push_back(std::move(p.segment));
  return out;
}

// Only the first HasExtendedXMP is examined. Up to ten characters of white space, '=', quotes or
// '>' after the name are skipped. Then 32 hex digits must follow, otherwise the result is empty.
std::string extendedXmpGuid(const std::string& packet) {
  const size_t pos = packet.find("HasExtendedXMP");
  if (pos == std::string::npos) return "";
  size_t at = pos + 14;
  // ="GUID", ='GUID' or >GUID<, with white space around.
  while (at < packet.size() && at < pos + 24 &&
         (std::isspace((unsigned char)packet[at]) || packet[at] == '=' || packet[at] == '"' ||
          packet[at] == '\'' || packet[at] == '>'))
    ++at;
  if (packet.size() - at < 32) return "";
  const std::string guid = packet.substr(at, 32);
  return std::all_of(guid.begin(), guid.end(), [](char c) { return std::isxdigit((unsigned char)c) != 0; })
             ? guid
             : "";
}

SegmentBlocks readJpegSegments(const std::vector<uint8_t>& jpeg, const std::string& mainXmp,
                               std::string& warning) {
  return readJpegSegments(jpegSegments(jpeg), mainXmp, warning);
}

// Each COM segment becomes one comment string. Photoshop data is joined across segments without
// their signatures. Extension segments are grouped by GUID, each with its offset and declared full
// length, and only the group named by the main packet is used.
SegmentBlocks readJpegSegments(const std::vector<JpegSegment>& segments, const std::string& mainXmp,
                               std::string& warning) {
  SegmentBlocks out;
  struct Part {
    uint32_t offset;
    const std::vector<uint8_t>* segment;
  };
  std::map<std::string, std::vector<Part>> parts;
  std::map<std::string, uint32_t> fullLength;
  std::map<std::string, bool> disagree;
  for (const JpegSegment& s : segments) {
    if (s.marker == 0xFE) {
      out.comments.emplace_back(s.data.begin(), s.data.end());
    } else if (isPhotoshopSegment(s)) {
      out.photoshop.insert(out.photoshop.end(), s.data.begin() + std::ptrdiff_t(kPhotoshopSignatureSize),
                           s.data.end());
    } else if (s.marker == 0xE1 && startsWith(s.data, kExtensionSignature, kExtensionSignatureSize) &&
               s.data.size() >= kExtensionHeader) {
      const std::string guid(s.data.begin() + std::ptrdiff_t(kExtensionSignatureSize),
                             s.data.begin() + std::ptrdiff_t(kExtensionSignatureSize + 32));
      const uint32_t full = be32(&s.data[kExtensionSignatureSize + 32]);
      auto known = fullLength.find(guid);
      // If segments of one GUID declare different full lengths, the group is rejected whatever its
      // parts cover.
      if (known != fullLength.end() && known->second != full) disagree[guid] = true;
      fullLength[guid] = full;
      parts[guid].push_back({be32(&s.data[kExtensionSignatureSize + 36]), &s.data});
    }
  }
  const std::string guid = extendedXmpGuid(mainXmp);
  if (guid.empty()) return out;
  auto found = parts.find(guid);
  if (found == parts.end()) {
    warning = "the file's extended XMP metadata is left out (its extension segments are missing)";
    return out;
  }
  // The parts must cover the full length once each, in any order.
  std::vector<Part>& list = found->second;
  // After sorting by offset, each part must start where the previous one ended, and none may pass
  // the full length. For a 100000-byte extension, parts at 0 and 65458 holding 65458 and 34542
  // bytes cover it exactly, while a duplicate part at 0 fails the offset test.
  std::sort(list.begin(), list.end(), [](const Part& a, const Part& b) { return a.offset < b.offset; });
  const uint64_t full = fullLength[guid];
  uint64_t covered = 0;
  bool sound = !disagree[guid];
  for (const Part& p : list) {
    // A part's size is its data beyond the 75-byte header; segments shorter than the header were
    // never grouped.
    const uint64_t size = p.segment->size() - kExtensionHeader;
    if (p.offset != covered || covered + size > full) sound = false;
    covered += size;
  }
  if (!sound || covered != full) {
    warning = "the file's extended XMP metadata is left out (its extension segments are incomplete)";
    return out;
  }
  // The parts are joined in offset order. xmpGuid is set only when the extension is whole.
  for (const Part& p : list) {
    out.xmpExtension.append(p.segment->begin() + std::ptrdiff_t(kExtensionHeader), p.segment->end());
  }
  out.xmpGuid = guid;
  return out;
}

std::string joinExtendedXmp(const std::string& mainXmp, const std::string& extension) {
  Exiv2::XmpData extData;
  // An unreadable extension throws before either way of joining is tried.
  if (!decodes(extData, extension)) throw Error("the extended XMP cannot be read");
  // The text joined: the main packet as it was, with the extension's
  // descriptions inside its RDF; kept when it parses to every property of
  // both.
  std::string joined = mainXmp;
  size_t mainBegin = 0, mainEnd = 0, extBegin = 0, extEnd = 0;
  // removeHasExtendedXmp runs first, so the positions rdfBody finds belong to the edited text. If
  // any of the three steps fails, the function falls through to the Exiv2 merge.
  if (removeHasExtendedXmp(joined) && rdfBody(joined, mainBegin, mainEnd) &&
      rdfBody(extension, extBegin, extEnd)) {
    joined.insert(mainEnd, extension, extBegin, extEnd - extBegin);
    Exiv2::XmpData joinedData;
    // The splice is rejected if HasExtendedXMP is still present (for example, a second occurrence
    // the text edit did not reach) or if any extension key is missing.
    bool whole = decodes(joinedData, joined) && joinedData.findKey(hasExtendedKey()) == joinedData.end();
    for (auto it = extData.begin(); whole && it != extData.end(); ++it) {
      whole = joinedData.findKey(Exiv2::XmpKey(it->key())) != joinedData.end();
    }
    if (whole) return joined;
  }
  // In the fallback the main packet must parse on its own, or this throws. The merged data is
  // serialised compactly under the main packet's toolkit name.
  Exiv2::XmpData data;
  if (!decodes(data, mainXmp)) throw Error("the XMP packet cannot be read");
  for (const Exiv2::Xmpdatum& d : extData) data.add(d);
  auto note = data.findKey(hasExtendedKey());
  if (note != data.end()) data.erase(note);
  return withXmpToolkit(encoded(data, Exiv2::XmpParser::useCompactFormat), xmpToolkit(mainXmp));
}

// Moves whole top-level properties, largest estimate first, from the main packet to an extension.
// It stops once the main packet plus 200 bytes for the GUID fits kMaxJpegXmpPacket.
void splitXmp(const std::string& packet, std::string& mainXmp, std::string& extension, std::string& guid) {
  Exiv2::XmpData main;
  if (!decodes(main, packet)) throw Error("the XMP packet cannot be read");
  // Both packets name the toolkit the packet named, not Exiv2's.
  const XmpToolkit toolkit = xmpToolkit(packet);
  auto serialised = [&toolkit](const Exiv2::XmpData& data, uint32_t options) {
    return withXmpToolkit(encoded(data, options), toolkit);
  };
  auto note = main.findKey(hasExtendedKey());
  if (note != main.end()) main.erase(note);
  // The size of each top-level property's text, largest first.
  std::map<std::string, size_t> sizes;
  for (const Exiv2::Xmpdatum& d : main)
    sizes[topProperty(d.key())] += d.key().size() + d.toString().size() + 32;
  std::vector<std::pair<size_t, std::string>> order;
  for (const auto& s : sizes) order.emplace_back(s.second, s.first);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Room for the GUID property, added at the end.
  constexpr size_t kGuidRoom = 200;
  Exiv2::XmpData ext;
  for (const auto& o : order) {
    // The main packet is serialised again before each move, so a packet that already fits moves
    // nothing.
    if (serialised(main, Exiv2::XmpParser::useCompactFormat).size() + kGuidRoom <= kMaxJpegXmpPacket) break;
    for (auto it = main.begin(); it != main.end();) {
      if (topProperty(it->key()) == o.second) {
        ext.add(*it);
        it = main.erase(it);
      } else {
        ++it;
      }
    }
  }
  // When nothing moved, the packet is re-serialised without HasExtendedXMP, and extension and guid
  // come back empty.
  if (ext.empty()) {
    mainXmp = serialised(main, Exiv2::XmpParser::useCompactFormat);
    extension.clear();
    guid.clear();
    return;
  }
  // The extension is written without a packet wrapper. Its MD5 becomes the GUID that
  // HasExtendedXMP in the main packet points to.
  extension = serialised(ext, Exiv2::XmpParser::useCompactFormat | Exiv2::XmpParser::omitPacketWrapper);
  guid = md5Hex(extension);
  main.add(hasExtendedKey(), std::unique_ptr<Exiv2::Value>(new Exiv2::XmpTextValue(guid)).get());
  mainXmp = serialised(main, Exiv2::XmpParser::useCompactFormat);
  // The 200-byte reserve is only an estimate, so the final size is checked again.
  if (mainXmp.size() > kMaxJpegXmpPacket) throw Error("the XMP packet cannot be split to fit a JPEG");
}

// Replaces every XMP segment (main and extension) and every COM segment. XMP goes after the
// leading APP0/APP1 segments and comments after the last application segment. If mainXmp,
// extension and comments are all empty, they are only removed.
void putJpegXmpAndComments(std::vector<uint8_t>& jpeg, const std::string& mainXmp,
                           const std::string& extension, const std::string& guid,
                           const std::vector<std::string>& comments) {
  std::vector<uint8_t> xmp;
  if (!mainXmp.empty()) {
    // The segment holds the signature with its zero, then the packet. appendSegment throws when
    // the total passes 65533 bytes.
    std::vector<uint8_t> data(kXmpSignature, kXmpSignature + kXmpSignatureSize);
    data.insert(data.end(), mainXmp.begin(), mainXmp.end());
    appendSegment(xmp, 0xE1, data.data(), data.size());
  }
  if (!extension.empty()) {
    if (guid.size() != 32) throw Error("the extended XMP has no GUID");
    // Each extension segment repeats the 75-byte header, leaving 65458 bytes of text per segment.
    // A 100000-byte extension becomes segments at offsets 0 and 65458, both stating the full
    // length 100000.
    const size_t chunk = kMaxSegmentData - kExtensionHeader;
    for (size_t offset = 0; offset < extension.size(); offset += chunk) {
      std::vector<uint8_t> data(kExtensionSignature, kExtensionSignature + kExtensionSignatureSize);
      data.insert(data.end(), guid.begin(), guid.end());
      putBe32(data, uint32_t(extension.size()));
      putBe32(data, uint32_t(offset));
      const size_t n = std::min(chunk, extension.size() - offset);
      data.insert(data.end(), extension.begin() + std::ptrdiff_t(offset),
                  extension.begin() + std::ptrdiff_t(offset + n));
      appendSegment(xmp, 0xE1, data.data(), data.size());
    }
  }
  // A comment longer than one marker holds goes into several; an empty one
  // is a marker of its own too.
  std::vector<uint8_t> com;
  for (const std::string& c : comments) {
    if (c.empty()) appendSegment(com, 0xFE, nullptr, 0);
    for (size_t offset = 0; offset < c.size(); offset += kMaxJpegComment) {
      const size_t n = std::min(kMaxJpegComment, c.size() - offset);
      appendSegment(com, 0xFE, reinterpret_cast<const uint8_t*>(c.data()) + offset, n);
    }
  }
  rebuild(
      jpeg, [](const JpegSegment& s) { return isXmpSegment(s) || s.marker == 0xFE; }, xmp, com);
}

// Returns the value bytes of tag in the first directory. The result is empty when the file lacks
// II/MM, the directory offset lies past the file, the tag is missing, its type is not byte, ASCII
// or undefined, or its value lies outside the file.
std::vector<uint8_t> tiffFirstDirectoryTag(const std::vector<uint8_t>& tiff, uint16_t tag) {
  if (tiff.size() < 8 || !((tiff[0] == 'I' && tiff[1] == 'I') || (tiff[0] == 'M' && tiff[1] == 'M')))
    return {};
  const bool big = tiff[0] == 'M';
  auto u16 = [&](size_t at) {
    return big ? be16(&tiff[at]) : uint32_t(tiff[at]) | uint32_t(tiff[at + 1]) << 8;
  };
  auto u32 = [&](size_t at) {
    return big ? be32(&tiff[at]) : uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16;
  };
  const size_t ifd = u32(4);
  if (ifd > tiff.size() - 2) return {};
  const size_t count = u16(ifd);
  // Entries are 12 bytes each after the two-byte count. The loop also stops at the end of the
  // file, so a count larger than the file can hold reads only the entries present.
  for (size_t i = 0; i < count && ifd + 2 + i * 12 + 12 <= tiff.size(); ++i) {
    const size_t entry = ifd + 2 + i * 12;
    if (u16(entry) != tag) continue;
    const uint32_t type = u16(entry + 2);
    const size_t size = u32(entry + 4);
    if (type != 1 && type != 2 && type != 7) return {};  // bytes, text or undefined
    // For these one-byte types the count is the byte size. Up to four bytes sit in the entry
    // itself, so a count of 3 reads entry + 8 to entry + 10; longer values lie at the offset
    // stored there.
    const size_t at = size <= 4 ? entry + 8 : u32(entry + 8);
    // The check is split into two tests so that at + size is never computed when it could
    // overflow.
    if (at > tiff.size() || size > tiff.size() - at) return {};
    return std::vector<uint8_t>(tiff.begin() + std::ptrdiff_t(at), tiff.begin() + std::ptrdiff_t(at + size));
  }
  return {};
}

// Replaces every APP1 that starts with Exif and two zero bytes (the literal's terminator supplies
// the sixth byte) with one segment holding the stream, placed after the leading APP0/APP1
// segments. An empty stream only removes them; a stream over 65527 bytes throws.
void putJpegExif(std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> app1;
  if (!stream.empty()) {
    std::vector<uint8_t> data = {'E', 'x', 'i', 'f', 0, 0};
    data.insert(data.end(), stream.begin(), stream.end());
    appendSegment(app1, 0xE1, data.data(), data.size());
  }
  rebuild(jpeg, [](const JpegSegment& s) { return s.marker == 0xE1 && startsWith(s.data, "Exif\0", 6); },
          app1, {});
}

// Removes each APP0 that starts with JFIF and a zero byte; nothing is added.
void removeJpegJfif(std::vector<uint8_t>& jpeg) {
  rebuild(jpeg, [](const JpegSegment& s) { return s.marker == 0xE0 && startsWith(s.data, "JFIF\0", 5); }, {},
          {});
}

// Splits the resources into pieces of at most 65519 bytes, each after the 14-byte signature, and
// puts them in place of every existing Photoshop segment. readJpegSegments joins them back by
// concatenation. Empty resources only remove the segments.
void putJpegPhotoshop(std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& resources) {
  std::vector<uint8_t> app13;
  const size_t chunk = kMaxSegmentData - kPhotoshopSignatureSize;
  for (size_t offset = 0; offset < resources.size(); offset += chunk) {
    std::vector<uint8_t> data(kPhotoshopSignature, kPhotoshopSignature + kPhotoshopSignatureSize);
    const size_t n = std::min(chunk, resources.size() - offset);
    data.insert(data.end(), resources.begin() + std::ptrdiff_t(offset),
                resources.begin() + std::ptrdiff_t(offset + n));
    appendSegment(app13, 0xED, data.data(), data.size());
  }
  rebuild(jpeg, isPhotoshopSegment, app13, {});
}

}  // namespace vlio

#pragma GCC diagnostic pop
