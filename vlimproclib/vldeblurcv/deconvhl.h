// Hyper-Laplacian deconvolution of one square float plane (Krishnan and
// Fergus, "Fast image deconvolution using hyper-Laplacian priors", NIPS 2009).
//
// Minimises lambda/2 |k * x - y|^2 + sum |grad x|^alpha by half-quadratic
// splitting: six passes with the coupling weight beta = 1, 2 sqrt 2, 8, ...,
// 128 sqrt 2, each a per-pixel shrinkage of the gradients through the
// built-in table (w-step) and a closed-form image update in the Fourier
// domain with a periodic boundary (x-step).
//
// Use: construct, setup once (allocates everything for the size), then call
// deconv any number of times; deconv allocates nothing when the output
// already has the plane's size and type. One object serves one thread at a
// time; objects share nothing writable, so any number may run concurrently.
// Several objects with the same kernel and size can share one kernel
// spectrum: set the first up from the kernel, the others from
// first.kernelSpectrum().
//
// Threads: the pixel and spectrum loops, the copies and the row and column
// passes of the transforms (vl::FftwPlan2D) run over the OpenMP team only
// when called outside any active OpenMP region (active level 0: an
// inactive region of one thread counts as none); inside one (e.g. a loop
// over blocks with several threads) they run on the calling thread alone. Output bits do not depend on the
// thread count.
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "vldeblurcv/fftwplans.h"
#include "vldeblurcv/kernelfft.h"

class CDeconvHL {
 public:
  CDeconvHL();
  ~CDeconvHL();
  CDeconvHL(const CDeconvHL&) = delete;
  CDeconvHL& operator=(const CDeconvHL&) = delete;

  // kernel: non-empty single-channel CV_32F or CV_64F, read only during the
  // call; its middle sample (rows/2, cols/2) is the centre. centre: unused.
  // size: the plane size, a square of 256, 512 or 1024. lambda: data-term
  // weight, finite and > 0. alpha: prior exponent, clamped to [0, 1] (NaN as
  // 0) and taken to its tenth downward: int(alpha * 10) in double selects the
  // table rows. useTable: true for the built-in table, false for the dense
  // table built from Newton steps.
  // Throws (const char*): "CDeconvHL::setup - m_w != m_h",
  // "CDeconvHL::setup - size not 256/512/1024", "CDeconvHL::setup - bad kernel"
  // (empty, multi-channel or not float), "CDeconvHL::setup - lambda not > 0".
  // Throws std::bad_alloc when memory runs out.
  void setup(const cv::Mat& kernel, cv::Point centre, cv::Size size, float lambda, float alpha,
             bool useTable = true);
  // The same with a kernel spectrum made by another deconvolver (or by
  // vl::CKernelSpectrum::create); the plane size is the spectrum's size.
  void setup(std::shared_ptr<const vl::CKernelSpectrum> spectrum, float lambda, float alpha,
             bool useTable = true);

  // y: the blurred plane, CV_32FC1 of the set-up size. x: the result; made
  // CV_32FC1 of that size (kept when it already is). x may be y.
  // Throws (const char*): "CDeconvHL::deconv - not set up",
  // "CDeconvHL::deconv - input not CV_32FC1 of the set-up size".
  void deconv(const cv::Mat& y, cv::Mat& x);
  // dec[i]->deconv(y[i], x[i]) for i < count at once, each result bit for
  // bit the same: every pass of all the planes is spread over one team, so
  // that fewer planes than threads still keep the team busy (where one
  // plane per thread would leave threads idle). The deconvolvers must be
  // distinct and set up alike: the same plane size, lambda, alpha and
  // table mode (the kernels may differ). Threads as deconv. Throws as
  // deconv, and "CDeconvHL::deconvTogether - deconvolvers not set up
  // alike".
  static void deconvTogether(CDeconvHL* const* dec, const cv::Mat* y, cv::Mat* x, int count);

  // The two operators of the solver, on their own. deconv applies them
  // fused with the shrinkage in one pass and does not use these planes;
  // they are made on first use.
  // Forward differences of img (CV_32FC1 of the set-up size) into m_gx,
  // m_gy: gx(r,c) = img(r,c+1) - img(r,c) with the last column 0, gy
  // likewise with the last row 0.
  void computeGradients(const cv::Mat& img);
  // From m_wx, m_wy (CV_32FC1 of the set-up size, set through wx()/wy()):
  // m_div(r,c) = (wx(r,c-1) - wx(r,c)) + (wy(r-1,c) - wy(r,c)), where the
  // first bracket is 0 in column 0 and the second in row 0.
  void computeDivergence();
  // Dense shrinkage tables (useTable false): m_levels + 1 tables over the
  // 0.0001 grid of [-10, 10], each from m_newtonSteps Newton steps.
  void buildLUT();

