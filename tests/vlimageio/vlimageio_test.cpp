// libvlImageIO through its two exports, checked against files written and
// read with OpenImageIO directly and profiles made with lcms2.
#include "hostilefiles.h"
#include "iccprofiles.h"
#include "testfiles.h"
#include "vlImageIO.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <type_traits>

// Sanitizer builds: OpenImageIO 2.4's PNG reader builds an error text and
// then libpng longjmps past the string's destructor on truncated files, a
// small leak inside that library. The full unwinder lets the suppression see
// the library's frame.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:PNGInput::PngReadCallback\n"; }

namespace {

using vliotest::TempDir;

// Samples of a file in the file's range, read as 16-bit (8-bit files keep
// their values) with OpenImageIO directly.
struct FileSamples {
  OIIO::ImageSpec spec;
  std::vector<uint16_t> v;
};

FileSamples readDirect(const std::string& path) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in) throw std::runtime_error("cannot open " + path);
  FileSamples f;
  f.spec = in->spec();
  f.v.resize(size_t(f.spec.image_pixels()) * size_t(f.spec.nchannels));
  const bool eight = f.spec.format == OIIO::TypeDesc::UINT8;
  if (eight) {
    std::vector<uint8_t> b(f.v.size());
    in->read_image(0, 0, 0, f.spec.nchannels, OIIO::TypeDesc::UINT8, b.data());
    std::copy(b.begin(), b.end(), f.v.begin());
  } else {
    in->read_image(0, 0, 0, f.spec.nchannels, OIIO::TypeDesc::UINT16, f.v.data());
  }
  return f;
}

void writeDirect(const std::string& path, const OIIO::ImageSpec& spec, const void* data) {
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, spec)) << OIIO::geterror();
  ASSERT_TRUE(out->write_image(spec.format, data)) << out->geterror();
  out->close();
}

std::vector<uint8_t> iccOf(const OIIO::ImageSpec& spec) {
  const OIIO::ParamValue* p = spec.find_attribute("ICCProfile");
  if (!p) return {};
  const uint8_t* b = static_cast<const uint8_t*>(p->data());
  return std::vector<uint8_t>(b, b + p->datasize());
}

// A record over the caller's packed RGB rows, 8 or 16 bits by the sample
// type, without a profile.
template <class Sample>
ImageIoRecord packedRecord(std::vector<Sample>& px, int w, int h) {
  static_assert(std::is_same<Sample, uint8_t>::value || std::is_same<Sample, uint16_t>::value, "8 or 16 bits");
  ImageIoRecord rec{};
  if constexpr (sizeof(Sample) == 1) {
    rec.data8 = px.data();
  } else {
    rec.data16 = px.data();
  }
  rec.rowBytes = w * 3 * int(sizeof(Sample));
  rec.width = w;
  rec.height = h;
  rec.bitsPerChannel = 8 * int(sizeof(Sample));
  return rec;
}

// vlImageLoad / vlImageSave with the raised C string turned into a test
// failure (or returned, for the error cases).
std::string tryLoad(const std::string& path, ImageIoRecord& rec) {
  try {
    EXPECT_EQ(vlImageLoad(path.c_str(), &rec, nullptr, 0), 0);
  } catch (const char* text) {
    return text;
  }
  return "";
}

std::string trySave(const std::string& path, const ImageIoRecord& rec) {
  try {
    EXPECT_EQ(vlImageSave(path.c_str(), &rec, 0), 0);
  } catch (const char* text) {
    return text;
  }
  return "";
}

uint16_t hostSample(const ImageIoRecord& r, int x, int y, int c) {
  if (r.bitsPerChannel == 8) return r.data8[size_t(y) * size_t(r.rowBytes) + size_t(x) * 3 + size_t(c)];
  const auto* row = reinterpret_cast<const uint8_t*>(r.data16) + size_t(y) * size_t(r.rowBytes);
  return reinterpret_cast<const uint16_t*>(row)[x * 3 + c];
}

