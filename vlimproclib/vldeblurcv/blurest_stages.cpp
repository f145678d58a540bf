// The four stages of the blur estimation: edge prediction, edge mask, kernel
// solve and latent image.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "vlbasecv/blockprocp1.h"
#include "vlbasecv/enhance.h"
#include "vlbasecv/progressrange.h"
#include "vldeblurcv/blurest.h"
#include "vldeblurcv/deblur_yuv.h"
#include "vldeblurcv/deconvhl.h"
#include "vldeblurcv/deconvl2.h"
#include "vldeblurcv/psfest.h"
#include "vlutils/parallelrows.h"

namespace {

// Small levels of the pyramid are not worth waking a team for.
bool worthATeam(const cv::Mat& img) { return img.total() >= (1u << 16); }

// The team size of the regions that the calling thread opens, for the life
// of the object.
class TeamSize {
 public:
  explicit TeamSize(int threads) : m_saved(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~TeamSize() { omp_set_num_threads(m_saved); }
  TeamSize(const TeamSize&) = delete;
  TeamSize& operator=(const TeamSize&) = delete;

 private:
  int m_saved;
};

// In-place 3x3 dilation (max) or erosion (min) of the interior; the
// one-pixel frame keeps its values.
void morph3x3(cv::Mat& img, bool dilate) {
  if (img.rows < 3 || img.cols < 3) return;
  cv::Mat res;
  const cv::Mat k = cv::Mat::ones(3, 3, CV_8U);
  if (dilate)
    cv::dilate(img, res, k, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
  else
    cv::erode(img, res, k, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
  const cv::Rect inner(1, 1, img.cols - 2, img.rows - 2);
  res(inner).copyTo(img(inner));
}

// 1-D median of `taps` (3 or 5) samples along x (dx = 1) or y, over the
// region [o, cols - o) x [o, rows - o), o = taps / 2, from src into dst.
void median1D(const cv::Mat& src, cv::Mat& dst, int taps, bool alongX) {
  const int o = taps / 2;
  const int rows = src.rows, cols = src.cols;
  if (rows - 2 * o < 1 || cols - 2 * o < 1) return;
#pragma omp parallel for schedule(static) if (worthATeam(src) && !omp_in_parallel())
  for (int y = o; y < rows - o; ++y) {
    uint8_t* d = dst.ptr<uint8_t>(y);
    for (int x = o; x < cols - o; ++x) {
      uint8_t v[5];
      for (int t = 0; t < taps; ++t)
        v[t] = alongX ? src.ptr<uint8_t>(y)[x + t - o] : src.ptr<uint8_t>(y + t - o)[x];
      std::nth_element(v, v + o, v + taps);
      d[x] = v[o];
    }
  }
}

}  // namespace

void CBlurEst::estEdge(const cv::Mat& in, cv::Mat& out, int d, float sigmaColor, float sigmaSpace,
                       int shockPasses) {
  cv::Mat filtered;
  if (d < 1)
    filtered = in.clone();
  else
    cv::bilateralFilter(in, filtered, d, static_cast<double>(sigmaColor), static_cast<double>(sigmaSpace),
                        cv::BORDER_REFLECT_101);
  out = filtered;
  if (shockPasses < 1) return;
  cv::Mat ext[2] = {out.clone(), out.clone()};
  // Dilation and erosion as two items.
#pragma omp parallel for schedule(static) num_threads(2) if (worthATeam(out) && !omp_in_parallel())
  for (int i = 0; i < 2; ++i)
    for (int p = 0; p < shockPasses; ++p) morph3x3(ext[i], i == 0);
  // Shock filter: each pixel moves to the nearer extreme; exactly between
  // the two it takes the maximum.
  const int rows = out.rows, cols = out.cols;
#pragma omp parallel for schedule(static) if (worthATeam(out) && !omp_in_parallel())
  for (int y = 0; y < rows; ++y) {
    uint8_t* o = out.ptr<uint8_t>(y);
    const uint8_t* dl = ext[0].ptr<uint8_t>(y);
    const uint8_t* er = ext[1].ptr<uint8_t>(y);
    for (int x = 0; x < cols; ++x) o[x] = (dl[x] - o[x] > o[x] - er[x]) ? er[x] : dl[x];
  }
}

int CBlurEst::thresholdBin(int countLimit, int defaultBin) const {
  long long sum = 0;
  for (int v = 255; v >= 1; --v) {
    sum += m_hist[v];
    if (sum > countLimit) return v;
  }
  return defaultBin;
}

void CBlurEst::computeMask(const cv::Mat& edges, cv::Mat& mask, int countLimit, int ksize) {
  const int rows = edges.rows, cols = edges.cols;
  cv::Mat tmp = edges.clone();
  // The vertical median reads rows of mask that the horizontal one does not
  // write: they start as the edges, like the frame of tmp.
  mask = edges.clone();
  cv::Mat tmp2 = cv::Mat::zeros(edges.size(), CV_8UC1);
  const int taps = ksize > 3 ? 5 : 3;
  median1D(tmp, mask, taps, true);
  median1D(mask, tmp, taps, false);
  if (rows > 2 && cols > 2) {
    const cv::Rect in1(1, 1, cols - 2, rows - 2);
    // The ROI views read their 3x3 neighbourhoods from the whole image.
    cv::Mat dst = tmp2(in1);
    cv::blur(tmp(in1), dst, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
    cv::Mat md = mask(in1);
    cv::absdiff(tmp(in1), tmp2(in1), md);
  }
  std::fill(m_hist, m_hist + 257, 0);
  for (int i = 0; i <= 256; ++i) m_histLevels[i] = i;
  for (int y = 2; y < rows - 2; ++y) {
    const uint8_t* m = mask.ptr<uint8_t>(y);
    for (int x = 2; x < cols - 2; ++x) ++m_hist[m[x]];
  }
  const int thr = std::max(thresholdBin(countLimit, 4), 4);
#pragma omp parallel for schedule(static) if (worthATeam(mask) && !omp_in_parallel())
  for (int y = 0; y < rows; ++y) {
    uint8_t* m = mask.ptr<uint8_t>(y);
    for (int x = 0; x < cols; ++x)
      if (m[x] < thr) m[x] = 0;
  }
  // No kernel window may reach past the image: clear a frame of the
  // kernel's size (at least 8). A level smaller than that fails OpenCV's
  // range check.
  const int b = std::max(8, ksize);
  mask.rowRange(0, b).setTo(0);
  mask.rowRange(rows - b, rows).setTo(0);
  mask.colRange(0, b).setTo(0);
  mask.colRange(cols - b, cols).setTo(0);
}

void CBlurEst::thresholdKernel(cv::Mat& kernel) const {
  double maxv = 0;
  cv::minMaxLoc(kernel, nullptr, &maxv);
  const float t = static_cast<float>(static_cast<double>(m_kThresh) * maxv);
  float sum = 0.0f;
  for (int r = 0; r < kernel.rows; ++r) {
    float* k = kernel.ptr<float>(r);
    for (int c = 0; c < kernel.cols; ++c) {
      k[c] = k[c] < t ? 0.0f : k[c] - 0.5f * t;
      sum += k[c];
    }
  }
  // No positive sample left (an empty mask, a solution without a positive
  // sample): the kernel that changes nothing rather than non-finite samples.
  if (!(maxv > 0) || !(sum > 0.0f) || !std::isfinite(sum)) {
    kernel.setTo(0.0f);
    kernel.at<float>(kernel.rows / 2, kernel.cols / 2) = 1.0f;
    return;
  }
  kernel.convertTo(kernel, CV_32F, 1.0 / static_cast<double>(sum));
}

void CBlurEst::centreKernel(cv::Mat& kernel) const {
  // Blind estimation fixes the kernel only up to a shift, and the coarse-to-
  // fine schedule doubles at every level whatever offset the level below
  // hands on (the forward differences of the fit lean it towards the top
  // left): without this the estimate moves the deblurred image against the
  // photograph by up to a sample. The photograph's features sit at the
  // centroid of its blur, so that is where the kernel's centre belongs.
  double m = 0, mx = 0, my = 0;
  for (int r = 0; r < kernel.rows; ++r)
    for (int c = 0; c < kernel.cols; ++c) {
      const double v = kernel.at<float>(r, c);
      m += v;
      mx += v * c;
      my += v * r;
    }
  if (!(m > 0)) return;
  const double dx = mx / m - kernel.cols / 2, dy = my / m - kernel.rows / 2;
  if (std::abs(dx) < 1e-3 && std::abs(dy) < 1e-3) return;
  // Every sample moves by (-dx, -dy), split linearly among the (up to) four
  // samples around its new place: non-negative, the same sum, the centroid
  // exactly on the centre. A share that would leave the frame stays on its
  // edge instead.
  const int ix = static_cast<int>(std::floor(-dx)), iy = static_cast<int>(std::floor(-dy));
  const double fx = -dx - ix, fy = -dy - iy;
  const double wx[2] = {1 - fx, fx}, wy[2] = {1 - fy, fy};
  cv::Mat out = cv::Mat::zeros(kernel.size(), CV_64FC1);
  for (int r = 0; r < kernel.rows; ++r)
    for (int c = 0; c < kernel.cols; ++c) {
      const double v = kernel.at<float>(r, c);
      if (v == 0) continue;
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) {
          const double w = wy[a] * wx[b];
          if (w == 0) continue;
          const int rr = std::clamp(r + iy + a, 0, kernel.rows - 1),
                    cc = std::clamp(c + ix + b, 0, kernel.cols - 1);
          out.at<double>(rr, cc) += w * v;
        }
    }
  out.convertTo(kernel, CV_32F, 1.0 / cv::sum(out)[0]);
}

int CBlurEst::estKernel(const cv::Mat& edges, const cv::Mat& mask, const cv::Mat& blurred, cv::Mat& kernel) {
  if (kernel.cols % 2 == 0 || kernel.rows % 2 == 0) throw "CBlurEst::estKernel - kernel.size() is not odd";
  if (!m_psf) m_psf = std::make_unique<CPSFEst>();
  CPSFEst& psf = *m_psf;
  psf.setup(cv::Size(kernel.cols, kernel.rows), cv::Size(edges.cols, edges.rows),
            cv::Point(kernel.cols / 2, kernel.rows / 2), m_lambda, m_w0, m_w1, m_w1, m_w2, m_w2, m_w2, false);
  psf.m_progress = m_progress;
  psf.buildNormalEq(edges, blurred, mask);
  psf.solve().copyTo(kernel);
  thresholdKernel(kernel);
  return 1;
}

void CBlurEst::deconvLatent(int type, const cv::Mat& blurred, const cv::Mat& kernel, cv::Mat& out) {
  if (type != 1 && type != 2) {
    blurred.copyTo(out);
    return;
  }
  cv::Size side;
  getFFTSize(side, blurred.size());
  out.create(blurred.size(), CV_8UC1);
  const cv::Point anchor(kernel.cols / 2, kernel.rows / 2);

  // The blocks are independent until they are written back: a tiler without
  // output collects them, they are deconvolved concurrently, and a second
  // tiler over the same layout writes them back in order.
  // The block planes are kept from call to call, like the deconvolvers.
  std::vector<cv::Mat>& blocks = m_latentBlocks;
  auto copyPlane = [](const cv::Mat& from, cv::Mat& to) {
    to.create(from.size(), from.type());
    vl::parallelRows(from.rows, [&](int r0, int r1) { from.rowRange(r0, r1).copyTo(to.rowRange(r0, r1)); });
  };
  int nBlocks = 0;
  {
    CBlockProcP1 reader;
    cv::Mat none;
    reader.init(blurred, none, side.width, side.height, false, 8, 16, 1);
    while (cv::Mat* b = reader.getNextBlock()) {
      if (static_cast<int>(blocks.size()) <= nBlocks) blocks.emplace_back();
      copyPlane(*b, blocks[nBlocks++]);
      reader.doneABlock();
    }
  }
  CBlockProcP1 tiler;
  tiler.init(blurred, out, side.width, side.height, false, 8, 16, 1);
  if (m_progress) m_progress->scaleStep(tiler.nBlocksX * tiler.nBlocksY);

  // As many blocks as threads or more go to the team's threads, a whole
  // block each, the deconvolver running alone on its thread: no thread
  // waits for another until the end. Fewer blocks than threads (a
  // 1024-pixel region has four at its finest level and one at the next)
  // are deconvolved together, every pass of all of them spread over the
  // whole team. Even the smallest level's block (256 pixels a side) takes a third
  // of its time on 8 threads.
  const int threads = std::max(1, omp_get_max_threads());
  const TeamSize team(threads);
  const bool together = type == 2 && nBlocks < threads;
  const int workers = together ? nBlocks : std::max(1, std::min(threads, nBlocks));
  // The deconvolvers are kept from call to call: set up again for a plane
  // of the same size they keep their work planes.
  std::vector<std::unique_ptr<CDeconvHL>>& hl = m_hl;
  std::vector<std::unique_ptr<CDeconvL2>>& l2 = m_l2;
  if (static_cast<int>(hl.size()) < workers) hl.resize(workers);
  if (static_cast<int>(l2.size()) < workers) l2.resize(workers);
  for (int w = 0; w < workers; ++w) {
    if (type == 2) {
      if (!hl[w]) hl[w] = std::make_unique<CDeconvHL>();
      if (w == 0)
        hl[w]->setup(kernel, anchor, side, 2000.0f, 0.5f, true);
      else
        hl[w]->setup(hl[0]->kernelSpectrum(), 2000.0f, 0.5f, true);
    } else {
      if (!l2[w]) l2[w] = std::make_unique<CDeconvL2>();
      if (w == 0)
        l2[w]->setup(kernel, anchor, side, m_l2Lambda);
      else
        l2[w]->setup(l2[0]->kernelSpectrum(), m_l2Lambda);
    }
  }
  auto deconvBlock = [&](int i, int w) {
    if (type == 2)
      hl[w]->deconv(blocks[i], blocks[i]);
    else
      l2[w]->deconv(blocks[i], blocks[i]);
  };
  if (together) {
    std::vector<CDeconvHL*> dec(nBlocks);
    for (int i = 0; i < nBlocks; ++i) dec[i] = hl[i].get();
    CDeconvHL::deconvTogether(dec.data(), blocks.data(), blocks.data(), nBlocks);
  } else if (workers == 1) {
    // No region at all: an inactive one would keep the deconvolver serial.
    for (int i = 0; i < nBlocks; ++i) deconvBlock(i, 0);
  } else {
    std::vector<std::exception_ptr> err(nBlocks);
#pragma omp parallel for schedule(dynamic, 1) num_threads(workers)
    for (int i = 0; i < nBlocks; ++i) {
      try {
        deconvBlock(i, omp_get_thread_num());
      } catch (...) {
        err[i] = std::current_exception();
      }
    }
    for (const std::exception_ptr& e : err)
      if (e) std::rethrow_exception(e);
  }

  int i = 0;
  for (cv::Mat* b = tiler.getNextBlockToOverwrite(); b; b = tiler.getNextBlockToOverwrite()) {
    if (i >= nBlocks) throw "CBlurEst::deconvLatent - block count differs";
    copyPlane(blocks[i++], *b);
    tiler.doneABlock();
    if (m_progress) m_progress->step();
  }
  if (m_progress) m_progress->endScale();
}

void CBlurEst::smoothEdges(cv::Mat& C, cv::Mat& A, float sigma) {
  int taps[5], div = 0;
  gaussian1D(taps, &div, 5, sigma);
  const int rows = C.rows, cols = C.cols;
  if (rows < 5 || cols < 5 || div <= 0) return;
  // Integer sums divided with rounding to nearest (samples and taps are
  // non-negative).
  for (int y = 2; y < rows - 2; ++y) {
    const uint8_t* c = C.ptr<uint8_t>(y);
    uint8_t* a = A.ptr<uint8_t>(y);
    for (int x = 2; x < cols - 2; ++x) {
      int s = 0;
      for (int t = 0; t < 5; ++t) s += taps[t] * c[x + t - 2];
      a[x] = cv::saturate_cast<uint8_t>((s + div / 2) / div);
    }
  }
  // The column pass reads A's two outer rows on either side as they are.
  for (int y = 2; y < rows - 2; ++y) {
    uint8_t* c = C.ptr<uint8_t>(y);
    for (int x = 2; x < cols - 2; ++x) {
      int s = 0;
      for (int t = 0; t < 5; ++t) s += taps[t] * A.ptr<uint8_t>(y + t - 2)[x];
      c[x] = cv::saturate_cast<uint8_t>((s + div / 2) / div);
    }
  }
}
