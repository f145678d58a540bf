// Host-buffer overlapping tiler: layout and position rule, identity walks,
// cross-fades, margins, protocol errors and write-back saturation.
#include "pmdllcv/src/blockprocpsovp.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

namespace {

cv::Mat randomImage(int rows, int cols, int type, uint32_t seed) {
  cv::Mat m(rows, cols, type);
  std::mt19937 rng(seed);
  const int top = CV_MAT_DEPTH(type) == CV_8U ? 255 : 32768;
  std::uniform_int_distribution<int> d(0, top);
  if (CV_MAT_DEPTH(type) == CV_8U) {
    for (auto it = m.begin<cv::Vec3b>(); it != m.end<cv::Vec3b>(); ++it)
      *it = cv::Vec3b(d(rng), d(rng), d(rng));
  } else {
    for (auto it = m.begin<cv::Vec3w>(); it != m.end<cv::Vec3w>(); ++it)
      *it = cv::Vec3w(d(rng), d(rng), d(rng));
  }
  return m;
}

// Runs the whole protocol; op gets the block planes and its index.
using BlockOp = std::function<void(cv::Mat*, int)>;
int walk(CBlockProcPSOvp& t, const BlockOp& op) {
  int n = 0;
  while (cv::Mat* b = t.getNextBlock()) {
    op(b, n++);
    t.doneABlock();
  }
  return n;
}

struct Layout {
  bool align16;
  int size, inner, overlap;
  int blockSize, step, count;
  std::vector<int> positions;
};

TEST(BlockProcPSOvp, LayoutAndPositionRule) {
  const Layout cases[] = {
      {false, 3000, 932, 16, 932, 690, 4, {0, 690, 1380, 2068}},
      {false, 2855, 932, 16, 932, 916, 3, {0, 916, 1832, 1923}},  // cap: one more block
      {false, 700, 932, 16, 932, 932, 1, {0}},
      {true, 1000, 224, 8, 240, 191, 5, {0, 191, 382, 573, 760}},
      {true, 400, 224, 8, 208, 208, 2, {0, 192}},
      {true, 300, 224, 8, 304, 304, 1, {0}},
  };
  for (const Layout& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " align16 " << c.align16);
    int bs = 0, step = 0;
    EXPECT_EQ(CBlockProcPSOvp::calcBlockLayout(c.align16, c.size, c.inner, c.overlap, bs, step), c.count);
    EXPECT_EQ(bs, c.blockSize);
    EXPECT_EQ(step, c.step);
    if (c.align16) continue;  // init always lays out with the requested inner size
    // The walk along a one-row image of that width visits the listed columns.
    const int border = 46;
    cv::Mat in(3, c.size, CV_8UC3, cv::Scalar::all(7)), out = in.clone();
    CBlockProcPSOvp t(true);
    t.init(in, out, c.inner + 2 * border, c.inner + 2 * border, false, c.overlap, border, 0);
    std::vector<int> xs;
    for (const CBlockProcPSOvp::Pos& p : t.plannedPositions()) xs.push_back(p.x);
    EXPECT_EQ(xs, c.positions);
    std::vector<int> walked;
    walk(t, [&](cv::Mat*, int) { walked.push_back(t.x); });
    EXPECT_EQ(walked, c.positions);
  }
}

struct WalkCase {
  int rows, cols, type;
};

// Identity processing gives back the input: the horizontal fade rounds a
// blend of equal values back to the value; the vertical fade truncates and
// may lose 1 LSB in overlap rows, nowhere else. A sentinel-filled output
// shows that every pixel is written.
TEST(BlockProcPSOvp, IdentityWalkReturnsInput) {
  const WalkCase cases[] = {
      {1, 1, CV_8UC3},     {1, 1, CV_16UC3},    {47, 45, CV_8UC3},  {49, 48, CV_16UC3},
      {130, 150, CV_8UC3}, {97, 201, CV_16UC3}, {200, 49, CV_8UC3},
  };
  const int blk = 64, border = 8, overlap = 16;  // inner 48
  for (const WalkCase& c : cases) {
    for (int mode : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " type " << c.type << " mode " << mode);
      cv::Mat in = randomImage(c.rows, c.cols, c.type, 11 + c.rows);
      cv::Mat out(in.size(), in.type(), cv::Scalar::all(CV_MAT_DEPTH(c.type) == CV_8U ? 3 : 777));
      CBlockProcPSOvp t(true);
      t.init(in, out, blk, blk, false, overlap, border, mode);
      // Rows that a later block row fades into.
      std::vector<bool> overlapRow(c.rows, false);
      walk(t, [&](cv::Mat*, int) {
        for (int r = t.y; r < t.prevRowEnd; ++r) overlapRow[r] = true;
      });
      cv::Mat diff;
      cv::absdiff(in, out, diff);
      for (int r = 0; r < c.rows; ++r) {
        double mx = 0;
        cv::minMaxLoc(diff.row(r).reshape(1), nullptr, &mx);
        ASSERT_LE(mx, overlapRow[r] ? 1.0 : 0.0) << "row " << r;
      }
    }
  }
}

