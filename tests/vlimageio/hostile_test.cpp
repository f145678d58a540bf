// Hostile and unusual files through vlImageLoad and vlImageSave: damaged
// colour profiles, files a save cannot write back whole, colour models other
// than RGB and gray, headers that claim far more than the file holds.
#include "filescan.h"
#include "hostilefiles.h"
#include "iccprofiles.h"
#include "testfiles.h"
#include "vlImageIO.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cstring>

namespace {

using vliotest::Loaded;
using vliotest::TempDir;
using vliotest::load;

const vliotest::HostileFile& fileNamed(const std::vector<vliotest::HostileFile>& files, const std::string& name) {
  for (const auto& f : files) {
    if (f.name == name) return f;
  }
  throw std::runtime_error("no hostile file " + name);
}

// What each hostile file gives, loaded by a caller that writes a new file
// (flags 0, as the substitute host) and by one that writes over the file
// (VLIIO_LOAD_WHOLE, as the standalone editor).
struct Case {
  const char* file;
  const char* error;          // part of the raised text without the flag; null: loads
  unsigned dropped;           // VLIIO_DROPS_* bits when it loads
  const char* wholeError;     // part of the raised text with VLIIO_LOAD_WHOLE; null: loads
  bool profileLeftOut;        // a warning on standard error, no profile in the record
  bool metadataLeftOut = false;  // a second warning: Exiv2 cannot read the metadata
};

const Case kCases[] = {
    // A damaged profile is left out with one warning; the image loads.
    {"icc_far_tag.png", nullptr, 0, nullptr, true},
    {"icc_far_text.png", nullptr, 0, nullptr, true},
    {"icc_far_tag.tif", nullptr, 0, nullptr, true},
    {"icc_far_text.tif", nullptr, 0, nullptr, true},
    {"icc_far_tag.jpg", nullptr, 0, nullptr, true},
    {"icc_far_text.jpg", nullptr, 0, nullptr, true},
    // Bytes between its markers hide no metadata block.
    {"icc_far_text_stray.jpg", nullptr, 0, nullptr, true},
    // What a save would lose.
    {"pages3.tif", nullptr, VLIIO_DROPS_PAGES, "the file has 3 pages (only the first is kept)", false},
    {"float32.tif", nullptr, VLIIO_DROPS_DEPTH | VLIIO_DROPS_FLOAT, "its samples are floating-point", false},
    {"half.tif", nullptr, VLIIO_DROPS_DEPTH | VLIIO_DROPS_FLOAT | VLIIO_DROPS_HALF,
     "its samples are half-floats (16-bit floating-point", false},
    {"uint32.tif", nullptr, VLIIO_DROPS_DEPTH, "its samples have more than 16 bits", false},
    {"channels64.tif", nullptr, VLIIO_DROPS_CHANNELS, "the file has 64 channels (only RGB and alpha are kept)",
     false},
    // A gray image's gray profile becomes RGB; beside RGB colours it is left out.
    {"gray_profile_gray.png", nullptr, 0, nullptr, false},
    {"gray_profile_gray.jpg", nullptr, 0, nullptr, false},
    {"gray_profile_rgb.tif", nullptr, 0, nullptr, true},
    {"gray_profile_rgb.png", nullptr, 0, nullptr, true},
    // Refused whoever asks.
    {"channels64_3gb.tif", "the image is too large", 0, "the image is too large", false},
    {"cmyk.jpg", "colour model (CMYK) is not supported", 0, "colour model (CMYK)", false},
    {"cmyk.tif", "colour model (CMYK) is not supported", 0, "colour model (CMYK)", false},
    {"maxval0.ppm", "invalid PNM maxval 0", 0, "invalid PNM maxval 0", false},
    {"huge_claim.jpg", "far too short for the 30000 x 23000 pixels", 0, "far too short", false},
    {"huge_claim_stray.jpg", "far too short for the 30000 x 23000 pixels", 0, "far too short", false},
    {"huge_claim.png", "far too short for the 20000 x 20000 pixels", 0, "far too short", false},
};

TEST(VlImageIOHostile, EachFileLoadsCleanlyOrIsRefusedWithItsReason) {
  TempDir dir;
  const auto files = vliotest::hostileFiles();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.file(c.file);
    vliotest::writeBytes(path, fileNamed(files, c.file).bytes);
    for (int flags : {0, VLIIO_LOAD_WHOLE}) {
      SCOPED_TRACE(flags);
      const Loaded r = load(path, flags);
      const char* want = flags ? c.wholeError : c.error;
      if (want) {
        EXPECT_NE(r.error.find("Cannot load image file \"" + path + "\": "), std::string::npos) << r.error;
        EXPECT_NE(r.error.find(want), std::string::npos) << r.error;
        EXPECT_EQ(r.rec.data8, nullptr);
        EXPECT_EQ(r.rec.data16, nullptr);
        continue;
      }
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.rec.width, 16);
      EXPECT_EQ(r.rec.height, 8);
      const unsigned drops =
          VLIIO_DROPS_PAGES | VLIIO_DROPS_DEPTH | VLIIO_DROPS_CHANNELS | VLIIO_DROPS_FLOAT | VLIIO_DROPS_HALF;
      EXPECT_EQ(unsigned(r.rec.dropped) & drops, c.dropped);
      if (c.profileLeftOut) {
        EXPECT_EQ(r.rec.iccSize, 0);
        EXPECT_EQ(r.rec.icc, nullptr);
        // One line, naming the file and what happens instead.
        EXPECT_EQ(r.stderrText.find("vlImageIO: warning: \"" + path + "\": the embedded colour profile is left out ("),
                  0u)
            << r.stderrText;
        EXPECT_NE(r.stderrText.find("; the image is treated as sRGB.\n"), std::string::npos) << r.stderrText;
        EXPECT_EQ(std::count(r.stderrText.begin(), r.stderrText.end(), '\n'), c.metadataLeftOut ? 2 : 1);
        EXPECT_EQ(r.stderrText.find("vlImageIO: warning: \"" + path +
                                    "\": the file's EXIF, IPTC and XMP metadata is left out (it cannot be read: ") !=
                      std::string::npos,
                  c.metadataLeftOut)
            << r.stderrText;
      } else {
        EXPECT_EQ(r.stderrText, "");
      }
    }
  }
}

