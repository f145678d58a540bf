// RGB <-> YUV colour twists on three float planes, in place.
//
// planes[0..2] are CV_32FC1 matrices that share plane 0's size and row step
// (views into a larger image are fine as long as all three have the same
// step). Each pixel's three samples are read before any is written.
//
// plain = false selects the tables with offsets, which keep Y, U and V of
// RGB input in [0, 1] inside [0, 1]; the deblur pipeline uses them. plain =
// true selects the tables without offsets. The forward and inverse tables are
// not exact inverses: a round trip returns each sample within about 5e-5.
// Sizes are not checked; planes that differ from plane 0 are outside the
// contract.
#pragma once

#include <opencv2/core.hpp>

void matRGB2YUV(cv::Mat planes[3], bool plain);
void matYUV2RGB(cv::Mat planes[3], bool plain);
