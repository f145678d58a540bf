// A PNG's text chunks and the comments between PNG and JPEG: a damaged text
// chunk loses only itself, a comment reads back as the same text whatever
// its encoding, and a comment longer than a JPEG comment marker is split
// with a note. The sources are made by exiftool and wrjpgcom (damaged
// chunks put in by hand), the files saved read back with exiftool,
// pngcheck and rdjpgcom, and by walking their chunks and markers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "hostilefiles.h"
#include "testfiles.h"
#include "testtools.h"
#include "vlImageIO.h"

namespace {

using vliotest::TempDir;

// The Debian package of each program these tests run.
std::string packageOf(const std::string& program) {
  if (program == "exiftool") return "libimage-exiftool-perl";
  if (program == "pngcheck") return "pngcheck";
  return "libjpeg-turbo-progs";  // rdjpgcom, wrjpgcom
}

// Standard output of `program args`; the test fails when it fails (naming
// the package to install when the program is missing), unless `ok` takes
// the outcome.
std::string run(const std::string& program, const std::string& args, bool* ok = nullptr) {
  bool succeeded = false;
  const std::string out = vltest::shellOutput(program + " " + args, &succeeded);
  const std::string missing = vltest::programMissing(program, packageOf(program));
  if (!missing.empty()) ADD_FAILURE() << missing;
  if (ok) {
    *ok = succeeded;
  } else if (!succeeded) {
    ADD_FAILURE() << program << " " << args << " failed";
  }
  return out;
}

std::string quoted(const std::string& s) { return vltest::shellQuoted(s); }

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A tag as exiftool reads it: the value alone, converted to UTF-8 as
// exiftool shows it.
std::string exiftool(const std::string& path, const std::string& tag) {
  return trimmed(run("exiftool", "-s3 -" + tag + " " + quoted(path)));
}

using Chunk = vliotest::PngChunk;
using vliotest::pngChunks;
using vliotest::bytesOf;
using vliotest::zlibOf;


std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The PNG with the chunk put in before its pixel data.
std::vector<uint8_t> withChunk(const std::vector<uint8_t>& png, const Chunk& c) {
  size_t pos = 8;
  while (pos + 12 <= png.size() && std::string(png.begin() + std::ptrdiff_t(pos + 4),
                                               png.begin() + std::ptrdiff_t(pos + 8)) != "IDAT") {
    pos +=
        12 + (size_t(png[pos]) << 24 | size_t(png[pos + 1]) << 16 | size_t(png[pos + 2]) << 8 | png[pos + 3]);
  }
  std::vector<uint8_t> chunk;
  const uint32_t n = uint32_t(c.data.size());
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(uint8_t(n >> s));
  chunk.insert(chunk.end(), c.type.begin(), c.type.end());
  chunk.insert(chunk.end(), c.data.begin(), c.data.end());
  const uint32_t crc = uint32_t(crc32(0, chunk.data() + 4, uInt(chunk.size() - 4)));
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(uint8_t(crc >> s));
  std::vector<uint8_t> out = png;
  out.insert(out.begin() + std::ptrdiff_t(std::min(pos, png.size())), chunk.begin(), chunk.end());
  return out;
}

// The texts of a JPEG's comment markers, in file order.
std::vector<std::string> jpegComments(const std::vector<uint8_t>& f) {
  std::vector<std::string> out;
  size_t pos = 2;
  while (pos + 4 <= f.size() && f[pos] == 0xFF && f[pos + 1] != 0xDA) {
    const size_t len = size_t(f[pos + 2]) << 8 | f[pos + 3];
    if (len < 2 || pos + 2 + len > f.size()) break;
    if (f[pos + 1] == 0xFE)
      out.emplace_back(f.begin() + std::ptrdiff_t(pos + 4), f.begin() + std::ptrdiff_t(pos + 2 + len));
    pos += 2 + len;
  }
  return out;
}

// The chunk type of each "Comment" text pngcheck finds in a PNG, in file
// order; the file must pass pngcheck.
std::vector<std::string> pngcheckComments(const std::string& path) {
  bool ok = false;
  const std::string out = run("pngcheck", "-v " + quoted(path), &ok);
  EXPECT_TRUE(ok) << out;
  std::vector<std::string> types;
  std::istringstream lines(out);
  const std::string keyword = ", keyword: Comment";
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("chunk ");
    if (at != std::string::npos && line.size() > keyword.size() &&
        line.compare(line.size() - keyword.size(), keyword.size(), keyword) == 0)
      types.push_back(line.substr(at + 6, 4));
  }
  return types;
}

