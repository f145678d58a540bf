// Top/bottom split of one plane into two overlapping halves, and the merge
// that writes processed halves back with a cross-fade in their overlap.
#pragma once

#include <opencv2/core.hpp>

// Sets top to rows [0, h) and bottom to rows [in.rows - h, in.rows) of in,
// h = in.rows / 2 + overlap, and returns h. Both are views sharing in's
// samples. h beyond in.rows is a cv::Exception from the matrix library.
int TBSplit(const cv::Mat& in, cv::Mat& top, cv::Mat& bottom, int overlap);

// Writes top and bottom into out, which already has its final size (O rows).
// With A = top.rows, B = bottom.rows, e = (A + B - O) / 3: out rows up to
// O - B + e come from top, the next A - 2e - (O - B) rows are cross-faded with
// the bottom's weight rising from 1/n to 1, the rest come from bottom.
// Throws the text "TBMerge: not enough overlap" (before writing anything) when
// e <= 0 or fewer than three rows would be cross-faded, and
// "TBMerge: size or type mismatch" when a half has more rows than out, the
// column counts or types of the three images differ or out is not
// single-channel float. top and bottom
// must not share samples with out (the engine merges processed copies).
void TBMerge(const cv::Mat& top, const cv::Mat& bottom, cv::Mat& out);
