// Quadratic-prior (Gaussian gradient prior) deconvolution of one square float
// plane: the closed-form minimiser of |k * x - y|^2 + lambda (|dx x|^2 +
// |dy x|^2) with periodic boundaries,
//   X = conj(K) Y / (|K|^2 + lambda (|Dx|^2 + |Dy|^2)),
// one forward and one inverse transform per plane.
//
// Use: construct, setup once (allocates everything for the size), then call
// deconv for any number of planes; deconv allocates nothing when the output
// already has the plane's size and type. One object serves one thread at a
// time; objects share nothing writable. Several objects with the same kernel
// and size can share one kernel spectrum (setup from a CKernelSpectrum, e.g.
// CDeconvHL::kernelSpectrum() of a deconvolver set up with the same kernel).
//
// Threads: the pixel and spectrum loops, the copies and the row and column
// passes of the transforms (vl::FftwPlan2D) run over the OpenMP team only
// when called outside any active OpenMP region (active level 0: an
// inactive region of one thread counts as none); inside one (e.g. a loop
// over blocks with several threads) they run on the calling thread alone. Output bits do not depend on the
// thread count.
#pragma once

#include <memory>
#include <opencv2/core.hpp>

#include "vldeblurcv/fftwplans.h"
#include "vldeblurcv/kernelfft.h"

class CDeconvL2 {
 public:
  CDeconvL2();
  ~CDeconvL2();
  CDeconvL2(const CDeconvL2&) = delete;
  CDeconvL2& operator=(const CDeconvL2&) = delete;

  // kernel: non-empty single-channel CV_32F or CV_64F, read only during the
  // call; its middle sample (rows/2, cols/2) is the centre. centre: unused.
  // size: a square of 256, 512 or 1024. lambda: prior weight, finite, >= 0.
  // Throws (const char*): "CDeconvL2::setup - m_w != m_h",
  // "CDeconvL2::setup - size not 256/512/1024", "CDeconvL2::setup - bad kernel",
  // "CDeconvL2::setup - lambda < 0". Throws std::bad_alloc when memory runs out.
  void setup(const cv::Mat& kernel, cv::Point centre, cv::Size size, float lambda);
  // The same with a shared kernel spectrum; the size is the spectrum's.
  void setup(std::shared_ptr<const vl::CKernelSpectrum> spectrum, float lambda);

  // y: CV_32FC1 of the set-up size. x: the result, made CV_32FC1 of that size
  // (kept when it already is). x may be y. Frequencies where the denominator
  // is 0 (zero frequency of a kernel that sums to 0 with lambda 0, say) give 0.
  // Throws (const char*): "CDeconvL2::deconv - not set up",
  // "CDeconvL2::deconv - input not CV_32FC1 of the set-up size".
  void deconv(const cv::Mat& y, cv::Mat& x);

  const std::shared_ptr<const vl::CKernelSpectrum>& kernelSpectrum() const { return m_spectrum; }
  int size() const { return m_w; }
  float lambda() const { return m_lambda; }
  // The kernel placed circularly, its middle sample at (0, 0); empty before
  // set-up.
  const cv::Mat& kernelPlane() const;

 private:
  void setupCommon(std::shared_ptr<const vl::CKernelSpectrum> spectrum, float lambda);

  int m_order = 0;
  int m_w = 0;
  int m_h = 0;
  float m_lambda = 0.0f;
  std::shared_ptr<const vl::CKernelSpectrum> m_spectrum;
  const vl::FftwPlan2D* m_plan = nullptr;
  // conj(F(k)) / (D n^2) on the half spectrum: the whole filter, so that
  // each plane costs one complex product per frequency.
  vl::FftwBuffer<fftwf_complex> m_filter;
  vl::FftwBuffer<fftwf_complex> m_spec;  // scratch half spectrum
  vl::FftwBuffer<float> m_real;          // scratch plane
  int m_bufSide = 0;                     // side the work planes above were made for
};
