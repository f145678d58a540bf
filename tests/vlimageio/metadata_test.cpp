// A file loaded and saved keeps its photo metadata: EXIF (orientation, GPS,
// camera and lens, maker notes), IPTC, XMP and comments come back in their
// own places when the format stays, and between formats whatever the target
// holds (the orientation always); a PNG's text chunks come back whole, and
// nothing the source lacked is added. Sources get their metadata from Exiv2
// (JPEG, TIFF) or are written by libpng (PNG); the saved files are read
// with Exiv2 and libpng directly.
#include "hostilefiles.h"
#include "testfiles.h"
#include "vlImageIO.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // Exiv2 0.27's std::auto_ptr
#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

using vliotest::TempDir;

// "Größe 日本語": a comment that only UTF-8 holds.
const std::string kComment = "Gr\xc3\xb6\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";
const std::vector<uint8_t> kMakerNote = {'V', 'L', 'M', 'N', 1, 2, 3, 4, 250, 0, 7};

void setUpExiv2() {
  static const bool once = [] {
    Exiv2::XmpParser::initialize();
    return true;
  }();
  (void)once;
}

// The metadata of every source.
Exiv2::ExifData sourceExif() {
  Exiv2::ExifData e;
  e["Exif.Image.Orientation"] = uint16_t(6);
  e["Exif.Image.Make"] = "Vemtest";
  e["Exif.Image.Model"] = "Vemtest One";
  e["Exif.Image.Artist"] = "Ann Artist";
  e["Exif.Photo.LensModel"] = "Testlens 50mm";
  e["Exif.Photo.UserComment"] = "charset=Ascii A user comment";
  e["Exif.GPSInfo.GPSVersionID"] = "2 3 0 0";
  e["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  e["Exif.GPSInfo.GPSLatitude"] = "48/1 8/1 30/1";
  Exiv2::DataValue note(Exiv2::undefined);
  note.read(kMakerNote.data(), long(kMakerNote.size()));
  e.add(Exiv2::ExifKey("Exif.Photo.MakerNote"), &note);
  return e;
}

Exiv2::IptcData sourceIptc() {
  Exiv2::IptcData d;
  for (const char* k : {"deblur", "test"}) {
    Exiv2::StringValue v(k);
    d.add(Exiv2::IptcKey("Iptc.Application2.Keywords"), &v);
  }
  d["Iptc.Application2.Byline"] = "Ann Artist";
  return d;
}

std::string sourceXmp() {
  Exiv2::XmpData x;
  x["Xmp.dc.title"] = "lang=x-default Title of the photo";
  x["Xmp.dc.creator"] = "Bob Creator";
  std::string packet;
  Exiv2::XmpParser::encode(packet, x);
  return packet;
}

// ---- PNG through libpng ----

struct PngText {
  int compression;  // PNG_TEXT_COMPRESSION_NONE, _zTXt, PNG_ITXT_COMPRESSION_NONE, _zTXt
  std::string key, text, lang, langKey;
  bool afterData = false;
  bool operator==(const PngText& o) const {
    return compression == o.compression && key == o.key && text == o.text && lang == o.lang &&
           langKey == o.langKey && afterData == o.afterData;
  }
};

std::ostream& operator<<(std::ostream& os, const PngText& t) {
  return os << "{" << t.compression << " " << t.key << " \"" << t.text << "\" " << t.lang << " " << t.langKey
            << (t.afterData ? " after" : "") << "}";
}

struct PngFile {
  std::vector<PngText> texts;
  std::vector<uint8_t> exif;  // the eXIf chunk's data
  bool resolution = false;    // a pHYs chunk (read only)
};

std::vector<png_text> pngTexts(std::vector<PngText>& texts, bool afterData) {
  std::vector<png_text> out;
  for (PngText& t : texts) {
    if (t.afterData != afterData) continue;
    png_text p{};
    p.compression = t.compression;
    p.key = &t.key[0];
    p.text = &t.text[0];
    p.text_length = t.compression < PNG_ITXT_COMPRESSION_NONE ? t.text.size() : 0;
    p.itxt_length = t.compression >= PNG_ITXT_COMPRESSION_NONE ? t.text.size() : 0;
    p.lang = &t.lang[0];
    p.lang_key = &t.langKey[0];
    out.push_back(p);
  }
  return out;
}

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void pngFlush(png_structp) {}

// Runs in its own frame: nothing with a destructor lives across the jump.
bool writePng(png_structp png, png_infop info, png_infop end, png_bytepp rows, std::vector<png_text>& before,
              std::vector<png_text>& after, std::vector<uint8_t>& exif, std::vector<uint8_t>* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, pngWrite, pngFlush);
  png_set_IHDR(png, info, 16, 8, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!before.empty()) png_set_text(png, info, before.data(), int(before.size()));
  if (!exif.empty()) png_set_eXIf_1(png, info, png_uint_32(exif.size()), exif.data());
  png_write_info(png, info);
  png_write_image(png, rows);
  if (!after.empty()) png_set_text(png, end, after.data(), int(after.size()));
  png_write_end(png, end);
  return true;
}

