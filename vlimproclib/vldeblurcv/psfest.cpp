#include "vldeblurcv/psfest.h"

#include <omp.h>

#include <Eigen/Cholesky>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "vlbasecv/progressrange.h"
#include "vldeblurcv/gramupdate.h"

namespace {

constexpr int kOps = 6;  // equations per pixel
// Largest number of unknowns: a 90 x 90 kernel, whose normal matrix alone
// takes 512 MB.
constexpr int kMaxUnknowns = 8192;

// The six operators at (y, x) of an image given by a row accessor, in the
// order intensity, dx, dy, dxx, dyy, dxy.
template <class Px>
inline void operators(const Px& px, int y, int x, double* o) {
  const double v = px(y, x), vx = px(y, x + 1), vy = px(y + 1, x);
  o[0] = v;
  o[1] = vx - v;
  o[2] = vy - v;
  o[3] = px(y, x + 2) - 2.0 * vx + v;
  o[4] = px(y + 2, x) - 2.0 * vy + v;
  o[5] = px(y + 1, x + 1) - vx - vy + v;
}

// Forward difference along x (dir 0) or y (dir 1) with the last column or
// row wrapping around to the first.
cv::Mat wrapDiff(const cv::Mat& in, int dir) {
  cv::Mat out(in.size(), CV_32FC1);
  for (int y = 0; y < in.rows; ++y) {
    const float* p = in.ptr<float>(y);
    float* o = out.ptr<float>(y);
    if (dir == 0) {
      for (int x = 0; x + 1 < in.cols; ++x) o[x] = p[x + 1] - p[x];
      o[in.cols - 1] = p[0] - p[in.cols - 1];
    } else {
      const float* q = in.ptr<float>(y + 1 < in.rows ? y + 1 : 0);
      for (int x = 0; x < in.cols; ++x) o[x] = q[x] - p[x];
    }
  }
  return out;
}

}  // namespace

int CPSFEst::setup(cv::Size kSize, cv::Size imSize, cv::Point anchor, float lambda, float w0, float wDx,
                   float wDy, float wDxx, float wDyy, float wDxy, bool floatMode) {
  m_floatMode = floatMode;
  m_count = 0;
  m_imRows = imSize.height;
  m_imCols = imSize.width;
  m_lambda = lambda;
  m_w0 = w0;
  m_wDx = wDx;
  m_wDy = wDy;
  m_wDxx = wDxx;
  m_wDyy = wDyy;
  m_wDxy = wDxy;
  m_kCols = kSize.width;
  m_kRows = kSize.height;
  m_anchor[0] = anchor.x;
  m_anchor[1] = anchor.y;
  m_n = m_kCols * m_kRows;
  if (m_kCols < 1 || m_kRows < 1 || static_cast<long long>(m_kCols) * m_kRows > kMaxUnknowns)
    throw "CPSFEst::setup - kernel size not 1 to 8192 samples";
  m_kernel = cv::Mat::zeros(m_kRows, m_kCols, CV_32FC1);
  if (floatMode) {
    m_AtAf.setZero(m_n, m_n);
    m_Atbf.setZero(m_n);
  } else {
    m_AtA.setZero(m_n, m_n);
    m_Atb.setZero(m_n);
  }
  return 0;
}

int CPSFEst::buildNormalEq(const cv::Mat& latent, const cv::Mat& blurred, const cv::Mat& mask) {
  if (!m_floatMode) return computeLA8U(latent, blurred, mask);
  computeLAFloat(latent, blurred, mask);
  return 0;
}