// The split protocol (positions ahead, blocks filled concurrently, written
// back in order) writes exactly what the plain protocol writes.
TEST(BlockProcPSOvp, ConcurrentFillMatchesSequentialProtocol) {
  for (int type : {CV_8UC3, CV_16UC3}) {
    SCOPED_TRACE(type);
    cv::Mat in = randomImage(173, 211, type, 5);
    auto op = [](cv::Mat* planes) {
      for (int k = 0; k < 3; ++k) planes[k] = planes[k] * (1.1f - 0.05f * k) - 0.02f;
    };
    cv::Mat outSeq(in.size(), type, cv::Scalar::all(0)), outPar = outSeq.clone();
    CBlockProcPSOvp seq(true);
    seq.init(in, outSeq, 64, 64, false, 16, 8, 1);
    walk(seq, [&](cv::Mat* b, int) { op(b); });

    CBlockProcPSOvp par(true);
    par.init(in, outPar, 64, 64, false, 16, 8, 1);
    std::vector<CBlockProcPSOvp::Pos> pos = par.plannedPositions();
    std::vector<std::vector<cv::Mat>> blocks(pos.size(), std::vector<cv::Mat>(3));
#pragma omp parallel
    {
      CBlockProcPSOvp::Scratch scratch;
#pragma omp for schedule(dynamic)
      for (int i = 0; i < static_cast<int>(pos.size()); ++i) {
        par.allocBlock(blocks[i].data());
        par.fillBlock(pos[i].x, pos[i].y, blocks[i].data(), scratch);
        op(blocks[i].data());
      }
    }
    for (size_t i = 0; i < pos.size(); ++i) {
      ASSERT_TRUE(par.nextPosition());
      ASSERT_EQ(par.x, pos[i].x);
      ASSERT_EQ(par.y, pos[i].y);
      par.doneABlock(blocks[i].data());
    }
    EXPECT_FALSE(par.nextPosition());
    EXPECT_EQ(cv::norm(outSeq, outPar, cv::NORM_INF), 0.0);
  }
}

// Each block set to one constant shows the fades: across a horizontal
// overlap of n columns the new block's weight rises (j+1)/(n+1) (rounded to
// nearest); across a vertical overlap the old row value survives through
// truncation (100 faded towards 101 stays 100).
TEST(BlockProcPSOvp, CrossFadesFollowTheirWeights) {
  cv::Mat in(100, 130, CV_8UC3, cv::Scalar::all(0)), out = in.clone();
  CBlockProcPSOvp t(true);
  t.init(in, out, 64, 64, false, 16, 8, 0);
  std::vector<CBlockProcPSOvp::Pos> pos = t.plannedPositions();
  ASSERT_GE(pos.size(), 4u);
  const int x1 = pos[1].x, y1 = pos[pos.size() - 1].y;
  ASSERT_GT(x1, 0);
  ASSERT_GT(y1, 0);
  walk(t, [&](cv::Mat* b, int) {
    // First block row: 100 then 200 alternating per block; later rows: 101.
    const float v = t.y == 0 ? ((t.x == 0 ? 100.f : 200.f) / 256.f) : 101.f / 256.f;
    for (int k = 0; k < 3; ++k) b[k].setTo(v);
  });
  const int n = t.blockW - x1;  // overlap of the first two blocks
  for (int j = 0; j < n; ++j) {
    const double expect = 100.0 + 100.0 * (j + 1) / (n + 1);
    EXPECT_NEAR(out.at<cv::Vec3b>(0, x1 + j)[1], expect, 0.5 + 1e-4) << "column " << x1 + j;
  }
  EXPECT_EQ(out.at<cv::Vec3b>(0, x1 - 1)[0], 100);
  const int prevEnd = t.blockH;  // end of the first block row
  for (int r = y1; r < out.rows; ++r) {
    const int expect = r < prevEnd ? 100 : 101;
    EXPECT_EQ(out.at<cv::Vec3b>(r, 0)[2], expect) << "row " << r;
  }
}

