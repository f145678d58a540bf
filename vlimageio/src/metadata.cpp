#include "metadata.h"

#include "exiffit.h"
#include "fileimage.h"
#include "filepatch.h"
#include "jpegsegments.h"
#include "photoshop.h"
#include "resolution.h"
#include "vlImageIO.h"
#include "xmptext.h"

// Exiv2 0.27 hands out its objects in std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <mutex>

namespace vlio {

struct MetadataBlocks {
  FileFormat format = FileFormat::Unknown;
  Exiv2::ExifData exif;
  Exiv2::ByteOrder exifOrder = Exiv2::invalidByteOrder;
  std::vector<uint8_t> exifStream;  // a JPEG's EXIF segment as read, without its name
  Exiv2::IptcData iptc;
  std::string xmp;                  // the XMP packet as the file holds it
  std::vector<PngChunk> pngChunks;  // a PNG's metadata chunks, whole, in file order
  // A JPEG's comments, extended XMP and Photoshop resources, a TIFF's
  // resources; a PNG's comments (the texts of its "Comment" chunks).
  SegmentBlocks segments;
  bool jfif = false;       // a JPEG with a JFIF header
  Resolution resolution;   // the print resolution the file states
};

namespace {

// Where Exiv2's error messages go while this thread reads an EXIF block
// (none: they are dropped).
thread_local std::vector<std::string>* tExiv2Errors = nullptr;

void gatherExiv2Error(int level, const char* text) {
  if (!tExiv2Errors || level < Exiv2::LogMsg::error || !text) return;
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '.')) line.pop_back();
  tExiv2Errors->push_back(line);
}

// Exiv2 reports damaged metadata on standard error as it reads, and skips
// what it cannot read without telling its caller: its messages are
// gathered instead, and what it cannot read is named in one warning of
// ours. Exiv2 has one message handler for the whole process, which any
// other part of the program may set as well (a program that uses Exiv2
// itself, a second copy of this code linked into the same program): ours
// is set for the time of each read and write of the library, and the one
// found before is put back after it. A handler set in between two saves
// then neither takes a later file's messages away nor loses its own.
// Exiv2's XMP toolkit must be set up once before any thread uses it.
class Exiv2Session {
 public:
  Exiv2Session() {
    static std::once_flag once;
    std::call_once(once, [] { Exiv2::XmpParser::initialize(); });
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_++ == 0) {
      handler_ = Exiv2::LogMsg::handler();
      level_ = Exiv2::LogMsg::level();
    }
    Exiv2::LogMsg::setHandler(gatherExiv2Error);
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::error);
  }
  ~Exiv2Session() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--depth_ > 0) return;
    Exiv2::LogMsg::setHandler(handler_);
    Exiv2::LogMsg::setLevel(level_);
  }
  Exiv2Session(const Exiv2Session&) = delete;
  Exiv2Session& operator=(const Exiv2Session&) = delete;

 private:
  // Sessions of several threads overlap: the first sets the handler up,
  // the last puts back what it found.
  static std::mutex mutex_;
  static int depth_;
  static Exiv2::LogMsg::Handler handler_;
  static Exiv2::LogMsg::Level level_;
};

std::mutex Exiv2Session::mutex_;
int Exiv2Session::depth_ = 0;
Exiv2::LogMsg::Handler Exiv2Session::handler_ = nullptr;
Exiv2::LogMsg::Level Exiv2Session::level_ = Exiv2::LogMsg::warn;

uint32_t be32(const uint8_t* p) { return Exiv2::getULong(p, Exiv2::bigEndian); }

// Exiv2 leaves the text of some of its errors empty.
std::string reason(const std::exception& e) {
  const std::string text = e.what();
  return text.empty() ? "Exiv2 gives no reason" : text;
}

bool isType(const PngChunk& c, const char* type) { return c.type == type; }

// The largest text a compressed PNG text chunk is read with: a comment
// larger is no photograph's, and a small chunk can inflate to gigabytes.
constexpr size_t kMaxPngText = size_t(16) << 20;

// A tEXt, zTXt or iTXt chunk as read: its keyword, and its text (inflated
// when it is compressed) or what keeps the text from being read.
struct PngText {
  bool keyed = false;   // a zero byte ends the keyword
  std::string keyword;  // empty when none ends
  std::string text;
  std::string problem;  // empty when the text was read
};

// Reads a text chunk; false for chunks of other types.
bool readPngText(const PngChunk& c, PngText& t) {
  if (!isType(c, "tEXt") && !isType(c, "zTXt") && !isType(c, "iTXt")) return false;
  t = PngText();
  const auto& d = c.data;
  const size_t nul = size_t(std::find(d.begin(), d.end(), uint8_t(0)) - d.begin());
  t.keyed = nul < d.size();
  if (!t.keyed) {
    t.problem = "the chunk is malformed";
    return true;
  }
  t.keyword.assign(d.begin(), d.begin() + std::ptrdiff_t(nul));
  size_t start = nul + 1;
  bool compressed = false, sound = true;
  if (isType(c, "zTXt")) {
    // The compression method (0, zlib), then the stream.
    compressed = true;
    sound = start < d.size() && d[start] == 0;
    ++start;
  } else if (isType(c, "iTXt")) {
    // Compression flag and method, then the language and the translated
    // keyword, each ended by a zero byte.
    sound = nul + 3 <= d.size() && d[nul + 1] <= 1 && (d[nul + 1] == 0 || d[nul + 2] == 0);
    compressed = sound && d[nul + 1] == 1;
    auto it = sound ? std::find(d.begin() + std::ptrdiff_t(nul + 3), d.end(), uint8_t(0)) : d.end();
    if (it != d.end()) it = std::find(it + 1, d.end(), uint8_t(0));
    sound = it != d.end();
    start = sound ? size_t(it + 1 - d.begin()) : d.size();
  }
  std::vector<uint8_t> inflated;
  if (sound && compressed) sound = inflateLimited(d.data() + start, d.size() - start, kMaxPngText, inflated);
  if (!sound) {
    t.problem = compressed ? "its compressed text is broken or larger than " +
                                 std::to_string(kMaxPngText >> 20) + " MB"
                           : "the chunk is malformed";
  } else if (compressed) {
    t.text.assign(inflated.begin(), inflated.end());
  } else {
    t.text.assign(d.begin() + std::ptrdiff_t(start), d.end());
  }
  return true;
}

