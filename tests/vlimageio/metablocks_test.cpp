// Each metadata block of a file (EXIF, IPTC, XMP, comments, a PNG's text
// chunks) travels on its own: a damaged one is left out (or kept as it was
// where the target takes it whole) with a warning naming just that block,
// and a save adds nothing the source lacked. The sources are written with
// libjpeg, libtiff and by hand (PNG chunks), their blocks made or damaged
// byte by byte; the saved files are read back with libtiff, Exiv2 and by
// walking their markers and chunks.
#include "testfiles.h"
#include "vlImageIO.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // Exiv2 0.27's std::auto_ptr
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <cstdlib>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <string>
#include <vector>

namespace {

using vliotest::TempDir;
using vliotest::bytesOf;
using vliotest::zlibOf;

constexpr int kW = 16, kH = 8;

std::vector<uint8_t> ramp() {
  std::vector<uint8_t> px(size_t(kW) * kH * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 5);
  return px;
}

struct Segment {
  int marker;  // JPEG_APP0 + n or JPEG_COM
  std::vector<uint8_t> data;
};


std::vector<uint8_t> joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A JPEG written by libjpeg with the given segments after its JFIF header.
std::vector<uint8_t> jpegFile(const std::vector<Segment>& segments) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = kW;
  c.image_height = kH;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  for (const Segment& s : segments) jpeg_write_marker(&c, s.marker, s.data.data(), unsigned(s.data.size()));
  const std::vector<uint8_t> px = ramp();
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(px.data() + size_t(c.next_scanline) * kW * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> bytes(mem, mem + size);
  std::free(mem);
  return bytes;
}

// The segments of a JPEG before its image data, as they are in the file.
std::vector<Segment> jpegSegments(const std::vector<uint8_t>& f) {
  std::vector<Segment> out;
  size_t pos = 2;
  while (pos + 4 <= f.size() && f[pos] == 0xFF && f[pos + 1] != 0xDA) {
    const size_t len = size_t(f[pos + 2]) << 8 | f[pos + 3];
    if (len < 2 || pos + 2 + len > f.size()) break;
    out.push_back({f[pos + 1], std::vector<uint8_t>(f.begin() + std::ptrdiff_t(pos + 4),
                                                    f.begin() + std::ptrdiff_t(pos + 2 + len))});
    pos += 2 + len;
  }
  return out;
}

bool hasExifSegment(const std::vector<uint8_t>& jpeg) {
  for (const Segment& s : jpegSegments(jpeg)) {
    if (s.marker == JPEG_APP0 + 1 && s.data.size() >= 6 && std::memcmp(s.data.data(), "Exif\0\0", 6) == 0)
      return true;
  }
  return false;
}

void appendChunk(std::vector<uint8_t>& png, const std::string& type, const std::vector<uint8_t>& data) {
  const uint32_t n = uint32_t(data.size());
  for (int s = 24; s >= 0; s -= 8) png.push_back(uint8_t(n >> s));
  const size_t start = png.size();
  png.insert(png.end(), type.begin(), type.end());
  png.insert(png.end(), data.begin(), data.end());
  const uint32_t crc = uint32_t(crc32(0, &png[start], uInt(png.size() - start)));
  for (int s = 24; s >= 0; s -= 8) png.push_back(uint8_t(crc >> s));
}

using Chunk = vliotest::PngChunk;
using vliotest::pngChunks;

// A PNG put together chunk by chunk: 8-bit RGB, the given chunks before the
// pixel data.
std::vector<uint8_t> pngFile(const std::vector<Chunk>& chunks) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  appendChunk(png, "IHDR", {0, 0, 0, kW, 0, 0, 0, kH, 8, 2, 0, 0, 0});
  for (const Chunk& c : chunks) appendChunk(png, c.type, c.data);
  const std::vector<uint8_t> px = ramp();
  std::vector<uint8_t> raw;
  for (int y = 0; y < kH; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), px.begin() + y * kW * 3, px.begin() + (y + 1) * kW * 3);
  }
  uLongf n = compressBound(uLong(raw.size()));
  std::vector<uint8_t> z(n);
  compress(z.data(), &n, raw.data(), uLong(raw.size()));
  z.resize(n);
  appendChunk(png, "IDAT", z);
  appendChunk(png, "IEND", {});
  return png;
}

// The tags of an 8-bit RGB image of one strip.
void setRgbTiffTags(TIFF* t, int width, int height) {
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
}