int CPSFEst::computeLA8U(const cv::Mat& latent, const cv::Mat& blurred, const cv::Mat& mask) {
  if (latent.type() != CV_8UC1 || blurred.type() != CV_8UC1 || mask.type() != CV_8UC1)
    throw "CPSFEst::computeLA8U - image/blur/mask.type() != CV_8UC1";
  const cv::Size size(m_imCols, m_imRows);
  if (latent.size() != size || blurred.size() != size || mask.size() != size)
    throw "CPSFEst::computeLA8U - image size differs from setup";
  const int kR = m_kRows, kC = m_kCols, ax = m_anchor[0], ay = m_anchor[1], n = m_n;
  // Every window, with its second differences, stays inside the image.
  const int i0 = kR + 2, i1 = m_imRows - kR - 2, j0 = kC + 2, j1 = m_imCols - kC - 2;

  std::vector<cv::Point> pix;
  for (int i = i0; i < i1; ++i) {
    const uint8_t* m = mask.ptr<uint8_t>(i);
    for (int j = j0; j < j1; ++j)
      if (m[j]) pix.emplace_back(j, i);
  }
  const int P = static_cast<int>(pix.size());
  m_count += P;

  const int T = std::max(1, omp_get_max_threads());
  const int nSteps = std::max(1, (m_imRows - 2 * kR) / T);
  if (m_progress) m_progress->scaleStep(nSteps);
  if (P == 0) {
    if (m_progress) m_progress->endScale();
    return 0;
  }

  // Each operator is a combination of L at six shifts s of the pixel:
  // row k of A_p = sum over s of Cop[k][s] w(p + s), where w(q) is the window
  // of L at q (the n samples L(q + (r - ay, c - ax)), entry c kRows + r).
  // So sum A_p'A_p = sum over q of w(q) y(q)' with
  //   y(q) = sum over d of h_d(q) w(q + d),
  //   h_d(q) = sum over s, t with t - s = d of G[s][t] [q - s selected],
  // G = Cop'Cop. Neighbouring selected pixels share windows, so there are
  // far fewer distinct windows q than the 6 rows per pixel of A: the same
  // sums in a fraction of the work, exactly (all values are integers).
  // Likewise sum A_p'b_p = sum over q of g(q) w(q), with
  //   g(q) = sum over s of [q - s selected] sum over k of Cop[k][s] b_k(q - s).
  static const int shiftY[kOps] = {0, 0, 1, 0, 2, 1}, shiftX[kOps] = {0, 1, 0, 2, 0, 1};
  static const int Cop[kOps][kOps] = {{1, 0, 0, 0, 0, 0},  {-1, 1, 0, 0, 0, 0}, {-1, 0, 1, 0, 0, 0},
                                      {1, -2, 0, 1, 0, 0}, {1, 0, -2, 0, 1, 0}, {1, -1, -1, 0, 0, 1}};
  int G[kOps][kOps];
  for (int s = 0; s < kOps; ++s)
    for (int t = 0; t < kOps; ++t) {
      G[s][t] = 0;
      for (int k = 0; k < kOps; ++k) G[s][t] += Cop[k][s] * Cop[k][t];
    }
  // The distinct differences d = t - s, dy and dx in -2..2.
  int dIndex[5][5];
  std::vector<cv::Point> dList;
  for (auto& row : dIndex) std::fill(row, row + 5, -1);
  for (int s = 0; s < kOps; ++s)
    for (int t = 0; t < kOps; ++t) {
      if (G[s][t] == 0) continue;
      int& di = dIndex[shiftY[t] - shiftY[s] + 2][shiftX[t] - shiftX[s] + 2];
      if (di < 0) {
        di = static_cast<int>(dList.size());
        dList.emplace_back(shiftX[t] - shiftX[s], shiftY[t] - shiftY[s]);
      }
    }
  const int nd = static_cast<int>(dList.size());

  // The distinct windows, in order of discovery, with their weights.
  cv::Mat index(m_imRows, m_imCols, CV_32SC1, cv::Scalar(-1));
  std::vector<cv::Point> qList;
  std::vector<int> h;     // nd per window
  std::vector<double> g;  // one per window
  for (const cv::Point& p : pix) {
    double b[kOps];
    auto pxB = [&](int yy, int xx) { return static_cast<double>(blurred.ptr<uint8_t>(yy)[xx]); };
    operators(pxB, p.y, p.x, b);
    int qi[kOps];
    for (int s = 0; s < kOps; ++s) {
      int& idx = index.at<int>(p.y + shiftY[s], p.x + shiftX[s]);
      if (idx < 0) {
        idx = static_cast<int>(qList.size());
        qList.emplace_back(p.x + shiftX[s], p.y + shiftY[s]);
        h.resize(h.size() + nd, 0);
        g.push_back(0.0);
      }
      qi[s] = idx;
      double cb = 0;
      for (int k = 0; k < kOps; ++k) cb += Cop[k][s] * b[k];
      g[idx] += cb;
    }
    for (int s = 0; s < kOps; ++s)
      for (int t = 0; t < kOps; ++t)
        if (G[s][t] != 0)
          h[static_cast<size_t>(qi[s]) * nd + dIndex[shiftY[t] - shiftY[s] + 2][shiftX[t] - shiftX[s] + 2]] +=
              G[s][t];
  }
  const int Q = static_cast<int>(qList.size());

  // L transposed, so that a kernel column of a window (kRows samples down
  // the image) is contiguous.
  cv::Mat LT;
  cv::transpose(latent, LT);
  // col = f x window(q) (set) or col += f x window(q) (add).
  auto window = [&](double* col, cv::Point q, double f, bool add) {
    for (int c = 0; c < kC; ++c) {
      const uint8_t* src = LT.ptr<uint8_t>(q.x + c - ax) + (q.y - ay);
      double* d = col + c * kR;
      if (add) {
        for (int r = 0; r < kR; ++r) d[r] += f * src[r];
      } else if (f == 1.0) {
        for (int r = 0; r < kR; ++r) d[r] = src[r];
      } else {
        for (int r = 0; r < kR; ++r) d[r] = f * src[r];
      }
    }
  };

  // Windows go in fixed batches to the threads of a team, dynamically; each
  // thread builds W and Y of a batch and adds W Y' (lower triangle) and W g
  // into its own running sums, which are exact: adding them up in any order
  // gives the same bits whatever the team size.
  const int bq = std::clamp((1 << 19) / n, 256, 8192);  // windows per batch
  const int nb = (Q + bq - 1) / bq;
  const double accBytes = 8.0 * n * n;
  // Small systems are not worth a team; large ones are limited to about
  // 512 MB of running sums.
  const double work = static_cast<double>(Q) * n * n;
  const int team = static_cast<int>(std::clamp(std::min(work / 2e7, std::max(1.0, 512e6 / accBytes)), 1.0,
                                               static_cast<double>(std::min(T, nb))));

  std::vector<Eigen::MatrixXd> sumAtA;
  std::vector<Eigen::VectorXd> sumAtb;
  std::exception_ptr err;
  std::atomic<int> batchesDone{0};
  int stepsDone = 0;
#pragma omp parallel num_threads(team) if (!omp_in_parallel())
  {
    const int tid = omp_get_thread_num();
#pragma omp single
    {
      // One set of running sums per thread of the team actually started.
      sumAtA.resize(omp_get_num_threads());
      sumAtb.resize(omp_get_num_threads());
    }
    Eigen::MatrixXd W, Y;
    Eigen::VectorXd gv;
    std::vector<double> pack;
    try {
      W.resize(n, bq);
      Y.resize(n, bq);
      gv.resize(bq);
      sumAtA[tid].setZero(n, n);
      sumAtb[tid].setZero(n);
    } catch (...) {
#pragma omp critical(vl_psfest_err)
      if (!err) err = std::current_exception();
    }
#pragma omp for schedule(dynamic, 1)
    for (int b = 0; b < nb; ++b) {
      if (err) continue;
      const int q0 = b * bq, nq = std::min(bq, Q - q0);
      for (int j = 0; j < nq; ++j) {
        const cv::Point q = qList[q0 + j];
        window(W.col(j).data(), q, 1.0, false);
        const int* hq = h.data() + static_cast<size_t>(q0 + j) * nd;
        bool first = true;
        for (int di = 0; di < nd; ++di) {
          if (hq[di] == 0) continue;
          window(Y.col(j).data(), q + dList[di], hq[di], !first);
          first = false;
        }
        if (first) Y.col(j).setZero();
        gv[j] = g[q0 + j];
      }
      try {
        vl::gemmUpdateLower(W.data(), Y.data(), n, nq, sumAtA[tid].data(), pack);
        sumAtb[tid].noalias() += W.leftCols(nq) * gv.head(nq);
      } catch (...) {
#pragma omp critical(vl_psfest_err)
        if (!err) err = std::current_exception();
      }
      // Progress on the caller's thread, as the batches complete.
      const int done = ++batchesDone;
      if (tid == 0 && m_progress) {
        const int target = static_cast<int>(static_cast<long long>(done) * nSteps / nb);
        for (; stepsDone < target; ++stepsDone) m_progress->step();
      }
    }
  }
  if (err) std::rethrow_exception(err);
  for (size_t t = 0; t < sumAtA.size(); ++t) {
    m_AtA.triangularView<Eigen::Lower>() += sumAtA[t];
    m_Atb += sumAtb[t];
  }
  if (m_progress) m_progress->endScale();
  return 0;
}

