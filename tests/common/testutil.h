// Helpers shared by the engine tests: test photographs, quality measures and
// independent reference operations.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>

namespace vltest {

// Full path of a file under tests/data (from VL_TEST_DATA, set by CTest).
std::string dataPath(const std::string& name);

// Reads a binary PPM (P6, maxval 255) as CV_8UC3 in R, G, B order. Throws
// std::runtime_error on a missing or malformed file.
cv::Mat loadPPM(const std::string& path);

// R, G, B planes of an 8-bit RGB image as CV_32FC1 in [0,1] (value / 255).
void splitFloat(const cv::Mat& rgb8, cv::Mat planes[3]);

// Peak signal-to-noise ratio in dB of two same-size float images with peak
// 1.0, over the rectangle roi (whole image when roi is empty). Infinity for
// identical inputs.
double psnr(const cv::Mat& a, const cv::Mat& b, cv::Rect roi = cv::Rect());

// Largest absolute difference of two same-size images.
double maxAbsDiff(const cv::Mat& a, const cv::Mat& b);

// Direct circular 2-D convolution in double precision of a CV_32FC1 or
// CV_64FC1 image with a kernel whose centre is (cx, cy): out(x,y) =
// sum k(i,j) * in(x - (i - cx), y - (j - cy)), indices taken modulo the size.
cv::Mat circularConvolve(const cv::Mat& in, const cv::Mat& kernel, int cx, int cy);

// Adds zero-mean Gaussian noise of the given standard deviation with a fixed
// seed (reproducible across runs).
void addNoise(cv::Mat& img, double sigma, uint64_t seed = 12345);

// The name of a kernel level of the normal-equation update (vl::gramSimdLevel):
// 3 "avx512vnni", 2 "avxvnni", 1 "avx2", 0 "portable".
std::string gramLevelName(int level);
// Empty when this processor runs the kernel of that level; otherwise why a
// case of the level cannot run here, naming the level that would run in its
// place (a case that let it run would pass under the wrong name).
std::string gramLevelMissing(int level);

}  // namespace vltest