// An 8-bit RGB TIFF written by libtiff, with a white point and primaries
// when asked.
void writeTiff(const std::string& path, bool colourTags) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  setRgbTiffTags(t, kW, kH);
  if (colourTags) {
    float white[2] = {0.3127f, 0.329f};
    float primaries[6] = {0.64f, 0.33f, 0.21f, 0.71f, 0.15f, 0.06f};
    TIFFSetField(t, TIFFTAG_WHITEPOINT, white);
    TIFFSetField(t, TIFFTAG_PRIMARYCHROMATICITIES, primaries);
  }
  std::vector<uint8_t> px = ramp();
  for (int y = 0; y < kH; ++y) ASSERT_EQ(TIFFWriteScanline(t, &px[size_t(y) * kW * 3], uint32_t(y), 0), 1);
  TIFFClose(t);
}

std::string saveTo(const std::string& path, const ImageIoRecord& rec) {
  try {
    vlImageSave(path.c_str(), &rec, 0);
  } catch (const char* text) {
    return text;
  }
  return "";
}

// ---- nothing added ----

// A file without metadata saved as TIFF or JPEG holds none either: no date
// of the save, no orientation, no empty EXIF segment.
TEST(VlImageIOMetaBlocks, NothingIsAddedToAFileWithoutMetadata) {
  TempDir dir;
  const std::string png = dir.file("plain.png"), jpg = dir.file("plain.jpg"), tif = dir.file("plain.tif");
  vliotest::writeBytes(png, pngFile({}));
  vliotest::writeBytes(jpg, jpegFile({}));
  writeTiff(tif, false);
  for (const std::string& src : {png, jpg, tif}) {
    vliotest::Loaded r = vliotest::load(src);
    ASSERT_EQ(r.error, "");
    for (const char* ext : {"tif", "jpg"}) {
      SCOPED_TRACE(src + " to " + ext);
      const std::string dst = dir.file(std::string("out.") + ext);
      ASSERT_EQ(saveTo(dst, r.rec), "");
      if (std::string(ext) == "jpg") {
        EXPECT_FALSE(hasExifSegment(vliotest::readBytes(dst)));
        continue;
      }
      TIFF* t = TIFFOpen(dst.c_str(), "r");
      ASSERT_NE(t, nullptr);
      char* date = nullptr;
      uint16_t orientation = 0;
      EXPECT_EQ(TIFFGetField(t, TIFFTAG_DATETIME, &date), 0) << date;
      EXPECT_EQ(TIFFGetField(t, TIFFTAG_ORIENTATION, &orientation), 0) << orientation;
      toff_t exifDir = 0;
      EXPECT_EQ(TIFFGetField(t, TIFFTAG_EXIFIFD, &exifDir), 0);
      TIFFClose(t);
    }
  }
}

// A TIFF's white point and primaries come back in a TIFF.
TEST(VlImageIOMetaBlocks, TiffKeepsWhitePointAndPrimaries) {
  TempDir dir;
  const std::string src = dir.file("colour.tif"), dst = dir.file("out.tif");
  writeTiff(src, true);
  vliotest::Loaded r = vliotest::load(src);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(saveTo(dst, r.rec), "");
  TIFF* t = TIFFOpen(dst.c_str(), "r");
  ASSERT_NE(t, nullptr);
  float* white = nullptr;
  float* primaries = nullptr;
  ASSERT_EQ(TIFFGetField(t, TIFFTAG_WHITEPOINT, &white), 1);
  ASSERT_EQ(TIFFGetField(t, TIFFTAG_PRIMARYCHROMATICITIES, &primaries), 1);
  EXPECT_NEAR(white[0], 0.3127, 1e-6);
  EXPECT_NEAR(white[1], 0.329, 1e-6);
  const double expected[6] = {0.64, 0.33, 0.21, 0.71, 0.15, 0.06};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(primaries[i], expected[i], 1e-6) << i;
  TIFFClose(t);
}

// ---- each block on its own ----

void setUpExiv2() {
  static const bool once = [] {
    Exiv2::XmpParser::initialize();
    return true;
  }();
  (void)once;
}

Exiv2::ExifData cameraExif() {
  Exiv2::ExifData e;
  e["Exif.Image.Make"] = "Vemtest";
  e["Exif.Image.Software"] = "Cam 1.0";
  e["Exif.Image.Artist"] = "Ann Artist";
  e["Exif.Image.Copyright"] = "(c) Ann Artist";
  return e;
}

// The EXIF as a big-endian TIFF stream, as cameras write it.
std::vector<uint8_t> exifStream() {
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::bigEndian, cameraExif());
  return std::vector<uint8_t>(blob.begin(), blob.end());
}

// Where the value of an IFD0 tag of a big-endian stream starts.
size_t valueOffset(const std::vector<uint8_t>& tiff, uint16_t tag) {
  const size_t ifd = Exiv2::getULong(&tiff[4], Exiv2::bigEndian);
  const size_t n = Exiv2::getUShort(&tiff[ifd], Exiv2::bigEndian);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* e = &tiff[ifd + 2 + 12 * i];
    if (Exiv2::getUShort(e, Exiv2::bigEndian) == tag) return Exiv2::getULong(e + 8, Exiv2::bigEndian);
  }
  ADD_FAILURE() << "no tag " << tag;
  return tiff.size();
}

