// Image files from strangers: the first byte picks the format (by the file
// name's extension, as the library does), the rest is the file. Every pixel
// the record describes is read, so an inconsistent record shows under
// AddressSanitizer.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzzinput.h"
#include "vlImageIO.h"

// OpenImageIO 2.4's PNG reader builds an error text and then libpng
// longjmps past the string's destructor on truncated files: a small leak
// inside that library, not ours. The full unwinder lets the suppression see
// the library's frame.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:PNGInput::PngReadCallback\n"; }

namespace {

std::string& workDir() {
  static std::string dir;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  workDir() = vlfuzz::makeWorkDir("imageio");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Files of a few MiB are enough to reach every decoder path; larger ones
  // only slow the search.
  if (size < 1 || size > (4u << 20)) return 0;
  static const char* const kExt[] = {".tif", ".png", ".jpg", ".ppm"};
  const std::string path = workDir() + "/input" + kExt[data[0] % 4];
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
  } else {
    std::abort();
  }
  // Kept across inputs: a later load releases what an earlier one left.
  static ImageIoRecord rec{};
  try {
    if (vlImageLoad(path.c_str(), &rec, nullptr, 0) == 0) {
      unsigned sum = 0;
      const bool eight = rec.bitsPerChannel == 8;
      const uint8_t* base = eight ? rec.data8 : reinterpret_cast<const uint8_t*>(rec.data16);
      const size_t rowSamples = static_cast<size_t>(rec.width) * 3;
      for (int y = 0; y < rec.height; ++y) {
        const uint8_t* row = base + static_cast<size_t>(y) * rec.rowBytes;
        for (size_t i = 0; i < rowSamples; ++i) {
          if (eight)
            sum += row[i];
          else
            sum += reinterpret_cast<const uint16_t*>(row)[i] > 32768 ? 1000000u : 0u;
        }
      }
      for (int i = 0; i < rec.iccSize; ++i) sum += rec.icc[i];
      // 16-bit samples stay within the host range 0..32768.
      if (!eight && sum >= 1000000u) std::abort();
    }
  } catch (const char*) {
    // A clear failure is the expected outcome for a damaged file.
  }
  unlink(path.c_str());
  return 0;
}
