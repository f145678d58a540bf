// A photograph stored turned, deblurred by the real editor: the motion
// angle DDR is the one of the picture as shown. A sharp photograph is
// blurred by a horizontal motion as it is shown; ImageMagick stores it
// under each EXIF Orientation, exiftool tags it. vlhost with DDR 0, and the
// editor opened on the file by itself, must sharpen it in every
// orientation exactly as the upright file, and write the result back in
// the stored layout with the tag, as ImageMagick turns the upright result.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "../common/orientfiles.h"
#include "e2ephoto.h"
#include "rig.h"

namespace vltest {
namespace {

// A 12-pixel horizontal motion: DBT 2 with DRD 6 (the editor's motion
// length is twice the radius) and DDR 0.
constexpr float kMotionLength = 12.0f;
const char* const kDeblur[] = {"--set", "DBT=2", "--set", "DRD=6", "--set", "DDR=0"};
constexpr const char* kEditorStart = "2 6 0 0.2 0 0.8 0";  // the same values in the window

// The photograph 256 x 176 (rows 40 to 215 of the 256 x 256 one): not
// square, so that a turn that keeps the sides shows.
Photo landscapePhoto(bool sixteen) {
  Photo p = makePhoto(sixteen, 2, kMotionLength, 0.0f);
  for (TestImage* img : {&p.sharp, &p.blurred}) {
    TestImage cut = *img;
    cut.height = 176;
    cut.v.assign(img->v.begin() + 40 * 256 * 3, img->v.begin() + (40 + 176) * 256 * 3);
    *img = cut;
  }
  return p;
}

// A file's picture as a viewer shows it: ImageMagick reads the stored rows
// and turns them by `orientation`; samples in host values.
TestImage shownPicture(const std::string& path, int orientation, bool sixteen) {
  const std::string ppm = pixelsOf(path, sixteen ? 16 : 8, showOperation(orientation));
  TestImage img;
  img.sixteen = sixteen;
  int maxval = 0, used = 0;
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &img.width, &img.height, &maxval, &used) != 3) return img;
  const size_t at = size_t(used) + 1, n = size_t(img.width) * size_t(img.height) * 3;
  if (ppm.size() < at + n * (sixteen ? 2 : 1)) return TestImage();
  img.v.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const int v =
        sixteen ? (uint8_t(ppm[at + 2 * i]) << 8 | uint8_t(ppm[at + 2 * i + 1])) : uint8_t(ppm[at + i]);
    img.v[i] = uint16_t(sixteen ? std::lround(v * 32768.0 / 65535.0) : v);
  }
  return img;
}

struct DeblurCase {
  const char* name;
  int orientation;
  const char* ext;
  bool sixteen;
};

// The file stored under the case's orientation in `box`, made from the
// upright blurred photograph.
std::string storedInput(const Sandbox& box, const Photo& photo, const DeblurCase& c,
                        const std::string& name) {
  const std::string upright = box.path(std::string("upright.") + c.ext), in = box.path(name + "." + c.ext);
  saveImage(upright, photo.blurred);
  EXPECT_TRUE(writeStored(upright, c.orientation, in, std::string(c.ext) == "jpg" ? "-quality 95" : ""));
  return in;
}

// vlhost's silent run of the motion deblur on `in`, written to `out`.
ProcessResult deblur(const Sandbox& box, const std::string& in, const std::string& out) {
  std::vector<std::string> argv = {vlhostPath(), "--plugin", pluginPath(), "--no-dialog"};
  argv.insert(argv.end(), std::begin(kDeblur), std::end(kDeblur));
  argv.insert(argv.end(), {in, out});
  return box.run(argv, 120);
}

