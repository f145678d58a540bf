// A BigTIFF keeps what a classic TIFF keeps: its orientation, its
// resolution, its own tags (Make, Model, Artist, ImageDescription), the
// EXIF of its EXIF directory, IPTC and XMP, in every format it is saved in
// (a TIFF is written as a classic TIFF). A BigTIFF damaged so that its
// first directory or its orientation cannot be read is refused with the
// reason; other damage leaves out only what it hits, and a warning names
// it. The sources are written with libtiff (damaged byte by byte); the
// saved files are read back with exiftool and tiffinfo.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testfiles.h"
#include "testtools.h"
#include "vlImageIO.h"

namespace {

using vliotest::TempDir;
using Bytes = std::vector<uint8_t>;

const char kXmp[] =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
    "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
    "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Big "
    "title</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";

// A 16 x 8 RGB BigTIFF stored turned (Orientation 6), at 300 x 150 dpi,
// with the four text tags, an EXIF directory, IPTC and XMP. `mode` is
// libtiff's: "w8l" little-endian, "w8b" big-endian.
void writeBigTiff(const std::string& path, const char* mode) {
  TIFF* t = TIFFOpen(path.c_str(), mode);
  ASSERT_NE(t, nullptr);
  // The EXIF directory first, then the image's, which points to it.
  ASSERT_EQ(TIFFCreateEXIFDirectory(t), 0);
  TIFFSetField(t, EXIFTAG_DATETIMEORIGINAL, "2024:01:02 03:04:05");
  TIFFSetField(t, EXIFTAG_EXPOSURETIME, 0.5);
  const uint16_t iso[1] = {400};
  TIFFSetField(t, EXIFTAG_ISOSPEEDRATINGS, 1, iso);
  uint64_t exif = 0;
  ASSERT_EQ(TIFFWriteCustomDirectory(t, &exif), 1);
  TIFFFreeDirectory(t);  // the EXIF values, which the next directory does not free
  ASSERT_EQ(TIFFCreateDirectory(t), 0);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 16);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 8);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
  TIFFSetField(t, TIFFTAG_ORIENTATION, 6);
  TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
  TIFFSetField(t, TIFFTAG_YRESOLUTION, 150.0);
  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  // Make and Artist longer than 8 bytes: their values lie outside the entry.
  TIFFSetField(t, TIFFTAG_MAKE, "Vemtest Camera Works");
  TIFFSetField(t, TIFFTAG_MODEL, "Model 1");
  TIFFSetField(t, TIFFTAG_ARTIST, "Ann Artist");
  TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, "A description");
  TIFFSetField(t, TIFFTAG_EXIFIFD, exif);
  TIFFSetField(t, TIFFTAG_XMLPACKET, uint32_t(sizeof kXmp - 1), kXmp);
  const uint8_t iptc[] = {0x1c, 2, 25, 0, 5, 'a', 'l', 'p', 'h', 'a'};
  TIFFSetField(t, TIFFTAG_RICHTIFFIPTC, uint32_t(sizeof iptc), iptc);
  Bytes row(16 * 3);
  for (uint32_t y = 0; y < 8; ++y) {
    for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 5 + y * 30);
    ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
  }
  TIFFClose(t);
}

using vliotest::toolOutput;

// Every tag exiftool reads from the file, as numbers, by "Group:Name".
std::map<std::string, std::string> exiftoolTags(const std::string& path) {
  std::map<std::string, std::string> out;
  std::istringstream lines(
      toolOutput("exiftool -a -G1 -s -s -n " + vltest::shellQuoted(path), "libimage-exiftool-perl"));
  for (std::string line; std::getline(lines, line);) {
    const size_t close = line.find("] "), colon = line.find(": ");
    if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos) continue;
    out[line.substr(1, close - 1) + ":" + line.substr(close + 2, colon - close - 2)] = line.substr(colon + 2);
  }
  return out;
}

// What every saved file holds, and what each format holds besides.
const std::map<std::string, std::string> kEverywhere = {
    {"IFD0:Make", "Vemtest Camera Works"},
    {"IFD0:Model", "Model 1"},
    {"IFD0:Artist", "Ann Artist"},
    {"IFD0:ImageDescription", "A description"},
    {"IFD0:Orientation", "6"},
    {"ExifIFD:DateTimeOriginal", "2024:01:02 03:04:05"},
    {"ExifIFD:ExposureTime", "0.5"},
    {"ExifIFD:ISO", "400"},
    {"XMP-dc:Title", "Big title"},
};

