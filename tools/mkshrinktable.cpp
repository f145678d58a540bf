// Writes the built-in shrinkage table of the hyper-Laplacian deconvolver
// (vlimproclib/vldeblurcv/shrinktable_data.inc) to standard output.
//
// For each coupling level l (beta = (2*sqrt(2))^l, l = 0..5) and each prior
// exponent alpha = tenth/10 (tenth = 0..10) the table holds a piecewise-linear
// approximation of the shrinkage w*(v) = argmin_w |w|^alpha + beta/2 (w - v)^2
// on [-10, 10]:
//   - knots on the 0.0001 grid, the first -10 and the last +10;
//   - on each side a knot pair on the two grid points between which w* jumps
//     from 0 to its first nonzero value (inner knot valued 0);
//   - the remaining knots of each side inserted one at a time where the
//     linear interpolation is worst (largest absolute error on the grid);
//   - every value the exact minimiser at its knot, in double precision,
//     rounded to float.
// Four rows keep prescribed knot positions (not mirror images on the two
// sides); their values follow from the same rule.
//
// Usage: mkshrinktable > shrinktable_data.inc
//        mkshrinktable --check FILE   (exit 1 when FILE differs from the output)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kLevels = 6;
constexpr int kTenths = 11;
constexpr int kEntries = 23;
constexpr int kKnotCount[kTenths] = {6, 6, 8, 8, 10, 12, 14, 16, 18, 22, 6};
constexpr int kGridHalf = 100000;  // grid index i stands for i * 0.0001, |i| <= kGridHalf

// The grid point as the float the table stores, widened back to double.
double gridValue(int i) { return static_cast<double>(static_cast<float>(i / 10000.0)); }

// Threshold below which w* is 0 (|v| <= t gives 0).
double threshold(double alpha, double beta) {
  if (alpha >= 1.0) return 1.0 / beta;
  return (2.0 - alpha) / (2.0 * (1.0 - alpha)) * std::pow(2.0 * (1.0 - alpha) / beta, 1.0 / (2.0 - alpha));
}

// Exact minimiser of |w|^alpha + beta/2 (w - v)^2, with |0|^0 = 0.
double shrink(double v, double alpha, double beta) {
  const double a = std::fabs(v);
  if (a <= threshold(alpha, beta)) return 0.0;
  double w;
  if (alpha >= 1.0) {
    w = a - 1.0 / beta;
  } else if (alpha <= 0.0) {
    w = a;
  } else {
    // The nonzero minimiser is the larger root of h(w) = alpha w^(alpha-1) +
    // beta (w - a). h is convex and increasing above its minimum, and h(a) > 0,
    // so Newton from w = a decreases monotonically onto the root.
    w = a;
    for (int it = 0; it < 100; ++it) {
      const double h = alpha * std::pow(w, alpha - 1.0) + beta * (w - a);
      const double dh = alpha * (alpha - 1.0) * std::pow(w, alpha - 2.0) + beta;
      const double step = h / dh;
      const double next = w - step;
      if (!(next < w)) break;
      w = next;
      if (step <= 1e-16 * w) break;
    }
  }
  return v < 0 ? -w : w;
}

// Largest grid index whose (float) value is at most t.
int innerIndex(double t) {
  int i = static_cast<int>(std::floor(t * 10000.0)) + 2;
  while (gridValue(i) > t) --i;
  return i;
}

// Greedy knot placement on one side: grid indices lo < hi (magnitudes), free
// knots inserted where the interpolation error over [lo, hi] is largest.
std::vector<int> placeSide(int lo, int hi, int freeKnots, double alpha, double beta) {
  std::vector<double> w(hi - lo + 1);
  for (int i = lo; i <= hi; ++i) w[i - lo] = shrink(gridValue(i), alpha, beta);
  std::vector<int> knots = {lo, hi};
  for (int k = 0; k < freeKnots; ++k) {
    double worst = -1;
    int at = -1;
    for (std::size_t s = 0; s + 1 < knots.size(); ++s) {
      const int a = knots[s], b = knots[s + 1];
      const double va = gridValue(a), vb = gridValue(b), wa = w[a - lo], wb = w[b - lo];
      for (int i = a + 1; i < b; ++i) {
        const double interp = wa + (wb - wa) * (gridValue(i) - va) / (vb - va);
        const double err = std::fabs(interp - w[i - lo]);
        if (err > worst) {
          worst = err;
          at = i;
        }
      }
    }
    if (at < 0) break;
    knots.insert(std::upper_bound(knots.begin(), knots.end(), at), at);
  }
  return knots;
}

