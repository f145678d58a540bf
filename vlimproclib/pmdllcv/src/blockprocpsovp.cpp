#include "pmdllcv/src/blockprocpsovp.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <opencv2/imgproc.hpp>

#include "vlbasecv/blockfade.h"
#include "vlbasecv/blocklayout.h"

namespace {

// Host samples are scaled by powers of two (2^-8, 2^-15), not by 1/255 or
// 1/32767: the products are exact in float, so a sample read and written back
// unprocessed comes back unchanged.
constexpr float kScale8 = 1.0f / 256.0f;
constexpr float kScale16 = 1.0f / 32768.0f;
// 16-bit host samples run from 0 to 32768 (white); overshoot of the
// processing is clipped there rather than handed to the host out of range.
constexpr float kMax16 = 32768.0f;
constexpr long long kMinParallelPixels = 1 << 16;

// Float view of a block: channel k of pixel (r, c) is at
// p[k][r * step + c * pix]. Covers three planes as well as one
// three-channel Mat.
struct BlockView {
  float* p[3];
  size_t step;
  int pix;
};

BlockView viewOf(cv::Mat planes[3], bool planar) {
  BlockView v;
  if (planar) {
    for (int k = 0; k < 3; ++k) v.p[k] = planes[k].ptr<float>();
    v.step = planes[0].step1();
    v.pix = 1;
  } else {
    float* base = planes[0].ptr<float>();
    for (int k = 0; k < 3; ++k) v.p[k] = base + k;
    v.step = planes[0].step1();
    v.pix = 3;
  }
  return v;
}

// Saturates to [0, maxv] (NaN gives 0) and rounds to the nearest integer,
// ties to even: adding and taking away 1.5 x 2^23 leaves no fraction bits for
// values below 2^22, and the default rounding mode rounds ties to even. The
// result is an integral float, so a plain conversion is exact.
inline float roundClamp(float v, float maxv) {
  v = v > 0.0f ? v : 0.0f;
  v = v < maxv ? v : maxv;
  return (v + 12582912.0f) - 12582912.0f;
}

// Runs f(i) for i in [0, n): as a worksharing loop of the enclosing team
// (ending in a barrier) when team is set, which every thread of that team
// must then reach; in order on the calling thread otherwise.
template <class F>
void rowsFor(bool team, int n, const F& f) {
  if (team) {
#pragma omp for schedule(static)
    for (int i = 0; i < n; ++i) f(i);
  } else {
    for (int i = 0; i < n; ++i) f(i);
  }
}

// Separable Gaussian of a rows x cols strip of cn interleaved channels with
// reflect-101 borders (as cv::GaussianBlur with BORDER_REFLECT_101): one row
// of the horizontal pass into blurred, columns [x0, x1) only (colIdx: the
// reflected column of each of the cols + 2r padded positions; pad: a row of
// (cols + 2r) cn samples).
__attribute__((target_clones("avx2", "default"))) void gaussRow(const float* in, float* blurred, int y,
                                                                int cols, int cn, int x0, int x1,
                                                                const float* k, int ks, const int* colIdx,
                                                                float* pad) {
  const int r = ks / 2;
  const int n = cols * cn;
  const int n0 = x0 * cn, n1 = x1 * cn;
  const float kc = k[r];
  const float* src = in + static_cast<size_t>(y) * n;
  for (int i = x0; i < x1 + 2 * r; ++i)
    for (int c = 0; c < cn; ++c) pad[i * cn + c] = src[colIdx[i] * cn + c];
  float* dst = blurred + static_cast<size_t>(y) * n;
  const float* mid = pad + r * cn;
#pragma omp simd
  for (int i = n0; i < n1; ++i) dst[i] = kc * mid[i];
  for (int t = 0; t < r; ++t) {
    const float kt = k[t];
    const float* pa = pad + t * cn;
    const float* pb = pad + (2 * r - t) * cn;
#pragma omp simd
    for (int i = n0; i < n1; ++i) dst[i] += kt * (pa[i] + pb[i]);
  }
}

// One output row y of the vertical pass over blurred (rows x cols x cn).
__attribute__((target_clones("avx2", "default"))) void gaussCol(const float* blurred, float* out, int y,
                                                                int rows, int cols, int cn, int x0, int x1,
                                                                const float* k, int ks) {
  const int r = ks / 2;
  const int n = cols * cn;
  const int n0 = x0 * cn, n1 = x1 * cn;
  const float kc = k[r];
  float* dst = out + static_cast<size_t>(y) * n;
  const float* rc = blurred + static_cast<size_t>(y) * n;
#pragma omp simd
  for (int i = n0; i < n1; ++i) dst[i] = kc * rc[i];
  for (int t = 0; t < r; ++t) {
    const int ya = cv::borderInterpolate(y - r + t, rows, cv::BORDER_REFLECT_101);
    const int yb = cv::borderInterpolate(y + r - t, rows, cv::BORDER_REFLECT_101);
    const float* ra = blurred + static_cast<size_t>(ya) * n;
    const float* rb = blurred + static_cast<size_t>(yb) * n;
    const float kt = k[t];
#pragma omp simd
    for (int i = n0; i < n1; ++i) dst[i] += kt * (ra[i] + rb[i]);
  }
}

// The strip blur written into out for rows [y0, y1) and columns [x0, x1):
// every row horizontally into s.blurred, then the requested rows
// vertically. The scratch must be prepared for the strip (prepareScratch).
// Hand-written so that the result does not depend on OpenCV's threading and
// runs inside a worker thread; the kernel's symmetry halves the products.
void gaussianStrip(const float* in, float* out, int rows, int cols, int cn, int y0, int y1, int x0, int x1,
                   const std::vector<float>& k, const std::vector<int>& colIdx, CBlockProcPSOvp::Scratch& s,
                   bool team) {
  const int ks = static_cast<int>(k.size());
  float* blurred = s.blurred.data();
  rowsFor(team, rows, [&](int y) {
    float* pad = s.pads[team ? omp_get_thread_num() : 0].data();
    gaussRow(in, blurred, y, cols, cn, x0, x1, k.data(), ks, colIdx.data(), pad);
  });
  rowsFor(team, y1 - y0,
          [&](int i) { gaussCol(blurred, out, y0 + i, rows, cols, cn, x0, x1, k.data(), ks); });
}

}  // namespace

