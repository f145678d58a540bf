// Window-blend tiler: blend weights, layout and positions, identity walks,
// the blends themselves, edge replication, saturation and refused input.
#include "pmdllcv/src/blockprocps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace {

// Fills cols * 3 samples per row, so the type must have three channels; 16-bit samples reach
// 32768, the white that the write-back test below expects, and a fixed seed gives the same image
// on every run.
cv::Mat randomImage(int rows, int cols, int type, uint32_t seed) {
  cv::Mat m(rows, cols, type);
  std::mt19937 rng(seed);
  const int top = CV_MAT_DEPTH(type) == CV_8U ? 255 : 32768;
  std::uniform_int_distribution<int> d(0, top);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols * 3; ++x) {
      if (CV_MAT_DEPTH(type) == CV_8U)
        m.ptr<uint8_t>(y)[x] = static_cast<uint8_t>(d(rng));
      else
        m.ptr<uint16_t>(y)[x] = static_cast<uint16_t>(d(rng));
    }
  return m;
}

// Runs the protocol; op gets the block Mats, the block's position and index.
using BlockOp = std::function<void(cv::Mat*, int, int, int)>;
// Reads t.x and t.y between getNextBlock and doneABlock, while they still hold the current block's
// position; each block must be written back before the next is asked for, as the last test shows,
// and the count of blocks visited is returned.
int walk(CBlockProcPS& t, const BlockOp& op) {
  int n = 0;
  while (cv::Mat* b = t.getNextBlock()) {
    op(b, t.x, t.y, n++);
    t.doneABlock();
  }
  return n;
}

// Planar blocks come as three float Mats, one per channel; an interleaved block is the single Mat
// b[0].
void setBlock(cv::Mat* b, bool planar, float v) {
  for (int k = 0; k < (planar ? 3 : 1); ++k) b[k].setTo(cv::Scalar::all(v));
}

// Up to three overlap lines the weights rise linearly as (i + 1) / (n + 1), e.g. n = 3 gives 1/4,
// 2/4, 3/4; from four lines on they form a curve that starts at 0 and ends with two 1s; n = 0
// gives {1}.
TEST(BlockProcPS, BlendWeights) {
  struct Row {
    int n;
    std::vector<float> w;
  };
  const Row rows[] = {
      {0, {1.0f}},
      {1, {0.5f}},
      {2, {0.33333f, 0.66667f}},
      {3, {0.25f, 0.5f, 0.75f}},
      {4, {0.0f, 0.5f, 1.0f, 1.0f}},
      {8, {0.0f, 0.0474f, 0.2170f, 0.5f, 0.7830f, 0.9526f, 1.0f, 1.0f}},
  };
  for (const Row& r : rows) {
    const std::vector<float> w = CBlockProcPS::blendWeights(r.n, -0.05f);
    ASSERT_EQ(w.size(), r.w.size()) << r.n;
    for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], r.w[i], 1e-4) << "n " << r.n << " i " << i;
  }
  // Longer overlaps: an S curve from 0 to 1, symmetric about the middle.
  const std::vector<float> w = CBlockProcPS::blendWeights(212, -0.05f);
  EXPECT_EQ(w.front(), 0.0f);
  EXPECT_EQ(w.back(), 1.0f);
  for (size_t i = 1; i < w.size(); ++i) ASSERT_GE(w[i], w[i - 1]);
  // The last weight is the extra 1, so the pairs mirror about the rest: for n = 8, w[1] + w[5] =
  // 0.0474 + 0.9526 = 1.
  for (size_t i = 0; i + 1 < w.size(); ++i) ASSERT_NEAR(w[i] + w[w.size() - 2 - i], 1.0f, 1e-4) << i;
}

// The last block is pulled back to end at the image edge: 4 * 187 = 748 would run past 1000, so it
// sits at 1000 - 256 = 744; an image narrower than one block gets a single block whose step equals
// its size.
TEST(BlockProcPS, LayoutAndPositions) {
  struct Case {
    bool align16;
    int size, blk;
    float overlap;
    int blockSize, step, count;
    std::vector<int> positions;
  };
  const Case cases[] = {
      {false, 1000, 256, 0.1f, 256, 187, 5, {0, 187, 374, 561, 744}},
      {false, 200, 256, 0.1f, 256, 256, 1, {0}},
      {true, 1000, 224, 8.0f / 224, 240, 191, 5, {0, 191, 382, 573, 760}},
      {true, 400, 224, 8.0f / 224, 208, 208, 2, {0, 192}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " align16 " << c.align16);
    int bs = 0, st = 0;
    EXPECT_EQ(CBlockProcPS::calcBlockLayout(c.align16, c.size, c.blk, c.overlap, bs, st), c.count);
    EXPECT_EQ(bs, c.blockSize);
    EXPECT_EQ(st, c.step);
    // Four rows give one block row, so xs lists each block's column in walk order.
    cv::Mat in(4, c.size, CV_8UC3, cv::Scalar::all(1)), out(in.size(), in.type());
    CBlockProcPS t(true);
    t.init(in, out, c.align16, c.blk, 8, c.overlap);
    std::vector<int> xs;
    walk(t, [&](cv::Mat*, int x, int, int) { xs.push_back(x); });
    EXPECT_EQ(xs, c.positions);
  }
}

