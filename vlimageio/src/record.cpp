#include "record.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "exchange/userfile.h"
#include "fileimage.h"

namespace vlio {

namespace {

// What the library keeps for each loaded image: the buffers it lent to the
// caller and what the record cannot carry, for a later save.
struct Loaded {
  std::unique_ptr<uint8_t[]> pixels;  // host-layout RGB rows
  std::vector<uint8_t> icc;
  int width = 0;
  int height = 0;
  int bits = 8;
  std::unique_ptr<uint8_t[]> alpha;  // file-range alpha samples, or null
  std::shared_ptr<const Metadata> meta;
  // A gray file: saved as gray with its own profile, as long as the record
  // still carries the profile it was lent (`icc`).
  bool gray = false;
  std::vector<uint8_t> grayIcc;
  // The file's orientation when the load turned the picture upright (a
  // save turns it back), else 1.
  int orientation = 1;
  const char* format = nullptr;  // FileImage::format of the file read
};

std::mutex gMutex;
std::map<const void*, Loaded>& loadedImages() {
  static std::map<const void*, Loaded> m;
  return m;
}

// Whether a file of the path's format holds the orientation a save writes
// back with the EXIF: a picture turned upright goes back to the stored
// layout there, and stays upright in one that holds no metadata (a PPM).
bool holdsOrientation(const std::string& path) {
  const std::string ext = extensionOf(path);
  return ext == "tif" || ext == "tiff" || ext == "png" || ext == "jpg" || ext == "jpeg";
}

// The format a save to this path writes, by its extension ("TIFF", "PNG",
// "JPEG", "PNM" as FileImage::format names them); null for any other
// extension: the library writes only the formats it documents.
const char* writtenFormat(const std::string& path) {
  const std::string ext = extensionOf(path);
  if (ext == "tif" || ext == "tiff") return "TIFF";
  if (ext == "png") return "PNG";
  if (ext == "jpg" || ext == "jpeg") return "JPEG";
  if (isPpmExtension(ext)) return "PNM";
  return nullptr;
}

const void* bufferOf(const ImageIoRecord* rec) {
  return rec->bitsPerChannel == 8 ? static_cast<const void*>(rec->data8) : static_cast<const void*>(rec->data16);
}

FileImage decode(const std::string& path, Backend backend) {
#ifdef VLIIO_HAVE_OIIO
  if (backend == Backend::Default) {
    // Binary PPM goes through our own codec, which reads 16-bit samples
    // exactly; other PNM variants are left to OpenImageIO.
    if (isPpmExtension(extensionOf(path))) {
      try {
        return loadPpm(path);
      } catch (const Error&) {
      }
    }
    return loadOiio(path);
  }
#endif
  (void)backend;
  return loadPpm(path);
}

// One line on standard error for each remark.
void printWarnings(const std::string& path, const std::string& warning) {
  for (size_t from = 0, to = 0; from < warning.size(); from = to + 1) {
    to = std::min(warning.find('\n', from), warning.size());
    std::fprintf(stderr, "vlImageIO: warning: \"%s\": %s.\n", path.c_str(),
                 warning.substr(from, to - from).c_str());
  }
}

std::vector<uint8_t> encode(FileImage& img, const std::string& path, Backend backend) {
  // PPM is always written by our own codec: OpenImageIO's writer stores a
  // 16-bit image with 8-bit samples, which would lose every host value. A
  // PPM holds no profile and is read as sRGB, so the colours are converted.
  // It holds RGB only, so a gray image stays as the record gives it.
  if (isPpmExtension(extensionOf(path))) {
    convertToSrgb(img);
    return encodePpm(img);
  }
#ifdef VLIIO_HAVE_OIIO
  // OpenImageIO would write whatever else it knows (a GIF of 256 colours
  // from a photograph of thousands): only the documented formats are.
  if (backend == Backend::Default && writtenFormat(path)) {
    if (img.gray) foldToGray(img);
    std::string warning;
    std::vector<uint8_t> bytes = encodeOiio(img, path, warning);
    img.warning = warning;
    return bytes;
  }
#endif
  (void)backend;
#ifdef VLIIO_HAVE_OIIO
  if (backend == Backend::Default) throw Error("unsupported file type \"." + extensionOf(path) + "\"");
#endif
  throw Error("unsupported file type \"." + extensionOf(path) + "\" (this build writes PPM only)");
}

}  // namespace

void foldToGray(FileImage& img) {
  if (!img.gray || (img.channels != 3 && img.channels != 4)) return;
  const bool alpha = img.channels == 4;
  FileImage gray;
  gray.width = img.width;
  gray.height = img.height;
  gray.bits = img.bits;
  gray.channels = alpha ? 2 : 1;
  allocateSamples(gray);
  const size_t pixels = size_t(img.width) * size_t(img.height);
  // Integer weights that add up to 1000, so R = G = B = v gives v exactly.
  auto luminance = [](uint32_t r, uint32_t g, uint32_t b) { return (299 * r + 587 * g + 114 * b + 500) / 1000; };
  if (img.bits == 8) {
    const uint8_t* s = img.samples.get();
    uint8_t* d = gray.samples.get();
    for (size_t p = 0; p < pixels; ++p, s += img.channels, d += gray.channels) {
      d[0] = uint8_t(luminance(s[0], s[1], s[2]));
      if (alpha) d[1] = s[3];
    }
  } else {
    const uint16_t* s = reinterpret_cast<const uint16_t*>(img.samples.get());
    uint16_t* d = reinterpret_cast<uint16_t*>(gray.samples.get());
    for (size_t p = 0; p < pixels; ++p, s += img.channels, d += gray.channels) {
      d[0] = uint16_t(luminance(s[0], s[1], s[2]));
      if (alpha) d[1] = s[3];
    }
  }
  img.samples = std::move(gray.samples);
  img.channels = gray.channels;
  img.icc = img.grayIcc;
}

void loadRecord(const std::string& path, ImageIoRecord* rec, int flags, Backend backend) {
  FileImage img = decode(path, backend);
  if ((flags & VLIIO_LOAD_WHOLE) && img.dropped) throw Error("saving it back would lose data: " + img.droppedText);

  Loaded entry;
  if (flags & VLIIO_LOAD_UPRIGHT) {
    turnImage(img, img.orientation, true);
    entry.orientation = img.orientation;
  }
  entry.width = img.width;
  entry.height = img.height;
  entry.bits = img.bits;
  entry.icc = std::move(img.icc);
  entry.meta = img.meta;
  entry.gray = img.gray;
  entry.grayIcc = std::move(img.grayIcc);
  entry.format = img.format;
  const size_t pixels = size_t(img.width) * size_t(img.height);
  const size_t sb = img.sampleBytes();
  if (img.channels == 3) {
    entry.pixels = std::move(img.samples);  // already RGB rows
  } else {
    try {
      entry.pixels.reset(new uint8_t[pixels * 3 * sb]);
      entry.alpha.reset(new uint8_t[pixels * sb]);
    } catch (const std::bad_alloc&) {
      throw Error("not enough memory for the image");
    }
    for (size_t p = 0; p < pixels; ++p) {
      const uint8_t* s = img.samples.get() + p * 4 * sb;
      std::memcpy(entry.pixels.get() + p * 3 * sb, s, 3 * sb);
      std::memcpy(entry.alpha.get() + p * sb, s + 3 * sb, sb);
    }
  }
  if (img.bits == 16) {
    uint16_t* v = reinterpret_cast<uint16_t*>(entry.pixels.get());
    for (size_t i = 0; i < pixels * 3; ++i) v[i] = fileToHost16(v[i]);
  }

  std::lock_guard<std::mutex> lock(gMutex);
  auto& images = loadedImages();
  // A record handed back with buffers of an earlier load gives them up now.
  images.erase(bufferOf(rec));
  ImageIoRecord r{};
  if (img.bits == 8) {
    r.data8 = entry.pixels.get();
  } else {
    r.data16 = reinterpret_cast<uint16_t*>(entry.pixels.get());
  }
  r.rowBytes = int32_t(size_t(img.width) * 3 * sb);
  r.width = img.width;
  r.height = img.height;
  r.icc = entry.icc.empty() ? nullptr : entry.icc.data();
  r.iccSize = int32_t(entry.icc.size());
  r.bitsPerChannel = img.bits;
  r.dropped = int32_t(img.dropped | img.held | (entry.alpha ? VLIIO_HAS_ALPHA : 0u));
  const void* key = entry.pixels.get();
  images.emplace(key, std::move(entry));
  *rec = r;
  printWarnings(path, img.warning);
}

namespace {

// The file a save of rec to path writes, encoded in memory; `warning` gets
// the remarks for standard error. Throws Error.
std::vector<uint8_t> encodeForSave(const std::string& path, const ImageIoRecord* rec, Backend backend,
                                   int flags, std::string& warning) {
  const bool checkOnly = (flags & VLIIO_SAVE_CHECK) != 0;
  FileImage img;
  img.bits = rec->bitsPerChannel == 8 ? 8 : 16;
  img.width = rec->width;
  img.height = rec->height;
  const void* buffer = bufferOf(rec);
  if (!buffer) throw Error("the record holds no pixel buffer");
  if (rec->width <= 0 || rec->height <= 0) throw Error("the record has no pixels");
  const int64_t rowNeed = int64_t(rec->width) * 3 * int64_t(img.sampleBytes());
  if (rec->rowBytes < rowNeed) throw Error("the record's rowBytes is smaller than a row of pixels");
  if (rec->iccSize > 0 && !rec->icc) throw Error("the record gives a profile size but no profile");

  // What the record cannot carry comes from the load that made the buffer,
  // as long as the record still describes that image.
  if (rec->iccSize > 0) img.icc.assign(rec->icc, rec->icc + rec->iccSize);
  const uint8_t* alpha = nullptr;
  int orientation = 1;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    auto& images = loadedImages();
    auto it = images.find(buffer);
    if (it != images.end() && it->second.width == img.width && it->second.height == img.height &&
        it->second.bits == img.bits) {
      img.meta = it->second.meta;
      alpha = it->second.alpha.get();
      orientation = it->second.orientation;
      // A gray file comes back gray unless the caller gave the pixels
      // another profile than the one the load lent, which then describes
      // RGB colours.
      if (it->second.gray && it->second.icc == img.icc) {
        img.gray = true;
        img.grayIcc = it->second.grayIcc;
      }
      const char* format = it->second.format;
      const char* written = writtenFormat(path);
      if ((flags & VLIIO_SAVE_SAME_FORMAT) && format && written && std::strcmp(format, written) != 0) {
        throw Error(std::string("it was read from a ") + format + " file, and a name ending in \"." +
                    extensionOf(path) + "\" is saved as " + written);
      }
    }
  }
  img.channels = alpha ? 4 : 3;
  if (checkOnly) {
#ifdef VLIIO_HAVE_OIIO
    if (backend == Backend::Default && !isPpmExtension(extensionOf(path)))
      checkFormatHolds(img.width, img.height, path);
#endif
    img.width = img.height = 1;
  }
  allocateSamples(img);

