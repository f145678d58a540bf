// Metadata a save keeps as the source held it, in sources made by exiftool
// and read back with exiftool, exiv2 and rdjpgcom (independent of the
// library and of Exiv2's own writer): the XMP packet byte for byte, an XMP
// packet larger than one JPEG segment as extended XMP (and a JPEG's
// extended XMP in every output), every JPEG comment, Photoshop resources
// besides the IPTC, the EXIF's byte order in a JPEG, and a maker note
// larger than a JPEG's EXIF segment in a PNG (named where it cannot go).
#include "fileimage.h"
#include "hostilefiles.h"
#include "jpegsegments.h"
#include "photoshop.h"
#include "testfiles.h"
#include "testtools.h"
#include "vlImageIO.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // Exiv2 0.27's std::auto_ptr
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exiv2/exiv2.hpp>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vliotest::TempDir;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The Debian package of each program these tests run.
std::string packageOf(const std::string& program) {
  if (program == "exiftool") return "libimage-exiftool-perl";
  if (program == "exiv2") return "exiv2";
  return "libjpeg-turbo-progs";  // cjpeg, rdjpgcom, wrjpgcom
}

// Standard output of a shell command; the test fails when it fails, naming
// the package to install when its program is missing.
std::string output(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) {
    const std::string program = command.substr(0, command.find(' '));
    ADD_FAILURE() << command << " failed\n" << vltest::programMissing(program, packageOf(program));
  }
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A tag as exiftool reads it, the value alone.
std::string exiftool(const std::string& path, const std::string& tag) {
  return trimmed(output("exiftool -s3 -" + tag + " " + quoted(path)));
}

// The text of an exiftool-read tag in binary form (no conversion).
std::string exiftoolBinary(const std::string& path, const std::string& tag) {
  return output("exiftool -b -" + tag + " " + quoted(path));
}

// The raw XMP packet as exiv2 reads it (a JPEG's main packet).
std::string rawXmp(const std::string& path) { return output("exiv2 -pX " + quoted(path)); }

// A 16 x 8 image in the format with an Adobe RGB profile and no other
// metadata, which exiftool then writes.
std::string plainSource(const TempDir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  const std::string ext = name.substr(name.rfind('.') + 1);
  vliotest::writeBytes(path, vliotest::imageWithChannels(ext, 3, vliotest::adobeRgbProfile()));
  return path;
}

void exiftoolWrite(const std::string& path, const std::string& args) {
  output("exiftool -q -overwrite_original " + args + " " + quoted(path));
}

struct Saved {
  std::string error;     // raised by the save, empty on success
  std::string warnings;  // what the save printed on standard error
};

// Loads src (what the load prints goes to `loadWarnings`, else it must be
// nothing) and saves it to dst; the save's check (VLIIO_SAVE_CHECK, as
// vlhost runs it before the filter) must pass as well.
Saved loadAndSave(const std::string& src, const std::string& dst, std::string* loadWarnings = nullptr) {
  Saved s;
  vliotest::Loaded r = vliotest::load(src, 0);
  EXPECT_EQ(r.error, "");
  if (loadWarnings) {
    *loadWarnings = r.stderrText;
  } else {
    EXPECT_EQ(r.stderrText, "");
  }
  testing::internal::CaptureStderr();
  try {
    vlImageSave(dst.c_str(), &r.rec, VLIIO_SAVE_CHECK);
    vlImageSave(dst.c_str(), &r.rec, 0);
  } catch (const char* text) {
    s.error = text;
  }
  s.warnings = testing::internal::GetCapturedStderr();
  return s;
}

// 97 000 bytes of description: an XMP packet larger than a JPEG segment.
std::string longDescription() {
  std::string text;
  while (text.size() < 97000)
    text += "A long description of the photograph, written by its editing software. ";
  return text.substr(0, 97000);
}

std::string writeText(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.file(name);
  vliotest::writeBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
  return path;
}

// A PNG, TIFF or JPEG source with a 97 kB description saved as JPEG, PNG
// and TIFF: the JPEG gets it as extended XMP (exiftool joins it and finds
// the GUID right), the others as one packet without HasExtendedXMP; the
// save never fails over it.
TEST(VlImageIOMetadataAsIs, LargeXmpTravelsAsExtendedXmp) {
  TempDir dir;
  const std::string text = longDescription();
  const std::string desc = writeText(dir, "desc.txt", text);
  for (const char* from : {"png", "tif", "jpg"}) {
    const std::string src = plainSource(dir, std::string("source.") + from);
    // exiftool writes a JPEG's as extended XMP itself.
    exiftoolWrite(src, "'-XMP-dc:Description<=" + desc + "' -XMP-dc:Title=Short");
    ASSERT_EQ(exiftoolBinary(src, "XMP-dc:Description"), text) << from;
    for (const char* to : {"jpg", "png", "tif"}) {
      SCOPED_TRACE(std::string(from) + " to " + to);
      const std::string dst = dir.file(std::string("target.") + to);
      const Saved s = loadAndSave(src, dst);
      ASSERT_EQ(s.error, "");
      EXPECT_EQ(s.warnings, "");
      EXPECT_EQ(exiftoolBinary(dst, "XMP-dc:Description"), text);
      EXPECT_EQ(exiftool(dst, "XMP-dc:Title"), "Short");
      EXPECT_EQ(exiftool(dst, "Warning"), "");
      const std::string guid = exiftool(dst, "XMP-xmpNote:HasExtendedXMP");
      EXPECT_EQ(guid.size(), std::string(to) == "jpg" ? 32u : 0u) << guid;
    }
  }
}

