#include "vldeblurcv/fftwplans.h"

#include <omp.h>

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

namespace {

// Chunks of a pass: count of full chunks, size of the remainder (0 if none).
struct Chunks {
  int full, rest;
  Chunks(int total, int chunk) : full(total / chunk), rest(total % chunk) {}
  int count() const { return full + (rest ? 1 : 0); }
};

void destroyAll(FftwPlan2D& p) {
  for (fftwf_plan* q : {&p.r2c, &p.c2r, &p.rowR2C[0], &p.rowR2C[1], &p.rowC2R[0], &p.rowC2R[1], &p.colFwd[0],
                        &p.colFwd[1], &p.colBwd[0], &p.colBwd[1]})
    if (*q) {
      fftwf_destroy_plan(*q);
      *q = nullptr;
    }
}

// Makes the 1-D chunk plans of a split transform; false when FFTW refuses one.
bool makeSplitPlans(FftwPlan2D& p, float* real, fftwf_complex* spectrum) {
  const int rows = p.rows, cols = p.cols, hc = cols / 2 + 1;
  const Chunks rc(rows, FftwPlan2D::kRowChunk), cc(hc, FftwPlan2D::kColChunk);
  for (int k = 0; k < 2; ++k) {
    const int nr = k == 0 ? FftwPlan2D::kRowChunk : rc.rest;
    if ((k == 0 && rc.full > 0) || (k == 1 && nr > 0)) {
      p.rowR2C[k] = fftwf_plan_many_dft_r2c(1, &p.cols, nr, real, nullptr, 1, cols, spectrum, nullptr, 1, hc,
                                            FFTW_ESTIMATE);
      p.rowC2R[k] = fftwf_plan_many_dft_c2r(1, &p.cols, nr, spectrum, nullptr, 1, hc, real, nullptr, 1, cols,
                                            FFTW_ESTIMATE);
      if (!p.rowR2C[k] || !p.rowC2R[k]) return false;
    }
    const int nc = k == 0 ? FftwPlan2D::kColChunk : cc.rest;
    if ((k == 0 && cc.full > 0) || (k == 1 && nc > 0)) {
      p.colFwd[k] = fftwf_plan_many_dft(1, &p.rows, nc, spectrum, nullptr, hc, 1, spectrum, nullptr, hc, 1,
                                        FFTW_FORWARD, FFTW_ESTIMATE);
      p.colBwd[k] = fftwf_plan_many_dft(1, &p.rows, nc, spectrum, nullptr, hc, 1, spectrum, nullptr, hc, 1,
                                        FFTW_BACKWARD, FFTW_ESTIMATE);
      if (!p.colFwd[k] || !p.colBwd[k]) return false;
    }
  }
  return true;
}

}  // namespace

void FftwPlan2D::forward(float* in, fftwf_complex* out) const {
  transform(in, out, nullptr, [](int, int) {});
}

void FftwPlan2D::inverse(fftwf_complex* in, float* out) const {
  transform(nullptr, in, out, [](int, int) {});
}

const FftwPlan2D& fftwPlan2D(int rows, int cols) {
  if (rows <= 0 || cols <= 0) throw std::bad_alloc();
  std::lock_guard<std::mutex> lock(plannerMutex());
  auto& cache = planCache();
  auto it = cache.find({rows, cols});
  if (it != cache.end()) return it->second;

  // FFTW_ESTIMATE does not touch the arrays; they only fix the alignment and
  // the layout that every later execution repeats.
  const std::size_t nReal = static_cast<std::size_t>(rows) * cols;
  const std::size_t nSpectrum = static_cast<std::size_t>(rows) * (cols / 2 + 1);
  FftwBuffer<float> real = fftwAlloc<float>(nReal);
  FftwBuffer<fftwf_complex> spectrum = fftwAlloc<fftwf_complex>(nSpectrum);
  FftwPlan2D p;
  p.rows = rows;
  p.cols = cols;
  // With an even cols every chunk of kRowChunk (even) rows starts at the
  // alignment of the plane's start in both the real plane and the half
  // spectrum, and so does every chunk of kColChunk (even) columns.
  if (cols % 2 == 0) {
    p.split = true;
    if (!makeSplitPlans(p, real.get(), spectrum.get())) {
      destroyAll(p);
      throw std::bad_alloc();
    }
  } else {
    p.r2c = fftwf_plan_dft_r2c_2d(rows, cols, real.get(), spectrum.get(), FFTW_ESTIMATE);
    p.c2r = fftwf_plan_dft_c2r_2d(rows, cols, spectrum.get(), real.get(), FFTW_ESTIMATE);
    if (!p.r2c || !p.c2r) {
      destroyAll(p);
      throw std::bad_alloc();
    }
  }
  return cache.emplace(std::make_pair(rows, cols), p).first->second;
}

}  // namespace vl