// The EXIF with a thumbnail, cut short in the middle of the thumbnail's
// image: a JPEG one (IFD1's JPEGInterchangeFormat) or an uncompressed one
// in a strip (IFD1's StripOffsets). Its offset and length then point past
// the block.
std::vector<uint8_t> thumbnailCutShort(bool strip) {
  Exiv2::ExifData e = cameraExif();
  const char* pointer = strip ? "Exif.Thumbnail.StripOffsets" : "Exif.Thumbnail.JPEGInterchangeFormat";
  if (strip) {
    const std::vector<uint8_t> px(4 * 2 * 3, 0x80);
    e["Exif.Thumbnail.ImageWidth"] = uint16_t(4);
    e["Exif.Thumbnail.ImageLength"] = uint16_t(2);
    e["Exif.Thumbnail.Compression"] = uint16_t(1);
    e["Exif.Thumbnail.PhotometricInterpretation"] = uint16_t(2);
    e[pointer] = uint32_t(0);
    e["Exif.Thumbnail.StripByteCounts"] = uint32_t(px.size());
    e.findKey(Exiv2::ExifKey(pointer))->setDataArea(px.data(), long(px.size()));
  } else {
    const std::vector<uint8_t> thumbnail = jpegFile({});
    Exiv2::ExifThumb(e).setJpegThumbnail(thumbnail.data(), long(thumbnail.size()));
  }
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::bigEndian, e);
  Exiv2::ExifData written;
  Exiv2::ExifParser::decode(written, blob.data(), uint32_t(blob.size()));
  const auto at = written.findKey(Exiv2::ExifKey(pointer));
  EXPECT_TRUE(at != written.end() && at->sizeDataArea() > 10) << pointer;
  const size_t cut = at == written.end() ? blob.size() : size_t(at->toLong()) + 10;
  return std::vector<uint8_t>(blob.begin(), blob.begin() + std::ptrdiff_t(std::min(cut, blob.size())));
}

// Three IPTC datasets: two keywords and the by-line.
std::vector<uint8_t> iptcDatasets() {
  std::vector<uint8_t> out;
  auto add = [&out](uint8_t dataset, const std::string& text) {
    out.insert(out.end(), {0x1c, 2, dataset, uint8_t(text.size() >> 8), uint8_t(text.size())});
    out.insert(out.end(), text.begin(), text.end());
  };
  add(25, "deblur");
  add(25, "test");
  add(80, "Ann Artist");
  return out;
}

