// presetmeasure: chooses the values of the predefined presets by measuring.
//
// For each preset's case it blurs the test photographs with the engine's own
// kernels at three sizes (direct convolution with mirrored borders, then
// Gaussian noise at two levels and 8-bit rounding, as a camera would deliver
// them), and searches the preset's parameters for the best mean PSNR of the
// deblurred photographs against the sharp originals (a 12-pixel border left
// out). The deblurring runs through the engine library's C API
// (acCreateKernel, acDeblurSharpen) with the editor's mapping of the seven
// parameters to the kernel and the nine floats. The search is a coordinate
// descent over value grids (artifacts, radius, artifacts, sharpness,
// sharpness radius, micro contrast, artifacts, radius), starting from the
// editor's defaults at the typical size.
//
//   build/bin/presetmeasure [--data DIR] [--case NAME]...
// prints, per case, the PSNR of the blurred input, of the editor's defaults at
// the true size and of the best values found, and the Parameters line of the
// preset file.
//   build/bin/presetmeasure --check DIR
// reads each case's preset file from DIR (the name with "_" for blanks, plus
// ".vpp") and fails unless its values gain at least 1 dB over the blurred
// photographs of its case.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "enginewait.h"
#include "measure.h"
#include "vliaculon10.h"
#include "vlparams.h"

namespace {

using namespace vlmeasure;

// A preset's case: the blurs it is meant for. One preset serves a range of
// sizes and noise levels, so every combination of the three sizes, the two
// noise levels and the photographs counts equally in the score.
struct Case {
  const char* name;
  int type;           // blur of the photographs: 0 Gaussian (a = sigma), 1 disk, 2 motion (a = length)
  float sizes[3], b;  // its sizes (the middle one is the typical) and angle
  double noise[2];    // 8-bit levels
  const char* photos[2];
};

// The preset's blur type and radius that model a true blur.
piParam startFor(const Case& c) {
  piParam p{};
  vlSetDefaultParams(&p);
  p.DBT = c.type;
  const double a = c.sizes[1];
  p.DRD = c.type == 0 ? a * std::sqrt(3.0) : c.type == 2 ? a / 2.0 : a;
  p.DDR = c.type == 2 ? c.b : 0.0;
  return p;
}

struct Photo {
  Image sharp, blurred;
};

Photo makePhoto(const Case& c, const std::string& dataDir, const char* name, float size, double noise,
                unsigned seed) {
  Photo ph;
  ph.sharp = loadPpm(dataDir + "/" + name);
  ph.blurred = blur(ph.sharp, makeKernel(c.type, size, c.b), noise, seed);
  return ph;
}

double score(const std::vector<Photo>& photos, const piParam& p) {
  double sum = 0;
  for (const Photo& ph : photos) sum += psnr(deblur(ph.blurred, p), ph.sharp, 12);
  return sum / photos.size();
}

std::vector<double> around(double centre, std::initializer_list<double> factors) {
  std::vector<double> v;
  for (double f : factors) v.push_back(std::round(centre * f * 100) / 100);
  return v;
}

void runCase(const Case& c, const std::string& dataDir) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<Photo> photos;
  unsigned seed = 1;
  for (const char* name : c.photos)
    if (name)
      for (float size : c.sizes)
        for (double noise : c.noise) photos.push_back(makePhoto(c, dataDir, name, size, noise, seed++));
  double blurred = 0;
  for (const Photo& ph : photos) blurred += psnr(ph.blurred, ph.sharp, 12);
  blurred /= photos.size();

  piParam best = startFor(c);
  const double defaults = score(photos, best);
  double bestScore = defaults;
  const std::vector<double> radii = around(best.DRD, {0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.2});
  const std::vector<double> artifacts = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0};
  const std::vector<double> sharpness = {0.0, 0.2, 0.4};
  const std::vector<double> sharpRadius = {0.6, 1.0, 1.4};
  const std::vector<double> contrast = {0.0, 0.1, 0.2};
  struct Axis {
    double piParam::*field;
    const std::vector<double>* grid;
  } axes[] = {{&piParam::DLM, &artifacts}, {&piParam::DRD, &radii},       {&piParam::DLM, &artifacts},
              {&piParam::PSP, &sharpness}, {&piParam::PRD, &sharpRadius}, {&piParam::PDT, &contrast},
              {&piParam::DLM, &artifacts}, {&piParam::DRD, &radii}};
  for (const Axis& axis : axes) {
    for (double v : *axis.grid) {
      piParam p = best;
      p.*axis.field = v;
      const double s = score(photos, p);
      if (s > bestScore + 1e-4) {
        bestScore = s;
        best = p;
      }
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%-22s blurred %6.2f dB  defaults %6.2f dB  best %6.2f dB  (%.0f s)\n", c.name, blurred,
              defaults, bestScore, secs);
  std::printf("    DBT %d DRD %.2f DDR %.0f DLM %.1f PSP %.1f PRD %.1f PDT %.1f\n", best.DBT, best.DRD,
              best.DDR, best.DLM, best.PSP, best.PRD, best.PDT);
  const auto v = [](double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", x * 1000);
    return std::string(buf);
  };
  std::printf(
      "    <Parameters Blur_Type=\"%d\" Blur_Radius=\"%s\" Motion_Angle=\"%s\" Supress_Artifacts=\"%s\" "
      "Sharpen=\"%s\" Sharpen_Radius=\"%s\" Micro_Contrast=\"%s\"/>\n",
      best.DBT * 1000, v(best.DRD).c_str(), v(best.DDR).c_str(), v(best.DLM).c_str(), v(best.PSP).c_str(),
      v(best.PRD).c_str(), v(best.PDT).c_str());
  std::fflush(stdout);
}