void setHostSample(ImageIoRecord& r, int x, int y, int c, uint16_t v) {
  if (r.bitsPerChannel == 8) {
    r.data8[size_t(y) * size_t(r.rowBytes) + size_t(x) * 3 + size_t(c)] = uint8_t(v);
    return;
  }
  auto* row = reinterpret_cast<uint8_t*>(r.data16) + size_t(y) * size_t(r.rowBytes);
  reinterpret_cast<uint16_t*>(row)[x * 3 + c] = v;
}

// The editor's two functions and the encoder that vlhost and the editor
// write a file with; nothing of the libraries linked in.
TEST(VlImageIO, ExportsExactlyItsThreeFunctions) {
  FILE* p = popen("nm -D --defined-only " VLIIO_LIBRARY_PATH, "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    char type = 0;
    char name[400];
    if (std::sscanf(line, "%*s %c %399s", &type, name) == 2) names.insert(name);
  }
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(names, (std::set<std::string>{"vlImageEncode", "vlImageLoad", "vlImageSave"}));
}

struct RoundTrip {
  const char* ext;
  int bits;
  bool alpha;
};

class VlImageIORoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// A source file with a profile, metadata and (optionally) alpha is loaded,
// edited in place and saved over itself; the file then holds the edited
// colours and still the source's alpha, profile and metadata.
TEST_P(VlImageIORoundTrip, KeepsProfileAlphaAndMetadata) {
  const RoundTrip c = GetParam();
  TempDir dir;
  const std::string path = dir.file(std::string("img.") + c.ext);
  const int w = 37, h = 11, nch = c.alpha ? 4 : 3;
  const int fileMax = c.bits == 8 ? 255 : 65535;
  std::mt19937 rng(7);
  std::vector<uint16_t> src(size_t(w) * h * nch);
  for (auto& v : src) v = uint16_t(rng() % (fileMax + 1));
  src[0] = 0;
  src[1] = uint16_t(fileMax);  // the ends of the range
  const std::vector<uint8_t> icc = vltest::saveProfile(cmsCreate_sRGBProfile());

  OIIO::ImageSpec spec(w, h, nch, c.bits == 8 ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::UINT16);
  spec.attribute("Artist", "Round Trip");
  spec.attribute("ImageDescription", "vlImageIO test image");
  spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(icc.size())), icc.data());
  if (c.alpha) {
    spec.alpha_channel = 3;
    spec.attribute("oiio:UnassociatedAlpha", 1);
  }
  std::vector<uint8_t> src8(src.begin(), src.end());
  writeDirect(path, spec, c.bits == 8 ? static_cast<const void*>(src8.data()) : src.data());

  ImageIoRecord rec{};
  ASSERT_EQ(tryLoad(path, rec), "");
  ASSERT_EQ(rec.width, w);
  ASSERT_EQ(rec.height, h);
  ASSERT_EQ(rec.bitsPerChannel, c.bits);
  ASSERT_EQ(rec.rowBytes, w * 3 * c.bits / 8);
  ASSERT_NE(c.bits == 8 ? static_cast<void*>(rec.data8) : static_cast<void*>(rec.data16), nullptr);
  EXPECT_EQ(c.bits == 8 ? static_cast<void*>(rec.data16) : static_cast<void*>(rec.data8), nullptr);
  ASSERT_EQ(rec.iccSize, int(icc.size()));
  EXPECT_EQ(0, std::memcmp(rec.icc, icc.data(), icc.size()));
  // Colours are exact (8 bits) or the rounded 0..32768 map of the file (16).
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int ch = 0; ch < 3; ++ch) {
        const uint16_t f = src[(size_t(y) * w + x) * nch + ch];
        ASSERT_EQ(hostSample(rec, x, y, ch), c.bits == 8 ? f : vliotest::refFileToHost(f))
            << x << "," << y << "," << ch;
      }
    }
  }

  // Edit in place the way the editor does, over the whole host range.
  const int hostMax = c.bits == 8 ? 255 : 32768;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int ch = 0; ch < 3; ++ch) {
        setHostSample(rec, x, y, ch, uint16_t((hostSample(rec, x, y, ch) * 7 + 13) % (hostMax + 1)));
      }
    }
  }
  setHostSample(rec, 0, 0, 0, uint16_t(hostMax));
  const ImageIoRecord before = rec;
  ASSERT_EQ(trySave(path, rec), "");
  EXPECT_EQ(0, std::memcmp(&before, &rec, sizeof rec)) << "the save changed the record";
  EXPECT_EQ(dir.entries().size(), 1u) << "a temporary file was left behind";

  const FileSamples out = readDirect(path);
  ASSERT_EQ(out.spec.width, w);
  ASSERT_EQ(out.spec.nchannels, nch);
  EXPECT_EQ(int(out.spec.format.size()) * 8, c.bits);
  EXPECT_EQ(iccOf(out.spec), icc);
  EXPECT_EQ(out.spec.get_string_attribute("Artist"), "Round Trip");
  EXPECT_EQ(out.spec.get_string_attribute("ImageDescription"), "vlImageIO test image");
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t p = (size_t(y) * w + x) * nch;
      for (int ch = 0; ch < 3; ++ch) {
        const uint16_t hv = hostSample(rec, x, y, ch);
        ASSERT_EQ(out.v[p + ch], c.bits == 8 ? hv : vliotest::refHostToFile(hv)) << x << "," << y << "," << ch;
      }
      if (c.alpha) {
        ASSERT_EQ(out.v[p + 3], src[p + 3]) << "alpha at " << x << "," << y;
      }
    }
  }

  // Loading the saved file gives back exactly the edited host values.
  ImageIoRecord again{};
  ASSERT_EQ(tryLoad(path, again), "");
  ASSERT_EQ(again.rowBytes, rec.rowBytes);
  const void* a = c.bits == 8 ? static_cast<const void*>(again.data8) : again.data16;
  const void* b = c.bits == 8 ? static_cast<const void*>(rec.data8) : rec.data16;
  EXPECT_EQ(0, std::memcmp(a, b, size_t(rec.rowBytes) * h));
}

