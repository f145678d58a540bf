/*
 * Implements the block tiler. init checks the inputs, plans both axes with the shared layout rule,
 * and allocates the padded block, a row buffer one block row high, and the fade weights.
 * getNextBlock advances the shared BlockWalk position, except for the very first block. It fills
 * the block from m_in with replicated edges scaled to float, optionally smoothing the margin.
 * doneABlock fades the block's inner part horizontally into rowBuf. When the block row reaches the
 * right edge, it fades rowBuf vertically into m_out. writtenX and prevRowEnd carry the overlaps
 * between calls, so getNextBlock and doneABlock must alternate.
 */
#include "vlbasecv/blockprocp1.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <opencv2/imgproc.hpp>

#include "vlbasecv/blockfade.h"
#include "vlbasecv/blocklayout.h"

namespace {

// Single-precision factors nearest to 1/255 and 1/32767.
constexpr float kScale8 = 0.003921569f;
constexpr float kScale16 = 0.0000305185094f;  // 32769 * 2^-30
// 32768 written pixels: below this doneABlock runs its row loops on one thread.
constexpr long long kMinParallelPixels = 1 << 15;

}  // namespace

// weights is allocated with new[] in init; delete[] on null is allowed, so an instance never
// initialised is also fine.
CBlockProcP1::~CBlockProcP1() { delete[] weights; }

int CBlockProcP1::calcBlockLayout(bool align16, int size, int inner, int overlap, int& blockSize, int& step) {
  return blockLayout(align16, size, inner, overlap, blockSize, step);
}

int CBlockProcP1::init(const cv::Mat& in, cv::Mat& out, int blkW, int blkH, bool align16, int overlap,
                       int borderSize, int blockMode) {
  m_in = in;
  m_out = out;
  width = in.cols;
  height = in.rows;
  if (m_in.type() != CV_8UC1 && m_in.type() != CV_16SC1)
    throw "CBlockProcP1::init - m_in.type() != CV_8UC1 && m_in.type() != CV_16SC1";
  if (!out.empty() && (out.cols != in.cols || out.rows != in.rows))
    throw "CBlockProcP1::init - in and out is not the same size and out is not empty";
  // The write-back reads the row buffer (in's depth) with out's depth.
  if (!out.empty() && out.type() != in.type())
    throw "CBlockProcP1::init - in and out is not the same type and out is not empty";
  // An inner block of 0 or less would divide by zero in the layout rule.
  if (borderSize < 0 || blkW <= 2 * borderSize || blkH <= 2 * borderSize)
    throw "CBlockProcP1::init - block not larger than twice the border";
  mode = blockMode;
  border = borderSize;
  // The inner size passed excludes both margins; blockW and stepX come back for that inner part
  // only.
  nBlocksX = calcBlockLayout(align16, width, blkW - 2 * border, overlap, blockW, stepX);
  nBlocksY = calcBlockLayout(align16, height, blkH - 2 * border, overlap, blockH, stepY);
  // An overlap as large as the inner block would keep the walk in place.
  if (stepX < 1 || stepY < 1) throw "CBlockProcP1::init - overlap leaves no forward step";
  block.create(blockH + 2 * border, blockW + 2 * border, CV_32FC1);
  // One block row at full image width; std::max keeps a zero-width image from producing an empty
  // Mat.
  rowBuf.create(blockH, std::max(width, 1), in.type());
  // All zeros make getNextBlockToOverwrite treat the next call as the first block.
  x = y = writtenX = prevRowEnd = 0;
  delete[] weights;
  weights = nullptr;
  // Freed first so init can run again; sized by the longer inner side plus both margins for the
  // fade weights.
  weights = new float[2 * border + std::max(blockW, blockH)];
  return 1;
}

int CBlockProcP1::moveToNextBlock() {
  // The walk works on a copy, so the members change only when a block is left.
  BlockWalk s{x, y, writtenX, prevRowEnd};
  if (!advanceBlockWalk(s, width, height, blockW, blockH, stepX, stepY)) return 0;
  x = s.x;
  y = s.y;
  writtenX = s.writtenX;
  prevRowEnd = s.prevRowEnd;
  return 1;
}

cv::Mat* CBlockProcP1::getNextBlock() {
  cv::Mat* b = getNextBlockToOverwrite();
  if (b) convertBlkDupBorder();
  return b;
}