// The XMP packet comes back byte for byte: the writer's toolkit name, an
// XML comment, properties written as elements, the namespace order.
TEST(VlImageIOMetadataAsIs, XmpPacketKeptAsRead) {
  TempDir dir;
  const std::string packet =
      "<?xpacket begin='\xef\xbb\xbf' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
      "<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='Some Editor 1.0'>\n"
      "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
      " <!-- written by hand -->\n"
      " <rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/'\n"
      "   xmlns:dc='http://purl.org/dc/elements/1.1/'>\n"
      "  <xmp:Rating>4</xmp:Rating>\n"
      "  <dc:creator><rdf:Seq><rdf:li>Bob Creator</rdf:li></rdf:Seq></dc:creator>\n"
      " </rdf:Description>\n"
      "</rdf:RDF>\n"
      "</x:xmpmeta>\n"
      "<?xpacket end='w'?>";
  const std::string file = writeText(dir, "packet.xmp", packet);
  for (const char* from : {"jpg", "png", "tif"}) {
    const std::string src = plainSource(dir, std::string("source.") + from);
    exiftoolWrite(src, "'-XMP<=" + file + "'");
    const std::string asRead = rawXmp(src);
    ASSERT_NE(asRead.find("written by hand"), std::string::npos) << from;
    for (const char* to : {"jpg", "png", "tif"}) {
      SCOPED_TRACE(std::string(from) + " to " + to);
      const std::string dst = dir.file(std::string("target.") + to);
      ASSERT_EQ(loadAndSave(src, dst).error, "");
      EXPECT_EQ(rawXmp(dst), asRead);
    }
  }
}

// Every comment marker of a JPEG (rdjpgcom lists them in order) into a
// JPEG, and each as a PNG "Comment" text; the Photoshop resources besides
// the IPTC (a URL and the copyright flag) into a JPEG and a TIFF, and the
// EXIF's big-endian byte order in a JPEG.
TEST(VlImageIOMetadataAsIs, JpegSegmentsKeptAsRead) {
  TempDir dir;
  const std::string src = plainSource(dir, "source.jpg");
  // A new EXIF block, which exiftool writes in the byte order asked for.
  exiftoolWrite(src, "-EXIF:all=");
  exiftoolWrite(src,
                "-Comment=first -IPTC:Keywords=deblur '-IPTC:By-line=Ann Artist' "
                "-Photoshop:URL=https://example.org/photo -Photoshop:CopyrightFlag=True "
                "-EXIF:Make=Vemtest -EXIF:Artist=Ann -ExifByteOrder=Big-endian");
  // A second comment, added by libjpeg's own tool.
  const std::string two = dir.file("two.jpg");
  output("wrjpgcom -comment second " + quoted(src) + " > " + quoted(two));
  ASSERT_EQ(output("rdjpgcom " + quoted(two)), "first\nsecond\n");
  ASSERT_EQ(exiftool(two, "ExifByteOrder"), "Big-endian (Motorola, MM)");
  // Each comment becomes a "Comment" text of a PNG.
  const std::string png = dir.file("target.png");
  ASSERT_EQ(loadAndSave(two, png).error, "");
  EXPECT_EQ(output("exiftool -a -s3 -PNG:Comment " + quoted(png)), "first\nsecond\n");
  for (const char* to : {"jpg", "tif"}) {
    SCOPED_TRACE(to);
    const std::string dst = dir.file(std::string("target.") + to);
    const Saved s = loadAndSave(two, dst);
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.warnings, "");
    EXPECT_EQ(exiftool(dst, "Photoshop:URL"), "https://example.org/photo");
    EXPECT_EQ(exiftool(dst, "Photoshop:CopyrightFlag"), "True");
    EXPECT_EQ(exiftool(dst, "IPTC:Keywords"), "deblur");
    EXPECT_EQ(exiftool(dst, "IPTC:By-line"), "Ann Artist");
    EXPECT_EQ(exiftool(dst, "EXIF:Make"), "Vemtest");
    if (std::string(to) == "jpg") {
      EXPECT_EQ(output("rdjpgcom " + quoted(dst)), "first\nsecond\n");
      EXPECT_EQ(exiftool(dst, "ExifByteOrder"), "Big-endian (Motorola, MM)");
    }
  }
}

// A TIFF's Photoshop resources (tag 34377) besides the IPTC go into a
// JPEG's APP13 and back into a TIFF.
TEST(VlImageIOMetadataAsIs, TiffPhotoshopResourcesKept) {
  TempDir dir;
  const std::string src = plainSource(dir, "source.tif");
  exiftoolWrite(
      src, "-IPTC:Keywords=deblur -Photoshop:URL=https://example.org/photo -Photoshop:CopyrightFlag=True");
  ASSERT_EQ(exiftool(src, "Photoshop:URL"), "https://example.org/photo");
  for (const char* to : {"jpg", "tif"}) {
    SCOPED_TRACE(to);
    const std::string dst = dir.file(std::string("target.") + to);
    const Saved s = loadAndSave(src, dst);
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(exiftool(dst, "Photoshop:URL"), "https://example.org/photo");
    EXPECT_EQ(exiftool(dst, "Photoshop:CopyrightFlag"), "True");
    EXPECT_EQ(exiftool(dst, "IPTC:Keywords"), "deblur");
  }
}

// A 200 kB maker note of a TIFF: kept in a PNG's eXIf chunk (and a TIFF),
// named in a warning where it cannot go (a JPEG's EXIF segment), where the
// rest of the EXIF is kept.
TEST(VlImageIOMetadataAsIs, LargeMakerNoteKeptOrNamed) {
  TempDir dir;
  const std::string src = dir.file("source.tif");
  vliotest::writeBytes(src, vliotest::imageWithChannels("tif", 3, vliotest::adobeRgbProfile()));
  std::vector<uint8_t> note(200000);
  for (size_t i = 0; i < note.size(); ++i) note[i] = uint8_t(i * 7 + 3);
  {
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(src);
    image->readMetadata();
    Exiv2::ExifData exif = image->exifData();
    exif["Exif.Image.Make"] = "Vemtest";
    Exiv2::DataValue v(Exiv2::undefined);
    v.read(note.data(), long(note.size()));
    exif.add(Exiv2::ExifKey("Exif.Photo.MakerNote"), &v);
    image->setExifData(exif);
    image->writeMetadata();
  }
  ASSERT_EQ(exiftoolBinary(src, "EXIF:MakerNoteUnknown"), std::string(note.begin(), note.end()));
  struct Case {
    const char* to;
    bool kept;
  };
  for (const Case c : {Case{"png", true}, Case{"tif", true}, Case{"jpg", false}}) {
    SCOPED_TRACE(c.to);
    const std::string dst = dir.file(std::string("target.") + c.to);
    const Saved s = loadAndSave(src, dst);
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(exiftool(dst, "EXIF:Make"), "Vemtest");
    const std::string written = exiftoolBinary(dst, "EXIF:MakerNoteUnknown");
    if (c.kept) {
      EXPECT_EQ(written, std::string(note.begin(), note.end()));
      EXPECT_EQ(s.warnings, "");
    } else {
      EXPECT_EQ(written, "");
      EXPECT_EQ(s.warnings,
                "vlImageIO: warning: \"" + dst +
                    "\": the EXIF tag Exif.Photo.MakerNote (200000 bytes) is left out (a JPEG's EXIF "
                    "segment holds at most 64 kB).\n");
    }
  }
}

