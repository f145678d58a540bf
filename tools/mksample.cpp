// Makes the blurred sample photograph that scripts/run.sh uses when it is
// given no image: a sharp photograph convolved with the engine's own
// out-of-focus (disk) kernel, edges replicated, rounded to 8 bits.
//
//   build/bin/mksample tests/data/astronaut_512.ppm 3 samples/astronaut_defocus3.png
//
// Usage: mksample SHARP.ppm RADIUS OUT
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vlImageIO.h"
#include "vliaculon10.h"

namespace {

bool readPPM(const std::string& path, int& w, int& h, std::vector<unsigned char>& rgb) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> w >> h >> maxval;
  // Consumes the single whitespace byte that ends the header; without it every pixel would be read
  // one byte late.
  in.get();
  if (!in || magic != "P6" || maxval != 255 || w <= 0 || h <= 0) return false;
  rgb.resize(size_t(w) * h * 3);
  in.read(reinterpret_cast<char*>(rgb.data()), std::streamsize(rgb.size()));
  // False when the file holds fewer than w * h * 3 pixel bytes.
  return bool(in);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: mksample SHARP.ppm RADIUS OUT\n");
    return 2;
  }
  int w = 0, h = 0;
  std::vector<unsigned char> src;
  if (!readPPM(argv[1], w, h, src)) {
    std::fprintf(stderr, "mksample: cannot read %s\n", argv[1]);
    return 1;
  }
  // acCreateKernel writes its samples into this caller-owned buffer, so it must hold the maximum
  // sample count and outlive the convolution loop.
  std::vector<float> samples(VL_KERNEL_MAX_SAMPLES);
  BlurKernel k{};
  k.data = samples.data();
  // Kernel type 1 is the disk; atof turns a radius that is not a number into 0.
  if (acCreateKernel(1, float(std::atof(argv[2])), 0.0f, &k) != VL_OK) {
    std::fprintf(stderr, "mksample: acCreateKernel failed\n");
    return 1;
  }
  std::vector<unsigned char> out(src.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (int j = 0; j < k.height; ++j) {
          // Rows and columns outside the image are clamped to the nearest edge; e.g. y 0, j 0,
          // centreY 3 reads row 0 in place of row -3.
          const int sy = std::min(h - 1, std::max(0, y + j - k.centreY));
          for (int i = 0; i < k.width; ++i) {
            const int sx = std::min(w - 1, std::max(0, x + i - k.centreX));
            sum += k.data[j * k.width + i] * src[(size_t(sy) * w + sx) * 3 + c];
          }
        }
        // The sum is clamped to 0..255 before rounding, so 255.4 gives 255 and -0.3 gives 0.
        out[(size_t(y) * w + x) * 3 + c] =
            static_cast<unsigned char>(std::lround(std::min(255.0, std::max(0.0, sum))));
      }
    }
  }
  // Zero-initialised, so data16 and icc stay null and no profile is embedded.
  ImageIoRecord rec{};
  rec.data8 = out.data();
  rec.width = w;
  rec.height = h;
  rec.rowBytes = w * 3;
  rec.bitsPerChannel = 8;
  // The extension of argv[3] chooses the format, and a failure arrives as a thrown C string.
  try {
    vlImageSave(argv[3], &rec, 0);
  } catch (const char* e) {
    std::fprintf(stderr, "mksample: %s\n", e);
    return 1;
  }
  std::printf("mksample: %s, %d x %d, disk kernel %d x %d\n", argv[3], w, h, k.width, k.height);
  return 0;
}
