#include "pmdllcv/src/blockprocps.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "pmdllcv/src/blockprocpsovp.h"
#include "vlbasecv/blocklayout.h"

namespace {

constexpr float kScale8 = 1.0f / 256.0f;
constexpr float kScale16 = 1.0f / 32768.0f;
// Below this many pixels a write-back loop is not worth waking a team.
constexpr long long kMinParallelPixels = 1 << 16;

// Saturates to [0, maxv] (NaN gives 0) and rounds to nearest, ties to even:
// adding and taking away 1.5 x 2^23 leaves no fraction bits for values below
// 2^22 under the default rounding mode.
inline float roundClamp(float v, float maxv) {
  v = v > 0.0f ? v : 0.0f;
  v = v < maxv ? v : maxv;
  return (v + 12582912.0f) - 12582912.0f;
}

// Channel k of block pixel (r, c): planar blocks hold one plane per channel.
inline float& sampleAt(cv::Mat* block, bool planar, int r, int c, int k) {
  return planar ? block[k].ptr<float>(r)[c] : block[0].ptr<float>(r)[3 * c + k];
}

}  // namespace

CBlockProcPS::CBlockProcPS(bool planarBlocks) : winAlpha(-0.05f), planar(planarBlocks) {}

int CBlockProcPS::calcBlockLayout(bool align16, int size, int blk, float overlap, int& blockSize, int& step) {
  const float keep = 1.0f - overlap;
  if (!align16) {
    blockSize = blk;
    if (size <= blk) {
      step = blk;
      return 1;
    }
  } else {
    if (size < static_cast<int>(static_cast<float>(blk) * 1.5f)) {
      blockSize = step = (size / 16) * 16 + 16;
      return 1;
    }
    const float twoKeep = static_cast<float>(2 * blk) * keep;
    if (size < static_cast<int>(static_cast<double>(twoKeep) * 1.5)) {
      blockSize = (static_cast<int>(size * 0.5 / static_cast<double>(keep)) / 16) * 16 + 16;
      step = ((size / 2) / 16) * 16 + 16;
      return 2;
    }
    blockSize = (blk / 16) * 16 + 16;
  }
  const int d = size - blockSize;
  const float q = static_cast<float>(d) / (static_cast<float>(blockSize) * keep);
  const int count = std::max(static_cast<int>(static_cast<double>(q) + 0.85) + 1, 2);
  step = d / (count - 1) + 1;
  if (step >= blockSize) step = static_cast<int>(static_cast<float>(blockSize) * keep);
  return count;
}

int CBlockProcPS::init(const cv::Mat& in, cv::Mat& out, bool align16, int blkW, int blkH, float overlap) {
  // An overlap of a whole block or more (or a NaN) would leave no forward step.
  if (in.size() != out.size() || in.type() != out.type() || blkW < 1 || blkH < 1 || !(overlap >= 0.0f) ||
      !(overlap < 1.0f))
    throw 0;
  m_in = in;
  m_out = out;
  width = in.cols;
  height = in.rows;
  nBlocksX = calcBlockLayout(align16, width, blkW, overlap, blockW, stepX);
  nBlocksY = calcBlockLayout(align16, height, blkH, overlap, blockH, stepY);
  if (stepX < 1 || stepY < 1) throw 0;
  if (planar) {
    for (int k = 0; k < 3; ++k) block[k].create(blockH, blockW, CV_32FC1);
  } else {
    block[0].create(blockH, blockW, CV_32FC3);
  }
  rowBuf.create(blockH, std::max(width, 1), in.type());
  x = y = writtenX = prevRowEnd = 0;
  m_inited = true;
  return 1;
}

int CBlockProcPS::moveToNextBlock() {
  BlockWalk s{x, y, writtenX, prevRowEnd};
  if (!advanceBlockWalk(s, width, height, blockW, blockH, stepX, stepY)) return 0;
  x = s.x;
  y = s.y;
  writtenX = s.writtenX;
  prevRowEnd = s.prevRowEnd;
  return 1;
}

cv::Mat* CBlockProcPS::getNextBlock() {
  if (!m_inited) return nullptr;
  if (!(writtenX == 0 && prevRowEnd == 0) && !moveToNextBlock()) return nullptr;
  if (!convertBlkDupBorder()) return nullptr;
  return &block[0];
}

int CBlockProcPS::imageExtendBorder(cv::Mat& inOut, int left, int top, int right, int bottom) {
  CBlockProcPSOvp::imageExtendBorder(inOut, left, top, right, bottom);
  return 1;
}

bool CBlockProcPS::convertBlkDupBorder() {
  if (!typeSupported()) return false;
  const int right = std::max(0, blockW + x - width), bottom = std::max(0, blockH + y - height);
  const int rw = blockW - right, rh = blockH - bottom;
  // An image without rows or columns leaves nothing to replicate from.
  if (rw <= 0 || rh <= 0) throw 102;
  const bool is8 = m_in.depth() == CV_8U;
  const float scale = is8 ? kScale8 : kScale16;
  // Scaling by a power of two is exact, so it is applied while copying.
  for (int r = 0; r < rh; ++r) {
    float* d[3];
    int dpix = 1;
    if (planar) {
      for (int k = 0; k < 3; ++k) d[k] = block[k].ptr<float>(r);
    } else {
      for (int k = 0; k < 3; ++k) d[k] = block[0].ptr<float>(r) + k;
      dpix = 3;
    }
    if (is8) {
      const uint8_t* src = m_in.ptr<uint8_t>(y + r) + 3 * x;
      for (int c = 0; c < rw; ++c)
        for (int k = 0; k < 3; ++k) d[k][c * dpix] = static_cast<float>(src[3 * c + k]) * scale;
    } else {
      const uint16_t* src = m_in.ptr<uint16_t>(y + r) + 3 * x;
      for (int c = 0; c < rw; ++c)
        for (int k = 0; k < 3; ++k) d[k][c * dpix] = static_cast<float>(src[3 * c + k]) * scale;
    }
  }
  for (int k = 0; k < (planar ? 3 : 1); ++k) imageExtendBorder(block[k], 0, 0, right, bottom);
  return true;
}

