// What the library reads from a file's own bytes before any decoder sees
// them: the format, the embedded colour profiles and what the header claims.
// Decoders parse an embedded profile while they open a file, some of them
// without checking its inner offsets; a damaged profile is therefore found
// here and removed from the bytes the decoder gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vlio {

enum class FileFormat { Unknown, Tiff, Png, Jpeg, Pnm };

// What is wrong with an ICC profile, or "" when a decoder can parse it
// safely and Little CMS can use it to show RGB or gray pixels: sizes and
// offsets of the header, tag table and text records inside the profile, the
// profile opened and a transform to sRGB made with Little CMS.
std::string profileProblem(const uint8_t* icc, size_t size);

// True for a sound RGB profile that shows colours as sRGB does.
bool profileIsSrgb(const std::vector<uint8_t>& icc);

// Whether a profile describes gray colours (its header's colour space).
bool profileIsGray(const std::vector<uint8_t>& icc);

// A sound gray profile as an RGB one that shows R = G = B as the gray
// profile shows that value: for a gray image that the library hands over as
// RGB. Empty when it cannot be made.
std::vector<uint8_t> grayProfileAsRgb(const std::vector<uint8_t>& icc);

// How a JPEG's image data is coded: each component's sampling factors and
// quantisation table number, the tables (64 values in natural order; empty
// for a number the file does not define), and whether it is progressive.
struct JpegComponent {
  int h = 1;
  int v = 1;
  int table = 0;
};
struct JpegCoding {
  std::vector<JpegComponent> components;
  std::vector<std::vector<uint16_t>> tables;
  bool progressive = false;
};

// A PNG chunk: its four-letter type and its data.
struct PngChunk {
  std::string type;
  std::vector<uint8_t> data;
  bool afterData = false;  // it follows the pixel data (IDAT)
};

// Inflates the zlib stream of `n` bytes at `z` into `out`, at most `limit`
// bytes; false when the stream is broken, cut short or inflates to more.
bool inflateLimited(const uint8_t* z, size_t n, size_t limit, std::vector<uint8_t>& out);

// The largest profile a PNG's iCCP chunk is read with (decompressed): one
// larger is no image's profile.
constexpr size_t kMaxPngProfile = size_t(16) << 20;

struct FileScan {
  FileFormat format = FileFormat::Unknown;
  // Non-empty when an embedded profile was damaged: the bytes no longer
  // hold it (the rest of the file is unchanged) and this says why.
  std::string droppedProfile;
  // The embedded profile's bytes as the file holds them, sound or not: the
  // JPEG markers joined in sequence, the PNG iCCP chunk decompressed, the
  // first TIFF directory's tag. Empty when there is none, when its markers
  // or chunk cannot be put together, or when a PNG holds several.
  std::vector<uint8_t> profile;
  // Size from the JPEG frame or PNG header; JPEG components, whether its
  // data is arithmetic coded, and its 8 x 8 blocks.
  int width = 0;
  int height = 0;
  int jpegComponents = 0;
  bool jpegArithmetic = false;
  uint64_t jpegBlocks = 0;  // 8 x 8 blocks of all components together
  // JPEG: the quality its quantisation tables were made with (1 to 100,
  // estimated), 0 when it cannot be told.
  int jpegQuality = 0;
  JpegCoding jpegCoding;
  // PNG: the chunks a save writes back as they were read (gAMA, cHRM, sRGB
  // and oFFs before the pixel data, the first of each kind), in file order.
  std::vector<PngChunk> pngChunks;
  // PNG: the metadata chunks (isPngMetadataChunk), whole, in file order.
  std::vector<PngChunk> pngMetadata;
  // PNG: bytes of the decompressed rows and of the compressed data.
  uint64_t pngRawBytes = 0;
  uint64_t pngDataBytes = 0;
  // PNG: the file ends inside a chunk, so it was cut short.
  bool pngCut = false;
};

// Scans the file's bytes (the whole file) and removes every damaged embedded
// profile from them; a TIFF's first directory gets the standard's value of
// each tag with a default that it lacks (BitsPerSample, SamplesPerPixel,
// Compression, FillOrder, PlanarConfiguration, SampleFormat). Throws Error
// for a format the library does not read, a TIFF without a
// PhotometricInterpretation tag (which has no default) and a PNM header that
// no image can have (maxval 0 or above 65535).
FileScan scanFile(std::vector<uint8_t>& bytes);

// A JPEG's bytes without its profile markers (APP2 "ICC_PROFILE").
std::vector<uint8_t> jpegWithoutProfile(const std::vector<uint8_t>& jpeg);

// The same scan of bytes that stay as they are, a damaged profile included
// (for a file about to be written).
FileScan scanFileAsIs(const std::vector<uint8_t>& bytes);

}  // namespace vlio