TEST(BlockProcPSOvp, MarginsReplicateAndSmooth) {
  // Vertical ramp: rows differ, so the wrap-around seam is a jump.
  cv::Mat in(60, 70, CV_8UC3);
  for (int r = 0; r < in.rows; ++r)
    for (int c = 0; c < in.cols; ++c) in.at<cv::Vec3b>(r, c) = cv::Vec3b(3 * r, c, 2 * r + c);
  cv::Mat out = in.clone();
  const int border = 12, blk = 88;  // inner 64 > 60 x 70 image: one block, padded
  CBlockProcPSOvp plain(true), smooth(true);
  plain.init(in, out, blk, blk, false, 16, border, 0);
  smooth.init(in, out, blk, blk, false, 16, border, 1);
  cv::Mat* p = plain.getNextBlock();
  cv::Mat* s = smooth.getNextBlock();
  ASSERT_TRUE(p && s);
  // Mode 0: every pixel is the nearest image pixel, scaled by 1/256.
  for (int r = 0; r < p[0].rows; ++r)
    for (int c = 0; c < p[0].cols; ++c) {
      const int ir = std::clamp(r - border, 0, in.rows - 1);
      const int ic = std::clamp(c - border, 0, in.cols - 1);
      for (int k = 0; k < 3; ++k)
        ASSERT_EQ(p[k].at<float>(r, c), in.at<cv::Vec3b>(ir, ic)[k] / 256.0f) << r << "," << c;
    }
  const int H = p[0].rows, W = p[0].cols;
  cv::Rect inner(border, border, W - 2 * border, H - 2 * border);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    // Mode 1 leaves the inner part alone ...
    EXPECT_EQ(cv::norm(p[k](inner), s[k](inner), cv::NORM_INF), 0.0);
    // ... and blends the top and bottom margin lines with a Gaussian blur of
    // the wrap-around strip (last rows above first rows), as cv::GaussianBlur
    // computes it, by the ramp (i - b/4 - 1)/(b - b/4), clipped at 0. The
    // columns away from the left and right margins see only this pass.
    const int ksize = (border / 2) * 2 + 3, half = border + ksize / 2;
    cv::Mat strip;
    cv::vconcat(p[k].rowRange(H - half, H), p[k].rowRange(0, half), strip);
    cv::Mat blurred;
    cv::GaussianBlur(strip, blurred, cv::Size(ksize, ksize), 0.2 * ksize, 0.2 * ksize,
                     cv::BORDER_REFLECT_101);
    const cv::Range mid(border, W - border);
    for (int i = 0; i < border; ++i) {
      const double a = std::max(0.0, double(i - border / 4 - 1) / (border - border / 4));
      cv::Mat top = blurred.row(half + i) * (1 - a) + p[k].row(i) * a;
      cv::Mat bot = blurred.row(half - 1 - i) * (1 - a) + p[k].row(H - 1 - i) * a;
      // Float sums in another order: 1e-5 of a [0, 1] sample.
      EXPECT_LT(cv::norm(top.colRange(mid), s[k].row(i).colRange(mid), cv::NORM_INF), 1e-5) << i;
      EXPECT_LT(cv::norm(bot.colRange(mid), s[k].row(H - 1 - i).colRange(mid), cv::NORM_INF), 1e-5) << i;
    }
  }
  plain.doneABlock();
  smooth.doneABlock();

  // A flat image stays flat under smoothing; border 0 changes nothing.
  cv::Mat flat(40, 40, CV_16UC3, cv::Scalar::all(12345)), flatOut = flat.clone();
  CBlockProcPSOvp f(true);
  f.init(flat, flatOut, 64, 64, false, 16, 10, 1);
  cv::Mat* fb = f.getNextBlock();
  for (int k = 0; k < 3; ++k) {
    double mn, mx;
    cv::minMaxLoc(fb[k], &mn, &mx);
    EXPECT_NEAR(mn, 12345 / 32768.0, 1e-6);
    EXPECT_NEAR(mx, 12345 / 32768.0, 1e-6);
  }
  f.doneABlock();
  CBlockProcPSOvp b0(true), b0plain(true);
  b0.init(in, out, 64, 64, false, 16, 0, 1);
  b0plain.init(in, out, 64, 64, false, 16, 0, 0);
  cv::Mat* q0 = b0.getNextBlock();
  cv::Mat* q1 = b0plain.getNextBlock();
  for (int k = 0; k < 3; ++k) EXPECT_EQ(cv::norm(q0[k], q1[k], cv::NORM_INF), 0.0);
  b0.doneABlock();
  b0plain.doneABlock();
}

// The interleaved (not planar) block gives the same image as the planar one.
TEST(BlockProcPSOvp, InterleavedBlocksMatchPlanar) {
  cv::Mat in = randomImage(90, 110, CV_16UC3, 3);
  cv::Mat outP(in.size(), in.type(), cv::Scalar::all(0)), outI = outP.clone();
  CBlockProcPSOvp p(true), i(false);
  p.init(in, outP, 64, 64, false, 16, 8, 1);
  i.init(in, outI, 64, 64, false, 16, 8, 1);
  walk(p, [](cv::Mat* b, int) {
    for (int k = 0; k < 3; ++k) b[k] *= 0.9f;
  });
  walk(i, [](cv::Mat* b, int) {
    ASSERT_EQ(b[0].type(), CV_32FC3);
    b[0] *= 0.9f;
  });
  EXPECT_EQ(cv::norm(outP, outI, cv::NORM_INF), 0.0);
}