// What a warning calls a text chunk: "the file's comment", "the file's
// "Author" text"; a keyword that is not plain ASCII is shown with its other
// bytes as \xNN, and at most 79 bytes of it (the longest a keyword can be).
std::string pngTextName(const PngText& t) {
  if (!t.keyed) return "a text of the file";
  if (t.keyword == "Comment") return "the file's comment";
  std::string shown;
  for (size_t i = 0; i < t.keyword.size() && i < 79; ++i) {
    const unsigned char ch = (unsigned char)t.keyword[i];
    if (ch >= 0x20 && ch < 0x7f) {
      shown += char(ch);
    } else {
      static const char hex[] = "0123456789ABCDEF";
      shown += std::string("\\x") + hex[ch >> 4] + hex[ch & 15];
    }
  }
  if (t.keyword.size() > 79) shown += "...";
  return "the file's \"" + shown + "\" text";
}

PngChunk textChunk(const std::string& keyword, const std::string& text, bool utf8) {
  PngChunk c{utf8 ? "iTXt" : "tEXt", std::vector<uint8_t>(keyword.begin(), keyword.end())};
  c.data.push_back(0);
  // iTXt: not compressed, no language, no translated keyword.
  if (utf8) c.data.insert(c.data.end(), {0, 0, 0, 0});
  c.data.insert(c.data.end(), text.begin(), text.end());
  return c;
}

bool isAscii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return (unsigned char)ch < 0x80; });
}

// Whether the bytes are UTF-8: no stray or missing continuation byte, no
// longer form than needed, no surrogate, nothing past U+10FFFF.
bool isUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = (unsigned char)s[i];
    size_t n = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3, cp = b & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char c = (unsigned char)s[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n + 1;
  }
  return true;
}

