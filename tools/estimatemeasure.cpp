// estimatemeasure: the measurements behind blur type 3 (Unknown/Estimate):
// the smallest region on which the blur estimation gives a kernel at each
// radius step (vlEstimateMinSide), and the PSNR that the estimated kernels
// reach on known blurs, against the other blur types, and that Generic and
// Straight Motion reach with a Blur Radius read right or wrong (the README's
// and the user's guide's figures).
//
//   build/bin/estimatemeasure --sides [--step K]...
// blurs the test photographs (astronaut 512 x 512, coffee 256 x 256) by the
// engine's own kernels (direct convolution with mirrored borders, noise of 1
// 8-bit level, 8-bit rounding): at step k (a kernel of 2k + 1 samples) a
// straight motion of 2k + 1 pixels at 30 degrees on both, and a disk of
// radius k (2k + 1 pixels across, the kind of blur of the sample photograph)
// on the astronaut. For each step it estimates on square regions of every
// side from 16 pixels up, centred on a 4 x 4 grid of each blurred photograph
// (48 regions), and prints per side how many regions give a kernel (not the
// single sample the engine answers when no edge pixel is left), then the
// smallest side from which at least 3 in 4 regions give one at every larger
// side.
//   build/bin/estimatemeasure --psnr
// blurs the photographs (direct convolution with mirrored borders, no noise,
// 8-bit rounding) by straight motions (the engine's motion kernels: 6, 9 and 13
// pixels at 30 degrees on the astronaut, 4 and 8 pixels at 0 degrees on the
// coffee) and by camera shake along curved paths (an arc, a wave; on both),
// estimates on the whole photograph with each radius step (edge softness 0,
// as vlhost's default DDR) and deblurs with the editor's default controls.
// It prints the PSNR against the sharp photograph (a 12-pixel border left
// out) of the blurred photograph, of each step, and of the reference: for a
// straight motion Straight Motion with its values (DRD half the length, at
// most 6; DDR the angle; and, up to 6 pixels, DRD the whole length, twice
// too long, and DRD half a pixel off either way: half the number of pixels
// the streak lights, one more than its length, and half a pixel less), for a
// shake the true kernel and the best Straight Motion. First, the Blur Radius
// of Generic: the astronaut blurred by the engine's Gaussian of sigma 1.5,
// deblurred by Generic with DRD 1.5 (the radius taken for sigma) and with
// DRD 2.6 (sqrt(3) x sigma, the engine's Gaussian of that radius).
//   build/bin/estimatemeasure --check
// fails unless at every step's vlEstimateMinSide at least 3 in 4 of the
// regions give a kernel.
#include <algorithm>
#include <array>
#include <cmath>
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

// A camera-shake kernel: the light spread evenly along a path (points in
// pixels, y downward), each of 1000 equally spaced samples shared among its
// four nearest pixels; the path's centroid lies on the centre pixel of the
// smallest odd square that holds it.
Kernel pathKernel(const std::vector<std::array<double, 2>>& path) {
  std::vector<double> along(path.size(), 0.0);
  for (size_t i = 1; i < path.size(); ++i)
    along[i] = along[i - 1] + std::hypot(path[i][0] - path[i - 1][0], path[i][1] - path[i - 1][1]);
  constexpr int kSamples = 1000;
  std::vector<std::array<double, 2>> samples;
  for (int n = 0; n < kSamples; ++n) {
    const double at = along.back() * (n + 0.5) / kSamples;
    const size_t i =
        std::min<size_t>(std::upper_bound(along.begin(), along.end(), at) - along.begin(), path.size() - 1);
    const double t = (at - along[i - 1]) / (along[i] - along[i - 1]);
    samples.push_back({path[i - 1][0] + t * (path[i][0] - path[i - 1][0]),
                       path[i - 1][1] + t * (path[i][1] - path[i - 1][1])});
  }
  double mx = 0, my = 0, reach = 0;
  for (const auto& q : samples) mx += q[0] / kSamples, my += q[1] / kSamples;
  for (const auto& q : samples) reach = std::max({reach, std::abs(q[0] - mx), std::abs(q[1] - my)});
  Kernel k;
  k.cx = k.cy = int(std::ceil(reach)) + 1;
  k.w = k.h = 2 * k.cx + 1;
  k.data.assign(VL_KERNEL_MAX_SAMPLES, 0.0f);
  for (const auto& q : samples) {
    const double x = q[0] - mx + k.cx, y = q[1] - my + k.cy;
    const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
    const double fx = x - x0, fy = y - y0;
    k.data[size_t(y0) * k.w + x0] += float((1 - fx) * (1 - fy) / kSamples);
    k.data[size_t(y0) * k.w + x0 + 1] += float(fx * (1 - fy) / kSamples);
    k.data[size_t(y0 + 1) * k.w + x0] += float((1 - fx) * fy / kSamples);
    k.data[size_t(y0 + 1) * k.w + x0 + 1] += float(fx * fy / kSamples);
  }
  return k;
}