struct Target {
  const char* name;
  const char* mode;  // libtiff's mode of the source
  const char* ext;
  std::map<std::string, std::string> also;
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

std::vector<Target> targets() {
  const std::map<std::string, std::string> tiff = {{"IFD0:XResolution", "300"},
                                                   {"IFD0:YResolution", "150"},
                                                   {"IFD0:ResolutionUnit", "2"},
                                                   {"IPTC:Keywords", "alpha"}};
  const std::map<std::string, std::string> jpeg = {{"JFIF:XResolution", "300"},
                                                   {"JFIF:YResolution", "150"},
                                                   {"JFIF:ResolutionUnit", "1"},
                                                   {"IPTC:Keywords", "alpha"}};
  // 300 and 150 dpi in pixels per metre; a PNG holds no IPTC.
  const std::map<std::string, std::string> png = {{"PNG-pHYs:PixelsPerUnitX", "11811"},
                                                  {"PNG-pHYs:PixelsPerUnitY", "5906"}};
  return {{"LittleEndianToTiff", "w8l", "tif", tiff}, {"BigEndianToTiff", "w8b", "tif", tiff},
          {"LittleEndianToJpeg", "w8l", "jpg", jpeg}, {"BigEndianToJpeg", "w8b", "jpg", jpeg},
          {"LittleEndianToPng", "w8l", "png", png},   {"BigEndianToPng", "w8b", "png", png}};
}

class BigTiffSave : public testing::TestWithParam<Target> {};

TEST_P(BigTiffSave, KeepsWhatAClassicTiffKeeps) {
  const Target& c = GetParam();
  TempDir dir;
  const std::string src = dir.file("big.tif"), out = dir.file(std::string("out.") + c.ext);
  writeBigTiff(src, c.mode);
  ASSERT_EQ(vliotest::readBytes(src)[2] | vliotest::readBytes(src)[3], 43) << "no BigTIFF";
  vliotest::Loaded r = vliotest::load(src, 0);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.stderrText, "");
  EXPECT_EQ(r.rec.width, 16);  // the stored rows
  testing::internal::CaptureStderr();
  try {
    vlImageSave(out.c_str(), &r.rec, 0);
  } catch (const char* text) {
    ADD_FAILURE() << text;
  }
  const std::string saveWarnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(saveWarnings, "");

  std::map<std::string, std::string> expected = kEverywhere;
  expected.insert(c.also.begin(), c.also.end());
  const std::map<std::string, std::string> read = exiftoolTags(out);
  for (const auto& [tag, value] : expected) {
    const auto it = read.find(tag);
    EXPECT_TRUE(it != read.end() && it->second == value)
        << tag << ": " << (it == read.end() ? "missing" : it->second) << ", expected " << value;
  }
  if (std::string(c.ext) != "tif") return;
  // A classic TIFF, whose directory libtiff reads as exiftool does.
  const Bytes written = vliotest::readBytes(out);
  ASSERT_GE(written.size(), 4u);
  EXPECT_EQ(written[2] | written[3], 42) << "not a classic TIFF";
  const std::string info = toolOutput("tiffinfo -D " + vltest::shellQuoted(out), "libtiff-tools");
  for (const char* line : {"Orientation: row 0 rhs, col 0 top", "Resolution: 300, 150 pixels/inch",
                           "Make: Vemtest Camera Works", "Model: Model 1", "Artist: Ann Artist",
                           "ImageDescription: A description", "DateTimeOriginal: 2024:01:02 03:04:05"}) {
    EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
  }
}

INSTANTIATE_TEST_SUITE_P(VlImageIO, BigTiffSave, testing::ValuesIn(targets()),
                         [](const testing::TestParamInfo<Target>& info) { return info.param.name; });

// ---- damaged ----

uint64_t get(const Bytes& f, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(f[at + i]) << (8 * i);
  return v;
}

void put(Bytes& f, size_t at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) f[at + i] = uint8_t(v >> (8 * i));
}

// Where the entry of `tag` lies in the first directory of a little-endian
// BigTIFF (entries of 20 bytes after an 8-byte count); 0 when none.
size_t entryOf(const Bytes& f, uint16_t tag) {
  const size_t ifd = size_t(get(f, 8, 8));
  for (size_t i = 0, n = size_t(get(f, ifd, 8)); i < n; ++i) {
    const size_t e = ifd + 8 + 20 * i;
    if (get(f, e, 2) == tag) return e;
  }
  return 0;
}

