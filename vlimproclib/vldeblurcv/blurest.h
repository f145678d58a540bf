// CBlurEst: blind estimation of a blur kernel from an 8-bit blurred image,
// coarse to fine over an image pyramid, in the manner of Cho and Lee ("Fast
// motion deblurring", SIGGRAPH Asia 2009). At every level, three iterations
// of: edge prediction (bilateral filter, then a shock filter), on the first
// iteration a mask of the strongest-detail pixels, a least-squares kernel on
// derivatives (CPSFEst) that is thresholded and normalised, and a latent
// image by hyper-Laplacian deconvolution (Krishnan and Fergus 2009) blended
// into the current one.
//
// Kernels are in convolution orientation, as the engine's deconvolvers and
// acDeblurSharpen apply them.
//
// Use: construct, setup once, estimate once, read m_kPyr[0], destroy.
// Failures are thrown as texts (const char*); OpenCV and allocation failures
// propagate as their exceptions.
#pragma once

#include <memory>
#include <vector>
#include <opencv2/core.hpp>

class CDeconvHL;
class CDeconvL2;
class CProgressRange;
class CPSFEst;

class CBlurEst {
 public:
  static constexpr int kMaxLevels = 8;

  // Throws "CBlurEst::CBlurEst - ippsMalloc_32s failed" when the histogram
  // buffers cannot be allocated.
  CBlurEst();
  ~CBlurEst();
  CBlurEst(const CBlurEst&) = delete;
  CBlurEst& operator=(const CBlurEst&) = delete;

  // imB: CV_8UC1 blurred image; kernel: CV_32FC1 with odd sides, receives
  // the estimate (shared, not copied). progress: the call's range, or null.
  // Builds the pyramids: the kernel radius halves per level while it stays
  // at least 1, until an image side falls below 32 or 8 levels exist.
  // Returns 1. Throws "CBlurEst:setup - imB is wrong type",
  // "CBlurEst:setup - kernel.empty()".
  int setup(const cv::Mat& imB, const cv::Mat& kernel, CProgressRange* progress);
  // Whether an image of `image` can be estimated with a kernel of `kernel`
  // (odd sides): the finest level must keep pixels inside the frame that the
  // mask clears (max(8, kernel side) pixels on each side). On a smaller one
  // every mask pixel is cleared and the estimate is the single sample,
  // whatever the image holds, or a coarser level is smaller than its own
  // frame and the masking fails. An image that keeps them has every coarser
  // level larger than its frame too: each level halves the image and the
  // kernel's radius, and a level below 32 pixels is the coarsest.
  static bool regionFits(cv::Size image, cv::Size kernel);
  // Coarse-to-fine estimation; edge: sigma of the final edge smoothing (0:
  // none). On return m_kPyr[0] is non-negative, sums to 1 and has its
  // centroid on the centre sample (see centreKernel). Returns 1.
  int estimate(float edge);

  // --- Stages ---
  // out: bilateral filter of in (diameter d, reflect-101 border; a copy for
  // d < 1), then shockPasses rounds of a 3x3 shock filter: every interior
  // pixel takes the nearer of its 3x3 maximum and minimum (ties the maximum).
  void estEdge(const cv::Mat& in, cv::Mat& out, int d, float sigmaColor, float sigmaSpace, int shockPasses);
  // mask: the detail |separable median - 3x3 mean| of edges where it reaches
  // the threshold that keeps about countLimit pixels (at least 4), 0
  // elsewhere and within max(8, ksize) pixels of the border.
  void computeMask(const cv::Mat& edges, cv::Mat& mask, int countLimit, int ksize);
  // kernel (odd sides, CV_32FC1) receives the least-squares kernel from the
  // sharp prediction edges and blurred over mask, thresholded at 5% of its
  // peak and normalised; a kernel without a positive sample becomes the
  // centred single sample. Returns 1. Throws "CBlurEst::estKernel -
  // kernel.size() is not odd".
  int estKernel(const cv::Mat& edges, const cv::Mat& mask, const cv::Mat& blurred, cv::Mat& kernel);
  // out: blurred deconvolved with kernel in FFT blocks (type 2 hyper-
  // Laplacian, type 1 quadratic prior); any other type copies blurred.
  void deconvLatent(int type, const cv::Mat& blurred, const cv::Mat& kernel, cv::Mat& out);
  // Thresholds kernel at m_kThresh of its peak, lowers the survivors by half
  // the threshold and normalises them (the centred single sample when
  // nothing positive is left).
  void thresholdKernel(cv::Mat& kernel) const;
  // Moves kernel (non-negative, summing to 1) so that its centroid sits on
  // the centre sample: every sample moves by the centroid's offset, split
  // linearly among the samples around its new place (whole-sample offsets
  // move it unchanged). The samples stay non-negative and sum to 1; a share
  // that would leave the frame stays on its edge, which leaves the centroid
  // short of the centre by as much. A kernel without positive sum is left
  // as it is.
  void centreKernel(cv::Mat& kernel) const;
  // Final edge smoothing of the interior of C (all but a 2-pixel frame) by
  // the 5-tap integer Gaussian of sigma, row pass into A's interior, column
  // pass back into C, each rounded to nearest.
  void smoothEdges(cv::Mat& C, cv::Mat& A, float sigma);

  // --- Variants that the estimation does not use ---
  // One finer level (lvl < m_pyrLvls) with its own schedule, into
  // m_imPyr[lvl] and m_kPyr[lvl]. Throws "CBlurEst::estimateLvl - lvl>=
  // m_pyrLvls".
  int estimateLvl(int lvl);
  // One level of estimate() without beginning a progress range.
  int estimateOneLevel(int lvl);
  // Two iterations on the coarsest level only.
  int estimateCoarsest();
  // First-iteration parameters of estimate() for a level.
  void getLevelParams(int lvl, int* iterations, int* diameter, float* colourSigma, float* spaceSigma,
                      int* shockPasses) const;
  // Block-wise kernel estimate: three single-channel tilers walk blurred,
  // edges and maskImage in lockstep (512 blocks) and the float-mode solver
  // accumulates each block's equations. Returns 0. Throws
  // "CBlurEst::estKernel - blk mismatch", "CBlurEst::estKernel -
  // kernel.size() is not odd".
  int estKernelBlockwise(const cv::Mat& edges, const cv::Mat& maskImage, const cv::Mat& blurred,
                         cv::Mat& kernel);

  int m_pyrLvls = 0;
  cv::Mat m_imPyr[kMaxLevels];
  cv::Mat m_kPyr[kMaxLevels];
  int m_iters[kMaxLevels] = {};
  float m_lambda = 0.001f;
  float m_w0 = 0.0f;
  float m_w1 = 1.0f;
  float m_w2 = 1.0f;
  float m_sigmaRate = 1.0f;
  float m_edge = 0.0f;
  int m_maskFactor = 2000;
  float m_kThresh = 0.05f;
  int* m_hist = nullptr;
  int* m_histLevels = nullptr;
  float m_l2Lambda = 0.01f;
  CProgressRange* m_progress = nullptr;

 private:
  void runLevel(int j);
  // The kernel solver of estKernel, kept with its working storage.
  std::unique_ptr<CPSFEst> m_psf;
  // The latent image's deconvolvers, one per worker, kept with their work
  // planes.
  std::vector<std::unique_ptr<CDeconvHL>> m_hl;
  std::vector<std::unique_ptr<CDeconvL2>> m_l2;
  std::vector<cv::Mat> m_latentBlocks;  // their planes
  int thresholdBin(int countLimit, int defaultBin) const;
  void step();
};
