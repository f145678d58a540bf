#include "vldeblurcv/deconvl2.h"

#include <omp.h>

#include <cmath>
#include <cstring>

#include "vlutils/parallelrows.h"

namespace {

bool supportedSide(int n) { return n == 256 || n == 512 || n == 1024; }

bool floatKernel(const cv::Mat& k) {
  return !k.empty() && k.dims == 2 && k.channels() == 1 && (k.depth() == CV_32F || k.depth() == CV_64F);
}

}  // namespace

CDeconvL2::CDeconvL2() = default;
CDeconvL2::~CDeconvL2() = default;

void CDeconvL2::setup(const cv::Mat& kernel, cv::Point /*centre*/, cv::Size size, float lambda) {
  // Only the three block sizes are supported: the planes are sized by the
  // set-up size, so any other size is refused rather than transformed at a
  // size that does not match them.
  if (size.width != size.height) throw "CDeconvL2::setup - m_w != m_h";
  if (!supportedSide(size.width)) throw "CDeconvL2::setup - size not 256/512/1024";
  if (!floatKernel(kernel)) throw "CDeconvL2::setup - bad kernel";
  if (!(lambda >= 0.0f) || !std::isfinite(lambda)) throw "CDeconvL2::setup - lambda < 0";
  m_spectrum.reset();
  setupCommon(vl::CKernelSpectrum::create(kernel, size.width), lambda);
}

void CDeconvL2::setup(std::shared_ptr<const vl::CKernelSpectrum> spectrum, float lambda) {
  if (!spectrum || !supportedSide(spectrum->size())) throw "CDeconvL2::setup - size not 256/512/1024";
  if (!(lambda >= 0.0f) || !std::isfinite(lambda)) throw "CDeconvL2::setup - lambda < 0";
  m_spectrum.reset();
  setupCommon(std::move(spectrum), lambda);
}

// The object counts as set up (m_spectrum non-null) only once everything is
// allocated, so a set-up that throws leaves it refusing deconv.
void CDeconvL2::setupCommon(std::shared_ptr<const vl::CKernelSpectrum> spectrum, float lambda) {
  const int n = spectrum->size();
  m_w = m_h = n;
  m_order = n == 256 ? 8 : n == 512 ? 9 : 10;
  m_lambda = lambda;
  m_plan = &vl::fftwPlan2D(n, n);
  const int hc = spectrum->halfCols();
  const std::size_t nSpec = static_cast<std::size_t>(n) * hc;
  // The work planes are kept across set-ups of the same size.
  if (m_bufSide != n || !m_filter) {
    m_bufSide = 0;
    m_filter = vl::fftwAlloc<fftwf_complex>(nSpec);
    m_spec = vl::fftwAlloc<fftwf_complex>(nSpec);
    m_real = vl::fftwAlloc<float>(static_cast<std::size_t>(n) * n);
    m_bufSide = n;
  }

  const fftwf_complex* k = spectrum->kernelFT();
  const float* kp = spectrum->kernelPower();
  const float* gp = spectrum->gradPower();
  const double nn = static_cast<double>(n) * n;
  const long long nSpecI = static_cast<long long>(nSpec);
#pragma omp parallel for schedule(static) if (omp_get_active_level() == 0)
  for (long long i = 0; i < nSpecI; ++i) {
    // D = |K|^2 + lambda P in float as the planes hold it; the n^2 undoes
    // FFTW's unnormalised inverse.
    const float d = kp[i] + m_lambda * gp[i];
    const double inv = d != 0.0f ? 1.0 / (static_cast<double>(d) * nn) : 0.0;
    m_filter[i][0] = static_cast<float>(k[i][0] * inv);
    m_filter[i][1] = static_cast<float>(-k[i][1] * inv);
  }
  m_spectrum = std::move(spectrum);
}

const cv::Mat& CDeconvL2::kernelPlane() const {
  static const cv::Mat empty;
  return m_spectrum ? m_spectrum->kernelPlane() : empty;
}

void CDeconvL2::deconv(const cv::Mat& y, cv::Mat& x) {
  if (!m_spectrum) throw "CDeconvL2::deconv - not set up";
  const int n = m_w;
  if (y.type() != CV_32FC1 || y.rows != n || y.cols != n)
    throw "CDeconvL2::deconv - input not CV_32FC1 of the set-up size";
  vl::parallelRows(n, [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r)
      std::memcpy(m_real.get() + static_cast<std::size_t>(r) * n, y.ptr<float>(r), sizeof(float) * n);
  });
  const int hc = m_spectrum->halfCols();
  fftwf_complex* s = m_spec.get();
  const fftwf_complex* f = m_filter.get();
  m_plan->transform(m_real.get(), s, m_real.get(), [&](int v0, int v1) {
    for (int u = 0; u < n; ++u) {
      const std::size_t base = static_cast<std::size_t>(u) * hc;
#pragma omp simd
      for (int v = v0; v < v1; ++v) {
        const std::size_t i = base + v;
        const float a = s[i][0], b = s[i][1], c = f[i][0], d = f[i][1];
        s[i][0] = a * c - b * d;
        s[i][1] = a * d + b * c;
      }
    }
  });
  x.create(n, n, CV_32FC1);
  vl::parallelRows(n, [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r)
      std::memcpy(x.ptr<float>(r), m_real.get() + static_cast<std::size_t>(r) * n, sizeof(float) * n);
  });
}