CBlockProcPSOvp::CBlockProcPSOvp(bool planarBlocks) : planar(planarBlocks) {}

CBlockProcPSOvp::~CBlockProcPSOvp() { delete[] weights; }

bool CBlockProcPSOvp::typeSupported() const { return m_in.type() == CV_8UC3 || m_in.type() == CV_16UC3; }

int CBlockProcPSOvp::calcBlockLayout(bool align16, int size, int inner, int overlap, int& blockSize,
                                     int& step) {
  return blockLayout(align16, size, inner, overlap, blockSize, step);
}

int CBlockProcPSOvp::init(const cv::Mat& in, cv::Mat& out, int blkW, int blkH, bool align16, int overlap,
                          int borderSize, int blockMode) {
  if (in.size() != out.size() || in.type() != out.type() || borderSize < 0 || blkW <= 2 * borderSize ||
      blkH <= 2 * borderSize || overlap < 0 || overlap >= blkW - 2 * borderSize ||
      overlap >= blkH - 2 * borderSize)
    throw 0;
  m_in = in;
  m_out = out;
  width = in.cols;
  height = in.rows;
  mode = blockMode;
  border = borderSize;
  nBlocksX = calcBlockLayout(align16, width, blkW - 2 * border, overlap, blockW, stepX);
  nBlocksY = calcBlockLayout(align16, height, blkH - 2 * border, overlap, blockH, stepY);
  if (blockW < 1 || blockH < 1 || stepX < 1 || stepY < 1) throw 0;
  allocBlock(block);
  rowBuf.create(blockH, std::max(width, 1), in.type());
  x = y = writtenX = prevRowEnd = 0;
  delete[] weights;
  weights = nullptr;
  weights = new float[2 * border + std::max(blockW, blockH)];
  // One row of float samples per write-back thread.
  m_rowTmpThreads = std::max(1, omp_get_max_threads());
  m_rowTmp.assign(static_cast<size_t>(blockW) * m_rowTmpThreads, 0.0f);
  if (border > 0) {
    // Margin blur: an odd kernel of about the margin's width, sigma 0.2 x
    // its size. The ramp lets the outer border/4 + 2 lines take the blurred
    // wrap-around wholly and the inner margin lines keep more and more of
    // their own value.
    const int ksize = (border / 2) * 2 + 3;
    cv::Mat kMat = cv::getGaussianKernel(ksize, 0.2 * ksize, CV_32F);
    m_gauss.assign(kMat.ptr<float>(), kMat.ptr<float>() + ksize);
    m_ramp.resize(border);
    const float inc = 1.0f / static_cast<float>(border - border / 4);
    float acc = 0.0f;
    for (int i = 0; i < border; ++i) {
      m_ramp[i] = acc;
      if (i > border / 4) acc += inc;
    }
  }
  m_inited = true;
  return 1;
}

