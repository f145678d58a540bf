// The tone curve's variants: hand-worked values of each formula, and dense
// sweeps against the curve evaluated here from its formula and joined by an
// independent four-point Lagrange lookup over the first 31 levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "vldeblurcv/tonecurve.h"

namespace {

struct Plane {
  GIMG<float> img;
  explicit Plane(const std::vector<float>& v) : img(static_cast<int>(v.size()), 1) {
    std::copy(v.begin(), v.end(), img.row(0));
  }
  std::vector<float> values() const { return std::vector<float>(img.row(0), img.row(0) + img.width); }
};

// 32 levels accumulated in float from lo by (hi - lo) / 31, values f(level)
// rounded to float; lookup() joins them as the engine's table does.
struct RefTable {
  float levels[32];
  float values[32];
  RefTable(float lo, float hi, const std::function<double(double)>& f) {
    const float step = (hi - lo) / 31.0f;
    levels[0] = lo;
    for (int i = 1; i < 32; ++i) levels[i] = levels[i - 1] + step;
    for (int i = 0; i < 32; ++i) values[i] = static_cast<float>(f(levels[i]));
  }
  double lookup(float v) const {
    if (!(v >= levels[0] && v < levels[30])) return v;
    int j = 0;
    while (!(v < levels[j + 1])) ++j;
    const int s = std::min(std::max(j - 1, 0), 27);
    double sum = 0.0;
    for (int i = 0; i < 4; ++i) {
      double li = values[s + i];
      for (int m = 0; m < 4; ++m)
        if (m != i)
          li *= (static_cast<double>(v) - levels[s + m]) / (static_cast<double>(levels[s + i]) - levels[s + m]);
      sum += li;
    }
    return sum;
  }
};

float clampTo(float v, float lo, float hi) { return std::min(hi, std::max(lo, v)); }

std::vector<float> sweep(float from, float to, int n) {
  std::vector<float> v;
  for (int i = 0; i <= n; ++i) v.push_back(from + (to - from) * static_cast<float>(i) / static_cast<float>(n));
  return v;
}

// ---- applyUnit -------------------------------------------------------------

std::vector<float> unit(const std::vector<float>& in, float a, float b, float c, float d) {
  Plane p(in);
  CToneCurve t;
  t.applyUnit(p.img, a, b, c, d);
  return p.values();
}

TEST(ToneCurveVariants, UnitDocumentedValues) {
  struct Case {
    const char* name;
    float a, b, c, d;
    std::vector<float> in, out;
    float tol;  // 0: exact; 1e-6: float rounding; 2e-3: cubic between levels of a power curve
  } cases[] = {
      {"a and b at most 0.001: untouched", 0.001f, -0.001f, 5.0f, 5.0f, {-0.2f, 0.4f, 1.5f}, {-0.2f, 0.4f, 1.5f}, 0.0f},
      {"b -0.99: mid grey", 0.5f, -0.99f, 1.0f, 1.0f, {-0.2f, 0.4f, 1.5f}, {0.5f, 0.5f, 0.5f}, 0.0f},
      // Exponent 1 and black point 0.1: (m - 0.1) / 0.9 away from the kink.
      {"black point d b", 0.0f, 0.5f, 1.0f, 0.2f, {0.55f, 1.0f, 0.4f}, {0.5f, 1.0f, 0.3333333f}, 1e-6f},
      // a 1, c 1: exponent 1/2; 0.25 -> 0.5, 1 stays 1; above 1.1 clamped
      // to 1.1, which is past the 31st level (1.0839) and kept.
      {"square root", 1.0f, 0.0f, 1.0f, 0.0f, {0.25f, 0.64f, 1.0f, 1.3f}, {0.5f, 0.8f, 1.0f, 1.1f}, 2e-3f},
      // a -1, c 1: exponent 2; a negative black point lifts the shadows:
      // b -0.5, d 0.2 -> bp -0.1, so 0 -> (0.1 / 1.1)^2.
      {"square with lifted blacks", -1.0f, -0.5f, 1.0f, 0.2f, {0.0f, 0.45f, -3.0f}, {0.0082645f, 0.25f, 0.0082645f}, 2e-3f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<float> got = unit(k.in, k.a, k.b, k.c, k.d);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], k.out[i], k.tol) << "value " << k.in[i];
  }
}

