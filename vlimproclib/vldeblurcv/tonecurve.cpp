#include "vldeblurcv/tonecurve.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

constexpr int kMaxLutLevels = 256;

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

void lutCubic(IMG<float, 1>& plane, const float* levels, const float* values, int nLevels) {
  if (nLevels < 4 || nLevels > kMaxLutLevels) return;
  // Lagrange form per window s: p(v) = sum_i c_i prod_{m != i} (v - x_m) with
  // c_i = y_i / prod_{m != i} (x_i - x_m), prepared once per call.
  double coef[kMaxLutLevels - 3][4];
  const int windows = nLevels - 3;
  for (int s = 0; s < windows; ++s) {
    for (int i = 0; i < 4; ++i) {
      double den = 1.0;
      for (int m = 0; m < 4; ++m)
        if (m != i) den *= static_cast<double>(levels[s + i]) - levels[s + m];
      coef[s][i] = values[s + i] / den;
    }
  }
  const float first = levels[0];
  const float last = levels[nLevels - 1];
  // Segment search. For strictly ascending levels a table over kCells equal
  // cells of [first, last) holds, per cell, the last level at or below a
  // point one cell below the cell's lower edge (so at or below any value
  // that falls in the cell, whatever the rounding of the cell index); a
  // short forward scan from there finds the last level at or below v, the
  // binary search's answer. Other levels keep the binary search.
  constexpr int kCells = 512;
  bool ascending = true;
  for (int i = 0; i + 1 < nLevels; ++i) ascending = ascending && levels[i] < levels[i + 1];
  const double span = static_cast<double>(last) - first;
  int cellStart[kCells];
  float cellScale = 0.0f;
  if (ascending && span > 0.0) {
    cellScale = static_cast<float>(kCells / span);
    for (int c = 0; c < kCells; ++c) {
      const double below = first + span * (c - 1) / kCells;
      const int j = static_cast<int>(std::upper_bound(levels, levels + nLevels, below) - levels) - 1;
      cellStart[c] = std::max(j, 0);
    }
  }
  auto segment = [&](float v) {
    if (cellScale == 0.0f)
      return static_cast<int>(std::upper_bound(levels, levels + nLevels, v) - levels) - 1;
    const float t = (v - first) * cellScale;
    int j = cellStart[t < static_cast<float>(kCells - 1) ? static_cast<int>(t) : kCells - 1];
    while (j + 1 < nLevels && levels[j + 1] <= v) ++j;
    return j;
  };
  forEachRow(plane, [&](float* p, int w) {
    for (int x = 0; x < w; ++x) {
      const float v = p[x];
      if (!(v >= first && v < last)) continue;
      const int j = segment(v);
      const int s = std::min(std::max(j - 1, 0), nLevels - 4);
      const double* c = coef[s];
      const double d0 = static_cast<double>(v) - levels[s];
      const double d1 = static_cast<double>(v) - levels[s + 1];
      const double d2 = static_cast<double>(v) - levels[s + 2];
      const double d3 = static_cast<double>(v) - levels[s + 3];
      p[x] = static_cast<float>(c[0] * d1 * d2 * d3 + c[1] * d0 * d2 * d3 + c[2] * d0 * d1 * d3 +
                                c[3] * d0 * d1 * d2);
    }
  });
}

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
