/*
 * Tone and colour adjustments on float planes. Each curve method fills the member arrays
 * m_curveLevels (via buildLevels) and m_curveValues. It then clamps the plane and maps every
 * sample through lutCubic, a piecewise cubic Lagrange interpolation over the first m_points - 1
 * levels. The two arrays are shared by all methods, so buildLevels must run before the values are
 * computed, and both before lutCubic. applyChroma reshapes the magnitude of (u, v) with the chroma
 * curve, rotates its angle and adds a tint. applyHLS reshapes the saturation plane in HLS space
 * and shifts hue with wrap-around.
 */
#include "vldeblurcv/tonecurve.h"

#include <omp.h>

#include "vlutils/vlbasecolor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

constexpr int kMaxLutLevels = 256;

// step is in bytes, so the offset is applied through a char pointer; the ptrdiff_t cast keeps y *
// step from overflowing int on large planes.
float* rowOf(const IMG<float, 1>& img, int y) {
  return reinterpret_cast<float*>(reinterpret_cast<char*>(img.roi) + static_cast<ptrdiff_t>(y) * img.step);
}

// Small planes and calls made inside an existing parallel region run on one thread, which avoids
// nested teams.
inline bool runParallel(int rows) { return rows > 32 && !omp_in_parallel(); }

template <class Op>
void forEachRow(IMG<float, 1>& img, Op op) {
  const int w = img.roiWidth;
  const int h = img.roiHeight;
  if (w < 1 || h < 1) return;
#pragma omp parallel for schedule(static) if (runParallel(h))
  for (int y = 0; y < h; ++y) op(rowOf(img, y), w);
}

void fillPlane(IMG<float, 1>& img, float value) {
  forEachRow(img, [value](float* p, int w) { std::fill(p, p + w, value); });
}

void clampPlane(IMG<float, 1>& img, float lo, float hi) {
  forEachRow(img, [lo, hi](float* p, int w) {
    for (int x = 0; x < w; ++x) {
      // A NaN fails both comparisons and passes through unchanged.
      if (p[x] < lo) p[x] = lo;
      if (p[x] > hi) p[x] = hi;
    }
  });
}

// The exponent of the shape controls: 1 / (1 + factor shape) above 0.01,
// 1 - factor shape below -0.01 (factor 1 for apply's "1 - shape"), none in
// between.
struct Exponent {
  bool active;
  float e;
};
// Example: shape 0.5 with riseFactor 2 gives e = 1 / (1 + 1) = 0.5; shape -0.5 with fallFactor 1
// gives e = 1.5.
Exponent shapeExponent(float shape, float riseFactor, float fallFactor) {
  if (shape > 0.01f) return {true, 1.0f / (1.0f + riseFactor * shape)};
  if (shape < -0.01f) return {true, 1.0f - fallFactor * shape};
  return {false, 1.0f};
}

constexpr float kPi = 3.1415925f;
constexpr float kTwoPi = 6.283185f;

}  // namespace