void CPSFEst::computeLAFloat(const cv::Mat& latent, const cv::Mat& blurred, const cv::Mat& mask) {
  const cv::Size size(m_imCols, m_imRows);
  if (latent.type() != CV_32FC1 || blurred.type() != CV_32FC1 || latent.size() != size ||
      blurred.size() != size)
    throw "CPSFEst::buildNormalEq - image/blur not CV_32FC1 of the set-up size";
  if (mask.type() != CV_8UC1 || mask.size() != size)
    throw "CPSFEst::buildNormalEq - mask not CV_8UC1 of the set-up size";
  // Weighted operator images of L (index 0..5) and B (6..11).
  const float w[kOps] = {m_w0, m_wDx, m_wDy, m_wDxx, m_wDyy, m_wDxy};
  cv::Mat img[2 * kOps];
  for (int s = 0; s < 2; ++s) {
    const cv::Mat& in = s == 0 ? latent : blurred;
    cv::Mat dx = wrapDiff(in, 0), dy = wrapDiff(in, 1);
    cv::Mat xy;
    cv::addWeighted(wrapDiff(dy, 0), 0.5, wrapDiff(dx, 1), 0.5, 0.0, xy);
    const cv::Mat ops[kOps] = {in, dx, dy, wrapDiff(dx, 0), wrapDiff(dy, 1), xy};
    for (int k = 0; k < kOps; ++k) ops[k].convertTo(img[s * kOps + k], CV_32F, w[k]);
  }
  const int kR = m_kRows, kC = m_kCols, ax = m_anchor[0], ay = m_anchor[1], n = m_n;
  const int bp = std::clamp((1 << 20) / (kOps * n), 256, 8192);
  Eigen::MatrixXf Mt(n, kOps * bp);
  Eigen::VectorXf bv(kOps * bp);
  int np = 0;
  auto flush = [&] {
    if (np == 0) return;
    const auto M = Mt.leftCols(kOps * np);
    m_AtAf.selfadjointView<Eigen::Lower>().rankUpdate(M);
    m_Atbf.noalias() += M * bv.head(kOps * np);
    np = 0;
  };
  for (int i = kR; i < m_imRows - kR; ++i) {
    const uint8_t* m = mask.ptr<uint8_t>(i);
    for (int j = kC; j < m_imCols - kC; ++j) {
      if (!m[j]) continue;
      ++m_count;
      for (int k = 0; k < kOps; ++k) {
        bv[kOps * np + k] = img[kOps + k].ptr<float>(i)[j];
        float* col = Mt.col(kOps * np + k).data();
        for (int c = 0; c < kC; ++c)
          for (int r = 0; r < kR; ++r) col[c * kR + r] = img[k].ptr<float>(i + r - ay)[j + c - ax];
      }
      if (++np == bp) flush();
    }
  }
  flush();
}

