// Point-spread functions of the three blur models: Gaussian, out-of-focus
// disk and straight motion. Each generator returns a new CV_32FC1 matrix
// (row 0 at the top) whose samples sum to 1 within single-precision rounding.
//
// The float/double steps of each construction are fixed (see kernels.cpp):
// the engine must be built without FMA contraction for the samples to be
// reproducible.
#pragma once

#include <opencv2/core.hpp>

// size x size samples of exp(-(dx^2 + dy^2) / (2 sigma^2)) around the centre
// ((size - 1) / 2, (size - 1) / 2), normalised. size >= 1. A sigma that is not
// positive gives a single 1 at the centre sample ((size - 1) / 2 rounded
// down) instead of 0/0 samples.
cv::Mat createGaussianKernel(int size, float sigma);

// A disc of the given radius, each sample weighted by the share of its unit
// square inside the circle: (2c+1) x (2c+1) with c = trunc((1 + radius) - 0.5)
// (radius 1.5 already gives 5 x 5). A radius that is not positive gives the
// 1 x 1 kernel {1}.
cv::Mat createDiskKernel(float radius);

// A line segment one pixel wide with rounded ends, of the given length
// (lengths below 1 act as 1), at `angle` degrees counter-clockwise from the
// horizontal through the centre sample. The angle is used modulo 180. Size
// (2 sy + 1) rows x (2 |sx| + 1) columns. Point-symmetric about the centre.
// Length and angle must be finite.
cv::Mat createMotionKernel(float length, float angle);

// Rows and columns that createDiskKernel / createMotionKernel would return,
// computed without allocating and in double precision, so that callers can
// refuse absurd arguments before anything is built.
cv::Size2d diskKernelDims(float radius);
cv::Size2d motionKernelDims(float length, float angle);
