/*
 * Works out how one image axis is split into overlapping blocks and checks whether several float
 * three-channel images fit in memory. layoutAligned rounds blocks up to multiples of 16, while
 * layoutEven picks a step that spreads blocks evenly. Both return the block count and write block
 * and step through their reference arguments.
 */
#include "pmdllcv/src/psblocklayout.h"

#include <algorithm>

#include "vlutils/img.h"

int roundUp16(int v) { return v % 16 == 0 ? v : (v / 16) * 16 + 16; }

int roundUpEven(int v) { return v % 2 == 0 ? v : (v / 2) * 2 + 2; }

int layoutAligned(int size, int inner, float overlapFraction, int& block, int& step) {
  const float keep = 1.0f - overlapFraction;
  if (size < static_cast<int>(static_cast<float>(inner) * 1.5f)) {
    block = step = roundUp16(size);
    return 1;
  }
  const float twoKeep = static_cast<float>(2 * inner) * keep;
  if (size < static_cast<int>(static_cast<double>(twoKeep) * 1.5)) {
    block = roundUp16(static_cast<int>(size * 0.5 / static_cast<double>(keep)));
    step = roundUp16(size / 2);
    return 2;
  }
  block = roundUp16(inner);
  const int d = size - block;
  const float q = static_cast<float>(d) / (static_cast<float>(block) * keep);
  // Example: d = 100, block = 64, keep = 0.5 gives q = 3.125, so count = trunc(3.975) + 1 = 4 and
  // step = 100 / 3 + 1 = 34.
  const int count = std::max(static_cast<int>(static_cast<double>(q) + 0.85) + 1, 2);
  step = d / (count - 1) + 1;
  // A step of a whole block or more would leave adjacent blocks without overlap.
  if (step >= block) step = static_cast<int>(static_cast<float>(block) * keep);
  return count;
}

int layoutEven(int size, int block, int overlap, int& blockOut, int& step) {
  if (size < static_cast<int>(block * 1.25)) {
    blockOut = step = size;
    return 1;
  }
  if (size < static_cast<int>(2 * block * 1.25)) {
    const int half = size / 2;
    blockOut = roundUpEven(overlap + half);
    step = roundUpEven(half);
    return 2;
  }
  // Example: size 1000, block 256, overlap 32 gives count 4, q = 250, step 258 and blockOut 290.
  const int count = static_cast<int>(static_cast<double>(size) / (block - overlap) + 0.5);
  const int q = size / count;
  step = q + std::max(0, (size + overlap - count * q) / count);
  blockOut = roundUpEven(overlap + step);
  return count;
}

int canAllocImg3(int width, int height, int count) {
  // At most eight containers are probed, and all of them are freed before returning.
  const int n = std::min(count, 8);
  IMG3<float>* made[8] = {};
  int i = 0;
  try {
    for (; i < n; ++i) made[i] = new IMG3<float>(width, height);
  } catch (...) {
    for (int k = 0; k < i; ++k) delete made[k];
    throw;
  }
  for (int k = 0; k < n; ++k) delete made[k];
  return 1;
}