INSTANTIATE_TEST_SUITE_P(Formats, VlImageIORoundTrip,
                         ::testing::Values(RoundTrip{"tif", 8, true}, RoundTrip{"tif", 16, true},
                                           RoundTrip{"png", 8, true}, RoundTrip{"png", 16, true},
                                           RoundTrip{"tiff", 8, false}, RoundTrip{"png", 16, false}),
                         [](const ::testing::TestParamInfo<RoundTrip>& i) {
                           return std::string(i.param.ext) + std::to_string(i.param.bits) +
                                  (i.param.alpha ? "_alpha" : "");
                         });

TEST(VlImageIO, EveryHostSixteenBitValueSurvivesSaveAndLoad) {
  const int w = 32769;
  std::vector<uint16_t> px(size_t(w) * 3);
  for (int x = 0; x < w; ++x) {
    px[size_t(x) * 3] = uint16_t(x);
    px[size_t(x) * 3 + 1] = uint16_t(32768 - x);
    px[size_t(x) * 3 + 2] = uint16_t((x * 3) % 32769);
  }
  ImageIoRecord rec = packedRecord(px, w, 1);
  TempDir dir;
  for (const char* name : {"all.png", "all.tif", "all.ppm"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(trySave(dir.file(name), rec), "");
    ImageIoRecord back{};
    ASSERT_EQ(tryLoad(dir.file(name), back), "");
    ASSERT_EQ(back.bitsPerChannel, 16);
    EXPECT_EQ(back.iccSize, 0);
    EXPECT_EQ(0, std::memcmp(back.data16, px.data(), px.size() * 2));
  }
}

// Gray and unusual depths arrive as RGB of 8 or 16 bits.
TEST(VlImageIO, ConvertsGrayAndOtherDepths) {
  struct Case {
    const char* name;
    int channels;
    OIIO::TypeDesc type;
    int bits;       // expected bitsPerChannel
    int tolerance;  // lossy JPEG: a few steps
  } cases[] = {
      {"gray8.png", 1, OIIO::TypeDesc::UINT8, 8, 0},
      {"gray16.tif", 1, OIIO::TypeDesc::UINT16, 16, 1},  // float to file to host: two roundings
      {"grayalpha8.png", 2, OIIO::TypeDesc::UINT8, 8, 0},
      {"float.tif", 3, OIIO::TypeDesc::FLOAT, 16, 1},
      {"gray.jpg", 1, OIIO::TypeDesc::UINT8, 8, 4},
      {"rgb.jpg", 3, OIIO::TypeDesc::UINT8, 8, 6},
  };
  TempDir dir;
  const int w = 16, h = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OIIO::ImageSpec spec(w, h, c.channels, c.type);
    if (c.channels == 2) spec.alpha_channel = 1;
    // A smooth ramp (JPEG keeps it well); the colour channels share it.
    std::vector<float> v(size_t(w) * h * c.channels);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int ch = 0; ch < c.channels; ++ch) {
          const bool alpha = ch == spec.alpha_channel;  // opaque: no premultiplying on write
          v[(size_t(y) * w + x) * c.channels + ch] = alpha ? 1.0f : (x + 2 * y) / 40.0f;
        }
    auto out = OIIO::ImageOutput::create(dir.file(c.name));
    ASSERT_TRUE(out && out->open(dir.file(c.name), spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, v.data()));
    out->close();

    ImageIoRecord rec{};
    ASSERT_EQ(tryLoad(dir.file(c.name), rec), "");
    ASSERT_EQ(rec.bitsPerChannel, c.bits);
    const double scale = c.bits == 8 ? 255.0 : 32768.0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const double want = (x + 2 * y) / 40.0 * scale;
        for (int ch = 0; ch < 3; ++ch) {
          ASSERT_NEAR(hostSample(rec, x, y, ch), want, c.tolerance + 0.5) << x << "," << y << "," << ch;
        }
      }
    }
  }
}