// The op leaves every block as handed out, so the output must equal the input; out starts at 0, so
// a pixel that was never written shows as a mismatch.
TEST(BlockProcPS, IdentityWalkReturnsItsInput) {
  struct Case {
    int type;
    bool planar;
    int rows, cols, blk;
    float overlap;
  };
  const Case cases[] = {
      {CV_8UC3, true, 300, 420, 128, 0.1f}, {CV_8UC3, false, 129, 257, 64, 0.25f},
      {CV_16UC3, true, 200, 333, 96, 0.2f}, {CV_16UC3, false, 70, 50, 64, 0.1f},
      {CV_8UC3, true, 1, 1, 16, 0.1f},      {CV_16UC3, true, 130, 66, 64, 0.03f},  // short overlaps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.type == CV_8UC3 ? "8-bit " : "16-bit ")
                                    << (c.planar ? "planar " : "") << c.rows << "x" << c.cols << " blk "
                                    << c.blk);
    const cv::Mat in = randomImage(c.rows, c.cols, c.type, 5);
    cv::Mat out(in.size(), in.type(), cv::Scalar::all(0));
    CBlockProcPS t(c.planar);
    ASSERT_EQ(t.init(in, out, false, c.blk, c.blk, c.overlap), 1);
    // Rows that a later block row fades into the earlier one.
    std::vector<bool> faded(c.rows, false);
    const int n = walk(t, [&](cv::Mat*, int, int y, int) {
      // Rows from this block's top up to the end of the previous block row are the ones blended
      // between the two block rows.
      for (int r = y; r < t.prevRowEnd; ++r) faded[r] = true;
    });
    EXPECT_GE(n, 1);
    for (int y = 0; y < c.rows; ++y)
      for (int x = 0; x < c.cols * 3; ++x) {
        const int a = c.type == CV_8UC3 ? in.ptr<uint8_t>(y)[x] : in.ptr<uint16_t>(y)[x];
        const int b = c.type == CV_8UC3 ? out.ptr<uint8_t>(y)[x] : out.ptr<uint16_t>(y)[x];
        // The vertical fade truncates: v * w + v * (1 - w) can fall just
        // short of v.
        if (faded[y])
          ASSERT_TRUE(b == a || b == a - 1) << x << "," << y << ": " << a << " -> " << b;
        else
          ASSERT_EQ(b, a) << x << "," << y;
      }
  }
}

// 44 is 300 - 256, the last block pulled back to the edge, which is why the weights are taken for
// 256 - 44 lines.
TEST(BlockProcPS, OverlapsBlendOldAndNewWithWeightsSummingToOne) {
  // Two blocks side by side (positions 0 and 44, overlap 212 columns) and,
  // transposed, two block rows; block k is set to a flat value.
  const float vals[2] = {0.25f, 0.75f};  // 64 and 192 in 8-bit
  for (bool vertical : {false, true}) {
    SCOPED_TRACE(vertical ? "vertical" : "horizontal");
    const int len = 300, across = 20;
    cv::Mat in(vertical ? len : across, vertical ? across : len, CV_8UC3, cv::Scalar::all(0));
    cv::Mat out(in.size(), in.type(), cv::Scalar::all(0));
    CBlockProcPS t(false);
    t.init(in, out, false, 256, 256, 0.1f);
    std::vector<int> starts;
    walk(t, [&](cv::Mat* b, int x, int y, int k) {
      setBlock(b, false, vals[k]);
      starts.push_back(vertical ? y : x);
    });
    ASSERT_EQ(starts, (std::vector<int>{0, 44}));
    const std::vector<float> w = CBlockProcPS::blendWeights(256 - 44, -0.05f);
    for (int i = 0; i < len; ++i) {
      // Offset 3 is channel 0 of pixel 1, so the vertical case reads down one column and the
      // horizontal case along row 0.
      const int got = vertical ? out.ptr<uint8_t>(i)[3] : out.ptr<uint8_t>(0)[3 * i];
      int want;
      if (i < 44)
        want = 64;
      else if (i >= 256)
        want = 192;
      else if (vertical)  // new * w + old * (1 - w), truncated
        want = static_cast<int>(192.0f * w[i - 44] + 64.0f * (1.0f - w[i - 44]));
      else  // old * (1 - w) + new * w, rounded
        want = static_cast<int>(std::nearbyint(64.0f * (1.0f - w[i - 44]) + 192.0f * w[i - 44]));
      ASSERT_EQ(got, want) << "line " << i;
    }
  }
}

