// The engine's exports with records and arguments from the input over small
// buffers. Each buffer has exactly the bytes its record describes, as a
// caller's allocation would, so a read or write outside them shows under
// AddressSanitizer.
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzzinput.h"
#include "vliaculon10.h"

namespace {

int pixelBytes(int psType) {
  switch (psType) {
    case 1: return 3;
    case 3: return 6;
    case 5: return 4;
    case 6: return 8;
    case 8: return 2;
    default: return 1;
  }
}

int takeLayout(vlfuzz::Input& in) {
  static const int kLayouts[] = {1, 3, 1, 3, 5, 6, 7, 8, 0, -1, 2, 4};
  return kLayouts[in.range(0, 11)];
}

// A float argument: mostly a value a caller would pass, sometimes any bits.
float takeFloat(vlfuzz::Input& in, float typical) {
  const uint8_t how = in.take<uint8_t>();
  if (how < 160) return typical;
  if (how < 240) return (typical != 0.0f ? typical : 0.5f) * (how - 160) / 40.0f;
  return in.take<float>();
}

// A host buffer of rowBytes x height bytes from the input (repeated).
std::vector<uint8_t> hostBuffer(vlfuzz::Input& in, int rowBytes, int height) {
  std::vector<uint8_t> buf;
  if (rowBytes <= 0 || height <= 0) return buf;
  buf.resize(static_cast<size_t>(rowBytes) * height);
  const std::vector<uint8_t> seed = in.bytes(256);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = seed.empty() ? static_cast<uint8_t>(i * 37) : seed[i % seed.size()];
  return buf;
}

int stopAfter(int cur, int, void* user) {
  int* budget = static_cast<int*>(user);
  (void)cur;
  return (*budget)-- > 0 ? 1 : 0;
}

void createKernel(vlfuzz::Input& in) {
  std::vector<float> samples(VL_KERNEL_MAX_SAMPLES);
  BlurKernel k{0, 0, 0, 0, samples.data()};
  const int type = in.range(-1, 3);
  const float a = takeFloat(in, 5.0f), b = takeFloat(in, 30.0f);
  if (acCreateKernel(type, a, b, &k) == 1 && (k.width < 1 || k.height < 1 || k.width * k.height > VL_KERNEL_MAX_SAMPLES))
    std::abort();
}

void deblur(vlfuzz::Input& in) {
  const int psType = takeLayout(in);
  const int width = in.range(-2, 40), height = in.range(-2, 40);
  const int rowBytes = width * pixelBytes(psType) + in.range(-4, 12);
  std::vector<uint8_t> src = hostBuffer(in, rowBytes, height);
  std::vector<uint8_t> dst(src.size(), 0);

  const int kw = in.range(-1, 31), kh = in.range(-1, 31);
  std::vector<float> samples(kw > 0 && kh > 0 ? static_cast<size_t>(kw) * kh : 1, 0.0f);
  for (float& s : samples) s = (in.take<uint8_t>() & 0x3f) / 63.0f;
  if (in.take<uint8_t>() & 1) samples[0] = in.take<float>();
  BlurKernel k{kw, kh, in.range(-2, 33), in.range(-2, 33), samples.data()};

  const int useKernel = in.take<uint8_t>() & 1;
  // Micro contrast off unless the input asks: the contrast stage is the
  // slowest, and a fast harness searches further.
  float f[9] = {4500.f, 0.9f, 0.27f, 0.8f, 1.4f, 1.307692f, 0.001f, 0.0f, 0.0f};
  for (float& v : f) v = takeFloat(in, v);
  int budget = in.range(0, 20);
  ProgressCtrl progress{100000, 100000, stopAfter, &budget, 0};
  DeblurImage img{psType, src.empty() ? nullptr : src.data(), rowBytes,
                  dst.empty() ? nullptr : dst.data(), rowBytes, width, height};
  acDeblurSharpen((in.take<uint8_t>() & 1) ? &progress : nullptr, &img, &k, useKernel, f[0], f[1], f[2], f[3],
                  f[4], f[5], f[6], f[7], f[8]);
}

void display(vlfuzz::Input& in) {
  const int psType = takeLayout(in);
  const int width = in.range(-2, 40), height = in.range(-2, 40);
  const int rowBytes = width * pixelBytes(psType) + in.range(-4, 12);
  std::vector<uint8_t> src = hostBuffer(in, rowBytes, height);
  const int dw = in.range(-2, 64), dh = in.range(-2, 64);
  const int dstRowBytes = dw * 4 + in.range(-8, 8);
  std::vector<uint8_t> dst(dstRowBytes > 0 && dh > 0 ? static_cast<size_t>(dstRowBytes) * dh : 0, 0);
  const float scales[] = {1.0f, 0.5f, 2.0f, 0.99f, 1.3f, 0.01f, 0.0f, -1.0f};
  const float scale = in.take<uint8_t>() < 200 ? scales[in.range(0, 7)] : in.take<float>();
  // Profiles: bytes from the input with their true sizes, as a caller holds
  // them.
  std::vector<uint8_t> srcIcc = in.bytes(static_cast<size_t>(in.range(0, 2048)));
  std::vector<uint8_t> dstIcc = in.bytes(static_cast<size_t>(in.range(0, 2048)));
  IccProfiles icc{srcIcc.empty() ? nullptr : srcIcc.data(), static_cast<int32_t>(srcIcc.size()),
                  dstIcc.empty() ? nullptr : dstIcc.data(), static_cast<int32_t>(dstIcc.size())};
  PSImage img{psType, src.empty() ? nullptr : src.data(), rowBytes, width, height};
  PSImageICC2QImage((in.take<uint8_t>() & 1) ? &icc : nullptr, &img, dst.empty() ? nullptr : dst.data(),
                    dstRowBytes, dw, dh, scale);
}

void estimate(vlfuzz::Input& in) {
  const int psType = takeLayout(in);
  const int width = in.range(-2, 64), height = in.range(-2, 64);
  const int rowBytes = width * pixelBytes(psType) + in.range(-4, 12);
  std::vector<uint8_t> src = hostBuffer(in, rowBytes, height);
  // The wanted kernel size; the buffer holds exactly that many samples.
  const int kw = in.range(-1, 15), kh = in.range(-1, 15);
  std::vector<float> samples(kw > 0 && kh > 0 ? static_cast<size_t>(kw) * kh : 1, -7.0f);
  BlurKernel k{kw, kh, 0, 0, samples.data()};
  PSImage img{psType, src.empty() ? nullptr : src.data(), rowBytes, width, height};
  const float edge = takeFloat(in, 0.5f);
  if (acBlurEstimate(nullptr, &img, &k, edge) == 1 && kw > 0 && kh > 0 && k.width == kw) {
    for (float v : samples)
      if (!(v >= 0.0f && v <= 1.0f)) std::abort();  // a kernel reported as done has valid samples
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Two threads keep the parallel paths in play without slowing the search.
  omp_set_num_threads(2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vlfuzz::Input in(data, size);
  switch (in.range(0, 3)) {
    case 0: createKernel(in); break;
    case 1: deblur(in); break;
    case 2: display(in); break;
    default: estimate(in); break;
  }
  return 0;
}
