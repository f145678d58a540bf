// Tone curve: the documented values, the curve formula and the cubic lookup
// recomputed in the test, regions of interest and independent objects.
#include "vldeblurcv/tonecurve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace {

// A one-row plane over the given values, plus helpers.
struct Plane {
  GIMG<float> img;
  explicit Plane(const std::vector<float>& v) : img(static_cast<int>(v.size()), 1) {
    std::copy(v.begin(), v.end(), img.row(0));
  }
  std::vector<float> values() const { return std::vector<float>(img.row(0), img.row(0) + img.width); }
};

std::vector<float> applyCurve(const std::vector<float>& in, float shape, float gain) {
  Plane p(in);
  CToneCurve c;
  c.apply(p.img, shape, gain, 0.18f, -0.5f, 0.5f, 3.0f);
  return p.values();
}

// The curve as documented, computed here: 32 levels accumulated in float
// from lo by (hi - lo) / 31, values g * T(level) in float.
struct RefCurve {
  float levels[32];
  float values[32];
  RefCurve(float shape, float gain, float knee, float lo, float hi, float gainFactor) {
    const float g = gain > 0.0f ? gain * gainFactor + 1.0f : gain + 1.0f;
    const float step = (hi - lo) / 31.0f;
    levels[0] = lo;
    for (int i = 1; i < 32; ++i) levels[i] = levels[i - 1] + step;
    const float k = g * knee;
    for (int i = 0; i < 32; ++i) {
      const float m = levels[i];
      float t = m;
      if (shape > 0.01f)
        t = std::copysign(k * std::pow(std::fabs(m) / k, 1.0f / (1.0f + 2.0f * shape)), m);
      else if (shape < -0.01f)
        t = std::copysign(k * std::pow(std::fabs(m) / k, 1.0f - shape), m);
      values[i] = g * t;
    }
  }
};

// Four-point Lagrange interpolation in double with the window rule over the
// first nLevels points; values outside [levels[0], levels[nLevels-1]) kept.
double refLookup(const float* levels, const float* values, int nLevels, float v) {
  if (!(v >= levels[0] && v < levels[nLevels - 1])) return v;
  int j = 0;
  while (!(v < levels[j + 1])) ++j;
  const int s = std::min(std::max(j - 1, 0), nLevels - 4);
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

TEST(ToneCurveTest, DocumentedValues) {
  struct Case {
    const char* name;
    float shape, gain;
    std::vector<float> in, out;
    float tol;  // 1e-6: float rounding; 1e-3: cubic interpolation between levels
  } cases[] = {
      {"gain -1 zeroes", 0.0f, -1.0f, {0.3f, -2.0f, 7.0f}, {0.0f, 0.0f, 0.0f}, 0.0f},
      {"shape 0 gain 0 untouched", 0.0f, 0.0f, {-3.0f, 0.2f, 9.0f}, {-3.0f, 0.2f, 9.0f}, 0.0f},
      {"shape 0.005 gain 0 only clamps",
       0.005f,
       0.0f,
       {-0.7f, -0.3f, 0.1f, 0.47f, 0.9f},
       {-0.5f, -0.3f, 0.1f, 0.47f, 0.5f},
       1e-6f},
      {"gain 0.5 scales by 2.5",
       0.0f,
       0.5f,
       {0.1f, -0.3f, 0.46f, 0.47f, -0.5f},
       {0.25f, -0.75f, 1.15f, 0.47f, -1.25f},
       1e-6f},
      {"shape 0.5 square root around the knee",
       0.5f,
       0.0f,
       {0.045f, 0.18f, -0.045f},
       {0.09f, 0.18f, -0.09f},
       1e-3f},
      {"level 30 and above keep their value",
       0.0f,
       0.5f,
       {0.4677419f, 0.4677420f, 0.49f},
       {0.4677419f, 0.4677420f, 0.49f},
       0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> got = applyCurve(c.in, c.shape, c.gain);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.out[i], c.tol) << "value " << c.in[i];
  }
}

TEST(ToneCurveTest, LevelsAccumulateInSinglePrecision) {
  Plane p({0.0f});
  CToneCurve c;
  c.apply(p.img, 0.3f, 0.2f, 0.18f, -0.5f, 0.5f, 3.0f);
  ASSERT_EQ(c.points(), 32);
  EXPECT_EQ(c.levels()[0], -0.5f);
  EXPECT_FLOAT_EQ(c.levels()[30], 0.4677419f);
  const RefCurve ref(0.3f, 0.2f, 0.18f, -0.5f, 0.5f, 3.0f);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(c.levels()[i], ref.levels[i]) << i;
    EXPECT_EQ(c.values()[i], ref.values[i]) << i;
  }
}

