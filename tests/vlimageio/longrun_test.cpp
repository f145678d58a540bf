// A program that loads and saves many files in one process (the editor, a
// host program that uses Exiv2 itself) gets the warning of every damaged
// file, whatever set Exiv2's one message handler in between: another part
// of the program, or the library's code linked in a second time (this test
// program holds both the shared library and its static core). The handler
// found before a load or save is back after it.
#include "hostilefiles.h"
#include "record.h"
#include "testfiles.h"
#include "vlImageIO.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // Exiv2 0.27's std::auto_ptr
#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>
#include <functional>
#include <string>
#include <vector>

namespace {

using vliotest::TempDir;

// What another part of the program gets from Exiv2.
std::vector<std::string> gOthersMessages;
void othersHandler(int, const char* text) { gOthersMessages.push_back(text ? text : ""); }

// A camera's EXIF as a big-endian TIFF stream.
std::vector<uint8_t> exifStream() {
  Exiv2::ExifData e;
  e["Exif.Image.Make"] = "Vemtest";
  e["Exif.Image.Artist"] = "Ann Artist";
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::bigEndian, e);
  return std::vector<uint8_t>(blob.begin(), blob.end());
}

// A JPEG of 16 x 8 pixels with an Adobe RGB profile and the stream as its
// EXIF segment.
std::vector<uint8_t> jpegWithExif(const std::vector<uint8_t>& exif) {
  std::vector<uint8_t> jpeg = vliotest::imageWithChannels("jpg", 3, vliotest::adobeRgbProfile());
  std::vector<uint8_t> segment = {
      0xFF, 0xE1, uint8_t((exif.size() + 8) >> 8), uint8_t(exif.size() + 8), 'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), exif.begin(), exif.end());
  jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  return jpeg;
}

// The stream with a change made to its first directory: `change` gets the
// stream and where the directory starts.
std::vector<uint8_t> damaged(const std::function<void(std::vector<uint8_t>&, size_t)>& change) {
  std::vector<uint8_t> s = exifStream();
  change(s, Exiv2::getULong(&s[4], Exiv2::bigEndian));
  return s;
}

TEST(VlImageIOLongRun, EveryDamagedFileIsNamedWhateverSetExiv2sHandler) {
  Exiv2::XmpParser::initialize();
  struct Case {
    const char* name;
    std::vector<uint8_t> exif;
    const char* warning;
  } cases[] = {
      {"65535.jpg", damaged([](std::vector<uint8_t>& s, size_t ifd) {
         Exiv2::us2Data(&s[ifd], 0xFFFF, Exiv2::bigEndian);
       }),
       "the file's EXIF metadata is left out (it cannot be read: Directory Image with 65535 entries "
       "considered invalid; not read)"},
      {"count.jpg", damaged([](std::vector<uint8_t>& s, size_t ifd) {
         for (size_t i = 0; i < Exiv2::getUShort(&s[ifd], Exiv2::bigEndian); ++i) {
           if (Exiv2::getUShort(&s[ifd + 2 + 12 * i], Exiv2::bigEndian) == 0x013b)
             Exiv2::ul2Data(&s[ifd + 2 + 12 * i + 4], 0xFFFFFFF0u, Exiv2::bigEndian);
         }
       }),
       "the file's EXIF metadata is damaged; what cannot be read of it is left out (Directory Image, entry "
       "0x013b has invalid size 4294967280*1; skipping entry)"},
  };
  // Through the shared library, as the editor and vlhost load it, and
  // through the static core, as the fuzz harnesses and these tests call it.
  struct Copy {
    const char* name;
    std::function<void(const std::string&, ImageIoRecord*)> load;
    std::function<void(const std::string&, const ImageIoRecord*)> save;
  } copies[] = {
      {"shared library",
       [](const std::string& path, ImageIoRecord* rec) { vlImageLoad(path.c_str(), rec, nullptr, 0); },
       [](const std::string& path, const ImageIoRecord* rec) { vlImageSave(path.c_str(), rec, 0); }},
      {"static core", [](const std::string& path, ImageIoRecord* rec) { vlio::loadRecord(path, rec); },
       [](const std::string& path, const ImageIoRecord* rec) { vlio::saveRecord(path, rec); }},
  };
  TempDir dir;
  const Exiv2::LogMsg::Handler before = Exiv2::LogMsg::handler();
  Exiv2::LogMsg::setHandler(othersHandler);
  gOthersMessages.clear();
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const std::string src = dir.file(c.name);
      vliotest::writeBytes(src, jpegWithExif(c.exif));
      for (const Copy& copy : copies) {
        SCOPED_TRACE(std::string(c.name) + " through the " + copy.name + ", round " + std::to_string(round));
        ImageIoRecord rec{};
        testing::internal::CaptureStderr();
        try {
          copy.load(src, &rec);
        } catch (const char* text) {
          ADD_FAILURE() << text;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "vlImageIO: warning: \"" + src + "\": " + c.warning + ".\n");
        EXPECT_EQ(Exiv2::LogMsg::handler(), othersHandler);
        // A save of each kind between the loads, which writes with Exiv2.
        for (const char* ext : {"jpg", "tif", "png"}) {
          try {
            copy.save(dir.file(std::string("out.") + ext), &rec);
          } catch (const char* text) {
            ADD_FAILURE() << text;
          } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
          }
          EXPECT_EQ(Exiv2::LogMsg::handler(), othersHandler) << ext;
        }
      }
    }
  }
  EXPECT_EQ(gOthersMessages, std::vector<std::string>()) << "the library's reads are its own";
  Exiv2::LogMsg::setHandler(before);
}

}  // namespace