// A 16 x 8 image in the format with an Adobe RGB profile and no other
// metadata.
std::string plainSource(const TempDir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  vliotest::writeBytes(
      path, vliotest::imageWithChannels(name.substr(name.rfind('.') + 1), 3, vliotest::adobeRgbProfile()));
  return path;
}

struct Result {
  std::string error;     // raised, empty on success
  std::string warnings;  // printed on standard error
  int dropped = 0;       // a load's record's bits
};

Result loadAndSave(const std::string& src, const std::string& dst) {
  Result out;
  vliotest::Loaded r = vliotest::load(src, 0);
  out.error = r.error;
  out.warnings = r.stderrText;
  out.dropped = r.rec.dropped;
  if (!out.error.empty()) return out;
  testing::internal::CaptureStderr();
  try {
    vlImageSave(dst.c_str(), &r.rec, 0);
  } catch (const char* text) {
    out.error = text;
  }
  out.warnings += testing::internal::GetCapturedStderr();
  return out;
}

// A PNG whose XMP (a title) and IPTC (a city, two keywords) exiftool wrote,
// beside one damaged text chunk: the load names that chunk alone, a JPEG
// and a TIFF saved from the file get the title, city and keywords, and a
// PNG keeps the damaged chunk byte for byte beside the others.
TEST(VlImageIOPngText, DamagedTextChunkLosesOnlyItself) {
  std::vector<uint8_t> brokenZlib = zlibOf("A description that will not inflate");
  brokenZlib.resize(brokenZlib.size() - 6);
  const std::string compressedProblem = "its compressed text is broken or larger than 16 MB";
  const struct {
    const char* name;
    Chunk chunk;
    std::string warning;
  } cases[] = {
      {"a zTXt description cut short",
       {"zTXt", bytesOf(std::string("Description\0\0", 13)) + brokenZlib},
       "the file's \"Description\" text (its zTXt chunk) is kept only in a PNG saved from it, as it was (" +
           compressedProblem + ")"},
      {"a zTXt description of another compression method",
       {"zTXt", bytesOf(std::string("Description\0\1", 13)) + zlibOf("A description")},
       "the file's \"Description\" text (its zTXt chunk) is kept only in a PNG saved from it, as it was (" +
           compressedProblem + ")"},
      {"an iTXt author of another compression flag",
       {"iTXt", bytesOf(std::string("Author\0\2\0\0\0Ann", 14))},
       "the file's \"Author\" text (its iTXt chunk) is kept only in a PNG saved from it, as it was (the "
       "chunk is "
       "malformed)"},
      {"a tEXt chunk without its keyword's end",
       {"tEXt", bytesOf("Title and no end")},
       "a text of the file (its tEXt chunk) is kept only in a PNG saved from it, as it was (the chunk is "
       "malformed)"},
      {"a second XMP chunk cut short",
       {"iTXt", bytesOf(std::string("XML:com.adobe.xmp\0\1\0\0\0", 22)) + brokenZlib},
       "the file's \"XML:com.adobe.xmp\" text (its iTXt chunk) is kept only in a PNG saved from it, as it "
       "was (" +
           compressedProblem + ")"},
  };
  TempDir dir;
  const std::string tagged = plainSource(dir, "tagged.png");
  run("exiftool",
      "-q -overwrite_original -XMP-dc:Title='A title' -IPTC:City=Lyon -IPTC:Keywords=alpha "
      "-IPTC:Keywords=beta " +
          quoted(tagged));
  const std::vector<uint8_t> taggedBytes = vliotest::readBytes(tagged);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir.file("source.png");
    vliotest::writeBytes(src, withChunk(taggedBytes, c.chunk));
    for (const char* to : {"jpg", "tif", "png"}) {
      SCOPED_TRACE(to);
      const std::string dst = dir.file(std::string("target.") + to);
      const Result r = loadAndSave(src, dst);
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.warnings, "vlImageIO: warning: \"" + src + "\": " + c.warning + ".\n");
      // Kept only in a PNG, as the load says.
      EXPECT_EQ(unsigned(r.dropped) & VLIIO_HAS_PNG_TEXT, VLIIO_HAS_PNG_TEXT);
      EXPECT_EQ(run("exiftool", "-s -XMP-dc:Title -IPTC:City -IPTC:Keywords " + quoted(dst)),
                "Title                           : A title\n"
                "City                            : Lyon\n"
                "Keywords                        : alpha, beta\n");
      if (std::string(to) == "png") {
        const std::vector<Chunk> chunks = pngChunks(vliotest::readBytes(dst));
        EXPECT_EQ(
            std::count_if(chunks.begin(), chunks.end(),
                          [&c](const Chunk& k) { return k.type == c.chunk.type && k.data == c.chunk.data; }),
            1);
        // pngcheck finds the saved file as sound as the source: nothing
        // damaged besides the chunk kept as it was.
        bool srcOk = false, dstOk = false;
        const std::string srcCheck = run("pngcheck", "-v " + quoted(src), &srcOk);
        const std::string dstCheck = run("pngcheck", "-v " + quoted(dst), &dstOk);
        EXPECT_EQ(dstOk, srcOk) << srcCheck << dstCheck;
      }
    }
  }
}