void CBlockProcPSOvp::allocBlock(cv::Mat planes[3]) const {
  const int rows = blockH + 2 * border, cols = blockW + 2 * border;
  if (planar) {
    for (int k = 0; k < 3; ++k) planes[k].create(rows, cols, CV_32FC1);
  } else {
    planes[0].create(rows, cols, CV_32FC3);
  }
}

int CBlockProcPSOvp::moveToNextBlock() {
  BlockWalk s{x, y, writtenX, prevRowEnd};
  if (!advanceBlockWalk(s, width, height, blockW, blockH, stepX, stepY)) return 0;
  x = s.x;
  y = s.y;
  writtenX = s.writtenX;
  prevRowEnd = s.prevRowEnd;
  return 1;
}

bool CBlockProcPSOvp::nextPosition() {
  if (!m_inited) return false;
  if (!(writtenX == 0 && prevRowEnd == 0)) {
    if (!moveToNextBlock()) return false;
  }
  return typeSupported();
}

std::vector<CBlockProcPSOvp::Pos> CBlockProcPSOvp::plannedPositions() const {
  std::vector<Pos> list;
  if (!m_inited || !typeSupported()) return list;
  BlockWalk s{x, y, writtenX, prevRowEnd};
  if (!(s.writtenX == 0 && s.prevRowEnd == 0)) {
    if (!advanceBlockWalk(s, width, height, blockW, blockH, stepX, stepY)) return list;
  }
  list.push_back({s.x, s.y});
  for (;;) {
    s.writtenX = std::max(1, std::min(width, s.x + blockW));  // as after doneABlock
    if (!advanceBlockWalk(s, width, height, blockW, blockH, stepX, stepY)) break;
    list.push_back({s.x, s.y});
  }
  return list;
}

cv::Mat* CBlockProcPSOvp::getNextBlock() {
  if (!nextPosition()) return nullptr;
  fillBlock(x, y, block, m_scratch);
  return &block[0];
}

void CBlockProcPSOvp::doneABlock() { doneABlock(block); }

void CBlockProcPSOvp::fillBlock(int bx, int by, cv::Mat planes[3], Scratch& scratch) const {
  convertBlkDupBorder(bx, by, planes, scratch);
}

