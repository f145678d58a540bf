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
#include "testfiles.h"
#include "vlImageIO.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // Exiv2 0.27's std::auto_ptr
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exiv2/exiv2.hpp>
#include <string>
#include <vector>

namespace {

using vliotest::TempDir;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Standard output of a shell command; the test fails when it fails.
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
  EXPECT_EQ(pclose(p), 0) << command;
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

Saved loadAndSave(const std::string& src, const std::string& dst) {
  Saved s;
  vliotest::Loaded r = vliotest::load(src, 0);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.stderrText, "");
  testing::internal::CaptureStderr();
  try {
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

}  // namespace

#pragma GCC diagnostic pop