// The image without its damaged profile is saved back whole and loads again,
// now without any warning.
TEST(VlImageIOHostile, ImageWithADamagedProfileSavesWithoutIt) {
  TempDir dir;
  for (const char* format : {"png", "tif", "jpg"}) {
    SCOPED_TRACE(format);
    const std::string path = dir.file(std::string("a.") + format);
    vliotest::writeBytes(path, vliotest::imageWithProfile(format, vliotest::profileWithFarText()));
    Loaded first = load(path, VLIIO_LOAD_WHOLE);
    ASSERT_EQ(first.error, "");
    ASSERT_NO_THROW(vlImageSave(path.c_str(), &first.rec, 0));
    const Loaded again = load(path, VLIIO_LOAD_WHOLE);
    ASSERT_EQ(again.error, "");
    EXPECT_EQ(again.stderrText, "");
    EXPECT_EQ(again.rec.iccSize, 0);
  }
}

// The profile check against what a decoder follows and what Little CMS can
// use; sound profiles pass untouched.
TEST(VlImageIOHostile, ProfileCheckFindsEachDamage) {
  const std::vector<uint8_t> srgb = vltest::saveProfile(cmsCreate_sRGBProfile());
  auto changed = [&](size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> p = srgb;
    std::copy(bytes.begin(), bytes.end(), p.begin() + std::ptrdiff_t(at));
    return p;
  };
  std::vector<uint8_t> cut = srgb;
  cut.resize(100);
  std::vector<uint8_t> longer = srgb;
  longer.push_back(0);
  struct Damage {
    const char* name;
    std::vector<uint8_t> icc;
    const char* problem;  // part of the text; null: sound
  } cases[] = {
      {"sRGB", srgb, nullptr},
      {"Adobe RGB", vliotest::adobeRgbProfile(), nullptr},
      {"wide gamut", vltest::wideGamutProfile(), nullptr},
      {"gray", vliotest::grayProfile(), nullptr},
      {"cut short", cut, "too short"},
      {"size field", longer, "size field does not match"},
      {"signature", changed(36, {'x', 'x', 'x', 'x'}), "no profile signature"},
      {"tag count", changed(128, {0, 1, 0, 0}), "tag table runs past"},
      {"tag outside", vliotest::profileWithFarTag(), "points outside the profile"},
      {"text outside", vliotest::profileWithFarText(), "text record 'desc' points outside"},
      {"CMYK", changed(16, {'C', 'M', 'Y', 'K'}), "does not describe RGB or gray"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    const std::string problem = vlio::profileProblem(d.icc.data(), d.icc.size());
    if (d.problem) {
      EXPECT_NE(problem.find(d.problem), std::string::npos) << problem;
    } else {
      EXPECT_EQ(problem, "");
    }
  }
  EXPECT_TRUE(vlio::profileIsSrgb(srgb));
  EXPECT_FALSE(vlio::profileIsSrgb(vliotest::adobeRgbProfile()));
}

// sRGB values of 8-bit inputs through a profile: gray values (one channel)
// or R = G = B.
std::vector<uint8_t> toSrgb(const std::vector<uint8_t>& icc, bool gray) {
  cmsHPROFILE src = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
  cmsHPROFILE dst = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(src, gray ? TYPE_GRAY_8 : TYPE_RGB_8, dst, TYPE_RGB_8,
                                       INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
  std::vector<uint8_t> in, out(256 * 3);
  for (int v = 0; v < 256; ++v) in.insert(in.end(), gray ? 1 : 3, uint8_t(v));
  if (t) cmsDoTransform(t, in.data(), out.data(), 256);
  if (t) cmsDeleteTransform(t);
  cmsCloseProfile(dst);
  if (src) cmsCloseProfile(src);
  return t ? out : std::vector<uint8_t>();
}

// A gray image arrives as RGB with an RGB profile that shows its grays as
// the gray profile does, and saves (a PNG could not be saved at all with the
// gray profile beside RGB pixels).
TEST(VlImageIOHostile, GrayProfileBecomesTheRgbProfileOfTheSameGrays) {
  TempDir dir;
  const std::vector<uint8_t> gray = vliotest::grayProfile();
  const std::vector<uint8_t> want = toSrgb(gray, true);
  ASSERT_FALSE(want.empty());
  for (const char* format : {"png", "tif", "jpg"}) {
    SCOPED_TRACE(format);
    const std::string path = dir.file(std::string("g.") + format);
    vliotest::writeBytes(path, vliotest::imageWithChannels(format, 1, gray));
    Loaded r = load(path, VLIIO_LOAD_WHOLE);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.stderrText, "");
    ASSERT_GT(r.rec.iccSize, 0);
    const std::vector<uint8_t> icc(r.rec.icc, r.rec.icc + r.rec.iccSize);
    EXPECT_EQ(vlio::profileProblem(icc.data(), icc.size()), "");
    const std::vector<uint8_t> got = toSrgb(icc, false);
    ASSERT_EQ(got.size(), want.size());
    // Matrix-shaper against gray-curve evaluation in Little CMS: one step.
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1) << i;
    ASSERT_NO_THROW(vlImageSave(path.c_str(), &r.rec, 0));
    const Loaded back = load(path, VLIIO_LOAD_WHOLE);
    ASSERT_EQ(back.error, "");
    EXPECT_EQ(std::vector<uint8_t>(back.rec.icc, back.rec.icc + back.rec.iccSize), icc);
  }
}

