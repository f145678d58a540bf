// CBlurEst: the pyramid, the coarse-to-fine schedule and its progress
// accounting, and the variants of the schedule.
#include "vldeblurcv/blurest.h"

#include <algorithm>
#include <new>
#include <opencv2/imgproc.hpp>

#include "vlbasecv/blockprocp1.h"
#include "vlbasecv/enhance.h"
#include "vlbasecv/progressrange.h"
#include "vldeblurcv/deconvhl.h"
#include "vldeblurcv/deconvl2.h"
#include "vldeblurcv/psfest.h"

namespace {
// estKernelBlockwise clears and fills only the first 257 bins, indexed by 8-bit mask values.
constexpr int kHistSize = 260;
// Passes per level in runLevel and estimateLvl; estimate's progress share for a level counts three
// steps per pass.
constexpr int kIterations = 3;
}  // namespace

CBlurEst::CBlurEst() {
  // Nothrow allocation turns a failure into the class's text exception; both arrays are released
  // first, and delete[] of a null pointer does nothing.
  m_hist = new (std::nothrow) int[kHistSize];
  m_histLevels = new (std::nothrow) int[kHistSize];
  if (!m_hist || !m_histLevels) {
    delete[] m_hist;
    delete[] m_histLevels;
    throw "CBlurEst::CBlurEst - ippsMalloc_32s failed";
  }
}

CBlurEst::~CBlurEst() {
  delete[] m_hist;
  delete[] m_histLevels;
}

void CBlurEst::step() {
  if (m_progress) m_progress->step();
}

int CBlurEst::setup(const cv::Mat& imB, const cv::Mat& kernel, CProgressRange* progress) {
  m_progress = progress;
  if (imB.type() != CV_8UC1) throw "CBlurEst:setup - imB is wrong type";
  if (kernel.empty()) throw "CBlurEst:setup - kernel.empty()";
  m_imPyr[0] = imB;
  m_kPyr[0] = kernel;
  const int s = std::max(kernel.rows, kernel.cols);
  int n = 0;
  // Kernels of 3 x 3 or smaller build no pyramid: m_pyrLvls stays 0 and only level 0 is estimated.
  if (s > 3) {
    // The kernel radius halves per level. The size test follows the new
    // level, so the coarsest image can be 16 pixels on a side; the arrays
    // hold 8 levels.
    for (int c = ((s - 1) / 2) / 2; c > 0 && n + 1 < kMaxLevels; c /= 2) {
      // For a 31 x 31 kernel, c runs 7, 3, 1, giving levels 1..3 with kernels 15, 7 and 3, unless
      // an image falls below 32 pixels first.
      cv::pyrDown(m_imPyr[n], m_imPyr[n + 1]);
      // Coarser kernels are only allocated here; nothing in setup fills their samples.
      m_kPyr[n + 1].create(2 * c + 1, 2 * c + 1, CV_32FC1);
      ++n;
      if (m_imPyr[n].cols < 32 || m_imPyr[n].rows < 32) break;
    }
  }
  m_pyrLvls = n;
  for (int j = 0; j <= m_pyrLvls; ++j) m_iters[j] = kIterations;
  return 1;
}

bool CBlurEst::regionFits(cv::Size image, cv::Size kernel) {
  // For a 31 x 25 kernel the frame is 31, so each side of the image must exceed 62 pixels.
  const long long frame = std::max(8, std::max(kernel.width, kernel.height));  // as computeMask clears it
  return image.width > 2 * frame && image.height > 2 * frame;
}

void CBlurEst::getLevelParams(int lvl, int* iterations, int* diameter, float* colourSigma, float* spaceSigma,
                              int* shockPasses) const {
  // At level 0 with a 15 x 15 kernel: r = 7, colourSigma = 80 and spaceSigma = 6.3 (if coarser
  // levels exist); at level 3 colourSigma = 20.
  const int s = std::max(m_kPyr[lvl].rows, m_kPyr[lvl].cols);
  const int r = (s - 1) / 2;
  *iterations = kIterations;
  *diameter = 5;
  *colourSigma = std::max(5.0f, 80.0f / static_cast<float>(lvl + 1));
  *spaceSigma = (lvl < m_pyrLvls && r > 1) ? 0.9f * static_cast<float>(r) : 1.0f;
  *shockPasses = 1;
}

