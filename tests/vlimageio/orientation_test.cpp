// Photographs stored turned (EXIF or TIFF Orientation 1 to 8): loaded with
// VLIIO_LOAD_UPRIGHT the record holds the picture as viewers show it, its
// sides swapped for 5 to 8; a save of it writes the stored layout back with
// the tag (a PPM, which holds no tag, gets it upright); without the flag
// the record holds the stored rows, as before. The files are made by
// ImageMagick (pictures, turns) and exiftool (the tag) and read back by
// them.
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
using vltest::showOperation;

struct Case {
  std::string name;
  const char* ext;
  int orientation;
  bool sixteen;
  const char* kind;  // "noise", "gray", "alpha" or "smooth" (a JPEG's: it is coded again)
};

// Largest difference a JPEG decoded by another decoder, or coded again,
// may show on the smooth picture; a picture in the wrong layout differs by
// more than 100.
constexpr int kJpegTolerance = 8;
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
  }
  c.push_back({"gray8_png5", "png", 5, false, "gray"});
  c.push_back({"gray8_jpeg6", "jpg", 6, false, "gray"});
  c.push_back({"gray16_tiff8", "tif", 8, true, "gray"});
  c.push_back({"alpha8_png6", "png", 6, false, "alpha"});
  c.push_back({"alpha16_png7", "png", 7, true, "alpha"});
  c.push_back({"alpha8_tiff3", "tif", 3, false, "alpha"});
  return c;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The upright picture, 13 x 7, made by ImageMagick.
bool makeUpright(const Case& c, const std::string& path) {
  std::string picture = "-seed 7 -size 13x7 xc:gray +noise Random";
  if (std::string(c.kind) == "smooth")
    picture =
        "-size 13x7 xc: -channel R -fx i/w -channel G -fx j/h -channel B -fx '(i+2*j)/(w+2*h)' +channel";
  if (std::string(c.kind) == "gray") picture += std::string(c.ext) == "jpg" ? " -blur 0x1" : "";
  if (std::string(c.kind) == "gray") picture += " -colorspace Gray";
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
  if (!vltest::haveOrientationTools()) GTEST_SKIP() << "exiftool or ImageMagick's convert missing";
  TempDir dir;
  const std::string up = dir.file("upright.png"), in = dir.file(std::string("in.") + c.ext);
  ASSERT_TRUE(makeUpright(c, up));
  const bool jpeg = std::string(c.ext) == "jpg";
  ASSERT_TRUE(vltest::writeStored(up, c.orientation, in, jpeg ? "-quality 95" : ""));
  ASSERT_EQ(orientationTag(in), c.orientation);
  const int depth = c.sixteen ? 16 : 8, tolerance = jpeg        ? kJpegTolerance
                                                    : c.sixteen ? kSixteenBitTolerance
                                                                : 0;
  const bool swaps = c.orientation >= 5;

  // Upright: the stored rows as ImageMagick turns them for a viewer.
  const vliotest::Loaded upright = vliotest::load(in, VLIIO_LOAD_UPRIGHT);
  ASSERT_EQ(upright.error, "");
  EXPECT_EQ(upright.rec.width, 13);
  EXPECT_EQ(upright.rec.height, 7);
  EXPECT_EQ(upright.rec.rowBytes, 13 * 3 * depth / 8);
  EXPECT_EQ(upright.rec.bitsPerChannel, depth);
  const int uprightDiff =
      largestDifference(recordAsPpm(upright.rec), pixelsOf(in, depth, showOperation(c.orientation)));
  EXPECT_GE(uprightDiff, 0) << "the sizes differ";
  EXPECT_LE(uprightDiff, tolerance);

  // Saved: the stored layout and the tag again, in the same format ...
  const std::string out = dir.file(std::string("out.") + c.ext);
  ASSERT_EQ(saveRecord(upright.rec, out), "");
  EXPECT_EQ(orientationTag(out), c.orientation);
  const int storedDiff = largestDifference(pixelsOf(out, depth), pixelsOf(in, depth));
  EXPECT_GE(storedDiff, 0) << "the sizes differ";
  EXPECT_LE(storedDiff, tolerance);
  if (std::string(c.kind) == "alpha") {
    EXPECT_EQ(
        largestDifference(pixelsOf(out, depth, "-alpha extract"), pixelsOf(in, depth, "-alpha extract")), 0);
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
  EXPECT_LE(largestDifference(recordAsPpm(stored.rec), pixelsOf(in, depth)), tolerance);
  const std::string out2 = dir.file(std::string("stored.") + c.ext);
  ASSERT_EQ(saveRecord(stored.rec, out2), "");
  EXPECT_EQ(orientationTag(out2), c.orientation);
  const int asStored = largestDifference(pixelsOf(out2, depth), pixelsOf(in, depth));
  EXPECT_GE(asStored, 0);
  EXPECT_LE(asStored, tolerance);
}

INSTANTIATE_TEST_SUITE_P(VlImageIO, Orientation, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