// A gray file comes back gray: the record holds its grays as R = G = B, and
// a save writes one channel again (two with alpha) with the file's own
// profile byte for byte, every gray as it was. A filter that leaves a tint
// is folded back to the luminance 0.299 R + 0.587 G + 0.114 B; a caller
// that gives the pixels another profile gets RGB with it.
TEST(VlImageIO, GrayFilesComeBackGray) {
  struct Case {
    const char* in;
    const char* out;
    int channels;  // 1 gray, 2 gray and alpha
    OIIO::TypeDesc type;
    bool profile;
    int tolerance;  // JPEG: a few steps
  } cases[] = {
      {"gray8.png", "out.png", 1, OIIO::TypeDesc::UINT8, true, 0},
      {"gray16.png", "out.png", 1, OIIO::TypeDesc::UINT16, true, 0},
      {"gray8.tif", "out.tif", 1, OIIO::TypeDesc::UINT8, true, 0},
      {"gray16.tif", "out.tif", 1, OIIO::TypeDesc::UINT16, true, 0},
      {"gray16_plain.tif", "out.tif", 1, OIIO::TypeDesc::UINT16, false, 0},
      {"grayalpha8.png", "out.png", 2, OIIO::TypeDesc::UINT8, true, 0},
      {"gray8.jpg", "out.jpg", 1, OIIO::TypeDesc::UINT8, true, 3},
      {"gray8_plain.jpg", "out.jpg", 1, OIIO::TypeDesc::UINT8, false, 3},
      {"gray16.tif", "out.png", 1, OIIO::TypeDesc::UINT16, true, 0},
      {"gray8.png", "out.jpg", 1, OIIO::TypeDesc::UINT8, true, 3},
  };
  const std::vector<uint8_t> grayIcc = vliotest::grayProfile();
  const int w = 23, h = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " to " + c.out);
    TempDir dir;
    const bool eight = c.type == OIIO::TypeDesc::UINT8;
    OIIO::ImageSpec spec(w, h, c.channels, c.type);
    if (c.channels == 2) {
      spec.alpha_channel = 1;
      spec.attribute("oiio:UnassociatedAlpha", 1);  // written as given, not divided by alpha
    }
    if (c.profile) spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(grayIcc.size())), grayIcc.data());
    // A smooth ramp on values a 16-bit host sample holds exactly; alpha varies.
    std::vector<uint16_t> v(size_t(w) * h * size_t(c.channels));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < c.channels; ++k) {
          const int step = k == 0 ? x * 9 + y * 4 : 255 - x * 3;
          v[(size_t(y) * w + size_t(x)) * size_t(c.channels) + size_t(k)] =
              eight ? uint16_t(step) : vliotest::refHostToFile(step * 128);
        }
    std::vector<uint8_t> v8(v.begin(), v.end());
    writeDirect(dir.file(c.in), spec, eight ? static_cast<const void*>(v8.data()) : v.data());

    ImageIoRecord rec{};
    ASSERT_EQ(tryLoad(dir.file(c.in), rec), "");
    ASSERT_EQ(rec.bitsPerChannel, eight ? 8 : 16);
    ASSERT_EQ(rec.iccSize > 0, c.profile);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_TRUE(hostSample(rec, x, y, 0) == hostSample(rec, x, y, 1) &&
                    hostSample(rec, x, y, 1) == hostSample(rec, x, y, 2))
            << x << "," << y;
    const bool lossless = c.tolerance == 0;
    // A tint the filter left on one pixel.
    const uint16_t tint[3] = {100, 110, 120};
    const int unit = eight ? 1 : 128;
    if (lossless) {
      for (int k = 0; k < 3; ++k) setHostSample(rec, 4, 3, k, uint16_t(tint[k] * unit));
    }
    ASSERT_EQ(trySave(dir.file(c.out), rec), "");

    const FileSamples back = readDirect(dir.file(c.out));
    ASSERT_EQ(back.spec.nchannels, vlio::extensionOf(c.out) == "jpg" ? 1 : c.channels);
    EXPECT_EQ(vliotest::profileInFile(dir.file(c.out)), c.profile ? grayIcc : std::vector<uint8_t>());
    int wrong = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int k = 0; k < back.spec.nchannels; ++k) {
          int want = v[(size_t(y) * w + size_t(x)) * size_t(c.channels) + size_t(k)];
          // 16-bit source written to 8 bits (JPEG): the host value scaled.
          if (!eight && back.spec.format == OIIO::TypeDesc::UINT8) want = int(std::lround(want / 257.0));
          if (lossless && x == 4 && y == 3 && k == 0) {
            // The luminance of the tint in the file's range, rounded.
            double f[3];
            for (int i = 0; i < 3; ++i) f[i] = eight ? tint[i] : vliotest::refHostToFile(tint[i] * 128);
            want = int(std::lround(0.299 * f[0] + 0.587 * f[1] + 0.114 * f[2]));
          }
          const int got = back.v[(size_t(y) * w + size_t(x)) * size_t(back.spec.nchannels) + size_t(k)];
          if (std::abs(got - want) > c.tolerance && ++wrong <= 5)
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << k << ": " << got << " not " << want;
        }
      }
    }
    EXPECT_EQ(wrong, 0);

    // Another profile given to the pixels: they are RGB in it.
    const std::vector<uint8_t> rgbIcc = vliotest::adobeRgbProfile();
    rec.icc = const_cast<uint8_t*>(rgbIcc.data());
    rec.iccSize = int(rgbIcc.size());
    ASSERT_EQ(trySave(dir.file(std::string("rgb_") + c.out), rec), "");
    EXPECT_EQ(readDirect(dir.file(std::string("rgb_") + c.out)).spec.nchannels,
              vlio::extensionOf(c.out) == "jpg" ? 3 : c.channels + 2);
    EXPECT_EQ(vliotest::profileInFile(dir.file(std::string("rgb_") + c.out)), rgbIcc);
  }
}