void CBlockProcPSOvp::convertBlkDupBorder(int bx, int by, cv::Mat planes[3], Scratch& scratch) const {
  const int b = border;
  const int left = std::max(0, b - bx), top = std::max(0, b - by);
  const int srcX = std::max(0, bx - b), srcY = std::max(0, by - b);
  int extW = blockW + 2 * b, extH = blockH + 2 * b;
  if (width < bx + b + blockW) extW = width - bx + b;
  if (height < by + b + blockH) extH = height - by + b;
  const int rw = extW - left, rh = extH - top;
  if (rw <= 0 || rh <= 0) throw 102;
  const int right = blockW + 2 * b - extW, bottom = blockH + 2 * b - extH;

  // Copy with the scale applied at once: scaling by a power of two is exact,
  // so this equals converting first and scaling after the border extension.
  BlockView v = viewOf(planes, planar);
  const bool is8 = m_in.depth() == CV_8U;
  const int nMats = planar ? 3 : 1;
  // Outside any parallel region (blocks processed one after the other) the
  // rows of each step go to the team; every row is computed as on one
  // thread, so the bytes do not depend on the thread count.
  const bool team = !omp_in_parallel() && static_cast<long long>(rh) * rw >= kMinParallelPixels;
  const bool smooth = mode == 1 && b > 0;
  if (smooth)
    prepareScratch(scratch, planes[0].rows, planes[0].cols, planes[0].channels(),
                   team ? std::max(1, omp_get_max_threads()) : 1);
#pragma omp parallel if (team)
  {
    rowsFor(team, rh, [&](int r) {
      const size_t off = static_cast<size_t>(top + r) * v.step + static_cast<size_t>(left) * v.pix;
      float* d0 = v.p[0] + off;
      float* d1 = v.p[1] + off;
      float* d2 = v.p[2] + off;
      if (is8) {
        const uint8_t* s = m_in.ptr<uint8_t>(srcY + r) + 3 * srcX;
        for (int c = 0; c < rw; ++c) {
          d0[c * v.pix] = s[3 * c] * kScale8;
          d1[c * v.pix] = s[3 * c + 1] * kScale8;
          d2[c * v.pix] = s[3 * c + 2] * kScale8;
        }
      } else {
        const uint16_t* s = m_in.ptr<uint16_t>(srcY + r) + 3 * srcX;
        for (int c = 0; c < rw; ++c) {
          d0[c * v.pix] = s[3 * c] * kScale16;
          d1[c * v.pix] = s[3 * c + 1] * kScale16;
          d2[c * v.pix] = s[3 * c + 2] * kScale16;
        }
      }
    });
    for (int k = 0; k < nMats; ++k) {
      extendBorder(planes[k], left, top, right, bottom, team);
      if (smooth) smoothBorder(planes[k], scratch, team);
    }
  }
}

void CBlockProcPSOvp::imageExtendBorder(cv::Mat& m, int left, int top, int right, int bottom) {
  extendBorder(m, left, top, right, bottom, false);
}

// The rows of the image part get their left and right margins first, then
// the top and bottom margins copy the extended first and last rows: the
// same bytes as copying first and extending every row after, with no row
// read while it is written.
void CBlockProcPSOvp::extendBorder(cv::Mat& m, int left, int top, int right, int bottom, bool team) {
  if (m.type() != CV_32FC1 && m.type() != CV_32FC3) return;
  const int cn = m.channels();
  const int rows = m.rows, cols = m.cols;
  const size_t rowLen = static_cast<size_t>(cols) * cn;
  const int last = cols - right - 1;
  rowsFor(team, rows - top - bottom, [&](int i) {
    float* p = m.ptr<float>(top + i);
    for (int c = 0; c < left; ++c)
      for (int k = 0; k < cn; ++k) p[c * cn + k] = p[left * cn + k];
    for (int c = cols - right; c < cols; ++c)
      for (int k = 0; k < cn; ++k) p[c * cn + k] = p[last * cn + k];
  });
  rowsFor(team, top + bottom, [&](int i) {
    const int r = i < top ? i : rows - bottom + (i - top);
    std::copy_n(m.ptr<float>(i < top ? top : rows - bottom - 1), rowLen, m.ptr<float>(r));
  });
}