// An APP13 segment with the datasets as its IPTC resource (0x0404).
std::vector<uint8_t> photoshopSegment(const std::vector<uint8_t>& iptc) {
  std::vector<uint8_t> s = bytesOf(std::string("Photoshop 3.0") + '\0' + "8BIM");
  const uint32_t n = uint32_t(iptc.size());
  s.insert(s.end(), {0x04, 0x04, 0, 0, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  s.insert(s.end(), iptc.begin(), iptc.end());
  if (n % 2) s.push_back(0);
  return s;
}

std::string xmpPacket() {
  Exiv2::XmpData x;
  x["Xmp.dc.creator"] = "Bob Creator";
  std::string packet;
  Exiv2::XmpParser::encode(packet, x);
  return packet;
}

const std::string kComment = "A comment";

struct BlockCase {
  const char* name;
  std::vector<uint8_t> exif;  // the TIFF stream, maybe damaged
  std::vector<uint8_t> iptc;  // the datasets, maybe damaged
  std::string warning;        // the one line the load prints
  std::vector<std::string> keywords;
  std::vector<std::string> exifKept;     // keys with their values kept
  std::vector<std::string> exifMissing;  // keys not in the output at all
};

std::vector<BlockCase> blockCases() {
  const std::vector<uint8_t> exif = exifStream();
  std::vector<uint8_t> farIfd = exif;
  Exiv2::ul2Data(&farIfd[4], 0x7ffffff0, Exiv2::bigEndian);
  std::vector<uint8_t> badHeader = exif;
  badHeader[0] = badHeader[1] = 'X';
  // Cut where the artist's value starts: the artist and the copyright
  // (written after it) lie outside.
  std::vector<uint8_t> cut(exif.begin(), exif.begin() + std::ptrdiff_t(valueOffset(exif, 0x013b)));
  std::vector<uint8_t> badIptc = iptcDatasets();
  badIptc[5 + 6 + 5 + 4 + 3] = 0x7f;  // the by-line's size: far past the end
  const std::vector<std::string> all = {"Exif.Image.Make", "Exif.Image.Software", "Exif.Image.Artist",
                                        "Exif.Image.Copyright"};
  const char* exifLeftOut = "the file's EXIF metadata is left out (it cannot be read";
  // A first directory of 65535 entries, which Exiv2 does not read at all,
  // and the artist's count made impossible (0xFFFFFFF0 bytes), which it
  // skips.
  std::vector<uint8_t> hugeDirectory = exif;
  const size_t ifd0 = Exiv2::getULong(&exif[4], Exiv2::bigEndian);
  Exiv2::us2Data(&hugeDirectory[ifd0], 0xFFFF, Exiv2::bigEndian);
  std::vector<uint8_t> impossibleCount = exif;
  for (size_t i = 0; i < Exiv2::getUShort(&exif[ifd0], Exiv2::bigEndian); ++i) {
    if (Exiv2::getUShort(&exif[ifd0 + 2 + 12 * i], Exiv2::bigEndian) == 0x013b)
      Exiv2::ul2Data(&impossibleCount[ifd0 + 2 + 12 * i + 4], 0xFFFFFFF0u, Exiv2::bigEndian);
  }
  // A thumbnail directory pointing past the block goes whole.
  const char* thumbnailOutside =
      "the file's EXIF metadata is cut short or damaged; its thumbnail, which lies outside it, is left out";
  const std::vector<std::string> thumbnailKeys = {
      "Exif.Thumbnail.JPEGInterchangeFormat", "Exif.Thumbnail.JPEGInterchangeFormatLength",
      "Exif.Thumbnail.StripOffsets", "Exif.Thumbnail.StripByteCounts", "Exif.Thumbnail.Compression"};
  return {
      {"exifDirectoryOf65535Entries",
       hugeDirectory,
       iptcDatasets(),
       "the file's EXIF metadata is left out (it cannot be read: Directory Image with 65535 entries "
       "considered invalid; not read)",
       {"deblur", "test"},
       {},
       all},
      {"exifTagOfImpossibleCount",
       impossibleCount,
       iptcDatasets(),
       "the file's EXIF metadata is damaged; what cannot be read of it is left out (Directory Image, entry "
       "0x013b has invalid size 4294967280*1; skipping entry)",
       {"deblur", "test"},
       {"Exif.Image.Make", "Exif.Image.Software", "Exif.Image.Copyright"},
       {"Exif.Image.Artist"}},
      {"exifIfdFarOutside", farIfd, iptcDatasets(), exifLeftOut, {"deblur", "test"}, {}, all},
      {"exifHeaderDamaged", badHeader, iptcDatasets(), exifLeftOut, {"deblur", "test"}, {}, all},
      {"exifCutShort",
       cut,
       iptcDatasets(),
       "the file's EXIF metadata is cut short or damaged; 2 tags whose values lie outside it are left out",
       {"deblur", "test"},
       {"Exif.Image.Make", "Exif.Image.Software"},
       {"Exif.Image.Artist", "Exif.Image.Copyright"}},
      {"exifThumbnailOutside",
       thumbnailCutShort(false),
       iptcDatasets(),
       thumbnailOutside,
       {"deblur", "test"},
       all,
       thumbnailKeys},
      {"exifStripThumbnailOutside",
       thumbnailCutShort(true),
       iptcDatasets(),
       thumbnailOutside,
       {"deblur", "test"},
       all,
       thumbnailKeys},
      {"iptcDatasetDamaged",
       exif,
       badIptc,
       "the file's IPTC metadata is damaged; the 2 datasets before the damaged one are kept, the rest is "
       "left out",
       {"deblur", "test"},
       all,
       {}},
  };
}

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class JpegBlocks : public testing::TestWithParam<BlockCase> {
 protected:
  void SetUp() override { setUpExiv2(); }
};

// A JPEG with one damaged block: the load warns once, naming that block,
// and every target gets the intact blocks it holds (EXIF everywhere, IPTC
// in JPEG and TIFF, XMP everywhere, the comment in JPEG and PNG). No tag is
// written with a value it did not have.
TEST_P(JpegBlocks, DamagedBlockLeavesTheOthers) {
  const BlockCase& c = GetParam();
  TempDir dir;
  const std::string src = dir.file("source.jpg");
  const std::string xmpName = std::string("http://ns.adobe.com/xap/1.0/") + '\0';
  vliotest::writeBytes(src, jpegFile({{JPEG_APP0 + 1, joined(bytesOf(std::string("Exif\0\0", 6)), c.exif)},
                                      {JPEG_APP0 + 1, joined(bytesOf(xmpName), bytesOf(xmpPacket()))},
                                      {JPEG_APP0 + 13, photoshopSegment(c.iptc)},
                                      {JPEG_COM, bytesOf(kComment)}}));
  vliotest::Loaded r = vliotest::load(src, 0);
  ASSERT_EQ(r.error, "");
  const std::string prefix = "vlImageIO: warning: \"" + src + "\": " + c.warning;
  EXPECT_EQ(r.stderrText.compare(0, prefix.size(), prefix), 0) << r.stderrText;
  EXPECT_EQ(std::count(r.stderrText.begin(), r.stderrText.end(), '\n'), 1) << r.stderrText;
  const Exiv2::ExifData source = cameraExif();
  for (const std::string to : {"jpg", "png", "tif"}) {
    SCOPED_TRACE(to);
    const std::string dst = dir.file("target." + to);
    ASSERT_EQ(saveTo(dst, r.rec), "");
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(dst);
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    for (const std::string& key : c.exifKept) {
      auto it = exif.findKey(Exiv2::ExifKey(key));
      ASSERT_NE(it, exif.end()) << key;
      EXPECT_EQ(it->toString(), source.findKey(Exiv2::ExifKey(key))->toString()) << key;
    }
    for (const std::string& key : c.exifMissing)
      EXPECT_EQ(exif.findKey(Exiv2::ExifKey(key)), exif.end()) << key;
    std::vector<std::string> keywords;
    for (const Exiv2::Iptcdatum& d : image->iptcData()) {
      if (d.key() == "Iptc.Application2.Keywords") keywords.push_back(d.toString());
    }
    EXPECT_EQ(keywords, to == "png" ? std::vector<std::string>() : c.keywords);
    auto creator = image->xmpData().findKey(Exiv2::XmpKey("Xmp.dc.creator"));
    ASSERT_NE(creator, image->xmpData().end());
    EXPECT_EQ(creator->toString(), "Bob Creator");
    if (to == "jpg") {
      EXPECT_EQ(image->comment(), kComment);
    }
    if (to == "png") {
      bool comment = false;
      for (const Chunk& ch : pngChunks(vliotest::readBytes(dst))) {
        comment |=
            ch.type == "tEXt" && ch.data == joined(bytesOf(std::string("Comment") + '\0'), bytesOf(kComment));
      }
      EXPECT_TRUE(comment);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, JpegBlocks, testing::ValuesIn(blockCases()),
                         [](const testing::TestParamInfo<BlockCase>& i) {
                           return std::string(i.param.name);
                         });

// A PNG whose eXIf chunk is damaged: a PNG saved from it keeps the chunk
// byte for byte and every text chunk; a JPEG or TIFF keeps the XMP and (a
// JPEG) the comment. The warning says where the EXIF is kept.
TEST(VlImageIOMetaBlocks, PngWithDamagedExifKeepsTheRest) {
  setUpExiv2();
  std::vector<uint8_t> exif = exifStream();
  Exiv2::ul2Data(&exif[4], 0x7ffffff0, Exiv2::bigEndian);
  const std::vector<uint8_t> xmp =
      joined(bytesOf(std::string("XML:com.adobe.xmp") + std::string(5, '\0')), bytesOf(xmpPacket()));
  const std::vector<uint8_t> comment = joined(bytesOf(std::string("Comment") + '\0'), bytesOf(kComment));
  TempDir dir;
  const std::string src = dir.file("source.png");
  vliotest::writeBytes(src, pngFile({{"tEXt", comment}, {"iTXt", xmp}, {"eXIf", exif}}));
  vliotest::Loaded r = vliotest::load(src, 0);
  ASSERT_EQ(r.error, "");
  const std::string prefix =
      "vlImageIO: warning: \"" + src +
      "\": the file's EXIF metadata (its eXIf chunk) is kept only in a PNG saved from it, as "
      "it was (it cannot be read";
  EXPECT_EQ(r.stderrText.compare(0, prefix.size(), prefix), 0) << r.stderrText;
  EXPECT_EQ(std::count(r.stderrText.begin(), r.stderrText.end(), '\n'), 1) << r.stderrText;

  const std::string png = dir.file("target.png");
  ASSERT_EQ(saveTo(png, r.rec), "");
  std::vector<std::string> kept;
  for (const Chunk& c : pngChunks(vliotest::readBytes(png))) {
    if (c.data == exif || c.data == xmp || c.data == comment) kept.push_back(c.type);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"tEXt", "iTXt", "eXIf"}));

  for (const std::string to : {"jpg", "tif"}) {
    SCOPED_TRACE(to);
    const std::string dst = dir.file("target." + to);
    ASSERT_EQ(saveTo(dst, r.rec), "");
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(dst);
    image->readMetadata();
    EXPECT_TRUE(image->exifData().findKey(Exiv2::ExifKey("Exif.Image.Make")) == image->exifData().end());
    auto creator = image->xmpData().findKey(Exiv2::XmpKey("Xmp.dc.creator"));
    ASSERT_NE(creator, image->xmpData().end());
    EXPECT_EQ(creator->toString(), "Bob Creator");
    if (to == "jpg") {
      EXPECT_EQ(image->comment(), kComment);
    }
  }
}

// ---- what some formats cannot hold ----

// The data of a "Comment" zTXt chunk, and of an iTXt one (no language),
// compressed or not.
std::vector<uint8_t> zTxtComment(const std::string& text) {
  return joined(bytesOf(std::string("Comment\0\0", 9)), zlibOf(text));
}
std::vector<uint8_t> iTxtComment(const std::string& text, bool compressed) {
  return joined(bytesOf(std::string("Comment\0", 8) + char(compressed) + std::string(3, '\0')),
                compressed ? zlibOf(text) : bytesOf(text));
}

// The load says in VLIIO_HAS_* bits which of the file's metadata some
// formats cannot hold: IPTC and other Photoshop resources (not in a PNG), a
// PNG's other text chunks (only in a PNG), an EXIF thumbnail (not one whose
// image lies past the block) and a comment, an empty one too (not in a
// TIFF), any metadata (not in a PPM).
TEST(VlImageIOMetaBlocks, MetadataSomeFormatsCannotHoldIsFlagged) {
  setUpExiv2();
  Exiv2::ExifData withThumbnail = cameraExif();
  const std::vector<uint8_t> thumbnail = jpegFile({});
  Exiv2::ExifThumb(withThumbnail).setJpegThumbnail(thumbnail.data(), long(thumbnail.size()));
  Exiv2::Blob thumbExif;
  Exiv2::ExifParser::encode(thumbExif, Exiv2::bigEndian, withThumbnail);
  const std::vector<uint8_t> exifHeader = bytesOf(std::string("Exif\0\0", 6));
  const std::vector<uint8_t> author = joined(bytesOf(std::string("Author") + '\0'), bytesOf("Ann"));
  const std::vector<uint8_t> comment = joined(bytesOf(std::string("Comment") + '\0'), bytesOf(kComment));
  const unsigned all = VLIIO_HAS_IPTC | VLIIO_HAS_PNG_TEXT | VLIIO_HAS_THUMBNAIL | VLIIO_HAS_COMMENT |
                       VLIIO_HAS_METADATA | VLIIO_HAS_PHOTOSHOP;
  // Photoshop resources without IPTC: the resolution (0x03ED) alone.
  std::vector<uint8_t> resources = bytesOf(std::string("Photoshop 3.0") + '\0' + "8BIM");
  resources.insert(resources.end(),
                   {0x03, 0xED, 0, 0, 0, 0, 0, 16, 1, 44, 0, 0, 0, 1, 0, 1, 1, 44, 0, 0, 0, 1, 0, 1});
  std::vector<uint8_t> resourcesAndIptc = resources;
  const std::vector<uint8_t> iptcResource = photoshopSegment(iptcDatasets());
  resourcesAndIptc.insert(resourcesAndIptc.end(), iptcResource.begin() + 14, iptcResource.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    unsigned bits;
  } cases[] = {
      {"plain.jpg", jpegFile({}), 0},
      {"plain.png", pngFile({}), 0},
      {"exif.jpg", jpegFile({{JPEG_APP0 + 1, joined(exifHeader, exifStream())}}), VLIIO_HAS_METADATA},
      {"all.jpg",
       jpegFile(
           {{JPEG_APP0 + 1, joined(exifHeader, std::vector<uint8_t>(thumbExif.begin(), thumbExif.end()))},
            {JPEG_APP0 + 13, photoshopSegment(iptcDatasets())},
            {JPEG_COM, bytesOf(kComment)}}),
       VLIIO_HAS_IPTC | VLIIO_HAS_THUMBNAIL | VLIIO_HAS_COMMENT | VLIIO_HAS_METADATA},
      {"thumbnailoutside.jpg", jpegFile({{JPEG_APP0 + 1, joined(exifHeader, thumbnailCutShort(false))}}),
       VLIIO_HAS_METADATA},
      {"comment.png", pngFile({{"tEXt", comment}}), VLIIO_HAS_COMMENT | VLIIO_HAS_METADATA},
      {"emptycomment.jpg", jpegFile({{JPEG_COM, {}}}), VLIIO_HAS_COMMENT | VLIIO_HAS_METADATA},
      {"resources.jpg", jpegFile({{JPEG_APP0 + 13, resources}}), VLIIO_HAS_PHOTOSHOP | VLIIO_HAS_METADATA},
      {"resourcesandiptc.jpg", jpegFile({{JPEG_APP0 + 13, resourcesAndIptc}}),
       VLIIO_HAS_PHOTOSHOP | VLIIO_HAS_IPTC | VLIIO_HAS_METADATA},
      {"texts.png", pngFile({{"tEXt", author}, {"tEXt", comment}}),
       VLIIO_HAS_PNG_TEXT | VLIIO_HAS_COMMENT | VLIIO_HAS_METADATA},
      {"compressedcomments.png",
       pngFile({{"zTXt", zTxtComment(kComment)}, {"iTXt", iTxtComment(kComment, true)}}),
       VLIIO_HAS_COMMENT | VLIIO_HAS_METADATA},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vliotest::writeBytes(dir.file(c.name), c.bytes);
    vliotest::Loaded r = vliotest::load(dir.file(c.name));
    ASSERT_EQ(r.error, "") << "a same-format save keeps them: VLIIO_LOAD_WHOLE takes the file";
    EXPECT_EQ(unsigned(r.rec.dropped) & all, c.bits);
  }
}

// A TIFF of two pages, as Pillow's save_all and ImageMagick's convert write
// them: the second directory holds the second page, in full size; the
// first an artist when asked.
void writeTwoPageTiff(const std::string& path, const char* artist) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  const int w = 64, h = 48;
  std::vector<uint8_t> row(size_t(w) * 3);
  for (int page = 0; page < 2; ++page) {
    setRgbTiffTags(t, w, h);
    if (page == 0 && artist) TIFFSetField(t, TIFFTAG_ARTIST, artist);
    for (int y = 0; y < h; ++y) {
      for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 7 + size_t(y) * 13 + size_t(page) * 101);
      ASSERT_EQ(TIFFWriteScanline(t, row.data(), uint32_t(y), 0), 1);
    }
    ASSERT_EQ(TIFFWriteDirectory(t), 1);
  }
  TIFFClose(t);
}

