// The whole road with the real editor of this build: vlhost -> plug-in ->
// editor -> engine, without the window (scripting values given), on a
// photograph blurred by the engine's disk kernel. The written image must be
// sharper than its input. The 64-bit build keeps its result in VL_PARITY_DIR;
// the 32-bit build (its plug-in, editor and engine) must give the same
// pixels within one 8-bit level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rig.h"
#include "vliaculon10.h"

namespace vltest {
namespace {

const bool kWriting = sizeof(void*) == 8;
constexpr float kRadius = 2.0f;

// The sharp photograph in host values and its copy blurred with the
// engine's disk kernel (edges replicated).
struct Photo {
  TestImage sharp, blurred;
};

Photo makePhoto(bool sixteen) {
  const TestImage src = loadImage(std::string(VL_TEST_DATA_DIR) + "/astronaut_256.ppm");
  std::vector<float> samples(VL_KERNEL_MAX_SAMPLES);
  BlurKernel k{};
  k.data = samples.data();
  EXPECT_EQ(acCreateKernel(1, kRadius, 0.0f, &k), VL_OK);
  const int peak = sixteen ? 32768 : 255;
  Photo p;
  p.sharp = src;
  p.sharp.sixteen = sixteen;
  for (auto& v : p.sharp.v) v = uint16_t(sixteen ? std::lround(v * 32768.0 / 255.0) : v);
  p.blurred = p.sharp;
  const int w = src.width, h = src.height;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (int j = 0; j < k.height; ++j) {
          const int sy = std::min(h - 1, std::max(0, y + j - k.centreY));
          for (int i = 0; i < k.width; ++i) {
            const int sx = std::min(w - 1, std::max(0, x + i - k.centreX));
            sum += double(k.data[j * k.width + i]) * p.sharp.at(sx, sy, c);
          }
        }
        p.blurred.at(x, y, c) = uint16_t(std::lround(std::min<double>(peak, std::max(0.0, sum))));
      }
    }
  }
  return p;
}

// PSNR in dB against the sharp original, inside a 16-pixel margin (the
// replicated edges of the blur are left out).
double psnr(const TestImage& a, const TestImage& ref) {
  const int margin = 16;
  const double peak = ref.sixteen ? 32768.0 : 255.0;
  double se = 0;
  long n = 0;
  for (int y = margin; y < ref.height - margin; ++y) {
    for (int x = margin; x < ref.width - margin; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double d = double(a.at(x, y, c)) - ref.at(x, y, c);
        se += d * d;
        ++n;
      }
    }
  }
  return 10.0 * std::log10(peak * peak / (se / double(n)));
}

// The 64-bit run writes its samples; the 32-bit run reads them back.
std::vector<uint16_t> referenceOf(const std::string& name, const std::vector<uint16_t>& mine) {
  const std::string file = std::string(VL_PARITY_DIR) + "/" + name;
  if (kWriting) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(mine.data()), std::streamsize(mine.size() * sizeof(uint16_t)));
    EXPECT_TRUE(out.good()) << file;
    return mine;
  }
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in.good()) << "no 64-bit reference " << file << " (run the 64-bit tests first)";
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint16_t> ref(bytes.size() / sizeof(uint16_t));
  std::memcpy(ref.data(), bytes.data(), ref.size() * sizeof(uint16_t));
  return ref;
}

class EditorSilent : public ::testing::TestWithParam<bool> {};

TEST_P(EditorSilent, WritesTheDeblurredPhotograph) {
  const bool sixteen = GetParam();
  Sandbox box;
  box.setEditorPath(VL_EDITOR_START_DIR);
  const Photo photo = makePhoto(sixteen);
  const std::string in = box.path(std::string("in") + imageExt()),
                    out = box.path(std::string("out") + imageExt());
  saveImage(in, photo.blurred);
  const ProcessResult r = box.run(
      {vlhostPath(), "--plugin", pluginPath(), "--no-dialog", "--set", "DBT=1", "--set", "DRD=2", in, out},
      180);
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.signal, 0) << r.err;
  ASSERT_EQ(r.exitCode, 0) << r.err << box.trace();
  EXPECT_FALSE(r.leftovers) << "an editor outlived the host";
  EXPECT_TRUE(box.segmentFiles().empty()) << "segment files left behind";
  EXPECT_NE(box.trace().find("\nVA-IPC OutStatus - 0\n"), std::string::npos) << box.trace();

  const TestImage result = loadImage(out);
  ASSERT_EQ(result.width, photo.blurred.width);
  ASSERT_EQ(result.height, photo.blurred.height);
  const double before = psnr(photo.blurred, photo.sharp), after = psnr(result, photo.sharp);
  std::printf("%d-bit editor, %s: PSNR %.2f dB -> %.2f dB\n", int(sizeof(void*) * 8),
              sixteen ? "16-bit" : "8-bit", before, after);
  EXPECT_GT(after, before + 1.0);

  if (std::string(VL_PARITY_DIR).empty()) return;  // a 32-bit build without the 64-bit one's results
  const std::vector<uint16_t> ref =
      referenceOf(sixteen ? "editor_silent_16bit" : "editor_silent_8bit", result.v);
  ASSERT_EQ(ref.size(), result.v.size());
  int worst = 0;
  size_t differing = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    const int d = std::abs(int(result.v[i]) - int(ref[i]));
    worst = std::max(worst, d);
    differing += d != 0;
  }
  if (!kWriting)
    std::printf("against the 64-bit editor: %zu of %zu samples differ, by at most %d\n", differing,
                ref.size(), worst);
  // One 8-bit level; a 16-bit host level is 1/128 of it.
  EXPECT_LE(worst, sixteen ? 128 : 1);
}

INSTANTIATE_TEST_SUITE_P(Depths, EditorSilent, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "16bit" : "8bit";
                         });

}  // namespace
}  // namespace vltest