void CBlockProcPSOvp::prepareScratch(Scratch& s, int H, int W, int cn, int threads) const {
  const int ks = static_cast<int>(m_gauss.size());
  const int r = ks / 2;
  const int half = border + r;
  const size_t rowLen = static_cast<size_t>(W) * cn;
  const size_t sLen = static_cast<size_t>(2 * half) * cn;
  const size_t need = std::max(static_cast<size_t>(2 * half) * rowLen, static_cast<size_t>(H) * sLen);
  if (s.strip.size() < need) s.strip.resize(need);
  if (s.out.size() < need) s.out.resize(need);
  if (s.blurred.size() < need) s.blurred.resize(need);
  // The reflected columns of the two strips: W and 2 half columns wide.
  s.idx.resize(W + 2 * r);
  for (int i = 0; i < W + 2 * r; ++i) s.idx[i] = cv::borderInterpolate(i - r, W, cv::BORDER_REFLECT_101);
  s.idx2.resize(2 * half + 2 * r);
  for (int i = 0; i < 2 * half + 2 * r; ++i)
    s.idx2[i] = cv::borderInterpolate(i - r, 2 * half, cv::BORDER_REFLECT_101);
  const size_t padLen = static_cast<size_t>(std::max(W, 2 * half) + 2 * r) * cn;
  if (s.pads.size() < static_cast<size_t>(threads)) s.pads.resize(threads);
  for (int t = 0; t < threads; ++t)
    if (s.pads[t].size() < padLen) s.pads[t].resize(padLen);
}

void CBlockProcPSOvp::smoothBlockBorder(cv::Mat& m, Scratch& s) const {
  if (mode != 1 || border <= 0) return;
  prepareScratch(s, m.rows, m.cols, m.channels(), 1);
  smoothBorder(m, s, false);
}

void CBlockProcPSOvp::smoothBorder(cv::Mat& m, Scratch& s, bool team) const {
  const int b = border;
  const std::vector<float>& k = m_gauss;
  const std::vector<float>& a = m_ramp;
  const int half = b + static_cast<int>(k.size()) / 2;
  const int H = m.rows, W = m.cols, cn = m.channels();
  const size_t rowLen = static_cast<size_t>(W) * cn;

  // Top and bottom margins: strip of the last `half` rows above the first
  // `half` rows, so the blur runs across the wrap-around seam.
  {
    const int sr = 2 * half;
    float* strip = s.strip.data();
    float* out = s.out.data();
    rowsFor(team, half, [&](int i) {
      std::copy_n(m.ptr<float>(H - half + i), rowLen, strip + i * rowLen);
      std::copy_n(m.ptr<float>(i), rowLen, strip + (half + i) * rowLen);
    });
    gaussianStrip(strip, out, sr, W, cn, half - b, half + b, 0, W, k, s.idx, s, team);
    rowsFor(team, b, [&](int i) {
      const float wa = a[i], wb = 1.0f - a[i];
      const float* top = out + (half + i) * rowLen;
      const float* bot = out + (half - 1 - i) * rowLen;
      float* pt = m.ptr<float>(i);
      float* pb = m.ptr<float>(H - 1 - i);
      for (size_t j = 0; j < rowLen; ++j) {
        pt[j] = top[j] * wb + pt[j] * wa;
        pb[j] = bot[j] * wb + pb[j] * wa;
      }
    });
  }
  // Left and right margins, on the result of the rows pass.
  {
    const int sc = 2 * half;
    const size_t sLen = static_cast<size_t>(sc) * cn;
    float* strip = s.strip.data();
    float* out = s.out.data();
    rowsFor(team, H, [&](int r) {
      const float* p = m.ptr<float>(r);
      float* d = strip + r * sLen;
      std::copy_n(p + static_cast<size_t>(W - half) * cn, static_cast<size_t>(half) * cn, d);
      std::copy_n(p, static_cast<size_t>(half) * cn, d + static_cast<size_t>(half) * cn);
    });
    gaussianStrip(strip, out, H, sc, cn, 0, H, half - b, half + b, k, s.idx2, s, team);
    rowsFor(team, H, [&](int r) {
      float* p = m.ptr<float>(r);
      const float* o = out + r * sLen;
      for (int j = 0; j < b; ++j) {
        const float wa = a[j], wb = 1.0f - a[j];
        for (int c = 0; c < cn; ++c) {
          float& l = p[j * cn + c];
          l = o[(half + j) * cn + c] * wb + l * wa;
          float& rr = p[(W - 1 - j) * cn + c];
          rr = o[(half - 1 - j) * cn + c] * wb + rr * wa;
        }
      }
    });
  }
}