TEST(VlImageIO, JpegKeepsItsProfileAndTakesSixteenBitRecords) {
  TempDir dir;
  const std::vector<uint8_t> icc = vltest::saveProfile(cmsCreate_sRGBProfile());
  const int w = 24, h = 24;
  std::vector<uint16_t> px(size_t(w) * h * 3, 16384);  // mid gray in host range
  ImageIoRecord rec = packedRecord(px, w, h);
  rec.icc = const_cast<uint8_t*>(icc.data());
  rec.iccSize = int(icc.size());
  ASSERT_EQ(trySave(dir.file("a.jpeg"), rec), "");
  ImageIoRecord back{};
  ASSERT_EQ(tryLoad(dir.file("a.jpeg"), back), "");
  ASSERT_EQ(back.bitsPerChannel, 8);  // JPEG holds 8 bits
  ASSERT_EQ(back.iccSize, int(icc.size()));
  EXPECT_EQ(0, std::memcmp(back.icc, icc.data(), icc.size()));
  EXPECT_NEAR(back.data8[0], 128, 1);  // 16384 / 32768 of 255, JPEG keeps flat areas
}

TEST(VlImageIO, FailedSaveLeavesTheOriginalIntact) {
  TempDir dir;
  std::vector<uint8_t> px(3 * 4 * 4, 100);
  ImageIoRecord rec = packedRecord(px, 4, 4);
  ImageIoRecord noPixels = rec;
  noPixels.width = 0;
  const std::vector<uint8_t> original = {'o', 'r', 'i', 'g', 'i', 'n', 'a', 'l'};
  vliotest::writeBytes(dir.file("plain"), original);
  mkdir(dir.file("sub").c_str(), 0700);
  mkdir(dir.file("folder.png").c_str(), 0700);

  struct Case {
    const char* name;
    std::string target;
    const ImageIoRecord* rec;
    const char* message;
    bool hasOriginal;  // an existing file that must survive
  } cases[] = {
      {"unknown extension", dir.file("keep.xyz"), &rec, "unsupported file type", true},
      {"no extension", dir.file("plain"), &rec, "unsupported file type", true},
      {"folder missing", dir.file("missing/x.png"), &rec, "temporary file", false},
      {"folder is a file", dir.file("plain/x.png"), &rec, "temporary file", false},
      {"target is a folder", dir.file("folder.png"), &rec, "not a regular file", false},
      {"empty record", dir.file("keep.png"), &noPixels, "no pixels", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hasOriginal) vliotest::writeBytes(c.target, original);
    const auto entriesBefore = dir.entries().size();
    const std::string err = trySave(c.target, *c.rec);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find(c.target), std::string::npos) << "the message names the file: " << err;
    if (c.hasOriginal) {
      EXPECT_EQ(vliotest::readBytes(c.target), original);
    }
    EXPECT_EQ(dir.entries().size(), entriesBefore) << "a temporary file was left behind";
  }
  EXPECT_EQ(vliotest::readBytes(dir.file("plain")), original);
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder.png")));

  if (geteuid() != 0) {  // the superuser writes into any folder
    const std::string locked = dir.file("sub/keep.png");
    vliotest::writeBytes(locked, original);
    chmod(dir.file("sub").c_str(), 0500);
    EXPECT_NE(trySave(locked, rec).find("temporary file"), std::string::npos);
    chmod(dir.file("sub").c_str(), 0700);
    EXPECT_EQ(vliotest::readBytes(locked), original);
  }
}

