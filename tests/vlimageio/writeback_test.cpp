// A file loaded and saved back holds what the source held: colour profiles
// of any size, the PNG chunks that describe the colours (and no chunk of
// the image library's own), and the JPEG quality of the source. Files are
// checked with libjpeg, zlib and OpenImageIO directly.
#include "filepatch.h"
#include "hostilefiles.h"
#include "iccprofiles.h"
#include "testfiles.h"
#include "vlImageIO.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <zlib.h>

#include <cstdio>  // before jpeglib.h, which uses FILE

#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace {

using vliotest::Loaded;
using vliotest::TempDir;
using vliotest::load;

std::string save(const std::string& path, const ImageIoRecord& rec) {
  try {
    EXPECT_EQ(vlImageSave(path.c_str(), &rec, 0), 0);
  } catch (const char* text) {
    return text;
  }
  return "";
}

// 8-bit RGB pixels with smooth shading and fine texture, so that a JPEG of
// them has the sizes of a photograph's.
std::vector<uint8_t> photoLike(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 3);
  uint32_t noise = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        noise = noise * 1664525u + 1013904223u;
        const double shade =
            128 + 70 * std::sin(x / (9.0 + c)) * std::cos(y / (13.0 - c)) + int(noise >> 28) - 8;
        px[(size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(c)] =
            uint8_t(std::min(255.0, std::max(0.0, shade)));
      }
    }
  }
  return px;
}

// ---- JPEG through libjpeg ----

using QuantTable = std::array<uint16_t, 64>;

// The luminance and chrominance tables libjpeg makes for a quality.
std::array<QuantTable, 2> ijgTables(int quality) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  c.in_color_space = JCS_RGB;
  c.input_components = 3;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  std::array<QuantTable, 2> t;
  for (int i = 0; i < 2; ++i)
    std::copy(c.quant_tbl_ptrs[i]->quantval, c.quant_tbl_ptrs[i]->quantval + 64, t[size_t(i)].begin());
  jpeg_destroy_compress(&c);
  return t;
}

// How a test JPEG is coded: the IJG quality of its luminance table and of
// its chrominance table (as cjpeg -quality L,C makes them), and the
// luminance sampling factors (chrominance 1 x 1).
struct JpegSetup {
  int lumaQuality;
  int chromaQuality;
  int h;
  int v;
};

// A JPEG of the pixels coded as set up, with the profile when one is given.
std::vector<uint8_t> libjpegFile(const std::vector<uint8_t>& px, int w, int h, const JpegSetup& setup,
                                 const std::vector<uint8_t>& icc = {}) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  const int quality[2] = {setup.lumaQuality, setup.chromaQuality};
  for (int t = 0; t < 2; ++t) {
    const QuantTable table = ijgTables(quality[t])[size_t(t)];
    const std::vector<unsigned> basic(table.begin(), table.end());
    jpeg_add_quant_table(&c, t, basic.data(), 100, TRUE);
  }
  c.comp_info[0].h_samp_factor = setup.h;
  c.comp_info[0].v_samp_factor = setup.v;
  jpeg_start_compress(&c, TRUE);
  if (!icc.empty()) jpeg_write_icc_profile(&c, icc.data(), unsigned(icc.size()));
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(px.data() + size_t(c.next_scanline) * size_t(w) * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> bytes(mem, mem + size);
  std::free(mem);
  return bytes;
}

// The same at one IJG quality; 4:2:0 chroma or none subsampled.
std::vector<uint8_t> libjpegFile(const std::vector<uint8_t>& px, int w, int h, int quality, bool subsample,
                                 const std::vector<uint8_t>& icc = {}) {
  const int factor = subsample ? 2 : 1;
  return libjpegFile(px, w, h, JpegSetup{quality, quality, factor, factor}, icc);
}

struct JpegFacts {
  bool ok = false;
  std::vector<QuantTable> tables;             // of each component
  std::vector<std::pair<int, int>> sampling;  // horizontal, vertical of each component
  std::vector<uint8_t> icc;
  int iccMarkers = 0;
};

struct JpegErrors {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void jpegFail(j_common_ptr c) { longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1); }