std::vector<uint8_t> pngFile(PngFile f) {
  std::vector<uint8_t> px(16 * 8 * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7);
  std::vector<png_bytep> rows;
  for (int y = 0; y < 8; ++y) rows.push_back(px.data() + y * 48);
  std::vector<png_text> before = pngTexts(f.texts, false), after = pngTexts(f.texts, true);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_infop end = png_create_info_struct(png);
  std::vector<uint8_t> out;
  const bool ok = writePng(png, info, end, rows.data(), before, after, f.exif, &out);
  png_destroy_info_struct(png, &end);
  png_destroy_write_struct(&png, &info);
  EXPECT_TRUE(ok);
  return out;
}

struct MemReader {
  const std::vector<uint8_t>* bytes;
  size_t pos;
};

void pngRead(png_structp png, png_bytep data, png_size_t n) {
  auto* r = static_cast<MemReader*>(png_get_io_ptr(png));
  if (r->pos + n > r->bytes->size()) png_error(png, "read past the end");
  std::memcpy(data, r->bytes->data() + r->pos, n);
  r->pos += n;
}

bool readPng(png_structp png, png_infop info, png_infop end, MemReader* reader, std::vector<uint8_t>* pixels) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, reader, pngRead);
  png_read_info(png, info);
  png_read_update_info(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  pixels->resize(rowBytes * h);
  for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, pixels->data() + y * rowBytes, nullptr);
  png_read_end(png, end);
  return true;
}

void collectTexts(png_structp png, png_infop info, bool afterData, std::vector<PngText>& out) {
  png_textp t = nullptr;
  const int n = png_get_text(png, info, &t, nullptr);
  for (int i = 0; i < n; ++i) {
    const bool itxt = t[i].compression >= PNG_ITXT_COMPRESSION_NONE;
    out.push_back({t[i].compression, t[i].key, std::string(t[i].text, itxt ? t[i].itxt_length : t[i].text_length),
                   itxt && t[i].lang ? t[i].lang : "", itxt && t[i].lang_key ? t[i].lang_key : "", afterData});
  }
}

// The text chunks and eXIf chunk of a PNG file as libpng reads them.
PngFile readPngFile(const std::vector<uint8_t>& bytes) {
  PngFile f;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_infop end = png_create_info_struct(png);
  MemReader reader{&bytes, 0};
  std::vector<uint8_t> pixels;
  const bool ok = readPng(png, info, end, &reader, &pixels);
  EXPECT_TRUE(ok) << "libpng cannot read the file";
  if (ok) {
    collectTexts(png, info, false, f.texts);
    collectTexts(png, end, true, f.texts);
    png_uint_32 n = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png, info, &n, &exif) && exif) f.exif.assign(exif, exif + n);
    f.resolution = png_get_valid(png, info, PNG_INFO_pHYs) != 0;
  }
  png_destroy_read_struct(&png, &info, &end);
  return f;
}

// ---- metadata as read back ----

struct Found {
  Exiv2::ExifData exif;
  Exiv2::IptcData iptc;
  Exiv2::XmpData xmp;
  std::string comment;                 // JPEG comment
  std::vector<PngText> texts;          // PNG
};

