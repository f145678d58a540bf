#include "vldeblurcv/deconvhl.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "vldeblurcv/shrinktable.h"
#include "vlutils/parallelrows.h"

namespace {

// Order of a supported plane side, or 0.
int orderOf(int n) { return n == 256 ? 8 : n == 512 ? 9 : n == 1024 ? 10 : 0; }

bool floatKernel(const cv::Mat& k) {
  return !k.empty() && k.dims == 2 && k.channels() == 1 && (k.depth() == CV_32F || k.depth() == CV_64F);
}

// The spectral step of one x-step on the columns [v0, v1) of every row.
__attribute__((target_clones("avx2", "default"))) void xStepColumns(fftwf_complex* s, const fftwf_complex* dt,
                                                                    const float* kp, const float* gp,
                                                                    float rhof, float nn, int n, int hc,
                                                                    int v0, int v1) {
  for (int u = 0; u < n; ++u) {
    const std::size_t base = static_cast<std::size_t>(u) * hc;
#pragma omp simd
    for (int v = v0; v < v1; ++v) {
      const std::size_t i = base + v;
      const float den = (kp[i] + rhof * gp[i]) * nn;
      const float inv = den != 0.0f ? 1.0f / den : 0.0f;
      s[i][0] = (dt[i][0] + rhof * s[i][0]) * inv;
      s[i][1] = (dt[i][1] + rhof * s[i][1]) * inv;
    }
  }
}

}  // namespace

CDeconvHL::CDeconvHL() = default;
CDeconvHL::~CDeconvHL() = default;

void CDeconvHL::setup(const cv::Mat& kernel, cv::Point /*centre*/, cv::Size size, float lambda, float alpha,
                      bool useTable) {
  if (size.width != size.height) throw "CDeconvHL::setup - m_w != m_h";
  if (!orderOf(size.width)) throw "CDeconvHL::setup - size not 256/512/1024";
  if (!floatKernel(kernel)) throw "CDeconvHL::setup - bad kernel";
  if (!(lambda > 0.0f) || !std::isfinite(lambda)) throw "CDeconvHL::setup - lambda not > 0";
  m_spectrum.reset();
  setupCommon(vl::CKernelSpectrum::create(kernel, size.width), lambda, alpha, useTable);
}

void CDeconvHL::setup(std::shared_ptr<const vl::CKernelSpectrum> spectrum, float lambda, float alpha,
                      bool useTable) {
  if (!spectrum || !orderOf(spectrum->size())) throw "CDeconvHL::setup - size not 256/512/1024";
  if (!(lambda > 0.0f) || !std::isfinite(lambda)) throw "CDeconvHL::setup - lambda not > 0";
  m_spectrum.reset();
  setupCommon(std::move(spectrum), lambda, alpha, useTable);
}

// The object counts as set up (m_spectrum non-null) only once everything is
// allocated, so a set-up that throws leaves it refusing deconv.
void CDeconvHL::setupCommon(std::shared_ptr<const vl::CKernelSpectrum> spectrum, float lambda, float alpha,
                            bool useTable) {
  const int n = spectrum->size();
  m_w = m_h = n;
  m_order = orderOf(n);
  m_useTable = useTable;
  m_lambda = lambda;
  const double a = alpha;
  m_alpha = a > 1.0 ? 1.0 : (a >= 0.0 ? a : 0.0);
  m_tenth = static_cast<int>(m_alpha * 10.0);
  m_knots = vl::hlKnotCount[m_tenth];
  m_levels = static_cast<int>(std::log(m_betaMax) / std::log(m_betaRate));

  m_plan = &vl::fftwPlan2D(n, n);
  // The work planes are kept across set-ups of the same size: a new kernel
  // or new weights need no fresh memory (every deconv overwrites them).
  if (m_bufSide != n || !m_dataTerm) {
    m_bufSide = 0;
    const std::size_t nSpec = static_cast<std::size_t>(n) * spectrum->halfCols();
    const std::size_t nReal = static_cast<std::size_t>(n) * n;
    m_dataTerm = vl::fftwAlloc<fftwf_complex>(nSpec);
    m_spec = vl::fftwAlloc<fftwf_complex>(nSpec);
    m_divBuf = vl::fftwAlloc<float>(nReal);
    m_xBuf = vl::fftwAlloc<float>(nReal);
    m_div = cv::Mat(n, n, CV_32F, m_divBuf.get());
    m_x = cv::Mat(n, n, CV_32F, m_xBuf.get());
    m_bufSide = n;
  }
  m_gx.release();
  m_gy.release();
  m_wx.release();
  m_wy.release();
  prepareRows();
  m_rowShrink = pickRowShrink(m_knots);
  m_lutGrid.clear();
  m_lut.clear();
  if (!m_useTable) buildLUT();
  m_beta = 1.0;
  m_spectrum = std::move(spectrum);
}

