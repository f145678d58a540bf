// The cached 2-D real transforms: against a direct DFT in double (sizes
// with and without remainder chunks, and an odd width on the whole-plane
// plan), the inverse round trip, and the same bits for any thread count and
// inside an outer parallel region.
#include "vldeblurcv/fftwplans.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<float> randomPlane(int rows, int cols, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(rows) * cols);
  for (float& e : v) e = u(rng);
  return v;
}

TEST(FftwPlans, TransformsMatchTheDirectDftAndInvert) {
  struct Case {
    const char* name;
    int rows, cols;
  } cases[] = {{"whole chunks", 32, 62},      // 32 rows, 32 spectrum columns
               {"remainder chunks", 40, 48},  // 16+16+8 rows, 16+9 columns
               {"fewer rows than a chunk", 6, 10},
               {"odd width, whole-plane plan", 24, 15}};
  const double pi = 3.14159265358979323846;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int rows = c.rows, cols = c.cols, hc = cols / 2 + 1;
    const vl::FftwPlan2D& plan = vl::fftwPlan2D(rows, cols);
    const std::vector<float> img = randomPlane(rows, cols, 3);
    auto real = vl::fftwAlloc<float>(img.size());
    auto spec = vl::fftwAlloc<fftwf_complex>(static_cast<size_t>(rows) * hc);
    std::memcpy(real.get(), img.data(), sizeof(float) * img.size());
    plan.forward(real.get(), spec.get());
    double worst = 0.0;
    for (int u = 0; u < rows; ++u)
      for (int v = 0; v < hc; ++v) {
        std::complex<double> s = 0.0;
        for (int y = 0; y < rows; ++y)
          for (int x = 0; x < cols; ++x)
            s += static_cast<double>(img[static_cast<size_t>(y) * cols + x]) *
                 std::polar(1.0, -2.0 * pi *
                                     (static_cast<double>(u) * y / rows + static_cast<double>(v) * x / cols));
        const fftwf_complex& f = spec[static_cast<size_t>(u) * hc + v];
        worst = std::max(worst, std::abs(s - std::complex<double>(f[0], f[1])));
      }
    // Sums of up to rows*cols values near 0.5, rounded in float.
    EXPECT_LE(worst, 1e-3);
    plan.inverse(spec.get(), real.get());
    double back = 0.0;
    for (size_t i = 0; i < img.size(); ++i)
      back = std::max(back, std::fabs(real[i] / (static_cast<double>(rows) * cols) - img[i]));
    EXPECT_LE(back, 1e-5);
  }
}

TEST(FftwPlans, SameBitsForAnyThreadCountAndInsideAParallelRegion) {
  const int n = 1024, hc = n / 2 + 1;
  const vl::FftwPlan2D& plan = vl::fftwPlan2D(n, n);
  const std::vector<float> img = randomPlane(n, n, 4);
  auto real = vl::fftwAlloc<float>(img.size());
  auto spec = vl::fftwAlloc<fftwf_complex>(static_cast<size_t>(n) * hc);
  auto run = [&](std::vector<float>& fwd, std::vector<float>& inv) {
    std::memcpy(real.get(), img.data(), sizeof(float) * img.size());
    plan.forward(real.get(), spec.get());
    fwd.assign(&spec[0][0], &spec[0][0] + 2 * static_cast<size_t>(n) * hc);
    plan.inverse(spec.get(), real.get());
    inv.assign(real.get(), real.get() + img.size());
  };
  const int saved = omp_get_max_threads();
  std::vector<float> fwd1, inv1;
  omp_set_num_threads(1);
  run(fwd1, inv1);
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    std::vector<float> fwd, inv;
    run(fwd, inv);
    EXPECT_EQ(fwd, fwd1);
    EXPECT_EQ(inv, inv1);
  }
  // Inside an outer region the chunks run on the calling thread.
  std::vector<float> fwd, inv;
  omp_set_num_threads(4);
#pragma omp parallel num_threads(2)
  {
#pragma omp single
    run(fwd, inv);
  }
  omp_set_num_threads(saved);
  EXPECT_EQ(fwd, fwd1);
  EXPECT_EQ(inv, inv1);
}

}  // namespace
