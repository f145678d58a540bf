/*
 * Converts float RGB plane triples to luminance, YUV and HLS. Luminance is a per-pixel weighted
 * sum over region rows. YUV wraps the planes' full buffers as cv::Mat headers and passes them to
 * the colour-twist routines. HLS merges the planes into one three-channel OpenCV image, converts
 * it with cvtColor and splits the channels back into each plane's region.
 */
#include "vlutils/vlbasecolor.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "vlbasecv/colortwist.h"

namespace {

cv::Mat roiMat(GIMG<float>& p) { return cv::Mat(p.roiHeight, p.roiWidth, CV_32FC1, p.roi, p.step); }
cv::Mat fullMat(GIMG<float>& p) { return cv::Mat(p.height, p.width, CV_32FC1, p.data, p.step); }

// Interleaves the three planes over plane 0's full size.
cv::Mat interleave(GIMG<float>* planes[3]) {
  const cv::Size size(planes[0]->width, planes[0]->height);
  cv::Mat ch[3];
  // Each plane's full buffer is cropped to plane 0's width and height, so cv::merge gets three
  // channels of one size.
  for (int k = 0; k < 3; ++k) ch[k] = fullMat(*planes[k])(cv::Rect(cv::Point(), size));
  cv::Mat out;
  cv::merge(ch, 3, out);
  return out;
}

void splitBack(const cv::Mat& img, GIMG<float>* planes[3]) {
  for (int k = 0; k < 3; ++k) {
    cv::Mat dst = roiMat(*planes[k]);
    // Only the top-left part of the interleaved image that matches the destination region's size
    // is extracted.
    cv::extractChannel(img(cv::Rect(0, 0, dst.cols, dst.rows)), dst, k);
  }
}

}  // namespace

void imgLuminance(GIMG<float>& r, GIMG<float>& g, GIMG<float>& b, GIMG<float>& out) {
  const int w = out.roiWidth, h = out.roiHeight;
  for (int y = 0; y < h; ++y) {
    auto row = [y](GIMG<float>& p) {
      return reinterpret_cast<float*>(reinterpret_cast<char*>(p.roi) + static_cast<ptrdiff_t>(y) * p.step);
    };
    const float *pr = row(r), *pg = row(g), *pb = row(b);
    float* d = row(out);
    // For example, r 1, g 0.5 and b 0 give 0.299 + 0.2935 = 0.5925.
    for (int x = 0; x < w; ++x) {
      d[x] = pr[x] * 0.299f;
      d[x] += pg[x] * 0.587f;
      d[x] += pb[x] * 0.114f;
    }
  }
}

void imgLuminance(PlaneSet& rgb, GIMG<float>& out) { imgLuminance(*rgb.p0, *rgb.p1, *rgb.p2, out); }

namespace {

// The twist takes its size and step from plane 0 for all three planes.
void planeMats(PlaneSet& s, cv::Mat m[3]) {
  GIMG<float>* p[3] = {s.p0, s.p1, s.p2};
  // All three headers take plane 0's height, width and step; only the data pointer differs.
  for (int k = 0; k < 3; ++k) m[k] = cv::Mat(s.p0->height, s.p0->width, CV_32FC1, p[k]->data, s.p0->step);
}

}  // namespace

int imgRGB2YUV(PlaneSet& planes, bool plain) {
  cv::Mat m[3];
  planeMats(planes, m);
  matRGB2YUV(m, plain);
  return 1;
}

int imgYUV2RGB(PlaneSet& planes, bool plain) {
  cv::Mat m[3];
  planeMats(planes, m);
  matYUV2RGB(m, plain);
  return 1;
}

// OpenCV's float hue runs over degrees 0..360; the planes keep a fraction of
// the turn so that all three stay in [0, 1].
int imgRGB2HLS(GIMG<float>* planes[3]) {
  cv::Mat img = interleave(planes);
  cv::cvtColor(img, img, cv::COLOR_RGB2HLS);
  // A hue of 180 degrees becomes 0.5.
  cv::multiply(img, cv::Scalar(1.0 / 360.0, 1.0, 1.0), img);
  splitBack(img, planes);
  return 1;
}

int imgHLS2RGB(GIMG<float>* planes[3]) {
  cv::Mat img = interleave(planes);
  cv::Mat flat = img.reshape(1);
  // flat is a one-channel view of the same data, so the clamp limits H, L and S in place before H
  // is scaled back to degrees (0.5 becomes 180).
  cv::min(flat, 1.0, flat);
  cv::max(flat, 0.0, flat);
  cv::multiply(img, cv::Scalar(360.0, 1.0, 1.0), img);
  cv::cvtColor(img, img, cv::COLOR_HLS2RGB);
  splitBack(img, planes);
  return 1;
}
