// The hand-off segments as another process may leave them: the parameter
// record, the three data files with their guard bytes and the three header
// files, every byte from the input. The editor's host session opens, checks
// and uses them; the editing callback reads and writes every pixel the
// checked record describes, so a size that escaped the checks shows under
// AddressSanitizer.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exchange/ipcsegment.h"
#include "exchange/shmfolder.h"
#include "fuzzinput.h"
#include "hostsession.h"
#include "vlparams.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TMP", vlfuzz::makeWorkDir("segments").c_str(), 1);
  return 0;
}

namespace {

void writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = vl::sharedMemFolder() + "/" + name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (fd < 0) std::abort();
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  close(fd);
}

// A data file: payload, then 16 guard bytes (intact or from the input).
std::vector<uint8_t> dataFile(vlfuzz::Input& in, std::vector<uint8_t> payload) {
  if (in.take<uint8_t>() & 1) {
    std::vector<uint8_t> guard = in.bytes(vl::IpcSegment::kGuardSize);
    payload.insert(payload.end(), guard.begin(), guard.end());
  } else {
    payload.insert(payload.end(), vl::IpcSegment::kGuardSize, vl::IpcSegment::kGuardValue);
  }
  return payload;
}

// A header file: the count or size that matches the data file, or one from
// the input; a free lock, or lock words from the input; sometimes cut short.
std::vector<uint8_t> headerFile(vlfuzz::Input& in, size_t countOrSize) {
  vl::SegHeader h{};
  h.countOrSize = countOrSize;
  h.owner = 0xFFFFFFFFu;
  const uint8_t how = in.take<uint8_t>();
  if (how & 1) h.countOrSize = in.take<size_t>();
  if (how & 2) {
    h.lockWord = in.take<uint32_t>();
    h.recursion = in.take<uint32_t>();
    h.owner = in.take<uint32_t>();
  }
  std::vector<uint8_t> bytes(sizeof h);
  std::memcpy(bytes.data(), &h, sizeof h);
  if (how & 4) bytes.resize(in.range(0, static_cast<int>(sizeof h) + 8), 0);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vlfuzz::Input in(data, size);
  vl::prepareSharedMemFolder();

  std::vector<uint8_t> record = in.bytes(sizeof(ShmParamRecord));
  record.resize(sizeof(ShmParamRecord), 0);
  // Mostly a plausible geometry, so that the checks after the first ones are
  // reached too; otherwise the record's own bytes.
  const uint8_t shape = in.take<uint8_t>();
  const int rgbSize = in.range(0, 48 * 1024);
  if (shape & 1) {
    ShmParamRecord r;
    std::memcpy(&r, record.data(), sizeof r);
    r.depthCode = (shape & 2) ? vlDepth16 : vlDepth8;
    r.width = in.range(1, 64);
    r.rowBytes = r.width * 3 * r.depthCode + in.range(0, 8);
    r.height = r.rowBytes > 0 ? rgbSize / r.rowBytes : 0;
    std::memcpy(record.data(), &r, sizeof r);
  }
  const int iccSize = in.range(0, 4096);
  std::vector<uint8_t> pixels = in.bytes(static_cast<size_t>(rgbSize));
  pixels.resize(static_cast<size_t>(rgbSize) + (shape & 4 ? 0 : VL_RGB_TAIL), 0x55);
  std::vector<uint8_t> icc = in.bytes(static_cast<size_t>(iccSize));

  writeFile(VL_SEG_PARAM, dataFile(in, record));
  writeFile(std::string(VL_SEG_PARAM) + "Info", headerFile(in, 1));
  writeFile(VL_SEG_RGB, dataFile(in, pixels));
  writeFile(std::string(VL_SEG_RGB) + "Info", headerFile(in, pixels.size()));
  writeFile(VL_SEG_ICC, dataFile(in, icc));
  writeFile(std::string(VL_SEG_ICC) + "Info", headerFile(in, icc.size()));

  const int verdict = in.range(0, 3);
  vleditor::HostCallbacks cb;
  cb.lockTimeoutMs = 1;
  cb.run = [&](const vleditor::HostImage& im, const piParam& initial, bool, piParam& final) -> int {
    const int bytesPerSample = im.psType == 3 ? 2 : 1;
    unsigned sum = 0;
    for (int y = 0; y < im.height; ++y) {
      uint8_t* row = im.pixels + static_cast<size_t>(y) * im.rowBytes;
      for (int x = 0; x < im.width * 3 * bytesPerSample; ++x) {
        sum += row[x];
        row[x] = static_cast<uint8_t>(sum);
      }
    }
    for (int i = 0; i < im.iccSize; ++i) sum += im.icc[i];
    final = initial;
    if (verdict == 3) throw "editing failed";
    return verdict;
  };
  vleditor::runHostMode(cb);

  for (const char* name : {VL_SEG_PARAM, VL_SEG_RGB, VL_SEG_ICC}) {
    vl::removeSegmentFile(name);
    vl::removeSegmentFile(std::string(name) + "Info");
  }
  return 0;
}