// The second page of a TIFF is no EXIF thumbnail: a PNG or JPEG saved from
// it gets no EXIF of it (a file of no metadata none at all, one with an
// artist that alone), and the load flags no thumbnail and, without other
// metadata, none at all.
TEST(VlImageIOMetaBlocks, SecondTiffPageIsNoThumbnail) {
  setUpExiv2();
  TempDir dir;
  for (const char* artist : {static_cast<const char*>(nullptr), "Ann Artist"}) {
    SCOPED_TRACE(artist ? "with an artist" : "without metadata");
    const std::string src = dir.file("pages.tif");
    writeTwoPageTiff(src, artist);
    vliotest::Loaded r = vliotest::load(src, 0);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(unsigned(r.rec.dropped) & (VLIIO_DROPS_PAGES | VLIIO_HAS_THUMBNAIL | VLIIO_HAS_METADATA),
              VLIIO_DROPS_PAGES | (artist ? VLIIO_HAS_METADATA : 0u));
    for (const std::string to : {"png", "jpg", "tif"}) {
      SCOPED_TRACE(to);
      const std::string dst = dir.file("target." + to);
      ASSERT_EQ(saveTo(dst, r.rec), "");
      const std::vector<uint8_t> bytes = vliotest::readBytes(dst);
      EXPECT_LT(bytes.size(), 64u * 48 * 3 + 4096) << "the second page's pixels are not carried";
      if (to == "png") {
        size_t exifChunks = 0;
        for (const Chunk& c : pngChunks(bytes)) exifChunks += c.type == "eXIf";
        EXPECT_EQ(exifChunks, artist ? 1u : 0u);
      }
      if (to == "jpg") EXPECT_EQ(hasExifSegment(bytes), artist != nullptr);
      Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(dst);
      image->readMetadata();
      std::vector<std::string> keys;
      for (const Exiv2::Exifdatum& d : image->exifData()) {
        if (to != "tif" || d.groupName() != "Image") keys.push_back(d.key());
      }
      if (to == "tif") {
        EXPECT_EQ(keys, std::vector<std::string>()) << "a second directory";
      } else {
        EXPECT_EQ(keys, artist ? std::vector<std::string>{"Exif.Image.Artist"} : std::vector<std::string>());
      }
    }
  }
}