void CDeconvHL::prepareRows() {
  m_rows.assign(m_levels + 1, ShrinkRow());
  for (int l = 0; l <= m_levels; ++l) {
    ShrinkRow& r = m_rows[l];
    const float(&row)[2][23] = vl::hlShrinkTable[l][m_tenth];
    r.n = m_knots;
    for (int i = 0; i < r.n; ++i) {
      r.knot[i] = row[0][i];
      r.value[i] = row[1][i];
    }
    for (int i = 0; i + 1 < r.n; ++i)
      r.slope[i] = (r.value[i + 1] - r.value[i]) / (r.knot[i + 1] - r.knot[i]);
    const float inf = std::numeric_limits<float>::infinity();
    for (int i = 0; i + 1 < r.n; ++i) {
      r.upper[i] = i + 2 == r.n ? inf : r.knot[i + 1];
    }
    // Cell k covers [-10 + k/1000, -10 + (k+1)/1000). It starts its search at
    // the segment holding a point one cell below its lower edge, which stays
    // at or left of the answer whatever the rounding of the cell index.
    r.cellSeg.assign(kCells, 0);
    for (int i = 1; i + 1 < r.n; ++i) {
      const long first = static_cast<long>(std::floor((static_cast<double>(r.knot[i]) + 10.0) * 1000.0)) + 2;
      std::fill(r.cellSeg.begin() + std::clamp(first, 0L, static_cast<long>(kCells)), r.cellSeg.end(),
                static_cast<uint8_t>(i));
    }
  }
}

inline float CDeconvHL::lookup(const ShrinkRow& r, float g) {
  // Clamp to the first and last knot; a NaN passes through and stays NaN
  // (every comparison with it is false).
  g = g < -10.0f ? -10.0f : (g > 10.0f ? 10.0f : g);
  const float t = (g + 10.0f) * 1000.0f;
  const int k = t > 0.0f ? (t < kCells - 1 ? static_cast<int>(t) : kCells - 1) : 0;
  int i = r.cellSeg[k];
  while (g >= r.upper[i]) ++i;
  return r.value[i] + r.slope[i] * (g - r.knot[i]);
}

float CDeconvHL::shrink(int level, float g) const {
  if (!m_useTable) {
    const std::vector<float>& lut = m_lut[level];
    // A NaN stays NaN, as in the table lookup; converting it to an index
    // would be undefined.
    if (std::isnan(g)) return g;
    g = g < -10.0f ? -10.0f : (g > 10.0f ? 10.0f : g);
    const int i = static_cast<int>((g + 10.0f) / 0.0001f);
    int k = i + 2 < m_lutSize ? i + 1 : m_lutSize - 2;
    k = std::max(k, 0);
    const float g0 = m_lutGrid[k], g1 = m_lutGrid[k + 1];
    return lut[k] + (lut[k + 1] - lut[k]) * (g - g0) / (g1 - g0);
  }
  return lookup(m_rows[level], g);
}

void CDeconvHL::shrinkRowScalar(const ShrinkRow& r, const float* g, float* out, int n) {
  for (int c = 0; c < n; ++c) out[c] = lookup(r, g[c]);
}

// Every lane walks all interior knots and keeps the last segment whose knot
// it has reached: the segment with knot_i <= g < knot_(i+1), as in lookup.
// The clamp keeps a NaN (max/min return their second operand for NaN) and
// a NaN reaches no knot, so it comes out NaN as in lookup.
template <int N>
__attribute__((target("avx2"))) void CDeconvHL::shrinkRowAvx2(const ShrinkRow& r, const float* g, float* out,
                                                              int n) {
  const __m256 lo = _mm256_set1_ps(-10.0f), hi = _mm256_set1_ps(10.0f);
  __m256 knot[N], value[N], slope[N];
  for (int j = 0; j + 1 < N; ++j) {
    knot[j] = _mm256_set1_ps(r.knot[j]);
    value[j] = _mm256_set1_ps(r.value[j]);
    slope[j] = _mm256_set1_ps(r.slope[j]);
  }
  int c = 0;
  for (; c + 8 <= n; c += 8) {
    const __m256 x = _mm256_min_ps(hi, _mm256_max_ps(lo, _mm256_loadu_ps(g + c)));
    __m256 v = value[0], s = slope[0], k = knot[0];
    for (int j = 1; j + 1 < N; ++j) {
      const __m256 m = _mm256_cmp_ps(x, knot[j], _CMP_GE_OQ);
      v = _mm256_blendv_ps(v, value[j], m);
      s = _mm256_blendv_ps(s, slope[j], m);
      k = _mm256_blendv_ps(k, knot[j], m);
    }
    _mm256_storeu_ps(out + c, _mm256_add_ps(v, _mm256_mul_ps(s, _mm256_sub_ps(x, k))));
  }
  for (; c < n; ++c) out[c] = lookup(r, g[c]);
}