// A curved shake: `degrees` of a circle of `radius` pixels.
std::vector<std::array<double, 2>> arcPath(double radius, double degrees) {
  std::vector<std::array<double, 2>> path;
  for (int i = 0; i <= 400; ++i) {
    const double a = degrees * M_PI / 180.0 * i / 400;
    path.push_back({radius * std::cos(a), -radius * std::sin(a)});
  }
  return path;
}

// A shake that goes to and fro: one period of a sine wave `length` pixels
// long with an amplitude of `amplitude` pixels.
std::vector<std::array<double, 2>> wavePath(double length, double amplitude) {
  std::vector<std::array<double, 2>> path;
  for (int i = 0; i <= 400; ++i)
    path.push_back({length * i / 400, -amplitude * std::sin(2 * M_PI * i / 400)});
  return path;
}

constexpr int kBorder = 12;  // left out of the PSNR: the mirrored borders

double deblurPsnr(const Image& blurred, const Image& sharp, const piParam& p, const BlurKernel* k = nullptr) {
  return psnr(deblur(blurred, p, k), sharp, kBorder);
}

piParam typed(int type, double radius, double angle) {
  piParam p{};
  vlSetDefaultParams(&p);
  p.DBT = type;
  p.DRD = radius;
  p.DDR = angle;
  return p;
}

// Blur type 3 at every radius step, the blur estimated on the whole
// photograph.
void printEstimates(const Image& blurred, const Image& sharp) {
  for (int step = 1; step <= kLastStep; ++step) {
    Estimate e;
    estimate(blurred, step, e);
    const piParam p = typed(3, vlEstimateStepRadius(step), 0.0);
    std::printf("  DRD %-3s (kernel %2d x %-2d): %.2f dB\n", vlNumberText(p.DRD).c_str(), 2 * step + 1,
                2 * step + 1, deblurPsnr(blurred, sharp, p, &e.k));
    std::fflush(stdout);
  }
}

// The best Straight Motion for a blur that is no straight line: radius 0.5
// to 6 in steps of 0.5, angle 0 to 165 in steps of 15.
void printBestStraight(const Image& blurred, const Image& sharp) {
  double best = -1, radius = 0, angle = 0;
  for (int r = 1; r <= 12; ++r)
    for (int a = 0; a < 180; a += 15) {
      const double v = deblurPsnr(blurred, sharp, typed(2, 0.5 * r, a));
      if (v > best) best = v, radius = 0.5 * r, angle = a;
    }
  std::printf("  best Straight Motion (DRD %s, DDR %g): %.2f dB\n", vlNumberText(radius).c_str(), angle,
              best);
}

struct Photo {
  const char* file;
  const char* name;
};
constexpr Photo kAstronaut{"astronaut_512.ppm", "astronaut 512 x 512"};
constexpr Photo kCoffee{"coffee_256.ppm", "coffee 256 x 256"};