// The value of attribute `name` of the Parameters element in `text`, as the
// editor reads it (the file holds the value times 1000).
double attribute(const std::string& text, const std::string& name) {
  const size_t element = text.find("<Parameters");
  if (element == std::string::npos) throw std::runtime_error("no Parameters element");
  const size_t at = text.find(" " + name + "=\"", element);
  if (at == std::string::npos) return 0.0;
  return std::strtod(text.c_str() + at + name.size() + 3, nullptr) / 1000.0;
}

bool checkCase(const Case& c, const std::string& dataDir, const std::string& presetDir) {
  std::string file = c.name;
  std::replace(file.begin(), file.end(), ' ', '_');
  std::ifstream in(presetDir + "/" + file + ".vpp");
  if (!in) throw std::runtime_error("cannot read " + presetDir + "/" + file + ".vpp");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  piParam p{};
  p.DBT = static_cast<int>(attribute(text, "Blur_Type"));
  p.DRD = attribute(text, "Blur_Radius");
  p.DDR = attribute(text, "Motion_Angle");
  p.DLM = attribute(text, "Supress_Artifacts");
  p.PSP = attribute(text, "Sharpen");
  p.PRD = attribute(text, "Sharpen_Radius");
  p.PDT = attribute(text, "Micro_Contrast");
  const Photo ph = makePhoto(c, dataDir, c.photos[0], c.sizes[1], c.noise[0], 1);
  const double before = psnr(ph.blurred, ph.sharp, 12);
  const double after = psnr(deblur(ph.blurred, p), ph.sharp, 12);
  std::printf("%-22s %s: blurred %6.2f dB, preset %6.2f dB\n", c.name, c.photos[0], before, after);
  return after >= before + 1.0;
}

}  // namespace

int main(int argc, char** argv) {
  vlTuneEngineThreadWaiting(argv);
  std::string dataDir = VL_TEST_DATA_DIR;
  std::vector<std::string> only;
  std::string checkDir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--data") == 0) dataDir = argv[i + 1];
    if (std::strcmp(argv[i], "--case") == 0) only.push_back(argv[i + 1]);
    if (std::strcmp(argv[i], "--check") == 0) checkDir = argv[i + 1];
  }
  const char* astronaut = "astronaut_256.ppm";
  const char* coffee = "coffee_256.ppm";
  const Case cases[] = {
      // Motion of 5 to 7 pixels, horizontal or vertical: a motion kernel tolerates
      // far less error in its length than a disk or a Gaussian in its size.
      {"Slight Camera Shake", 2, {5.0f, 6.0f, 7.0f}, 0.0f, {1.0, 3.0}, {astronaut, coffee}},
      {"Vertical Camera Shake", 2, {5.0f, 6.0f, 7.0f}, 90.0f, {1.0, 3.0}, {astronaut, coffee}},
      // Out of focus: a disk of 1.5 to 2.5, or 3.5 to 4.5 pixels radius.
      {"Slight Defocus", 1, {1.5f, 2.0f, 2.5f}, 0.0f, {1.0, 3.0}, {astronaut, coffee}},
      {"Strong Defocus", 1, {3.5f, 4.0f, 4.5f}, 0.0f, {1.0, 3.0}, {astronaut, coffee}},
      // A soft lens: Gaussian blur of sigma 1.2 to 1.8.
      {"Soft Focus", 0, {1.2f, 1.5f, 1.8f}, 0.0f, {1.0, 3.0}, {astronaut, coffee}},
      // A portrait (the face photograph), slightly soft, with more noise
      // that the preset must not raise.
      {"Soft Portrait", 0, {0.8f, 1.0f, 1.2f}, 0.0f, {2.0, 4.0}, {astronaut, nullptr}},
      // Fine detail (the coffee scene) under a light lens softness.
      {"Landscape Detail", 0, {0.5f, 0.7f, 0.9f}, 0.0f, {1.0, 3.0}, {coffee, nullptr}},
  };
  try {
    if (!checkDir.empty()) {
      bool ok = true;
      for (const Case& c : cases) ok = checkCase(c, dataDir, checkDir) && ok;
      return ok ? 0 : 1;
    }
    for (const Case& c : cases)
      if (only.empty() || std::find(only.begin(), only.end(), c.name) != only.end()) runCase(c, dataDir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "presetmeasure: %s\n", e.what());
    return 1;
  }
  return 0;
}