// Text of Windows-1252, the 8-bit character set of Windows programs, in
// UTF-8. Its five unassigned bytes stand for the control characters of the
// same numbers.
std::string utf8FromWindows1252(const std::string& s) {
  static const uint16_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  for (char ch : s) {
    const unsigned char b = (unsigned char)ch;
    const uint32_t cp = b >= 0x80 && b < 0xA0 ? high[b - 0x80] : b;
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | cp >> 6);
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xE0 | cp >> 12);
      out += char(0x80 | (cp >> 6 & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// A comment as a PNG "Comment" chunk, in a form its readers read as the
// same text: ASCII in tEXt; UTF-8 in iTXt, whose text is UTF-8; other
// bytes (a JPEG comment has no character set, and older cameras and tools
// write Latin-1) in tEXt, whose text is Latin-1, as they are. Text with
// bytes 0x80 to 0x9F, which Latin-1 leaves to control characters, is
// Windows-1252 and goes into iTXt converted.
PngChunk commentChunk(const std::string& comment) {
  if (isAscii(comment)) return textChunk("Comment", comment, false);
  if (isUtf8(comment)) return textChunk("Comment", comment, true);
  const bool latin1 = std::none_of(comment.begin(), comment.end(), [](char ch) {
    return (unsigned char)ch >= 0x80 && (unsigned char)ch < 0xA0;
  });
  return latin1 ? textChunk("Comment", comment, false)
                : textChunk("Comment", utf8FromWindows1252(comment), true);
}

// Tags of a TIFF's first directory that say how its pixels are stored; the
// encoder writes its own into a TIFF, and they say nothing of a JPEG's or
// PNG's pixels.
bool isTiffLayoutTag(uint16_t tag) {
  static const uint16_t tags[] = {
      0x00fe, 0x00ff, 0x0100, 0x0101, 0x0102, 0x0103, 0x0106, 0x0107, 0x0108, 0x0109, 0x010a, 0x0111,
      0x0115, 0x0116, 0x0117, 0x0118, 0x0119, 0x011c, 0x0122, 0x0123, 0x0124, 0x0125, 0x0129, 0x013d,
      0x0140, 0x0142, 0x0143, 0x0144, 0x0145, 0x014a, 0x014c, 0x0152, 0x0153, 0x0154, 0x0155, 0x015b,
      0x0200, 0x0201, 0x0202, 0x0203, 0x0205, 0x0206, 0x0207, 0x0208, 0x0209, 0x0212};
  return std::find(std::begin(tags), std::end(tags), tag) != std::end(tags);
}

// The EXIF a target gets. The profile is the record's own, written by the
// encoder; a TIFF target keeps only its first page's directories, and only
// a TIFF holds IPTC and XMP in EXIF tags (the others get them in their own
// blocks).
Exiv2::ExifData exifFor(const MetadataBlocks& m, FileFormat target, const std::vector<uint8_t>& icc) {
  Exiv2::ExifData out;
  for (const Exiv2::Exifdatum& d : m.exif) {
    const std::string group = d.groupName();
    const uint16_t tag = d.tag();
    const bool ifd0 = group == "Image";
    const bool otherPage = group.compare(0, 8, "SubImage") == 0 || group.compare(0, 8, "SubThumb") == 0 ||
                           (group.size() > 5 && group.compare(0, 5, "Image") == 0 && std::isdigit((unsigned char)group[5]));
    if (otherPage || (target == FileFormat::Tiff && group == "Thumbnail")) continue;
    if (ifd0 && tag == 0x8773) continue;  // InterColorProfile
    if (ifd0 && target != FileFormat::Tiff && isTiffLayoutTag(tag)) continue;
    // XMLPacket, IPTCNAA, ImageResources.
    if (ifd0 && target != FileFormat::Tiff && (tag == 0x02bc || tag == 0x83bb || tag == 0x8649)) continue;
    out.add(d);
  }
  // A colour space of 1 says "sRGB": beside another profile the file says
  // "uncalibrated" (65535), as cameras do for Adobe RGB.
  auto cs = out.findKey(Exiv2::ExifKey("Exif.Photo.ColorSpace"));
  if (cs != out.end() && !icc.empty()) *cs = uint16_t(profileIsSrgb(icc) ? 1 : 65535);
  return out;
}

void addWarning(std::string& warning, const std::string& text) {
  warning += (warning.empty() ? "" : "\n") + text;
}

// The XMP as one packet, for a file that holds one (PNG, TIFF): a JPEG's
// extended XMP joined to its main packet.
std::string singleXmpPacket(const MetadataBlocks& m, std::string& warning) {
  if (m.segments.xmpExtension.empty()) return m.xmp;
  try {
    return joinExtendedXmp(m.xmp, m.segments.xmpExtension);
  } catch (const Error& e) {
    addWarning(warning, std::string("the file's extended XMP metadata is left out (") + e.what() + ")");
    return m.xmp;
  }
}

// The XMP and comments of a JPEG target, put in by the library itself:
// Exiv2 writes one packet of at most one segment and one comment. A packet
// larger than a segment loses its padding, which is only room to edit it in
// place, and keeps the rest of its bytes when that makes it fit; else it
// goes out as extended XMP. A comment larger than a marker goes into
// several, which `warning` names.
void writeJpegSegments(std::vector<uint8_t>& bytes, const MetadataBlocks& m, std::string& warning) {
  std::string main = m.xmp, extension = m.segments.xmpExtension, guid = m.segments.xmpGuid;
  if (main.size() > kMaxJpegXmpPacket) {
    const std::string trimmed = xmpWithoutPadding(main);
    if (trimmed.size() <= kMaxJpegXmpPacket) main = trimmed;
  }
  if (main.size() > kMaxJpegXmpPacket) {
    try {
      splitXmp(singleXmpPacket(m, warning), main, extension, guid);
    } catch (const Error& e) {
      addWarning(warning,
                 "the file's XMP metadata is left out (it is larger than a JPEG segment holds, and " +
                     std::string(e.what()) + ")");
      main.clear();
      extension.clear();
    }
  }
  putJpegXmpAndComments(bytes, main, extension, guid, m.segments.comments);
  for (const std::string& c : m.segments.comments) {
    if (c.size() <= kMaxJpegComment) continue;
    const size_t markers = (c.size() + kMaxJpegComment - 1) / kMaxJpegComment;
    addWarning(warning,
               "the file's comment of " + std::to_string(c.size()) + " bytes is split into " +
                   std::to_string(markers) +
                   " JPEG comment markers, which readers take for as many comments (a marker holds at "
                   "most " +
                   std::to_string(kMaxJpegComment) + " bytes)");
  }
}

// ---- PNG ----

// The metadata chunks a PNG target gets: a PNG source's whole; of another
// format the print resolution as a pHYs chunk, the EXIF as an eXIf chunk,
// the XMP packet as the iTXt chunk XMP readers look for, the comment as a
// "Comment" text.
std::vector<PngChunk> pngChunksFor(const MetadataBlocks& m, const std::vector<uint8_t>& icc,
                                   std::string& warning) {
  if (m.format == FileFormat::Png) return m.pngChunks;
  std::vector<PngChunk> out;
  const std::vector<uint8_t> phys = pngPhysData(m.resolution);
  if (!phys.empty()) out.push_back({"pHYs", phys});
  const Exiv2::ExifData exif = exifFor(m, FileFormat::Png, icc);
  if (!exif.empty()) {
    // Encoded as a TIFF stream without image: Exiv2's encoder for JPEG
    // leaves out tags that make the EXIF larger than one JPEG segment (a
    // maker note of 200 kB), which an eXIf chunk holds.
    Exiv2::MemIo io;
    Exiv2::TiffParser::encode(io, nullptr, 0,
                              m.exifOrder == Exiv2::invalidByteOrder ? Exiv2::littleEndian : m.exifOrder,
                              exif, Exiv2::IptcData(), Exiv2::XmpData());
    if (io.size() > 0) out.push_back({"eXIf", std::vector<uint8_t>(io.mmap(), io.mmap() + io.size())});
  }
  const std::string xmp = singleXmpPacket(m, warning);
  if (!xmp.empty()) out.push_back(textChunk("XML:com.adobe.xmp", xmp, true));
  // Each of a JPEG's comment markers as a "Comment" text of its own, an
  // empty one too.
  for (const std::string& c : m.segments.comments) out.push_back(commentChunk(c));
  return out;
}

// The chunks go in before the pixel data or before the end as they were
// read. The encoder's own metadata chunks give way to them.
void writePngMetadata(std::vector<uint8_t>& png, const std::vector<PngChunk>& chunks) {
  if (png.size() < 8) throw Error("the encoder wrote a malformed PNG file");
  std::vector<uint8_t> out(png.begin(), png.begin() + 8);
  auto put = [&out, &chunks](bool afterData) {
    for (const PngChunk& c : chunks) {
      if (c.afterData == afterData) appendPngChunk(out, c.type, c.data);
    }
  };
  bool before = false;
  size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const size_t len = be32(&png[pos]);
    if (len > png.size() - pos - 12) throw Error("the encoder wrote a malformed PNG file");
    const uint8_t* type = &png[pos + 4];
    if (!before && std::memcmp(type, "IDAT", 4) == 0) {
      put(false);
      before = true;
    }
    if (std::memcmp(type, "IEND", 4) == 0) put(true);
    if (!isPngMetadataChunk(type)) {
      out.insert(out.end(), png.begin() + std::ptrdiff_t(pos), png.begin() + std::ptrdiff_t(pos + 12 + len));
    }
    pos += 12 + len;
  }
  if (pos != png.size() || !before) throw Error("the encoder wrote a malformed PNG file");
  png.swap(out);
}

// ---- JPEG and TIFF, through Exiv2 ----

// IFD0 tags that describe the colours (WhitePoint, PrimaryChromaticities):
// Exiv2 writes these into a TIFF only as the image it writes to holds them,
// and the encoder writes none.
bool isTiffColourTag(const Exiv2::Exifdatum& d) {
  return d.groupName() == "Image" && (d.tag() == 0x013e || d.tag() == 0x013f);
}

// The XResolution, YResolution and ResolutionUnit tags stating `r` (none
// when it states none, or a value no rational holds), for a TIFF: Exiv2
// writes only the encoder's, which the encoder cannot be given.
std::vector<Exiv2::Exifdatum> tiffResolutionTags(const Resolution& r) {
  uint32_t xn = 0, xd = 0, yn = 0, yd = 0;
  if (!r.known() || !tiffRational(r.x, xn, xd) || !tiffRational(r.y, yn, yd)) return {};
  const Exiv2::URationalValue x(Exiv2::URational(xn, xd)), y(Exiv2::URational(yn, yd));
  const Exiv2::UShortValue unit(uint16_t(r.unit == Resolution::Unit::None         ? 1
                                         : r.unit == Resolution::Unit::Centimetre ? 3
                                                                                  : 2));
  return {Exiv2::Exifdatum(Exiv2::ExifKey("Exif.Image.XResolution"), &x),
          Exiv2::Exifdatum(Exiv2::ExifKey("Exif.Image.YResolution"), &y),
          Exiv2::Exifdatum(Exiv2::ExifKey("Exif.Image.ResolutionUnit"), &unit)};
}

// Adds `tags` to the first directory of a classic TIFF: the directory is
// written again at the end of the file, with the new entries in tag order
// and their values after it; the old one stays unused. A tag the directory
// already holds keeps its value.
void addTiffIfd0Tags(std::vector<uint8_t>& tiff, const std::vector<Exiv2::Exifdatum>& tags) {
  if (tags.empty()) return;
  if (tiff.size() < 8 || tiff[0] != tiff[1] || (tiff[0] != 'I' && tiff[0] != 'M')) {
    throw Error("the encoder wrote a malformed TIFF file");
  }
  const Exiv2::ByteOrder bo = tiff[0] == 'I' ? Exiv2::littleEndian : Exiv2::bigEndian;
  if (Exiv2::getUShort(&tiff[2], bo) != 42) return;  // BigTIFF: Exiv2 does not write it either
  const size_t ifd = Exiv2::getULong(&tiff[4], bo);
  if (ifd > tiff.size() - 2 || (tiff.size() - ifd - 2) / 12 < Exiv2::getUShort(&tiff[ifd], bo)) {
    throw Error("the encoder wrote a malformed TIFF file");
  }
  const size_t count = Exiv2::getUShort(&tiff[ifd], bo);
  if (tiff.size() - ifd - 2 - count * 12 < 4) throw Error("the encoder wrote a malformed TIFF file");
  std::vector<std::vector<uint8_t>> entries;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = &tiff[ifd + 2 + i * 12];
    entries.emplace_back(e, e + 12);
  }
  const uint32_t next = Exiv2::getULong(&tiff[ifd + 2 + count * 12], bo);
  if (tiff.size() % 2) tiff.push_back(0);
  for (const Exiv2::Exifdatum& d : tags) {
    const uint16_t tag = d.tag();
    if (std::any_of(entries.begin(), entries.end(),
                    [&](const std::vector<uint8_t>& e) { return Exiv2::getUShort(e.data(), bo) == tag; })) {
      continue;
    }
    std::vector<uint8_t> value(size_t(d.size()));
    d.copy(value.data(), bo);
    std::vector<uint8_t> e(12, 0);
    Exiv2::us2Data(&e[0], tag, bo);
    Exiv2::us2Data(&e[2], uint16_t(d.typeId()), bo);
    Exiv2::ul2Data(&e[4], uint32_t(d.count()), bo);
    if (value.size() <= 4) {
      std::copy(value.begin(), value.end(), e.begin() + 8);
    } else {
      Exiv2::ul2Data(&e[8], uint32_t(tiff.size()), bo);
      tiff.insert(tiff.end(), value.begin(), value.end());
      if (tiff.size() % 2) tiff.push_back(0);
    }
    entries.push_back(e);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [bo](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
                     return Exiv2::getUShort(a.data(), bo) < Exiv2::getUShort(b.data(), bo);
                   });
  if (tiff.size() > 0xffffffffu - 6 - entries.size() * 12)
    throw Error("the TIFF file is too large for its tags");
  Exiv2::ul2Data(&tiff[4], uint32_t(tiff.size()), bo);
  uint8_t word[4];
  Exiv2::us2Data(word, uint16_t(entries.size()), bo);
  tiff.insert(tiff.end(), word, word + 2);
  for (const auto& e : entries) tiff.insert(tiff.end(), e.begin(), e.end());
  Exiv2::ul2Data(word, next, bo);
  tiff.insert(tiff.end(), word, word + 4);
}