const cv::Mat& CPSFEst::solve() {
  if (!m_floatMode) return solveDouble();
  const int n = m_n;
  Eigen::VectorXf x = Eigen::VectorXf::Zero(n);
  if (m_count > 0) {
    m_AtAf.diagonal().array() += static_cast<float>(m_count) * m_lambda;
    Eigen::LDLT<Eigen::MatrixXf> ldlt(m_AtAf);  // reads the lower triangle
    x = ldlt.solve(m_Atbf);
    if (!x.allFinite()) x.setZero();
  }
  m_solution = x.cast<double>();
  for (int r = 0; r < m_kRows; ++r)
    for (int c = 0; c < m_kCols; ++c)
      m_kernel.at<float>(r, c) = x[(m_kCols - 1 - c) * m_kRows + (m_kRows - 1 - r)];
  return m_kernel;
}

const cv::Mat& CPSFEst::solveDouble() {
  const int n = m_n;
  m_solution.setZero(n);
  // No pixel: an all-zero system, whose solution is taken as zero.
  if (m_count > 0) {
    m_AtA.diagonal().array() += static_cast<double>(m_count) * 255.0 * static_cast<double>(m_lambda);
    // The ridge makes the matrix positive definite; LDLT covers a ridge
    // of zero (lambda 0) on a singular system.
    Eigen::LLT<Eigen::MatrixXd> llt(m_AtA);  // reads the lower triangle
    if (llt.info() == Eigen::Success) {
      m_solution = llt.solve(m_Atb);
    } else {
      Eigen::LDLT<Eigen::MatrixXd> ldlt(m_AtA);
      m_solution = ldlt.solve(m_Atb);
    }
    if (!m_solution.allFinite()) m_solution.setZero();
  }
  // The solution is the correlation kernel; turned by 180 degrees it is the
  // kernel that the deconvolvers convolve with.
  for (int r = 0; r < m_kRows; ++r)
    for (int c = 0; c < m_kCols; ++c)
      m_kernel.at<float>(r, c) =
          static_cast<float>(m_solution[(m_kCols - 1 - c) * m_kRows + (m_kRows - 1 - r)]);
  return m_kernel;
}

