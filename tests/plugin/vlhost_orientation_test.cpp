// A photograph stored turned (EXIF or TIFF Orientation 2 to 8) reaches the
// filter upright, as viewers show it, with --rect in the upright picture;
// OUTPUT keeps the input's stored layout and Orientation tag (a PPM, which
// holds no tag, gets the picture upright). The stored files are made from
// an upright picture by ImageMagick and tagged by exiftool; the output is
// read back by both, and compared with the stand-in's inversion of the
// upright picture turned the same way by ImageMagick.
#include <gtest/gtest.h>

#include <string>

#include "../common/orientfiles.h"
#include "rig.h"

namespace vltest {
namespace {

struct OrientCase {
  const char* name;
  int orientation;
  const char* in;   // input file type
  const char* out;  // output file type
  bool sixteen;
  bool gray;
  const char* rect;  // in the upright picture; empty: the whole image
};

// The upright picture is 13 x 7: a turn that swapped the sides, or did not,
// shows in the sizes; the rectangle 2,1,12,5 fits the stored rows of
// orientations 5 to 8 (7 x 13) only in part, and a mirror moves it.
constexpr int kWidth = 13, kHeight = 7;

const OrientCase kCases[] = {
    {"png1", 1, "png", "png", false, false, ""},
    {"png1Rect", 1, "png", "png", false, false, "2,1,12,5"},
    {"png2Rect", 2, "png", "png", false, false, "2,1,12,5"},
    {"png3Rect", 3, "png", "png", false, false, "2,1,12,5"},
    {"png4Rect", 4, "png", "png", false, false, "2,1,12,5"},
    {"png5", 5, "png", "png", false, false, ""},
    {"png6", 6, "png", "png", false, false, ""},
    {"png7", 7, "png", "png", false, false, ""},
    {"png8", 8, "png", "png", false, false, ""},
    {"png6Rect", 6, "png", "png", false, false, "2,1,12,5"},
    {"png7Rect", 7, "png", "png", false, false, "2,1,12,5"},
    {"tiff16_5", 5, "tif", "tif", true, false, ""},
    {"tiff16_6Rect", 6, "tif", "tif", true, false, "0,0,12,6"},
    {"tiff16_8", 8, "tif", "tif", true, false, ""},
    {"gray8_8", 8, "png", "png", false, true, ""},
    {"gray16_6", 6, "png", "png", true, true, "2,1,12,5"},
    {"tiffToPng_3Rect", 3, "tif", "png", true, false, "0,0,5,7"},
    {"pngToTiff_7", 7, "png", "tif", false, false, ""},
    // A PPM holds no orientation: the picture goes into it upright.
    {"pngToPpm_6", 6, "png", "ppm", false, false, ""},
};

void PrintTo(const OrientCase& c, std::ostream* os) { *os << c.name; }

class VlhostOrientation : public ::testing::TestWithParam<OrientCase> {};

TEST_P(VlhostOrientation, FilterSeesTheUprightPictureAndOutputKeepsTheStoredLayout) {
#ifdef VL_TEST_PPM
  GTEST_SKIP() << "this build reads PPM only, which holds no orientation";
#else
  const OrientCase& c = GetParam();
  const std::string missing = orientationToolsMissing();
  if (!missing.empty()) GTEST_FAIL() << missing;
  Sandbox box;
  box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
  TestImage upright = makeImage(kWidth, kHeight, c.sixteen, unsigned(c.orientation));
  if (c.gray) {
    for (size_t p = 0; p < upright.v.size(); p += 3) upright.v[p + 1] = upright.v[p + 2] = upright.v[p];
  }
  int rect[4] = {0, 0, kWidth, kHeight};
  if (c.rect[0]) {
    ASSERT_EQ(std::sscanf(c.rect, "%d,%d,%d,%d", &rect[0], &rect[1], &rect[2], &rect[3]), 4);
  }
  const std::string grayType = c.gray ? "-type Grayscale" : "";
  saveImage(box.path("upright.png"), upright);
  const std::string in = box.path(std::string("in.") + c.in), out = box.path(std::string("out.") + c.out);
  ASSERT_TRUE(writeStored(box.path("upright.png"), c.orientation, in, grayType));
  ASSERT_EQ(orientationTag(in), c.orientation);

  std::vector<std::string> args = {"--no-dialog"};
  if (c.rect[0]) args.insert(args.end(), {"--rect", c.rect});
  args.insert(args.end(), {in, out});
  const ProcessResult r = runVlhost(box, args);
  ASSERT_EQ(r.exitCode, 0) << r.err;

  // The filter got the picture as it is shown.
  const std::map<std::string, std::string> dump = readDump(box.path("dump.txt"));
  EXPECT_EQ(dump.at("width"), std::to_string(rect[2] - rect[0]));
  EXPECT_EQ(dump.at("height"), std::to_string(rect[3] - rect[1]));

  // What the output must be: the stand-in's inversion of the upright
  // picture, stored as the input was (upright in a PPM).
  saveImage(box.path("expected.png"), inverted(upright, rect[0], rect[1], rect[2], rect[3]));
  const bool ppm = std::string(c.out) == "ppm";
  const int depth = c.sixteen ? 16 : 8;
  const std::string expected =
      pixelsOf(box.path("expected.png"), depth, ppm ? std::string() : storeOperation(c.orientation));
  const std::string written = pixelsOf(out, depth);
  EXPECT_EQ(largestDifference(written, expected), 0)
      << "-1: the sizes differ; the output is " << written.substr(0, written.find('\n', 3));
  EXPECT_EQ(orientationTag(out), ppm ? 0 : c.orientation);
#endif
}

INSTANTIATE_TEST_SUITE_P(Vlhost, VlhostOrientation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OrientCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vltest
