// Helpers of the vlImageIO tests: a private temporary folder, file bytes and
// a load that keeps what the library raised and printed.
#pragma once

#include <gtest/gtest.h>

#include "vlImageIO.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vliotest {

// A fresh folder under the system temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vlimageio_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
    return names;
  }

 private:
  std::string path_;
};

inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// What vlImageLoad gave: the raised text (empty on success), what it
// printed on standard error and the record.
struct Loaded {
  std::string error;
  std::string stderrText;
  ImageIoRecord rec{};
};

inline Loaded load(const std::string& path, int flags = VLIIO_LOAD_WHOLE) {
  Loaded r;
  testing::internal::CaptureStderr();
  try {
    EXPECT_EQ(vlImageLoad(path.c_str(), &r.rec, nullptr, flags), 0);
  } catch (const char* text) {
    r.error = text;
  }
  r.stderrText = testing::internal::GetCapturedStderr();
  return r;
}

// Independent reference of the 16-bit range maps, in double precision.
inline uint16_t refFileToHost(int f) { return uint16_t(std::lround(f * 32768.0 / 65535.0)); }
inline uint16_t refHostToFile(int h) { return uint16_t(std::lround(h * 65535.0 / 32768.0)); }

}  // namespace vliotest