// Every comment travels on its own, in order, an empty one too: a PNG's
// "Comment" texts become JPEG comment markers as a JPEG's markers become
// "Comment" texts, and a JPEG's markers come back in a JPEG.
TEST(VlImageIOMetaBlocks, EveryCommentTravelsOnItsOwn) {
  auto text = [](const std::string& t) { return joined(bytesOf(std::string("Comment") + '\0'), bytesOf(t)); };
  struct Case {
    const char* name;
    std::string source;
    std::vector<uint8_t> bytes;
    const char* to;
    std::vector<std::string> comments;
  } cases[] = {
      {"two PNG comments to JPEG",
       "two.png",
       pngFile({{"tEXt", text("first")}, {"tEXt", text("second")}}),
       "jpg",
       {"first", "second"}},
      {"an empty PNG comment to JPEG",
       "empty.png",
       pngFile({{"tEXt", text("")}, {"tEXt", text("after")}}),
       "jpg",
       {"", "after"}},
      {"compressed PNG comments to JPEG",
       "compressed.png",
       pngFile({{"zTXt", zTxtComment("first")},
                {"tEXt", text("second")},
                {"iTXt", iTxtComment("third", true)},
                {"iTXt", iTxtComment("fourth", false)},
                {"zTXt", zTxtComment("")}}),
       "jpg",
       {"first", "second", "third", "fourth", ""}},
      {"an empty JPEG comment to JPEG",
       "empty.jpg",
       jpegFile({{JPEG_COM, bytesOf("first")}, {JPEG_COM, {}}, {JPEG_COM, bytesOf("third")}}),
       "jpg",
       {"first", "", "third"}},
      {"an empty JPEG comment to PNG",
       "empty.jpg",
       jpegFile({{JPEG_COM, bytesOf("first")}, {JPEG_COM, {}}, {JPEG_COM, bytesOf("third")}}),
       "png",
       {"first", "", "third"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vliotest::writeBytes(dir.file(c.source), c.bytes);
    vliotest::Loaded r = vliotest::load(dir.file(c.source));
    ASSERT_EQ(r.error, "");
    const std::string dst = dir.file(std::string("target.") + c.to);
    ASSERT_EQ(saveTo(dst, r.rec), "");
    std::vector<std::string> comments;
    if (std::string(c.to) == "jpg") {
      for (const Segment& s : jpegSegments(vliotest::readBytes(dst))) {
        if (s.marker == JPEG_COM) comments.emplace_back(s.data.begin(), s.data.end());
      }
    } else {
      for (const Chunk& ch : pngChunks(vliotest::readBytes(dst))) {
        const std::vector<uint8_t> prefix = text("");
        if (ch.type == "tEXt" && ch.data.size() >= prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), ch.data.begin()))
          comments.emplace_back(ch.data.begin() + std::ptrdiff_t(prefix.size()), ch.data.end());
      }
    }
    EXPECT_EQ(comments, c.comments);
  }
}

