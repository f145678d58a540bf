// Photographs stored turned (EXIF or TIFF Orientation 1 to 8): loaded with
// VLIIO_LOAD_UPRIGHT the record holds the picture as viewers show it, its
// sides swapped for 5 to 8; a save of it writes the stored layout back with
// the tag (a PPM, which holds no tag, gets it upright); without the flag
// the record holds the stored rows, as before. The files are made by
// ImageMagick (pictures, turns) and exiftool (the tag) and read back by
// them; a BigTIFF is a TIFF so made and copied by libtiff's tiffcp -8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/orientfiles.h"
#include "testfiles.h"
#include "vlImageIO.h"

namespace {

using vliotest::TempDir;
using vltest::largestDifference;
using vltest::orientationTag;
using vltest::pixelsOf;
using vltest::storeOperation;

struct Case {
  std::string name;
  const char* ext;
  int orientation;
  bool sixteen;
  // "noise", "gray", "alpha"; "smooth" for a JPEG (it is coded again);
  // "ycbcr" and "grayjpeg": a TIFF of JPEG-coded YCbCr or gray, which
  // libtiff (and ImageMagick with it) reads mirrored by its Orientation,
  // saved as a PNG; "bigtiff": a BigTIFF of noise, saved as a (classic)
  // TIFF.
  const char* kind;
  bool jpegCoded() const { return std::string(ext) == "jpg" || tiffJpeg(); }
  bool tiffJpeg() const { return std::string(kind) == "ycbcr" || std::string(kind) == "grayjpeg"; }
  bool bigTiff() const { return std::string(kind) == "bigtiff"; }
  std::string outExt() const { return tiffJpeg() ? "png" : ext; }
};

// Largest difference a JPEG decoded by another decoder, or coded again,
// may show on the smooth picture; a picture in the wrong layout differs by
// more than 100.
constexpr int kJpegTolerance = 8;
// A JPEG-coded YCbCr TIFF holds its colour at half resolution both ways
// (libtiff's default): on the 13 x 7 picture's steep colour ramps a sample
// may move by up to 16.
constexpr int kSubsampledTolerance = 24;
// 16-bit files: the record's host scale 0..32768 has one step for about
// two of the file's, so a sample read and written back may move by one.
constexpr int kSixteenBitTolerance = 1;

std::vector<Case> cases() {
  std::vector<Case> c;
  for (int o = 1; o <= 8; ++o) {
    const std::string n = std::to_string(o);
    c.push_back({"png8_" + n, "png", o, false, "noise"});
    c.push_back({"tiff16_" + n, "tif", o, true, "noise"});
    c.push_back({"jpeg_" + n, "jpg", o, false, "smooth"});
    c.push_back({"bigtiff8_" + n, "tif", o, false, "bigtiff"});
  }
  c.push_back({"gray8_png5", "png", 5, false, "gray"});
  c.push_back({"gray8_jpeg6", "jpg", 6, false, "gray"});
  c.push_back({"gray16_tiff8", "tif", 8, true, "gray"});
  c.push_back({"alpha8_png6", "png", 6, false, "alpha"});
  c.push_back({"alpha16_png7", "png", 7, true, "alpha"});
  c.push_back({"alpha8_tiff3", "tif", 3, false, "alpha"});
  for (int o : {3, 6, 8}) c.push_back({"tiffJpegYCbCr_" + std::to_string(o), "tif", o, false, "ycbcr"});
  c.push_back({"tiffJpegGray_7", "tif", 7, false, "grayjpeg"});
  return c;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The upright picture, 13 x 7, made by ImageMagick.
bool makeUpright(const Case& c, const std::string& path) {
  std::string picture = "-seed 7 -size 13x7 xc:gray +noise Random";
  if (c.jpegCoded())
    picture =
        "-size 13x7 xc: -channel R -fx i/w -channel G -fx j/h -channel B -fx '(i+2*j)/(w+2*h)' +channel";
  if (std::string(c.kind) == "gray" || std::string(c.kind) == "grayjpeg") picture += " -colorspace Gray";
  if (std::string(c.kind) == "alpha") picture += " -alpha set -channel A -fx '(i*7+j*3)%11/10' +channel";
  bool ok = false;
  vltest::shellOutput(
      "convert " + picture + " -depth " + (c.sixteen ? "16 " : "8 ") + vltest::shellQuoted(path), &ok);
  return ok;
}

// The record's samples as a binary PPM in the file's range, as ImageMagick
// writes one.
std::string recordAsPpm(const ImageIoRecord& r) {
  const bool wide = r.bitsPerChannel != 8;
  std::string p = "P6\n" + std::to_string(r.width) + " " + std::to_string(r.height) + "\n" +
                  (wide ? "65535" : "255") + "\n";
  for (int y = 0; y < r.height; ++y) {
    for (int i = 0; i < r.width * 3; ++i) {
      if (wide) {
        const uint16_t v = vliotest::refHostToFile(reinterpret_cast<const uint16_t*>(
            reinterpret_cast<const uint8_t*>(r.data16) + size_t(y) * r.rowBytes)[i]);
        p += char(v >> 8);
        p += char(v & 0xff);
      } else {
        p += char(r.data8[size_t(y) * r.rowBytes + size_t(i)]);
      }
    }
  }
  return p;
}

std::string saveRecord(const ImageIoRecord& r, const std::string& path) {
  try {
    vlImageSave(path.c_str(), &r, 0);
  } catch (const char* text) {
    return text;
  }
  return "";
}

class Orientation : public testing::TestWithParam<Case> {};

TEST_P(Orientation, UprightLoadAndStoredSave) {
  const Case& c = GetParam();
  std::string missing = vltest::orientationToolsMissing();
  if (c.tiffJpeg() || c.bigTiff()) missing += vltest::programMissing("tiffcp", "libtiff-tools");
  if (!missing.empty()) GTEST_FAIL() << missing;
  TempDir dir;
  const std::string up = dir.file("upright.png"), in = dir.file(std::string("in.") + c.ext);
  ASSERT_TRUE(makeUpright(c, up));
  const bool jpeg = c.jpegCoded();
  if (c.tiffJpeg()) {
    // libtiff's own copy codes the stored rows as JPEG.
    const std::string plain = dir.file("plain.tif");
    const bool gray = std::string(c.kind) == "grayjpeg";
    ASSERT_TRUE(vltest::writeStored(up, c.orientation, plain, gray ? "-type Grayscale" : "-type TrueColor"));
    bool ok = false;
    vltest::shellOutput("tiffcp -c jpeg:95 " + vltest::shellQuoted(plain) + " " + vltest::shellQuoted(in),
                        &ok);
    ASSERT_TRUE(ok);
  } else if (c.bigTiff()) {
    const std::string plain = dir.file("plain.tif");
    ASSERT_TRUE(vltest::writeStored(up, c.orientation, plain));
    bool ok = false;
    vltest::shellOutput("tiffcp -8 " + vltest::shellQuoted(plain) + " " + vltest::shellQuoted(in), &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(vliotest::readBytes(in)[2], 43) << "no BigTIFF";
  } else {
    ASSERT_TRUE(vltest::writeStored(up, c.orientation, in, jpeg ? "-quality 95" : ""));
  }
  ASSERT_EQ(orientationTag(in), c.orientation);
  // The pictures expected, made from the upright one by ImageMagick.
  const std::string shownRows = pixelsOf(up, c.sixteen ? 16 : 8),
                    storedRows = pixelsOf(up, c.sixteen ? 16 : 8, storeOperation(c.orientation));
  const int depth = c.sixteen ? 16 : 8, tolerance = std::string(c.kind) == "ycbcr" ? kSubsampledTolerance
                                                    : jpeg                         ? kJpegTolerance
                                                    : c.sixteen                    ? kSixteenBitTolerance
                                                                                   : 0;
  const bool swaps = c.orientation >= 5;

  // Upright: the picture as a viewer shows it.
  const vliotest::Loaded upright = vliotest::load(in, VLIIO_LOAD_UPRIGHT);
  ASSERT_EQ(upright.error, "");
  EXPECT_EQ(upright.rec.width, 13);
  EXPECT_EQ(upright.rec.height, 7);
  EXPECT_EQ(upright.rec.rowBytes, 13 * 3 * depth / 8);
  EXPECT_EQ(upright.rec.bitsPerChannel, depth);
  const int uprightDiff = largestDifference(recordAsPpm(upright.rec), shownRows);
  EXPECT_GE(uprightDiff, 0) << "the sizes differ";
  EXPECT_LE(uprightDiff, tolerance);

  // Saved: the stored layout and the tag again, in the same format (a PNG
  // for the JPEG-coded TIFFs) ...
  const std::string out = dir.file("out." + c.outExt());
  ASSERT_EQ(saveRecord(upright.rec, out), "");
  EXPECT_EQ(orientationTag(out), c.orientation);
  const int storedDiff = largestDifference(pixelsOf(out, depth), storedRows);
  EXPECT_GE(storedDiff, 0) << "the sizes differ";
  EXPECT_LE(storedDiff, tolerance);
  if (std::string(c.kind) == "alpha") {
    EXPECT_EQ(largestDifference(pixelsOf(out, depth, "-alpha extract"),
                                pixelsOf(up, depth, storeOperation(c.orientation) + " -alpha extract")),
              0);
  }
  // ... and upright in a PPM, which holds no orientation.
  const std::string ppm = dir.file("out.ppm");
  ASSERT_EQ(saveRecord(upright.rec, ppm), "");
  EXPECT_EQ(largestDifference(pixelsOf(ppm, depth), recordAsPpm(upright.rec)), 0);

  // Without the flag: the stored rows, and a save writes them as they are.
  const vliotest::Loaded stored = vliotest::load(in, 0);
  ASSERT_EQ(stored.error, "");
  EXPECT_EQ(stored.rec.width, swaps ? 7 : 13);
  EXPECT_EQ(stored.rec.height, swaps ? 13 : 7);
  EXPECT_LE(largestDifference(recordAsPpm(stored.rec), storedRows), tolerance);
  const std::string out2 = dir.file("stored." + c.outExt());
  ASSERT_EQ(saveRecord(stored.rec, out2), "");
  EXPECT_EQ(orientationTag(out2), c.orientation);
  const int asStored = largestDifference(pixelsOf(out2, depth), storedRows);
  EXPECT_GE(asStored, 0);
  EXPECT_LE(asStored, tolerance);
}

INSTANTIATE_TEST_SUITE_P(VlImageIO, Orientation, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