void lutCubic(IMG<float, 1>& plane, const float* levels, const float* values, int nLevels) {
  // Fewer than 4 levels cannot form a cubic window, and more would overflow coef; either way the
  // plane is left unchanged.
  if (nLevels < 4 || nLevels > kMaxLutLevels) return;
  // Lagrange form per window s: p(v) = sum_i c_i prod_{m != i} (v - x_m) with
  // c_i = y_i / prod_{m != i} (x_i - x_m), prepared once per call.
  double coef[kMaxLutLevels - 3][4];
  // Window s covers levels s to s + 3, so 31 levels give 28 windows.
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
      // Example: first 0, span 1, cell 0 gives below = -1/512, so upper_bound returns 0 and j =
      // -1, clamped to 0.
      const double below = first + span * (c - 1) / kCells;
      const int j = static_cast<int>(std::upper_bound(levels, levels + nLevels, below) - levels) - 1;
      cellStart[c] = std::max(j, 0);
    }
  }
  auto segment = [&](float v) {
    if (cellScale == 0.0f)
      return static_cast<int>(std::upper_bound(levels, levels + nLevels, v) - levels) - 1;
    const float t = (v - first) * cellScale;
    // v >= first holds here, so t >= 0; the top index is clamped so that v just under last, after
    // rounding, stays in the table.
    int j = cellStart[t < static_cast<float>(kCells - 1) ? static_cast<int>(t) : kCells - 1];
    while (j + 1 < nLevels && levels[j + 1] <= v) ++j;
    return j;
  };
  forEachRow(plane, [&](float* p, int w) {
    for (int x = 0; x < w; ++x) {
      const float v = p[x];
      // Samples outside [first, last), and NaN, keep their value; the negated form is what catches
      // NaN.
      if (!(v >= first && v < last)) continue;
      const int j = segment(v);
      // s = j - 1 puts v in the middle interval of its window (levels[s + 1] <= v < levels[s +
      // 2]). At the ends it is clamped: j = 0 gives s = 0, and j = nLevels - 2 gives s = nLevels -
      // 4 with v in the window's last interval.
      const int s = std::min(std::max(j - 1, 0), nLevels - 4);
      const double* c = coef[s];
      const double d0 = static_cast<double>(v) - levels[s];
      const double d1 = static_cast<double>(v) - levels[s + 1];
      const double d2 = static_cast<double>(v) - levels[s + 2];
      const double d3 = static_cast<double>(v) - levels[s + 3];
      // Each term leaves out its own distance, which is the product form prepared in coef.
      p[x] = static_cast<float>(c[0] * d1 * d2 * d3 + c[1] * d0 * d2 * d3 + c[2] * d0 * d1 * d3 +
                                c[3] * d0 * d1 * d2);
    }
  });
}

CToneCurve::CToneCurve() : m_points(kPoints), m_curveValues(), m_curveLevels() {}

void CToneCurve::apply(IMG<float, 1>& plane, float shape, float gain, float knee, float lo, float hi,
                       float gainFactor) {
  // A gain at or below -0.99 blacks out the plane entirely.
  if (gain < -0.99f) {
    fillPlane(plane, 0.0f);
    return;
  }
  // Near-zero shape and gain make the curve the identity, so the plane is returned before any
  // table is built.
  if (std::fabs(shape) < 0.001f && std::fabs(gain) < 0.001f) return;

  // Example: gain 0.5 with gainFactor 2 gives g = 2; gain -0.5 gives g = 0.5.
  const float g = gain > 0.0f ? gain * gainFactor + 1.0f : gain + 1.0f;

  buildLevels(lo, hi);

  const Exponent ex = shapeExponent(shape, 2.0f, 1.0f);
  const bool power = ex.active;
  const float e = ex.e;

  // T is odd and passes through 0 and +-k: below the knee an exponent under 1
  // raises the detail, above it compresses it.
  const float k = g * knee;
  for (int i = 0; i < m_points; ++i) {
    const float m = m_curveLevels[i];
    float t = m;
    // Example: knee 0.25, g 1, e 0.5, m 0.0625 gives k = 0.25 and t = 0.25 * sqrt(0.25) = 0.125,
    // so small detail is raised.
    if (power) t = m >= 0.0f ? k * powf(m / k, e) : -k * powf(-m / k, e);
    m_curveValues[i] = g * t;
  }

  // The clamp comes first so every sample lies in the tabulated range before the lookup.
  clampPlane(plane, lo, hi);
  // The table lookup is given the first 31 points: a value at or above the
  // 31st level keeps its clamped value.
  lutCubic(plane, m_curveLevels, m_curveValues, m_points - 1);
}

