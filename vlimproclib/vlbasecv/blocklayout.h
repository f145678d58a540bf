// The per-axis block layout shared by the engine's block tilers.
#pragma once

// Lays out blocks along one axis of `size` pixels. inner: the requested block
// size less both margins; overlap: the overlap the caller asks for (it only
// enters through keep = 1 - overlap / inner); align16: round block sizes to
// multiples of 16 (a multiple of 16 still grows by 16).
//
// Sets blockSize (the inner block written back) and step (the distance
// between block positions) and returns the planned block count. More blocks
// than planned can be handed out, because the last block of an axis is
// aligned to the image edge. A fractional block of 0.15 or more counts as one
// more block, and a step that would not overlap is capped at blockSize x
// keep. The float and double steps are part of the rule: they decide block
// counts at the edges of the size ranges.
int blockLayout(bool align16, int size, int inner, int overlap, int& blockSize, int& step);

// The block walk's position, shared by the tilers: the block's top-left
// corner, how far the current block row has been written, and where the
// previous block row ended.
struct BlockWalk {
  int x, y, writtenX, prevRowEnd;
};

// The advance of the position rule: along the block row, then to the next
// block row; the last block of a row and the last row are aligned to the
// right and bottom edges. False (and w unchanged) when no block is left.
bool advanceBlockWalk(BlockWalk& w, int width, int height, int blockW, int blockH, int stepX, int stepY);