// Lab values (D50) of the 256 grays of an 8-bit input through a profile:
// gray values (one channel) or R = G = B.
std::vector<cmsCIELab> grayLabs(const std::vector<uint8_t>& icc, bool gray) {
  cmsHPROFILE src = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM t = src ? cmsCreateTransform(src, gray ? TYPE_GRAY_8 : TYPE_RGB_8, lab, TYPE_Lab_DBL,
                                             INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE)
                        : nullptr;
  std::vector<uint8_t> in;
  for (int v = 0; v < 256; ++v) in.insert(in.end(), gray ? 1 : 3, uint8_t(v));
  std::vector<cmsCIELab> out(t ? 256 : 0);
  if (t) cmsDoTransform(t, in.data(), out.data(), 256);
  if (t) cmsDeleteTransform(t);
  cmsCloseProfile(lab);
  if (src) cmsCloseProfile(src);
  return out;
}

// Whatever space a gray profile connects through, the RGB profile the record
// gets renders every gray as the gray profile does: same L*, neutral.
TEST(VlImageIOHostile, GrayProfileOfEitherConnectionSpaceRendersTheSameGrays) {
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* gamma18 = cmsBuildGamma(nullptr, 1.8);
  cmsToneCurve* gamma22 = cmsBuildGamma(nullptr, 2.2);
  struct Profile {
    const char* name;
    std::vector<uint8_t> icc;
  } profiles[] = {
      {"Lab, L* linear, v2", vltest::grayLabProfile(linear, 2.1)},
      {"Lab, gamma 1.8, v4", vltest::grayLabProfile(gamma18, 4.3)},
      {"XYZ, gamma 2.2", vltest::saveProfile(cmsCreateGrayProfile(cmsD50_xyY(), gamma22))},
  };
  cmsFreeToneCurve(linear);
  cmsFreeToneCurve(gamma18);
  cmsFreeToneCurve(gamma22);
  TempDir dir;
  for (const Profile& p : profiles) {
    const std::vector<cmsCIELab> want = grayLabs(p.icc, true);
    ASSERT_EQ(want.size(), 256u) << p.name;
    for (const char* format : {"png", "tif", "jpg"}) {
      SCOPED_TRACE(std::string(p.name) + ", " + format);
      const std::string path = dir.file(std::string("g.") + format);
      vliotest::writeBytes(path, vliotest::imageWithChannels(format, 1, p.icc));
      const Loaded r = load(path, VLIIO_LOAD_WHOLE);
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.stderrText, "");
      ASSERT_GT(r.rec.iccSize, 0);
      const std::vector<cmsCIELab> got = grayLabs(std::vector<uint8_t>(r.rec.icc, r.rec.icc + r.rec.iccSize), false);
      ASSERT_EQ(got.size(), want.size());
      double worst = 0;
      for (size_t v = 0; v < want.size(); ++v) worst = std::max(worst, cmsDeltaE(&got[v], &want[v]));
      // The RGB profile holds luminance as a 16-bit curve that Little CMS
      // interpolates, and its colorants as 16.16 fixed-point numbers: about
      // a hundredth of a unit here, far below a visible step (0.05 leaves
      // room for that rounding; the fault this guards gave up to 32).
      EXPECT_LT(worst, 0.05);
    }
  }
}

