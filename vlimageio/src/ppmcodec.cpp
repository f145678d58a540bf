// Binary PPM reading and writing, without any outside library.
#include "fileimage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace vlio {

void allocateSamples(FileImage& img) {
  if (img.width <= 0 || img.height <= 0) throw Error("the image has no pixels");
  // The record's rowBytes is an int32: 3 samples of 2 bytes per pixel must fit.
  if (img.width > std::numeric_limits<int32_t>::max() / 6) throw Error("the image is too wide");
  const uint64_t bytes = uint64_t(img.width) * uint64_t(img.height) * img.pixelBytes();
  // The editor and the host hand-off address an image as int32 row bytes
  // times rows in one segment of at most 2 GiB: a larger image cannot be
  // edited. Refusing it before the allocation also keeps a small file that
  // claims a huge size (a truncated or hostile header, a decompression bomb)
  // from taking the machine's memory.
  if (bytes > uint64_t(std::numeric_limits<int32_t>::max())) throw Error("the image is too large");
  try {
    img.samples.reset(new uint8_t[size_t(bytes)]);
  } catch (const std::bad_alloc&) {
    throw Error("not enough memory for the image");
  }
}

uint64_t availableMemory() {
  uint64_t kib = 0;
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long v = 0;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "MemAvailable: %llu kB", &v) == 1) {
        kib = v;
        break;
      }
    }
    std::fclose(f);
  }
  return kib ? kib * 1024 : std::numeric_limits<uint64_t>::max();
}

std::vector<uint8_t> readRegularFile(const std::string& path, uint64_t maxBytes) {
  // Opened without blocking: opening a FIFO for reading would otherwise wait
  // for a writer that may never come. The type is checked on the open file,
  // so nothing can swap the path in between.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw Error(std::string("cannot open the file: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) throw Error(std::string("cannot read the file: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
  if (st.st_size < 0 || uint64_t(st.st_size) > maxBytes) throw Error("the file is too large");
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(size_t(st.st_size));
  } catch (const std::bad_alloc&) {
    throw Error("not enough memory to read the file");
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(std::string("read error: ") + std::strerror(errno));
    if (n == 0) break;  // the file became shorter while being read
    done += size_t(n);
  }
  // No image file is empty; said as it is rather than as an unknown format.
  if (done == 0) throw Error("the file is empty");
  bytes.resize(done);
  return bytes;
}

std::string extensionOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool isPpmExtension(const std::string& ext) { return ext == "ppm" || ext == "pnm"; }

int64_t readPnmHeaderNumber(const std::vector<uint8_t>& f, size_t& pos, const char* kind) {
  for (;;) {
    while (pos < f.size() && std::isspace(f[pos])) ++pos;
    if (pos < f.size() && f[pos] == '#') {
      while (pos < f.size() && f[pos] != '\n' && f[pos] != '\r') ++pos;
      continue;
    }
    break;
  }
  if (pos >= f.size() || !std::isdigit(f[pos])) throw Error(std::string("malformed ") + kind + " header");
  int64_t v = 0;
  while (pos < f.size() && std::isdigit(f[pos])) {
    v = v * 10 + (f[pos++] - '0');
    if (v > std::numeric_limits<int32_t>::max()) throw Error(std::string(kind) + " header value out of range");
  }
  return v;
}

FileImage loadPpm(const std::string& path) {
  const std::vector<uint8_t> f = readRegularFile(path, std::numeric_limits<uint64_t>::max());
  if (f.size() < 2 || f[0] != 'P' || f[1] != '6') throw Error("not a binary PPM (P6) file");
  size_t pos = 2;
  FileImage img;
  img.width = int(readPnmHeaderNumber(f, pos, "PPM"));
  img.height = int(readPnmHeaderNumber(f, pos, "PPM"));
  const int64_t maxval = readPnmHeaderNumber(f, pos, "PPM");
  if (maxval != 255 && maxval != 65535) throw Error("unsupported PPM maxval (only 255 and 65535)");
  if (pos >= f.size() || !std::isspace(f[pos])) throw Error("malformed PPM header");
  ++pos;  // exactly one white-space byte ends the header
  img.bits = maxval == 255 ? 8 : 16;
  img.channels = 3;
  img.format = "PNM";
  if (img.width <= 0 || img.height <= 0) throw Error("the image has no pixels");
  // width x height fits in 62 bits; compare pixel counts so nothing overflows.
  const uint64_t pixels = uint64_t(img.width) * uint64_t(img.height);
  if (pixels > (f.size() - pos) / img.pixelBytes()) throw Error("the file is truncated");
  const uint64_t need = pixels * img.pixelBytes();
  allocateSamples(img);
  if (img.bits == 8) {
    std::memcpy(img.samples.get(), f.data() + pos, size_t(need));
  } else {
    uint16_t* dst = reinterpret_cast<uint16_t*>(img.samples.get());
    const uint8_t* src = f.data() + pos;
    for (size_t i = 0; i < size_t(need) / 2; ++i) dst[i] = uint16_t(src[2 * i] << 8 | src[2 * i + 1]);
  }
  return img;
}

std::vector<uint8_t> encodePpm(const FileImage& img) {
  const std::string header = "P6\n" + std::to_string(img.width) + " " + std::to_string(img.height) +
                             "\n" + (img.bits == 8 ? "255" : "65535") + "\n";
  const size_t pixels = size_t(img.width) * size_t(img.height);
  std::vector<uint8_t> out(header.begin(), header.end());
  out.reserve(header.size() + pixels * 3 * img.sampleBytes());
  for (size_t p = 0; p < pixels; ++p) {
    for (int c = 0; c < 3; ++c) {
      const size_t i = p * size_t(img.channels) + size_t(c);
      if (img.bits == 8) {
        out.push_back(img.samples[i]);
      } else {
        const uint16_t v = reinterpret_cast<const uint16_t*>(img.samples.get())[i];
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v & 0xFF));
      }
    }
  }
  return out;
}

}  // namespace vlio