Found readBack(const std::string& path, const std::string& ext) {
  Found r;
  if (ext == "png") {
    const PngFile f = readPngFile(vliotest::readBytes(path));
    if (!f.exif.empty()) Exiv2::ExifParser::decode(r.exif, f.exif.data(), uint32_t(f.exif.size()));
    for (const PngText& t : f.texts) {
      if (t.key == "XML:com.adobe.xmp") {
        EXPECT_EQ(Exiv2::XmpParser::decode(r.xmp, t.text), 0);
      }
    }
    r.texts = f.texts;
    return r;
  }
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
  image->readMetadata();
  r.exif = image->exifData();
  r.iptc = image->iptcData();
  r.xmp = image->xmpData();
  if (ext == "jpg") r.comment = image->comment();
  return r;
}

std::string exifText(const Exiv2::ExifData& e, const char* key) {
  auto it = e.findKey(Exiv2::ExifKey(key));
  return it == e.end() ? "(none)" : it->toString();
}

std::string xmpText(const Exiv2::XmpData& x, const char* key) {
  auto it = x.findKey(Exiv2::XmpKey(key));
  return it == x.end() ? "(none)" : it->toString();
}

std::vector<std::string> iptcTexts(const Exiv2::IptcData& d, const char* key) {
  std::vector<std::string> out;
  for (const Exiv2::Iptcdatum& i : d) {
    if (i.key() == key) out.push_back(i.toString());
  }
  return out;
}

// ---- sources ----

// A 16 x 8 source in the format with every kind of metadata the format
// holds: EXIF, IPTC (not in PNG), XMP and the comment (not in TIFF); the
// JPEG and TIFF sources with an Adobe RGB profile, which the EXIF and the
// profile written beside it must not disturb.
std::vector<uint8_t> sourceFile(const std::string& ext, const TempDir& dir) {
  if (ext == "png") {
    Exiv2::Blob exif;
    Exiv2::ExifParser::encode(exif, Exiv2::littleEndian, sourceExif());
    return pngFile({{{PNG_ITXT_COMPRESSION_NONE, "XML:com.adobe.xmp", sourceXmp(), "", ""},
                     {PNG_ITXT_COMPRESSION_NONE, "Comment", kComment, "", ""}},
                    std::vector<uint8_t>(exif.begin(), exif.end())});
  }
  const std::string path = dir.file("made." + ext);
  vliotest::writeBytes(path, vliotest::imageWithChannels(ext, 3, vliotest::adobeRgbProfile()));
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
  image->readMetadata();
  image->setExifData(sourceExif());
  image->setIptcData(sourceIptc());
  image->setXmpPacket(sourceXmp());
  if (ext == "jpg") image->setComment(kComment);
  image->writeMetadata();
  return vliotest::readBytes(path);
}

struct Pair {
  const char* from;
  const char* to;
};

void PrintTo(const Pair& p, std::ostream* os) { *os << p.from << " to " << p.to; }

class VlImageIOMetadata : public ::testing::TestWithParam<Pair> {
 protected:
  void SetUp() override { setUpExiv2(); }
};