struct FixedRow {
  int level, tenth;
  std::vector<int> knots;  // grid indices, ascending
};

const std::vector<FixedRow>& fixedRows() {
  static const std::vector<FixedRow> rows = {
      {0, 5, {-100000, -22374, -17233, -15306, -15001, -15000, 15000, 15001, 16601, 20427, 41799, 100000}},
      {2, 3, {-100000, -5429, -4356, -4355, 4355, 4356, 6136, 100000}},
      {0, 0, {-100000, -14143, -14142, 14142, 14143, 100000}},
      {1, 10, {-100000, -3536, -3535, 3535, 3536, 100000}},
  };
  return rows;
}

std::vector<int> placeRow(int level, int tenth, double alpha, double beta) {
  for (const FixedRow& f : fixedRows())
    if (f.level == level && f.tenth == tenth) return f.knots;
  const int inner = innerIndex(threshold(alpha, beta));
  const int freePerSide = (kKnotCount[tenth] - 6) / 2;
  // w* is odd in v, so the negative side mirrors the positive one.
  const std::vector<int> right = placeSide(inner + 1, kGridHalf, freePerSide, alpha, beta);
  std::vector<int> knots;
  for (auto it = right.rbegin(); it != right.rend(); ++it) knots.push_back(-*it);
  knots.push_back(-inner);
  knots.push_back(inner);
  knots.insert(knots.end(), right.begin(), right.end());
  return knots;
}

std::string render() {
  std::ostringstream out;
  out << "// Generated by tools/mkshrinktable.cpp; do not edit by hand.\n"
         "// hlShrinkTable[level 0..5][alpha tenth 0..10][row 0 knots / row 1 values][entry 0..22]\n";
  const double rate = 2.8284271247461903;
  char buf[64];
  for (int l = 0; l < kLevels; ++l) {
    const double beta = std::pow(rate, l);
    out << "{  // level " << l << "\n";
    for (int tenth = 0; tenth < kTenths; ++tenth) {
      const double alpha = tenth / 10.0;
      const std::vector<int> knots = placeRow(l, tenth, alpha, beta);
      const int n = kKnotCount[tenth];
      if (static_cast<int>(knots.size()) != n) {
        std::fprintf(stderr, "level %d tenth %d: %zu knots, expected %d\n", l, tenth, knots.size(), n);
        std::exit(2);
      }
      float row[2][kEntries] = {};
      for (int i = 0; i < n; ++i) {
        row[0][i] = static_cast<float>(knots[i] / 10000.0);
        row[1][i] = static_cast<float>(shrink(gridValue(knots[i]), alpha, beta));
      }
      row[0][n] = static_cast<float>(alpha);
      row[1][n] = static_cast<float>(n);
      out << " {  // tenth " << tenth << "\n";
      for (int r = 0; r < 2; ++r) {
        out << "  {";
        for (int e = 0; e < kEntries; ++e) {
          // Nine significant digits give the float back exactly.
          std::snprintf(buf, sizeof buf, "%.9g", row[r][e]);
          std::string lit = buf;
          if (lit.find_first_of(".e") == std::string::npos) lit += ".0";
          out << (e ? ", " : "") << lit << 'f';
        }
        out << (r == 0 ? "},\n" : "}},\n");
      }
    }
    out << "},\n";
  }
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string text = render();
  if (argc == 3 && std::string(argv[1]) == "--check") {
    std::ifstream in(argv[2], std::ios::binary);
    const std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (have != text) {
      std::fprintf(stderr, "%s is not what mkshrinktable writes; regenerate it\n", argv[2]);
      return 1;
    }
    return 0;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