// A comment reads back as the same text in a PNG written from it, and
// again after a JPEG written from that PNG, whatever its encoding: JPEG
// comments have none, and older cameras and tools write Latin-1, Windows
// programs Windows-1252. A PNG's tEXt chunk holds Latin-1, its iTXt chunk
// UTF-8. The sources are written by wrjpgcom and by hand (a PNG's tEXt
// chunk), the texts read back with exiftool (which shows them in UTF-8)
// and the chunks with pngcheck.
TEST(VlImageIOPngText, CommentReadsBackAsTheSameText) {
  const std::string cafe = "caf\xc3\xa9 cr\xc3\xa8me";  // café crème
  const struct {
    const char* name;
    const char* source;  // "jpg" or "png"
    std::string bytes;   // the source's comment
    std::string text;    // as exiftool shows it
    const char* type;    // the PNG chunk
  } cases[] = {
      {"Latin-1 in a JPEG", "jpg", "caf\xe9 cr\xe8me", cafe, "tEXt"},
      {"Windows-1252 in a JPEG", "jpg",
       "\x93"
       "caf\xe9\x94 \x96 5 \x80",
       "\xe2\x80\x9c"
       "caf\xc3\xa9\xe2\x80\x9d \xe2\x80\x93 5 \xe2\x82\xac",
       "iTXt"},
      {"UTF-8 in a JPEG", "jpg", cafe, cafe, "iTXt"},
      {"ASCII in a JPEG", "jpg", "plain words", "plain words", "tEXt"},
      // Latin-1 that looks like UTF-8 at first: a sequence cut short, an
      // overlong form.
      {"Latin-1 ending in a UTF-8 lead byte", "jpg", "caf\xc3", "caf\xc3\x83", "tEXt"},
      {"Latin-1 of an overlong UTF-8 form", "jpg", "\xc0\xaf dir", "\xc3\x80\xc2\xaf dir", "tEXt"},
      {"Latin-1 in a PNG", "png", "caf\xe9 cr\xe8me", cafe, "tEXt"},
  };
  TempDir dir;
  const std::string plainJpeg = plainSource(dir, "plain.jpg");
  const std::vector<uint8_t> plainPng = vliotest::readBytes(plainSource(dir, "plain.png"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir.file(std::string("source.") + c.source);
    if (std::string(c.source) == "jpg") {
      run("wrjpgcom", "-comment " + quoted(c.bytes) + " " + quoted(plainJpeg) + " > " + quoted(src));
      ASSERT_EQ(jpegComments(vliotest::readBytes(src)), std::vector<std::string>{c.bytes});
    } else {
      vliotest::writeBytes(
          src, withChunk(plainPng, {"tEXt", bytesOf(std::string("Comment", 8)) + bytesOf(c.bytes)}));
    }
    const std::string png = dir.file("first.png"), jpg = dir.file("then.jpg"), back = dir.file("back.png");
    for (const auto& step : {std::make_pair(src, png), std::make_pair(png, jpg), std::make_pair(jpg, back)}) {
      const Result r = loadAndSave(step.first, step.second);
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.warnings, "");
    }
    for (const std::string& written : {png, back}) {
      SCOPED_TRACE(written);
      EXPECT_EQ(exiftool(written, "PNG:Comment"), c.text);
      EXPECT_EQ(pngcheckComments(written), std::vector<std::string>{c.type});
    }
    // The JPEG holds the PNG chunk's text as it stands.
    EXPECT_EQ(run("rdjpgcom", "-raw " + quoted(jpg)),
              (std::string(c.type) == "iTXt" ? c.text : c.bytes) + "\n");
  }
}

