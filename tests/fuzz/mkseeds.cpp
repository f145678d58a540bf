// Writes the seed corpus of the fuzz harnesses into <corpus folder>/<name>/:
// valid inputs of each kind, from which the fuzzer mutates. Run once after a
// change of an input format:  build/tests/fuzz_mkseeds tests/fuzz/corpus
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <lcms2.h>

#include "exchange/ipcsegment.h"
#ifdef VL_HOSTILE_SEEDS
#include "hostilefiles.h"
#endif
#include "vlImageIO.h"
#include "vlparams.h"

namespace {

std::string root;

void put(const std::string& harness, const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string dir = root + "/" + harness;
  mkdir(dir.c_str(), 0755);
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> srgbProfile() {
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  std::vector<uint8_t> bytes(n);
  cmsSaveProfileToMem(p, bytes.data(), &n);
  cmsCloseProfile(p);
  return bytes;
}

// Small images in every format, depth and with or without a profile; the
// first byte selects the extension as the harness reads it.
const char* const kImageExt[] = {".tif", ".png", ".jpg", ".ppm"};

void imageSeeds() {
  std::vector<uint8_t> icc = srgbProfile();
  for (int e = 0; e < 4; ++e)
    for (int bits : {8, 16})
      for (int withIcc : {0, 1}) {
        if (e == 3 && withIcc) continue;  // PPM holds no profile
        const int w = 13, h = 7;
        std::vector<uint8_t> p8(static_cast<size_t>(w) * h * 3);
        std::vector<uint16_t> p16(static_cast<size_t>(w) * h * 3);
        for (size_t i = 0; i < p8.size(); ++i) {
          p8[i] = static_cast<uint8_t>(i * 29);
          p16[i] = static_cast<uint16_t>((i * 977) % 32769);
        }
        ImageIoRecord rec{};
        rec.width = w;
        rec.height = h;
        rec.bitsPerChannel = bits;
        rec.rowBytes = w * 3 * (bits / 8);
        rec.data8 = bits == 8 ? p8.data() : nullptr;
        rec.data16 = bits == 16 ? p16.data() : nullptr;
        rec.icc = withIcc ? icc.data() : nullptr;
        rec.iccSize = withIcc ? static_cast<int32_t>(icc.size()) : 0;
        const std::string path = root + "/seed" + kImageExt[e];
        try {
          vlImageSave(path.c_str(), &rec, 0);
        } catch (const char* text) {
          std::fprintf(stderr, "%s\n", text);
          continue;
        }
        std::vector<uint8_t> bytes = readAll(path);
        std::remove(path.c_str());
        bytes.insert(bytes.begin(), static_cast<uint8_t>(e));
        put("imageio", std::string("valid") + std::to_string(bits) + (withIcc ? "icc" : "") + (kImageExt[e] + 1), bytes);
        // The same file cut in half: a truncated download.
        bytes.resize(bytes.size() / 2);
        put("imageio", std::string("truncated") + std::to_string(bits) + (withIcc ? "icc" : "") + (kImageExt[e] + 1), bytes);
      }
  // A PPM header claiming more pixels than the file holds, and a huge one.
  std::string ppm = std::string(1, '\3') + "P6\n4 4\n255\n" + std::string(10, '\x7f');
  put("imageio", "short_ppm", std::vector<uint8_t>(ppm.begin(), ppm.end()));
  ppm = std::string(1, '\3') + "P6\n100000 100000\n65535\n" + std::string(16, '\x01');
  put("imageio", "huge_ppm", std::vector<uint8_t>(ppm.begin(), ppm.end()));
#ifdef VL_HOSTILE_SEEDS
  // The hostile files of the vlImageIO tests (damaged profiles, pages,
  // float and 64-channel TIFFs, CMYK, huge claims), with the selector byte
  // of their extension.
  for (const vliotest::HostileFile& f : vliotest::hostileFiles()) {
    const std::string ext = f.name.substr(f.name.rfind('.'));
    int e = 0;
    while (e < 3 && ext != kImageExt[e]) ++e;
    std::vector<uint8_t> bytes = f.bytes;
    bytes.insert(bytes.begin(), static_cast<uint8_t>(e));
    std::string name = f.name;
    name[name.rfind('.')] = '_';
    put("imageio", "hostile_" + name, bytes);
  }
#endif
}

// Selector byte for the type, capacity byte, then the value file's bytes.
void registrySeeds() {
  auto seed = [](const std::string& name, uint8_t type, uint8_t cap, const std::string& data) {
    std::vector<uint8_t> b{type, cap};
    b.insert(b.end(), data.begin(), data.end());
    put("registry", name, b);
  };
  seed("sz", 0, 40, std::string("/opt/vemoraculon/bin") + '\0');
  seed("sz_unterminated", 0, 10, "/opt/vemoraculon/bin");
  seed("bin", 1, 8, std::string("\x00\xff\x10\x20", 4));
  seed("dword", 2, 8, std::string("\x2a\x00\x00\x00", 4));
  seed("dword_short", 2, 8, std::string("\x2a", 1));
  seed("multi", 3, 12, std::string("first\0second\0\0", 14));
  seed("multi_tight", 3, 3, std::string("abcdef\0gh\0", 10));
  seed("utf8_bad", 0, 20, std::string("\xff\xfe\xc3\x28\xe2\x82", 6));
}

// A valid hand-off: the record of a 4 x 3 8-bit image, the shape byte that
// keeps it, the image size, the profile size, pixels, and intact guards and
// headers (zero bytes select "as the plug-in wrote it").
void segmentSeeds() {
  ShmParamRecord r{};
  r.runMode = 0;
  r.runStatus = 0xFF;
  r.width = 4;
  r.height = 3;
  r.rowBytes = 12;
  r.depthCode = vlDepth8;
  r.iccSize = 0;
  std::vector<uint8_t> b(sizeof r);
  std::memcpy(b.data(), &r, sizeof r);
  std::vector<uint8_t> accept = b;
  accept.push_back(0);  // shape: the record's own geometry
  const uint32_t rgbSize = 36, iccSize = 0;
  // range(0, 48K) and range(0, 4096) read four bytes each.
  auto put32 = [](std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  };
  put32(accept, rgbSize);
  put32(accept, iccSize);
  for (uint32_t i = 0; i < rgbSize; ++i) accept.push_back(static_cast<uint8_t>(i * 7));
  std::vector<uint8_t> tail(16, 0);  // guards intact, headers as written, verdict 0
  accept.insert(accept.end(), tail.begin(), tail.end());
  put("segments", "accept8", accept);
  std::vector<uint8_t> shaped = b;
  shaped.push_back(3);  // plausible 16-bit geometry from the input
  put32(shaped, 2000);
  put32(shaped, 132);
  shaped.push_back(20);
  shaped.push_back(4);
  shaped.insert(shaped.end(), 400, 0x41);
  put("segments", "shaped16", shaped);
}

// The engine harness: selector, then fields (see engine_fuzzer.cpp).
void engineSeeds() {
  put("engine", "kernel_motion", {0, 3, 0, 0});
  put("engine", "kernel_gauss_big", {0, 1, 250, 0x00, 0x00, 0x80, 0x7f});
  std::vector<uint8_t> deblur{1, 0, 30, 28, 4};
  deblur.insert(deblur.end(), 64, 0x80);
  put("engine", "deblur_rgb8", deblur);
  std::vector<uint8_t> deblur16{1, 1, 33, 33, 6};
  deblur16.insert(deblur16.end(), 300, 0x33);
  put("engine", "deblur_rgb16", deblur16);
  std::vector<uint8_t> disp{2, 0, 20, 20, 4};
  disp.insert(disp.end(), 80, 0x90);
  put("engine", "display_rgb8", disp);
  std::vector<uint8_t> icc = srgbProfile();
  std::vector<uint8_t> dispIcc{2, 5, 20, 10, 6, 7, 9, 8, 10, 0};
  dispIcc.insert(dispIcc.end(), 40, 0x22);
  dispIcc.push_back(static_cast<uint8_t>(icc.size() & 0xff));
  dispIcc.push_back(static_cast<uint8_t>(icc.size() >> 8));
  dispIcc.push_back(0);
  dispIcc.push_back(0);
  dispIcc.insert(dispIcc.end(), icc.begin(), icc.end());
  put("engine", "display_icc", dispIcc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  root = argv[1];
  mkdir(root.c_str(), 0755);
  imageSeeds();
  registrySeeds();
  segmentSeeds();
  engineSeeds();
  return 0;
}