// An offset far past the end of any file here.
constexpr uint64_t kFar = uint64_t(1) << 40;

struct Damage {
  const char* name;
  void (*damage)(Bytes& f);
  // Refused: the reason the load gives; else "" and what the load's
  // warning names.
  std::string refusal;
  std::string warning;
  // What the saved TIFF lacks: the tags whose "Group:Name" starts so (a
  // tag, or "ExifIFD:" for a directory), or null for none.
  const char* gone;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

std::vector<Damage> damages() {
  return {
      {"OffsetSizeNot8", [](Bytes& f) { put(f, 4, 4, 2); }, "the BigTIFF's header is cut short or malformed",
       "", nullptr},
      {"FirstDirectoryOutside", [](Bytes& f) { put(f, 8, kFar, 8); },
       "the BigTIFF's first directory cannot be read (it lies outside the file)", "", nullptr},
      {"FirstDirectoryRunsPastTheEnd", [](Bytes& f) { put(f, size_t(get(f, 8, 8)), 1000, 8); },
       "the BigTIFF's first directory cannot be read (it runs past the end of the file)", "", nullptr},
      // Five SHORTs, which lie outside the entry, at an offset past the end.
      {"OrientationOutside",
       [](Bytes& f) {
         const size_t e = entryOf(f, 274);
         put(f, e + 4, 5, 8);
         put(f, e + 12, kFar, 8);
       },
       "the BigTIFF's Orientation tag cannot be read (its value lies outside the file), so the picture would "
       "be edited and saved turned",
       "", nullptr},
      {"ExifDirectoryOutside", [](Bytes& f) { put(f, entryOf(f, 34665) + 12, kFar, 8); }, "",
       "the file's EXIF directory is left out (it lies outside the file)", "ExifIFD:"},
      {"MakeOutside", [](Bytes& f) { put(f, entryOf(f, 271) + 12, kFar, 8); }, "",
       "the file's tag 271 (in its first directory) is left out (its value lies outside the file)",
       "IFD0:Make"},
      // Artist as one LONG8 of 2^33, which no classic TIFF's tag holds.
      {"ArtistAbove32Bits",
       [](Bytes& f) {
         const size_t e = entryOf(f, 315);
         put(f, e + 2, 16, 2);
         put(f, e + 4, 1, 8);
         put(f, e + 12, uint64_t(1) << 33, 8);
       },
       "",
       "the file's tag 315 (in its first directory) is left out (a value of it does not fit into 32 bits)",
       "IFD0:Artist"},
  };
}

class BigTiffDamage : public testing::TestWithParam<Damage> {};

TEST_P(BigTiffDamage, RefusedOrNamed) {
  const Damage& c = GetParam();
  TempDir dir;
  const std::string src = dir.file("big.tif"), out = dir.file("out.tif");
  writeBigTiff(src, "w8l");
  Bytes f = vliotest::readBytes(src);
  c.damage(f);
  vliotest::writeBytes(src, f);
  const vliotest::Loaded r = vliotest::load(src, 0);
  if (!c.refusal.empty()) {
    EXPECT_NE(r.error.find(c.refusal), std::string::npos) << r.error;
    return;
  }
  ASSERT_EQ(r.error, "");
  EXPECT_NE(r.stderrText.find(c.warning), std::string::npos) << r.stderrText;
  testing::internal::CaptureStderr();
  try {
    vlImageSave(out.c_str(), &r.rec, 0);
  } catch (const char* text) {
    ADD_FAILURE() << text;
  }
  testing::internal::GetCapturedStderr();
  // Only what the damage hit is gone; the orientation stays.
  const std::map<std::string, std::string> read = exiftoolTags(out);
  for (const auto& [tag, value] : kEverywhere) {
    const auto it = read.find(tag);
    if (c.gone && tag.compare(0, std::strlen(c.gone), c.gone) == 0) {
      EXPECT_TRUE(it == read.end()) << tag << " is there";
    } else {
      EXPECT_TRUE(it != read.end() && it->second == value)
          << tag << ": " << (it == read.end() ? "missing" : it->second) << ", expected " << value;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(VlImageIO, BigTiffDamage, testing::ValuesIn(damages()),
                         [](const testing::TestParamInfo<Damage>& info) { return info.param.name; });

}  // namespace
