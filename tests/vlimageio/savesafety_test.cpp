// What a save does in the target's folder: it creates one temporary file of
// its own (never one that a link planted there leads to), and nothing
// replaces the target before the encoded file has been checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "exchange/userfile.h"
#include "fileimage.h"
#include "hostilefiles.h"
#include "record.h"
#include "testfiles.h"
#include "vlImageIO.h"

namespace {

using vliotest::TempDir;

// A 16 x 8 8-bit RGB record over px, with the profile when one is given
// (both stay the caller's).
ImageIoRecord recordOf(std::vector<uint8_t>& px, const std::vector<uint8_t>& icc) {
  px.resize(16 * 8 * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7);
  ImageIoRecord rec{};
  rec.data8 = px.data();
  rec.rowBytes = 16 * 3;
  rec.width = 16;
  rec.height = 8;
  rec.bitsPerChannel = 8;
  rec.icc = icc.empty() ? nullptr : const_cast<uint8_t*>(icc.data());
  rec.iccSize = int32_t(icc.size());
  return rec;
}

// The names of the files created in a folder while it is watched.
class CreatedFiles {
 public:
  explicit CreatedFiles(const std::string& dir) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~CreatedFiles() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_CREATE) && e->len) out.push_back(e->name);
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// Every format is encoded in memory: the only file a save creates is its
// own temporary ".NAME.XXXXXX", renamed over NAME; nothing is created and
// then opened again by name.
TEST(VlImageIOSaveFolder, OnlyTheSavesOwnTemporaryIsCreated) {
  for (const char* name : {"out.tif", "out.tiff", "out.png", "out.jpg", "out.ppm"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    std::vector<uint8_t> px;
    const std::vector<uint8_t> icc = vliotest::adobeRgbProfile();
    const ImageIoRecord rec = recordOf(px, icc);
    CreatedFiles created(dir.path());
    ASSERT_TRUE(created.ok());
    ASSERT_NO_THROW(vlio::saveRecord(dir.file(name), &rec));
    const std::vector<std::string> names = created.names();
    ASSERT_EQ(names.size(), 1u) << names.front() << " and " << names.back();
    const std::string prefix = "." + std::string(name) + ".";
    EXPECT_EQ(names[0].compare(0, prefix.size(), prefix), 0) << names[0];
    EXPECT_EQ(names[0].size(), prefix.size() + 6) << names[0];
    EXPECT_EQ(dir.entries(), std::vector<std::string>{name});
  }
}

std::string firstTwoNames() {
  static int calls = 0;
  return ++calls % 2 ? "PLANTD" : "FREE00";
}

// A link planted at the name the temporary file would get is not followed
// (neither to an existing file nor to a new one): the save takes another
// name, the link and what it leads to stay as they were.
TEST(VlImageIOSaveFolder, LinkPlantedAtTheTemporaryNameIsNotFollowed) {
  TempDir dir, elsewhere;
  const std::string victim = elsewhere.file("private.txt");
  vliotest::writeBytes(victim, {'m', 'i', 'n', 'e'});
  struct Case {
    const char* name;
    std::string leadsTo;
  } cases[] = {{"to an existing file", victim}, {"to no file yet", elsewhere.file("new.txt")}};
  vl::setTemporarySuffixSource(firstTwoNames);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string planted = dir.file(".out.ppm.PLANTD");
    ASSERT_EQ(symlink(c.leadsTo.c_str(), planted.c_str()), 0);
    std::vector<uint8_t> px;
    const ImageIoRecord rec = recordOf(px, {});
    EXPECT_NO_THROW(vlio::saveRecord(dir.file("out.ppm"), &rec, vlio::Backend::Ppm));
    struct stat st;
    ASSERT_EQ(lstat(planted.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(vliotest::readBytes(victim), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
    EXPECT_NE(access(elsewhere.file("new.txt").c_str(), F_OK), 0) << "the link's target was created";
    EXPECT_EQ(vliotest::readBytes(dir.file("out.ppm")).size(),
              std::string("P6\n16 8\n255\n").size() + 16 * 8 * 3u);
    unlink(planted.c_str());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.ppm"});
  }
  vl::setTemporarySuffixSource(nullptr);
}

// Flips one byte in the middle of the profile inside the encoded file.
std::vector<uint8_t> gProfile;
void garbleProfile(std::vector<uint8_t>& bytes) {
  const auto at = std::search(bytes.begin(), bytes.end(), gProfile.begin() + 128, gProfile.end());
  if (at != bytes.end()) *(at + std::ptrdiff_t(gProfile.size() / 4)) ^= 0x5A;
}

// A file whose profile did not come out as given is not saved: the save
// itself runs the check on what the encoder wrote and refuses, and the
// file it would have replaced stays as it was.
TEST(VlImageIOSaveFolder, ProfileGarbledInTheEncodedFileRefusesTheSave) {
  gProfile = vliotest::adobeRgbProfile();
  for (const char* name : {"keep.tif", "keep.jpg"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::vector<uint8_t> original = {'o', 'l', 'd'};
    vliotest::writeBytes(dir.file(name), original);
    std::vector<uint8_t> px;
    const ImageIoRecord rec = recordOf(px, gProfile);
    vlio::setEncodedHook(garbleProfile);
    std::string error;
    try {
      vlio::saveRecord(dir.file(name), &rec);
    } catch (const vlio::Error& e) {
      error = e.what();
    }
    vlio::setEncodedHook(nullptr);
    EXPECT_NE(error.find("the image's colour profile did not come out whole"), std::string::npos) << error;
    EXPECT_EQ(vliotest::readBytes(dir.file(name)), original);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{name});
  }
}

std::string saveWith(const std::string& path, const ImageIoRecord& rec, int flags) {
  try {
    vlImageSave(path.c_str(), &rec, flags);
  } catch (const char* text) {
    return text;
  }
  return "";
}

// vlImageEncode writes the file a save to that name would write into the
// descriptor it is given, and touches no file of that name: the caller
// makes and renames the file. Its messages name the name given.
TEST(VlImageIOSaveFolder, EncodeWritesIntoTheDescriptorOnly) {
  for (const char* name : {"out.png", "out.tif", "out.jpg", "out.ppm"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    std::vector<uint8_t> px;
    const std::vector<uint8_t> icc = vliotest::adobeRgbProfile();
    const ImageIoRecord rec = recordOf(px, icc);
    ASSERT_EQ(vlImageSave(dir.file(name).c_str(), &rec, 0), 0);
    const int fd = open(dir.file("encoded").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string shown = dir.file(std::string("elsewhere/") + name);
    EXPECT_EQ(vlImageEncode(fd, shown.c_str(), &rec, 0), 0);
    close(fd);
    EXPECT_EQ(vliotest::readBytes(dir.file("encoded")), vliotest::readBytes(dir.file(name)));
    std::vector<std::string> entries = dir.entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"encoded", name}));
  }
  TempDir dir;
  std::vector<uint8_t> px;
  const ImageIoRecord rec = recordOf(px, {});
  std::string error;
  try {
    vlImageEncode(1, "shown/out.xyz", &rec, 0);
  } catch (const char* e) {
    error = e;
  }
  EXPECT_EQ(error, "Cannot save image file \"shown/out.xyz\": unsupported file type \".xyz\".");
}

// Only the formats the library documents are written: OpenImageIO would
// write a GIF (of at most 256 colours), an OpenEXR or a BMP by the name's
// extension, and a photograph saved over itself as a GIF would lose its
// colours. Nothing is made in the folder.
TEST(VlImageIOSaveFolder, UndocumentedFormatsAreNotWritten) {
  for (const char* name : {"photo.gif", "photo.GIF", "photo.bmp", "photo.exr", "photo.webp"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    std::vector<uint8_t> px;
    const ImageIoRecord rec = recordOf(px, {});
    std::string error;
    try {
      vlImageSave(dir.file(name).c_str(), &rec, 0);
    } catch (const char* e) {
      error = e;
    }
    const std::string ext = vlio::extensionOf(name);
    EXPECT_EQ(error,
              "Cannot save image file \"" + dir.file(name) + "\": unsupported file type \"." + ext + "\".");
    EXPECT_TRUE(dir.entries().empty());
  }
}

// VLIIO_SAVE_SAME_FORMAT: a buffer loaded from a file is saved only in the
// format the file was read in, whatever its name says; the text names both
// formats. Without the flag, and for a buffer not from a load, the name's
// extension decides alone.
TEST(VlImageIOSaveFormat, SameFormatFlagRefusesAnotherFormat) {
  struct Case {
    const char* content;  // the format of the bytes: "png", "tif", "jpg", "ppm"
    const char* name;     // the name they are read under and saved to
    const char* reason;   // null: the save goes ahead
  } cases[] = {
      {"png", "photo.png", nullptr},
      {"jpg", "photo.jpeg", nullptr},
      {"tif", "photo.TIFF", nullptr},
      {"ppm", "photo.pnm", nullptr},
      {"png", "photo.jpg", "it was read from a PNG file, and a name ending in \".jpg\" is saved as JPEG"},
      {"jpg", "photo.png", "it was read from a JPEG file, and a name ending in \".png\" is saved as PNG"},
      {"tif", "photo.png", "it was read from a TIFF file, and a name ending in \".png\" is saved as PNG"},
      {"ppm", "photo.tif", "it was read from a PNM file, and a name ending in \".tif\" is saved as TIFF"},
      {"png", "photo.ppm", "it was read from a PNG file, and a name ending in \".ppm\" is saved as PNM"},
  };
  const std::vector<uint8_t> icc = vliotest::adobeRgbProfile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(" holding ") + c.content);
    TempDir dir;
    const std::string path = dir.file(c.name);
    if (std::string(c.content) == "ppm") {
      std::vector<uint8_t> ppm = {'P', '6', '\n', '2', ' ', '1', '\n', '2', '5', '5', '\n', 1, 2, 3, 4, 5, 6};
      vliotest::writeBytes(path, ppm);
    } else {
      vliotest::writeBytes(path, vliotest::imageWithChannels(c.content, 3, icc));
    }
    vliotest::Loaded loaded = vliotest::load(path);
    ASSERT_EQ(loaded.error, "");
    const std::vector<uint8_t> before = vliotest::readBytes(path);
    const std::string refused = c.reason ? "Cannot save image file \"" + path + "\": " + c.reason + "." : "";
    EXPECT_EQ(saveWith(path, loaded.rec, VLIIO_SAVE_CHECK | VLIIO_SAVE_SAME_FORMAT), refused);
    EXPECT_EQ(vliotest::readBytes(path), before);
    const int fd = open(dir.file("encoded").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string encoded;
    try {
      vlImageEncode(fd, path.c_str(), &loaded.rec, VLIIO_SAVE_SAME_FORMAT);
    } catch (const char* e) {
      encoded = e;
    }
    close(fd);
    EXPECT_EQ(encoded, refused);
    EXPECT_EQ(saveWith(path, loaded.rec, VLIIO_SAVE_CHECK), "");
    // The same pixels in a buffer of the caller's own: no format to keep.
    std::vector<uint8_t> own(size_t(loaded.rec.rowBytes) * size_t(loaded.rec.height));
    ImageIoRecord mine = loaded.rec;
    mine.data8 = loaded.rec.bitsPerChannel == 8 ? own.data() : nullptr;
    mine.data16 = loaded.rec.bitsPerChannel == 8 ? nullptr : reinterpret_cast<uint16_t*>(own.data());
    EXPECT_EQ(saveWith(path, mine, VLIIO_SAVE_CHECK | VLIIO_SAVE_SAME_FORMAT), "");
  }
}

// VLIIO_SAVE_CHECK raises what the save would raise and writes nothing:
// more pixels a side than the format holds (which libjpeg would report by
// ending the process), a profile larger than a PNG holds, an unknown
// extension; a record the format holds passes the check.
TEST(VlImageIOSaveCheck, RaisesWhatTheSaveWouldAndWritesNothing) {
  std::vector<uint8_t> wide(size_t(65501) * 3 * 2, 40);
  ImageIoRecord wideRec{};
  wideRec.data16 = reinterpret_cast<uint16_t*>(wide.data());
  wideRec.rowBytes = 65501 * 6;
  wideRec.width = 65501;
  wideRec.height = 1;
  wideRec.bitsPerChannel = 16;
  std::vector<uint8_t> px;
  const std::vector<uint8_t> bigProfile(19600000, 0x20);
  const ImageIoRecord bigProfileRec = recordOf(px, bigProfile);
  std::vector<uint8_t> plainPx;
  const ImageIoRecord plain = recordOf(plainPx, {});
  struct Case {
    const char* name;
    const ImageIoRecord& rec;
    const char* reason;  // null: the save succeeds
  } cases[] = {
      {"wide.jpg", wideRec,
       "the image is too large for a JPEG file (65501 x 1 pixels; at most 65500 pixels a side)"},
      {"wide.png", wideRec, nullptr},
      {"big.png", bigProfileRec,
       "the colour profile is too large for a PNG file (19.6 MB; a PNG file holds at most 16 MiB)"},
      {"plain.xyz", plain, "unsupported file type \".xyz\""},
      {"plain.jpg", plain, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file(c.name);
    const std::string checked = saveWith(path, c.rec, VLIIO_SAVE_CHECK);
    EXPECT_TRUE(dir.entries().empty()) << "the check wrote a file";
    const std::string saved = saveWith(path, c.rec, 0);
    EXPECT_EQ(checked, saved);
    if (c.reason) {
      EXPECT_EQ(saved, "Cannot save image file \"" + path + "\": " + c.reason + ".");
    } else {
      EXPECT_EQ(saved, "");
    }
  }
}

}  // namespace