// The Photoshop resources a JPEG or TIFF target gets: the source's, whose
// IPTC resource holds the IPTC written (kept byte for byte when that is the
// IPTC it held), or a block that cannot be read as it was.
std::vector<uint8_t> photoshopFor(const MetadataBlocks& m) {
  std::string damage;
  photoshopResources(m.segments.photoshop, damage);
  if (!damage.empty()) return m.segments.photoshop;
  const Exiv2::DataBuf raw = Exiv2::IptcParser::encode(m.iptc);
  const std::vector<uint8_t> iptc(raw.pData_, raw.pData_ + raw.size_);
  const std::vector<uint8_t> held = photoshopIptc(m.segments.photoshop);
  Exiv2::IptcData asRead;
  if (!held.empty() && Exiv2::IptcParser::decode(asRead, held.data(), uint32_t(held.size())) == 0) {
    const Exiv2::DataBuf again = Exiv2::IptcParser::encode(asRead);
    if (std::vector<uint8_t>(again.pData_, again.pData_ + again.size_) == iptc) return m.segments.photoshop;
  }
  return withPhotoshopIptc(m.segments.photoshop, iptc);
}

// A JPEG's EXIF and Photoshop resources, put in by the library itself:
// Exiv2's writer reads the resources again and refuses a block it does not
// know (bytes after the last resource), and it leaves out large tags by a
// rule of its own, or fails, where the EXIF is larger than its segment.
void writeJpegExifAndResources(std::vector<uint8_t>& bytes, const MetadataBlocks& m,
                               const std::vector<uint8_t>& icc, std::string& warning) {
  const Exiv2::ByteOrder order = m.exifOrder == Exiv2::invalidByteOrder ? Exiv2::littleEndian : m.exifOrder;
  putJpegExif(bytes, jpegExifStream(exifFor(m, FileFormat::Jpeg, icc), order, m.exifStream, warning));
  putJpegPhotoshop(bytes, photoshopFor(m));
}