// A 16 x 8 JPEG written by libjpeg's cjpeg (a JFIF header of no unit,
// 1:1), with exiftool's changes.
std::string cjpegSource(const TempDir& dir, const std::string& name, const std::string& exiftoolArgs) {
  std::string ppm = "P6\n16 8\n255\n";
  for (int i = 0; i < 16 * 8 * 3; ++i) ppm += char(i * 5);
  const std::string in = writeText(dir, name + ".ppm", ppm), path = dir.file(name);
  output("cjpeg -quality 90 " + quoted(in) + " > " + quoted(path));
  if (!exiftoolArgs.empty()) exiftoolWrite(path, exiftoolArgs);
  return path;
}

// The print resolution stays what it was between every pair of formats:
// the JPEG's JFIF units and density (or, for a JPEG that had no JFIF
// header, none and the EXIF's tags), the PNG's pHYs per metre, the TIFF's
// tags, as exiftool reads them.
TEST(VlImageIOMetadataAsIs, PrintResolutionKeptBetweenFormats) {
  TempDir dir;
  // exiftool writes each tag into the group it names.
  auto dpi300 = [](const std::string& group) {
    return "-" + group + ":XResolution=300 -" + group + ":YResolution=300 -" + group +
           ":ResolutionUnit=inches";
  };
  struct Case {
    const char* name;
    std::string source;
    const char* unit;     // as exiftool names it
    const char* density;  // in that unit
    const char* perMetre;  // "": a PNG saved from the PNG gets no pHYs it lacked
    bool jfif;             // a JPEG target has a JFIF header
  } cases[] = {
      {"camera JPEG: EXIF only",
       cjpegSource(dir, "camera.jpg", "-JFIF:all= " + dpi300("EXIF") + " -EXIF:Make=Vemtest"), "inches",
       "300", "11811", false},
      {"JPEG: JFIF of no unit beside EXIF", cjpegSource(dir, "both.jpg", dpi300("EXIF")), "inches", "300",
       "11811", true},
      {"JPEG: JFIF in centimetres",
       cjpegSource(dir, "cm.jpg", "-JFIF:ResolutionUnit=cm -JFIF:XResolution=118 -JFIF:YResolution=118"),
       "cm", "118", "11800", true},
      {"PNG: pHYs of 300 dpi", plainSource(dir, "phys.png"), "inches", "300", "11811", true},
      {"PNG: pHYs of 118 per cm", plainSource(dir, "physcm.png"), "cm", "118", "11800", true},
      {"TIFF: tags", plainSource(dir, "tags.tif"), "inches", "300", "11811", true},
      {"PNG: EXIF only", plainSource(dir, "exif.png"), "inches", "300", "", true},
  };
  exiftoolWrite(cases[3].source, "-PixelsPerUnitX=11811 -PixelsPerUnitY=11811 -PixelUnits=meters");
  exiftoolWrite(cases[4].source, "-PixelsPerUnitX=11800 -PixelsPerUnitY=11800 -PixelUnits=meters");
  exiftoolWrite(cases[5].source, dpi300("IFD0"));
  exiftoolWrite(cases[6].source, dpi300("EXIF"));
  for (const Case& c : cases) {
    for (const char* to : {"jpg", "png", "tif"}) {
      SCOPED_TRACE(std::string(c.name) + " to " + to);
      const std::string dst = dir.file(std::string("target.") + to);
      const Saved s = loadAndSave(c.source, dst);
      ASSERT_EQ(s.error, "");
      EXPECT_EQ(exiftool(dst, "Warning"), "");
      if (std::string(to) == "png") {
        EXPECT_EQ(exiftool(dst, "PNG-pHYs:PixelUnits"), *c.perMetre ? "meters" : "");
        EXPECT_EQ(exiftool(dst, "PNG-pHYs:PixelsPerUnitX"), c.perMetre);
        EXPECT_EQ(exiftool(dst, "PNG-pHYs:PixelsPerUnitY"), c.perMetre);
        continue;
      }
      const std::string group = std::string(to) == "tif" ? "IFD0:" : c.jfif ? "JFIF:" : "EXIF:";
      EXPECT_EQ(exiftool(dst, group + "ResolutionUnit"), c.unit);
      EXPECT_EQ(exiftool(dst, group + "XResolution"), c.density);
      EXPECT_EQ(exiftool(dst, group + "YResolution"), c.density);
      if (std::string(to) == "jpg") EXPECT_EQ(exiftool(dst, "JFIF:JFIFVersion").empty(), !c.jfif);
    }
  }
}

// ---- the extension segments as a hostile file may hold them ----

void appendSegment(std::vector<uint8_t>& jpeg, uint8_t marker, const std::string& data) {
  jpeg.insert(jpeg.end(), {0xFF, marker, uint8_t((data.size() + 2) >> 8), uint8_t(data.size() + 2)});
  jpeg.insert(jpeg.end(), data.begin(), data.end());
}

std::string be32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// An extension segment: GUID, full length, offset and the part.
std::string extensionPart(const std::string& guid, uint32_t full, uint32_t offset, const std::string& part) {
  return std::string("http://ns.adobe.com/xmp/extension/", 35) + guid + be32(full) + be32(offset) + part;
}

// A JPEG of segments only (the scan's start ends them).
std::vector<uint8_t> jpegOf(const std::vector<std::pair<uint8_t, std::string>>& segments) {
  std::vector<uint8_t> jpeg = {0xFF, 0xD8};
  for (const auto& s : segments) appendSegment(jpeg, s.first, s.second);
  jpeg.insert(jpeg.end(), {0xFF, 0xDA, 0, 2, 0xFF, 0xD9});
  return jpeg;
}

