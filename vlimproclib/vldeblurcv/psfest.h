// CPSFEst: least-squares blur kernel from a sharp prediction L and a blurred
// image B over selected pixels, in the derivative domain of Cho and Lee
// ("Fast motion deblurring", SIGGRAPH Asia 2009).
//
// Each selected pixel contributes six linear equations in the n = kRows x
// kCols kernel samples: the intensity, the first differences along x and y,
// the second differences along x and y and the mixed difference of
//   B(i, j) = sum over (r, c) of x(r, c) * L(i + r - anchorY, j + c - anchorX),
// a correlation with the unknown x. The normal equations (sum A'A) x =
// sum A'b get a ridge of count * 255 * lambda on the diagonal and are solved
// by a Cholesky factorisation. solve() returns the kernel turned by 180
// degrees, i.e. the convolution kernel k with B = k * L, which is how every
// deconvolver of the engine applies a kernel.
//
// 8-bit mode (the live one): CV_8UC1 images, all six equations with weight 1,
// rows and columns within kernel size + 2 of the border left out, double
// precision. The sums are formed from the distinct kernel windows that the
// selected pixels' equations share, in per-thread running sums (see
// computeLA8U). All values are small integers, so the sums are exact and do
// not depend on how the work is split among threads.
// Float mode: CV_32FC1 images, weighted equations with wrap-around
// differences, single precision, one thread.
//
// Use: construct, setup, set m_progress (optional), buildNormalEq (once, or
// once per block in float mode), solve, read m_kernel; setup again for the
// next system (the working storage is kept), destroy.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "vldeblurcv/gramupdate.h"

class CProgressRange;

class CPSFEst {
 public:
  CPSFEst() = default;
  ~CPSFEst() = default;
  CPSFEst(const CPSFEst&) = delete;
  CPSFEst& operator=(const CPSFEst&) = delete;

  // kSize, imSize: (columns, rows). anchor: (x, y), the kernel position of
  // the blurred pixel itself. The weights arrive in the order w0, wDx, wDy,
  // wDxx, wDyy, wDxy (used in float mode only). Returns 0. Throws
  // "CPSFEst::setup - kernel size not 1 to 8192 samples" otherwise.
  int setup(cv::Size kSize, cv::Size imSize, cv::Point anchor, float lambda, float w0, float wDx, float wDy,
            float wDxx, float wDyy, float wDxy, bool floatMode);

  // Adds the equations of every pixel where mask != 0. Returns 0.
  int buildNormalEq(const cv::Mat& latent, const cv::Mat& blurred, const cv::Mat& mask);
  // 8-bit accumulation. Throws "CPSFEst::computeLA8U -
  // image/blur/mask.type() != CV_8UC1" for other types, "CPSFEst::computeLA8U
  // - image size differs from setup" for images of another size.
  int computeLA8U(const cv::Mat& latent, const cv::Mat& blurred, const cv::Mat& mask);

  // Adds the ridge to the diagonal (once per accumulation) and solves.
  // Returns m_kernel (kRows x kCols CV_32FC1, convolution orientation). No
  // accumulated pixel gives the zero kernel.
  const cv::Mat& solve();
  const cv::Mat& solveDouble();

  // Float edge prediction (unreferenced by the estimator): Gaussian blur of
  // sigma (when > 0.6, size 2 trunc(2 sigma) + 1), then `passes` rounds of
  // passes-fold 3x3 dilation and erosion over the interior, then each pixel
  // takes the nearer extreme (ties the dilation). in: CV_32FC1. Returns 0.
  int estEdgeIm(const cv::Mat& in, cv::Mat& out, float sigma, int passes);

  bool m_floatMode = true;
  int m_anchor[2] = {0, 0};  // x, y
  int m_imRows = 0, m_imCols = 0;
  float m_lambda = 0.0f;
  float m_w0 = 0, m_wDx = 0, m_wDxx = 0, m_wDy = 0, m_wDyy = 0, m_wDxy = 0;
  int m_kCols = 0, m_kRows = 0;
  int m_n = 0;
  cv::Mat m_kernel;
  int m_count = 0;
  // Sum A'A (lower triangle; the upper stays zero) and sum A'b; entry
  // l = c * kRows + r stands for the correlation sample (r, c).
  Eigen::MatrixXd m_AtA;
  Eigen::VectorXd m_Atb;
  // The solution as solved: correlation orientation, entry l as above.
  Eigen::VectorXd m_solution;
  CProgressRange* m_progress = nullptr;

 private:
  void computeLAFloat(const cv::Mat& latent, const cv::Mat& blurred, const cv::Mat& mask);
  // 8-bit working storage, kept from one accumulation to the next.
  cv::Mat m_sel, m_LTbuf;                    // selected pixels; L transposed, padded
  std::vector<int> m_rowStart, m_h;          // windows per row; their weights h
  std::vector<cv::Point> m_qList;            // the windows
  std::vector<double> m_g;                   // their weights g
  std::vector<std::vector<int16_t>> m_cols;  // per thread: two columns of W and of Y
  std::vector<Eigen::VectorXd> m_sumAtb;     // per thread
  vl::GramBatch m_gram;
  struct OwnSums {  // a thread's batch and sums (n x n, column-major)
    vl::GramBatch gram;
    std::unique_ptr<double[]> C;
    int n = 0;
  };
  std::vector<std::unique_ptr<OwnSums>> m_own;
  Eigen::MatrixXf m_AtAf;
  Eigen::VectorXf m_Atbf;
  cv::Mat m_dil, m_ero;  // edge images of estEdgeIm
};