// 2e-6: the lookup's double result rounded to float, values of at most 1.2.
TEST(ToneCurveVariants, UnitMatchesItsFormula) {
  struct Case {
    float a, b, c, d;
  } cases[] = {{0.5f, 0.3f, 2.0f, 0.1f}, {-0.4f, 0.2f, 1.5f, 0.3f}, {0.8f, -0.6f, 1.0f, 0.25f}, {0.0f, 0.9f, 2.0f, 0.5f}};
  const std::vector<float> in = sweep(-0.1f, 1.2f, 6500);
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "a " << k.a << " b " << k.b << " c " << k.c << " d " << k.d);
    const double e = k.a >= 0 ? 1.0 / (1.0 + double(float(k.c * k.a))) : 1.0 - double(float(k.c * k.a));
    const double bp = double(k.d * k.b);
    const RefTable ref(0.0f, k.b >= 0 ? 1.12f : 1.1f,
                       [&](double m) { return std::pow(std::max(0.0, (m - bp) / (1.0 - bp)), e); });
    const std::vector<float> got = unit(in, k.a, k.b, k.c, k.d);
    for (size_t i = 0; i < in.size(); ++i)
      ASSERT_NEAR(got[i], ref.lookup(clampTo(in[i], 1e-9f, 1.1f)), 2e-6) << "value " << in[i];
  }
}

// ---- applyShadowsHighlights -------------------------------------------------

std::vector<float> shadowsHighlights(const std::vector<float>& in, float a, float b) {
  Plane p(in);
  CToneCurve t;
  t.applyShadowsHighlights(p.img, a, b);
  return p.values();
}

TEST(ToneCurveVariants, ShadowsHighlightsDocumentedValues) {
  struct Case {
    const char* name;
    float a, b;
    std::vector<float> in, out;
    float tol;  // 1e-6: float rounding (inputs on levels or on straight stretches)
  } cases[] = {
      {"no change: identity, then [0, 1]", 0.0f, 0.0f, {-0.5f, 0.1f, 0.3f, 0.9f, 1.7f}, {0.0f, 0.1f, 0.3f, 0.9f, 1.0f}, 1e-6f},
      // Between 0.4 and 0.6 every cubic window lies on the identity.
      {"mid tones stay", 0.8f, -0.3f, {0.41f, 0.47f, 0.55f, 0.59f}, {0.41f, 0.47f, 0.55f, 0.59f}, 1e-6f},
      // b 0.5: sqrt(m + 0.25) - 0.25, at the levels 0.9 and 1.
      {"highlights compressed", 0.0f, 0.5f, {0.9f, 1.0f, 0.1f}, {0.8223805f, 0.8680340f, 0.1f}, 1e-6f},
      // a 0.5: 1.25 - sqrt(1.25 - m), at the levels 0 and 0.1.
      {"shadows lifted", 0.5f, 0.0f, {0.0f, 0.1f, 0.9f}, {0.1319660f, 0.1776195f, 0.9f}, 1e-6f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<float> got = shadowsHighlights(k.in, k.a, k.b);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], k.out[i], k.tol) << "value " << k.in[i];
  }
}

// 2e-6: float rounding of the lookup's result, values of at most about 2.
TEST(ToneCurveVariants, ShadowsHighlightsMatchTheirFormula) {
  struct Case {
    float a, b;
  } cases[] = {{0.5f, 0.5f}, {-0.3f, 1.0f}, {1.5f, -0.2f}, {0.0005f, 0.7f}};
  const std::vector<float> in = sweep(-1.5f, 2.5f, 8000);
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "a " << k.a << " b " << k.b);
    const RefTable ref(-1.0f, 2.1f, [&](double m) {
      if (m > 0.75 && std::fabs(k.b) >= 0.001) return std::pow(m + 0.25, 1.0 / (1.0 + 2.0 * k.b)) - 0.25;
      if (m < 0.25 && std::fabs(k.a) >= 0.001) return 1.25 - std::pow(1.25 - m, 1.0 / (1.0 + 2.0 * k.a));
      return m;
    });
    const std::vector<float> got = shadowsHighlights(in, k.a, k.b);
    for (size_t i = 0; i < in.size(); ++i) {
      const double expect = std::min(1.0, std::max(0.0, ref.lookup(clampTo(in[i], -1.0f, 2.0f))));
      ASSERT_NEAR(got[i], expect, 2e-6) << "value " << in[i];
    }
  }
}