CDeconvHL::RowShrinkFn CDeconvHL::pickRowShrink(int knots) {
  if (!__builtin_cpu_supports("avx2")) return shrinkRowScalar;
  switch (knots) {
    case 6:
      return shrinkRowAvx2<6>;
    case 8:
      return shrinkRowAvx2<8>;
    case 10:
      return shrinkRowAvx2<10>;
    case 12:
      return shrinkRowAvx2<12>;
    case 14:
      return shrinkRowAvx2<14>;
    case 16:
      return shrinkRowAvx2<16>;
    case 18:
      return shrinkRowAvx2<18>;
    case 22:
      return shrinkRowAvx2<22>;
    default:
      return shrinkRowScalar;
  }
}

void CDeconvHL::shrinkRow(int level, const float* g, float* out, int n) const {
  if (m_useTable) {
    m_rowShrink(m_rows[level], g, out, n);
  } else {
    for (int c = 0; c < n; ++c) out[c] = shrink(level, g[c]);
  }
}

bool CDeconvHL::shrinkRows(int level, float w0, int r0, int r1) {
  // One pass over the current image: forward differences, their shrinkage
  // and the divergence, row by row. The shrunk vertical gradient of the row
  // above r0 is recomputed here, so no row depends on another call and the
  // result does not depend on how the rows are split.
  const int n = m_w;
  const float* x = m_xBuf.get();
  float* div = m_divBuf.get();
  int nonzero = 0;
  float grad[kMaxSide], wx[kMaxSide], wyBuf[2][kMaxSide];
  float* wyPrev = wyBuf[0];
  float* wyCur = wyBuf[1];
  auto wyRow = [&](int r, float* out) {
    const float* p = x + static_cast<std::size_t>(r) * n;
    if (r + 1 < n) {
#pragma omp simd
      for (int c = 0; c < n; ++c) grad[c] = p[c + n] - p[c];
      shrinkRow(level, grad, out, n);
    } else {
      for (int c = 0; c < n; ++c) out[c] = w0;
    }
  };
  if (r0 > 0 && r0 < r1) wyRow(r0 - 1, wyPrev);
  for (int r = r0; r < r1; ++r) {
    const float* p = x + static_cast<std::size_t>(r) * n;
#pragma omp simd
    for (int c = 0; c < n - 1; ++c) grad[c] = p[c + 1] - p[c];
    grad[n - 1] = 0.0f;
    shrinkRow(level, grad, wx, n);
    wyRow(r, wyCur);
    float* d = div + static_cast<std::size_t>(r) * n;
    // The first column and the first row drop their wrapped term (the
    // exact adjoint would keep -wx(r,0) and -wy(0,c)); only the block
    // margin that the caller discards sees the difference.
    d[0] = 0.0f;
#pragma omp simd
    for (int c = 1; c < n; ++c) d[c] = wx[c - 1] - wx[c];
    if (r > 0) {
#pragma omp simd
      for (int c = 0; c < n; ++c) d[c] += wyPrev[c] - wyCur[c];
    }
    int any = 0;
#pragma omp simd reduction(| : any)
    for (int c = 0; c < n; ++c) any |= d[c] != 0.0f;
    nonzero |= any;
    std::swap(wyPrev, wyCur);
  }
  return nonzero != 0;
}

