// estimatemeasure: the measurements behind blur type 3 (Unknown/Estimate):
// the smallest region on which the blur estimation gives a kernel at each
// radius step (vlEstimateMinSide), and the PSNR that the estimated kernels
// reach on a known blur (the README's figures).
//
// The photographs are the test photographs (astronaut 512 x 512, coffee
// 256 x 256) blurred by the engine's own kernels (direct convolution with
// mirrored borders, noise of 1 8-bit level, 8-bit rounding): at step k
// (a kernel of 2k + 1 samples) a straight motion of 2k + 1 pixels at 30
// degrees on both, and a disk of radius k (2k + 1 pixels across, the kind of
// blur of the sample photograph) on the astronaut.
//
//   build/bin/estimatemeasure --sides [--step K]...
// for each step, estimates on square regions of every side from 16 pixels up,
// centred on a 4 x 4 grid of each blurred photograph (48 regions), and
// prints per side how many regions give a kernel (not the single sample the
// engine answers when no edge pixel is left), then the smallest side from
// which at least 3 in 4 regions give one at every larger side.
//   build/bin/estimatemeasure --psnr
// blurs the astronaut by the motion kernels of 9 and 13 pixels at 30 degrees
// (no noise), estimates on the whole photograph with each radius step (edge
// softness 0, as vlhost's default DDR) and deblurs with the editor's default
// controls; prints the PSNR against the sharp photograph (a 12-pixel border
// left out) of the blurred photograph and of each step.
//   build/bin/estimatemeasure --check
// fails unless at every step's vlEstimateMinSide at least 3 in 4 of the
// regions give a kernel.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "enginewait.h"
#include "measure.h"
#include "vliaculon10.h"
#include "vlparams.h"

