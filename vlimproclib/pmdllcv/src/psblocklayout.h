// Block-layout rules for tiling one image axis, two rounding functions and a
// memory probe for float three-channel containers.
#pragma once

// v when v is a multiple of 16, else the next multiple of 16 above v.
int roundUp16(int v);
// v when v is even, else v + 1.
int roundUpEven(int v);

// The aligned tiling rule with keep = 1 - overlapFraction: sizes below
// 1.5 x inner take one block of roundUp16(size); sizes below 3 x inner x keep
// two blocks; otherwise blocks of roundUp16(inner) spread evenly, a fraction
// of 0.15 block or more counting as one more. Returns the block count and sets
// block and step.
int layoutAligned(int size, int inner, float overlapFraction, int& block, int& step);
// Blocks whose step divides the axis evenly: sizes below 1.25 x block take one
// block of size; below 2.5 x block two blocks; otherwise the nearest count of
// (block - overlap) steps. blockOut = roundUpEven(overlap + step). The caller
// passes block > overlap. Returns the block count.
int layoutEven(int size, int block, int overlap, int& blockOut, int& step);

// 1 when min(count, 8) IMG3<float> containers of width x height can all be
// made (they are made one after the other, then released). A container that
// cannot be made throws its error 102 after the earlier ones are released.
int canAllocImg3(int width, int height, int count);