void CDeconvHL::computeGradients(const cv::Mat& img) {
  const int n = m_w;
  if (img.type() != CV_32FC1 || img.rows != n || img.cols != n)
    throw "CDeconvHL::computeGradients - input not CV_32FC1 of the set-up size";
  m_gx.create(n, n, CV_32FC1);
  m_gy.create(n, n, CV_32FC1);
#pragma omp parallel for schedule(static) if (omp_get_active_level() == 0)
  for (int r = 0; r < n; ++r) {
    const float* p = img.ptr<float>(r);
    const float* below = img.ptr<float>(r + 1 < n ? r + 1 : r);
    float* gx = m_gx.ptr<float>(r);
    float* gy = m_gy.ptr<float>(r);
    for (int c = 0; c + 1 < n; ++c) gx[c] = p[c + 1] - p[c];
    gx[n - 1] = 0.0f;
    if (r + 1 < n) {
      for (int c = 0; c < n; ++c) gy[c] = below[c] - p[c];
    } else {
      std::fill(gy, gy + n, 0.0f);
    }
  }
}

void CDeconvHL::computeDivergence() {
  const int n = m_w;
  if (m_wx.size() != cv::Size(n, n) || m_wy.size() != cv::Size(n, n) || m_wx.type() != CV_32FC1 ||
      m_wy.type() != CV_32FC1)
    throw "CDeconvHL::computeDivergence - wx, wy not CV_32FC1 of the set-up size";
#pragma omp parallel for schedule(static) if (omp_get_active_level() == 0)
  for (int r = 0; r < n; ++r) {
    const float* wx = m_wx.ptr<float>(r);
    const float* wy = m_wy.ptr<float>(r);
    const float* wyUp = m_wy.ptr<float>(r > 0 ? r - 1 : r);
    float* d = m_div.ptr<float>(r);
    // The first column and the first row drop their wrapped term (the exact
    // adjoint would keep -wx(r,0) and -wy(0,c)); only the block margin that
    // the caller discards sees the difference.
    d[0] = 0.0f;
    for (int c = 1; c < n; ++c) d[c] = wx[c - 1] - wx[c];
    if (r > 0) {
      for (int c = 0; c < n; ++c) d[c] += wyUp[c] - wy[c];
    }
  }
}

void CDeconvHL::deconv(const cv::Mat& y, cv::Mat& x) {
  CDeconvHL* self = this;
  deconvTogether(&self, &y, &x, 1);
}

