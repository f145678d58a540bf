// CBlockProcPS: walks an interleaved RGB host buffer (CV_8UC3 or CV_16UC3) in
// overlapping blocks without margins and hands each block out as float data
// scaled to about [0, 1] (x 2^-8 or x 2^-15); a block reaching past the right
// or bottom edge repeats the last image column or row there. The write-back
// cross-fades the overlaps with S-shaped weights: fixed ones for overlaps of
// one to three lines, otherwise the normalised running sum of a Blackman
// window with parameter winAlpha (-0.05).
//
// Calling protocol: construct, init, read nBlocksX x nBlocksY (the planned
// count; one more block per axis can be handed out), then loop getNextBlock /
// process in place / doneABlock until getNextBlock returns null. in and out
// are distinct images of the same size and type; both stay alive and
// unchanged in size until the tiler is destroyed. Failures are thrown as plain
// integers: 102 for an image without rows or columns (first getNextBlock), 0
// for init arguments that break its contract, a broken protocol (doneABlock
// without its getNextBlock) or a foreign input type at write-back. Results are written to out saturated at
// 255 or 32768 (host white).
#pragma once

#include <opencv2/core.hpp>
#include <vector>

class CBlockProcPS {
 public:
  explicit CBlockProcPS(bool planar);
  CBlockProcPS(const CBlockProcPS&) = delete;
  CBlockProcPS& operator=(const CBlockProcPS&) = delete;

  // Lays out blkW x blkH blocks overlapping by the fraction overlap (0.1 is 10
  // %) and makes the buffers. Returns 1. Throws 0 when out differs from in in
  // size or type, a block side is below 1, or overlap is outside [0, 1) or
  // leaves no forward step.
  int init(const cv::Mat& in, cv::Mat& out, bool align16, int blkW, int blkH, float overlap);
  // Moves to the next position and fills the block; returns &block[0], or
  // null when no block is left or the input type is neither CV_8UC3 nor
  // CV_16UC3.
  cv::Mat* getNextBlock();
  // Writes the processed block back.
  void doneABlock();

  // The per-axis layout rule of the overlapping tiler with keep = 1 -
  // overlap: returns the count, sets blockSize and step.
  static int calcBlockLayout(bool align16, int size, int blk, float overlap, int& blockSize, int& step);
  // The advance of getNextBlock alone: 1 when it moved, 0 when no block is left.
  int moveToNextBlock();
  // Edge replication of a CV_32FC1 / CV_32FC3 Mat into its outer lines.
  static int imageExtendBorder(cv::Mat& inOut, int left, int top, int right, int bottom);
  // Blend weights of the new content for an overlap of n lines (n >= 1; n = 0
  // gives the single weight 1).
  static std::vector<float> blendWeights(int n, float alpha);

  float winAlpha;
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

 private:
  bool typeSupported() const { return m_in.type() == CV_8UC3 || m_in.type() == CV_16UC3; }
  bool convertBlkDupBorder();
  bool m_inited = false;
};
