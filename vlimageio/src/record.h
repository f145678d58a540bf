// The record layer: decoded files to host-layout records and back, and the
// buffers the library owns for its callers.
#pragma once

#include "vlImageIO.h"

#include <string>

namespace vlio {

enum class Backend {
  Default,  // OpenImageIO when built in, else PPM
  Ppm       // the PPM codec alone (the whole format support of the 32-bit build)
};

// Loads path into rec (see vlImageLoad; flags 0 or VLIIO_LOAD_WHOLE). Throws
// Error.
void loadRecord(const std::string& path, ImageIoRecord* rec, int flags = 0, Backend backend = Backend::Default);

// Saves rec to path (see vlImageSave; flags 0, VLIIO_SAVE_CHECK and/or
// VLIIO_SAVE_SAME_FORMAT). Throws Error. VLIIO_SAVE_CHECK writes nothing and
// throws what the save would throw for the record (the format's limits,
// the profile, the metadata): the format's limits are checked on the
// record's size, the rest by encoding a one-pixel stand-in with the
// record's depth, alpha, profile and metadata.
void saveRecord(const std::string& path, const ImageIoRecord* rec, Backend backend = Backend::Default,
                int flags = 0);

// Encodes rec as saveRecord would save it to a file named `name` and writes
// the bytes to fd (see vlImageEncode; flags 0 or VLIIO_SAVE_SAME_FORMAT).
// Throws Error.
void encodeRecordTo(int fd, const std::string& name, const ImageIoRecord* rec, int flags = 0,
                    Backend backend = Backend::Default);

// Host range of 16-bit samples is 0..32768; files use 0..65535. Both maps
// round to nearest, and fileToHost16(hostToFile16(h)) == h for every h in
// 0..32768 (one host step is about two file steps).
inline uint16_t hostToFile16(uint32_t h) {
  if (h > 32768) h = 32768;
  return uint16_t((h * 131070u + 32768u) >> 16);
}
inline uint16_t fileToHost16(uint32_t f) { return uint16_t((f * 65536u + 65535u) / 131070u); }

}  // namespace vlio
