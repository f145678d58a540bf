#include "bigtiff.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>

#include "fileimage.h"

namespace vlio {

namespace {

constexpr uint16_t kOrientationTag = 274;
constexpr uint16_t kExifTag = 34665;
constexpr uint16_t kGpsTag = 34853;
constexpr uint16_t kInteroperabilityTag = 40965;

// A BigTIFF header: byte order, version 43, offset size 8, 0, and the first
// directory's offset.
constexpr size_t kBigHeader = 16;
// A BigTIFF directory: an 8-byte entry count, entries of tag, type, 8-byte
// count and 8-byte value (or offset), and the next directory's offset.
constexpr size_t kBigEntry = 20;
// A classic directory: a 2-byte count, entries of 12 bytes, a 4-byte offset.
constexpr size_t kEntry = 12;

// Bytes of one value of each type: BYTE, ASCII, SHORT, LONG, RATIONAL,
// SBYTE, UNDEFINED, SSHORT, SLONG, SRATIONAL, FLOAT, DOUBLE, IFD, then
// LONG8, SLONG8 and IFD8 (16 to 18); 0 for a type TIFF does not define.
size_t typeSize(uint64_t type) {
  static const uint8_t sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
  return type < sizeof sizes ? sizes[type] : 0;
}

// Tags of the first directory that place its pixel data in the file
// (StripOffsets, StripByteCounts, FreeOffsets, FreeByteCounts,
// TileOffsets, TileByteCounts, SubIFDs, JPEGInterchangeFormat and its
// length).
bool placesPixelData(uint16_t tag) {
  static const uint16_t tags[] = {273, 279, 288, 289, 324, 325, 330, 513, 514};
  return std::find(std::begin(tags), std::end(tags), tag) != std::end(tags);
}

enum class Kind { First, Exif, Gps, Interoperability };

const char* nameOf(Kind kind) {
  switch (kind) {
    case Kind::First:
      return "first";
    case Kind::Exif:
      return "EXIF";
    case Kind::Gps:
      return "GPS";
    default:
      return "interoperability";
  }
}

// The directory a tag of a directory of `kind` points to, if it is one.
bool pointsTo(Kind kind, uint16_t tag, Kind& to) {
  if (kind == Kind::First && (tag == kExifTag || tag == kGpsTag)) {
    to = tag == kExifTag ? Kind::Exif : Kind::Gps;
    return true;
  }
  if (kind == Kind::Exif && tag == kInteroperabilityTag) {
    to = Kind::Interoperability;
    return true;
  }
  return false;
}

// Numbers of `n` bytes in a file's byte order.
struct ByteOrder {
  bool little;
  uint64_t get(const std::vector<uint8_t>& b, size_t at, size_t n) const {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(b[at + i]) << (8 * (little ? i : n - 1 - i));
    return v;
  }
  void put(std::vector<uint8_t>& b, size_t at, uint64_t v, size_t n) const {
    for (size_t i = 0; i < n; ++i) b[at + i] = uint8_t(v >> (8 * (little ? i : n - 1 - i)));
  }
  void append(std::vector<uint8_t>& b, uint64_t v, size_t n) const {
    b.resize(b.size() + n);
    put(b, b.size() - n, v, n);
  }
};

class Converter {
 public:
  Converter(const std::vector<uint8_t>& f, std::vector<std::string>& notes)
      : f_(f), notes_(notes), order_{f[0] == 'I'} {}

  std::vector<uint8_t> run() {
    out_ = {f_[0], f_[1], 0, 0, 0, 0, 0, 0};
    order_.put(out_, 2, 42, 2);
    uint32_t first = 0;
    std::string problem;
    if (!directory(order_.get(f_, 8, 8), Kind::First, first, problem))
      throw Error("the BigTIFF's first directory cannot be read (" + problem + ")");
    order_.put(out_, 4, first, 4);
    return std::move(out_);
  }

 private:
  struct Entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> value;  // as the classic TIFF holds it
    bool pointer = false;        // it points to the directory `to`, at `offset` of the BigTIFF
    Kind to = Kind::First;
    uint64_t offset = 0;
  };

  // Names a tag left out; the first directory's Orientation cannot be.
  void leaveOut(Kind kind, uint16_t tag, const std::string& why) {
    if (kind == Kind::First && tag == kOrientationTag) {
      throw Error("the BigTIFF's Orientation tag cannot be read (" + why +
                  "), so the picture would be edited and saved turned");
    }
    notes_.push_back(std::string("the file's tag ") + std::to_string(tag) + " (in its " + nameOf(kind) +
                     " directory) is left out (" + why + ")");
  }

