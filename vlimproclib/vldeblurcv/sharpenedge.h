// Edge sharpener: unsharp masking whose gain adapts to the local edge
// structure,
//   out = base + detail * (m_amount2 + m_amount * dist / (R + m_threshold)),
// base = 7-tap Gaussian of sigma (only when sigma > 0.4, else base = in),
// detail = in - base, dist = distance to the nearer of the 3x3 max and min,
// R = 3x3 range (max - min) smoothed by a 7-tap Gaussian of 2 sigma. The gain
// is smallest at local extrema (exactly m_amount2 there), which keeps halos
// small. The 3-pixel frame of the output equals the input.
//
// The smoothed range is computed over the whole plane with a replicated
// border, so it is defined (>= 0) everywhere and out is never read before it
// is written: a NaN-filled or uninitialised out gives a finite result.
#pragma once

#include <opencv2/core.hpp>

class CSharpenEdge {
 public:
  // A threshold below 0.00001 is stored as 0.00001.
  CSharpenEdge(float sigma, float threshold);
  virtual ~CSharpenEdge();

  // Sets sigma and threshold as the constructor does and the strengths back
  // to their defaults, keeping the working matrices: a reused object behaves
  // like a freshly built one.
  void configure(float sigma, float threshold);
  // Makes the working matrices at size so that Proc allocates nothing.
  void allocate(cv::Size size);

  // in: CV_32FC1. out: made CV_32FC1 of in's size (no-op when it already is);
  // it must not share samples with in. Returns 1. Throws the text
  // "CSharpenEdge::Proc - in.type() != 32FC1" and, when out is in itself,
  // "CSharpenEdge::Proc - out aliases in".
  int Proc(const cv::Mat& in, cv::Mat& out);

  float m_sigma;
  float m_threshold;
  float m_amount = 0.0f;        // adaptive part of the gain
  float m_gainLimit = 1000.0f;  // applied only when below 99
  float m_amount2 = 1.0f;       // constant part of the gain
  int m_cols = 0, m_rows = 0;   // size of the last input
  cv::Mat m_low;                // 3x3 minimum, then the base
  cv::Mat m_high;               // 3x3 maximum
  cv::Mat m_gain;               // range, then normalised nearer distance
};