TEST(BlockProcPSOvp, WriteBackSaturates) {
  struct Case {
    int type;
    float value;
    int expect;
  } cases[] = {
      {CV_8UC3, 255.0f / 256.0f, 255},
      {CV_8UC3, 1.0f, 255},
      {CV_8UC3, 7.0f, 255},
      {CV_8UC3, -0.5f, 0},
      {CV_8UC3, std::numeric_limits<float>::quiet_NaN(), 0},
      {CV_8UC3, 1e20f, 255},
      {CV_16UC3, 1.0f, 32768},
      {CV_16UC3, 1.25f, 32768},                   // host white, not 40960
      {CV_16UC3, 0.5f + 0.5f / 32768.0f, 16384},  // tie rounds to even
      {CV_16UC3, -1.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " value " << c.value);
    cv::Mat in(5, 6, c.type, cv::Scalar::all(0)), out = in.clone();
    CBlockProcPSOvp t(true);
    t.init(in, out, 32, 32, false, 8, 4, 1);
    walk(t, [&](cv::Mat* b, int) {
      for (int k = 0; k < 3; ++k) b[k].setTo(c.value);
    });
    double mn, mx;
    cv::minMaxLoc(out.reshape(1), &mn, &mx);
    EXPECT_EQ(mn, c.expect);
    EXPECT_EQ(mx, c.expect);
  }
}

TEST(BlockProcPSOvp, ProtocolErrors) {
  {  // Empty image: the first block has no pixel.
    cv::Mat in(0, 10, CV_8UC3), out(0, 10, CV_8UC3);
    CBlockProcPSOvp t(true);
    t.init(in, out, 64, 64, false, 16, 8, 1);
    EXPECT_THROW(
        {
          try {
            t.getNextBlock();
          } catch (int e) {
            EXPECT_EQ(e, 102);
            throw;
          }
        },
        int);
  }
  {  // Two getNextBlock in a row skip past what was written: 101.
    cv::Mat in(40, 200, CV_8UC3, cv::Scalar::all(1)), out = in.clone();
    CBlockProcPSOvp t(true);
    t.init(in, out, 64, 64, false, 16, 8, 1);
    ASSERT_TRUE(t.getNextBlock());
    t.doneABlock();
    ASSERT_TRUE(t.getNextBlock());
    ASSERT_TRUE(t.getNextBlock());
    try {
      t.doneABlock();
      ADD_FAILURE() << "no throw";
    } catch (int e) {
      EXPECT_EQ(e, 101);
    }
  }
  {  // Exhausted stays exhausted.
    cv::Mat in(20, 20, CV_8UC3, cv::Scalar::all(1)), out = in.clone();
    CBlockProcPSOvp t(true);
    t.init(in, out, 64, 64, false, 16, 8, 1);
    EXPECT_EQ(walk(t, [](cv::Mat*, int) {}), 1);
    EXPECT_EQ(t.getNextBlock(), nullptr);
    EXPECT_EQ(t.getNextBlock(), nullptr);
  }
  {  // A foreign type hands out nothing and leaves out alone; a write-back
     // forced anyway is refused.
    cv::Mat in(20, 20, CV_8UC1, cv::Scalar::all(1)), out(20, 20, CV_8UC1, cv::Scalar::all(9));
    CBlockProcPSOvp t(true);
    t.init(in, out, 64, 64, false, 16, 8, 1);
    EXPECT_EQ(t.getNextBlock(), nullptr);
    EXPECT_EQ(t.getNextBlock(), nullptr);
    EXPECT_THROW(t.doneABlock(), int);
    EXPECT_EQ(cv::countNonZero(out != 9), 0);
  }
  {  // init refuses arguments that would write past out or never advance.
    struct Bad {
      const char* what;
      cv::Size outSize;
      int outType, blk, overlap, border;
    } bad[] = {
        {"smaller out", {20, 19}, CV_8UC3, 64, 16, 8},
        {"other out type", {20, 20}, CV_16UC3, 64, 16, 8},
        {"margins fill the block", {20, 20}, CV_8UC3, 64, 16, 32},
        {"overlap not below inner", {20, 20}, CV_8UC3, 64, 48, 8},
        {"negative border", {20, 20}, CV_8UC3, 64, 16, -1},
    };
    cv::Mat in(20, 20, CV_8UC3, cv::Scalar::all(1));
    for (const Bad& b : bad) {
      SCOPED_TRACE(b.what);
      cv::Mat out(b.outSize, b.outType);
      CBlockProcPSOvp t(true);
      EXPECT_THROW(t.init(in, out, b.blk, b.blk, false, b.overlap, b.border, 1), int);
    }
  }
}

}  // namespace
