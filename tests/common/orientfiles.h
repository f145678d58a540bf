// Photographs stored turned, made and read back with tools independent of
// the image library: ImageMagick turns an upright picture into the rows a
// file stores under an EXIF Orientation and reads a file's stored rows,
// exiftool writes and reads the tag.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>

#include "testtools.h"

namespace vltest {

// "" when exiftool and ImageMagick are there; otherwise what is missing,
// with the Debian packages to install.
inline std::string orientationToolsMissing() {
  return programMissing("exiftool", "libimage-exiftool-perl") + imageMagickMissing();
}

// ImageMagick's operation that turns the upright picture into the rows a
// file stores under `orientation` (a viewer undoes it).
inline std::string storeOperation(int orientation) {
  switch (orientation) {
    case 2:
      return "-flop";
    case 3:
      return "-rotate 180";
    case 4:
      return "-flip";
    case 5:
      return "-transpose";
    case 6:
      return "-rotate 270";
    case 7:
      return "-transverse";
    case 8:
      return "-rotate 90";
    default:
      return "";
  }
}

// The operation a viewer applies: stored rows to the upright picture.
inline std::string showOperation(int orientation) {
  return orientation == 6 ? "-rotate 90" : orientation == 8 ? "-rotate 270" : storeOperation(orientation);
}

// The upright picture in `upright` (any file ImageMagick reads) stored under
// `orientation` as `path` (the format of its extension; `extra` are more
// ImageMagick options, e.g. "-quality 95"), tagged with exiftool. True on
// success.
inline bool writeStored(const std::string& upright, int orientation, const std::string& path,
                        const std::string& extra = std::string()) {
  bool ok = false;
  shellOutput("convert " + shellQuoted(upright) + " " + storeOperation(orientation) + " " + extra +
                  " -strip " + shellQuoted(path),
              &ok);
  if (!ok) return false;
  shellOutput("exiftool -q -overwrite_original -Orientation#=" + std::to_string(orientation) + " " +
                  shellQuoted(path),
              &ok);
  return ok;
}

// The Orientation tag as exiftool reads it (0 when there is none).
inline int orientationTag(const std::string& path) {
  return std::atoi(shellOutput("exiftool -s3 -Orientation# " + shellQuoted(path)).c_str());
}

// A file's rows as ImageMagick reads them, after `operation`, as a binary
// PPM of `depth` bits (header and samples; empty when it cannot be read).
inline std::string pixelsOf(const std::string& path, int depth,
                            const std::string& operation = std::string()) {
  return shellOutput("convert " + shellQuoted(path) + " " + operation + " -depth " + std::to_string(depth) +
                     " ppm:-");
}

// The largest difference between two samples of two binary PPMs of the
// same header; -1 when the headers (sizes, depth) differ or one is empty.
inline int largestDifference(const std::string& a, const std::string& b) {
  auto headerEnd = [](const std::string& p) {
    size_t at = 0;
    for (int fields = 0; fields < 4 && at < p.size(); ++fields) {
      at = p.find_first_not_of(" \t\r\n", at);
      at = p.find_first_of(" \t\r\n", at);
    }
    return at == std::string::npos ? p.size() : at + 1;
  };
  const size_t ha = headerEnd(a), hb = headerEnd(b);
  if (a.empty() || a.compare(0, ha, b, 0, hb) != 0 || a.size() != b.size()) return -1;
  const bool wide = a.find("65535") < ha;
  int most = 0;
  for (size_t i = ha; i + (wide ? 1 : 0) < a.size(); i += wide ? 2 : 1) {
    const int va = wide ? (uint8_t(a[i]) << 8 | uint8_t(a[i + 1])) : uint8_t(a[i]);
    const int vb = wide ? (uint8_t(b[i]) << 8 | uint8_t(b[i + 1])) : uint8_t(b[i]);
    most = std::max(most, std::abs(va - vb));
  }
  return most;
}

}  // namespace vltest