void CDeconvHL::deconvTogether(CDeconvHL* const* dec, const cv::Mat* y, cv::Mat* x, int count) {
  if (count < 1) return;
  for (int p = 0; p < count; ++p) {
    if (!dec[p]->m_spectrum) throw "CDeconvHL::deconv - not set up";
    const int n = dec[p]->m_w;
    if (y[p].type() != CV_32FC1 || y[p].rows != n || y[p].cols != n)
      throw "CDeconvHL::deconv - input not CV_32FC1 of the set-up size";
  }
  const CDeconvHL& d0 = *dec[0];
  for (int p = 1; p < count; ++p) {
    const CDeconvHL& d = *dec[p];
    if (d.m_w != d0.m_w || d.m_lambda != d0.m_lambda || d.m_alpha != d0.m_alpha || d.m_useTable != d0.m_useTable ||
        d.m_levels != d0.m_levels)
      throw "CDeconvHL::deconvTogether - deconvolvers not set up alike";
  }
  const int n = d0.m_w, hc = d0.m_spectrum->halfCols();
  const vl::FftwPlan2D& plan = *d0.m_plan;
  std::vector<float*> in(count), out(count);
  std::vector<fftwf_complex*> spec(count);

  // Data term conj(F(k)) F(y), once per image.
  vl::parallelRows(count * n, [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r)
      std::memcpy(dec[r / n]->m_x.ptr<float>(r % n), y[r / n].ptr<float>(r % n), sizeof(float) * n);
  });
  for (int p = 0; p < count; ++p) {
    in[p] = dec[p]->m_xBuf.get();
    spec[p] = dec[p]->m_dataTerm.get();
    out[p] = nullptr;
  }
  plan.transformTogether(count, in.data(), spec.data(), out.data(), [&](int p, int v0, int v1) {
    const fftwf_complex* k = dec[p]->m_spectrum->kernelFT();
    fftwf_complex* d = spec[p];
    for (int u = 0; u < n; ++u) {
      const std::size_t base = static_cast<std::size_t>(u) * hc;
#pragma omp simd
      for (int v = v0; v < v1; ++v) {
        const std::size_t i = base + v;
        const float a = d[i][0], b = d[i][1], c = k[i][0], e = k[i][1];
        d[i][0] = a * c + b * e;
        d[i][1] = b * c - a * e;
      }
    }
  });

  // Pass l has beta = rate^l; the counter stands for int(ln beta / ln rate),
  // which the rounding of repeated products could push one below.
  std::vector<int> nonzero(count);
  for (int p = 0; p < count; ++p) dec[p]->m_beta = 1.0;
  for (int l = 0; l <= d0.m_levels && d0.m_beta < d0.m_betaMax; ++l) {
    // The w-step: the team's threads take equal shares of all the planes'
    // rows.
    const float w0 = d0.shrink(l, 0.0f);
    std::fill(nonzero.begin(), nonzero.end(), 0);
#pragma omp parallel if (omp_get_active_level() == 0)
    {
      const long long total = static_cast<long long>(count) * n;
      const int nt = omp_get_num_threads(), t = omp_get_thread_num();
      const long long g1 = total * (t + 1) / nt;
      for (long long g = total * t / nt; g < g1;) {
        const int p = static_cast<int>(g / n), r0 = static_cast<int>(g % n);
        const int r1 = static_cast<int>(std::min<long long>(n, r0 + (g1 - g)));
        if (dec[p]->shrinkRows(l, w0, r0, r1)) {
#pragma omp atomic write
          nonzero[p] = 1;
        }
        g += r1 - r0;
      }
    }
    // The x-step: X = (conj(K) F(y) + rho F(div)) / ((|K|^2 + rho (|Dx|^2 +
    // |Dy|^2)) n^2); the n^2 undoes FFTW's unnormalised inverse. A zero
    // denominator (only at zero frequency for a kernel summing to 0) gives
    // 0 rather than NaN. A divergence that is 0 everywhere (every gradient
    // below the threshold, usual at beta = 1) has the spectrum 0 without a
    // transform.
    const float rhof = static_cast<float>(d0.m_beta / d0.m_lambda);
    const float nn = static_cast<float>(n) * static_cast<float>(n);
    for (int p = 0; p < count; ++p) {
      in[p] = nonzero[p] ? dec[p]->m_divBuf.get() : nullptr;
      spec[p] = dec[p]->m_spec.get();
      out[p] = dec[p]->m_xBuf.get();
    }
    plan.transformTogether(count, in.data(), spec.data(), out.data(), [&](int p, int v0, int v1) {
      const CDeconvHL& d = *dec[p];
      if (!in[p]) {
        for (int u = 0; u < n; ++u)
          std::memset(spec[p] + static_cast<std::size_t>(u) * hc + v0, 0, sizeof(fftwf_complex) * (v1 - v0));
      }
      xStepColumns(spec[p], d.m_dataTerm.get(), d.m_spectrum->kernelPower(), d.m_spectrum->gradPower(), rhof,
                   nn, n, hc, v0, v1);
    });
    for (int p = 0; p < count; ++p) dec[p]->m_beta *= dec[p]->m_betaRate;
  }
  for (int p = 0; p < count; ++p) x[p].create(n, n, CV_32FC1);
  vl::parallelRows(count * n, [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r)
      std::memcpy(x[r / n].ptr<float>(r % n), dec[r / n]->m_x.ptr<float>(r % n), sizeof(float) * n);
  });
}

void CDeconvHL::buildLUT() {
  // Newton's method on f(w) = |w|^a + beta/2 (w - v)^2 from w = v, in single
  // precision; a point keeps w only when it beats w = 0.
  m_lutGrid.assign(m_lutSize + 1, 0.0f);
  for (int i = 1; i <= m_lutSize; ++i) m_lutGrid[i] = static_cast<float>(-10.0 + (i - 1) * 0.0001);
  m_lut.assign(m_levels + 1, std::vector<float>(m_lutSize + 1, 0.0f));
  const float a = static_cast<float>(m_alpha);
  float beta = 1.0f;
  for (int l = 0; l <= m_levels; ++l) {
    std::vector<float>& lut = m_lut[l];
    for (int i = 1; i <= m_lutSize; ++i) {
      const float v = m_lutGrid[i];
      float w = v;
      for (int s = 0; s < m_newtonSteps; ++s) {
        const float aw = std::fabs(w);
        const float sg = w >= 0.0f ? 1.0f : -1.0f;
        const float d1 = a * std::pow(aw, a - 1.0f) * sg + beta * (w - v);
        const float d2 = a * (a - 1.0f) * std::pow(aw, a - 2.0f) + beta;
        w = d2 != 0.0f ? w - d1 / d2 : 0.0f;
      }
      const float fw = std::pow(std::fabs(w), a) + beta / 2.0f * (w - v) * (w - v);
      lut[i] = (beta / 2.0f * v * v > fw) ? w : 0.0f;
    }
    beta *= static_cast<float>(m_betaRate);
  }
}
