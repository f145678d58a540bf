// The built-in shrinkage table of the hyper-Laplacian deconvolver.
#pragma once

namespace vl {

// hlShrinkTable[level][tenth][row][entry]: level l stands for the coupling
// weight beta = (2*sqrt(2))^l, tenth t for the prior exponent alpha = t/10.
// Row 0 holds the knots (ascending, on the 0.0001 grid, from -10 to 10) and
// then alpha at entry n; row 1 holds the exact shrinkage
// argmin_w |w|^alpha + beta/2 (w - v)^2 at each knot and then n at entry n,
// where n = hlKnotCount[tenth]. The remaining entries are 0.
extern const float hlShrinkTable[6][11][2][23];

// Knot count of each tenth.
extern const int hlKnotCount[11];

}  // namespace vl
