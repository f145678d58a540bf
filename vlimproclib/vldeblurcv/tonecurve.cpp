#include "vldeblurcv/tonecurve.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>

namespace {

constexpr int kMaxLutLevels = 256;

std::atomic<int> g_cubicSimd{1};

float* rowOf(const IMG<float, 1>& img, int y) {
  return reinterpret_cast<float*>(reinterpret_cast<char*>(img.roi) + static_cast<ptrdiff_t>(y) * img.step);
}

inline bool runParallel(int rows) { return rows > 32 && !omp_in_parallel(); }

template <class Op>
void forEachRow(IMG<float, 1>& img, Op op) {
  const int w = img.roiWidth;
  const int h = img.roiHeight;
  if (w < 1 || h < 1) return;
#pragma omp parallel for schedule(static) if (runParallel(h))
  for (int y = 0; y < h; ++y) op(rowOf(img, y), w);
}

}  // namespace

namespace {

// The prepared lookup of one lutCubic call.
struct CubicLut {
  static constexpr int kCells = 512;
  const float* levels;
  int nLevels;
  float first, last;
  // Lagrange form per window s: p(v) = sum_i c_i prod_{m != i} (v - x_m)
  // with c_i = y_i / prod_{m != i} (x_i - x_m).
  double coef[kMaxLutLevels - 3][4];
  double levelsD[kMaxLutLevels];  // the levels in double, for the vector path
  // Window search. For strictly ascending levels a table over kCells equal
  // cells of [first, last) holds, per cell, the last level at or below a
  // point one cell below the cell's lower edge (so at or below any value
  // that falls in the cell, whatever the rounding of the cell index); a
  // short forward scan from there finds the last level at or below v, the
  // binary search's answer. Other levels keep the binary search
  // (cellScale 0).
  int cellStart[kCells];
  float cellScale = 0.0f;

  CubicLut(const float* lv, const float* values, int n)
      : levels(lv), nLevels(n), first(lv[0]), last(lv[n - 1]) {
    for (int s = 0; s + 3 < n; ++s) {
      for (int i = 0; i < 4; ++i) {
        double den = 1.0;
        for (int m = 0; m < 4; ++m)
          if (m != i) den *= static_cast<double>(lv[s + i]) - lv[s + m];
        coef[s][i] = values[s + i] / den;
      }
    }
    for (int i = 0; i < n; ++i) levelsD[i] = lv[i];
    bool ascending = true;
    for (int i = 0; i + 1 < n; ++i) ascending = ascending && lv[i] < lv[i + 1];
    const double span = static_cast<double>(last) - first;
    if (ascending && span > 0.0) {
      cellScale = static_cast<float>(kCells / span);
      for (int c = 0; c < kCells; ++c) {
        const double below = first + span * (c - 1) / kCells;
        const int j = static_cast<int>(std::upper_bound(lv, lv + n, below) - lv) - 1;
        cellStart[c] = std::max(j, 0);
      }
    }
  }
  bool inside(float v) const { return v >= first && v < last; }
  // The first level of v's window (v inside).
  int window(float v) const {
    int j;
    if (cellScale == 0.0f) {
      j = static_cast<int>(std::upper_bound(levels, levels + nLevels, v) - levels) - 1;
    } else {
      const float t = (v - first) * cellScale;
      j = cellStart[t < static_cast<float>(kCells - 1) ? static_cast<int>(t) : kCells - 1];
      while (j + 1 < nLevels && levels[j + 1] <= v) ++j;
    }
    return std::min(std::max(j - 1, 0), nLevels - 4);
  }
  float eval(float v) const {
    const int s = window(v);
    const double* c = coef[s];
    const double d0 = static_cast<double>(v) - levels[s];
    const double d1 = static_cast<double>(v) - levels[s + 1];
    const double d2 = static_cast<double>(v) - levels[s + 2];
    const double d3 = static_cast<double>(v) - levels[s + 3];
    return static_cast<float>(c[0] * d1 * d2 * d3 + c[1] * d0 * d2 * d3 + c[2] * d0 * d1 * d3 +
                              c[3] * d0 * d1 * d2);
  }
};

void cubicRow(const CubicLut& lut, float* p, int w) {
  for (int x = 0; x < w; ++x)
    if (lut.inside(p[x])) p[x] = lut.eval(p[x]);
}

// Four values at a time: the windows are found lane by lane, the cubic is
// evaluated on four doubles with the scalar path's products and sums in the
// same order (no fused multiply-add), so the bits are the same.
__attribute__((target("avx2"))) void cubicRowAvx2(const CubicLut& lut, float* p, int w) {
  int x = 0;
  for (; x + 4 <= w; x += 4) {
    alignas(16) int win[4];
    bool any = false;
    for (int k = 0; k < 4; ++k) {
      const bool in = lut.inside(p[x + k]);
      win[k] = in ? lut.window(p[x + k]) : 0;
      any = any || in;
    }
    if (!any) continue;
    const __m128 v = _mm_loadu_ps(p + x);
    const __m128 in =
        _mm_and_ps(_mm_cmpge_ps(v, _mm_set1_ps(lut.first)), _mm_cmplt_ps(v, _mm_set1_ps(lut.last)));
    const __m128i s = _mm_load_si128(reinterpret_cast<const __m128i*>(win));
    const __m128i s4 = _mm_slli_epi32(s, 2);
    const __m256d vd = _mm256_cvtps_pd(v);
    __m256d d[4], c[4];
    for (int k = 0; k < 4; ++k) {
      d[k] = _mm256_sub_pd(vd, _mm256_i32gather_pd(lut.levelsD + k, s, 8));
      c[k] = _mm256_i32gather_pd(&lut.coef[0][0] + k, s4, 8);
    }
    const __m256d t0 = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(c[0], d[1]), d[2]), d[3]);
    const __m256d t1 = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(c[1], d[0]), d[2]), d[3]);
    const __m256d t2 = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(c[2], d[0]), d[1]), d[3]);
    const __m256d t3 = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(c[3], d[0]), d[1]), d[2]);
    const __m128 r = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(_mm256_add_pd(t0, t1), t2), t3));
    _mm_storeu_ps(p + x, _mm_blendv_ps(v, r, in));
  }
  cubicRow(lut, p + x, w - x);
}

}  // namespace