  const size_t sb = img.sampleBytes();
  const size_t w = size_t(img.width);
  for (int y = 0; y < img.height; ++y) {
    const uint8_t* row = static_cast<const uint8_t*>(buffer) + size_t(y) * size_t(rec->rowBytes);
    uint8_t* dst = img.samples.get() + size_t(y) * w * img.pixelBytes();
    for (size_t x = 0; x < w; ++x) {
      uint8_t* d = dst + x * img.pixelBytes();
      if (img.bits == 8) {
        std::memcpy(d, row + x * 3, 3);
      } else {
        uint16_t s[3];
        std::memcpy(s, row + x * 6, 6);
        for (uint16_t& v : s) v = hostToFile16(v);
        std::memcpy(d, s, 6);
      }
      if (alpha) std::memcpy(d + 3 * sb, alpha + (size_t(y) * w + x) * sb, sb);
    }
  }
  if (!checkOnly && holdsOrientation(path)) turnImage(img, orientation, false);
  std::vector<uint8_t> bytes = encode(img, path, backend);
  warning = img.warning;
  return bytes;
}

}  // namespace

void saveRecord(const std::string& path, const ImageIoRecord* rec, Backend backend, int flags) {
  std::string warning;
  const std::vector<uint8_t> bytes = encodeForSave(path, rec, backend, flags, warning);
  // A check encodes a one-pixel stand-in: its remarks are the save's to say.
  if (flags & VLIIO_SAVE_CHECK) return;
  try {
    // What the new file could not keep of the old one (its ACL) is said
    // with the encoder's remarks.
    for (const std::string& note :
         vl::replaceFileAt(AT_FDCWD, path, [&](int fd) { vl::writeAll(fd, bytes.data(), bytes.size()); }))
      warning += (warning.empty() ? "" : "\n") + note;
  } catch (const vl::FileWriteError& e) {
    throw Error(e.what());
  }
  printWarnings(path, warning);
}

void encodeRecordTo(int fd, const std::string& name, const ImageIoRecord* rec, int flags, Backend backend) {
  std::string warning;
  const std::vector<uint8_t> bytes =
      encodeForSave(name, rec, backend, flags & VLIIO_SAVE_SAME_FORMAT, warning);
  try {
    vl::writeAll(fd, bytes.data(), bytes.size());
  } catch (const vl::FileWriteError& e) {
    throw Error(e.what());
  }
  printWarnings(name, warning);
}

}  // namespace vlio
