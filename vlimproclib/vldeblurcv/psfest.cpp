#include "vldeblurcv/psfest.h"

#include <immintrin.h>
#include <omp.h>

#include <Eigen/Cholesky>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "vlbasecv/progressrange.h"
#include "vldeblurcv/gramupdate.h"

namespace {

constexpr int kOps = 6;  // equations per pixel
// Samples that the AVX2 window sums read past a window column and write
// past a column of W or Y (see windowSumAvx2).
constexpr int kSlack = 32;
// Largest number of unknowns: a 90 x 90 kernel, whose normal matrix alone
// takes 512 MB.
constexpr int kMaxUnknowns = 8192;
// Largest number of unknowns whose sums every thread keeps on its own.
constexpr int kOwnSumsMaxN = 1024;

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

// col (kC columns of kR samples) = sum over the terms t of f[t] x the
// window whose column c starts at src[t] + c * step. On the integer
// kernels' machines 32 samples at a time, summed in registers.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void windowSumAvx512(int16_t* col,
                                                                          const uint8_t* const* src,
                                                                          const int* f, int terms,
                                                                          size_t step, int kR, int kC) {
  for (int c = 0; c < kC; ++c, col += kR) {
    const size_t off = c * step;
    for (int r = 0; r < kR; r += 32) {
      const int len = std::min(32, kR - r);
      const __mmask32 m = len == 32 ? ~__mmask32{0} : static_cast<__mmask32>((1u << len) - 1u);
      __m512i acc = _mm512_setzero_si512();
      for (int t = 0; t < terms; ++t) {
        const __m512i v =
            _mm512_maskz_cvtepu8_epi16(~__mmask32{0}, _mm256_maskz_loadu_epi8(m, src[t] + off + r));
        acc = _mm512_add_epi16(
            acc, f[t] == 1 ? v : _mm512_mullo_epi16(v, _mm512_set1_epi16(static_cast<int16_t>(f[t]))));
      }
      _mm512_mask_storeu_epi16(col + r, m, acc);
    }
  }
}

// The portable loops.
void windowSumPortable(int16_t* col, const uint8_t* const* src, const int* f, int terms, size_t step, int kR,
                       int kC) {
  for (int c = 0; c < kC; ++c, col += kR) {
    const size_t off = c * step;
    std::fill(col, col + kR, int16_t{0});
    for (int t = 0; t < terms; ++t) {
      const uint8_t* s = src[t] + off;
      const int16_t ft = static_cast<int16_t>(f[t]);
#pragma omp simd
      for (int r = 0; r < kR; ++r) col[r] = static_cast<int16_t>(col[r] + ft * s[r]);
    }
  }
}

// The same, 32 samples at a time in two 16-bit vectors: reads up to 31
// bytes past each window column (the caller pads the image) and writes up
// to 31 samples past each column, which the next column overwrites and the
// last leaves in col's slack (kSlack samples).
__attribute__((target("avx2"))) void windowSumAvx2(int16_t* col, const uint8_t* const* src, const int* f,
                                                   int terms, size_t step, int kR, int kC) {
  for (int c = 0; c < kC; ++c, col += kR) {
    const size_t off = c * step;
    for (int r = 0; r < kR; r += 32) {
      __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
      for (int t = 0; t < terms; ++t) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[t] + off + r));
        __m256i a = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v));
        __m256i b = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1));
        if (f[t] != 1) {
          const __m256i ft = _mm256_set1_epi16(static_cast<int16_t>(f[t]));
          a = _mm256_mullo_epi16(a, ft);
          b = _mm256_mullo_epi16(b, ft);
        }
        lo = _mm256_add_epi16(lo, a);
        hi = _mm256_add_epi16(hi, b);
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(col + r), lo);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(col + r + 16), hi);
    }
  }
}