void lutCubic(IMG<float, 1>& plane, const float* levels, const float* values, int nLevels) {
  if (nLevels < 4 || nLevels > kMaxLutLevels) return;
  const CubicLut lut(levels, values, nLevels);
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && g_cubicSimd.load(std::memory_order_relaxed))
    forEachRow(plane, [&lut](float* p, int w) { cubicRowAvx2(lut, p, w); });
  else
    forEachRow(plane, [&lut](float* p, int w) { cubicRow(lut, p, w); });
}

int setLutCubicSimd(int on) { return g_cubicSimd.exchange(on); }

CToneCurve::CToneCurve() : m_points(kPoints), m_curveValues(), m_curveLevels() {}

void CToneCurve::apply(IMG<float, 1>& plane, float shape, float gain, float knee, float lo, float hi,
                       float gainFactor) {
  if (gain < -0.99f) {
    forEachRow(plane, [](float* p, int w) { std::fill(p, p + w, 0.0f); });
    return;
  }
  if (std::fabs(shape) < 0.001f && std::fabs(gain) < 0.001f) return;

  const float g = gain > 0.0f ? gain * gainFactor + 1.0f : gain + 1.0f;

  // Levels accumulate in single precision, so the last ones drift slightly
  // from lo + i (hi - lo) / 31 (level 30 is 0.4677419 for [-0.5, 0.5]).
  const float step = (hi - lo) / static_cast<float>(m_points - 1);
  m_curveLevels[0] = lo;
  for (int i = 1; i < m_points; ++i) m_curveLevels[i] = m_curveLevels[i - 1] + step;

  bool power = true;
  float e = 1.0f;
  if (shape > 0.01f)
    e = 1.0f / (1.0f + 2.0f * shape);
  else if (shape < -0.01f)
    e = 1.0f - shape;
  else
    power = false;

  // T is odd and passes through 0 and +-k: below the knee an exponent under 1
  // raises the detail, above it compresses it.
  const float k = g * knee;
  for (int i = 0; i < m_points; ++i) {
    const float m = m_curveLevels[i];
    float t = m;
    if (power) t = m >= 0.0f ? k * powf(m / k, e) : -k * powf(-m / k, e);
    m_curveValues[i] = g * t;
  }

  const float l = lo;
  const float u = hi;
  forEachRow(plane, [l, u](float* p, int w) {
    for (int x = 0; x < w; ++x) {
      if (p[x] < l) p[x] = l;
      if (p[x] > u) p[x] = u;
    }
  });
  // The table lookup is given the first 31 points: a value at or above the
  // 31st level keeps its clamped value.
  lutCubic(plane, m_curveLevels, m_curveValues, m_points - 1);
}