// Dense sweeps of [-0.6, 0.6] against the curve and lookup recomputed here.
// 2e-6: the lookup's double result is rounded to float, and the curve values
// are at most 1 + 3 * 2 = 7 in size.
TEST(ToneCurveTest, MatchesTheCurveFormula) {
  struct Case {
    float shape, gain, knee, lo, hi, gainFactor;
  } cases[] = {
      {0.5f, 0.4f, 0.18f, -0.5f, 0.5f, 3.0f},   {0.02f, 2.0f, 0.18f, -0.5f, 0.5f, 3.0f},
      {-0.6f, 0.3f, 0.18f, -0.5f, 0.5f, 3.0f},  {1.5f, -0.5f, 0.18f, -0.5f, 0.5f, 3.0f},
      {0.0f, -0.98f, 0.18f, -0.5f, 0.5f, 3.0f}, {0.3f, 0.7f, 0.1f, -0.25f, 0.4f, 2.0f},
  };
  std::vector<float> sweep;
  for (int i = -6000; i <= 6000; ++i) sweep.push_back(i * 1e-4f);
  sweep.push_back(-0.5f);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "shape " << c.shape << " gain " << c.gain);
    Plane p(sweep);
    CToneCurve curve;
    curve.apply(p.img, c.shape, c.gain, c.knee, c.lo, c.hi, c.gainFactor);
    const RefCurve ref(c.shape, c.gain, c.knee, c.lo, c.hi, c.gainFactor);
    const std::vector<float> got = p.values();
    double worst = 0.0;
    for (size_t i = 0; i < sweep.size(); ++i) {
      const float clamped = std::min(c.hi, std::max(c.lo, sweep[i]));
      worst = std::max(worst, std::fabs(got[i] - refLookup(ref.levels, ref.values, 31, clamped)));
    }
    EXPECT_LE(worst, 2e-6);
  }
}

TEST(ToneCurveTest, LookupReproducesACubicOnUnevenLevels) {
  // A cubic through uneven levels is reproduced exactly by every window;
  // 1e-5 covers float rounding of values up to about 3.
  auto cubic = [](double x) { return 0.5 - 1.5 * x + 2.0 * x * x + 3.0 * x * x * x; };
  std::vector<float> levels, values;
  float x = -1.0f;
  for (int i = 0; i < 12; ++i) {
    levels.push_back(x);
    values.push_back(static_cast<float>(cubic(x)));
    x += 0.05f + 0.02f * static_cast<float>(i % 3);
  }
  std::vector<float> in;
  for (float v = -1.1f; v < levels.back() + 0.1f; v += 0.0037f) in.push_back(v);
  in.push_back(std::numeric_limits<float>::quiet_NaN());
  Plane p(in);
  lutCubic(p.img, levels.data(), values.data(), static_cast<int>(levels.size()));
  const std::vector<float> got = p.values();
  for (size_t i = 0; i + 1 < in.size(); ++i) {
    if (in[i] >= levels.front() && in[i] < levels.back()) {
      EXPECT_NEAR(got[i], cubic(in[i]), 1e-5) << in[i];
    } else {
      EXPECT_EQ(got[i], in[i]);  // outside the table: kept
    }
  }
  EXPECT_TRUE(std::isnan(got.back()));
}