// An Adobe RGB JPEG marked "uncalibrated" in EXIF stays so when written
// back; an sRGB profile is marked sRGB. Checked with OpenImageIO directly.
TEST(VlImageIOHostile, ExifColourSpaceFollowsTheProfileWritten) {
  TempDir dir;
  const std::string path = dir.file("adobergb_uncalibrated.jpg");
  vliotest::writeBytes(path, fileNamed(vliotest::hostileFiles(), "adobergb_uncalibrated.jpg").bytes);
  // The profile as the file holds it: Little CMS dates each profile it
  // makes to the second, so one made now may differ from the file's.
  const std::vector<uint8_t> adobe = vliotest::profileInFile(path);
  ASSERT_EQ(adobe.size(), vliotest::adobeRgbProfile().size());
  const std::vector<uint8_t> srgb = vltest::saveProfile(cmsCreate_sRGBProfile());
  struct Target {
    const char* name;
    const std::vector<uint8_t>* profile;  // the record's profile when saving
    int exif;
  } targets[] = {
      {"adobe.jpg", &adobe, 65535},
      {"adobe.tif", &adobe, 65535},
      {"srgb.jpg", &srgb, 1},
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    Loaded r = load(path, VLIIO_LOAD_WHOLE);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(size_t(r.rec.iccSize), adobe.size());
    ASSERT_EQ(0, std::memcmp(r.rec.icc, adobe.data(), adobe.size()));
    r.rec.icc = const_cast<uint8_t*>(t.profile->data());
    r.rec.iccSize = int32_t(t.profile->size());
    const std::string out = dir.file(t.name);
    ASSERT_NO_THROW(vlImageSave(out.c_str(), &r.rec, 0));
    auto in = OIIO::ImageInput::open(out);
    ASSERT_TRUE(in) << OIIO::geterror();
    EXPECT_EQ(in->spec().get_int_attribute("Exif:ColorSpace", -1), t.exif);
    const OIIO::ParamValue* icc = in->spec().find_attribute("ICCProfile");
    ASSERT_NE(icc, nullptr);
    EXPECT_EQ(icc->datasize(), t.profile->size());
  }
}

}  // namespace
