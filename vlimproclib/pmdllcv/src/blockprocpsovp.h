// CBlockProcPSOvp: walks an interleaved RGB host buffer (CV_8UC3 or
// CV_16UC3) in overlapping blocks, hands each block out as float data scaled
// to about [0, 1] with a margin of `border` pixels on every side (neighbour
// pixels inside the image, replicated edge pixels outside, in mode 1 with the
// outer margin blended into a wrap-around blur so that opposite block edges
// meet), and writes the processed inner part back, cross-fading linearly with
// the blocks already written.
//
// Calling protocol: construct, init, read nBlocksX x nBlocksY (the planned
// count; up to one more block per axis can be handed out), then loop
// getNextBlock / process in place / doneABlock until getNextBlock returns
// null. Failures are thrown as plain integers: 102 empty block, 101 broken
// protocol (negative horizontal overlap), 0 broken protocol at a row end,
// foreign input type at write-back, or init arguments that break its
// contract.
//
// For concurrent processing the same walk is available in pieces:
// plannedPositions() lists every block position in protocol order,
// fillBlock() fills caller-owned block planes for any position and may run on
// several threads at once (it only reads the input), and on the caller's
// thread nextPosition() / doneABlock(planes) advance and write back in order.
// Both ways write identical output.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

class CBlockProcPSOvp {
 public:
  struct Pos {
    int x;
    int y;
  };

  // Working storage of the margin smoothing; one per thread that fills
  // blocks. Grown on first use, then reused.
  struct Scratch {
    std::vector<float> strip, blurred, line, out;
    std::vector<int> idx;
    std::vector<int> idx2;                 // reflected columns of the side strip
    std::vector<std::vector<float>> pads;  // one padded row per thread
  };

  explicit CBlockProcPSOvp(bool planar);
  ~CBlockProcPSOvp();
  CBlockProcPSOvp(const CBlockProcPSOvp&) = delete;
  CBlockProcPSOvp& operator=(const CBlockProcPSOvp&) = delete;

  // Sets up layout and buffers; blkW x blkH is the handed-out block size
  // including both margins (align16 false). Returns 1. Throws 0 when out
  // differs from in in size or type, border is negative, a requested side is
  // not larger than 2 x border, or the overlap leaves no forward step.
  int init(const cv::Mat& in, cv::Mat& out, int blkW, int blkH, bool align16, int overlap, int border,
           int mode);

  // Moves to the next position and fills the tiler's own block; returns
  // &block[0], or null when no block is left or the input type is neither
  // CV_8UC3 nor CV_16UC3. Throws 102 for an empty image.
  cv::Mat* getNextBlock();
  // Writes the tiler's own block back at the current position.
  void doneABlock();

  // --- The same walk in pieces (see the file comment). ---
  // getNextBlock without the fill: true when a block is at (x, y).
  bool nextPosition();
  // Every position that the protocol hands out from now on, in order; the
  // first entry is the position the next nextPosition()/getNextBlock() takes.
  std::vector<Pos> plannedPositions() const;
  // Creates block Mats of the handed-out size and type (three planes when
  // planar, else one three-channel Mat).
  void allocBlock(cv::Mat planes[3]) const;
  // Fills planes (from allocBlock) with the block at (bx, by). Reads only the
  // input image: safe to call from several threads with distinct planes and
  // scratch. Throws 102 when the window holds no image pixel.
  void fillBlock(int bx, int by, cv::Mat planes[3], Scratch& scratch) const;
  // Writes planes back as the block at the current position; planes are only
  // read.
  void doneABlock(cv::Mat planes[3]);
  // Whether the write-back row loops may start an OpenMP team (default yes);
  // off when other threads keep the cores busy meanwhile.
  void setParallelWriteBack(bool on) { m_parallelWriteBack = on; }

  // Per-axis layout rule: returns the block count and sets blockSize and step.
  static int calcBlockLayout(bool align16, int size, int inner, int overlap, int& blockSize, int& step);
  // The advance of getNextBlock alone: 1 when it moved, 0 when no block is left.
  int moveToNextBlock();
  // Replicates the readable part of a CV_32FC1/CV_32FC3 Mat into its outer
  // left/top/right/bottom lines (rows first, then columns).
  static void imageExtendBorder(cv::Mat& inOut, int left, int top, int right, int bottom);
  // Mode 1 margin smoothing of one block Mat (CV_32FC1 or CV_32FC3).
  void smoothBlockBorder(cv::Mat& inOut, Scratch& scratch) const;

  // State, readable by callers (nBlocksX, nBlocksY for progress accounting).
  int border = 0;
  int mode = 0;
  cv::Mat m_in, m_out;
  int width = 0, height = 0;
  bool planar;
  cv::Mat block[3];
  cv::Mat rowBuf;
  int blockW = 0, blockH = 0;
  int stepX = 0, stepY = 0;
  int nBlocksX = 0, nBlocksY = 0;
  int x = 0, y = 0;
  int writtenX = 0;
  int prevRowEnd = 0;
  float* weights = nullptr;

 private:
  bool typeSupported() const;
  void convertBlkDupBorder(int bx, int by, cv::Mat planes[3], Scratch& scratch) const;
  // The steps of the border fill, each either on the calling thread or
  // (team) as worksharing loops that every thread of the enclosing team
  // reaches. prepareScratch sizes the scratch for an H x W x cn block and
  // `threads` threads before any of them runs.
  static void extendBorder(cv::Mat& m, int left, int top, int right, int bottom, bool team);
  void prepareScratch(Scratch& s, int H, int W, int cn, int threads) const;
  void smoothBorder(cv::Mat& m, Scratch& s, bool team) const;
  Scratch m_scratch;
  std::vector<float> m_gauss;  // margin blur kernel, built by init
  std::vector<float> m_ramp;   // margin blend ramp, built by init
  bool m_inited = false;
  bool m_parallelWriteBack = true;
  std::vector<float> m_rowTmp;  // write-back rows, blockW floats per thread
  int m_rowTmpThreads = 1;
};
