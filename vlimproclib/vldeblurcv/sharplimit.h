// Ringing limiter: pulls a deconvolved luminance plane back toward local
// min/max envelopes built from itself and from the blurred plane it came
// from (overshoot control by local extremum constraints).
//
// Envelopes are computed on 8-bit copies (value * 255, rounded half to even,
// saturated): near = cross median of the deconvolved plane followed by
// m_steps passes of 3x3 max / min; far = the blurred plane after m_radius
// passes of 3x3 max / min, i.e. a (2 m_radius + 1)^2 window. Every pass
// filters the interior only; the 1-pixel frame keeps its unfiltered bytes.
// With I = max(far max, near max) and G = min(far min, near min) (bytes / 255)
// each deconvolved value F becomes
//   F < G: (F - G) * m_slope + G;   F > I: (F - I) * m_slope + I;
//   then max(m_loScale * G, min(m_hiScale * I, F)).
//
// The owner writes the six settings before proc. The working matrices keep
// their storage between calls; allocate() makes them for a size up front.
#pragma once

#include <opencv2/core.hpp>

class CSharpLimit {
 public:
  CSharpLimit();
  virtual ~CSharpLimit();

  // Makes the six working matrices at size so that proc allocates nothing.
  void allocate(cv::Size size);

  // blurred, deconvolved and out are CV_32FC1 of size m_imSize; out may be
  // either input. When m_imSize is empty or m_slope >= 0.99, deconvolved is
  // copied into out unchanged. Throws the texts
  // "CSharpLimit::Proc - imBlur.type() != 32FC1" and
  // "CSharpLimit::Proc - imBlur.size() != m_imSize" (both about deconvolved),
  // and "CSharpLimit::Proc - blurred size or type mismatch".
  void proc(const cv::Mat& blurred, const cv::Mat& deconvolved, cv::Mat& out);

  cv::Size m_imSize{0, 0};  // the only accepted size
  int m_steps = 1;          // near envelope passes
  int m_radius = 1;         // >= 2: 5x5 cross median; also the far passes
  float m_hiScale = 1.0f;   // factor on the upper envelope for the final clamp
  float m_loScale = 1.0f;   // factor on the lower envelope for the final clamp
  float m_slope = 1.0f;     // slope kept outside the envelopes; >= 0.99 is off

  cv::Mat m_nearMax, m_nearMin, m_farMax, m_farMin;  // CV_8UC1 envelopes
  cv::Mat m_work8;                                   // 8-bit working copy
  cv::Mat m_median8;                                 // its cross median
  cv::Mat m_rowExt8;                                 // horizontal extremes, scratch
};
