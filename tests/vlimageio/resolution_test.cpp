// The print resolution a save writes, read back from the written file's own
// fields with libjpeg (JFIF density), libpng (pHYs), libtiff (TIFF tags) and
// Exiv2 (a JPEG's EXIF), none of them the library's reader. The sources are
// written with the same libraries, each stating its resolution in its own
// fields.
#include "testfiles.h"
#include "vlImageIO.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // Exiv2 0.27's std::auto_ptr
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exiv2/exiv2.hpp>
#include <string>
#include <vector>

namespace {

using vliotest::TempDir;

// The sources are 16 x 8 and flat gray: only their resolution counts here.
constexpr int kW = 16, kH = 8;

std::vector<uint8_t> grayRow() { return std::vector<uint8_t>(size_t(kW) * 3, 128); }

// Dots per inch as a PNG states them: the nearest whole pixels per metre.
uint32_t perMetre(double dpi) { return uint32_t(std::lround(dpi / 0.0254)); }

// A JPEG whose JFIF header states x by y dots per inch.
void writeJpeg(const std::string& path, int x, int y) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = kW;
  c.image_height = kH;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  c.density_unit = 1;
  c.X_density = uint16_t(x);
  c.Y_density = uint16_t(y);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> px = grayRow();
  JSAMPROW row = px.data();
  while (c.next_scanline < c.image_height) jpeg_write_scanlines(&c, &row, 1);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

// A PNG whose pHYs chunk states x by y pixels per metre.
void writePng(const std::string& path, uint32_t x, uint32_t y) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, kW, kH, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_pHYs(png, info, x, y, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  std::vector<uint8_t> px = grayRow();
  for (int r = 0; r < kH; ++r) png_write_row(png, px.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// A TIFF whose tags state x by y dots per inch.
void writeTiff(const std::string& path, double x, double y) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kH);
  TIFFSetField(t, TIFFTAG_XRESOLUTION, float(x));
  TIFFSetField(t, TIFFTAG_YRESOLUTION, float(y));
  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  std::vector<uint8_t> px = grayRow();
  for (int r = 0; r < kH; ++r) ASSERT_EQ(TIFFWriteScanline(t, px.data(), uint32_t(r), 0), 1);
  TIFFClose(t);
}

// A source of x by y dots per inch in the format ("tif", "png", "jpg").
std::string source(const TempDir& dir, const std::string& format, int x, int y) {
  const std::string path = dir.file("source." + format);
  if (format == "tif") writeTiff(path, x, y);
  if (format == "png") writePng(path, perMetre(x), perMetre(y));
  if (format == "jpg") writeJpeg(path, x, y);
  return path;
}

std::string loadAndSave(const std::string& src, const std::string& dst) {
  vliotest::Loaded r = vliotest::load(src);
  if (!r.error.empty()) return r.error;
  try {
    vlImageSave(dst.c_str(), &r.rec, 0);
  } catch (const char* text) {
    return text;
  }
  return "";
}

// The resolution a written file states: unit ("inch", "metre"; "" for
// none), x and y.
struct Stated {
  std::string unit;
  double x = 0, y = 0;
};

Stated jfifDensity(const std::string& path) {
  Stated s;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return s;
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  if (d.saw_JFIF_marker) {
    s.unit = d.density_unit == 1 ? "inch" : d.density_unit == 2 ? "cm" : "";
    s.x = d.X_density;
    s.y = d.Y_density;
  }
  jpeg_destroy_decompress(&d);
  std::fclose(f);
  return s;
}

Stated exifResolution(const std::string& path) {
  Stated s;
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
  image->readMetadata();
  const Exiv2::ExifData& exif = image->exifData();
  const auto x = exif.findKey(Exiv2::ExifKey("Exif.Image.XResolution"));
  const auto y = exif.findKey(Exiv2::ExifKey("Exif.Image.YResolution"));
  const auto unit = exif.findKey(Exiv2::ExifKey("Exif.Image.ResolutionUnit"));
  if (x == exif.end() || y == exif.end()) return s;
  s.unit = unit == exif.end() || unit->toLong() == 2 ? "inch" : unit->toLong() == 3 ? "cm" : "";
  s.x = x->toFloat();
  s.y = y->toFloat();
  return s;
}

Stated pngPhys(const std::string& path) {
  Stated s;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return s;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_read_info(png, info);
  png_uint_32 x = 0, y = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &x, &y, &unit)) {
    s.unit = unit == PNG_RESOLUTION_METER ? "metre" : "";
    s.x = x;
    s.y = y;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return s;
}