// A comment longer than a JPEG comment marker holds (65533 bytes) goes
// into as many markers as it needs, in order, and the save says so: a PNG
// written from that JPEG gets each marker as a comment of its own. The
// source is written by exiftool, the JPEG read back with rdjpgcom and by
// walking its markers, the PNG with pngcheck.
TEST(VlImageIOPngText, CommentOverAMarkerIsSplitWithANote) {
  const struct {
    size_t size;
    size_t markers;
  } cases[] = {{65534, 2}, {100000, 2}, {200000, 4}};
  TempDir dir;
  const std::string plain = plainSource(dir, "plain.png");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text;
    for (size_t i = 0; text.size() < c.size; ++i) text += "word" + std::to_string(i) + ' ';
    text.resize(c.size);
    const std::string src = dir.file("source.png"), jpg = dir.file("target.jpg"), back = dir.file("back.png");
    vliotest::writeBytes(src, vliotest::readBytes(plain));
    const std::string textFile = dir.file("comment.txt");
    vliotest::writeBytes(textFile, bytesOf(text));
    run("exiftool", "-q -overwrite_original '-PNG:Comment<=" + textFile + "' " + quoted(src));
    const Result r = loadAndSave(src, jpg);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.warnings,
              "vlImageIO: warning: \"" + jpg + "\": the file's comment of " + std::to_string(c.size) +
                  " bytes is split into " + std::to_string(c.markers) +
                  " JPEG comment markers, which readers take for as many comments (a marker holds at "
                  "most 65533 bytes).\n");
    std::vector<std::string> parts;
    std::string listed;
    for (size_t at = 0; at < text.size(); at += 65533) {
      parts.push_back(text.substr(at, 65533));
      listed += parts.back() + "\n";
    }
    ASSERT_EQ(parts.size(), c.markers);
    EXPECT_EQ(jpegComments(vliotest::readBytes(jpg)), parts);
    EXPECT_EQ(run("rdjpgcom", "-raw " + quoted(jpg)), listed);
    const Result again = loadAndSave(jpg, back);
    ASSERT_EQ(again.error, "");
    EXPECT_EQ(again.warnings, "");
    EXPECT_EQ(pngcheckComments(back), std::vector<std::string>(c.markers, "tEXt"));
  }
}

}  // namespace
