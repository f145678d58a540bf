#include "vldeblurcv/shrinktable.h"

namespace vl {

const int hlKnotCount[11] = {6, 6, 8, 8, 10, 12, 14, 16, 18, 22, 6};

// Written by tools/mkshrinktable.cpp (exact minimisers in double precision).
const float hlShrinkTable[6][11][2][23] = {
#include "vldeblurcv/shrinktable_data.inc"
};

}  // namespace vl
