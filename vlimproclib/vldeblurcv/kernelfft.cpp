/*
 * Builds the per-kernel spectra that the deconvolvers share. create checks its input, places the
 * kernel circularly into an n x n plane, transforms it with the shared plan of that size into a
 * half spectrum, and derives the kernel's power and the gradient power entry by entry. The entries
 * are independent, so a team can split them by rows.
 */
#include "vldeblurcv/kernelfft.h"

#include <omp.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace vl {

cv::Mat placeKernelCircular(const cv::Mat& kernel, int n) {
  cv::Mat k;
  kernel.convertTo(k, CV_32F);
  cv::Mat plane = cv::Mat::zeros(n, n, CV_32F);
  const int r = k.rows, c = k.cols;
  for (int i = 0; i < r; ++i) {
    // The second modulo keeps a negative remainder in 0..n-1: r = 3, n = 8, i = 0 gives (-1 % 8 +
    // 8) % 8 = 7.
    const int pr = (((i - r / 2) % n) + n) % n;
    for (int j = 0; j < c; ++j) {
      const int pc = (((j - c / 2) % n) + n) % n;
      plane.at<float>(pr, pc) += k.at<float>(i, j);
    }
  }
  return plane;
}

std::shared_ptr<const CKernelSpectrum> CKernelSpectrum::create(const cv::Mat& kernel, int n) {
  if (n <= 0 || n % 2 || kernel.empty() || kernel.channels() != 1 ||
      (kernel.depth() != CV_32F && kernel.depth() != CV_64F))
    throw "CKernelSpectrum::create - bad kernel or size";
  std::shared_ptr<CKernelSpectrum> s(new CKernelSpectrum());
  s->m_n = n;
  s->m_kernelPlane = placeKernelCircular(kernel, n);
  const int hc = n / 2 + 1;
  const std::size_t nSpec = static_cast<std::size_t>(n) * hc;
  s->m_kernelFT = fftwAlloc<fftwf_complex>(nSpec);
  s->m_kernelPower = fftwAlloc<float>(nSpec);
  s->m_gradPower = fftwAlloc<float>(nSpec);

  const FftwPlan2D& plan = fftwPlan2D(n, n);
  FftwBuffer<float> real = fftwAlloc<float>(static_cast<std::size_t>(n) * n);
  // One copy suffices because cv::Mat::zeros makes a continuous plane.
  std::memcpy(real.get(), s->m_kernelPlane.ptr<float>(), sizeof(float) * n * n);
  plan.forward(real.get(), s->m_kernelFT.get());

  // |F(dx)|^2 = |e^(2 pi i v/n) - 1|^2 = 4 sin^2(pi v/n), likewise dy with the
  // row frequency u; exact in double, and exactly 0 at zero frequency.
  std::vector<double> s2(n);
  for (int f = 0; f < n; ++f) {
    const double sn = std::sin(3.14159265358979323846 * f / n);
    s2[f] = 4.0 * sn * sn;
  }
  CKernelSpectrum& k = *s;
#pragma omp parallel for schedule(static) if (omp_get_active_level() == 0)
  for (int u = 0; u < n; ++u) {
    for (int v = 0; v < hc; ++v) {
      const std::size_t at = static_cast<std::size_t>(u) * hc + v;
      const double re = k.m_kernelFT[at][0], im = k.m_kernelFT[at][1];
      k.m_kernelPower[at] = static_cast<float>(re * re + im * im);
      // Both indices stay below n, since v < n/2 + 1.
      k.m_gradPower[at] = static_cast<float>(s2[v] + s2[u]);
    }
  }
  return s;
}

}  // namespace vl