void writeTiffWithExiv2(std::vector<uint8_t>& bytes, const MetadataBlocks& m, const std::vector<uint8_t>& icc,
                        std::string& warning) {
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(bytes.data(), long(bytes.size()));
  if (!image.get()) throw Error("the encoded file is not one Exiv2 reads");
  // What the encoder wrote is read first: a TIFF's own directory and
  // profile, which Exiv2 writes back from what it read.
  image->readMetadata();
  Exiv2::ExifData exif = exifFor(m, FileFormat::Tiff, icc);
  // The Photoshop resources (tag 34377) are added after Exiv2's write, which
  // would drop a block it cannot read.
  const Exiv2::ExifKey resources("Exif.Image.ImageResources");
  for (auto it = exif.findKey(resources); it != exif.end(); it = exif.findKey(resources)) exif.erase(it);
  image->setExifData(exif);
  image->setIptcData(m.iptc);
  const std::string xmp = singleXmpPacket(m, warning);
  if (xmp.empty()) {
    image->clearXmpPacket();
    image->clearXmpData();
  } else {
    // The packet as it was, not Exiv2's re-serialisation of what it parsed.
    image->setXmpPacket(xmp);
    image->writeXmpFromPacket(true);
  }
  image->writeMetadata();
  Exiv2::BasicIo& io = image->io();
  if (io.open() != 0) throw Error("cannot read back the file with its metadata");
  const long size = io.size();
  Exiv2::DataBuf buf = io.read(size);
  io.close();
  if (buf.size_ != size) throw Error("cannot read back the file with its metadata");
  bytes.assign(buf.pData_, buf.pData_ + buf.size_);
  std::vector<Exiv2::Exifdatum> added = tiffResolutionTags(m.resolution);
  for (const Exiv2::Exifdatum& d : m.exif) {
    if (isTiffColourTag(d)) added.push_back(d);
  }
  if (!m.segments.photoshop.empty()) {
    const std::vector<uint8_t> block = photoshopFor(m);
    Exiv2::DataValue v(Exiv2::undefined);
    v.read(block.data(), long(block.size()));
    added.emplace_back(resources, &v);
  }
  addTiffIfd0Tags(bytes, added);
}

// ---- reading, each block on its own ----

// Runs the read of one block; when it fails, the block is left out and a
// note names it: `what` ("the file's IPTC metadata") + `outcome` + the
// reason.
template <class Read>
void readBlock(std::vector<std::string>& notes, const std::string& what, Read read,
               const std::string& outcome = " is left out (it cannot be read") {
  try {
    read();
    return;
  } catch (const std::exception& e) {
    notes.push_back(what + outcome + ": " + reason(e) + ")");
  } catch (...) {
    notes.push_back(what + outcome + ")");
  }
}

// A PNG's bytes without the chunks read on their own: its eXIf chunks, its
// "Comment" texts and every text chunk whose text cannot be read, any of
// which would stop Exiv2 reading the others.
std::vector<uint8_t> pngForExiv2(const std::vector<uint8_t>& png) {
  std::vector<uint8_t> out(png.begin(), png.begin() + std::ptrdiff_t(std::min<size_t>(8, png.size())));
  size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const size_t len = be32(&png[pos]);
    if (len > png.size() - pos - 12) break;
    const PngChunk chunk{std::string(reinterpret_cast<const char*>(&png[pos + 4]), 4),
                         std::vector<uint8_t>(png.begin() + std::ptrdiff_t(pos + 8),
                                              png.begin() + std::ptrdiff_t(pos + 8 + len))};
    PngText t;
    const bool text = readPngText(chunk, t);
    if (!isType(chunk, "eXIf") && !(text && (t.keyword == "Comment" || !t.problem.empty()))) {
      out.insert(out.end(), png.begin() + std::ptrdiff_t(pos), png.begin() + std::ptrdiff_t(pos + 12 + len));
    }
    pos += 12 + len;
  }
  out.insert(out.end(), png.begin() + std::ptrdiff_t(std::min(pos, png.size())), png.end());
  return out;
}

// EXIF as a TIFF stream (byte order mark first); throws when it is none or
// when Exiv2 can read nothing of it. `damage` gets what Exiv2 says it could
// not read (a directory of 65535 entries, a tag of an impossible size),
// besides values outside the stream, which dropTagsWithoutValue names.
Exiv2::ByteOrder decodeExif(const uint8_t* data, size_t size, Exiv2::ExifData& exif, std::string& damage) {
  exif.clear();
  if (size < 8 || size > 0xffffffffu) throw Error("it is no TIFF stream");
  std::vector<std::string> errors;
  struct Gather {
    explicit Gather(std::vector<std::string>* to) { tExiv2Errors = to; }
    ~Gather() { tExiv2Errors = nullptr; }
  };
  Exiv2::ByteOrder order = Exiv2::invalidByteOrder;
  {
    Gather gather(&errors);
    order = Exiv2::ExifParser::decode(exif, data, uint32_t(size));
  }
  if (order == Exiv2::invalidByteOrder) {
    exif.clear();
    throw Error("it is no TIFF stream");
  }
  errors.erase(std::remove_if(
                   errors.begin(), errors.end(),
                   [](const std::string& e) { return e.find("truncating the entry") != std::string::npos; }),
               errors.end());
  damage.clear();
  for (size_t i = 0; i < errors.size() && i < 3; ++i) damage += (i ? "; " : "") + errors[i];
  if (errors.size() > 3) damage += "; and " + std::to_string(errors.size() - 3) + " more";
  if (exif.empty() && !damage.empty()) {
    // Nothing read: the damage is the reason the whole block is left out.
    std::string reason;
    reason.swap(damage);
    throw Error(reason);
  }
  return order;
}

// Names the damage decodeExif found in a block it read in part.
void noteExifDamage(std::vector<std::string>& notes, const std::string& what, const std::string& damage) {
  if (!damage.empty())
    notes.push_back(what + " is damaged; what cannot be read of it is left out (" + damage + ")");
}