// ---- applyContrast -----------------------------------------------------------

std::vector<float> contrast(const std::vector<float>& in, float a, float b, float c, float d) {
  Plane p(in);
  CToneCurve t;
  t.applyContrast(p.img, a, b, c, d);
  return p.values();
}

TEST(ToneCurveVariants, ContrastDocumentedValues) {
  struct Case {
    const char* name;
    float a, b, c, d;
    std::vector<float> in, out;
    float tol;  // 1e-6: float rounding; 2e-3: cubic across the S-power
  } cases[] = {
      {"b below -0.99: mid grey", 1.0f, -1.0f, 0.0f, 0.0f, {0.1f, 0.9f}, {0.5f, 0.5f}, 0.0f},
      {"nothing set: identity within the clamp", 0.0f, 0.0f, 0.0f, 0.0f, {-2.0f, 0.2f, 0.8f}, {-0.9999f, 0.2f, 0.8f}, 1e-6f},
      // Contrast 1 doubles the distance from 0.5 on both sides.
      {"contrast", 1.0f, 0.0f, 0.0f, 0.0f, {0.6f, 0.3f, 0.5f}, {0.7f, 0.1f, 0.5f}, 1e-6f},
      // Shadows 1: slope 2 below 0.5 only (windows away from the kink).
      {"shadows", 0.0f, 0.0f, 1.0f, 0.0f, {0.25f, 0.1f, 0.8f}, {0.0f, -0.3f, 0.8f}, 1e-6f},
      // Highlights 0.5: slope 1.5 from 0.5 on.
      {"highlights", 0.0f, 0.0f, 0.0f, 0.5f, {0.8f, 0.2f}, {0.95f, 0.2f}, 1e-6f},
      // b 1/3: exponent 1/2; 0.75 -> 0.5 + 0.5 sqrt(0.5).
      {"S-shaped power", 0.0f, 1.0f / 3.0f, 0.0f, 0.0f, {0.75f, 0.25f}, {0.8535534f, 0.1464466f}, 2e-3f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<float> got = contrast(k.in, k.a, k.b, k.c, k.d);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], k.out[i], k.tol) << "value " << k.in[i];
  }
}

// 4e-6: float rounding of the lookup's result, values of up to about 4.
TEST(ToneCurveVariants, ContrastMatchesItsFormula) {
  struct Case {
    float a, b, c, d;
  } cases[] = {{0.5f, 0.4f, 0.2f, -0.3f}, {-0.3f, -0.5f, 0.0f, 0.6f}, {0.2f, 0.005f, -0.4f, 0.1f}, {0.0f, 2.0f, 0.0f, 0.0f}};
  const std::vector<float> in = sweep(-1.2f, 2.2f, 7000);
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "a " << k.a << " b " << k.b << " c " << k.c << " d " << k.d);
    const double e = k.b > 0.01f ? 1.0 / (1.0 + 3.0 * k.b) : k.b < -0.01f ? 1.0 - 3.0 * k.b : 1.0;
    const RefTable ref(-1.0f, 2.0f, [&](double m) {
      const double x = m - 0.5;
      const double p = 0.5 + x * (1.0 + k.a) * (1.0 + (x < 0 ? k.c : k.d));
      const double s = 2.0 * p - 1.0;
      return 0.5 + 0.5 * std::copysign(std::pow(std::fabs(s), e), s);
    });
    const std::vector<float> got = contrast(in, k.a, k.b, k.c, k.d);
    for (size_t i = 0; i < in.size(); ++i)
      ASSERT_NEAR(got[i], ref.lookup(clampTo(in[i], -0.9999f, 1.9999f)), 4e-6) << "value " << in[i];
  }
}

