#include "vldeblurcv/fftwplans.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

namespace vl {

namespace {

std::mutex& plannerMutex() {
  static std::mutex m;
  return m;
}

// Plans live until the process ends (the cache is never destroyed, so no
// exit-time destructor can free a plan that another one still uses);
// std::map keeps references stable.
std::map<std::pair<int, int>, FftwPlan2D>& planCache() {
  static auto* cache = new std::map<std::pair<int, int>, FftwPlan2D>();
  return *cache;
}

}  // namespace

template <class T>
FftwBuffer<T> fftwAlloc(std::size_t n) {
  if (n == 0 || n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
  void* p = fftwf_malloc(n * sizeof(T));
  if (!p) throw std::bad_alloc();
  std::memset(p, 0, n * sizeof(T));
  return FftwBuffer<T>(static_cast<T*>(p));
}

template FftwBuffer<float> fftwAlloc<float>(std::size_t);
template FftwBuffer<fftwf_complex> fftwAlloc<fftwf_complex>(std::size_t);

const FftwPlan2D& fftwPlan2D(int rows, int cols) {
  if (rows <= 0 || cols <= 0) throw std::bad_alloc();
  std::lock_guard<std::mutex> lock(plannerMutex());
  auto& cache = planCache();
  auto it = cache.find({rows, cols});
  if (it != cache.end()) return it->second;

  // FFTW_ESTIMATE does not touch the arrays; they only fix the alignment and
  // the out-of-place layout that every later execution repeats.
  const std::size_t nReal = static_cast<std::size_t>(rows) * cols;
  const std::size_t nSpectrum = static_cast<std::size_t>(rows) * (cols / 2 + 1);
  FftwBuffer<float> real = fftwAlloc<float>(nReal);
  FftwBuffer<fftwf_complex> spectrum = fftwAlloc<fftwf_complex>(nSpectrum);
  FftwPlan2D p;
  p.rows = rows;
  p.cols = cols;
  p.r2c = fftwf_plan_dft_r2c_2d(rows, cols, real.get(), spectrum.get(), FFTW_ESTIMATE);
  p.c2r = fftwf_plan_dft_c2r_2d(rows, cols, spectrum.get(), real.get(), FFTW_ESTIMATE);
  if (!p.r2c || !p.c2r) {
    if (p.r2c) fftwf_destroy_plan(p.r2c);
    if (p.c2r) fftwf_destroy_plan(p.c2r);
    throw std::bad_alloc();
  }
  return cache.emplace(std::make_pair(rows, cols), p).first->second;
}

}  // namespace vl