  // Reads the entry at `e` of a directory of `kind`, with its value as a
  // classic TIFF holds it; false when it is left out.
  bool readEntry(size_t e, Kind kind, Entry& entry) {
    entry.tag = uint16_t(order_.get(f_, e, 2));
    const uint64_t type = order_.get(f_, e + 2, 2), count = order_.get(f_, e + 4, 8);
    const size_t size = typeSize(type);
    if (size == 0) {
      leaveOut(kind, entry.tag, "its type " + std::to_string(type) + " is none that TIFF defines");
      return false;
    }
    const uint64_t bytes = count <= f_.size() / size ? count * size : uint64_t(f_.size()) + 1;
    const uint64_t at = bytes <= 8 ? e + 12 : order_.get(f_, e + 12, 8);
    if (at > f_.size() || bytes > f_.size() - at) {
      leaveOut(kind, entry.tag, "its value lies outside the file");
      return false;
    }
    if (count > UINT32_MAX) {
      leaveOut(kind, entry.tag, "it has more values than a classic TIFF's tag");
      return false;
    }
    entry.pointer = pointsTo(kind, entry.tag, entry.to);
    if (entry.pointer) {
      if (count != 1 || (type != 4 && type != 13 && type != 16 && type != 18)) {
        leaveOut(kind, entry.tag, "it holds no directory's offset");
        return false;
      }
      entry.offset = order_.get(f_, size_t(at), size);
      entry.type = 4;  // LONG, set once the directory is in the stream
      entry.count = 1;
      return true;
    }
    entry.count = uint32_t(count);
    if (type < 16) {
      entry.type = uint16_t(type);
      entry.value.assign(f_.begin() + std::ptrdiff_t(at), f_.begin() + std::ptrdiff_t(at + bytes));
      return true;
    }
    // LONG8, SLONG8 and IFD8 as LONG, SLONG and IFD, when every value fits.
    entry.type = type == 16 ? 4 : type == 17 ? 9 : 13;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t v = order_.get(f_, size_t(at + 8 * i), 8);
      const bool fits = type == 17 ? int64_t(v) >= INT32_MIN && int64_t(v) <= INT32_MAX : v <= UINT32_MAX;
      if (!fits) {
        leaveOut(kind, entry.tag, "a value of it does not fit into 32 bits");
        return false;
      }
      order_.append(entry.value, v, 4);
    }
    return true;
  }

  // Appends `bytes` at an even offset of the stream, which `at` gets; false
  // when the stream would outgrow what a classic TIFF addresses.
  bool append(const std::vector<uint8_t>& bytes, uint32_t& at) {
    if (out_.size() % 2) out_.push_back(0);
    if (bytes.size() > UINT32_MAX - out_.size()) return false;
    at = uint32_t(out_.size());
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return true;
  }

  // Converts the BigTIFF directory at `offset`, and the ones it points to,
  // and appends them to the stream; `at` gets its offset there. False, with
  // `problem`, when it cannot be read.
  bool directory(uint64_t offset, Kind kind, uint32_t& at, std::string& problem) {
    if (offset < kBigHeader || offset > f_.size() - 8) {
      problem = "it lies outside the file";
      return false;
    }
    if (!seen_.insert(offset).second) {
      problem = "it is a directory read before";
      return false;
    }
    const uint64_t n = order_.get(f_, size_t(offset), 8);
    if (n > (f_.size() - size_t(offset) - 8) / kBigEntry) {
      problem = "it runs past the end of the file";
      return false;
    }
    std::vector<Entry> entries;
    for (uint64_t i = 0; i < n; ++i) {
      const size_t e = size_t(offset) + 8 + size_t(i) * kBigEntry;
      if (kind == Kind::First && placesPixelData(uint16_t(order_.get(f_, e, 2)))) continue;
      Entry entry;
      if (!readEntry(e, kind, entry)) continue;
      if (entry.pointer) {
        uint32_t subAt = 0;
        std::string why;
        if (!directory(entry.offset, entry.to, subAt, why)) {
          notes_.push_back(std::string("the file's ") + nameOf(entry.to) + " directory is left out (" + why +
                           ")");
          continue;
        }
        order_.append(entry.value, subAt, 4);
      }
      entries.push_back(std::move(entry));
    }
    if (entries.size() > 65535) {
      problem = "it holds more tags than a classic TIFF's directory";
      return false;
    }
    std::vector<uint8_t> ifd(2 + entries.size() * kEntry + 4, 0);
    order_.put(ifd, 0, entries.size(), 2);
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& entry = entries[i];
      const size_t e = 2 + i * kEntry;
      order_.put(ifd, e, entry.tag, 2);
      order_.put(ifd, e + 2, entry.type, 2);
      order_.put(ifd, e + 4, entry.count, 4);
      uint32_t valueAt = 0;
      if (entry.value.size() <= 4) {
        std::copy(entry.value.begin(), entry.value.end(), ifd.begin() + std::ptrdiff_t(e + 8));
      } else if (append(entry.value, valueAt)) {
        order_.put(ifd, e + 8, valueAt, 4);
      } else {
        problem = "its values are larger than a classic TIFF holds";
        return false;
      }
    }
    if (!append(ifd, at)) {
      problem = "its values are larger than a classic TIFF holds";
      return false;
    }
    return true;
  }

  const std::vector<uint8_t>& f_;
  std::vector<std::string>& notes_;
  const ByteOrder order_;
  std::vector<uint8_t> out_;
  std::set<uint64_t> seen_;
};

}  // namespace

bool isBigTiff(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 4 && ((bytes[0] == 'I' && bytes[1] == 'I' && bytes[2] == 43 && bytes[3] == 0) ||
                               (bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && bytes[3] == 43));
}

std::vector<uint8_t> bigTiffMetadataAsClassic(const std::vector<uint8_t>& bigTiff,
                                              std::vector<std::string>& notes) {
  // The header goes on with the offsets' size, 8, and a 0.
  const bool little = !bigTiff.empty() && bigTiff[0] == 'I';
  if (!isBigTiff(bigTiff) || bigTiff.size() < kBigHeader || ByteOrder{little}.get(bigTiff, 4, 2) != 8 ||
      ByteOrder{little}.get(bigTiff, 6, 2) != 0) {
    throw Error("the BigTIFF's header is cut short or malformed");
  }
  return Converter(bigTiff, notes).run();
}

}  // namespace vlio