// Values 10 * y + x differ at every sample, so a wrong replicated row or column shows as a
// mismatch.
TEST(BlockProcPS, NarrowImageReplicatesAndWritesOnlyItsColumns) {
  // A 5 x 7 image inside a wider buffer: the block of 16 x 16 repeats the last
  // column and row; the columns beyond the image stay untouched.
  cv::Mat inBuf(5, 10, CV_8UC3, cv::Scalar::all(0)), outBuf(5, 10, CV_8UC3, cv::Scalar::all(99));
  cv::Mat in = inBuf.colRange(0, 7), out = outBuf.colRange(0, 7);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 21; ++x) in.ptr<uint8_t>(y)[x] = static_cast<uint8_t>(10 * y + x);
  CBlockProcPS t(true);
  t.init(in, out, false, 16, 16, 0.1f);
  cv::Mat* b = t.getNextBlock();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b[0].size(), cv::Size(16, 16));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      for (int k = 0; k < 3; ++k)
        ASSERT_EQ(b[k].at<float>(y, x), in.ptr<uint8_t>(std::min(y, 4))[3 * std::min(x, 6) + k] / 256.0f)
            << x << "," << y;
  // With a single block nothing is blended, so out must match in exactly.
  t.doneABlock();
  EXPECT_EQ(t.getNextBlock(), nullptr);
  EXPECT_EQ(cv::norm(in, out, cv::NORM_INF), 0.0);
  for (int y = 0; y < 5; ++y)
    for (int x = 21; x < 30; ++x) EXPECT_EQ(outBuf.ptr<uint8_t>(y)[x], 99);
}

// 16-bit white is 32768, so 1.25 and 3.0 both clip there and 0.5 gives 16384; for 8-bit, 1.0 * 256
// clips to 255.
TEST(BlockProcPS, WriteBackSaturatesAtWhite) {
  struct Case {
    int type;
    float value;
    int want;
  };
  const Case cases[] = {{CV_16UC3, 1.25f, 32768}, {CV_16UC3, 3.0f, 32768}, {CV_16UC3, -0.5f, 0},
                        {CV_8UC3, 1.0f, 255},     {CV_8UC3, -0.1f, 0},     {CV_16UC3, 0.5f, 16384}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value);
    cv::Mat in(10, 12, c.type, cv::Scalar::all(0)), out(in.size(), in.type(), cv::Scalar::all(1));
    CBlockProcPS t(true);
    t.init(in, out, false, 8, 8, 0.25f);
    walk(t, [&](cv::Mat* b, int, int, int) { setBlock(b, true, c.value); });
    double lo, hi;
    cv::minMaxLoc(out.reshape(1), &lo, &hi);
    EXPECT_LE(hi, c.want);
    EXPECT_GE(lo, c.want - 1);  // vertical fades truncate
    // Pixel (0, 0) lies in the first block row, which no later row fades into, so it must hold the
    // exact value.
    EXPECT_EQ(c.type == CV_8UC3 ? out.ptr<uint8_t>(0)[0] : out.ptr<uint16_t>(0)[0], c.want);
  }
}

TEST(BlockProcPS, RefusedInputAndBrokenProtocol) {
  // Returns the int thrown, or -1 when nothing is thrown, so a missing throw is told apart from
  // code 0.
  auto thrown = [](const std::function<void()>& f) {
    try {
      f();
    } catch (int e) {
      return e;
    }
    return -1;
  };
  // An empty image in either dimension is accepted by init; only getNextBlock refuses it, with
  // 102.
  for (cv::Size empty : {cv::Size(0, 5), cv::Size(5, 0), cv::Size(0, 0)}) {
    cv::Mat in(empty, CV_8UC3), out(empty, CV_8UC3);
    CBlockProcPS t(true);
    t.init(in, out, false, 16, 16, 0.1f);
    EXPECT_EQ(thrown([&] { t.getNextBlock(); }), 102) << empty;
  }
  cv::Mat in(20, 1000, CV_8UC3, cv::Scalar::all(3)), out(in.size(), in.type());
  cv::Mat other(20, 999, CV_8UC3);
  CBlockProcPS bad(true);
  // init refuses an out of another width, an overlap fraction of 1.0 and a zero block size, each
  // by throwing 0.
  EXPECT_EQ(thrown([&] { bad.init(in, other, false, 256, 256, 0.1f); }), 0);
  EXPECT_EQ(thrown([&] { bad.init(in, out, false, 256, 256, 1.0f); }), 0);
  EXPECT_EQ(thrown([&] { bad.init(in, out, false, 0, 256, 0.1f); }), 0);
  // Two getNextBlock calls in a row skip a block: the write-back finds a gap.
  CBlockProcPS t(false);
  t.init(in, out, false, 256, 256, 0.1f);
  ASSERT_NE(t.getNextBlock(), nullptr);
  t.doneABlock();
  t.getNextBlock();
  t.getNextBlock();
  EXPECT_EQ(thrown([&] { t.doneABlock(); }), 0);
  // A foreign type gives no block, and out stays untouched.
  cv::Mat fin(8, 8, CV_32FC3, cv::Scalar::all(0.5)), fout(8, 8, CV_32FC3, cv::Scalar::all(-1));
  CBlockProcPS f(true);
  f.init(fin, fout, false, 8, 8, 0.1f);
  EXPECT_EQ(f.getNextBlock(), nullptr);
  EXPECT_EQ(fout.at<cv::Vec3f>(0, 0)[0], -1.0f);
}

}  // namespace
