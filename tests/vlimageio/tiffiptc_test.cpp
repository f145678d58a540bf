// A TIFF holds its IPTC twice: in its IPTC tag (33723) and in its Photoshop
// resources (tag 34377, resource 0x0404). ImageMagick 6 cuts the tag short
// to a multiple of 4 bytes, which can end it inside a dataset's header or
// value, or just after a dataset. The copy that reads whole and holds the
// most wins, whichever place it is in; the other is written again from it,
// and a load names every copy found damaged or cut short. The sources are
// written with libtiff (the tag's type made LONG by hand, as ImageMagick
// writes it); the saved TIFF and JPEG are read back with exiftool, which
// reads each copy on its own, and exiv2.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testfiles.h"
#include "testtools.h"
#include "vlImageIO.h"

namespace {

using vliotest::TempDir;
using Bytes = std::vector<uint8_t>;

// An IPTC dataset of record 2 (0x1C, record, number, 16-bit size, text).
Bytes dataset(uint8_t number, const std::string& text) {
  const std::string bytes =
      std::string("\x1c\x02") + char(number) + char(text.size() >> 8) + char(text.size()) + text;
  return Bytes(bytes.begin(), bytes.end());
}

const Bytes kKeywords = dataset(25, "alpha");
const Bytes kByLine = dataset(80, "Ann Artist");
const Bytes kCaption = dataset(120, "A caption of the photograph");

// The first `n` bytes of the datasets joined (all of them when n is 0).
Bytes first(std::vector<Bytes> parts, size_t n = 0) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  if (n) out.resize(n);
  return out;
}

const std::set<std::string> kAll = {"Keywords=alpha", "By-line=Ann Artist",
                                    "Caption-Abstract=A caption of the photograph"};

struct Case {
  const char* name;
  Bytes tag;                   // the IPTC tag's bytes; empty: no tag
  bool longs;                  // the tag typed LONG (its size a multiple of 4), as ImageMagick writes it
  Bytes resource;              // the data of the IPTC resource; empty: no Photoshop resources
  std::set<std::string> kept;  // the datasets every copy of the saved files holds
  std::string note;            // what the load's warning says; "" for none
  // The saved TIFF's Photoshop resources are the source's byte for byte
  // (they read whole and hold the IPTC kept).
  bool resourceAsIs;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
  const Bytes whole = first({kKeywords, kByLine, kCaption});
  const std::string tagDamaged =
      "the file's IPTC tag is damaged (it ends inside a dataset's header); the IPTC of its Photoshop "
      "resources, which reads whole, is kept, and the tag is written from it";
  return {
      {"TagEndsInsideAHeader", first({kKeywords, kByLine}, kKeywords.size() + 3), false, whole, kAll,
       tagDamaged, true},
      // 12 bytes: the keyword and two bytes of the next header.
      {"TagCutToLongs", first({kKeywords, kByLine}, 12), true, whole, kAll, tagDamaged, true},
      {"TagEndsInsideAValue", first({kKeywords, kByLine}, kKeywords.size() + 9), false, whole, kAll,
       "the file's IPTC tag is damaged (its last dataset runs past its end); the IPTC of its Photoshop "
       "resources, which reads whole, is kept, and the tag is written from it",
       true},
      {"TagEndsAfterADataset", kKeywords, false, whole, kAll,
       "the file's IPTC tag is cut short (it holds the first 1 of the 3 datasets of its Photoshop "
       "resources); the IPTC of its Photoshop resources, which reads whole, is kept, and the tag is written "
       "from it",
       true},
      {"ResourceEndsInsideAHeader", whole, false, first({kKeywords, kByLine}, kKeywords.size() + 3), kAll,
       "the IPTC of the file's Photoshop resources is damaged (it ends inside a dataset's header); the IPTC "
       "of its IPTC tag, which reads whole, is kept, and the resources are written with it",
       false},
      {"BothWhole", whole, false, whole, kAll, "", true},
      {"TagAloneEndsInsideAHeader",
       first({kKeywords, kByLine}, kKeywords.size() + 3),
       false,
       {},
       {"Keywords=alpha"},
       "the file's IPTC metadata is damaged (it ends inside a dataset's header); the 1 dataset that can be "
       "read is kept, the rest is left out",
       false},
      {"BothDamaged",
       first({kKeywords, kByLine}, kKeywords.size() + 3),
       false,
       first({kKeywords, kByLine, kCaption}, kKeywords.size() + kByLine.size() + 2),
       {"Keywords=alpha", "By-line=Ann Artist"},
       "the file's IPTC is damaged in its IPTC tag (it ends inside a dataset's header) and in its Photoshop "
       "resources (it ends inside a dataset's header); the 2 datasets of its Photoshop resources that can be "
       "read are kept, the rest is left out",
       false},
  };
}

// The Photoshop resources holding `iptc` as their IPTC resource, after a
// resource of another kind (0x03ED, the resolution), which must stay.
Bytes photoshopBlock(const Bytes& iptc) {
  auto resource = [](uint16_t id, const Bytes& data) {
    const uint32_t n = uint32_t(data.size());
    Bytes r = {'8',
               'B',
               'I',
               'M',
               uint8_t(id >> 8),
               uint8_t(id),
               0,
               0,
               uint8_t(n >> 24),
               uint8_t(n >> 16),
               uint8_t(n >> 8),
               uint8_t(n)};
    r.insert(r.end(), data.begin(), data.end());
    if (n % 2) r.push_back(0);
    return r;
  };
  // 72 dpi across and down (16.16 fixed-point numbers, inches).
  const Bytes resolution = {0, 0x48, 0, 0, 0, 1, 0, 1, 0, 0x48, 0, 0, 0, 1, 0, 1};
  return first({resource(0x03ED, resolution), resource(0x0404, iptc)});
}

