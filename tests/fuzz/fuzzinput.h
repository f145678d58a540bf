// Reads typed values off the front of a fuzz input, the way the harnesses
// turn bytes into record fields; past the end every read gives zeros.
#pragma once

#include <ftw.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vlfuzz {

namespace detail {

inline std::vector<std::string>& workDirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

inline int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }

inline void removeWorkDirs() {
  for (const std::string& d : workDirs()) nftw(d.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace detail

// A new private folder /tmp/vlfuzz-<harness>-XXXXXX for the files a harness
// writes, removed with everything in it when the process ends through exit
// (the end of a libFuzzer run, of each job in fork mode, of a corpus
// replay). A crash keeps it, beside the input that caused it.
inline std::string makeWorkDir(const char* harness) {
  std::string tmpl = std::string("/tmp/vlfuzz-") + harness + "-XXXXXX";
  if (!mkdtemp(&tmpl[0])) std::abort();
  // The list exists before the handler is registered, so it is destroyed
  // only after the handler ran.
  if (detail::workDirs().empty()) std::atexit(detail::removeWorkDirs);
  detail::workDirs().push_back(tmpl);
  return tmpl;
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}

  template <class T>
  T take() {
    T v{};
    const size_t k = n_ < sizeof(T) ? n_ : sizeof(T);
    if (k) std::memcpy(&v, p_, k);
    p_ += k;
    n_ -= k;
    return v;
  }
  // An integer in [lo, hi] from one or four bytes.
  int range(int lo, int hi) {
    const uint32_t span = static_cast<uint32_t>(hi - lo) + 1u;
    const uint32_t v = span <= 256 ? take<uint8_t>() : take<uint32_t>();
    return lo + static_cast<int>(v % span);
  }
  // Up to `max` bytes (fewer when the input runs out).
  std::vector<uint8_t> bytes(size_t max) {
    const size_t k = n_ < max ? n_ : max;
    std::vector<uint8_t> v(p_, p_ + k);
    p_ += k;
    n_ -= k;
    return v;
  }
  std::vector<uint8_t> rest() { return bytes(n_); }
  size_t left() const { return n_; }

 private:
  const uint8_t* p_;
  size_t n_;
};

}  // namespace vlfuzz