std::vector<float> CBlockProcPS::blendWeights(int n, float alpha) {
  switch (n) {
    case 0:
      return {1.0f};
    case 1:
      return {0.5f};
    case 2:
      return {0.33333f, 0.66667f};
    case 3:
      return {0.25f, 0.5f, 0.75f};
    default:
      break;
  }
  // Blackman window B(k) = (a + 1)/2 - cos(2 pi k/(n-1))/2 - (a/2) cos(4 pi
  // k/(n-1)), lowered to start at 0; its normalised running sum rises from 0
  // to 1 along an S curve.
  std::vector<float> w(n);
  const float pi2 = 6.28318530717958647692f;
  const float dn = static_cast<float>(n - 1);
  float b0 = 0.0f, c = 0.0f;
  for (int k = 0; k < n; ++k) {
    const float t = pi2 * static_cast<float>(k) / dn;
    const float bk = (alpha + 1.0f) / 2.0f - 0.5f * std::cos(t) - (alpha / 2.0f) * std::cos(2.0f * t);
    if (k == 0) b0 = bk;
    c += std::max(0.0f, bk - b0);
    w[k] = c;
  }
  const float c0 = w[0], span = w[n - 1] - w[0];
  for (int k = 0; k < n; ++k) w[k] = (w[k] - c0) / span;
  return w;
}

void CBlockProcPS::doneABlock() {
  if (!m_inited || !typeSupported()) throw 0;
  const int ovlpX = writtenX - x;
  if (ovlpX < 0) throw 0;
  const int cw = std::min(blockW, width - x), ch = std::min(blockH, height - y);
  const bool is8 = m_in.depth() == CV_8U;
  const float scale = is8 ? 256.0f : 32768.0f;
  const float maxv = is8 ? 255.0f : 32768.0f;
  const std::vector<float> wx = ovlpX > 0 ? blendWeights(ovlpX, winAlpha) : std::vector<float>();
  const int bx = x;
  cv::Mat* blk = block;
  const bool pl = planar;
  cv::Mat& rb = rowBuf;
  const bool team = !omp_in_parallel() && static_cast<long long>(ch) * cw >= kMinParallelPixels;
  // Scale back, cross-fade the horizontal overlap with what the block row
  // has written so far, round and saturate into the row buffer.
#pragma omp parallel for schedule(static) if (team)
  for (int r = 0; r < ch; ++r) {
    for (int c = 0; c < cw; ++c)
      for (int k = 0; k < 3; ++k) {
        float v = sampleAt(blk, pl, r, c, k) * scale;
        if (is8) {
          uint8_t& d = rb.ptr<uint8_t>(r)[3 * (bx + c) + k];
          if (c < ovlpX) v = static_cast<float>(d) * (1.0f - wx[c]) + v * wx[c];
          d = static_cast<uint8_t>(roundClamp(v, maxv));
        } else {
          uint16_t& d = rb.ptr<uint16_t>(r)[3 * (bx + c) + k];
          if (c < ovlpX) v = static_cast<float>(d) * (1.0f - wx[c]) + v * wx[c];
          d = static_cast<uint16_t>(roundClamp(v, maxv));
        }
      }
  }
  if (x + blockW >= width) {
    // The block row is complete: fade it into the rows that the previous
    // block row wrote (truncating), copy the rest.
    const int ovlpY = prevRowEnd - y;
    if (ovlpY < 0) throw 0;
    const std::vector<float> wy = blendWeights(ovlpY, winAlpha);
    const int n = width * 3, y0 = y;
    cv::Mat& out = m_out;
    const bool rowTeam = !omp_in_parallel() && static_cast<long long>(ch) * width >= kMinParallelPixels;
#pragma omp parallel for schedule(static) if (rowTeam)
    for (int r = 0; r < ch; ++r) {
      if (is8) {
        const uint8_t* s = rb.ptr<uint8_t>(r);
        uint8_t* d = out.ptr<uint8_t>(y0 + r);
        if (r < ovlpY) {
          for (int i = 0; i < n; ++i)
            d[i] = static_cast<uint8_t>(static_cast<float>(s[i]) * wy[r] +
                                        static_cast<float>(d[i]) * (1.0f - wy[r]));
        } else {
          std::copy_n(s, n, d);
        }
      } else {
        const uint16_t* s = rb.ptr<uint16_t>(r);
        uint16_t* d = out.ptr<uint16_t>(y0 + r);
        if (r < ovlpY) {
          for (int i = 0; i < n; ++i)
            d[i] = static_cast<uint16_t>(static_cast<float>(s[i]) * wy[r] +
                                         static_cast<float>(d[i]) * (1.0f - wy[r]));
        } else {
          std::copy_n(s, n, d);
        }
      }
    }
  }
  writtenX = std::min(width, x + cw);
}
