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
#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <cstdio>  // before jpeglib.h, which uses FILE
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>

#include <string>
#include <vector>

namespace {

using vliotest::TempDir;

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

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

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
    if (s.marker == JPEG_APP0 + 1 && s.data.size() >= 6 && std::memcmp(s.data.data(), "Exif\0\0", 6) == 0) return true;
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

struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
};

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

std::vector<Chunk> pngChunks(const std::vector<uint8_t>& f) {
  std::vector<Chunk> out;
  for (size_t pos = 8; pos + 12 <= f.size();) {
    const size_t len = size_t(f[pos]) << 24 | size_t(f[pos + 1]) << 16 | size_t(f[pos + 2]) << 8 | f[pos + 3];
    if (len > f.size() - pos - 12) break;
    out.push_back({std::string(f.begin() + std::ptrdiff_t(pos + 4), f.begin() + std::ptrdiff_t(pos + 8)),
                   std::vector<uint8_t>(f.begin() + std::ptrdiff_t(pos + 8), f.begin() + std::ptrdiff_t(pos + 8 + len))});
    pos += 12 + len;
  }
  return out;
}

// An 8-bit RGB TIFF written by libtiff, with a white point and primaries
// when asked.
void writeTiff(const std::string& path, bool colourTags) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kH);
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

}  // namespace

#pragma GCC diagnostic pop