void CBlockProcPSOvp::doneABlock(cv::Mat planes[3]) {
  if (!m_inited || !typeSupported()) throw 0;
  const int ovlpX = writtenX - x;
  if (ovlpX < 0) throw 101;
  const int cw = width < x + blockW ? width - x : blockW;
  const int ch = height < y + blockH ? height - y : blockH;
  const bool is8 = m_in.depth() == CV_8U;
  const float scale = is8 ? 256.0f : 32768.0f;
  const float maxv = is8 ? 255.0f : kMax16;

  if (ovlpX > 0) fadeWeights(weights, ovlpX);
  const float* w = weights;
  const BlockView v = viewOf(planes, planar);
  const int b = border, bx = x;
  cv::Mat& rb = rowBuf;
  // Small blocks are not worth waking a team.
  const bool team =
      m_parallelWriteBack && !omp_in_parallel() && static_cast<long long>(ch) * cw >= kMinParallelPixels;
  // Scale back, cross-fade the horizontal overlap with what the block row has
  // written so far, round and saturate into the row buffer.
#pragma omp parallel if (team) num_threads(m_rowTmpThreads)
  {
    float* t = m_rowTmp.data() + static_cast<size_t>(omp_get_thread_num()) * blockW;
#pragma omp for schedule(static)
    for (int r = 0; r < ch; ++r) {
      const size_t off = static_cast<size_t>(b + r) * v.step + static_cast<size_t>(b) * v.pix;
      for (int k = 0; k < 3; ++k) {
        const float* sk = v.p[k] + off;
        if (v.pix == 1) {
#pragma omp simd
          for (int j = 0; j < cw; ++j) t[j] = sk[j] * scale;
        } else {
          for (int j = 0; j < cw; ++j) t[j] = sk[j * v.pix] * scale;
        }
        if (is8) {
          uint8_t* d = rb.ptr<uint8_t>(r) + 3 * bx + k;
          for (int j = 0; j < ovlpX; ++j) t[j] = static_cast<float>(d[3 * j]) * (1.0f - w[j]) + t[j] * w[j];
#pragma omp simd
          for (int j = 0; j < cw; ++j) t[j] = roundClamp(t[j], maxv);
          for (int j = 0; j < cw; ++j) d[3 * j] = static_cast<uint8_t>(t[j]);
        } else {
          uint16_t* d = rb.ptr<uint16_t>(r) + 3 * bx + k;
          for (int j = 0; j < ovlpX; ++j) t[j] = static_cast<float>(d[3 * j]) * (1.0f - w[j]) + t[j] * w[j];
#pragma omp simd
          for (int j = 0; j < cw; ++j) t[j] = roundClamp(t[j], maxv);
          for (int j = 0; j < cw; ++j) d[3 * j] = static_cast<uint16_t>(t[j]);
        }
      }
    }
  }

  if (x + blockW >= width) {
    // The block row is complete: fade it into the rows the previous block
    // row wrote (truncating), copy the rest.
    const int ovlpY = prevRowEnd - y;
    if (ovlpY < 0) throw 0;
    fadeWeights(weights, ovlpY);
    const bool rowTeam =
        m_parallelWriteBack && !omp_in_parallel() && static_cast<long long>(ch) * width >= kMinParallelPixels;
    if (is8)
      fadeRowsInto<uint8_t>(rb, m_out, y, ch, width * 3, w, ovlpY, rowTeam);
    else
      fadeRowsInto<uint16_t>(rb, m_out, y, ch, width * 3, w, ovlpY, rowTeam);
  }
  writtenX = std::min(width, x + cw);
}
