#include "vlbasecv/blocklayout.h"

#include <algorithm>

int blockLayout(bool align16, int size, int inner, int overlap, int& blockSize, int& step) {
  const float keep = 1.0f - static_cast<float>(overlap) / static_cast<float>(inner);
  if (!align16) {
    blockSize = inner;
    if (size <= inner) {
      step = inner;
      return 1;
    }
  } else {
    if (size < static_cast<int>(static_cast<float>(inner) * 1.5f)) {
      blockSize = step = (size / 16) * 16 + 16;
      return 1;
    }
    const float twoKeep = static_cast<float>(2 * inner) * keep;
    if (size < static_cast<int>(static_cast<double>(twoKeep) * 1.5)) {
      blockSize = (static_cast<int>(size * 0.5 / static_cast<double>(keep)) / 16) * 16 + 16;
      step = ((size / 2) / 16) * 16 + 16;
      return 2;
    }
    blockSize = (inner / 16) * 16 + 16;
  }
  // Common tail: as many blocks as the kept part needs, spread evenly.
  const int d = size - blockSize;
  // An overlap as large as the inner block (or a NaN one) keeps nothing: no
  // forward step, which the tilers refuse, and no division by zero here.
  if (!(keep > 0.0f)) {
    step = 0;
    return 1;
  }
  const float q = static_cast<float>(d) / (static_cast<float>(blockSize) * keep);
  const int n = static_cast<int>(static_cast<double>(q) + 0.85);
  const int count = std::max(n + 1, 2);
  step = d / (count - 1) + 1;
  if (step >= blockSize) step = static_cast<int>(static_cast<float>(blockSize) * keep);
  return count;
}

bool advanceBlockWalk(BlockWalk& w, int width, int height, int blockW, int blockH, int stepX, int stepY) {
  if (w.x + blockW < width) {
    w.x = std::max(0, std::min(w.x + stepX, width - blockW));
    return true;
  }
  if (w.y + blockH >= height) return false;
  w.x = 0;
  w.writtenX = 0;
  w.prevRowEnd = std::min(height, w.y + blockH);
  w.y = std::max(0, std::min(w.y + stepY, height - blockH));
  return true;
}