// The extension is joined from its parts in any order when they cover its
// full length once; parts missing, overlapping, of another GUID or claiming
// another (or a huge) full length leave it out with a warning, and nothing
// of the claimed size is allocated.
TEST(VlImageIOMetadataAsIs, ExtensionSegmentsJoinedOnlyWhole) {
  const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
  const std::string other = "FEDCBA9876543210FEDCBA9876543210";
  const std::string main =
      "<x:xmpmeta><rdf:RDF><rdf:Description xmpNote:HasExtendedXMP='" + guid + "'/></rdf:RDF></x:xmpmeta>";
  const std::string incomplete =
      "the file's extended XMP metadata is left out (its extension segments are incomplete)";
  const std::string missing =
      "the file's extended XMP metadata is left out (its extension segments are missing)";
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, std::string>> segments;
    std::string extension;
    std::string warning;
  };
  const Case cases[] = {
      {"two parts out of order",
       {{0xE1, extensionPart(guid, 10, 6, "ghij")}, {0xE1, extensionPart(guid, 10, 0, "abcdef")}},
       "abcdefghij",
       ""},
      {"a part missing", {{0xE1, extensionPart(guid, 10, 0, "abcdef")}}, "", incomplete},
      {"parts overlapping",
       {{0xE1, extensionPart(guid, 10, 0, "abcdef")}, {0xE1, extensionPart(guid, 10, 4, "efghij")}},
       "",
       incomplete},
      {"full lengths disagreeing",
       {{0xE1, extensionPart(guid, 10, 0, "abcdef")}, {0xE1, extensionPart(guid, 11, 6, "ghij")}},
       "",
       incomplete},
      {"a huge full length", {{0xE1, extensionPart(guid, 0xFFFFFFF0u, 0, "abcdef")}}, "", incomplete},
      {"another GUID", {{0xE1, extensionPart(other, 6, 0, "abcdef")}}, "", missing},
      {"a part cut short",
       {{0xE1, std::string("http://ns.adobe.com/xmp/extension/", 35) + guid}},
       "",
       missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string warning;
    const vlio::SegmentBlocks b = vlio::readJpegSegments(jpegOf(c.segments), main, warning);
    EXPECT_EQ(b.xmpExtension, c.extension);
    EXPECT_EQ(b.xmpGuid, c.extension.empty() ? "" : guid);
    EXPECT_EQ(warning, c.warning);
  }
  // Segments that run past the end of the file are refused.
  std::vector<uint8_t> cut = jpegOf({{0xFE, "comment"}});
  cut.resize(8);
  std::string warning;
  EXPECT_THROW(vlio::readJpegSegments(cut, main, warning), vlio::Error);
}

// The GUID of a split packet is the MD5 digest of the extension: the
// digest against the RFC 1321 test values.
TEST(VlImageIOMetadataAsIs, Md5MatchesTheStandardsValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& c : cases) EXPECT_EQ(vlio::md5Hex(c.first), c.second) << c.first;
}

// ---- metadata that fills a JPEG's segments, or that Exiv2's writer refuses ----

