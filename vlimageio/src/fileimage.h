// Decoded image files as the codecs hand them to the record layer, and the
// codec entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vlio {

// Every failure inside the library; the exports turn it into a C string.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a codec keeps of a file besides pixels and profile (metadata, format
// details); defined by the codec that made it, opaque to everything else.
struct Metadata;

// A decoded file: interleaved RGB or RGBA samples in the file's range
// (0..255 or 0..65535, machine byte order for 16 bits).
struct FileImage {
  int width = 0;
  int height = 0;
  int bits = 8;      // 8 or 16 per sample
  int channels = 3;  // 3: RGB, 4: RGB and alpha; on the way to a save also 1: gray, 2: gray and alpha
  std::unique_ptr<uint8_t[]> samples;
  std::vector<uint8_t> icc;  // embedded ICC profile, empty when none
  // A gray file, whose grays the samples hold as R = G = B and whose gray
  // profile `icc` holds as the RGB profile of the same grays: a save writes
  // it as gray again (foldToGray), with the file's own profile, grayIcc.
  bool gray = false;
  std::vector<uint8_t> grayIcc;
  std::shared_ptr<const Metadata> meta;
  // How the stored rows are shown, as the EXIF (or TIFF) Orientation tag
  // says: 1 as stored, 2 to 8 mirrored and/or turned (6: turned a quarter
  // clockwise to be shown). 1 for files without the tag.
  int orientation = 1;
  // The format of the file read, by its contents: "TIFF", "PNG", "JPEG" or
  // "PNM"; null for an image not read from a file.
  const char* format = nullptr;
  // What a save of this image cannot write back (VLIIO_DROPS_* bits of
  // vlImageIO.h), and the same in words: "the file has 3 pages (only the
  // first is kept)", several parts joined with "; ".
  unsigned dropped = 0;
  std::string droppedText;
  // What of the file some formats cannot hold (VLIIO_HAS_* bits besides
  // VLIIO_HAS_ALPHA): no loss of the load.
  unsigned held = 0;
  // Remarks for standard error once the load or save succeeds (a damaged
  // profile or unreadable metadata left out, metadata the saved format
  // cannot hold), one a line, or empty.
  std::string warning;

  size_t sampleBytes() const { return size_t(bits / 8); }
  size_t pixelBytes() const { return size_t(channels) * sampleBytes(); }
  size_t byteCount() const { return size_t(width) * size_t(height) * pixelBytes(); }
};

// Checks the sizes of a decoded image (positive, rows addressable with a
// 32-bit row stride even at 16 bits) and allocates `samples` uninitialised,
// so a huge claimed size in a short file touches no memory before the read
// fails. Throws Error.
void allocateSamples(FileImage& img);

// Bytes of memory the system can still give (MemAvailable), or the
// largest value when it cannot tell.
uint64_t availableMemory();

// Reads one decimal number of a PNM header at `pos`, after white space and
// '#' comments, and moves `pos` past it. Throws Error ("malformed <kind>
// header", or "<kind> header value out of range" above 2^31 - 1).
int64_t readPnmHeaderNumber(const std::vector<uint8_t>& f, size_t& pos, const char* kind);

// The bytes of the file at path. Only a regular file (or a link to one) is
// read: a FIFO, a device or a folder is refused at once ("not a regular
// file") without waiting for a writer, and a file larger than maxBytes
// before it is read; an empty file is refused ("the file is empty"). Throws
// Error.
std::vector<uint8_t> readRegularFile(const std::string& path, uint64_t maxBytes);

// Turns the samples (any channels and depth) between the stored layout
// of an image shown with `orientation` (1 to 8) and the upright picture:
// toUpright, the stored rows become the picture as shown; otherwise the
// picture goes back to the stored rows. Width and height swap for 5 to 8.
// Throws Error when there is no memory for the turned copy.
void turnImage(FileImage& img, int orientation, bool toUpright);

// Lower-case extension of a path without the dot ("" when none).
std::string extensionOf(const std::string& path);

// Turns the RGB samples of an image loaded from a gray file back into gray
// ones (channels 3 or 4 become 1 or 2) with the file's gray profile: the
// luminance Y = 0.299 R + 0.587 G + 0.114 B, rounded, which gives back
// every gray R = G = B as it was.
void foldToGray(FileImage& img);

// Binary PPM ("P6", maxval 255 or 65535; 16-bit samples big-endian in the
// file). Always compiled; the only format of a build without OpenImageIO.
bool isPpmExtension(const std::string& ext);
FileImage loadPpm(const std::string& path);
std::vector<uint8_t> encodePpm(const FileImage& img);  // alpha and profile dropped

// Converts the pixels from the image's profile to sRGB with Little CMS
// (relative colorimetric, black point compensation) and drops the profile,
// for a format that cannot hold one; nothing happens without a profile.
// Always compiled. Throws Error when the profile cannot be used.
void convertToSrgb(FileImage& img);

#ifdef VLIIO_HAVE_OIIO
// TIFF, PNG, JPEG and whatever else OpenImageIO reads; gray becomes RGB,
// depths up to 8 bits become 8, deeper ones 16.
FileImage loadOiio(const std::string& path);
// Encodes in the format of targetPath's extension, with the image's profile
// and, when present, the metadata it was loaded with; `warning` names what
// of that metadata the format cannot hold, one remark a line.
std::vector<uint8_t> encodeOiio(const FileImage& img, const std::string& targetPath, std::string& warning);
// Throws Error when the format of targetPath cannot hold an image of this
// size (a JPEG at most 65500 pixels a side, a PNG as the PNG library writes
// it at most 1000000), before anything is encoded.
void checkFormatHolds(int width, int height, const std::string& targetPath);
// Test seam: called with the bytes of every TIFF, PNG and JPEG encoded for a
// save, before they are checked and written (none when null, the default).
void setEncodedHook(void (*hook)(std::vector<uint8_t>& bytes));
#endif

}  // namespace vlio
