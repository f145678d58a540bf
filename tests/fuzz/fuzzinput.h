// Reads typed values off the front of a fuzz input, the way the harnesses
// turn bytes into record fields; past the end every read gives zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vlfuzz {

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