// A 16 x 8 RGB TIFF (little-endian) with the case's tags.
void writeSource(const std::string& path, const Case& c) {
  TIFF* t = TIFFOpen(path.c_str(), "wl");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 16);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 8);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
  if (!c.tag.empty()) TIFFSetField(t, TIFFTAG_RICHTIFFIPTC, uint32_t(c.tag.size()), c.tag.data());
  const Bytes block = photoshopBlock(c.resource);
  if (!c.resource.empty()) TIFFSetField(t, TIFFTAG_PHOTOSHOP, uint32_t(block.size()), block.data());
  Bytes row(16 * 3);
  for (uint32_t y = 0; y < 8; ++y) {
    for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 5 + y * 9);
    ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
  }
  TIFFClose(t);
  if (!c.longs) return;
  // The IPTC tag's entry as ImageMagick writes it: type LONG, counted in
  // 4-byte units.
  ASSERT_EQ(c.tag.size() % 4, 0u);
  Bytes f = vliotest::readBytes(path);
  const size_t ifd = f[4] | f[5] << 8 | f[6] << 16 | size_t(f[7]) << 24;
  const size_t n = f[ifd] | f[ifd + 1] << 8;
  bool found = false;
  for (size_t i = 0; i < n; ++i) {
    uint8_t* e = &f[ifd + 2 + 12 * i];
    if ((e[0] | e[1] << 8) != 33723) continue;
    e[2] = 4;
    e[4] = uint8_t(c.tag.size() / 4);
    found = true;
  }
  ASSERT_TRUE(found);
  vliotest::writeBytes(path, f);
}

using vliotest::toolOutput;

// The IPTC datasets exiftool reads from each copy, by its group ("IPTC" for
// the first copy, "IPTC2" for the second), as "Name=value".
std::map<std::string, std::set<std::string>> iptcCopies(const std::string& path) {
  std::map<std::string, std::set<std::string>> out;
  std::istringstream lines(toolOutput("exiftool -a -G1 -s -s -IPTC:Keywords -IPTC:By-line -IPTC:Caption-Abstract " +
                                   vltest::shellQuoted(path),
                               "libimage-exiftool-perl"));
  for (std::string line; std::getline(lines, line);) {
    const size_t close = line.find("] "), colon = line.find(": ");
    if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos) continue;
    out[line.substr(1, close - 1)].insert(line.substr(close + 2, colon - close - 2) + "=" +
                                          line.substr(colon + 2));
  }
  return out;
}

class TiffIptc : public testing::TestWithParam<Case> {};

TEST_P(TiffIptc, FullerCopyWinsAndDamageIsNamed) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string src = dir.file("src.tif");
  writeSource(src, c);
  vliotest::Loaded r = vliotest::load(src, 0);
  ASSERT_EQ(r.error, "");
  if (c.note.empty()) {
    EXPECT_EQ(r.stderrText, "");
  } else {
    EXPECT_NE(r.stderrText.find(c.note), std::string::npos) << r.stderrText;
  }
  EXPECT_TRUE(r.rec.dropped & VLIIO_HAS_IPTC);

  // The TIFF holds the copies the source held, each whole; the JPEG its one.
  const size_t copies = (c.tag.empty() ? 0 : 1) + (c.resource.empty() ? 0 : 1);
  for (const char* ext : {"tif", "jpg"}) {
    SCOPED_TRACE(ext);
    const std::string out = dir.file(std::string("out.") + ext);
    testing::internal::CaptureStderr();
    try {
      vlImageSave(out.c_str(), &r.rec, 0);
    } catch (const char* text) {
      ADD_FAILURE() << text;
    }
    testing::internal::GetCapturedStderr();
    const auto read = iptcCopies(out);
    const bool tiff = std::string(ext) == "tif";
    ASSERT_EQ(read.size(), tiff ? copies : 1);
    for (const auto& [group, datasets] : read) EXPECT_EQ(datasets, c.kept) << group;
    // Exiv2 reads a TIFF's IPTC tag first, a JPEG's Photoshop segment.
    const std::string exiv2 = toolOutput("exiv2 -pi " + vltest::shellQuoted(out), "exiv2");
    EXPECT_EQ(exiv2.find("Iptc.Application2.Byline ") != std::string::npos,
              c.kept.count("By-line=Ann Artist") == 1)
        << exiv2;
    if (tiff && c.resourceAsIs) {
      TIFF* t = TIFFOpen(out.c_str(), "r");
      ASSERT_NE(t, nullptr);
      uint32_t n = 0;
      const uint8_t* data = nullptr;
      ASSERT_EQ(TIFFGetField(t, TIFFTAG_PHOTOSHOP, &n, &data), 1);
      EXPECT_EQ(Bytes(data, data + n), photoshopBlock(c.resource));
      TIFFClose(t);
    }
    // The other resource stays.
    if (!c.resource.empty()) {
      EXPECT_EQ(
          toolOutput("exiftool -s3 -Photoshop:XResolution " + vltest::shellQuoted(out), "libimage-exiftool-perl"),
          "72\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(VlImageIO, TiffIptc, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