void CToneCurve::buildLevels(float lo, float hi) {
  // Levels accumulate in single precision, so the last ones drift slightly
  // from lo + i (hi - lo) / 31 (level 30 is 0.4677419 for [-0.5, 0.5]).
  const float step = (hi - lo) / static_cast<float>(m_points - 1);
  m_curveLevels[0] = lo;
  for (int i = 1; i < m_points; ++i) m_curveLevels[i] = m_curveLevels[i - 1] + step;
}

void CToneCurve::applyUnit(IMG<float, 1>& plane, float a, float b, float c, float d) {
  if (std::fabs(a) <= 0.001f && std::fabs(b) <= 0.001f) return;
  if (b <= -0.99f) {
    fillPlane(plane, 0.5f);
    return;
  }
  // Negative b ends the levels at 1.1, the same as the clamp's upper bound, so samples at or above
  // the last used level keep their clamped value.
  buildLevels(0.0f, b >= 0.0f ? 1.12f : 1.1f);
  const float e = a >= 0.0f ? 1.0f / (1.0f + c * a) : 1.0f - c * a;
  // Example: d 0.5, b 0.1 gives black 0.05, so level 0.525 maps to t = 0.5 before the power.
  // Levels below black give t < 0, which is floored to 0.
  const float black = d * b;
  for (int i = 0; i < m_points; ++i) {
    const float t = (m_curveLevels[i] - black) / (1.0f - black);
    m_curveValues[i] = powf(std::max(t, 0.0f), e);
  }
  clampPlane(plane, 1e-9f, 1.1f);
  lutCubic(plane, m_curveLevels, m_curveValues, m_points - 1);
}

void CToneCurve::applyShadowsHighlights(IMG<float, 1>& plane, float a, float b) {
  buildLevels(-1.0f, 2.1f);
  const bool shadows = std::fabs(a) >= 0.001f;
  const bool highlights = std::fabs(b) >= 0.001f;
  const float es = 1.0f / (1.0f + 2.0f * a);
  const float eh = 1.0f / (1.0f + 2.0f * b);
  for (int i = 0; i < m_points; ++i) {
    const float m = m_curveLevels[i];
    float t = m;
    // The branches meet the identity continuously: at m = 0.75, t = 1^eh - 0.25 = 0.75; at m =
    // 0.25, t = 1.25 - 1^es = 0.25.
    if (m > 0.75f && highlights)
      t = powf(m + 0.25f, eh) - 0.25f;
    else if (m < 0.25f && shadows)
      t = 1.25f - powf(1.25f - m, es);
    m_curveValues[i] = t;
  }
  clampPlane(plane, -1.0f, 2.0f);
  lutCubic(plane, m_curveLevels, m_curveValues, m_points - 1);
  // The final clamp limits the result to [0, 1].
  clampPlane(plane, 0.0f, 1.0f);
}

void CToneCurve::applyContrast(IMG<float, 1>& plane, float a, float b, float c, float d) {
  if (b < -0.99f) {
    fillPlane(plane, 0.5f);
    return;
  }
  buildLevels(-1.0f, 2.0f);
  const Exponent ex = shapeExponent(b, 3.0f, 3.0f);
  // There are separate linear slopes below and above mid-grey. Example: a 0.2, c 0 gives slope
  // 1.2, so level 0.25 (x = -0.25) maps to p = 0.2.
  const float below = (1.0f + a) * (1.0f + c);
  const float above = (1.0f + a) * (1.0f + d);
  for (int i = 0; i < m_points; ++i) {
    const float x = m_curveLevels[i] - 0.5f;
    float p = 0.5f + x * (x < 0.0f ? below : above);
    if (ex.active) {
      const float s = 2.0f * p - 1.0f;
      // copysign keeps the power curve point-symmetric about 0.5.
      p = 0.5f + 0.5f * std::copysign(powf(std::fabs(s), ex.e), s);
    }
    m_curveValues[i] = p;
  }
  clampPlane(plane, -0.9999f, 1.9999f);
  lutCubic(plane, m_curveLevels, m_curveValues, m_points - 1);
}