TEST_P(VlImageIOMetadata, TravelsToTheTarget) {
  const Pair p = GetParam();
  const std::string from = p.from, to = p.to;
  TempDir dir;
  const std::string src = dir.file("source." + from), dst = dir.file("target." + to);
  vliotest::writeBytes(src, sourceFile(from, dir));
  vliotest::Loaded r = vliotest::load(src);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.stderrText, "");
  try {
    vlImageSave(dst.c_str(), &r.rec, 0);
  } catch (const char* text) {
    FAIL() << text;
  }
  const Found f = readBack(dst, to);

  // EXIF in full, each tag in its own directory.
  EXPECT_EQ(exifText(f.exif, "Exif.Image.Orientation"), "6");
  EXPECT_EQ(exifText(f.exif, "Exif.Image.Make"), "Vemtest");
  EXPECT_EQ(exifText(f.exif, "Exif.Image.Model"), "Vemtest One");
  EXPECT_EQ(exifText(f.exif, "Exif.Image.Artist"), "Ann Artist");
  EXPECT_EQ(exifText(f.exif, "Exif.Photo.LensModel"), "Testlens 50mm");
  EXPECT_EQ(exifText(f.exif, "Exif.Photo.UserComment"), "charset=Ascii A user comment");
  EXPECT_EQ(exifText(f.exif, "Exif.GPSInfo.GPSLatitudeRef"), "N");
  EXPECT_EQ(exifText(f.exif, "Exif.GPSInfo.GPSLatitude"), "48/1 8/1 30/1");
  auto note = f.exif.findKey(Exiv2::ExifKey("Exif.Photo.MakerNote"));
  ASSERT_NE(note, f.exif.end()) << "maker note lost";
  std::vector<uint8_t> noteBytes(size_t(note->size()));
  note->copy(noteBytes.data(), Exiv2::littleEndian);
  EXPECT_EQ(noteBytes, kMakerNote);
  // How a TIFF source stored its pixels (bits and samples per pixel,
  // compression, strips, planar layout, predictor, sample format) says
  // nothing of a JPEG's or PNG's.
  const uint16_t layoutTags[] = {0x0102, 0x0103, 0x0106, 0x0111, 0x0115, 0x0116, 0x0117, 0x011c, 0x013d, 0x0153};
  for (const Exiv2::Exifdatum& d : f.exif) {
    EXPECT_FALSE(d.groupName() == "Image" && d.tag() == 0xa434) << "LensModel moved into IFD0";
    const bool layout = std::find(std::begin(layoutTags), std::end(layoutTags), d.tag()) != std::end(layoutTags);
    EXPECT_FALSE(to != "tif" && d.groupName() == "Image" && layout) << d.key() << " of the source's pixel layout";
  }
  // Nothing the source lacked.
  EXPECT_EQ(exifText(f.exif, "Exif.Image.ImageDescription"), "(none)");
  EXPECT_TRUE(iptcTexts(f.iptc, "Iptc.Application2.ObjectName").empty());
  EXPECT_TRUE(iptcTexts(f.iptc, "Iptc.Application2.Caption").empty());

  // IPTC where both formats hold it.
  if (from != "png" && to != "png") {
    EXPECT_EQ(iptcTexts(f.iptc, "Iptc.Application2.Keywords"), (std::vector<std::string>{"deblur", "test"}));
    EXPECT_EQ(iptcTexts(f.iptc, "Iptc.Application2.Byline"), std::vector<std::string>{"Ann Artist"});
  } else {
    EXPECT_TRUE(f.iptc.empty());
  }

  EXPECT_EQ(xmpText(f.xmp, "Xmp.dc.title"), "lang=\"x-default\" Title of the photo");
  EXPECT_EQ(xmpText(f.xmp, "Xmp.dc.creator"), "Bob Creator");

  // The comment where both formats hold one; in a PNG as UTF-8 text.
  const bool comment = from != "tif";
  if (to == "jpg") {
    EXPECT_EQ(f.comment, comment ? kComment : "");
  }
  if (to == "png") {
    std::vector<PngText> expected = {{PNG_ITXT_COMPRESSION_NONE, "XML:com.adobe.xmp", "", "", ""}};
    if (comment) expected.push_back({PNG_ITXT_COMPRESSION_NONE, "Comment", kComment, "", ""});
    std::vector<PngText> texts = f.texts;
    for (PngText& t : texts) {
      if (t.key == "XML:com.adobe.xmp") t.text.clear();  // checked above
    }
    EXPECT_EQ(texts, expected);
  }
}

const Pair kPairs[] = {{"jpg", "jpg"}, {"jpg", "png"}, {"jpg", "tif"}, {"png", "jpg"}, {"png", "png"},
                       {"png", "tif"}, {"tif", "jpg"}, {"tif", "png"}, {"tif", "tif"}};

INSTANTIATE_TEST_SUITE_P(Pairs, VlImageIOMetadata, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<Pair>& i) {
                           return std::string(i.param.from) + "To" + i.param.to;
                         });

