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

  // The variants below build their 32 points into the same object and map
  // the plane through the same cubic lookup over the first 31 points (a value
  // at or above the 31st level keeps its clamped value). Nothing in the
  // engine calls them. Each runs on the caller's thread, like apply().

  // A power curve for images in [0, 1] with a black point bp = d * b:
  // T(m) = max(0, (m - bp) / (1 - bp))^e, e = 1 / (1 + c a) for a >= 0,
  // else 1 - c a (so 0 stays 0 and 1 stays 1 when bp = 0). Levels 0 to 1.12
  // for b >= 0, 0 to 1.1 for b < 0; the plane is clamped to [1e-9, 1.1].
  // |a| and |b| both at most 0.001: nothing changes; b <= -0.99: every pixel
  // becomes 0.5. bp must stay below 1.
  void applyUnit(IMG<float, 1>& plane, float a, float b, float c, float d);

  // Shadows (a) and highlights (b) of an image in [0, 1]: identity between
  // 0.25 and 0.75; above 0.75, (m + 0.25)^(1 / (1 + 2b)) - 0.25 unless
  // |b| < 0.001; below 0.25, 1.25 - (1.25 - m)^(1 / (1 + 2a)) unless
  // |a| < 0.001. Both pieces meet the identity at their ends. Levels -1 to
  // 2.1 (the 31st level is 2); clamped to [-1, 2] before the lookup and to
  // [0, 1] after it. a and b above -0.5.
  void applyShadowsHighlights(IMG<float, 1>& plane, float a, float b);

  // Contrast of an image in [0, 1] around the middle grey 0.5: first the
  // piecewise-linear P(m) = 0.5 + (m - 0.5)(1 + a)(1 + c) below 0.5 (shadows)
  // and 0.5 + (m - 0.5)(1 + a)(1 + d) from 0.5 on (highlights), then the
  // S-shaped power S(p) = 0.5 + 0.5 sign(p - 0.5) |2p - 1|^e, e = 1 / (1 + 3b)
  // for b > 0.01, 1 - 3b for b < -0.01, S the identity in between. Levels -1
  // to 2; the plane is clamped to [-0.9999, 1.9999]. b < -0.99: every pixel
  // becomes 0.5.
  void applyContrast(IMG<float, 1>& plane, float a, float b, float c, float d);

  // Chroma of a YUV block, U and V planes in place (the same region size).
  // Each (U, V) becomes magnitude and angle. The magnitude goes through
  // g T(m) built as in apply() with gain factor 2 and the knee point k = g
  // (levels 0 to 1.2, clamped to [0, 1.2]); saturation below -0.99 sets it to
  // 0. The angle turns by 0.785 hue and is wrapped once into +-3.1415925 by
  // adding or subtracting 6.283185. U and V are rebuilt, and when
  // tint > 0.001 the vector of length 0.5 tint at the angle
  // 3.1415925 tintAngle is added.
  void applyChroma(IMG<float, 1>& u, IMG<float, 1>& v, float shape, float saturation, float hue, float tint,
                   float tintAngle);

  // Saturation and hue of R, G, B planes in [0, 1], in place, through
  // imgRGB2HLS / imgHLS2RGB. The saturation plane goes through the curve of
  // applyChroma's magnitude (or becomes 0 for saturation below -0.99); when
  // |hue| > 0.001 the hue (a fraction of the turn) moves by 0.5 hue and is
  // wrapped once back into [0, 1].
  void applyHLS(GIMG<float>* planes[3], float shape, float saturation, float hue);

  // The points of the last call that built a curve (kPoints of each).
  int points() const { return m_points; }
  const float* levels() const { return m_curveLevels; }
  const float* values() const { return m_curveValues; }

 private:
  // m_curveLevels from lo by (hi - lo) / (m_points - 1), accumulated in float.
  void buildLevels(float lo, float hi);
  // The magnitude / saturation curve of applyChroma and applyHLS.
  void buildChromaCurve(float shape, float saturation);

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