cv::Mat* CBlockProcP1::getNextBlockToOverwrite() {
  if (block.empty()) return nullptr;
  // Nothing written yet: the first block, at (0, 0).
  if (!(writtenX == 0 && prevRowEnd == 0)) {
    if (!moveToNextBlock()) return nullptr;
  }
  return &block;
}

int CBlockProcP1::convertBlkDupBorder() {
  const int b = border;
  // At x = 0 with border 8, left = 8 and srcX = 0: the 8 margin columns lie outside the image and
  // are filled by replication.
  const int left = std::max(0, b - x), top = std::max(0, b - y);
  const int srcX = std::max(0, x - b), srcY = std::max(0, y - b);
  int extW = blockW + 2 * b, extH = blockH + 2 * b;
  // Clipped on the right: width 100, x 60, blockW 48, border 8 give extW = 48, reading columns 52
  // to 99, and right = 64 - 48 = 16 replicated columns.
  if (width < x + b + blockW) extW = width - x + b;
  if (height < y + b + blockH) extH = height - y + b;
  const int rw = extW - left, rh = extH - top;
  if (rw < 1 || rh < 1) throw "CBlockProcP1::convertBlkDupBorder - roiSize < 1";
  const int right = blockW + 2 * b - extW, bottom = blockH + 2 * b - extH;

  const cv::Rect src(srcX, srcY, rw, rh);
  cv::Mat dst = block(cv::Rect(left, top, rw, rh));
  // dst is a view into block, so the conversion fills block itself.
  m_in(src).convertTo(dst, CV_32F);
  imageExtendBorder(block, left, top, right, bottom);
  // Scaled only after extension, so the replicated lines get the same factor.
  block.convertTo(block, CV_32F, m_in.type() == CV_8UC1 ? kScale8 : kScale16);
  if (mode == 1) smoothBlockBorder();
  return 1;
}

int CBlockProcP1::imageExtendBorder(cv::Mat& m, int left, int top, int right, int bottom) {
  if (m.type() != CV_32FC1) throw "CBlockProcP1::imageExtendBorder - inOut.type()!=CV_32FC1";
  const int rows = m.rows, cols = m.cols;
  // Rows first, then whole columns, so the corners take the corner pixel.
  for (int r = 0; r < top; ++r) std::copy_n(m.ptr<float>(top), cols, m.ptr<float>(r));
  for (int r = rows - bottom; r < rows; ++r)
    std::copy_n(m.ptr<float>(rows - bottom - 1), cols, m.ptr<float>(r));
  for (int r = 0; r < rows; ++r) {
    float* p = m.ptr<float>(r);
    std::fill(p, p + left, p[left]);
    std::fill(p + cols - right, p + cols, p[cols - right - 1]);
  }
  return 1;
}

void CBlockProcP1::smoothBlockBorder() {
  const int b = border;
  if (b <= 0) return;
  // Blur of about the margin's width; the outer b/4 + 2 lines take the
  // blurred wrap-around wholly, the inner ones keep more and more of their
  // own value.
  const int ksize = (b / 2) * 2 + 3;
  const int half = b + ksize / 2;
  const double sigma = 0.2 * ksize;
  const int H = block.rows, W = block.cols;
  // ramp(i) adds inc for each k from b/4 + 1 to i - 1. With border 8, b/4 is 2 and inc is 1/6:
  // ramp(0) to ramp(3) are 0 and ramp(7) is 4/6, so the innermost margin line keeps two thirds of
  // its own value.
  auto ramp = [b](int i) {
    const float inc = 1.0f / static_cast<float>(b - b / 4);
    float a = 0.0f;
    for (int k = 0; k < i; ++k)
      if (k > b / 4) a += inc;
    return a;
  };
  // Top and bottom: the last `half` rows above the first `half` rows.
  m_strip.create(2 * half, W, CV_32FC1);
  // Bottom rows above top rows join the block's opposite edges in one strip, so the blur mixes
  // both edges across the seam.
  block.rowRange(H - half, H).copyTo(m_strip.rowRange(0, half));
  block.rowRange(0, half).copyTo(m_strip.rowRange(half, 2 * half));
  cv::GaussianBlur(m_strip, m_blurred, cv::Size(ksize, ksize), sigma, sigma, cv::BORDER_REFLECT_101);
  for (int i = 0; i < b; ++i) {
    const float a = ramp(i), na = 1.0f - a;
    float* top = block.ptr<float>(i);
    float* bot = block.ptr<float>(H - 1 - i);
    // Strip row half + i is top row i, and half - 1 - i is bottom row H - 1 - i.
    const float* st = m_blurred.ptr<float>(half + i);
    const float* sb = m_blurred.ptr<float>(half - 1 - i);
    for (int j = 0; j < W; ++j) {
      top[j] = st[j] * na + top[j] * a;
      bot[j] = sb[j] * na + bot[j] * a;
    }
  }
  // Left and right, on the result of the rows pass.
  m_strip.create(H, 2 * half, CV_32FC1);
  block.colRange(W - half, W).copyTo(m_strip.colRange(0, half));
  block.colRange(0, half).copyTo(m_strip.colRange(half, 2 * half));
  cv::GaussianBlur(m_strip, m_blurred, cv::Size(ksize, ksize), sigma, sigma, cv::BORDER_REFLECT_101);
  for (int r = 0; r < H; ++r) {
    float* p = block.ptr<float>(r);
    const float* s = m_blurred.ptr<float>(r);
    for (int j = 0; j < b; ++j) {
      const float a = ramp(j), na = 1.0f - a;
      p[j] = s[half + j] * na + p[j] * a;
      p[W - 1 - j] = s[half - 1 - j] * na + p[W - 1 - j] * a;
    }
  }
}