// sum += g x w (n samples); integer terms, exact in any order.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void addScaledAvx512(double* sum, const int16_t* w,
                                                                          int n, double g) {
  const __m512d vg = _mm512_set1_pd(g);
  for (int l = 0; l < n; l += 8) {
    const int len = std::min(8, n - l);
    const __mmask8 m = static_cast<__mmask8>((1u << len) - 1u);
    const __m512d x =
        _mm512_maskz_cvtepi32_pd(0xFF, _mm256_maskz_cvtepi16_epi32(0xFF, _mm_maskz_loadu_epi16(m, w + l)));
    _mm512_mask_storeu_pd(sum + l, m, _mm512_add_pd(_mm512_maskz_loadu_pd(m, sum + l), _mm512_mul_pd(vg, x)));
  }
}

// The portable loop, inlined into a baseline and an AVX2 build.
__attribute__((always_inline)) inline void addScaledBody(double* sum, const int16_t* w, int n, double g) {
#pragma omp simd
  for (int l = 0; l < n; ++l) sum[l] += g * w[l];
}

void addScaledPortable(double* sum, const int16_t* w, int n, double g) { addScaledBody(sum, w, n, g); }

__attribute__((target("avx2"))) void addScaledAvx2(double* sum, const int16_t* w, int n, double g) {
  addScaledBody(sum, w, n, g);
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

  // Small images are not worth waking a team for.
  const bool bigImage = size.area() >= (1 << 16);
  // The selected pixels: mask != 0 within the rows and columns above.
  m_sel.create(size, CV_8UC1);
  m_sel.setTo(0);
  const cv::Mat& sel = m_sel;
  long long selected = 0;
#pragma omp parallel for schedule(static) reduction(+ : selected) if (bigImage && !omp_in_parallel())
  for (int i = i0; i < i1; ++i) {
    const uint8_t* m = mask.ptr<uint8_t>(i);
    uint8_t* d = m_sel.ptr<uint8_t>(i);
    for (int j = j0; j < j1; ++j)
      if (m[j]) {
        d[j] = 1;
        ++selected;
      }
  }
  const int P = static_cast<int>(selected);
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
  constexpr int kMaxD = 25;  // dy and dx in -2..2

  // The distinct windows q = p + shift of the selected pixels p, row by row
  // (rows i0 .. i1 + 1, columns j0 .. j1 + 1), with their weights h and g
  // gathered from the selected pixels q - shift.
  const int qy0 = i0, qRows = i1 + 2 - i0, qx0 = j0, qx1 = j1 + 2;
  auto hasWindow = [&](int y, int x) {
    for (int s = 0; s < kOps; ++s)
      if (sel.ptr<uint8_t>(y - shiftY[s])[x - shiftX[s]]) return true;
    return false;
  };
  std::vector<int>& rowStart = m_rowStart;
  rowStart.assign(static_cast<size_t>(qRows) + 1, 0);
#pragma omp parallel for schedule(static) if (bigImage && !omp_in_parallel())
  for (int y = 0; y < qRows; ++y) {
    int c = 0;
    for (int x = qx0; x < qx1; ++x) c += hasWindow(qy0 + y, x);
    rowStart[y + 1] = c;
  }
  for (int y = 0; y < qRows; ++y) rowStart[y + 1] += rowStart[y];
  const int Q = rowStart[qRows];
  std::vector<cv::Point>& qList = m_qList;
  std::vector<int>& h = m_h;
  std::vector<double>& g = m_g;
  qList.resize(Q);
  h.assign(static_cast<size_t>(Q) * nd, 0);  // nd per window
  g.assign(Q, 0.0);                          // one per window
#pragma omp parallel for schedule(static) if (bigImage && !omp_in_parallel())
  for (int y = 0; y < qRows; ++y) {
    int idx = rowStart[y];
    const int qy = qy0 + y;
    auto pxB = [&](int yy, int xx) { return static_cast<double>(blurred.ptr<uint8_t>(yy)[xx]); };
    for (int x = qx0; x < qx1; ++x) {
      if (!hasWindow(qy, x)) continue;
      qList[idx] = cv::Point(x, qy);
      int* hq = h.data() + static_cast<size_t>(idx) * nd;
      double gq = 0;
      for (int s = 0; s < kOps; ++s) {
        const int py = qy - shiftY[s], px = x - shiftX[s];
        if (!sel.ptr<uint8_t>(py)[px]) continue;
        double b[kOps];
        operators(pxB, py, px, b);
        for (int k = 0; k < kOps; ++k) gq += Cop[k][s] * b[k];
        for (int t = 0; t < kOps; ++t)
          if (G[s][t] != 0) hq[dIndex[shiftY[t] - shiftY[s] + 2][shiftX[t] - shiftX[s] + 2]] += G[s][t];
      }
      g[idx] = gq;
      ++idx;
    }
  }

  // L transposed, so that a kernel column of a window (kRows samples down
  // the image) is contiguous, with kSlack zero bytes after every row for
  // the window sums that read past a column.
  m_LTbuf.create(latent.cols, latent.rows + kSlack, CV_8UC1);
  m_LTbuf.colRange(latent.rows, latent.rows + kSlack).setTo(0);
  cv::Mat LT = m_LTbuf.colRange(0, latent.rows);
  cv::transpose(latent, LT);
  // W holds the windows, Y their combinations: 8-bit samples and at most
  // sum |G| = 57 times 255 in magnitude, so both fit 16 bits.
  const int level = vl::gramSimdLevel();
  auto windowSum = [&](int16_t* col, const uint8_t* const* src, const int* f, int terms) {
    if (level >= 3)
      windowSumAvx512(col, src, f, terms, LT.step, kR, kC);
    else if (level >= 1)
      windowSumAvx2(col, src, f, terms, LT.step, kR, kC);
    else
      windowSumPortable(col, src, f, terms, LT.step, kR, kC);
  };
  auto addScaled = [&](double* sum, const int16_t* w, double gq) {
    if (level >= 3)
      addScaledAvx512(sum, w, n, gq);
    else if (level >= 1)
      addScaledAvx2(sum, w, n, gq);
    else
      addScaledPortable(sum, w, n, gq);
  };
  // Column c of the window at q starts at LT(q.x + c - ax, q.y - ay).
  auto windowAt = [&](cv::Point q) { return LT.ptr<uint8_t>(q.x - ax) + (q.y - ay); };

  // Small systems are not worth a team.
  const double work = static_cast<double>(Q) * n * n;
  const int team = static_cast<int>(std::clamp(work / 2e7, 1.0, static_cast<double>(T)));
  // Per thread: W and Y columns of two windows, each with its slack.
  const size_t colLen = static_cast<size_t>(n) + kSlack;
  m_cols.resize(team);
  for (std::vector<int16_t>& c : m_cols) c.resize(4 * colLen);
  m_sumAtb.assign(team, Eigen::VectorXd::Zero(n));
  auto colW = [&](int tid, int e) { return m_cols[tid].data() + e * colLen; };
  auto colY = [&](int tid, int e) { return m_cols[tid].data() + (2 + e) * colLen; };
  // The columns of windows j and, when pair is 2, j + 1 into the thread's
  // buffers, and W g of them added to its vector.
  auto buildPair = [&](int tid, int j0, int pair) {
    for (int e = 0; e < pair; ++e) {
      const int j = j0 + e;
      const cv::Point q = qList[j];
      const uint8_t* src[kMaxD + 1] = {windowAt(q)};
      int f[kMaxD + 1] = {1};
      windowSum(colW(tid, e), src, f, 1);
      const int* hq = h.data() + static_cast<size_t>(j) * nd;
      int terms = 0;
      for (int di = 0; di < nd; ++di) {
        if (hq[di] == 0) continue;
        src[terms] = windowAt(q + dList[di]);
        f[terms++] = hq[di];
      }
      windowSum(colY(tid, e), src, f, terms);
      addScaled(m_sumAtb[tid].data(), colW(tid, e), g[j]);
    }
  };
  double* C = m_AtA.data();
  int stepsDone = 0;
  // Progress on the caller's thread (thread 0 of the team), as a share
  // done / of of the windows is through.
  auto progressTo = [&](long long done, long long of) {
    if (!m_progress) return;
    const int target = static_cast<int>(std::min<long long>(nSteps, done * nSteps / of));
    for (; stepsDone < target; ++stepsDone) m_progress->step();
  };
  // All terms are integers and every sum is exact, so neither the team
  // size nor the order in which windows are added changes a bit.
  if (team > 1 && n <= kOwnSumsMaxN && !omp_in_parallel()) {
    // Every thread adds the windows it takes to sums of its own, in
    // batches of its own, without waiting for the others; the sums are
    // added together at the end. Up to a 32 x 32 kernel the sums take at
    // most 8 MB per thread.
    constexpr int kOwnBatch = 1024;
    // The storage is made here, where a failure can be thrown.
    while (static_cast<int>(m_own.size()) < team) m_own.push_back(std::make_unique<OwnSums>());
    for (int t = 0; t < team; ++t) {
      OwnSums& own = *m_own[t];
      own.gram.reserve(n, kOwnBatch, 1);
      if (own.n != n) {
        own.C.reset(new double[static_cast<size_t>(n) * n]);
        own.n = n;
      }
    }
    std::atomic<long long> pairsDone{0};
    const int nPairs = (Q + 1) / 2;
#pragma omp parallel num_threads(team)
    {
      const int tid = omp_get_thread_num(), nt = omp_get_num_threads();
      OwnSums& own = *m_own[tid];
      std::fill(own.C.get(), own.C.get() + static_cast<size_t>(n) * n, 0.0);
      int k = 0;
      auto flush = [&] {
        own.gram.addToAlone(own.C.get(), k);
        pairsDone += k / 2;
        k = 0;
        if (tid == 0) progressTo(pairsDone.load(), nPairs);
      };
#pragma omp for schedule(dynamic, 16) nowait
      for (int jp = 0; jp < nPairs; ++jp) {
        const int pair = std::min(2, Q - 2 * jp);
        buildPair(tid, 2 * jp, pair);
        own.gram.setColumnPair(k, colW(tid, 0), colY(tid, 0), pair == 2 ? colW(tid, 1) : nullptr,
                               pair == 2 ? colY(tid, 1) : nullptr);
        k += 2;
        if (k == kOwnBatch) flush();
      }
      if (k > 0) flush();
#pragma omp barrier
      // The threads' sums into the lower triangle, a share of its columns
      // each.
#pragma omp for schedule(dynamic, 8)
      for (int c = 0; c < n; ++c) {
        double* dst = C + static_cast<size_t>(c) * n;
        for (int t = 0; t < nt; ++t) {
          const double* src = m_own[t]->C.get() + static_cast<size_t>(c) * n;
          for (int r = c; r < n; ++r) dst[r] += src[r];
        }
      }
    }
  } else {
    // Windows in batches, in one team: the threads build a batch's columns
    // of W and Y together (handed out dynamically), then add W Y' to the
    // lower triangle, each entry on one thread.
    // Windows per batch: as many as about 32 MB of packed columns hold, in
    // multiples of the integer kernel's pass; every batch costs the team two
    // barriers, which a busy machine makes expensive.
    const int bq = std::clamp((1 << 23) / n, 512, 1 << 16) / 512 * 512;
    const int nb = (Q + bq - 1) / bq;
    m_gram.reserve(n, bq, team);
#pragma omp parallel num_threads(team) if (team > 1 && !omp_in_parallel())
    {
      // A smaller team than asked for leaves sets unused.
      const int tid = omp_get_thread_num();
      for (int b = 0; b < nb; ++b) {
        const int q0 = b * bq, nq = std::min(bq, Q - q0);
        // Two windows at a time: the batch stores whole column pairs.
#pragma omp for schedule(dynamic, 32)
        for (int jp = 0; jp < (nq + 1) / 2; ++jp) {
          const int pair = std::min(2, nq - 2 * jp);
          buildPair(tid, q0 + 2 * jp, pair);
          m_gram.setColumnPair(2 * jp, colW(tid, 0), colY(tid, 0), pair == 2 ? colW(tid, 1) : nullptr,
                               pair == 2 ? colY(tid, 1) : nullptr);
        }
        m_gram.addTo(C, nq);
        if (tid == 0) progressTo(b + 1, nb);
      }
    }
  }
  // The kernels may have written next to the diagonal: keep the upper
  // triangle zero.
  m_AtA.triangularView<Eigen::StrictlyUpper>().setZero();
  for (const Eigen::VectorXd& v : m_sumAtb) m_Atb += v;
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
