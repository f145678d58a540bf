// Photoshop image resources, as a JPEG's APP13 "Photoshop 3.0" segments
// (joined) or a TIFF's tag 34377 hold them: a list of blocks, each a
// signature ("8BIM"), a 16-bit id, a name (a Pascal string padded to an even
// size), a 32-bit size and the data (padded to an even size). The IPTC is
// the data of resource 0x0404.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vlio {

struct PhotoshopResource {
  uint16_t id = 0;
  size_t begin = 0;      // where the signature starts
  size_t end = 0;        // after its data and padding
  size_t dataBegin = 0;  // where its data starts
  size_t dataSize = 0;
};

// The resources of `block` in order, as far as they can be read; `damage`
// says why the rest cannot ("a resource runs past the end of the block"),
// and is empty when the whole block is read. Bytes after the last resource
// too few for another one (some writers pad the block) are no damage.
std::vector<PhotoshopResource> photoshopResources(const std::vector<uint8_t>& block, std::string& damage);

// The data of the block's IPTC resources that can be read, joined in order.
std::vector<uint8_t> photoshopIptc(const std::vector<uint8_t>& block);

// The block with its IPTC resources replaced by one holding `iptc` where
// the first one was (at the end when it had none; no IPTC resource when
// `iptc` is empty); every other byte stays as it was. The block must be
// one photoshopResources reads whole.
std::vector<uint8_t> withPhotoshopIptc(const std::vector<uint8_t>& block, const std::vector<uint8_t>& iptc);

// How an IPTC block (datasets, each 0x1C, record, number, size and data)
// reads: the datasets that lie whole in it, their bytes, and what ends the
// read before the block's end ("" when every byte belongs to a dataset, the
// zero bytes that pad a block after its last one aside).
struct IptcReading {
  size_t datasets = 0;
  size_t wholeBytes = 0;  // the block's bytes up to the end of its last whole dataset
  std::string damage;     // "it ends inside a dataset's header", ...
};
IptcReading readIptcDatasets(const std::vector<uint8_t>& iptc);

}  // namespace vlio