void CBlockProcP1::doneABlock() {
  // writtenX is where the previous block of this row ended; it is 0 at a new row, where x is 0
  // too, so there is no overlap.
  const int ovlpX = writtenX - x;
  if (ovlpX < 0) throw "CBlockProcP1::doneABlock - ovlpX < 0";
  // The last block of a row may stick out past the image edge; only cw columns are written back.
  const int cw = width < x + blockW ? width - x : blockW;
  if (!m_out.empty()) {
    const int ch = height < y + blockH ? height - y : blockH;
    const bool is8 = m_out.type() == CV_8UC1;
    // Back to sample scale, as the inverse of the fill's 1/255 or 1/32767.
    block.convertTo(block, CV_32F, is8 ? 255.0 : 32767.0);
    const int b = border, bx = x;
    // Thread use depends on the written pixel count and is off inside an outer parallel region.
    const bool team = !omp_in_parallel() && static_cast<long long>(ch) * width >= kMinParallelPixels;
    float* w = weights;
    if (ovlpX > 0) {
      fadeWeights(w, ovlpX);
#pragma omp parallel for schedule(static) if (team)
      for (int r = 0; r < ch; ++r) {
        float* p = block.ptr<float>(b + r) + b;
        if (is8) {
          // rowBuf holds what earlier blocks of this row wrote; bx aligns it with the block's
          // first inner column.
          const uint8_t* o = rowBuf.ptr<uint8_t>(r) + bx;
          for (int j = 0; j < ovlpX; ++j) p[j] = p[j] * w[j] + static_cast<float>(o[j]) * (1.0f - w[j]);
        } else {
          const int16_t* o = rowBuf.ptr<int16_t>(r) + bx;
          for (int j = 0; j < ovlpX; ++j) p[j] = p[j] * w[j] + static_cast<float>(o[j]) * (1.0f - w[j]);
        }
      }
    }
    // Rounded to nearest (ties to even) and saturated.
    block(cv::Rect(b, b, cw, ch)).convertTo(rowBuf(cv::Rect(bx, 0, cw, ch)), rowBuf.type());
    // The block reaches the right edge, so the row buffer is complete.
    if (x + blockW >= width) {
      // The block row is complete: fade it into the rows the previous block
      // row wrote (truncating toward zero), copy the rest.
      const int ovlpY = prevRowEnd - y;
      if (ovlpY < 0) throw "CBlockProcP1::doneABlock - ovlpY < 0";
      // In the first block row prevRowEnd and y are both 0, so ovlpY is 0, w[0] = 1, and all rows
      // are copied.
      fadeWeights(w, ovlpY);
      if (is8)
        fadeRowsInto<uint8_t>(rowBuf, m_out, y, ch, width, w, ovlpY, team);
      else
        fadeRowsInto<int16_t>(rowBuf, m_out, y, ch, width, w, ovlpY, team);
    }
  }
  // Updated whether or not out is empty, so the next ovlpX and the walk stay the same in both
  // cases.
  writtenX = std::min(width, x + cw);
}