void measurePsnr(const std::string& dataDir) {
  // Generic deblurs with a Gaussian of sigma DRD / sqrt(3): a Gaussian blur
  // of sigma s wants DRD sqrt(3) x s, not s.
  {
    const float sigma = 1.5f;
    const Image sharp = loadPpm(dataDir + "/" + kAstronaut.file);
    const Image blurred = blur(sharp, makeKernel(0, sigma, 0), 0.0, 1);
    std::printf("%s, Gaussian blur of sigma %g: blurred %.2f dB\n", kAstronaut.name, sigma,
                psnr(blurred, sharp, kBorder));
    const struct {
      double radius;
      const char* meaning;
    } radii[] = {{sigma, "sigma"}, {2.6, "sqrt(3) x sigma"}};
    for (const auto& r : radii)
      std::printf("  Generic (DRD %s, %s): %.2f dB\n", vlNumberText(r.radius).c_str(), r.meaning,
                  deblurPsnr(blurred, sharp, typed(0, r.radius, 0)));
  }
  // Straight streaks: type 3 against Straight Motion with the streak's own
  // values (DRD half its length, at most 6).
  const struct {
    Photo photo;
    float length, angle;
  } straight[] = {
      {kAstronaut, 6, 30}, {kAstronaut, 9, 30}, {kAstronaut, 13, 30}, {kCoffee, 4, 0}, {kCoffee, 8, 0}};
  for (const auto& c : straight) {
    const Image sharp = loadPpm(dataDir + "/" + c.photo.file);
    const Image blurred = blur(sharp, makeKernel(2, c.length, c.angle), 0.0, 1);
    std::printf("%s, motion %g px at %g degrees: blurred %.2f dB\n", c.photo.name, c.length, c.angle,
                psnr(blurred, sharp, kBorder));
    const piParam motion = typed(2, std::min(c.length / 2.0, 6.0), c.angle);
    std::printf("  Straight Motion (DRD %s, DDR %g): %.2f dB\n", vlNumberText(motion.DRD).c_str(), motion.DDR,
                deblurPsnr(blurred, sharp, motion));
    // Blur Radius taken for the streak's whole length, twice too long; and
    // half a pixel too long (half the pixels the streak lights, one more
    // than its length) or too short.
    if (c.length <= 6) {
      const piParam whole = typed(2, c.length, c.angle);
      std::printf("  Straight Motion (DRD %s, the whole length): %.2f dB\n", vlNumberText(whole.DRD).c_str(),
                  deblurPsnr(blurred, sharp, whole));
      const piParam lit = typed(2, (c.length + 1) / 2.0, c.angle);
      std::printf("  Straight Motion (DRD %s, half the pixels lit): %.2f dB\n", vlNumberText(lit.DRD).c_str(),
                  deblurPsnr(blurred, sharp, lit));
      const piParam shorter = typed(2, (c.length - 1) / 2.0, c.angle);
      std::printf("  Straight Motion (DRD %s, half a pixel short): %.2f dB\n",
                  vlNumberText(shorter.DRD).c_str(), deblurPsnr(blurred, sharp, shorter));
    }
    printEstimates(blurred, sharp);
  }
  // Camera shake along curved paths, which no other blur type models:
  // type 3 against the true kernel (what a perfect estimate would give) and
  // the best Straight Motion.
  const struct {
    const char* name;
    Kernel kernel;
  } shakes[] = {{"arc of 120 degrees, radius 5 px", pathKernel(arcPath(5, 120))},
                {"wave 10 px long, amplitude 2.5 px", pathKernel(wavePath(10, 2.5))}};
  for (const Photo& photo : {kAstronaut, kCoffee})
    for (const auto& shake : shakes) {
      const Image sharp = loadPpm(dataDir + "/" + photo.file);
      const Image blurred = blur(sharp, shake.kernel, 0.0, 1);
      std::printf("%s, shake: %s (kernel %d x %d): blurred %.2f dB\n", photo.name, shake.name, shake.kernel.w,
                  shake.kernel.h, psnr(blurred, sharp, kBorder));
      std::vector<float> truth = shake.kernel.data;
      const BlurKernel k{shake.kernel.w, shake.kernel.h, shake.kernel.cx, shake.kernel.cy, truth.data()};
      std::printf("  the true kernel: %.2f dB\n", deblurPsnr(blurred, sharp, typed(3, 0, 0), &k));
      printBestStraight(blurred, sharp);
      printEstimates(blurred, sharp);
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