// Runs in its own frame: nothing with a destructor lives across the jump.
bool readJpegHeader(jpeg_decompress_struct& c, JpegErrors& err, const std::vector<uint8_t>& f) {
  if (setjmp(err.jump)) return false;
  jpeg_mem_src(&c, f.data(), static_cast<unsigned long>(f.size()));
  jpeg_save_markers(&c, JPEG_APP0 + 2, 0xFFFF);
  return jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK;
}

JpegFacts jpegFacts(const std::vector<uint8_t>& f) {
  JpegFacts facts;
  jpeg_decompress_struct c;
  JpegErrors err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  jpeg_create_decompress(&c);
  if (readJpegHeader(c, err, f)) {
    facts.ok = true;
    for (int i = 0; i < c.num_components; ++i) {
      const JQUANT_TBL* t = c.quant_tbl_ptrs[c.comp_info[i].quant_tbl_no];
      QuantTable q{};
      if (t) std::copy(t->quantval, t->quantval + 64, q.begin());
      facts.tables.push_back(q);
      facts.sampling.emplace_back(c.comp_info[i].h_samp_factor, c.comp_info[i].v_samp_factor);
    }
    for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next)
      facts.iccMarkers += m->marker == JPEG_APP0 + 2;
    JOCTET* icc = nullptr;
    unsigned int n = 0;
    if (jpeg_read_icc_profile(&c, &icc, &n)) {
      facts.icc.assign(icc, icc + n);
      std::free(icc);
    }
  }
  jpeg_destroy_decompress(&c);
  return facts;
}

std::vector<uint8_t> profileReadByOiio(const std::string& path) {
  auto in = OIIO::ImageInput::open(path);
  if (!in) return {};
  const OIIO::ParamValue* p = in->spec().find_attribute("ICCProfile");
  if (!p) return {};
  const uint8_t* b = static_cast<const uint8_t*>(p->data());
  return std::vector<uint8_t>(b, b + p->datasize());
}

// ---- PNG through zlib ----

struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
  bool operator==(const Chunk& o) const { return type == o.type && data == o.data; }
  bool operator<(const Chunk& o) const { return type < o.type; }
};

void appendBe32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void appendChunk(std::vector<uint8_t>& png, const Chunk& c) {
  appendBe32(png, uint32_t(c.data.size()));
  std::vector<uint8_t> body(c.type.begin(), c.type.end());
  body.insert(body.end(), c.data.begin(), c.data.end());
  png.insert(png.end(), body.begin(), body.end());
  appendBe32(png, uint32_t(crc32(0, body.data(), uInt(body.size()))));
}

// A 16 x 8 RGB PNG of 8 bits with the given chunks between header and data.
std::vector<uint8_t> pngFile(const std::vector<Chunk>& chunks) {
  const int w = 16, h = 8;
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  appendBe32(ihdr, w);
  appendBe32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  appendChunk(png, {"IHDR", ihdr});
  for (const Chunk& c : chunks) appendChunk(png, c);
  const std::vector<uint8_t> px = photoLike(w, h);
  std::vector<uint8_t> raw;
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);  // no filter
    raw.insert(raw.end(), px.begin() + y * w * 3, px.begin() + (y + 1) * w * 3);
  }
  uLongf n = compressBound(uLong(raw.size()));
  std::vector<uint8_t> z(n);
  compress(z.data(), &n, raw.data(), uLong(raw.size()));
  z.resize(n);
  appendChunk(png, {"IDAT", z});
  appendChunk(png, {"IEND", {}});
  return png;
}

std::vector<Chunk> chunksOf(const std::vector<uint8_t>& png) {
  std::vector<Chunk> chunks;
  size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const size_t len = be32(&png[pos]);
    if (len > png.size() - pos - 12) break;
    chunks.push_back(
        {std::string(png.begin() + std::ptrdiff_t(pos + 4), png.begin() + std::ptrdiff_t(pos + 8)),
         std::vector<uint8_t>(png.begin() + std::ptrdiff_t(pos + 8),
                              png.begin() + std::ptrdiff_t(pos + 8 + len))});
    pos += 12 + len;
  }
  return chunks;
}

Chunk iccpChunk(const std::vector<uint8_t>& icc) {
  std::vector<uint8_t> data = {'p', 'r', 'o', 'f', 0, 0};
  uLongf n = compressBound(uLong(icc.size()));
  std::vector<uint8_t> z(n);
  compress(z.data(), &n, icc.data(), uLong(icc.size()));
  data.insert(data.end(), z.begin(), z.begin() + std::ptrdiff_t(n));
  return {"iCCP", data};
}