int CBlurEst::estimate(float edge) {
  m_edge = edge;
  const int L = m_pyrLvls;
  // The finest level gets the largest share: 1/(j+1)^2, normalised.
  float w[kMaxLevels];
  float sum = 0.0f;
  for (int j = 0; j <= L; ++j) {
    // With L = 2 the weights are 1, 0.25 and 0.111, summing to 1.361, so level 0 gets about 73% of
    // the span.
    w[j] = 1.0f / static_cast<float>((j + 1) * (j + 1));
    sum += w[j];
  }
  // Coarse to fine: each runLevel starts from the latent image the previous one left in the
  // coarser level.
  for (int j = L; j >= 0; --j) {
    if (m_progress) m_progress->begin(w[j] / sum, 3 * m_iters[j]);
    runLevel(j);
  }
  centreKernel(m_kPyr[0]);
  return 1;
}

int CBlurEst::estimateOneLevel(int lvl) {
  runLevel(lvl);
  return 1;
}

void CBlurEst::runLevel(int j) {
  const int L = m_pyrLvls;
  const cv::Size size = m_imPyr[j].size();
  cv::Mat A, B(size, CV_8UC1), C(size, CV_8UC1), D(size, CV_8UC1);
  // The coarsest level starts from its own blurred image; the others upsample level j + 1, which
  // runLevel has replaced with its latent image.
  if (j == L)
    A = m_imPyr[L].clone();
  else
    cv::pyrUp(m_imPyr[j + 1], A, size);  // the latent image of level j + 1
  const int s = std::max(m_kPyr[j].rows, m_kPyr[j].cols);
  int iters, d, passes;
  float sc, ss;
  getLevelParams(j, &iters, &d, &sc, &ss, &passes);
  for (int it = 0; it < kIterations; ++it) {
    estEdge(A, C, d, sc, ss, passes);
    // The mask comes from the first pass's edge map only; later passes reuse D.
    if (it == 0) computeMask(C, D, m_maskFactor * s, s);
    sc = std::max(6.0f, sc * m_sigmaRate);
    ss = std::max(0.5f, ss * ss);
    step();
    const bool last = j == 0 && it == kIterations - 1;
    if (last && m_edge > 0.1f) smoothEdges(C, A, m_edge);
    estKernel(C, D, m_imPyr[j], m_kPyr[j]);
    step();
    // No latent image is needed after the final kernel.
    deconvLatent(last ? 0 : 2, m_imPyr[j], m_kPyr[j], B);
    // The weight is about 0.49975 for it = 0, about 0.999 for it = 1 and 1 for it = 2, so the last
    // pass takes B wholly.
    alphaBlend(B, A, std::min(1.0f, 1.0f / (static_cast<float>(kIterations - it) - 0.999f)));
    step();
  }
  // Level 0 keeps the blurred input; coarser levels hold the latent image that the next finer
  // level upsamples.
  if (j > 0) A.copyTo(m_imPyr[j]);
}

int CBlurEst::estimateLvl(int lvl) {
  if (lvl >= m_pyrLvls) throw "CBlurEst::estimateLvl - lvl>= m_pyrLvls";
  cv::Mat K = m_kPyr[lvl].clone();
  const int s = std::max(K.rows, K.cols);
  cv::Mat A, E, M;
  cv::pyrUp(m_imPyr[lvl + 1], A, m_imPyr[lvl].size());
  estEdge(A, E, 3, 8.0f, 1.0f, 1);
  computeMask(E, M, m_maskFactor * s, s);
  // For s = 15: (7 - 1) * 10 = 60. After each pass t is multiplied by the rate (never below 6) and
  // u goes 2, 4, 16.
  float t = static_cast<float>((std::max(2, s / 2) - 1) * 10);
  float u = 2.0f;
  for (int it = 0; it < kIterations; ++it) {
    estKernel(E, M, m_imPyr[lvl], K);
    step();
    deconvLatent(2, m_imPyr[lvl], K, A);
    step();
    estEdge(A, E, 3, t, u, 1);
    t = std::max(6.0f, t * m_sigmaRate);
    u = std::max(1.0f, u * u);
    step();
  }
  // The kernel is refined on a clone and written back only after all passes.
  A.copyTo(m_imPyr[lvl]);
  K.copyTo(m_kPyr[lvl]);
  return 1;
}