Stated tiffTags(const std::string& path) {
  Stated s;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return s;
  float x = 0, y = 0;
  uint16_t unit = 0;
  if (TIFFGetField(t, TIFFTAG_XRESOLUTION, &x) && TIFFGetField(t, TIFFTAG_YRESOLUTION, &y)) {
    TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    s.unit = unit == RESUNIT_INCH ? "inch" : unit == RESUNIT_CENTIMETER ? "cm" : "";
    s.x = x;
    s.y = y;
  }
  TIFFClose(t);
  return s;
}

// Whole numbers throughout: the densities and tags are compared exactly.
void expectStated(const Stated& got, const char* unit, double x, double y, const std::string& field) {
  EXPECT_EQ(got.unit, unit) << field;
  EXPECT_EQ(got.x, x) << field;
  EXPECT_EQ(got.y, y) << field;
}

// A resolution of other dots across than down stays as it is between every
// pair of formats: the JPEG's JFIF density and EXIF tags, the PNG's pHYs
// chunk and the TIFF's tags state the source's x and y, none the pixels'
// aspect applied a second time.
TEST(VlImageIOResolution, NonSquareResolutionKeptBetweenFormats) {
  TempDir dir;
  const struct { int x, y; } resolutions[] = {{300, 150}, {150, 300}, {72, 96}};
  for (const auto& res : resolutions) {
    for (const char* from : {"tif", "png", "jpg"}) {
      const std::string src = source(dir, from, res.x, res.y);
      for (const std::string to : {"tif", "png", "jpg"}) {
        SCOPED_TRACE(std::to_string(res.x) + " x " + std::to_string(res.y) + " dpi, " + from + " to " + to);
        const std::string dst = dir.file("target." + to);
        ASSERT_EQ(loadAndSave(src, dst), "");
        if (to == "jpg") {
          expectStated(jfifDensity(dst), "inch", res.x, res.y, "JFIF density");
          // The TIFF's tags travel in the EXIF as well.
          const Stated exif = exifResolution(dst);
          if (std::string(from) == "tif") expectStated(exif, "inch", res.x, res.y, "EXIF");
        } else if (to == "png") {
          expectStated(pngPhys(dst), "metre", perMetre(res.x), perMetre(res.y), "pHYs");
        } else {
          expectStated(tiffTags(dst), "inch", res.x, res.y, "TIFF tags");
        }
      }
    }
  }
}

// Dots per inch become the nearest whole pixels per metre in a PNG's pHYs
// chunk, which read back give the same whole dots per inch.
TEST(VlImageIOResolution, PngPixelsPerMetreAreRounded) {
  TempDir dir;
  const struct {
    int dpi;
    uint32_t perMetre;  // dpi / 0.0254, rounded
  } cases[] = {{72, 2835}, {240, 9449}, {150, 5906}, {300, 11811}, {96, 3780}, {1, 39}};
  for (const auto& c : cases) {
    for (const char* from : {"tif", "jpg"}) {
      SCOPED_TRACE(std::to_string(c.dpi) + " dpi from " + from);
      const std::string src = source(dir, from, c.dpi, c.dpi), dst = dir.file("target.png");
      ASSERT_EQ(loadAndSave(src, dst), "");
      expectStated(pngPhys(dst), "metre", c.perMetre, c.perMetre, "pHYs");
      const std::string back = dir.file("back.tif");
      ASSERT_EQ(loadAndSave(dst, back), "");
      expectStated(tiffTags(back), "inch", c.dpi, c.dpi, "TIFF tags from the PNG");
    }
  }
}

}  // namespace

#pragma GCC diagnostic pop