// The profile of an iCCP chunk (name, its end, method, zlib data).
std::vector<uint8_t> iccpProfile(const Chunk& c) {
  const auto nul = std::find(c.data.begin(), c.data.end(), 0);
  if (c.data.end() - nul < 2) return {};
  const uint8_t* z = &*(nul + 2);
  const uLong zn = uLong(c.data.end() - (nul + 2));
  std::vector<uint8_t> out(16u << 20);
  uLongf n = uLongf(out.size());
  if (uncompress(out.data(), &n, z, zn) != Z_OK) return {};
  out.resize(n);
  return out;
}

// ---- tests ----

// A profile of more than 20 JPEG markers comes back byte for byte in every
// format: saved from a record, and loaded from a JPEG that libjpeg wrote
// and saved back over it.
TEST(VlImageIOWriteBack, LargeProfileComesBackWhole) {
  const std::vector<uint8_t> icc = vltest::largeLutProfile();
  ASSERT_GT(icc.size(), 1300000u);
  const int w = 24, h = 16;
  std::vector<uint8_t> px = photoLike(w, h);
  ImageIoRecord rec{};
  rec.data8 = px.data();
  rec.rowBytes = w * 3;
  rec.width = w;
  rec.height = h;
  rec.bitsPerChannel = 8;
  rec.icc = const_cast<uint8_t*>(icc.data());
  rec.iccSize = int32_t(icc.size());
  TempDir dir;
  for (const char* name : {"big.jpg", "big.png", "big.tif"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    ASSERT_EQ(save(path, rec), "");
    const std::vector<uint8_t> back =
        std::string(name) == "big.jpg" ? jpegFacts(vliotest::readBytes(path)).icc : profileReadByOiio(path);
    ASSERT_EQ(back.size(), icc.size());
    EXPECT_TRUE(back == icc) << "differs from byte "
                             << std::mismatch(back.begin(), back.end(), icc.begin()).first - back.begin();
  }

  const std::string path = dir.file("source.jpg");
  vliotest::writeBytes(path, libjpegFile(px, w, h, 90, true, icc));
  Loaded r = load(path);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.stderrText, "");
  ASSERT_EQ(std::vector<uint8_t>(r.rec.icc, r.rec.icc + r.rec.iccSize), icc);
  ASSERT_EQ(save(path, r.rec), "");
  const JpegFacts out = jpegFacts(vliotest::readBytes(path));
  EXPECT_EQ(out.iccMarkers, 21);
  EXPECT_TRUE(out.icc == icc);
}

