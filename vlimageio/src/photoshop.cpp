/*
 * Splits a Photoshop resource block into its resources, pulls out or replaces the IPTC resource,
 * and reads how far an IPTC block parses into whole datasets. photoshopResources does the walking:
 * photoshopIptc and withPhotoshopIptc both rely on its offsets, and read only the resources before
 * the first damage. Each reader stops at the first malformed entry and keeps what it read before
 * it.
 */
#include "photoshop.h"

#include <algorithm>
#include <cstring>

namespace vlio {

namespace {

constexpr uint16_t kIptcResource = 0x0404;
// Signature, id, the shortest name (its length byte and a pad byte) and
// the size.
constexpr size_t kSmallestHeader = 4 + 2 + 2 + 4;

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The signatures readers take besides Photoshop's own "8BIM".
bool isSignature(const uint8_t* p) {
  for (const char* s : {"8BIM", "PHUT", "AgHg", "DCSR", "MeSa"}) {
    if (std::memcmp(p, s, 4) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<PhotoshopResource> photoshopResources(const std::vector<uint8_t>& block, std::string& damage) {
  std::vector<PhotoshopResource> out;
  damage.clear();
  size_t pos = 0;
  // Fewer than twelve bytes left ends the walk without damage; pos never passes the block's size
  // because each end is clamped to it.
  while (block.size() - pos >= kSmallestHeader) {
    const uint8_t* p = block.data() + pos;
    if (!isSignature(p)) {
      damage = "a resource has no \"8BIM\" signature";
      break;
    }
    PhotoshopResource r;
    r.begin = pos;
    r.id = uint16_t(p[4] << 8 | p[5]);
    // The name's length byte and its characters, padded to an even size.
    const size_t name = (size_t(p[6]) + 2) & ~size_t(1);
    // At least twelve bytes remain here, so the subtraction cannot wrap; this only checks that the
    // size field lies inside the block.
    if (block.size() - pos - 6 < name + 4) {
      damage = "a resource runs past the end of the block";
      break;
    }
    r.dataBegin = pos + 6 + name + 4;
    r.dataSize = be32(p + 6 + name);
    // Compared against the bytes remaining, so dataBegin + dataSize cannot overflow.
    if (r.dataSize > block.size() - r.dataBegin) {
      damage = "a resource runs past the end of the block";
      break;
    }
    // The last resource may end without its pad byte.
    r.end = std::min(block.size(), r.dataBegin + r.dataSize + (r.dataSize & 1));
    pos = r.end;
    out.push_back(r);
  }
  return out;
}

std::vector<uint8_t> photoshopIptc(const std::vector<uint8_t>& block) {
  std::string damage;
  std::vector<uint8_t> out;
  // The damage text is ignored: any IPTC resources after the first unreadable one are left out.
  for (const PhotoshopResource& r : photoshopResources(block, damage)) {
    if (r.id == kIptcResource) {
      out.insert(out.end(), block.begin() + std::ptrdiff_t(r.dataBegin),
                 block.begin() + std::ptrdiff_t(r.dataBegin + r.dataSize));
    }
  }
  return out;
}

std::vector<uint8_t> withPhotoshopIptc(const std::vector<uint8_t>& block, const std::vector<uint8_t>& iptc) {
  std::vector<uint8_t> resource;
  if (!iptc.empty()) {
    const uint32_t n = uint32_t(iptc.size());
    // An empty name (length byte and pad) gives a 12-byte header; 5 bytes of IPTC make an 18-byte
    // resource with its pad byte.
    resource = {'8',
                'B',
                'I',
                'M',
                kIptcResource >> 8,
                kIptcResource & 0xff,
                0,
                0,
                uint8_t(n >> 24),
                uint8_t(n >> 16),
                uint8_t(n >> 8),
                uint8_t(n)};
    resource.insert(resource.end(), iptc.begin(), iptc.end());
    if (n & 1) resource.push_back(0);
  }
  std::string damage;
  std::vector<uint8_t> out;
  size_t from = 0;
  bool placed = false;
  for (const PhotoshopResource& r : photoshopResources(block, damage)) {
    if (r.id != kIptcResource) continue;
    out.insert(out.end(), block.begin() + std::ptrdiff_t(from), block.begin() + std::ptrdiff_t(r.begin));
    if (!placed) out.insert(out.end(), resource.begin(), resource.end());
    placed = true;
    // Skipping each IPTC resource's bytes up to its end drops the second and later ones, so only
    // one remains.
    from = r.end;
  }
  // A new resource goes after the last one, before any padding.
  if (!placed) {
    size_t last = 0;
    bool padded = true;
    for (const PhotoshopResource& r : photoshopResources(block, damage)) {
      last = r.end;
      // A last resource whose 3 data bytes lack their pad gives 3, which is odd, so a zero byte is
      // put back before the new resource.
      padded = (r.end - r.dataBegin) % 2 == 0;
    }
    out.insert(out.end(), block.begin(), block.begin() + std::ptrdiff_t(last));
    if (!padded && !resource.empty()) out.push_back(0);
    out.insert(out.end(), resource.begin(), resource.end());
    from = last;
  }
  // Copies whatever follows: the resources after the last IPTC one, or the block's trailing
  // padding.
  out.insert(out.end(), block.begin() + std::ptrdiff_t(from), block.end());
  return out;
}

IptcReading readIptcDatasets(const std::vector<uint8_t>& iptc) {
  constexpr uint8_t kMarker = 0x1c;
  constexpr size_t kHeader = 5;  // marker, record, number, 16-bit size
  IptcReading r;
  size_t pos = 0;
  while (pos < iptc.size()) {
    // Only zero bytes may follow the last dataset; they count as padding, not damage.
    if (iptc[pos] != kMarker) {
      if (std::any_of(iptc.begin() + std::ptrdiff_t(pos), iptc.end(), [](uint8_t b) { return b != 0; }))
        r.damage = "a dataset does not start where the one before it ends";
      break;
    }
    if (iptc.size() - pos < kHeader) {
      r.damage = "it ends inside a dataset's header";
      break;
    }
    size_t header = kHeader;
    uint64_t size = uint32_t(iptc[pos + 3]) << 8 | iptc[pos + 4];
    if (size & 0x8000) {
      // An extended dataset: the low 15 bits say how many bytes after the
      // header hold its size.
      const size_t n = size_t(size & 0x7fff);
      // A size word of 0x8004 says four bytes follow holding the size, making the header nine
      // bytes; at most four keeps the size within 32 bits.
      if (n == 0 || n > 4) {
        r.damage = "a dataset's size is malformed";
        break;
      }
      if (iptc.size() - pos - kHeader < n) {
        r.damage = "it ends inside a dataset's header";
        break;
      }
      size = 0;
      for (size_t i = 0; i < n; ++i) size = size << 8 | iptc[pos + kHeader + i];
      header += n;
    }
    // Compared against the remaining bytes, so pos + header + size cannot overflow.
    if (size > iptc.size() - pos - header) {
      r.damage = "its last dataset runs past its end";
      break;
    }
    pos += header + size_t(size);
    ++r.datasets;
    r.wholeBytes = pos;
  }
  return r;
}

}  // namespace vlio