int CPSFEst::estEdgeIm(const cv::Mat& in, cv::Mat& out, float sigma, int passes) {
  out.create(in.size(), CV_32FC1);
  if (sigma > 0.6f) {
    const int ks = 2 * static_cast<int>(2.0f * sigma) + 1;
    cv::GaussianBlur(in, out, cv::Size(ks, ks), sigma, sigma, cv::BORDER_REFLECT_101);
  } else {
    in.copyTo(out);
  }
  out.copyTo(m_dil);
  out.copyTo(m_ero);
  if (out.rows < 3 || out.cols < 3) return 0;
  const cv::Rect inner(1, 1, out.cols - 2, out.rows - 2);
  const cv::Mat k3 = cv::Mat::ones(3, 3, CV_8U);
  for (int p = 0; p < passes; ++p) {
    for (int q = 0; q < passes; ++q) {
      // Each pass reads the whole image as it was before the pass and
      // writes the interior only.
      cv::Mat d, e;
      cv::dilate(m_dil, d, k3, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
      cv::erode(m_ero, e, k3, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
      d(inner).copyTo(m_dil(inner));
      e(inner).copyTo(m_ero(inner));
    }
  }
  for (int y = 0; y < out.rows; ++y) {
    float* o = out.ptr<float>(y);
    const float* d = m_dil.ptr<float>(y);
    const float* e = m_ero.ptr<float>(y);
    for (int x = 0; x < out.cols; ++x) o[x] = (d[x] - o[x] > o[x] - e[x]) ? e[x] : d[x];
  }
  return 0;
}