// A profile larger than the format holds (255 markers of a JPEG) or a
// reader takes from it (16 MiB of a PNG's iCCP chunk) fails the save with
// that reason; the file it would have replaced stays as it was.
TEST(VlImageIOWriteBack, ProfileTooLargeForTheFormatFailsTheSave) {
  std::vector<uint8_t> px = photoLike(8, 8);
  struct Case {
    const char* name;
    size_t profileBytes;
    std::vector<uint8_t> original;
    const char* reason;
  } cases[] = {
      {"keep.jpg", 255u * 65519u + 1, libjpegFile(px, 8, 8, 90, true),
       "the colour profile is too large for a JPEG file"},
      {"keep.png", 19600000, pngFile({}),
       "the colour profile is too large for a PNG file (19.6 MB; a PNG file holds at most 16 MiB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> icc(c.profileBytes, 0x20);
    ImageIoRecord rec{};
    rec.data8 = px.data();
    rec.rowBytes = 8 * 3;
    rec.width = rec.height = 8;
    rec.bitsPerChannel = 8;
    rec.icc = icc.data();
    rec.iccSize = int32_t(icc.size());
    TempDir dir;
    const std::string path = dir.file(c.name);
    vliotest::writeBytes(path, c.original);
    const std::string error = save(path, rec);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(vliotest::readBytes(path), c.original);
    EXPECT_EQ(dir.entries().size(), 1u) << "a temporary file was left behind";
  }
}

// The check after writing tells a file whose profile differs from the one
// given, however it differs.
TEST(VlImageIOWriteBack, WrittenProfileCheckFindsEveryDifference) {
  const std::vector<uint8_t> icc = vltest::largeLutProfile();
  const std::vector<uint8_t> other = vliotest::adobeRgbProfile();
  const std::vector<uint8_t> px = photoLike(16, 8);
  std::vector<uint8_t> jpeg = libjpegFile(px, 16, 8, 90, true);
  ASSERT_EQ(vlio::writtenProfileProblem(jpeg, {}), "");
  vlio::embedJpegProfile(jpeg, icc);
  ASSERT_EQ(jpegFacts(jpeg).icc, icc) << "libjpeg reads the markers back";
  // Each full marker takes 65537 bytes: its code, its length of 65535 and
  // the identifier with 65519 bytes of the profile.
  const size_t first =
      size_t(std::search(jpeg.begin(), jpeg.end(), icc.begin(), icc.begin() + 64) - jpeg.begin());
  ASSERT_LT(first, jpeg.size());
  std::vector<uint8_t> lastMarkerChanged = jpeg;
  lastMarkerChanged[first + 20 * 65537 + 100] ^= 0x55;  // byte 20 x 65519 + 100

  // A damaged profile is written as the record gives it; the check reads
  // it without taking it out.
  const std::vector<uint8_t> damaged = vliotest::profileWithFarText();
  std::vector<uint8_t> jpegDamaged = libjpegFile(px, 16, 8, 90, true);
  vlio::embedJpegProfile(jpegDamaged, damaged);

  const std::vector<uint8_t> png = pngFile({});
  std::vector<uint8_t> pngWithIcc = png;
  vlio::setPngColourChunks(pngWithIcc, {}, icc);

  struct Case {
    const char* name;
    const std::vector<uint8_t>* file;
    const std::vector<uint8_t>* icc;
    std::string problem;  // part of the text; empty: none
  } cases[] = {
      {"JPEG as given", &jpeg, &icc, ""},
      {"JPEG, last marker changed", &lastMarkerChanged, &icc, "differs from byte 1310480 on"},
      {"JPEG, another profile", &jpeg, &other,
       "holds " + std::to_string(icc.size()) + " bytes of the colour profile's " +
           std::to_string(other.size())},
      {"JPEG with a damaged profile as given", &jpegDamaged, &damaged, ""},
      {"PNG as given", &pngWithIcc, &icc, ""},
      {"PNG without profile", &png, &icc, "holds no colour profile"},
      {"PNG, profile where none belongs", &pngWithIcc, nullptr, "should hold none"},
  };
  const std::vector<uint8_t> none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string problem = vlio::writtenProfileProblem(*c.file, c.icc ? *c.icc : none);
    if (!c.problem.empty()) {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    } else {
      EXPECT_EQ(problem, "");
    }
  }
}

