#include "exiffit.h"

#include <algorithm>
#include <cstring>

// Exiv2 0.27 hands out its objects in std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vlio {

namespace {

std::vector<uint8_t> encoded(const Exiv2::ExifData& exif, Exiv2::ByteOrder order) {
  Exiv2::Blob blob;
  if (!exif.empty()) Exiv2::ExifParser::encode(blob, order, exif);
  return std::vector<uint8_t>(blob.begin(), blob.end());
}

// A directory that holds an image (the thumbnail, a maker's preview): it
// goes whole or not at all.
bool isImageGroup(const std::string& group) {
  return group == "Thumbnail" || group.find("Preview") != std::string::npos;
}

// Whether the EXIF fits one segment as it is. Exiv2's encoder, given EXIF
// too large for a segment, leaves out tags of more than 4 kB and large
// thumbnails by a rule of its own (and writes the rest even when that does
// not make it fit): the EXIF fits only when the stream is small enough and
// holds them all.
bool fits(const Exiv2::ExifData& exif, Exiv2::ByteOrder order) {
  const std::vector<uint8_t> blob = encoded(exif, order);
  if (blob.size() > kMaxJpegExifStream) return false;
  Exiv2::ExifData written;
  if (!blob.empty()) Exiv2::ExifParser::decode(written, blob.data(), uint32_t(blob.size()));
  for (const Exiv2::Exifdatum& d : exif) {
    if ((d.size() > 4096 || isImageGroup(d.groupName())) &&
        written.findKey(Exiv2::ExifKey(d.key())) == written.end())
      return false;
  }
  return true;
}

std::vector<uint8_t> valueBytes(const Exiv2::Exifdatum& d) {
  std::vector<uint8_t> v(size_t(d.size()));
  if (!v.empty()) d.copy(v.data(), Exiv2::littleEndian);
  return v;
}

bool sameData(const Exiv2::Exifdatum& a, const Exiv2::Exifdatum& b) {
  if (a.key() != b.key() || a.typeId() != b.typeId() || a.count() != b.count() ||
      a.sizeDataArea() != b.sizeDataArea() || valueBytes(a) != valueBytes(b))
    return false;
  const Exiv2::DataBuf x = a.dataArea(), y = b.dataArea();
  return x.size_ == y.size_ && (x.size_ == 0 || std::memcmp(x.pData_, y.pData_, size_t(x.size_)) == 0);
}

bool same(const Exiv2::ExifData& a, const Exiv2::ExifData& b) {
  if (a.count() != b.count()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (!sameData(*i, *j)) return false;
  }
  return true;
}

// What EXIF can lose to fit: a tag, or an image's directory whole.
struct Piece {
  std::string key;  // the tag's key, or the image directory's group
  bool image = false;
  long size = 0;     // the bytes it takes, its tags' values and image
  long shown = 0;    // the bytes named: the value, or the image alone
  size_t first = 0;  // its first tag's place in the EXIF
};

std::string sizeText(const Piece& p) { return " (" + std::to_string(p.shown) + " bytes)"; }

// "the EXIF tag A (n bytes)", "the EXIF tags A (n bytes) and B (m bytes)",
// "the EXIF thumbnail (n bytes)", joined by "and".
std::string leftOutText(const std::vector<Piece>& gone) {
  std::vector<std::string> tags, parts;
  for (const Piece& p : gone) {
    if (p.image) {
      parts.push_back(p.key == "Thumbnail" ? "the EXIF thumbnail" + sizeText(p)
                                           : "the EXIF " + p.key + " image" + sizeText(p));
    } else {
      tags.push_back(p.key + sizeText(p));
    }
  }
  std::string list;
  for (size_t i = 0; i < tags.size(); ++i)
    list += (i == 0 ? "" : i + 1 == tags.size() ? " and " : ", ") + tags[i];
  if (!tags.empty())
    parts.insert(parts.begin(), (tags.size() == 1 ? "the EXIF tag " : "the EXIF tags ") + list);
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : " and ") + parts[i];
  return text + (gone.size() == 1 ? " is" : " are") + " left out (a JPEG's EXIF segment holds at most 64 kB)";
}

}  // namespace

std::vector<uint8_t> jpegExifStream(const Exiv2::ExifData& exif, Exiv2::ByteOrder order,
                                    const std::vector<uint8_t>& asRead, std::string& warning) {
  if (exif.empty()) return {};
  if (!asRead.empty() && asRead.size() <= kMaxJpegExifStream) {
    Exiv2::ExifData read;
    Exiv2::ExifParser::decode(read, asRead.data(), uint32_t(asRead.size()));
    if (same(read, exif)) return asRead;
  }
  if (fits(exif, order)) return encoded(exif, order);
  // Each tag's piece, an image's tags all in one.
  std::vector<Piece> pieces;
  std::vector<size_t> pieceOf;
  size_t at = 0;
  for (auto d = exif.begin(); d != exif.end(); ++d, ++at) {
    const std::string group = d->groupName();
    const bool image = isImageGroup(group);
    auto piece = std::find_if(pieces.begin(), pieces.end(),
                              [&](const Piece& p) { return image && p.image && p.key == group; });
    if (piece == pieces.end()) {
      Piece p;
      p.key = image ? group : d->key();
      p.image = image;
      p.first = at;
      pieces.push_back(p);
      piece = pieces.end() - 1;
    }
    piece->size += d->size() + d->sizeDataArea();
    piece->shown += image ? d->sizeDataArea() : d->size();
    pieceOf.push_back(size_t(piece - pieces.begin()));
  }
  // Largest first; of equal ones the later in the file.
  std::vector<size_t> bySize(pieces.size());
  for (size_t i = 0; i < bySize.size(); ++i) bySize[i] = i;
  std::sort(bySize.begin(), bySize.end(), [&](size_t a, size_t b) {
    return pieces[a].size != pieces[b].size ? pieces[a].size > pieces[b].size
                                            : pieces[a].first > pieces[b].first;
  });
  auto without = [&](size_t k) {
    std::vector<bool> gone(pieces.size(), false);
    for (size_t i = 0; i < k; ++i) gone[bySize[i]] = true;
    Exiv2::ExifData out;
    size_t i = 0;
    for (auto d = exif.begin(); d != exif.end(); ++d, ++i) {
      if (!gone[pieceOf[i]]) out.add(*d);
    }
    return out;
  };
  // The fewest of the largest pieces: removing more never makes the stream
  // larger, so the count is found by halving (all of them always fit).
  size_t lo = 1, hi = pieces.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (fits(without(mid), order)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  std::vector<Piece> gone;
  for (size_t i = 0; i < lo; ++i) gone.push_back(pieces[bySize[i]]);
  warning += (warning.empty() ? "" : "\n") + leftOutText(gone);
  return encoded(without(lo), order);
}

}  // namespace vlio

#pragma GCC diagnostic pop