// ---- chroma adjuster ---------------------------------------------------------

struct Chroma {
  std::vector<float> u, v;
};

Chroma chroma(const Chroma& in, float shape, float saturation, float hue, float tint, float tintAngle) {
  Plane u(in.u), v(in.v);
  CToneCurve t;
  t.applyChroma(u.img, v.img, shape, saturation, hue, tint, tintAngle);
  return {u.values(), v.values()};
}

TEST(ToneCurveVariants, ChromaDocumentedValues) {
  const Chroma in{{0.3f, 0.0f, -0.2f, 0.0f}, {0.0f, 0.25f, -0.2f, 0.0f}};
  // Hue 1 turns every (U, V) by 0.785 rad.
  Chroma turned;
  for (size_t i = 0; i < in.u.size(); ++i) {
    const double c = std::cos(0.785), s = std::sin(0.785);
    turned.u.push_back(static_cast<float>(in.u[i] * c - in.v[i] * s));
    turned.v.push_back(static_cast<float>(in.u[i] * s + in.v[i] * c));
  }
  struct Case {
    const char* name;
    float shape, saturation, hue, tint, tintAngle;
    Chroma out;
    float tol;  // 1e-6: polar round trip in float; 2e-3: cubic of a power curve
  } cases[] = {
      {"nothing set: unchanged", 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, in, 1e-6f},
      // Saturation 0.5: g = 2 doubles every magnitude.
      {"saturation doubles", 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, {{0.6f, 0.0f, -0.4f, 0.0f}, {0.0f, 0.5f, -0.4f, 0.0f}}, 1e-6f},
      {"saturation -1 removes chroma", 0.0f, -1.0f, 0.0f, 0.0f, 0.0f, {{0, 0, 0, 0}, {0, 0, 0, 0}}, 0.0f},
      {"hue turns", 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, turned, 1e-6f},
      // Tint 0.2 at angle 0.5 pi adds (0, 0.1); a grey pixel gets just that.
      {"tint", 0.0f, 0.0f, 0.0f, 0.2f, 0.5f, {{0.3f, 0.0f, -0.2f, 0.0f}, {0.1f, 0.35f, -0.1f, 0.1f}}, 1e-6f},
      // Shape 0.5, gain 1: knee 1 and exponent 1/2: magnitude 0.25 -> 0.5.
      {"shape", 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, {{0.5477226f, 0.0f, -0.3760603f, 0.0f}, {0.0f, 0.5f, -0.3760603f, 0.0f}}, 2e-3f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Chroma got = chroma(in, k.shape, k.saturation, k.hue, k.tint, k.tintAngle);
    for (size_t i = 0; i < in.u.size(); ++i) {
      EXPECT_NEAR(got.u[i], k.out.u[i], k.tol) << "pixel " << i;
      EXPECT_NEAR(got.v[i], k.out.v[i], k.tol) << "pixel " << i;
    }
  }
}

// Magnitudes from 0 to 1.4 at angles all round, through the curve recomputed
// here, turned and tinted. 4e-6: float polar conversion and lookup rounding
// on values of up to about 3.
TEST(ToneCurveVariants, ChromaMatchesItsFormula) {
  struct Case {
    float shape, saturation, hue, tint, tintAngle;
  } cases[] = {{0.4f, 0.3f, 0.5f, 0.0f, 0.0f}, {-0.5f, -0.4f, -2.0f, 0.3f, -0.7f}, {0.005f, 0.8f, 3.0f, 0.1f, 0.25f}};
  Chroma in;
  for (int i = 0; i <= 70; ++i)
    for (int j = 0; j < 36; ++j) {
      const float m = 0.02f * static_cast<float>(i), a = 0.1745f * static_cast<float>(j) - 3.1f;
      in.u.push_back(m * std::cos(a));
      in.v.push_back(m * std::sin(a));
    }
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "shape " << k.shape << " saturation " << k.saturation << " hue " << k.hue);
    const double g = k.saturation > 0 ? k.saturation * 2.0 + 1.0 : k.saturation + 1.0;
    const double e = k.shape > 0.01f ? 1.0 / (1.0 + 2.0 * k.shape) : k.shape < -0.01f ? 1.0 - k.shape : 1.0;
    const RefTable ref(0.0f, 1.2f, [&](double m) { return g * g * std::pow(m / g, e); });
    const Chroma got = chroma(in, k.shape, k.saturation, k.hue, k.tint, k.tintAngle);
    for (size_t i = 0; i < in.u.size(); ++i) {
      const float mag = std::sqrt(in.u[i] * in.u[i] + in.v[i] * in.v[i]);
      const double m = ref.lookup(clampTo(mag, 0.0f, 1.2f));
      const double a = std::atan2(double(in.v[i]), double(in.u[i])) + 0.785 * k.hue;
      double eu = m * std::cos(a), ev = m * std::sin(a);
      if (k.tint > 0.001f) {
        eu += 0.5 * k.tint * std::cos(3.1415925 * k.tintAngle);
        ev += 0.5 * k.tint * std::sin(3.1415925 * k.tintAngle);
      }
      ASSERT_NEAR(got.u[i], eu, 4e-6) << "pixel " << i;
      ASSERT_NEAR(got.v[i], ev, 4e-6) << "pixel " << i;
    }
  }
}