TEST(VlImageIO, SaveKeepsThePermissionsOfTheFileItReplaces) {
  TempDir dir;
  std::vector<uint8_t> px(3, 7);
  ImageIoRecord rec = packedRecord(px, 1, 1);
  ASSERT_EQ(trySave(dir.file("p.png"), rec), "");
  chmod(dir.file("p.png").c_str(), 0640);
  ASSERT_EQ(trySave(dir.file("p.png"), rec), "");
  struct stat st;
  ASSERT_EQ(stat(dir.file("p.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(VlImageIO, DamagedFilesGiveAClearError) {
  TempDir dir;
  // Valid files to cut short.
  std::vector<uint8_t> px(size_t(64) * 64 * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 31 % 251);
  ImageIoRecord rec = packedRecord(px, 64, 64);
  for (const char* n : {"ok.png", "ok.tif", "ok.jpg"}) ASSERT_EQ(trySave(dir.file(n), rec), "");
  const auto png = vliotest::readBytes(dir.file("ok.png"));
  const auto tif = vliotest::readBytes(dir.file("ok.tif"));
  const auto jpg = vliotest::readBytes(dir.file("ok.jpg"));

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty.png", {}},
      {"empty.tif", {}},
      {"empty.ppm", {}},
      {"garbage.png", std::vector<uint8_t>(500, 0x5A)},
      {"garbage.tif", std::vector<uint8_t>(500, 0x5A)},
      {"half.png", std::vector<uint8_t>(png.begin(), png.begin() + png.size() / 2)},
      {"header-only.png", std::vector<uint8_t>(png.begin(), png.begin() + 40)},
      // Cut inside the header of the end chunk.
      {"cut-header.png", std::vector<uint8_t>(png.begin(), png.end() - 6)},
      {"half.tif", std::vector<uint8_t>(tif.begin(), tif.begin() + tif.size() / 2)},
      {"header-only.tif", std::vector<uint8_t>(tif.begin(), tif.begin() + 8)},
      {"half.jpg", std::vector<uint8_t>(jpg.begin(), jpg.begin() + jpg.size() / 2)},
      {"header-only.jpg", std::vector<uint8_t>(jpg.begin(), jpg.begin() + 20)},
      // A 40-byte file whose header claims 100000 x 100000 16-bit pixels
      // (60 GB): refused before anything that size is allocated.
      {"huge.ppm", [] {
         const std::string f = "P6\n100000 100000\n65535\n" + std::string(16, '\1');
         return std::vector<uint8_t>(f.begin(), f.end());
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vliotest::writeBytes(dir.file(c.name), c.bytes);
    ImageIoRecord r{};
    const std::string err = tryLoad(dir.file(c.name), r);
    EXPECT_NE(err.find("Cannot load image file \"" + dir.file(c.name) + "\": "), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << "one line: " << err;
    if (std::string(c.name) == "huge.ppm") EXPECT_NE(err.find("too large"), std::string::npos) << err;
    // Said as it is, not as a format the library does not read.
    if (c.bytes.empty()) {
      EXPECT_NE(err.find("\": the file is empty"), std::string::npos) << err;
    }
    // A PNG cut short is refused by its own reason before the decoder meets
    // the end of the file.
    for (const char* cut : {"half.png", "cut-header.png"}) {
      if (std::string(c.name) == cut) EXPECT_NE(err.find("cut short"), std::string::npos) << err;
    }
    EXPECT_EQ(r.data8, nullptr);
  }
  ImageIoRecord r{};
  EXPECT_NE(tryLoad(dir.file("does-not-exist.png"), r), "");
}

TEST(VlImageIO, NullArgumentsRaiseTexts) {
  ImageIoRecord rec{};
  EXPECT_NE(tryLoad("", rec), "");
  try {
    vlImageLoad(nullptr, &rec, nullptr, 0);
    ADD_FAILURE();
  } catch (const char* text) {
    EXPECT_NE(std::string(text).find("no file path"), std::string::npos) << text;
  }
  try {
    vlImageSave("/tmp/x.png", nullptr, 0);
    ADD_FAILURE();
  } catch (const char* text) {
    EXPECT_NE(std::string(text).find("no image record"), std::string::npos) << text;
  }
}

}  // namespace