// vlhost deblurs the horizontal motion with DDR 0 in every orientation:
// the result, turned upright, gains as much as the upright file's, and is
// the upright file's result stored as the input was (lossless formats:
// sample for sample; a JPEG is coded in its own layout, so within 0.2 dB).
TEST(OrientedPhotograph, VlhostDeblursTheMotionAsShown) {
  const std::string missing = orientationToolsMissing();
  if (!missing.empty()) GTEST_FAIL() << missing;
  const DeblurCase cases[] = {
      {"PNG, orientation 1", 1, "png", false},        {"PNG, orientation 2", 2, "png", false},
      {"PNG, orientation 3", 3, "png", false},        {"PNG, orientation 4", 4, "png", false},
      {"PNG, orientation 5", 5, "png", false},        {"PNG, orientation 6", 6, "png", false},
      {"PNG, orientation 7", 7, "png", false},        {"PNG, orientation 8", 8, "png", false},
      {"16-bit TIFF, orientation 6", 6, "tif", true}, {"16-bit TIFF, orientation 5", 5, "tif", true},
      {"JPEG, orientation 8", 8, "jpg", false},
  };
  struct Reference {
    std::string file;
    double gain = 0.0;
  };
  std::map<std::string, Reference> references;  // the upright file's result, by format and depth
  EditorBox refBox;
  refBox.seams();
  for (const DeblurCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Photo photo = landscapePhoto(c.sixteen);
    const std::string kind = std::string(c.ext) + (c.sixteen ? "16" : "8");
    if (!references.count(kind)) {
      const DeblurCase upright{"", 1, c.ext, c.sixteen};
      const std::string in = storedInput(refBox, photo, upright, "ref_in_" + kind);
      const std::string out = refBox.path("ref_out_" + kind + "." + c.ext);
      const ProcessResult r = deblur(refBox, in, out);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      const TestImage input = shownPicture(in, 1, c.sixteen), result = shownPicture(out, 1, c.sixteen);
      references[kind] = {out, psnr(result, photo.sharp) - psnr(input, photo.sharp)};
    }
    const Reference& ref = references[kind];

    EditorBox box;
    box.seams();
    const std::string in = storedInput(box, photo, c, "in"), out = box.path(std::string("out.") + c.ext);
    const ProcessResult r = deblur(box, in, out);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(orientationTag(out), c.orientation);
    const TestImage input = shownPicture(in, c.orientation, c.sixteen),
                    result = shownPicture(out, c.orientation, c.sixteen);
    ASSERT_EQ(result.width, photo.sharp.width) << "the result is not shown the way the input was";
    ASSERT_EQ(result.height, photo.sharp.height);
    const double before = psnr(input, photo.sharp), after = psnr(result, photo.sharp);
    std::printf("vlhost, %s, DDR 0: PSNR %.2f dB -> %.2f dB (the upright file: %+.2f dB)\n", c.name, before,
                after, ref.gain);
    EXPECT_GT(ref.gain, 2.0);
    if (std::string(c.ext) == "jpg") {
      EXPECT_NEAR(after - before, ref.gain, 0.2);
    } else {
      const int depth = c.sixteen ? 16 : 8;
      EXPECT_EQ(
          largestDifference(pixelsOf(out, depth), pixelsOf(ref.file, depth, storeOperation(c.orientation))),
          0);
    }
  }
}

// The editor opened on the file by itself: its window gets the picture as
// shown, so the start values (the same motion, DDR 0) sharpen it, and OK
// writes it back in the stored layout with the tag, sample for sample the
// upright file's result turned as the input is stored.
TEST(OrientedPhotograph, StandaloneEditorDeblursTheMotionAsShown) {
  const std::string missing = orientationToolsMissing();
  if (!missing.empty()) GTEST_FAIL() << missing;
  const Photo photo = landscapePhoto(false);
  Sandbox kept;  // the upright file's result
  const std::string reference = kept.path("reference.png");
  for (const int orientation : {1, 6, 8, 3}) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    EditorBox box;
    box.seams("ok");
    box.set("VL_EDITOR_TEST_START", kEditorStart);
    const std::string file = storedInput(box, photo, {"", orientation, "png", false}, "photo");
    const TestImage input = shownPicture(file, orientation, false);
    const ProcessResult r = box.run({editorPath(), file}, 120);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(orientationTag(file), orientation);
    const TestImage result = shownPicture(file, orientation, false);
    ASSERT_EQ(result.width, photo.sharp.width) << "the result is not shown the way the input was";
    const double before = psnr(input, photo.sharp), after = psnr(result, photo.sharp);
    std::printf("standalone editor, orientation %d, DDR 0: PSNR %.2f dB -> %.2f dB\n", orientation, before,
                after);
    EXPECT_GT(after, before + 2.0);
    if (orientation == 1) {
      ASSERT_EQ(std::rename(file.c_str(), reference.c_str()), 0);
      continue;
    }
    EXPECT_EQ(largestDifference(pixelsOf(file, 8), pixelsOf(reference, 8, storeOperation(orientation))), 0);
  }
}

}  // namespace
}  // namespace vltest
