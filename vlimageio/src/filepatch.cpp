/*
 * Writes colour data into bytes that an encoder has already produced. A JPEG gets the ICC profile
 * split over APP2 markers placed after its leading APP0/APP1 segments. A PNG is rebuilt as its
 * header, the kept colour chunks, an iCCP chunk, and then every other chunk of the original.
 * writtenProfileProblem rescans the finished bytes with scanFileAsIs and reports how the profile
 * found there differs from the intended one. The rewriting functions build a new buffer and swap
 * it in only at the end, so a throw leaves the input unchanged.
 */
#include "filepatch.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fileimage.h"

namespace vlio {

namespace {

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }
void appendBe16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void appendBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// The chunk kinds that setPngColourChunks strips from the encoder's output, because it writes its
// own in their place.
bool isColourChunk(const uint8_t* type) {
  for (const char* t : {"gAMA", "cHRM", "sRGB", "iCCP", "oFFs"}) {
    if (std::memcmp(type, t, 4) == 0) return true;
  }
  return false;
}

}  // namespace

void appendPngChunk(std::vector<uint8_t>& out, const std::string& type, const std::vector<uint8_t>& data) {
  appendBe32(out, uint32_t(data.size()));
  // The CRC covers the type and data but not the length, so it starts after the length field.
  const size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  appendBe32(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

void embedJpegProfile(std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& icc) {
  // A marker holds 65533 bytes after its length: the identifier
  // "ICC_PROFILE\0", its number and the count, then the profile's bytes.
  constexpr size_t kPerMarker = 65533 - 14;
  // Rounds up: a 100000-byte profile at 65519 bytes per marker needs (100000 + 65518) / 65519 = 2
  // markers.
  const size_t markers = (icc.size() + kPerMarker - 1) / kPerMarker;
  if (markers > 255) throw Error("the colour profile is too large for a JPEG file");
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) throw Error("the encoder wrote no JPEG file");
  size_t pos = 2;
  // A segment's length field counts itself but not the two marker bytes, hence the extra 2.
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF && (jpeg[pos + 1] == 0xE0 || jpeg[pos + 1] == 0xE1)) {
    pos += 2 + be16(&jpeg[pos + 2]);
  }
  // The skipped segments must end on another marker, not in the middle of data or past the end.
  if (pos + 2 > jpeg.size() || jpeg[pos] != 0xFF) throw Error("the encoder wrote a malformed JPEG file");
  std::vector<uint8_t> out;
  // 18 bytes per marker: marker 2, length 2, identifier 12, sequence number and count 2.
  out.reserve(jpeg.size() + icc.size() + markers * 18);
  out.insert(out.end(), jpeg.begin(), jpeg.begin() + std::ptrdiff_t(pos));
  for (size_t m = 0; m < markers; ++m) {
    const size_t from = m * kPerMarker;
    const size_t n = std::min(kPerMarker, icc.size() - from);
    out.push_back(0xFF);
    out.push_back(0xE2);
    appendBe16(out, 2 + 14 + n);
    static const char kId[12] = "ICC_PROFILE";
    out.insert(out.end(), kId, kId + 12);
    out.push_back(uint8_t(m + 1));
    out.push_back(uint8_t(markers));
    out.insert(out.end(), icc.begin() + std::ptrdiff_t(from), icc.begin() + std::ptrdiff_t(from + n));
  }
  out.insert(out.end(), jpeg.begin() + std::ptrdiff_t(pos), jpeg.end());
  jpeg.swap(out);
}

void setPngColourChunks(std::vector<uint8_t>& png, const std::vector<PngChunk>& kept,
                        const std::vector<uint8_t>& icc) {
  // Signature, then the header chunk of 13 bytes.
  if (png.size() < 33 || be32(&png[8]) != 13 || std::memcmp(&png[12], "IHDR", 4) != 0) {
    throw Error("the encoder wrote a malformed PNG file");
  }
  std::vector<uint8_t> out(png.begin(), png.begin() + 33);
  for (const PngChunk& c : kept) {
    if (!(c.type == "sRGB" && !icc.empty())) appendPngChunk(out, c.type, c.data);
  }
  // A larger profile would be written, but no reader (this library's
  // included) takes it from the file again.
  if (icc.size() > kMaxPngProfile) {
    char size[64];
    std::snprintf(size, sizeof size, "%.1f MB; a PNG file holds at most %zu MiB", double(icc.size()) / 1e6,
                  kMaxPngProfile >> 20);
    throw Error(std::string("the colour profile is too large for a PNG file (") + size + ")");
  }
  if (!icc.empty()) {
    // Profile name, its end, compression method 0 (zlib), the data.
    static const char kName[] = "ICC profile";
    // sizeof includes the name's terminating zero; the zero pushed next is the compression method.
    std::vector<uint8_t> data(kName, kName + sizeof kName);
    data.push_back(0);
    // n starts as the worst-case bound, compress2 replaces it with the actual size, and the resize
    // trims to that.
    uLongf n = compressBound(uLong(icc.size()));
    const size_t head = data.size();
    data.resize(head + n);
    if (compress2(data.data() + head, &n, icc.data(), uLong(icc.size()), Z_BEST_COMPRESSION) != Z_OK) {
      throw Error("cannot compress the colour profile");
    }
    data.resize(head + n);
    appendPngChunk(out, "iCCP", data);
  }
  size_t pos = 33;
  while (pos + 12 <= png.size()) {
    const size_t len = be32(&png[pos]);
    // 12 = length, type and CRC; a length running past the end of the file is refused.
    if (len > png.size() - pos - 12) throw Error("the encoder wrote a malformed PNG file");
    if (!isColourChunk(&png[pos + 4])) {
      out.insert(out.end(), png.begin() + std::ptrdiff_t(pos), png.begin() + std::ptrdiff_t(pos + 12 + len));
    }
    pos += 12 + len;
  }
  // Leftover bytes too short for a chunk header also make the file malformed.
  if (pos != png.size()) throw Error("the encoder wrote a malformed PNG file");
  png.swap(out);
}

std::string writtenProfileProblem(const std::vector<uint8_t>& file, const std::vector<uint8_t>& icc) {
  const FileScan scan = scanFileAsIs(file);
  const std::vector<uint8_t>& held = scan.profile;
  // Equal bytes, including both empty, mean the file holds what was intended.
  if (held == icc) return "";
  if (icc.empty()) return "the file holds a colour profile where it should hold none";
  if (held.empty()) return "the file holds no colour profile";
  if (held.size() != icc.size()) {
    return "the file holds " + std::to_string(held.size()) + " bytes of the colour profile's " +
           std::to_string(icc.size());
  }
  // The sizes are equal here, so the mismatch search stays within icc.
  const size_t first = size_t(std::mismatch(held.begin(), held.end(), icc.begin()).first - held.begin());
  return "the colour profile in the file differs from byte " + std::to_string(first) + " on";
}

}  // namespace vlio
