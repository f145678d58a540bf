// The engine built for 32-bit hosts must give the 64-bit build's results.
// The 64-bit run writes its outputs into VL_PARITY_DIR; the 32-bit run reads
// them from there and compares: kernels and display pixels bit for bit,
// deblurred pixels within one level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "iccprofiles.h"
#include "testutil.h"
#include "vliaculon10.h"

namespace {

const bool kWriting = sizeof(void*) == 8;

std::string parityFile(const std::string& name) { return std::string(VL_PARITY_DIR) + "/" + name; }

// Writes the bytes (64-bit run) or returns the 64-bit run's bytes (32-bit).
std::vector<uint8_t> referenceOf(const std::string& name, const void* data, size_t size) {
  if (kWriting) {
    std::ofstream out(parityFile(name), std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    EXPECT_TRUE(out.good()) << parityFile(name);
    return std::vector<uint8_t>(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  }
  std::ifstream in(parityFile(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "no 64-bit reference " << parityFile(name) << " (run the 64-bit tests first)";
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct KernelCase {
  const char* name;
  int type;
  float a, b;
};

TEST(EngineParity, KernelsAreBitIdentical) {
  const KernelCase cases[] = {
      {"gauss_1_7", 0, 1.7f, 0.f}, {"disk_3_5", 1, 3.5f, 0.f}, {"motion_21_30", 2, 21.f, 30.f}, {"motion_9_117", 2, 9.f, 117.f}};
  std::vector<float> data(VL_KERNEL_MAX_SAMPLES);
  for (const KernelCase& c : cases) {
    SCOPED_TRACE(c.name);
    BlurKernel k{0, 0, 0, 0, data.data()};
    ASSERT_EQ(acCreateKernel(c.type, c.a, c.b, &k), 1);
    std::vector<uint8_t> mine(sizeof(int32_t) * 4 + sizeof(float) * k.width * k.height);
    std::memcpy(mine.data(), &k, sizeof(int32_t) * 4);
    std::memcpy(mine.data() + 16, data.data(), sizeof(float) * k.width * k.height);
    EXPECT_EQ(referenceOf(std::string("kernel_") + c.name, mine.data(), mine.size()), mine);
  }
}

// coffee_256 blurred along a 13 px line and deblurred with editor defaults
// (suppress artifacts 0.2, sharpness 0.5 at radius 0.8, micro contrast 0.5),
// 8-bit and 16-bit.
TEST(EngineParity, DeblurWithinOneLevel) {
  cv::Mat rgb = vltest::loadPPM(vltest::dataPath("coffee_256.ppm"));
  std::vector<float> kd(VL_KERNEL_MAX_SAMPLES);
  BlurKernel k{0, 0, 0, 0, kd.data()};
  ASSERT_EQ(acCreateKernel(2, 13.f, 30.f, &k), 1);
  const float dlm = 0.2f, psp = 0.5f, prd = 0.8f, pdt = 0.5f;
  for (int psType : {1, 3}) {
    SCOPED_TRACE(psType);
    const int bytes = psType == 1 ? 1 : 2;
    const int rowBytes = rgb.cols * 3 * bytes;
    std::vector<uint8_t> src(static_cast<size_t>(rowBytes) * rgb.rows), dst(src.size());
    for (int y = 0; y < rgb.rows; ++y)
      for (int x = 0; x < rgb.cols * 3; ++x) {
        const uint8_t v = rgb.ptr<uint8_t>(y)[x];
        if (bytes == 1)
          src[static_cast<size_t>(y) * rowBytes + x] = v;
        else {
          const uint16_t w = static_cast<uint16_t>(v * 128);
          std::memcpy(&src[static_cast<size_t>(y) * rowBytes + 2 * x], &w, 2);
        }
      }
    DeblurImage img{psType, src.data(), rowBytes, dst.data(), rowBytes, rgb.cols, rgb.rows};
    ASSERT_EQ(acDeblurSharpen(nullptr, &img, &k, 1, 5000 * (1.1f - dlm), 1.1f - dlm, 0.27f, prd, 2 * psp + 1,
                              2 * psp / (prd + 0.5f) + 1, 0.001f, 0.2f * pdt, 0.18f * pdt),
              1);
    const std::vector<uint8_t> ref =
        referenceOf("deblur_" + std::to_string(psType), dst.data(), dst.size());
    ASSERT_EQ(ref.size(), dst.size());
    int worst = 0;
    for (size_t i = 0; i < dst.size(); i += bytes) {
      int a = dst[i], b = ref[i];
      if (bytes == 2) {
        uint16_t wa, wb;
        std::memcpy(&wa, &dst[i], 2);
        std::memcpy(&wb, &ref[i], 2);
        a = wa;
        b = wb;
      }
      worst = std::max(worst, std::abs(a - b));
    }
    // One 8-bit level; a 16-bit host level is 1/128 of it.
    EXPECT_LE(worst, bytes == 1 ? 1 : 128);
  }
}

// Display pixels of the photograph, resized by 0.6 and converted from a
// wide-gamut document profile to sRGB.
TEST(EngineParity, DisplayPixelsAreBitIdentical) {
  cv::Mat rgb = vltest::loadPPM(vltest::dataPath("coffee_256.ppm"));
  PSImage src{1, rgb.data, static_cast<int32_t>(rgb.step), rgb.cols, rgb.rows};
  std::vector<uint8_t> profile = vltest::wideGamutProfile();
  IccProfiles icc{profile.data(), static_cast<int32_t>(profile.size()), nullptr, 0};
  const int w = 154, h = 154;
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4, 0);
  ASSERT_EQ(PSImageICC2QImage(&icc, &src, out.data(), w * 4, w, h, 0.6f), 1);
  EXPECT_EQ(referenceOf("display", out.data(), out.size()), out);
}

}  // namespace