// A PNG's text chunks come back as they were: their kind (tEXt, zTXt,
// compressed or plain iTXt), keyword, language, translated keyword and
// text, before or after the pixel data; the eXIf chunk byte for byte. The
// resolution in the EXIF adds no pHYs chunk the source lacked.
TEST(VlImageIOMetadataPng, TextChunksComeBackWhole) {
  setUpExiv2();
  TempDir dir;
  Exiv2::ExifData withResolution = sourceExif();
  withResolution["Exif.Image.XResolution"] = Exiv2::URational(72, 1);
  withResolution["Exif.Image.YResolution"] = Exiv2::URational(72, 1);
  withResolution["Exif.Image.ResolutionUnit"] = uint16_t(2);
  Exiv2::Blob exif;
  Exiv2::ExifParser::encode(exif, Exiv2::bigEndian, withResolution);
  const PngFile source = {{{PNG_TEXT_COMPRESSION_NONE, "Title", "Plain title", "", ""},
                           {PNG_TEXT_COMPRESSION_zTXt, "Description", "A long description, compressed", "", ""},
                           {PNG_ITXT_COMPRESSION_NONE, "Comment", kComment, "de", "Kommentar"},
                           {PNG_ITXT_COMPRESSION_zTXt, "Author", kComment + " (compressed)", "ja", "Autor"},
                           {PNG_ITXT_COMPRESSION_NONE, "XML:com.adobe.xmp", sourceXmp(), "", ""},
                           {PNG_TEXT_COMPRESSION_NONE, "Software", "Written after the pixels", "", "", true}},
                          std::vector<uint8_t>(exif.begin(), exif.end())};
  const std::string src = dir.file("source.png"), dst = dir.file("target.png");
  vliotest::writeBytes(src, pngFile(source));
  vliotest::Loaded r = vliotest::load(src);
  ASSERT_EQ(r.error, "");
  try {
    vlImageSave(dst.c_str(), &r.rec, 0);
  } catch (const char* text) {
    FAIL() << text;
  }
  const PngFile out = readPngFile(vliotest::readBytes(dst));
  EXPECT_EQ(out.texts, source.texts);
  EXPECT_EQ(out.exif, source.exif);
  EXPECT_FALSE(out.resolution) << "a pHYs chunk was added";
}

// Damaged metadata stops neither a load nor a save: EXIF directories that
// point far outside or at themselves and a tag of a gigabyte, which are
// named in one warning line, and an XMP packet that is no XML, which is
// left out with another.
TEST(VlImageIOMetadataHostile, DamagedMetadataStopsNoSave) {
  setUpExiv2();
  TempDir dir;
  const auto files = vliotest::hostileFiles();
  for (const char* name : {"metadata_damaged.jpg", "metadata_damaged.png"}) {
    SCOPED_TRACE(name);
    const std::string src = dir.file(name);
    for (const auto& f : files) {
      if (f.name == name) vliotest::writeBytes(src, f.bytes);
    }
    vliotest::Loaded r = vliotest::load(src, 0);
    ASSERT_EQ(r.error, "");
    const std::string exif = std::string(name).find(".png") == std::string::npos
                                 ? "the file's EXIF metadata"
                                 : "the file's EXIF metadata (its eXIf chunk)";
    const std::string prefix = "vlImageIO: warning: \"" + src + "\": ";
    EXPECT_EQ(r.stderrText,
              prefix + exif +
                  " is damaged; what cannot be read of it is left out (Directory Image, entry 0x010f has "
                  "invalid size 1073741824*1; skipping entry; Photo pointer references previously read Image "
                  "directory; ignored; Thumbnail pointer references previously read Image directory; "
                  "ignored).\n" +
                  prefix + "the file's XMP metadata is left out (it cannot be read).\n");
    for (const char* to : {"jpg", "png", "tif"}) {
      SCOPED_TRACE(to);
      const std::string dst = dir.file(std::string("target.") + to);
      try {
        vlImageSave(dst.c_str(), &r.rec, 0);
      } catch (const char* text) {
        ADD_FAILURE() << text;
        continue;
      }
      EXPECT_EQ(vliotest::load(dst, 0).error, "");
    }
  }
}

}  // namespace

#pragma GCC diagnostic pop
