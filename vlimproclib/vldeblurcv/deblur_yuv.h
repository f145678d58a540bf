// Per-block YUV deblur: Y by the hyper-Laplacian deconvolver and the ringing
// limiter, U and V by the quadratic-prior deconvolver (the two jobs run as
// two OpenMP items), then optionally the edge sharpener on Y.
//
// Use (one object per worker; objects share nothing writable):
//   CDeblurYUV d;
//   cv::Size side = d.setBlockSize(imageWidth, imageHeight);   // 256/512/1024 square
//   d.m_deconvY.setup(kernel, centre, side, hlLambda, hlAlpha, true);  // if deblurring
//   d.m_deconvUV.setup(kernel, centre, side, 0.01f);                   // if deblurring
//     (or d.m_deconvUV.setup(d.m_deconvY.kernelSpectrum(), 0.01f), and workers
//      of one call may share that spectrum the same way)
//   d.m_limit.m_imSize = side; d.m_limit.m_steps = 1; ...              // limiter settings
//   d.m_sharpRadius = ...; d.m_sharpAmount = ...; d.m_sharpAmount2 = ...; d.m_sharpThreshold = ...;
//   d.allocate(side);                 // every working image for the block size
//   for each block: d.proc(planes, deblur, sharpen);   // planes: Y, U, V, CV_32FC1, side x side
// proc allocates no image once allocate has run for the planes' size (a
// plane of another size reallocates, once; OpenCV's filters keep their own
// small row buffers). Called outside any active OpenMP region with more than two
// threads (a block alone in its image), it runs the luminance and chroma
// work one after the other, each spread over the whole team. It may be
// called from inside an active outer OpenMP region: its two items and every loop
// below it then run on the calling thread. No OpenCV function that uses
// OpenCV's own thread pool is called. Output bits do not depend on the
// thread count.
#pragma once

#include <opencv2/core.hpp>

#include "vldeblurcv/deconvhl.h"
#include "vldeblurcv/deconvl2.h"
#include "vldeblurcv/sharpenedge.h"
#include "vldeblurcv/sharplimit.h"

// Square FFT block side for an image: max(w, h) <= 256 -> 256, <= 512 -> 512,
// <= 1024 -> 1024, larger -> 512. Writes it into out and returns out.
cv::Size& getFFTSize(cv::Size& out, cv::Size image);

class CDeblurYUV {
 public:
  CDeblurYUV();
  ~CDeblurYUV();
  CDeblurYUV(const CDeblurYUV&) = delete;
  CDeblurYUV& operator=(const CDeblurYUV&) = delete;

  // Stores the square block side for an image of width x height (rule of
  // getFFTSize) and returns it.
  const cv::Size& setBlockSize(int width, int height);

  // Makes m_workY (zeroed), m_workUV, m_savedY and the limiter's and
  // sharpener's working images at size.
  void allocate(cv::Size size);

  // planes: Y, U, V, three CV_32FC1 matrices of one size, changed in place.
  // deblur: Y -> deconvolved and limited, U and V -> deconvolved (the
  // deconvolvers must be set up for the planes' size). sharpen: Y -> edge
  // sharpened with the four m_sharp settings. Both off: planes untouched.
  // Returns 1. Exceptions of the stages (texts, cv::Exception,
  // std::bad_alloc) pass through after both items have finished.
  int proc(cv::Mat planes[3], bool deblur, bool sharpen);

  cv::Size m_block{1024, 1024};  // block width and height
  CDeconvHL m_deconvY;           // deconvolver of Y
  CDeconvL2 m_deconvUV;          // deconvolver of U, then V
  CSharpLimit m_limit;           // ringing limiter of Y
  // The sharpener is rebuilt from the four settings below for every block;
  // keeping the object keeps its working images.
  CSharpenEdge m_sharpen{0.85f, 0.005f};
  float m_sharpRadius = 0.85f;
  float m_sharpAmount = 0.0f;
  float m_sharpAmount2 = 1.0f;
  float m_sharpThreshold = 0.005f;
  cv::Mat m_workY;   // deconvolved Y, later the sharpened Y
  cv::Mat m_workUV;  // deconvolved U, then V
  cv::Mat m_savedY;  // the blurred Y for the limiter
};