// A "Comment" text chunk that cannot be read (its compressed text broken or
// inflating to more than 16 MB, an iTXt chunk without its language's end)
// is named once at the load and kept only in a PNG, byte for byte; the
// load counts it among the text chunks only a PNG holds. The XMP of the
// file's other text chunk travels all the same.
TEST(VlImageIOMetaBlocks, UnreadableCommentChunkStaysInPngOnly) {
  setUpExiv2();
  const std::vector<uint8_t> xmp =
      joined(bytesOf(std::string("XML:com.adobe.xmp") + std::string(5, '\0')), bytesOf(xmpPacket()));
  std::vector<uint8_t> broken = zTxtComment("a comment that will not inflate");
  broken.resize(broken.size() - 6);
  const char* const compressedProblem = "its compressed text is broken or larger than 16 MB";
  const struct {
    const char* name;
    const char* type;
    std::vector<uint8_t> data;
    const char* problem;
  } cases[] = {
      {"zTXt cut short", "zTXt", broken, compressedProblem},
      {"zTXt of 16 MB and one byte", "zTXt", zTxtComment(std::string((size_t(16) << 20) + 1, 'a')),
       compressedProblem},
      {"iTXt of another compression method", "iTXt",
       joined(bytesOf(std::string("Comment\0\1\1\0\0", 12)), zlibOf(kComment)), "the chunk is malformed"},
      {"iTXt without its language's end", "iTXt", bytesOf(std::string("Comment\0\0\0en", 12)),
       "the chunk is malformed"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir.file("source.png");
    vliotest::writeBytes(src, pngFile({{c.type, c.data}, {"iTXt", xmp}}));
    vliotest::Loaded r = vliotest::load(src, 0);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.stderrText, "vlImageIO: warning: \"" + src + "\": the file's comment (its " + c.type +
                                " chunk) is kept only in a PNG saved from it, as it was (" + c.problem +
                                ").\n");
    EXPECT_EQ(unsigned(r.rec.dropped) & (VLIIO_HAS_PNG_TEXT | VLIIO_HAS_COMMENT), VLIIO_HAS_PNG_TEXT);
    const std::string jpg = dir.file("target.jpg"), png = dir.file("target.png");
    ASSERT_EQ(saveTo(jpg, r.rec), "");
    for (const Segment& s : jpegSegments(vliotest::readBytes(jpg))) EXPECT_NE(s.marker, JPEG_COM);
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(jpg);
    image->readMetadata();
    EXPECT_NE(image->xmpData().findKey(Exiv2::XmpKey("Xmp.dc.creator")), image->xmpData().end());
    ASSERT_EQ(saveTo(png, r.rec), "");
    size_t kept = 0;
    for (const Chunk& ch : pngChunks(vliotest::readBytes(png)))
      kept += ch.type == c.type && ch.data == c.data;
    EXPECT_EQ(kept, 1u);
  }
}

}  // namespace