  const std::shared_ptr<const vl::CKernelSpectrum>& kernelSpectrum() const { return m_spectrum; }
  int size() const { return m_w; }
  double alpha() const { return m_alpha; }
  double lambda() const { return m_lambda; }
  double beta() const { return m_beta; }
  // Table column in use: int(alpha * 10).
  int tenth() const { return m_tenth; }
  int knots() const { return m_knots; }
  // Shrinkage of one gradient value at level 0..5 (scalar lookup). Only
  // after set-up.
  float shrink(int level, float g) const;
  // Shrinkage of n values at level 0..5 as the w-step applies it (eight
  // lanes at a time where the processor has AVX2). Only after set-up.
  void shrinkRow(int level, const float* g, float* out, int n) const;

  // The operator planes: gradients, shrunk gradients (writable, the input of
  // computeDivergence) and divergence (also the last divergence of deconv).
  const cv::Mat& gx() const { return m_gx; }
  const cv::Mat& gy() const { return m_gy; }
  cv::Mat& wx() { return m_wx; }
  cv::Mat& wy() { return m_wy; }
  const cv::Mat& div() const { return m_div; }

 private:
  // One table row prepared for fast lookup: knots, values and slopes, and
  // for each 0.001 cell of [-10, 10] a segment to start the search from.
  static constexpr int kCells = 20001;
  struct ShrinkRow {
    int n = 0;
    float knot[22] = {};
    float value[22] = {};
    float slope[22] = {};
    float upper[22] = {};  // knot[i + 1], or +inf for the last segment
    std::vector<uint8_t> cellSeg;
  };

  static float lookup(const ShrinkRow& r, float g);
  // The w-step of one row of gradients, out[c] = lookup(r, g[c]): a scalar
  // version and, where the processor has AVX2, an eight-lane version per
  // knot count. Both evaluate value + slope * (g - knot) on the same
  // segment, so they give the same bits.
  using RowShrinkFn = void (*)(const ShrinkRow& r, const float* g, float* out, int n);
  static void shrinkRowScalar(const ShrinkRow& r, const float* g, float* out, int n);
  template <int N>
  static void shrinkRowAvx2(const ShrinkRow& r, const float* g, float* out, int n);
  static RowShrinkFn pickRowShrink(int knots);
  void setupCommon(std::shared_ptr<const vl::CKernelSpectrum> spectrum, float lambda, float alpha,
                   bool useTable);
  void prepareRows();
  static constexpr int kMaxSide = 1024;
  // The w-step's rows [r0, r1) of the current image at table level
  // `level` into the divergence: forward differences, their shrinkage (w0:
  // the shrunk zero, the vertical gradient past the last row) and the
  // divergence. Returns whether any divergence sample of the rows is
  // non-zero. Rows depend on no other call's rows.
  bool shrinkRows(int level, float w0, int r0, int r1);

  double m_beta = 1.0;
  double m_alpha = 0.0;
  double m_lambda = 0.0;
  double m_betaRate = 2.8284271247461903;
  double m_betaMax = 256.0;
  int m_newtonSteps = 4;
  int m_w = 0;
  int m_h = 0;
  int m_order = 0;
  int m_knots = 0;
  int m_tenth = 0;
  bool m_useTable = true;
  int m_levels = 5;

  std::shared_ptr<const vl::CKernelSpectrum> m_spectrum;
  const vl::FftwPlan2D* m_plan = nullptr;
  vl::FftwBuffer<fftwf_complex> m_dataTerm;  // conj(F(k)) F(y), half spectrum
  vl::FftwBuffer<fftwf_complex> m_spec;      // scratch half spectrum
  vl::FftwBuffer<float> m_divBuf;            // behind m_div
  vl::FftwBuffer<float> m_xBuf;              // current image, behind m_x
  int m_bufSide = 0;                         // side the work planes above were made for
  cv::Mat m_x;
  cv::Mat m_gx, m_gy, m_wx, m_wy, m_div;
  std::vector<ShrinkRow> m_rows;  // one per level
  RowShrinkFn m_rowShrink = nullptr;

  // Dense mode.
  int m_lutSize = 200001;
  std::vector<float> m_lutGrid;
  std::vector<std::vector<float>> m_lut;
};
