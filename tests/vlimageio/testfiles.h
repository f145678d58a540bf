// Helpers of the vlImageIO tests: a private temporary folder, file bytes, a
// load that keeps what the library raised and printed, and one in a child
// process with a deadline.
#pragma once

#include <gtest/gtest.h>

#include "fileimage.h"
#include "record.h"
#include "testtools.h"
#include "vlImageIO.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <csignal>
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

// Standard output of a shell command that runs an outside tool; the test
// fails when it fails, naming the Debian package of a missing one.
inline std::string toolOutput(const std::string& command, const std::string& package) {
  bool ok = false;
  const std::string out = vltest::shellOutput(command, &ok);
  if (!ok) {
    ADD_FAILURE() << command << " failed\n"
                  << vltest::programMissing(command.substr(0, command.find(' ')), package);
  }
  return out;
}

// A PNG file's chunks in order: type and data (length and CRC left out);
// the walk stops at a chunk that runs past the end.
struct PngChunk {
  std::string type;
  std::vector<uint8_t> data;
};

inline std::vector<PngChunk> pngChunks(const std::vector<uint8_t>& f) {
  std::vector<PngChunk> out;
  for (size_t pos = 8; pos + 12 <= f.size();) {
    const size_t len = size_t(f[pos]) << 24 | size_t(f[pos + 1]) << 16 | size_t(f[pos + 2]) << 8 | f[pos + 3];
    if (len > f.size() - pos - 12) break;
    out.push_back({std::string(f.begin() + std::ptrdiff_t(pos + 4), f.begin() + std::ptrdiff_t(pos + 8)),
                   std::vector<uint8_t>(f.begin() + std::ptrdiff_t(pos + 8),
                                        f.begin() + std::ptrdiff_t(pos + 8 + len))});
    pos += 12 + len;
  }
  return out;
}

// The bytes of a text, and the same compressed as zlib data (as PNG's zTXt
// and compressed iTXt chunks hold it).
inline std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
inline std::vector<uint8_t> zlibOf(const std::string& text) {
  uLongf n = compressBound(uLong(text.size()));
  std::vector<uint8_t> z(n);
  compress(z.data(), &n, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()));
  z.resize(n);
  return z;
}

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

// The reason a load of path gives ("loaded" when it succeeds), from a child
// process, so that a test fails within its own bound: a load still running
// after `seconds` is stuck (waiting on a FIFO, however often it opens it)
// and the child is killed; one that crashes says so.
inline std::string loadWithin(const std::string& path, vlio::Backend backend, int seconds) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "cannot make a pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    std::string result = "loaded";
    try {
      ImageIoRecord rec{};
      vlio::loadRecord(path, &rec, 0, backend);
    } catch (const vlio::Error& e) {
      result = e.what();
    }
    ssize_t n = write(pipeFds[1], result.data(), result.size());
    _exit(n == ssize_t(result.size()) ? 0 : 1);
  }
  close(pipeFds[1]);
  std::string result;
  pollfd p{pipeFds[0], POLLIN, 0};
  for (;;) {
    const int ready = poll(&p, 1, seconds * 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      kill(pid, SIGKILL);
      result = "the load still waits on the file after " + std::to_string(seconds) + " s";
      break;
    }
    char buf[256];
    const ssize_t n = read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    result.append(buf, size_t(n));
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (result.empty() && WIFSIGNALED(status)) result = "the load ended by signal " + std::to_string(WTERMSIG(status));
  return result;
}

// Independent reference of the 16-bit range maps, in double precision.
inline uint16_t refFileToHost(int f) { return uint16_t(std::lround(f * 32768.0 / 65535.0)); }
inline uint16_t refHostToFile(int h) { return uint16_t(std::lround(h * 65535.0 / 32768.0)); }

}  // namespace vliotest
