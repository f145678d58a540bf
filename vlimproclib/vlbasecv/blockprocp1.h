// CBlockProcP1: walks a single-channel image (CV_8UC1 or CV_16SC1) in
// overlapping blocks and hands each block out as one CV_32FC1 Mat with a
// margin of `border` pixels on every side: 8-bit samples scaled by 1/255 to
// [0, 1], 16-bit samples by 1/32767 to about [-1, 1]. The margin holds the
// neighbouring pixels inside the image and replicated edge pixels outside;
// in mode 1 its outer lines are blended into a wrap-around blur so that
// opposite block edges meet without a jump. After the caller has processed
// the block in place, doneABlock writes its inner part back (x 255 or
// x 32767, rounded to nearest with ties to even and saturated), cross-fading
// linearly with what the earlier blocks wrote.
//
// The output may be empty: the tiler then only walks, and its position still
// advances exactly as with an output, so several instances over images of one
// size can be advanced in lockstep.
//
// Calling protocol: construct, init, read nBlocksX x nBlocksY (the planned
// count; one more block per axis can be handed out), then loop getNextBlock /
// process in place / doneABlock until getNextBlock returns null. Failures are
// thrown as texts (const char*) naming the operation and the condition.
#pragma once

#include <opencv2/core.hpp>

class CBlockProcP1 {
 public:
  CBlockProcP1() = default;
  ~CBlockProcP1();
  CBlockProcP1(const CBlockProcP1&) = delete;
  CBlockProcP1& operator=(const CBlockProcP1&) = delete;

  // in: CV_8UC1 or CV_16SC1, shared (not copied) until the tiler is
  // destroyed. out: empty, or of in's size and type, shared likewise.
  // blkW x blkH: the handed-out block size including both margins (with
  // align16 false); both must exceed 2 x border. Returns 1.
  // Throws "CBlockProcP1::init - m_in.type() != CV_8UC1 && m_in.type() !=
  // CV_16SC1", "CBlockProcP1::init - in and out is not the same size and out
  // is not empty", "CBlockProcP1::init - in and out is not the same type and
  // out is not empty", "CBlockProcP1::init - block not larger than twice the
  // border" (also for a negative border), "CBlockProcP1::init - overlap
  // leaves no forward step".
  int init(const cv::Mat& in, cv::Mat& out, int blkW, int blkH, bool align16, int overlap, int border,
           int mode);

  // Moves to the next position and fills `block`; returns &block, or null
  // when no block is left. Throws "CBlockProcP1::convertBlkDupBorder -
  // roiSize < 1" for an image without columns or rows.
  cv::Mat* getNextBlock();
  // getNextBlock without the fill, for a caller that overwrites all of
  // `block` before doneABlock.
  cv::Mat* getNextBlockToOverwrite();
  // Writes `block` back at the current position (nothing when out is
  // empty). Throws "CBlockProcP1::doneABlock - ovlpX < 0" or "... - ovlpY <
  // 0" when the protocol was broken (getNextBlock twice in a row).
  void doneABlock();

  // The block fill at the current position. Returns 1.
  int convertBlkDupBorder();
  // Replicates the readable part of a CV_32FC1 Mat into its outer
  // left/top/right/bottom lines (rows first, then columns). Returns 1.
  // Throws "CBlockProcP1::imageExtendBorder - inOut.type()!=CV_32FC1".
  static int imageExtendBorder(cv::Mat& inOut, int left, int top, int right, int bottom);
  // Per-axis layout rule (shared with the host-buffer tilers): returns the
  // block count and sets blockSize and step.
  static int calcBlockLayout(bool align16, int size, int inner, int overlap, int& blockSize, int& step);
  // The advance of getNextBlock alone: 1 when it moved, 0 when no block is
  // left.
  int moveToNextBlock();

  // State, readable by callers (nBlocksX, nBlocksY for progress accounting).
  int border = 0;
  int mode = 0;
  cv::Mat m_in, m_out;
  int width = 0, height = 0;
  cv::Mat block;
  cv::Mat rowBuf;
  int blockW = 0, blockH = 0;
  int stepX = 0, stepY = 0;
  int nBlocksX = 0, nBlocksY = 0;
  int x = 0, y = 0;
  int writtenX = 0;
  int prevRowEnd = 0;
  float* weights = nullptr;

 private:
  // Mode 1: blends the outer margin lines into a Gaussian blur of the
  // block's wrap-around, rows first, then columns.
  void smoothBlockBorder();
  cv::Mat m_strip, m_blurred;  // smoothing scratch, reused from block to block
};