// ---- HLS adjuster ------------------------------------------------------------

struct Rgb {
  std::vector<float> r, g, b;
};

Rgb hls(const Rgb& in, float shape, float saturation, float hue) {
  Plane r(in.r), g(in.g), b(in.b);
  GIMG<float>* planes[3] = {&r.img, &g.img, &b.img};
  CToneCurve t;
  t.applyHLS(planes, shape, saturation, hue);
  return {r.values(), g.values(), b.values()};
}

TEST(ToneCurveVariants, HLSDocumentedValues) {
  // Red, a muted red (L 0.4375, S 1/7) and a grey.
  const Rgb in{{1.0f, 0.5f, 0.4f}, {0.0f, 0.375f, 0.4f}, {0.0f, 0.375f, 0.4f}};
  struct Case {
    const char* name;
    float shape, saturation, hue;
    Rgb out;
    float tol;  // 1e-5: the HLS round trip in float
  } cases[] = {
      {"nothing set: unchanged", 0.0f, 0.0f, 0.0f, in, 1e-5f},
      // Saturation 0.5 doubles S: the muted red becomes L (1 +- 2/7).
      {"saturation doubles", 0.0f, 0.5f, 0.0f, {{1.0f, 0.5625f, 0.4f}, {0.0f, 0.3125f, 0.4f}, {0.0f, 0.3125f, 0.4f}}, 1e-5f},
      {"saturation -1: grey of the lightness", 0.0f, -1.0f, 0.0f,
       {{0.5f, 0.4375f, 0.4f}, {0.5f, 0.4375f, 0.4f}, {0.5f, 0.4375f, 0.4f}}, 1e-5f},
      // Hue 1 moves half a turn: red becomes cyan.
      {"hue half a turn", 0.0f, 0.0f, 1.0f, {{0.0f, 0.375f, 0.4f}, {1.0f, 0.5f, 0.4f}, {1.0f, 0.5f, 0.4f}}, 1e-5f},
      // Hue -0.5 moves a quarter turn back and wraps: red (H 0) to H 0.75.
      {"hue wraps below 0", 0.0f, 0.0f, -0.5f, {{0.5f, 0.4375f, 0.4f}, {0.0f, 0.375f, 0.4f}, {1.0f, 0.5f, 0.4f}}, 1e-5f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Rgb got = hls(in, k.shape, k.saturation, k.hue);
    for (size_t i = 0; i < in.r.size(); ++i) {
      EXPECT_NEAR(got.r[i], k.out.r[i], k.tol) << "pixel " << i;
      EXPECT_NEAR(got.g[i], k.out.g[i], k.tol) << "pixel " << i;
      EXPECT_NEAR(got.b[i], k.out.b[i], k.tol) << "pixel " << i;
    }
  }
}

}  // namespace