// The segments of a JPEG before its scan, as (marker, data) pairs.
std::vector<std::pair<uint8_t, std::string>> segmentsOf(const std::vector<uint8_t>& jpeg) {
  std::vector<std::pair<uint8_t, std::string>> out;
  for (size_t pos = 2; pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF && jpeg[pos + 1] != 0xDA;) {
    const size_t len = size_t(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
    if (len < 2 || len > jpeg.size() - pos - 2) break;
    out.emplace_back(jpeg[pos + 1], std::string(jpeg.begin() + std::ptrdiff_t(pos + 4),
                                                jpeg.begin() + std::ptrdiff_t(pos + 2 + len)));
    pos += 2 + len;
  }
  return out;
}

// The JPEG with a segment put right after its start of image.
std::vector<uint8_t> withSegment(std::vector<uint8_t> jpeg, uint8_t marker, const std::string& data) {
  std::vector<uint8_t> segment;
  appendSegment(segment, marker, data);
  jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  return jpeg;
}

const std::string kPhotoshopName("Photoshop 3.0\0", 14);

// The Photoshop resources of a JPEG: its APP13 segments' data joined.
std::string jpegResources(const std::vector<uint8_t>& jpeg) {
  std::string out;
  for (const auto& s : segmentsOf(jpeg)) {
    if (s.first == 0xED && s.second.compare(0, 14, kPhotoshopName) == 0) out += s.second.substr(14);
  }
  return out;
}

// A JPEG whose one APP13 segment holds `resources` instead.
std::vector<uint8_t> withResources(const std::vector<uint8_t>& jpeg, const std::string& resources) {
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  size_t pos = 2;
  for (const auto& s : segmentsOf(jpeg)) {
    appendSegment(out, s.first, s.first == 0xED ? kPhotoshopName + resources : s.second);
    pos += 4 + s.second.size();
  }
  out.insert(out.end(), jpeg.begin() + std::ptrdiff_t(pos), jpeg.end());
  return out;
}

// A TIFF's tag 34377 as libtiff reads it.
std::string tiffResources(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return "(no TIFF)";
  uint32_t count = 0;
  void* data = nullptr;
  std::string out;
  if (TIFFGetField(t, TIFFTAG_PHOTOSHOP, &count, &data) == 1) out.assign(static_cast<char*>(data), count);
  TIFFClose(t);
  return out;
}

// A resource block of one resource (signature, id, empty name, size, data).
std::string resource(uint16_t id, const std::string& data) {
  std::string r = "8BIM" + std::string{char(id >> 8), char(id)} + std::string(2, '\0') +
                  be32(uint32_t(data.size())) + data;
  return data.size() % 2 ? r + '\0' : r;
}

// Photoshop resources a JPEG or TIFF saved from the file keeps: bytes after
// the last resource (which exiftool reads without a word), and a block that
// cannot be read (kept as it was, and named), never stop the save; the IPTC
// and the other resources are kept. A TIFF's tag 34377 with a trailing byte
// likewise. IPTC that Exiv2 would write otherwise (records out of order, a
// damaged dataset in a block that cannot be read) stays byte for byte. The
// sources are written by exiftool and libtiff, then changed byte by byte.
TEST(VlImageIOMetadataAsIs, PhotoshopResourcesNeverStopASave) {
  TempDir dir;
  const std::string url = "https://example.org/photo";
  const std::string jpg = plainSource(dir, "resources.jpg");
  exiftoolWrite(jpg, "-IPTC:Keywords=deblur -Photoshop:URL=" + url);
  const std::vector<uint8_t> made = vliotest::readBytes(jpg);
  const std::string held = jpegResources(made);
  ASSERT_NE(held.find(url), std::string::npos);
  const std::string urlOnly = plainSource(dir, "url.jpg");
  exiftoolWrite(urlOnly, "-Photoshop:URL=" + url);
  const std::string urlHeld = jpegResources(vliotest::readBytes(urlOnly));
  // A TIFF whose tag 34377 libtiff then writes again with one byte more.
  const std::string tif = plainSource(dir, "resources.tif");
  exiftoolWrite(tif, "-IPTC:Keywords=deblur -Photoshop:URL=" + url);
  {
    std::string block = tiffResources(tif);
    ASSERT_NE(block.find(url), std::string::npos);
    block += '\0';
    TIFF* t = TIFFOpen(tif.c_str(), "r+");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(TIFFSetField(t, TIFFTAG_PHOTOSHOP, uint32_t(block.size()), block.data()), 1);
    ASSERT_EQ(TIFFRewriteDirectory(t), 1);
    TIFFClose(t);
  }
  const std::string runsPast = "8BIM\x04\x0b" + std::string(2, '\0') + be32(100) + "abcd";
  // IPTC that does not come back as it was when written again: the
  // envelope's character set after the application's keyword (Exiv2 puts
  // the records in order), and a by-line running past its resource (the
  // dataset would go).
  const std::string keyword = "\x1c\x02\x19" + std::string{0, 6} + "deblur";
  const std::string envelopeLast = keyword + "\x1c\x01\x5a" + std::string{0, 3} + "\x1b%G";
  const std::string damagedIptc = keyword + "\x1c\x02\x50\x7f\x00" + "Ann";
  const std::string unreadable =
      "\": the file's Photoshop resources are kept only in a JPEG or TIFF saved from "
      "it, as they were (they cannot be read: ";
  const std::vector<uint8_t> urlMade = vliotest::readBytes(urlOnly);
  struct Case {
    const char* name;
    std::string source;                // the file
    const std::vector<uint8_t>* base;  // the JPEG exiftool wrote, whose block becomes:
    std::string resources;             // what the file's block holds (JPEG sources)
    std::string loadWarning;           // after the file's name, or empty
    const char* keywords;              // the IPTC keywords the outputs hold
  };
  const Case cases[] = {
      {"one byte after the last resource", "trail1.jpg", &made, held + std::string(1, '\0'), "", "deblur"},
      {"two bytes after it", "trail2.jpg", &made, held + std::string(2, '\0'), "", "deblur"},
      {"three bytes after it", "trail3.jpg", &made, held + std::string(3, '\0'), "", "deblur"},
      {"no IPTC and a byte after the last resource", "urlonly.jpg", &urlMade, urlHeld + std::string(1, '\0'),
       "", ""},
      {"a resource running past the block", "runspast.jpg", &made, held + runsPast,
       unreadable + "a resource runs past the end of the block).\n", "deblur"},
      {"a resource without its signature", "badsignature.jpg", &made,
       held + "8BIX" + resource(0x040b, url).substr(4),
       unreadable + "a resource has no \"8BIM\" signature).\n", "deblur"},
      {"IPTC with its records out of order", "iptcorder.jpg", &made,
       resource(0x040b, url) + resource(0x0404, envelopeLast), "", "deblur"},
      {"a resource running past the block after a damaged IPTC", "iptcdamaged.jpg", &made,
       resource(0x040b, url) + resource(0x0404, damagedIptc) + runsPast,
       unreadable + "a resource runs past the end of the block).\nvlImageIO: warning: \"" +
           dir.file("iptcdamaged.jpg") +
           "\": the file's IPTC metadata is damaged; the 1 datasets before the damaged one are kept, the "
           "rest is left out.\n",
       "deblur"},
      {"a TIFF's tag 34377 with a byte after its last resource", "resources.tif", nullptr, "", "", "deblur"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir.file(c.source);
    if (c.base) vliotest::writeBytes(src, withResources(*c.base, c.resources));
    for (const char* to : {"jpg", "tif", "png"}) {
      SCOPED_TRACE(to);
      const std::string dst = dir.file(std::string("out.") + to);
      std::string loadWarnings;
      const Saved s = loadAndSave(src, dst, &loadWarnings);
      ASSERT_EQ(s.error, "");
      EXPECT_EQ(loadWarnings, c.loadWarning.empty() ? "" : "vlImageIO: warning: \"" + src + c.loadWarning);
      EXPECT_EQ(s.warnings, "");
      if (std::string(to) == "png") continue;
      EXPECT_EQ(exiftool(dst, "IPTC:Keywords"), c.keywords);
      EXPECT_EQ(exiftool(dst, "Photoshop:URL"), url);
      // A JPEG's block comes back byte for byte: its IPTC is the one it held.
      if (c.base) {
        EXPECT_EQ(std::string(to) == "jpg" ? jpegResources(vliotest::readBytes(dst)) : tiffResources(dst),
                  c.resources);
      }
    }
  }
}

// An XMP packet of a creator (and a description when given), then
// `padding` bytes of the white space writers leave to edit the packet in
// place, and the trailer.
std::string xmpPadded(size_t padding, const std::string& description = "") {
  const std::string head =
      "<?xpacket begin='\xef\xbb\xbf' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
      "<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='Some Editor 1.0'>\n"
      "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
      " <rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>\n"
      "  <dc:creator><rdf:Seq><rdf:li>Bob Creator</rdf:li></rdf:Seq></dc:creator>\n" +
      (description.empty() ? ""
                           : "  <dc:description><rdf:Alt><rdf:li xml:lang='x-default'>" + description +
                                 "</rdf:li></rdf:Alt></dc:description>\n") +
      " </rdf:Description>\n"
      "</rdf:RDF>\n"
      "</x:xmpmeta>\n";
  return head + std::string(padding, ' ') + "<?xpacket end='w'?>";
}

// An XMP packet of `size` bytes, padded.
std::string xmpOfSize(size_t size) {
  const size_t unpadded = xmpPadded(0).size();
  return xmpPadded(size - unpadded);
}

// An EXIF stream (big-endian) that fills a segment of the largest length,
// 65535: the make in IFD0 and a maker note in the EXIF directory.
std::string fullExifStream() {
  const uint32_t note = 65527 - 64;
  std::string s = "MM" + std::string{0, 42} + be32(8);
  auto entry = [](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    return std::string{char(tag >> 8), char(tag), char(type >> 8), char(type)} + be32(count) + be32(value);
  };
  s += std::string{0, 2} + entry(0x010f, 2, 8, 38) + entry(0x8769, 4, 1, 46) + be32(0);  // IFD0, 8..38
  s += std::string("Vemtest", 8);                                                        // 38..46
  s += std::string{0, 1} + entry(0x927c, 7, note, 64) + be32(0);                         // EXIF, 46..64
  for (uint32_t i = 0; i < note; ++i) s += char(i * 7 + 3);
  return s;
}

// Segments hold their whole length, 65535 with the length field itself: an
// XMP packet of 65503 or 65504 bytes stays one packet in one segment, a
// comment of 65533 bytes one marker, an EXIF segment of the largest length
// keeps its maker note JPEG to JPEG, and every extension segment but the
// last of a large packet is full. Read back with exiv2, rdjpgcom and
// exiftool.
TEST(VlImageIOMetadataAsIs, SegmentsHoldTheirWholeLength) {
  TempDir dir;
  const std::string xmpName("http://ns.adobe.com/xap/1.0/\0", 29);
  const std::string plain = plainSource(dir, "plain.jpg");
  const std::vector<uint8_t> plainBytes = vliotest::readBytes(plain);
  std::string comment;
  for (size_t i = 0; comment.size() < 65533; ++i) comment += "word" + std::to_string(i) + ' ';
  comment.resize(65533);
  const std::string commentFile = writeText(dir, "comment.txt", comment);
  const std::string text = longDescription();
  const std::string desc = writeText(dir, "desc.txt", text);
  auto count = [](const std::string& path, uint8_t marker, const std::string& name) {
    size_t n = 0;
    for (const auto& s : segmentsOf(vliotest::readBytes(path)))
      n += s.first == marker && s.second.compare(0, name.size(), name) == 0;
    return n;
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& src)> make;
    std::function<void(const std::string& src, const std::string& dst)> check;
  };
  // The packet in one APP1 segment, kept byte for byte.
  auto xmpRow = [&](const char* name, size_t size) {
    return Case{name,
                [&, size](const std::string& src) {
                  vliotest::writeBytes(src, withSegment(plainBytes, 0xE1, xmpName + xmpOfSize(size)));
                },
                [&, size](const std::string&, const std::string& dst) {
                  EXPECT_EQ(rawXmp(dst), xmpOfSize(size));
                  EXPECT_EQ(count(dst, 0xE1, xmpName), 1u);
                }};
  };
  const Case cases[] = {
      xmpRow("an XMP packet of 65503 bytes", 65503),
      xmpRow("an XMP packet of 65504 bytes", 65504),
      {"a comment of 65533 bytes",
       [&](const std::string& src) {
         vliotest::writeBytes(src, plainBytes);
         exiftoolWrite(src, "'-Comment<=" + commentFile + "'");
       },
       [&](const std::string&, const std::string& dst) {
         EXPECT_EQ(output("rdjpgcom " + quoted(dst)), comment + "\n");
         EXPECT_EQ(count(dst, 0xFE, ""), 1u);
       }},
      {"an EXIF segment of the largest length",
       [&](const std::string& src) {
         vliotest::writeBytes(src,
                              withSegment(plainBytes, 0xE1, std::string("Exif\0\0", 6) + fullExifStream()));
       },
       [&](const std::string& src, const std::string& dst) {
         EXPECT_EQ(exiftool(dst, "EXIF:Make"), "Vemtest");
         EXPECT_EQ(exiftoolBinary(dst, "EXIF:MakerNoteUnknown"), fullExifStream().substr(64));
         EXPECT_EQ(exiftoolBinary(dst, "EXIF:MakerNoteUnknown"),
                   exiftoolBinary(src, "EXIF:MakerNoteUnknown"));
       }},
      {"a packet of 97 kB as extended XMP",
       [&](const std::string& src) {
         vliotest::writeBytes(src, plainBytes);
         exiftoolWrite(src, "'-XMP-dc:Description<=" + desc + "'");
       },
       [&](const std::string&, const std::string& dst) {
         EXPECT_EQ(exiftoolBinary(dst, "XMP-dc:Description"), text);
         std::vector<size_t> sizes;
         for (const auto& s : segmentsOf(vliotest::readBytes(dst))) {
           if (s.first == 0xE1 &&
               s.second.compare(0, 35, std::string("http://ns.adobe.com/xmp/extension/\0", 35)) == 0)
             sizes.push_back(s.second.size());
         }
         ASSERT_EQ(sizes.size(), 2u);
         EXPECT_EQ(sizes[0], 65533u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir.file("source.jpg"), dst = dir.file("target.jpg");
    c.make(src);
    const Saved s = loadAndSave(src, dst);
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.warnings, "");
    // Only the maker note exiftool does not know is remarked on, in both.
    EXPECT_EQ(exiftool(dst, "Warning"), exiftool(src, "Warning"));
    c.check(src, dst);
  }
}

// The text of a JPEG's extension segments (after their signature, GUID,
// full length and offset), joined.
std::string extendedXmpText(const std::string& path) {
  const std::string name("http://ns.adobe.com/xmp/extension/\0", 35);
  std::string out;
  for (const auto& s : segmentsOf(vliotest::readBytes(path))) {
    if (s.first == 0xE1 && s.second.compare(0, name.size(), name) == 0)
      out += s.second.substr(name.size() + 40);
  }
  return out;
}

// An XMP packet of a PNG or TIFF larger than a JPEG segment holds: one that
// fits once its padding goes keeps every other byte in a JPEG, the toolkit
// and the trailer too; one larger without it goes as extended XMP, whose
// main packet and extension name the source's toolkit. The sources are
// written by exiftool, the JPEG read back with exiv2 and exiftool.
TEST(VlImageIOMetadataAsIs, XmpOverASegmentKeepsItsBytesOrToolkit) {
  TempDir dir;
  const std::string xmpName("http://ns.adobe.com/xap/1.0/\0", 29);
  const std::string text = longDescription();
  // The packet as the source holds it without its padding: up to the end of
  // its xmpmeta element, then its trailer.
  auto unpadded = [](const std::string& packet) {
    const std::string close = "</x:xmpmeta>";
    return packet.substr(0, packet.find(close) + close.size()) +
           packet.substr(packet.rfind("<?xpacket end="));
  };
  struct Case {
    const char* name;
    std::string packet;
    bool fits;  // once trimmed: one segment, else extended XMP
  };
  const Case cases[] = {
      {"65504 bytes, which fit as they are", xmpOfSize(65504), true},
      {"65505 bytes", xmpOfSize(65505), true},
      {"300000 bytes, nearly all padding", xmpOfSize(300000), true},
      {"a description of 97 kB and 2 kB of padding", xmpPadded(2048, text), false},
  };
  for (const Case& c : cases) {
    const std::string file = writeText(dir, "packet.xmp", c.packet);
    for (const char* from : {"png", "tif"}) {
      SCOPED_TRACE(std::string(c.name) + " from " + from);
      const std::string src = plainSource(dir, std::string("source.") + from);
      exiftoolWrite(src, "'-XMP<=" + file + "'");
      const std::string asRead = rawXmp(src);
      ASSERT_EQ(asRead.size(), c.packet.size());
      const std::string dst = dir.file("target.jpg");
      const Saved s = loadAndSave(src, dst);
      ASSERT_EQ(s.error, "");
      EXPECT_EQ(s.warnings, "");
      EXPECT_EQ(exiftool(dst, "Warning"), "");
      EXPECT_EQ(exiftool(dst, "XMP-x:XMPToolkit"), "Some Editor 1.0");
      EXPECT_EQ(exiftool(dst, "XMP-dc:Creator"), "Bob Creator");
      if (c.fits) {
        EXPECT_EQ(rawXmp(dst), c.packet.size() <= vlio::kMaxJpegXmpPacket ? asRead : unpadded(asRead));
        size_t segments = 0;
        for (const auto& seg : segmentsOf(vliotest::readBytes(dst)))
          segments += seg.first == 0xE1 && seg.second.compare(0, xmpName.size(), xmpName) == 0;
        EXPECT_EQ(segments, 1u);
        EXPECT_EQ(extendedXmpText(dst), "");
      } else {
        EXPECT_EQ(exiftoolBinary(dst, "XMP-dc:Description"), text);
        EXPECT_EQ(exiftool(dst, "XMP-xmpNote:HasExtendedXMP").size(), 32u);
        const std::string extension = extendedXmpText(dst);
        EXPECT_NE(extension.find("x:xmptk=\"Some Editor 1.0\""), std::string::npos)
            << extension.substr(0, 200);
      }
    }
  }
}

// exiftool's definitions of private IFD0 tags 0xd000..0xd027, as strings
// named Private0..Private39.
std::string privateTagsConfig(const TempDir& dir) {
  std::string cfg = "%Image::ExifTool::UserDefined = ('Image::ExifTool::Exif::Main' => {\n";
  for (int i = 0; i < 40; ++i) {
    cfg += "  " + std::to_string(0xd000 + i) + " => { Name => 'Private" + std::to_string(i) +
           "', Writable => 'string', WriteGroup => 'IFD0' },\n";
  }
  return writeText(dir, "private.config", cfg + "});\n1;\n");
}

// A JPEG of noise at quality 60 made by cjpeg: a thumbnail of about 58 kB.
std::string noiseThumbnail(const TempDir& dir) {
  std::string ppm = "P6\n400 300\n255\n";
  uint32_t x = 12345;
  for (int i = 0; i < 400 * 300 * 3; ++i) {
    x = x * 1664525u + 1013904223u;
    ppm += char(x >> 24);
  }
  const std::string in = writeText(dir, "noise.ppm", ppm), out = dir.file("thumb.jpg");
  output("cjpeg -quality 60 " + quoted(in) + " > " + quoted(out));
  return out;
}

// EXIF too large for a JPEG's one segment, of tags no larger than others
// that fit, loses the fewest of its largest pieces (a tag, or the thumbnail
// whole) and no more, all named in one warning; the rest is written. The
// sources are written by exiftool (private tags through its configuration),
// the output read back with it.
TEST(VlImageIOMetadataAsIs, ExifTooLargeForAJpegLosesItsFewestLargestPieces) {
  TempDir dir;
  const std::string config = privateTagsConfig(dir);
  const std::string thumbnail = noiseThumbnail(dir);
  const size_t thumbnailSize = vliotest::readBytes(thumbnail).size();
  ASSERT_GT(thumbnailSize, 40000u);
  ASSERT_LT(thumbnailSize, 64000u);
  struct Tag {
    std::string name;  // exiftool's
    size_t size;       // of its text
  };
  auto privateTags = [](int first, int n, size_t size) {
    std::vector<Tag> tags;
    for (int i = first; i < first + n; ++i) tags.push_back({"Private" + std::to_string(i), size});
    return tags;
  };
  std::vector<Tag> known;
  for (const char* t :
       {"ImageDescription", "Make", "Model", "Software", "Artist", "Copyright", "DocumentName", "PageName",
        "HostComputer", "OwnerName", "SerialNumber", "LensMake", "LensModel", "LensSerialNumber"})
    known.push_back({t, 5000});
  std::vector<Tag> mixed = privateTags(0, 1, 30000);
  for (const Tag& t : privateTags(1, 12, 3000)) mixed.push_back(t);
  const std::string limit = " (a JPEG's EXIF segment holds at most 64 kB).\n";
  struct Case {
    const char* name;
    const char* format;
    std::vector<Tag> tags;
    bool thumbnail;
    std::vector<std::string> gone;  // exiftool's names of what the output lacks
    std::string warning;            // after the output's name
  };
  const Case cases[] = {
      {"fourteen known strings of 5 kB",
       "tif",
       known,
       false,
       {"LensSerialNumber"},
       "the EXIF tag Exif.Photo.LensSerialNumber (5001 bytes) is left out" + limit},
      {"nineteen strings of 3.5 kB",
       "tif",
       privateTags(0, 19, 3500),
       false,
       {"Private18"},
       "the EXIF tag Exif.Image.0xd012 (3501 bytes) is left out" + limit},
      {"thirty-five strings of 2 kB",
       "tif",
       privateTags(0, 35, 2048),
       false,
       {"Private34", "Private33", "Private32", "Private31"},
       "the EXIF tags Exif.Image.0xd022 (2049 bytes), Exif.Image.0xd021 (2049 bytes), Exif.Image.0xd020 "
       "(2049 "
       "bytes) and Exif.Image.0xd01f (2049 bytes) are left out" +
           limit},
      {"two strings of 40 kB",
       "tif",
       privateTags(0, 2, 40000),
       false,
       {"Private1"},
       "the EXIF tag Exif.Image.0xd001 (40001 bytes) is left out" + limit},
      {"ten strings of 7 kB",
       "tif",
       privateTags(0, 10, 7000),
       false,
       {"Private9"},
       "the EXIF tag Exif.Image.0xd009 (7001 bytes) is left out" + limit},
      {"one of 30 kB among twelve of 3 kB",
       "tif",
       mixed,
       false,
       {"Private0"},
       "the EXIF tag Exif.Image.0xd000 (30001 bytes) is left out" + limit},
      {"a thumbnail of 58 kB beside 10 kB of text",
       "png",
       privateTags(0, 1, 10000),
       true,
       {"ThumbnailImage"},
       "the EXIF thumbnail (" + std::to_string(thumbnailSize) + " bytes) is left out" + limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = plainSource(dir, std::string("source.") + c.format);
    std::string args = "-config " + quoted(config) + " -q -overwrite_original";
    std::vector<std::string> values;
    for (const Tag& t : c.tags) {
      std::string v;
      while (v.size() < t.size) v += t.name + " " + std::to_string(v.size()) + " ";
      values.push_back(v.substr(0, t.size));
      args += " '-EXIF:" + t.name + "<=" + writeText(dir, t.name + ".txt", values.back()) + "'";
    }
    if (c.thumbnail) args += " '-ThumbnailImage<=" + thumbnail + "'";
    output("exiftool " + args + " " + quoted(src));
    const std::string dst = dir.file("target.jpg");
    const Saved s = loadAndSave(src, dst);
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.warnings, "vlImageIO: warning: \"" + dst + "\": " + c.warning);
    EXPECT_EQ(exiftool(dst, "Warning"), "");
    std::vector<std::string> gone;
    for (size_t i = 0; i < c.tags.size(); ++i) {
      const std::string written =
          output("exiftool -config " + quoted(config) + " -b -EXIF:" + c.tags[i].name + " " + quoted(dst));
      if (written.empty()) {
        gone.push_back(c.tags[i].name);
      } else {
        EXPECT_EQ(written, values[i]) << c.tags[i].name;
      }
    }
    if (c.thumbnail && exiftoolBinary(dst, "ThumbnailImage").empty()) gone.push_back("ThumbnailImage");
    std::sort(gone.begin(), gone.end());
    std::vector<std::string> expected = c.gone;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(gone, expected);
  }
}

// A Photoshop resource block as a hostile file may hold it: the resources
// are read up to the first one that cannot be (a size or name running past
// the block, a missing signature), which is named; the IPTC of the ones
// before it is kept, and a new IPTC resource replaces the old in place.
TEST(VlImageIOMetadataAsIs, PhotoshopResourcesReadUpToTheDamage) {
  const std::string iptc = "\x1c\x02\x19" + std::string{0, 6} + "deblur";
  const std::string url = resource(0x040b, "https://example.org/photo");
  const std::string runs = "a resource runs past the end of the block";
  const std::string noSignature = "a resource has no \"8BIM\" signature";
  struct Case {
    const char* name;
    std::string block;
    size_t read;         // resources read
    std::string damage;  // why the rest cannot be
    std::string iptc;    // the IPTC of those read
  };
  const Case cases[] = {
      {"empty", "", 0, "", ""},
      {"fewer bytes than a resource", "8BIM\x04\x04", 0, "", ""},
      {"two resources and padding", url + resource(0x0404, iptc) + std::string(3, '\0'), 2, "", iptc},
      {"the last without its pad byte", url + resource(0x0404, iptc).substr(0, 12 + iptc.size()), 2, "",
       iptc},
      {"a named resource",
       "8BIM\x04\x04\x03"
       "abc" +
           be32(uint32_t(iptc.size())) + iptc + '\0',
       1, "", iptc},
      {"a size of 0xFFFFFFFF",
       resource(0x0404, iptc) + "8BIM\x04\x0b" + std::string(2, '\0') + be32(0xFFFFFFFFu), 1, runs, iptc},
      {"a name running past the block", resource(0x0404, iptc) + "8BIM\x04\x0b\xff" + std::string(9, 'n'), 1,
       runs, iptc},
      {"a missing signature first", "XXXX" + resource(0x0404, iptc).substr(4), 0, noSignature, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> block(c.block.begin(), c.block.end());
    std::string damage = "stale";
    EXPECT_EQ(vlio::photoshopResources(block, damage).size(), c.read);
    EXPECT_EQ(damage, c.damage);
    const std::vector<uint8_t> found = vlio::photoshopIptc(block);
    EXPECT_EQ(std::string(found.begin(), found.end()), c.iptc);
  }
  // The IPTC replaced where it was, the other resources and the padding
  // kept; added at the end (before the padding) to a block without one.
  const std::vector<uint8_t> other = {'n', 'e', 'w'};
  auto replaced = [&](const std::string& block) {
    const std::vector<uint8_t> out =
        vlio::withPhotoshopIptc(std::vector<uint8_t>(block.begin(), block.end()), other);
    return std::string(out.begin(), out.end());
  };
  EXPECT_EQ(replaced(resource(0x0404, iptc) + url + '\0'), resource(0x0404, "new") + url + '\0');
  EXPECT_EQ(replaced(url + std::string(2, '\0')), url + resource(0x0404, "new") + std::string(2, '\0'));
  EXPECT_EQ(replaced(url.substr(0, url.size() - 1)), url + resource(0x0404, "new"));
}

}  // namespace

#pragma GCC diagnostic pop
