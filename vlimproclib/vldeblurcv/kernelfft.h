// The kernel-dependent spectra that the Fourier-domain deconvolvers
// (CDeconvHL, CDeconvL2) need, computed once per kernel and square size and
// then shared read-only by any number of deconvolvers on any threads.
#pragma once

#include <memory>
#include <opencv2/core.hpp>

#include "vldeblurcv/fftwplans.h"

namespace vl {

// Places a kernel of r rows and c columns circularly into an n x n CV_32FC1
// plane: sample (i, j) goes to ((i - r/2) mod n, (j - c/2) mod n), so the
// middle sample lands at (0, 0). Samples of a kernel larger than the plane
// that wrap onto the same position are added (the circular convolution they
// stand for). kernel: non-empty CV_32FC1 or CV_64FC1; n > 0.
cv::Mat placeKernelCircular(const cv::Mat& kernel, int n);

class CKernelSpectrum {
 public:
  // Spectra of kernel at size n x n. kernel: non-empty single-channel
  // CV_32F or CV_64F; n even and > 0. Throws "CKernelSpectrum::create - bad
  // kernel or size" (const char*) otherwise, std::bad_alloc when memory runs
  // out.
  static std::shared_ptr<const CKernelSpectrum> create(const cv::Mat& kernel, int n);

  int size() const { return m_n; }
  // Columns of the half spectra: n/2 + 1. Half spectra have n rows.
  int halfCols() const { return m_n / 2 + 1; }
  // The kernel placed circularly (n x n CV_32FC1).
  const cv::Mat& kernelPlane() const { return m_kernelPlane; }
  // F(k) as FFTW's n x (n/2+1) half spectrum.
  const fftwf_complex* kernelFT() const { return m_kernelFT.get(); }
  // |F(k)|^2 on the half spectrum.
  const float* kernelPower() const { return m_kernelPower.get(); }
  // |F(dx)|^2 + |F(dy)|^2 on the half spectrum, for the circular forward
  // differences dx (-1 at (0,0), +1 at (0,n-1)) and dy (-1 at (0,0), +1 at (n-1,0)).
  const float* gradPower() const { return m_gradPower.get(); }

 private:
  CKernelSpectrum() = default;
  int m_n = 0;
  cv::Mat m_kernelPlane;
  FftwBuffer<fftwf_complex> m_kernelFT;
  FftwBuffer<float> m_kernelPower;
  FftwBuffer<float> m_gradPower;
};

}  // namespace vl