void CToneCurve::buildChromaCurve(float shape, float saturation) {
  buildLevels(0.0f, 1.2f);
  // Positive saturation is doubled before adding 1, so saturation 0.5 gives g = 2.
  const float g = saturation > 0.0f ? saturation * 2.0f + 1.0f : saturation + 1.0f;
  const Exponent ex = shapeExponent(shape, 2.0f, 1.0f);
  const float k = g;
  for (int i = 0; i < m_points; ++i) {
    const float m = m_curveLevels[i];
    m_curveValues[i] = g * (ex.active ? k * powf(m / k, ex.e) : m);
  }
}

void CToneCurve::applyChroma(IMG<float, 1>& u, IMG<float, 1>& v, float shape, float saturation, float hue,
                             float tint, float tintAngle) {
  const int w = u.roiWidth, h = u.roiHeight;
  if (w < 1 || h < 1) return;
  GIMG<float> mag(w, h), ang(w, h);
  for (int y = 0; y < h; ++y) {
    const float* pu = rowOf(u, y);
    const float* pv = rowOf(v, y);
    float* pm = mag.row(y);
    float* pa = ang.row(y);
    for (int x = 0; x < w; ++x) {
      pm[x] = std::sqrt(pu[x] * pu[x] + pv[x] * pv[x]);
      pa[x] = std::atan2(pv[x], pu[x]);
    }
  }
  // Saturation at or below -0.99 removes all chroma; the angles are still used, but with zero
  // magnitude.
  if (saturation < -0.99f) {
    fillPlane(mag, 0.0f);
  } else {
    buildChromaCurve(shape, saturation);
    clampPlane(mag, 0.0f, 1.2f);
    lutCubic(mag, m_curveLevels, m_curveValues, m_points - 1);
  }
  // The hue turn is 0.785 * hue radians. atan2 yields [-pi, pi], and one correction brings the sum
  // back into range while the turn stays within a full circle.
  const float turn = 0.785f * hue;
  const bool tinted = tint > 0.001f;
  // The tint adds an offset of length 0.5 * tint at angle pi * tintAngle.
  const float tu = 0.5f * tint * std::cos(kPi * tintAngle);
  const float tv = 0.5f * tint * std::sin(kPi * tintAngle);
  for (int y = 0; y < h; ++y) {
    float* pu = rowOf(u, y);
    float* pv = rowOf(v, y);
    const float* pm = mag.row(y);
    const float* pa = ang.row(y);
    for (int x = 0; x < w; ++x) {
      float a = pa[x] + turn;
      if (a > kPi)
        a -= kTwoPi;
      else if (a < -kPi)
        a += kTwoPi;
      pu[x] = pm[x] * std::cos(a);
      pv[x] = pm[x] * std::sin(a);
      if (tinted) {
        pu[x] += tu;
        pv[x] += tv;
      }
    }
  }
}

void CToneCurve::applyHLS(GIMG<float>* planes[3], float shape, float saturation, float hue) {
  // The planes are converted in place: index 0 holds hue and index 2 saturation, both in [0, 1] as
  // the wrap below assumes.
  imgRGB2HLS(planes);
  IMG<float, 1>& s = *planes[2];
  if (saturation < -0.99f) {
    fillPlane(s, 0.0f);
  } else {
    buildChromaCurve(shape, saturation);
    clampPlane(s, 0.0f, 1.2f);
    lutCubic(s, m_curveLevels, m_curveValues, m_points - 1);
  }
  if (std::fabs(hue) > 0.001f) {
    // A shift of 0.5 * hue is wrapped once into [0, 1].
    const float shift = 0.5f * hue;
    forEachRow(*planes[0], [shift](float* p, int w) {
      for (int x = 0; x < w; ++x) {
        float t = p[x] + shift;
        if (t > 1.0f)
          t -= 1.0f;
        else if (t < 0.0f)
          t += 1.0f;
        p[x] = t;
      }
    });
  }
  imgHLS2RGB(planes);
}