// A tag whose value lies outside the EXIF block (a block cut short) is read
// with no value; it is left out rather than written empty.
void dropTagsWithoutValue(Exiv2::ExifData& exif, std::vector<std::string>& notes) {
  size_t dropped = 0;
  for (auto it = exif.begin(); it != exif.end();) {
    if (it->count() == 0 || it->size() == 0) {
      it = exif.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  if (dropped) {
    notes.push_back("the file's EXIF metadata is cut short or damaged; " + std::to_string(dropped) +
                    (dropped == 1 ? " tag whose value lies" : " tags whose values lie") +
                    " outside it is left out");
    if (dropped > 1) notes.back().replace(notes.back().rfind(" is left out"), 12, " are left out");
  }
}

// Removes the EXIF's thumbnail directory (IFD1) whole.
void eraseThumbnail(Exiv2::ExifData& exif) {
  for (auto it = exif.begin(); it != exif.end();)
    it = it->groupName() == "Thumbnail" ? exif.erase(it) : std::next(it);
}

// A thumbnail directory whose image lies outside the EXIF block (a block
// cut short) is read with its offset and length but no image: written so,
// it would point past the block of the file saved. It is left out whole,
// as a save leaves out a thumbnail with its directory where it does not fit.
void dropThumbnailOutside(Exiv2::ExifData& exif, std::vector<std::string>& notes) {
  const bool outside = std::any_of(exif.begin(), exif.end(), [](const Exiv2::Exifdatum& d) {
    // JPEGInterchangeFormat, or StripOffsets of an uncompressed thumbnail.
    return d.groupName() == "Thumbnail" && (d.tag() == 0x0201 || d.tag() == 0x0111) && d.sizeDataArea() == 0;
  });
  if (!outside) return;
  eraseThumbnail(exif);
  notes.push_back(
      "the file's EXIF metadata is cut short or damaged; its thumbnail, which lies outside it, "
      "is left out");
}

// Names Photoshop resources that cannot be read: a JPEG or TIFF saved from
// the file gets them as they were.
void notePhotoshopDamage(const std::vector<uint8_t>& photoshop, std::vector<std::string>& notes) {
  std::string damage;
  photoshopResources(photoshop, damage);
  if (!damage.empty()) {
    notes.push_back(
        "the file's Photoshop resources are kept only in a JPEG or TIFF saved from it, as they "
        "were (they cannot be read: " +
        damage + ")");
  }
}

// The IPTC of a JPEG's Photoshop segments (APP13, joined in file order):
// the datasets of its IPTC resources. A damaged dataset ends the read; the
// ones before it are kept.
void decodeJpegIptc(const std::vector<uint8_t>& photoshop, Exiv2::IptcData& iptc,
                    std::vector<std::string>& notes) {
  const std::vector<uint8_t> joined = photoshopIptc(photoshop);
  if (joined.empty()) return;
  if (Exiv2::IptcParser::decode(iptc, joined.data(), uint32_t(joined.size())) != 0) {
    notes.push_back(iptc.empty()
                        ? "the file's IPTC metadata is left out (its first dataset is damaged)"
                        : "the file's IPTC metadata is damaged; the " + std::to_string(iptc.count()) +
                              " datasets before the damaged one are kept, the rest is left out");
  }
}

std::string datasetCount(size_t n, const char* after) {
  return std::to_string(n) + (n == 1 ? " dataset " : " datasets ") + after;
}

// A TIFF's IPTC, which it may hold twice: in its IPTC tag (33723) and as
// the IPTC resource of its Photoshop resources (tag 34377). ImageMagick 6
// cuts the tag short to a multiple of 4 bytes, and Exiv2 takes a tag that
// ends inside a dataset's header, or just after a dataset, for the whole
// IPTC. Each copy is read here on its own: one that reads whole wins over
// a damaged one, and over a whole one whose datasets are only its first
// ones; else the one that holds more (the tag when they hold as many, as
// Exiv2 has it). A save writes the other copy from the winner
// (photoshopFor and Exiv2's writer of the tag). Every copy found damaged
// or cut short is named.
void readTiffIptc(MetadataBlocks& m, std::vector<std::string>& notes) {
  struct Copy {
    std::vector<uint8_t> bytes;
    IptcReading reading;
    Exiv2::IptcData iptc;
    const char* name;   // as the subject of a note
    const char* place;  // where it lies, after "the IPTC of"
    const char* rewritten;
  };
  Copy tag{{}, {}, {}, "the file's IPTC tag", "its IPTC tag", "the tag is written from it"};
  Copy resource{photoshopIptc(m.segments.photoshop),
                {},
                {},
                "the IPTC of the file's Photoshop resources",
                "its Photoshop resources",
                "the resources are written with it"};
  const auto naa = m.exif.findKey(Exiv2::ExifKey("Exif.Image.IPTCNAA"));
  if (naa != m.exif.end() && naa->size() > 0) {
    // The value's bytes in the file's order, whatever its type (ImageMagick
    // writes LONGs).
    tag.bytes.resize(size_t(naa->size()));
    naa->copy(tag.bytes.data(), m.exifOrder == Exiv2::invalidByteOrder ? Exiv2::littleEndian : m.exifOrder);
  }
  for (Copy* c : {&tag, &resource}) {
    if (c->bytes.empty()) continue;
    c->reading = readIptcDatasets(c->bytes);
    Exiv2::IptcParser::decode(c->iptc, c->bytes.data(), uint32_t(c->bytes.size()));
  }
  if (tag.bytes.empty() && resource.bytes.empty()) return;
  // Whether `a` is whole and holds every dataset of `b` and more after them.
  auto extends = [](const Copy& a, const Copy& b) {
    return a.reading.damage.empty() && b.reading.wholeBytes < a.reading.wholeBytes &&
           std::equal(b.bytes.begin(), b.bytes.begin() + std::ptrdiff_t(b.reading.wholeBytes),
                      a.bytes.begin());
  };
  const bool tagWhole = tag.reading.damage.empty(), resourceWhole = resource.reading.damage.empty();
  bool resourceWins = false;
  if (tag.bytes.empty()) {
    resourceWins = true;
  } else if (!resource.bytes.empty()) {
    resourceWins = tagWhole != resourceWhole ? resourceWhole
                   : tagWhole                ? extends(resource, tag)
                                             : resource.iptc.count() > tag.iptc.count();
  }
  Copy& winner = resourceWins ? resource : tag;
  const Copy& loser = resourceWins ? tag : resource;
  m.iptc = winner.iptc;
  const bool winnerWhole = winner.reading.damage.empty();
  const size_t read = size_t(winner.iptc.count());
  const std::string readKept = (read == 1 ? " is" : " are") + std::string(" kept, the rest is left out");
  if (loser.bytes.empty()) {
    if (winnerWhole) return;
    notes.push_back(read == 0 ? "the file's IPTC metadata is left out (its first dataset is damaged: " +
                                    winner.reading.damage + ")"
                              : "the file's IPTC metadata is damaged (" + winner.reading.damage + "); the " +
                                    datasetCount(read, "that can be read") + readKept);
  } else if (!winnerWhole) {
    notes.push_back("the file's IPTC is damaged in its IPTC tag (" + tag.reading.damage +
                    ") and in its Photoshop resources (" + resource.reading.damage + "); the " +
                    datasetCount(read, "of ") + winner.place + " that can be read" + readKept);
  } else {
    const std::string kept =
        std::string("the IPTC of ") + winner.place + ", which reads whole, is kept, and " + loser.rewritten;
    if (!loser.reading.damage.empty()) {
      notes.push_back(std::string(loser.name) + " is damaged (" + loser.reading.damage + "); " + kept);
    } else if (extends(winner, loser)) {
      notes.push_back(std::string(loser.name) + " is cut short (it holds the first " +
                      std::to_string(loser.reading.datasets) + " of the " +
                      std::to_string(winner.reading.datasets) + " datasets of " + winner.place + "); " +
                      kept);
    }
  }
}

// The resolution of the first directory's tags (a TIFF's own, or an
// EXIF block's), none when it has no XResolution and YResolution.
Resolution exifResolution(const Exiv2::ExifData& exif) {
  auto value = [&exif](const char* key) {
    auto it = exif.findKey(Exiv2::ExifKey(key));
    return it == exif.end() || it->count() == 0 ? 0.0 : double(it->toFloat());
  };
  auto unit = exif.findKey(Exiv2::ExifKey("Exif.Image.ResolutionUnit"));
  return tagResolution(value("Exif.Image.XResolution"), value("Exif.Image.YResolution"),
                       unit == exif.end() || unit->count() == 0 ? 0 : int(unit->toLong()));
}

// A JPEG's blocks, each from its own segments: the JFIF header, EXIF (the
// first APP1 "Exif") and XMP (the first APP1 with the XMP name); then every
// comment, the Photoshop resources and the extended XMP as the file holds
// them, and the IPTC of those resources.
void readJpegBlocks(const std::vector<uint8_t>& f, MetadataBlocks& m, std::vector<std::string>& notes) {
  static const char exifName[] = "Exif\0\0";
  static const char xmpName[] = "http://ns.adobe.com/xap/1.0/";
  std::vector<JpegSegment> segments;
  readBlock(notes, "the file's metadata", [&] { segments = jpegSegments(f); });
  bool exif = false, xmp = false;
  Resolution jfif;
  for (const JpegSegment& s : segments) {
    const size_t n = s.data.size();
    auto named = [&s, n](const char* name, size_t size) {
      return n >= size && std::memcmp(s.data.data(), name, size) == 0;
    };
    if (s.marker == 0xE0 && !m.jfif && named("JFIF", 5)) {
      m.jfif = true;
      jfif = jfifResolution(s.data);
    } else if (s.marker == 0xE1 && !exif && named(exifName, 6)) {
      exif = true;
      std::string damage;
      readBlock(notes, "the file's EXIF metadata", [&] {
        m.exifOrder = decodeExif(s.data.data() + 6, n - 6, m.exif, damage);
        m.exifStream.assign(s.data.begin() + 6, s.data.end());
      });
      noteExifDamage(notes, "the file's EXIF metadata", damage);
    } else if (s.marker == 0xE1 && !xmp && named(xmpName, sizeof xmpName)) {
      xmp = true;
      m.xmp.assign(s.data.begin() + std::ptrdiff_t(sizeof xmpName), s.data.end());
    }
  }
  std::string segmentWarning;
  m.segments = readJpegSegments(segments, m.xmp, segmentWarning);
  if (!segmentWarning.empty()) notes.push_back(segmentWarning);
  notePhotoshopDamage(m.segments.photoshop, notes);
  readBlock(notes, "the file's IPTC metadata", [&] { decodeJpegIptc(m.segments.photoshop, m.iptc, notes); });
  // A JFIF density in dots is the image's; one of no unit (libjpeg's 1:1
  // default) gives way to the EXIF's resolution.
  m.resolution = jfif.unit != Resolution::Unit::None ? jfif : exifResolution(m.exif);
  if (!m.resolution.known()) m.resolution = jfif;
}

}  // namespace

bool isPngMetadataChunk(const uint8_t* type) {
  for (const char* t : {"tEXt", "zTXt", "iTXt", "eXIf", "tIME", "pHYs"}) {
    if (std::memcmp(type, t, 4) == 0) return true;
  }
  return false;
}

std::shared_ptr<const MetadataBlocks> readMetadata(const std::vector<uint8_t>& bytes, const FileScan& scan,
                                                   std::string& warning) {
  auto m = std::make_shared<MetadataBlocks>();
  m->format = scan.format;
  if (scan.format != FileFormat::Tiff && scan.format != FileFormat::Png && scan.format != FileFormat::Jpeg) return m;
  m->pngChunks = scan.pngMetadata;
  std::vector<std::string> notes;
  const Exiv2Session session;
  if (scan.format == FileFormat::Jpeg) {
    readJpegBlocks(bytes, *m, notes);
  } else {
    // A TIFF's IPTC and XMP are tags of its first directory, read with the
    // rest of it; a PNG's are text chunks ("Raw profile type ..." and the
    // XMP one).
    const bool png = scan.format == FileFormat::Png;
    const std::vector<uint8_t> pngCopy = png ? pngForExiv2(bytes) : std::vector<uint8_t>();
    const std::vector<uint8_t>& file = png ? pngCopy : bytes;
    readBlock(notes,
              png ? "the EXIF, IPTC and XMP metadata of the file's text chunks"
                  : "the file's EXIF, IPTC and XMP metadata",
              [&] {
                Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(file.data(), long(file.size()));
                if (!image.get()) throw Error("Exiv2 does not read the file");
                image->readMetadata();
                m->exif = image->exifData();
                m->exifOrder = image->byteOrder();
                m->iptc = image->iptcData();
                // The packet as the file holds it: without this, Exiv2 hands
                // out its own serialisation of what it parsed (its toolkit
                // name, no comments, elements turned into attributes).
                image->writeXmpFromPacket(true);
                m->xmp = image->xmpPacket();
              });
    if (scan.format == FileFormat::Tiff) {
      // A TIFF's second directory, which Exiv2 reads as an EXIF block's
      // thumbnail directory, is its second page: no metadata of the first.
      eraseThumbnail(m->exif);
      m->resolution = exifResolution(m->exif);
      const std::vector<uint8_t> packet = tiffFirstDirectoryTag(bytes, 0x02bc);
      if (!packet.empty()) m->xmp.assign(packet.begin(), packet.end());
      auto resources = m->exif.findKey(Exiv2::ExifKey("Exif.Image.ImageResources"));
      if (resources != m->exif.end() && resources->size() > 0) {
        m->segments.photoshop.resize(size_t(resources->size()));
        resources->copy(m->segments.photoshop.data(), Exiv2::bigEndian);
        notePhotoshopDamage(m->segments.photoshop, notes);
      }
      readTiffIptc(*m, notes);
    }
  }
  if (scan.format == FileFormat::Png) {
    // Each text chunk on its own: one that cannot be read is named, and
    // goes whole into a PNG saved from the file.
    for (const PngChunk& c : m->pngChunks) {
      PngText t;
      if (!readPngText(c, t)) continue;
      if (!t.problem.empty()) {
        notes.push_back(pngTextName(t) + " (its " + c.type +
                        " chunk) is kept only in a PNG saved from it, as it was (" + t.problem + ")");
      } else if (t.keyword == "Comment") {
        m->segments.comments.push_back(t.text);
      }
    }
    for (const PngChunk& c : m->pngChunks) {
      if (!isType(c, "eXIf") || !m->exif.empty()) continue;
      // The chunk goes whole into a PNG saved from the file, readable or
      // not; other formats get what it holds.
      std::string damage;
      readBlock(
          notes, "the file's EXIF metadata (its eXIf chunk)",
          [&] { m->exifOrder = decodeExif(c.data.data(), c.data.size(), m->exif, damage); },
          " is kept only in a PNG saved from it, as it was (it cannot be read");
      noteExifDamage(notes, "the file's EXIF metadata (its eXIf chunk)", damage);
    }
    // The pHYs chunk, else the EXIF's tags.
    m->resolution = exifResolution(m->exif);
    for (const PngChunk& c : m->pngChunks) {
      if (isType(c, "pHYs")) m->resolution = pngResolution(c.data);
    }
  }
  dropThumbnailOutside(m->exif, notes);
  dropTagsWithoutValue(m->exif, notes);
  // A packet Exiv2 cannot parse it will not write either: left out here,
  // so that it cannot stop a save.
  Exiv2::XmpData parsed;
  if (!m->xmp.empty() && Exiv2::XmpParser::decode(parsed, m->xmp) != 0) {
    m->xmp.clear();
    notes.push_back("the file's XMP metadata is left out (it cannot be read)");
  }
  for (const std::string& n : notes) warning += (warning.empty() ? "" : "\n") + n;
  return m;
}

namespace {

// Whether Photoshop image resources hold any besides the IPTC (0x0404);
// bytes that cannot be read as resources count as one.
bool hasResourcesBesidesIptc(const std::vector<uint8_t>& block) {
  std::string damage;
  const std::vector<PhotoshopResource> resources = photoshopResources(block, damage);
  return !damage.empty() || std::any_of(resources.begin(), resources.end(),
                                        [](const PhotoshopResource& r) { return r.id != 0x0404; });
}

}  // namespace

unsigned metadataFormatBits(const MetadataBlocks& m) {
  const Exiv2Session session;
  unsigned bits = 0;
  if (hasResourcesBesidesIptc(m.segments.photoshop)) bits |= VLIIO_HAS_PHOTOSHOP;
  // A PNG's IPTC lies in a text chunk, which goes whole into a PNG.
  if (!m.iptc.empty() && m.format != FileFormat::Png) bits |= VLIIO_HAS_IPTC;
  if (!m.segments.comments.empty()) bits |= VLIIO_HAS_COMMENT;
  for (const Exiv2::Exifdatum& d : m.exif) {
    if (d.groupName() == "Thumbnail") bits |= VLIIO_HAS_THUMBNAIL;
  }
  for (const PngChunk& c : m.pngChunks) {
    PngText t;
    if (!readPngText(c, t)) continue;
    // The comment, the XMP packet and the blocks Exiv2 reads from text
    // chunks travel in other formats' own places; one that cannot be read
    // only in a PNG.
    const bool carried = t.problem.empty() && (t.keyword == "XML:com.adobe.xmp" || t.keyword == "Comment" ||
                                               t.keyword.compare(0, 17, "Raw profile type ") == 0);
    if (!carried) bits |= VLIIO_HAS_PNG_TEXT;
  }
  const bool pngMetadata = std::any_of(m.pngChunks.begin(), m.pngChunks.end(),
                                       [](const PngChunk& c) { return !isType(c, "pHYs"); });
  // A TIFF's own layout tags are no metadata of the photograph.
  if (bits || !exifFor(m, FileFormat::Jpeg, {}).empty() || !m.xmp.empty() || pngMetadata)
    bits |= VLIIO_HAS_METADATA;
  return bits;
}

Resolution printResolution(const MetadataBlocks& m) { return m.resolution; }

int exifOrientation(const MetadataBlocks& m) {
  const auto it = m.exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  if (it == m.exif.end() || it->count() < 1) return 1;
  const long value = it->toLong(0);
  return value >= 1 && value <= 8 ? int(value) : 1;
}

bool isEncodingAttribute(const std::string& name, const std::string& targetFormat) {
  static const char* const names[] = {"compression",
                                      "planarconfig",
                                      "tiff:Compression",
                                      "tiff:Predictor",
                                      "tiff:PlanarConfiguration",
                                      "tiff:RowsPerStrip",
                                      "oiio:UnassociatedAlpha"};
  for (const char* n : names) {
    if (name == n) return true;
  }
  // A JPEG's chroma sampling and progressive coding mean nothing to the
  // other writers (the PNG writer would keep them as text).
  return targetFormat == "jpeg" && (name == "jpeg:subsampling" || name == "jpeg:progressive");
}

void writeMetadata(std::vector<uint8_t>& bytes, FileFormat target, const MetadataBlocks* blocks,
                   const std::vector<uint8_t>& icc, std::string& warning) {
  static const MetadataBlocks none;
  const MetadataBlocks& m = blocks ? *blocks : none;
  try {
    const Exiv2Session session;
    if (target == FileFormat::Png) {
      // Run for every PNG: the encoder's own text chunks go.
      writePngMetadata(bytes, pngChunksFor(m, icc, warning));
    } else if (target == FileFormat::Jpeg || target == FileFormat::Tiff) {
      // Run for every JPEG and TIFF as well: the encoder's own EXIF (an
      // empty segment, a TIFF's date of writing and orientation) goes.
      if (target == FileFormat::Jpeg) {
        writeJpegExifAndResources(bytes, m, icc, warning);
        writeJpegSegments(bytes, m, warning);
        // The encoder's JFIF header is not added to a JPEG that had none (a
        // camera's, whose EXIF states the resolution).
        if (m.format == FileFormat::Jpeg && !m.jfif) removeJpegJfif(bytes);
      } else {
        writeTiffWithExiv2(bytes, m, icc, warning);
      }
    }
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error("the file's metadata cannot be written (" + reason(e) + ")");
  } catch (...) {
    throw Error("the file's metadata cannot be written");
  }
}

}  // namespace vlio

#pragma GCC diagnostic pop