namespace {

using namespace vlmeasure;

constexpr int kLastStep = 10;
constexpr int kGrid = 4;  // region centres per photograph side
constexpr int kSmallestSide = 16;
constexpr double kMostRegions = 0.75;

struct Blurred {
  std::string name;
  Image img;
};

std::vector<Blurred> blurredPhotos(const std::string& dataDir, int step) {
  const Image astronaut = loadPpm(dataDir + "/astronaut_512.ppm");
  const Image coffee = loadPpm(dataDir + "/coffee_256.ppm");
  const float length = float(2 * step + 1);
  const Kernel motion = makeKernel(2, length, 30.0f);
  const Kernel disk = makeKernel(1, float(step), 0.0f);
  return {{"astronaut, motion", blur(astronaut, motion, 1.0, 1)},
          {"coffee, motion", blur(coffee, motion, 1.0, 2)},
          {"astronaut, disk", blur(astronaut, disk, 1.0, 3)}};
}

// The side x side region centred on grid point (gx, gy), kept inside the
// photograph.
Image region(const Image& src, int gx, int gy, int side) {
  const int cx = src.w * (2 * gx + 1) / (2 * kGrid), cy = src.h * (2 * gy + 1) / (2 * kGrid);
  const int x0 = std::clamp(cx - side / 2, 0, src.w - side), y0 = std::clamp(cy - side / 2, 0, src.h - side);
  Image r;
  r.w = r.h = side;
  r.rgb.resize(size_t(side) * side * 3);
  for (int y = 0; y < side; ++y)
    std::copy_n(&src.rgb[(size_t(y0 + y) * src.w + x0) * 3], size_t(side) * 3, &r.rgb[size_t(y) * side * 3]);
  return r;
}

// The estimated kernel of step `step` on img; width 0 when the engine
// refused or failed.
struct Estimate {
  std::vector<float> data = std::vector<float>(VL_KERNEL_MAX_SAMPLES, 0.0f);
  BlurKernel k{0, 0, 0, 0, nullptr};
  int rc = 0;
};

void estimate(const Image& img, int step, Estimate& e) {
  const int side = 2 * step + 1;
  e.k = BlurKernel{side, side, step, step, e.data.data()};
  PSImage ps{VL_PS_RGB8, const_cast<unsigned char*>(img.rgb.data()), 3 * img.w, img.w, img.h};
  e.rc = acBlurEstimate(nullptr, &ps, &e.k, 0.0f);
  if (e.rc != 1) e.k.width = e.k.height = 0;
}

// A kernel that deblurs: more than one non-zero sample.
bool givesKernel(const Image& img, int step) {
  Estimate e;
  estimate(img, step, e);
  int nonZero = 0;
  for (int i = 0; i < e.k.width * e.k.height && nonZero < 2; ++i) nonZero += e.data[i] != 0.0f;
  return nonZero >= 2;
}

int regionsWithKernel(const std::vector<Blurred>& photos, int step, int side) {
  int ok = 0;
  for (const Blurred& b : photos)
    for (int gy = 0; gy < kGrid; ++gy)
      for (int gx = 0; gx < kGrid; ++gx)
        if (side <= b.img.w && side <= b.img.h) ok += givesKernel(region(b.img, gx, gy, side), step);
  return ok;
}

void measureSides(const std::string& dataDir, int step) {
  const std::vector<Blurred> photos = blurredPhotos(dataDir, step);
  const int regions = int(photos.size()) * kGrid * kGrid;
  // Far enough beyond the current rule to see the share settle.
  const int last = std::max(2 * vlEstimateMinSide(step), 64);
  std::vector<int> ok(last + 1, 0);
  std::printf("step %d (DRD %s, kernel %d x %d), %d regions\n", step,
              vlNumberText(vlEstimateStepRadius(step)).c_str(), 2 * step + 1, 2 * step + 1, regions);
  for (int side = kSmallestSide; side <= last; ++side) {
    ok[side] = regionsWithKernel(photos, step, side);
    std::printf("  side %3d: %2d of %d give a kernel\n", side, ok[side], regions);
    std::fflush(stdout);
  }
  int chosen = last + 1;
  while (chosen - 1 >= kSmallestSide && ok[chosen - 1] >= kMostRegions * regions) --chosen;
  std::printf("step %d: from side %d on, at least 3 in 4 regions give a kernel (rule now: %d)\n", step,
              chosen, vlEstimateMinSide(step));
  std::fflush(stdout);
}

void measurePsnr(const std::string& dataDir) {
  const Image sharp = loadPpm(dataDir + "/astronaut_512.ppm");
  for (const float length : {9.0f, 13.0f}) {
    const Image blurred = blur(sharp, makeKernel(2, length, 30.0f), 0.0, 1);
    std::printf("astronaut 512 x 512, motion %g px at 30 degrees: blurred %.2f dB\n", length,
                psnr(blurred, sharp, 12));
    for (int step = 1; step <= kLastStep; ++step) {
      Estimate e;
      estimate(blurred, step, e);
      piParam p{};
      vlSetDefaultParams(&p);
      p.DBT = 3;
      p.DRD = vlEstimateStepRadius(step);
      std::printf("  DRD %-3s (kernel %2d x %-2d): %.2f dB\n", vlNumberText(p.DRD).c_str(), 2 * step + 1,
                  2 * step + 1, psnr(deblur(blurred, p, &e.k), sharp, 12));
      std::fflush(stdout);
    }
  }
}

bool checkSides(const std::string& dataDir) {
  bool good = true;
  for (int step = 1; step <= kLastStep; ++step) {
    const std::vector<Blurred> photos = blurredPhotos(dataDir, step);
    const int regions = int(photos.size()) * kGrid * kGrid;
    const int side = vlEstimateMinSide(step);
    const int ok = regionsWithKernel(photos, step, side);
    std::printf("step %d, side %d: %d of %d regions give a kernel\n", step, side, ok, regions);
    good = good && ok >= kMostRegions * regions;
  }
  return good;
}

}  // namespace

int main(int argc, char** argv) {
  vlTuneEngineThreadWaiting(argv);
  std::string dataDir = VL_TEST_DATA_DIR;
  std::vector<int> steps;
  bool sides = false, psnrs = false, check = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sides") == 0) sides = true;
    if (std::strcmp(argv[i], "--psnr") == 0) psnrs = true;
    if (std::strcmp(argv[i], "--check") == 0) check = true;
    if (std::strcmp(argv[i], "--data") == 0 && i + 1 < argc) dataDir = argv[++i];
    if (std::strcmp(argv[i], "--step") == 0 && i + 1 < argc) steps.push_back(std::atoi(argv[++i]));
  }
  if (steps.empty())
    for (int step = 1; step <= kLastStep; ++step) steps.push_back(step);
  try {
    if (check) return checkSides(dataDir) ? 0 : 1;
    if (sides)
      for (int step : steps) measureSides(dataDir, step);
    if (psnrs) measurePsnr(dataDir);
    if (!sides && !psnrs) {
      std::fprintf(stderr, "usage: estimatemeasure --sides [--step K]... | --psnr | --check [--data DIR]\n");
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "estimatemeasure: %s\n", e.what());
    return 1;
  }
  return 0;
}