int CBlurEst::estimateCoarsest() {
  const int L = m_pyrLvls;
  const int s = std::max(m_kPyr[L].rows, m_kPyr[L].cols);
  cv::Mat A = m_imPyr[L].clone(), E, M, B;
  const float sc[2] = {6.0f, 4.8f}, ss[2] = {1.0f, 0.9f};
  // Two fixed passes with fixed sigmas; unlike runLevel, the mask is rebuilt on each pass.
  for (int it = 0; it < 2; ++it) {
    estEdge(A, E, 3, sc[it], ss[it], 1);
    step();
    computeMask(E, M, m_maskFactor * s, s);
    estKernel(E, M, m_imPyr[L], m_kPyr[L]);
    step();
    deconvLatent(2, m_imPyr[L], m_kPyr[L], B);
    B.copyTo(A);
    step();
  }
  A.copyTo(m_imPyr[L]);
  return 1;
}

int CBlurEst::estKernelBlockwise(const cv::Mat& edges, const cv::Mat& maskImage, const cv::Mat& blurred,
                                 cv::Mat& kernel) {
  if (kernel.cols % 2 == 0 || kernel.rows % 2 == 0) throw "CBlurEst::estKernel - kernel.size() is not odd";
  // Threshold bin of the whole mask image, as computeMask picks it, with a
  // quarter of the pixels as the limit on small images and no lower bound.
  std::fill(m_hist, m_hist + 257, 0);
  for (int y = 0; y < edges.rows; ++y) {
    const uint8_t* m = maskImage.ptr<uint8_t>(y);
    for (int x = 0; x < edges.cols; ++x) ++m_hist[m[x]];
  }
  int limit = m_maskFactor * std::max(kernel.rows, kernel.cols);
  const int pixels = edges.rows * edges.cols;
  // On small images the limit shrinks: a limit of 4000 on 100 x 100 pixels (fewer than 16000)
  // becomes 2500.
  if (pixels < 4 * limit) limit = pixels / 4;
  const int bin = thresholdBin(limit, 1);

  // The tilers have no output: they only read, and maskImage stays as it is.
  cv::Mat none[3];
  CBlockProcP1 tb, te, tm;
  tb.init(blurred, none[0], 512, 512, true, 8, 16, 0);
  te.init(edges, none[1], 512, 512, true, 8, 16, 0);
  tm.init(maskImage, none[2], 512, 512, true, 8, 16, 0);
  cv::Mat* bb = tb.getNextBlock();
  cv::Mat* be = te.getNextBlock();
  cv::Mat* bm = tm.getNextBlock();
  // The first blocks are checked before setup, since the solver is sized by the block size.
  if (!bb || !be || bb->size() != be->size()) throw "CBlurEst::estKernel - blk mismatch";
  CPSFEst psf;
  psf.setup(cv::Size(kernel.cols, kernel.rows), bb->size(), cv::Point(kernel.cols / 2, kernel.rows / 2),
            m_lambda, m_w0, m_w1, m_w1, m_w2, m_w2, m_w2, true);
  cv::Mat m8(bb->size(), CV_8UC1);
  // The bin maps to a level in [0, 1]; mask samples above it become 255, all others 0.
  const float level = static_cast<float>(bin) / 255.0f;
  while (bb && be && bm) {
    if (bb->size() != be->size()) throw "CBlurEst::estKernel - blk mismatch";
    for (int y = 0; y < m8.rows; ++y) {
      const float* s = bm->ptr<float>(y);
      uint8_t* d = m8.ptr<uint8_t>(y);
      for (int x = 0; x < m8.cols; ++x) d[x] = s[x] > level ? 255 : 0;
    }
    // The outer six rows and columns of each block are cleared, so the mask handed to the solver
    // leaves them out.
    m8.rowRange(0, 6).setTo(0);
    m8.rowRange(m8.rows - 6, m8.rows).setTo(0);
    m8.colRange(0, 6).setTo(0);
    m8.colRange(m8.cols - 6, m8.cols).setTo(0);
    psf.buildNormalEq(*be, *bb, m8);
    // The three tilers advance together; the loop stops as soon as any of them runs out of blocks.
    tb.doneABlock();
    te.doneABlock();
    tm.doneABlock();
    bb = tb.getNextBlock();
    be = te.getNextBlock();
    bm = tm.getNextBlock();
  }
  // The solve runs once, after every block has been added to the normal equations.
  psf.solve().copyTo(kernel);
  thresholdKernel(kernel);
  return 0;
}