// The chunks that describe a PNG's colours come back as they were read, an
// iCCP chunk always with its profile (which then replaces an sRGB chunk);
// nothing else is added.
TEST(VlImageIOWriteBack, PngColourChunksComeBackAsRead) {
  const std::vector<uint8_t> adobe = vliotest::adobeRgbProfile();
  const std::vector<uint8_t> gray = vliotest::grayProfile();
  const Chunk gama = {"gAMA", {0, 0, 0xB1, 0x8F}};  // 1 / 2.2
  const Chunk chrm = {"cHRM", [] {
                        std::vector<uint8_t> d;
                        for (uint32_t v : {31270u, 32900u, 64000u, 33000u, 21000u, 71000u, 15000u, 6000u})
                          appendBe32(d, v);
                        return d;
                      }()};
  const Chunk srgb = {"sRGB", {0}};
  const Chunk offs = {"oFFs", {0, 0, 0, 5, 0, 0, 0, 7, 0}};
  struct Case {
    const char* name;
    std::vector<Chunk> in;
    const std::vector<uint8_t>* profile;  // the record's after loading, null: none
    std::vector<Chunk> out;               // besides IHDR, IDAT and IEND; an iCCP of the profile
    const char* warning;                  // part of the warning line, null: none
  } cases[] = {
      {"nothing", {}, nullptr, {}, nullptr},
      {"sRGB, then iCCP", {gama, srgb, iccpChunk(adobe)}, &adobe, {gama, iccpChunk(adobe)}, nullptr},
      {"iCCP, then sRGB", {iccpChunk(adobe), srgb}, &adobe, {iccpChunk(adobe)}, nullptr},
      {"iCCP with gAMA and cHRM",
       {gama, chrm, iccpChunk(adobe)},
       &adobe,
       {gama, chrm, iccpChunk(adobe)},
       nullptr},
      {"gAMA and cHRM", {gama, chrm}, nullptr, {gama, chrm}, nullptr},
      {"sRGB and gAMA", {srgb, gama}, nullptr, {srgb, gama}, nullptr},
      {"oFFs", {offs}, nullptr, {offs}, nullptr},
      {"gray iCCP on RGB",
       {gama, iccpChunk(gray)},
       nullptr,
       {gama},
       "describes gray colours of an RGB image"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("c.png");
    vliotest::writeBytes(path, pngFile(c.in));
    Loaded r = load(path);
    ASSERT_EQ(r.error, "");
    if (c.warning) {
      EXPECT_NE(r.stderrText.find(c.warning), std::string::npos) << r.stderrText;
    } else {
      EXPECT_EQ(r.stderrText, "");
    }
    EXPECT_EQ(std::vector<uint8_t>(r.rec.icc, r.rec.icc + r.rec.iccSize),
              c.profile ? *c.profile : std::vector<uint8_t>());
    ASSERT_EQ(save(path, r.rec), "");

    std::vector<Chunk> got;
    for (const Chunk& k : chunksOf(vliotest::readBytes(path))) {
      if (k.type != "IHDR" && k.type != "IDAT" && k.type != "IEND") got.push_back(k);
    }
    std::vector<Chunk> want = c.out;
    // An iCCP chunk's name and compression are the writer's: its profile
    // is compared.
    for (auto* list : {&got, &want}) {
      for (Chunk& k : *list) {
        if (k.type == "iCCP") k.data = iccpProfile(k);
      }
      std::stable_sort(list->begin(), list->end());
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, want[i].type);
      EXPECT_TRUE(got[i].data == want[i].data) << got[i].type;
    }
  }
}

// A JPEG is written with the tables its source was made with, each at its
// own quality, and with the source's sampling factors (4:4:0 and 4:2:2
// too); other sources at quality 95. The tables are compared with the ones
// libjpeg makes for each quality.
TEST(VlImageIOWriteBack, JpegKeepsItsSourceQuality) {
  const JpegSetup cases[] = {{50, 50, 2, 2},   {75, 75, 1, 1}, {90, 90, 2, 2}, {97, 97, 2, 2},
                             {100, 100, 1, 1}, {90, 70, 1, 2}, {70, 90, 2, 1}, {85, 40, 2, 2}};
  const int w = 64, h = 48;
  const std::vector<uint8_t> px = photoLike(w, h);
  TempDir dir;
  for (const JpegSetup& c : cases) {
    SCOPED_TRACE("quality " + std::to_string(c.lumaQuality) + "," + std::to_string(c.chromaQuality) +
                 ", luminance sampled " + std::to_string(c.h) + "x" + std::to_string(c.v));
    const std::string path = dir.file("q.jpg");
    vliotest::writeBytes(path, libjpegFile(px, w, h, c));
    const JpegFacts in = jpegFacts(vliotest::readBytes(path));
    ASSERT_TRUE(in.ok);
    Loaded r = load(path);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(save(path, r.rec), "");
    const JpegFacts out = jpegFacts(vliotest::readBytes(path));
    ASSERT_TRUE(out.ok);
    ASSERT_EQ(out.tables.size(), 3u);
    EXPECT_EQ(out.tables[0], ijgTables(c.lumaQuality)[0]);
    EXPECT_EQ(out.tables[1], ijgTables(c.chromaQuality)[1]);
    EXPECT_EQ(out.tables[2], ijgTables(c.chromaQuality)[1]);
    EXPECT_EQ(out.sampling, in.sampling);
    EXPECT_EQ(out.sampling[0], std::make_pair(c.h, c.v));
  }

  // A PNG source saved as JPEG.
  const std::string png = dir.file("p.png");
  vliotest::writeBytes(png, pngFile({}));
  Loaded r = load(png);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(save(dir.file("p.jpg"), r.rec), "");
  const JpegFacts out = jpegFacts(vliotest::readBytes(dir.file("p.jpg")));
  ASSERT_TRUE(out.ok);
  const auto want = ijgTables(95);
  EXPECT_EQ(out.tables[0], want[0]);
  EXPECT_EQ(out.tables[1], want[1]);
}

}  // namespace
