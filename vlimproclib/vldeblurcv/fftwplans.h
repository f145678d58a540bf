// Process-wide cache of single-precision FFTW plans for 2-D real transforms,
// and aligned buffers for them.
//
// Plans are made once per size, under one mutex, with FFTW_ESTIMATE: a
// measured plan may pick a different algorithm in another run, and then the
// same input would give different output bits. Execution goes through the
// new-array functions (fftwf_execute_dft_r2c / _c2r), which are thread-safe,
// on buffers from fftwf_malloc (the alignment the plans were made with), so
// any number of threads may transform at once with the same plan.
// FFTW's planner itself is not thread-safe: every plan of the engine must be
// made through this cache, whose mutex serialises all planning.
#pragma once

#include <fftw3.h>
#include <omp.h>

#include <cstddef>
#include <memory>

namespace vl {

// Forward and inverse out-of-place 2-D real transforms of a rows x cols
// plane and its rows x (cols/2 + 1) half spectrum. The inverse is
// unnormalised (it returns rows*cols times the input) and overwrites its
// input spectrum.
//
// For an even cols the 2-D transform is split into its two passes: 1-D
// transforms of the rows and 1-D transforms of the spectrum's columns, each
// pass cut into fixed chunks of kRowChunk rows or kColChunk columns that are
// run by one 1-D plan per chunk shape. Called outside any active OpenMP
// region (an inactive one, of one thread, counts as none) the chunks of a
// pass are spread over the OpenMP team; inside one (a worker of a
// block-parallel loop) they run on the calling thread. Every chunk is
// transformed by the same plan on data of the same alignment either way, so
// the result does not depend on the thread count. An odd cols uses one 2-D
// plan on the calling thread.
struct FftwPlan2D {
  static constexpr int kRowChunk = 16;  // even: every chunk starts 16-byte aligned
  static constexpr int kColChunk = 8;

  int rows = 0;
  int cols = 0;
  fftwf_plan r2c = nullptr;  // whole-plane plans, used for an odd cols
  fftwf_plan c2r = nullptr;
  bool split = false;
  // [0]: a full chunk, [1]: the remainder chunk (null when there is none).
  fftwf_plan rowR2C[2] = {nullptr, nullptr};
  fftwf_plan rowC2R[2] = {nullptr, nullptr};
  fftwf_plan colFwd[2] = {nullptr, nullptr};
  fftwf_plan colBwd[2] = {nullptr, nullptr};

  // in: rows*cols floats; out: rows*(cols/2+1) complex values; both from fftwAlloc.
  void forward(float* in, fftwf_complex* out) const;
  // in (destroyed): rows*(cols/2+1) complex values; out: rows*cols floats.
  void inverse(fftwf_complex* in, float* out) const;

  // The forward transform of in into spec (skipped when in is null), then
  // op(v0, v1) on the spectrum's columns [v0, v1) of every row, then the
  // inverse of spec into out (skipped when out is null). With the split
  // passes each chunk of spectrum columns goes through its column transform,
  // op and its inverse column transform in one go, while it is in cache;
  // op runs on the thread that has the chunk and must not start a team. op
  // must compute each element of its columns from that element and fixed
  // data only: the result then equals forward, op on all columns, inverse,
  // bit for bit.
  template <class Op>
  void transform(float* in, fftwf_complex* spec, float* out, const Op& op) const {
    transformTogether(1, &in, &spec, &out, [&op](int, int v0, int v1) { op(v0, v1); });
  }

  // transform on count planes at once: plane p goes from in[p] (or none)
  // through spec[p], op(p, v0, v1) and into out[p] (or none). With the
  // split passes the chunks of all planes share each pass's team, so that
  // a few planes still keep every thread busy; each plane's result equals
  // its own transform, bit for bit.
  template <class Op>
  void transformTogether(int count, float* const* in, fftwf_complex* const* spec, float* const* out,
                         const Op& op) const {
    const int hc = cols / 2 + 1;
    if (!split) {
      for (int p = 0; p < count; ++p) {
        if (in[p]) fftwf_execute_dft_r2c(r2c, in[p], spec[p]);
        op(p, 0, hc);
        if (out[p]) fftwf_execute_dft_c2r(c2r, spec[p], out[p]);
      }
      return;
    }
    const int rowFull = rows / kRowChunk, nRow = rowFull + (rows % kRowChunk ? 1 : 0);
    const int colFull = hc / kColChunk, nCol = colFull + (hc % kColChunk ? 1 : 0);
    bool anyIn = false, anyOut = false;
    for (int p = 0; p < count; ++p) {
      anyIn = anyIn || in[p];
      anyOut = anyOut || out[p];
    }
#pragma omp parallel if (omp_get_active_level() == 0)
    {
      if (anyIn) {
#pragma omp for schedule(static)
        for (int k = 0; k < count * nRow; ++k) {
          const int p = k / nRow, i = k % nRow;
          if (!in[p]) continue;
          const std::size_t r0 = static_cast<std::size_t>(i) * kRowChunk;
          fftwf_execute_dft_r2c(rowR2C[i < rowFull ? 0 : 1], in[p] + r0 * cols, spec[p] + r0 * hc);
        }
      }
#pragma omp for schedule(static)
      for (int k = 0; k < count * nCol; ++k) {
        const int p = k / nCol, j = k % nCol;
        const int v0 = j * kColChunk, v1 = v0 + kColChunk < hc ? v0 + kColChunk : hc;
        fftwf_complex* c = spec[p] + v0;
        if (in[p]) fftwf_execute_dft(colFwd[j < colFull ? 0 : 1], c, c);
        op(p, v0, v1);
        if (out[p]) fftwf_execute_dft(colBwd[j < colFull ? 0 : 1], c, c);
      }
      if (anyOut) {
#pragma omp for schedule(static)
        for (int k = 0; k < count * nRow; ++k) {
          const int p = k / nRow, i = k % nRow;
          if (!out[p]) continue;
          const std::size_t r0 = static_cast<std::size_t>(i) * kRowChunk;
          fftwf_execute_dft_c2r(rowC2R[i < rowFull ? 0 : 1], spec[p] + r0 * hc, out[p] + r0 * cols);
        }
      }
    }
  }
};

// The cached plan pair for rows x cols (both > 0), made on first use by the
// calling thread. The reference stays valid for the life of the process.
// Throws std::bad_alloc when FFTW cannot make the plan.
const FftwPlan2D& fftwPlan2D(int rows, int cols);

struct FftwFree {
  void operator()(void* p) const noexcept { fftwf_free(p); }
};
template <class T>
using FftwBuffer = std::unique_ptr<T[], FftwFree>;

// n zero-filled elements from fftwf_malloc; throws std::bad_alloc on failure.
template <class T>
FftwBuffer<T> fftwAlloc(std::size_t n);

extern template FftwBuffer<float> fftwAlloc<float>(std::size_t);
extern template FftwBuffer<fftwf_complex> fftwAlloc<fftwf_complex>(std::size_t);

}  // namespace vl