// The lookup finds each value's window through a cell table; at the levels
// themselves and one float step either side of them the result has the bits
// of a binary search for the window with the same arithmetic.
TEST(ToneCurveTest, WindowSearchMatchesABinarySearchAtEveryLevel) {
  const RefCurve documented(0.5f, 0.4f, 0.18f, -0.5f, 0.5f, 3.0f);
  std::vector<float> uneven;
  for (int i = 0; i < 20; ++i) uneven.push_back(-1.0f + 0.013f * static_cast<float>(i * i));
  struct Table {
    const float *levels, *values;
    int n;
  } tables[] = {{documented.levels, documented.values, 31},
                {uneven.data(), documented.values, static_cast<int>(uneven.size())}};
  for (const Table& t : tables) {
    std::vector<float> in;
    for (int i = 0; i < t.n; ++i) {
      in.push_back(t.levels[i]);
      in.push_back(std::nextafter(t.levels[i], -10.0f));
      in.push_back(std::nextafter(t.levels[i], 10.0f));
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> any(t.levels[0], t.levels[t.n - 1]);
    for (int i = 0; i < 5000; ++i) in.push_back(any(rng));
    Plane p(in);
    lutCubic(p.img, t.levels, t.values, t.n);
    const std::vector<float> got = p.values();
    for (size_t i = 0; i < in.size(); ++i) {
      const float v = in[i];
      float expect = v;
      if (v >= t.levels[0] && v < t.levels[t.n - 1]) {
        const int j = static_cast<int>(std::upper_bound(t.levels, t.levels + t.n, v) - t.levels) - 1;
        const int s = std::min(std::max(j - 1, 0), t.n - 4);
        double c[4];
        for (int a = 0; a < 4; ++a) {
          double den = 1.0;
          for (int m = 0; m < 4; ++m)
            if (m != a) den *= static_cast<double>(t.levels[s + a]) - t.levels[s + m];
          c[a] = t.values[s + a] / den;
        }
        const double d0 = static_cast<double>(v) - t.levels[s], d1 = static_cast<double>(v) - t.levels[s + 1];
        const double d2 = static_cast<double>(v) - t.levels[s + 2],
                     d3 = static_cast<double>(v) - t.levels[s + 3];
        expect = static_cast<float>(c[0] * d1 * d2 * d3 + c[1] * d0 * d2 * d3 + c[2] * d0 * d1 * d3 +
                                    c[3] * d0 * d1 * d2);
      }
      ASSERT_EQ(got[i], expect) << "value " << v;
    }
  }
}

TEST(ToneCurveTest, TouchesOnlyTheRegionOfInterest) {
  GIMG<float> img(10, 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x) img.row(y)[x] = 0.01f * static_cast<float>(x + 10 * y) - 0.3f;
  GIMG<float> before(10, 6);
  for (int y = 0; y < 6; ++y) std::copy(img.row(y), img.row(y) + 10, before.row(y));
  img.offsetROI(2, 1);
  img.roiWidth = 5;
  img.roiHeight = 3;
  CToneCurve c;
  c.apply(img, 0.4f, 0.5f, 0.18f, -0.5f, 0.5f, 3.0f);
  const RefCurve ref(0.4f, 0.5f, 0.18f, -0.5f, 0.5f, 3.0f);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x) {
      const bool inside = x >= 2 && x < 7 && y >= 1 && y < 4;
      const float v = before.row(y)[x];
      if (inside) {
        EXPECT_NEAR(img.row(y)[x], refLookup(ref.levels, ref.values, 31, v), 2e-6) << x << "," << y;
      } else {
        EXPECT_EQ(img.row(y)[x], v) << x << "," << y;
      }
    }
  // An empty region changes nothing.
  img.roiWidth = 0;
  c.apply(img, 0.0f, -1.0f, 0.18f, -0.5f, 0.5f, 3.0f);
  img.resetROI();
  EXPECT_NE(img.row(1)[2], 0.0f);
}

TEST(ToneCurveTest, SeparateObjectsRunConcurrentlyWithoutInterference) {
  // Two threads with different settings, each with its own object, give the
  // same results as one after the other.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.6f, 0.6f);
  std::vector<float> in(200000);
  for (float& v : in) v = u(rng);
  const std::vector<float> seqA = applyCurve(in, 0.5f, 0.4f), seqB = applyCurve(in, -0.3f, 1.2f);
  std::vector<float> parA, parB;
  std::thread t1([&] {
    for (int r = 0; r < 5; ++r) parA = applyCurve(in, 0.5f, 0.4f);
  });
  std::thread t2([&] {
    for (int r = 0; r < 5; ++r) parB = applyCurve(in, -0.3f, 1.2f);
  });
  t1.join();
  t2.join();
  EXPECT_EQ(seqA, parA);
  EXPECT_EQ(seqB, parB);
}

}  // namespace
