// Rounding of the editor's geometry and slider arithmetic: halves go upward
// (2.5 -> 3, -2.5 -> -2), so that a drag of -1 pixel at zoom 2 (-0.5 image
// pixels) does not pan. qRound rounds halves away from zero, which would.
#pragma once

#include <cmath>

inline int vlRound(double x) { return static_cast<int>(std::floor(x + 0.5)); }
