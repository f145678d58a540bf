// Detail tone curve of the contrast stage.
//
// CToneCurve maps a single-channel float plane in place through a smooth
// curve sampled at 32 levels between lo and hi: g * T(m), with a gain g and
// an odd power law T around a knee k = g * knee that lifts small detail more
// than large detail (shape > 0) or the reverse (shape < 0). The samples are
// joined by four-point cubic interpolation.
//
// Use: one object per thread (each worker of the contrast stage owns one).
// apply() rebuilds the curve's points inside the object on every call, so one
// object must not be used by two threads at once; separate objects share
// nothing. The object allocates nothing. There is no failure path.
#pragma once

#include "vlutils/img.h"

class CToneCurve {
 public:
  static constexpr int kPoints = 32;

  CToneCurve();

  // Transforms the plane's region of interest in place:
  // - gain < -0.99: every pixel becomes 0;
  // - |shape| < 0.001 and |gain| < 0.001: nothing changes (not even a clamp);
  // - otherwise the plane is clamped to [lo, hi] and mapped through the curve.
  //   g = gain * gainFactor + 1 for gain > 0, else gain + 1; the exponent of T
  //   is 1 / (1 + 2 shape) for shape > 0.01, 1 - shape for shape < -0.01,
  //   and T is the identity in between. Values at or above the 31st level
  //   (lo + 30 (hi - lo) / 31) keep their clamped value. knee must not be 0
  //   when the shape is active.
  // All comparisons and the curve are in single precision.
  // The contrast stage calls apply(detail, contrastAmount2, contrastAmount,
  // 0.18f, -0.5f, 0.5f, 3.0f).
  void apply(IMG<float, 1>& plane, float shape, float gain, float knee, float lo, float hi, float gainFactor);

  // The points of the last apply() that built a curve (kPoints of each).
  int points() const { return m_points; }
  const float* levels() const { return m_curveLevels; }
  const float* values() const { return m_curveValues; }

 private:
  int m_points;
  float m_curveValues[kPoints];
  float m_curveLevels[kPoints];
};

// Cubic lookup-table interpolation over the plane's region of interest, in
// place. levels (increasing) and values hold nLevels >= 4 points. A pixel v
// with levels[j] <= v < levels[j + 1] gets the value at v of the cubic through
// the points s .. s + 3, s = min(max(j - 1, 0), nLevels - 4); a pixel below
// levels[0] or at or above levels[nLevels - 1] (and NaN) keeps its value.
// Fewer than 4 points leave the plane unchanged.
void lutCubic(IMG<float, 1>& plane, const float* levels, const float* values, int nLevels);
