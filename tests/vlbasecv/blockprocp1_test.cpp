// Single-channel block tiler: layout and positions, identity walks, value
// scales and saturation, cross-fade truncation, error texts, lockstep walks
// and margin modes.
#include "vlbasecv/blockprocp1.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

cv::Mat randomImage(int rows, int cols, int type, uint32_t seed) {
  cv::Mat m(rows, cols, type);
  std::mt19937 rng(seed);
  if (type == CV_8UC1) {
    std::uniform_int_distribution<int> d(0, 255);
    for (auto it = m.begin<uint8_t>(); it != m.end<uint8_t>(); ++it) *it = static_cast<uint8_t>(d(rng));
  } else {
    std::uniform_int_distribution<int> d(-32768, 32767);
    for (auto it = m.begin<int16_t>(); it != m.end<int16_t>(); ++it) *it = static_cast<int16_t>(d(rng));
  }
  return m;
}

using BlockOp = std::function<void(cv::Mat&, const CBlockProcP1&)>;
int walk(CBlockProcP1& t, const BlockOp& op = nullptr) {
  int n = 0;
  while (cv::Mat* b = t.getNextBlock()) {
    if (op) op(*b, t);
    t.doneABlock();
    ++n;
  }
  return n;
}

// Border 16 and overlap 8, as the latent deconvolution of the blur estimation
// uses them; positions along x of a one-block-row image.
TEST(BlockProcP1, LayoutAndPositions) {
  struct Case {
    bool align16;
    int size, block;
    int blockSize, step, count;
    std::vector<int> positions;
  } cases[] = {
      {false, 1000, 512, 480, 472, 2, {0, 472, 520}},   {false, 700, 512, 480, 221, 2, {0, 220}},
      {false, 2000, 1024, 992, 984, 2, {0, 984, 1008}}, {false, 480, 512, 480, 480, 1, {0}},
      {true, 1000, 512, 512, 512, 2, {0, 488}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.block) + (c.align16 ? " align16" : ""));
    cv::Mat in(40, c.size, CV_8UC1, cv::Scalar(7)), out;
    CBlockProcP1 t;
    ASSERT_EQ(t.init(in, out, c.block, c.block, c.align16, 8, 16, 0), 1);
    EXPECT_EQ(t.blockW, c.blockSize);
    EXPECT_EQ(t.stepX, c.step);
    EXPECT_EQ(t.nBlocksX, c.count);
    EXPECT_EQ(t.block.cols, c.blockSize + 32);
    std::vector<int> xs;
    walk(t, [&](cv::Mat&, const CBlockProcP1& s) { xs.push_back(s.x); });
    EXPECT_EQ(xs, c.positions);
  }
}

// Unprocessed blocks come back as they went out: exactly outside the
// vertical overlaps, within 1 LSB there (the vertical fade truncates), and
// every output pixel is written.
TEST(BlockProcP1, IdentityWalkReproducesTheInput) {
  for (int type : {CV_8UC1, CV_16SC1}) {
    for (int mode : {0, 1}) {
      SCOPED_TRACE(std::string(type == CV_8UC1 ? "8U" : "16S") + " mode " + std::to_string(mode));
      const cv::Mat in = randomImage(700, 1000, type, 5);
      cv::Mat out;
      cv::bitwise_not(in, out);  // every pixel differs from the input until written
      CBlockProcP1 t;
      t.init(in, out, 512, 512, false, 8, 16, mode);
      std::vector<std::pair<int, int>> overlapRows;  // [from, to) rows faded vertically
      walk(t, [&](cv::Mat&, const CBlockProcP1& s) {
        if (s.prevRowEnd > s.y && s.x == 0) overlapRows.push_back({s.y, s.prevRowEnd});
      });
      ASSERT_FALSE(overlapRows.empty());
      cv::Mat in32, out32, diff;
      in.convertTo(in32, CV_32S);
      out.convertTo(out32, CV_32S);
      diff = cv::abs(in32 - out32);
      for (int r = 0; r < in.rows; ++r) {
        bool faded = false;
        for (auto& o : overlapRows) faded |= r >= o.first && r < o.second;
        double maxd;
        cv::minMaxLoc(diff.row(r), nullptr, &maxd);
        ASSERT_LE(maxd, faded ? 1.0 : 0.0) << "row " << r;
      }
    }
  }
}

// Samples go out scaled by 1/255 or 1/32767 and come back rounded and
// saturated.
TEST(BlockProcP1, ScalesAndSaturation) {
  struct Case {
    const char* what;
    int type;
    double in;        // input sample
    float expectOut;  // block value handed out
    float processed;  // value the caller writes
    int expectBack;   // sample written back
  } cases[] = {
      {"8U white", CV_8UC1, 255, 1.0f, 1.0f, 255},
      {"8U mid", CV_8UC1, 128, 128 / 255.0f, 128 / 255.0f, 128},
      {"8U overshoot", CV_8UC1, 10, 10 / 255.0f, 1.2f, 255},
      {"8U negative", CV_8UC1, 10, 10 / 255.0f, -0.3f, 0},
      {"8U tie to even", CV_8UC1, 0, 0.0f, 2.5f / 255.0f, 2},
      {"16S low", CV_16SC1, -32767, -1.0f, -1.0f, -32767},
      {"16S overshoot", CV_16SC1, 100, 100 / 32767.0f, 1.5f, 32767},
      {"16S undershoot", CV_16SC1, 100, 100 / 32767.0f, -1.5f, -32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::Mat in(20, 30, c.type, cv::Scalar(c.in)), out(20, 30, c.type, cv::Scalar(0));
    CBlockProcP1 t;
    t.init(in, out, 64, 64, false, 8, 16, 0);
    ASSERT_EQ(walk(t,
                   [&](cv::Mat& b, const CBlockProcP1&) {
                     EXPECT_NEAR(b.at<float>(16, 16), c.expectOut, 1e-6);  // single-precision scale
                     b.setTo(c.processed);
                   }),
              1);
    double lo, hi;
    cv::minMaxLoc(out, &lo, &hi);
    EXPECT_EQ(lo, c.expectBack);
    EXPECT_EQ(hi, c.expectBack);
  }
}

// The vertical fade truncates toward zero: an old sample 100 and a new 101
// give 100 on every faded row, whatever the weight; -100 and -101 give -100.
// The horizontal fade rounds.
TEST(BlockProcP1, VerticalFadeTruncatesTowardZero) {
  for (int type : {CV_8UC1, CV_16SC1}) {
    SCOPED_TRACE(type == CV_8UC1 ? "8U" : "16S");
    const float sign = type == CV_8UC1 ? 1.0f : -1.0f;
    const float scale = type == CV_8UC1 ? 255.0f : 32767.0f;
    cv::Mat in(700, 300, type, cv::Scalar(0)), out(700, 300, type, cv::Scalar(0));
    CBlockProcP1 t;
    t.init(in, out, 512, 512, false, 8, 16, 0);
    int firstRowEnd = 0, secondY = 0;
    walk(t, [&](cv::Mat& b, const CBlockProcP1& s) {
      if (s.y == 0) {
        b.setTo(sign * 100.0f / scale);
        firstRowEnd = s.y + s.blockH;
      } else {
        b.setTo(sign * 101.0f / scale);
        secondY = s.y;
      }
    });
    ASSERT_GT(firstRowEnd, secondY);
    for (int r = 0; r < out.rows; ++r) {
      const double expect = r < firstRowEnd ? sign * 100 : sign * 101;
      double lo, hi;
      cv::minMaxLoc(out.row(r), &lo, &hi);
      ASSERT_EQ(lo, expect) << "row " << r;
      ASSERT_EQ(hi, expect) << "row " << r;
    }
  }
}

TEST(BlockProcP1, ErrorTexts) {
  struct Case {
    const char* what;
    std::function<void()> run;
    const char* text;
  } cases[] = {
      {"8UC3 input",
       [] {
         cv::Mat in(10, 10, CV_8UC3), out;
         CBlockProcP1().init(in, out, 64, 64, false, 8, 16, 1);
       },
       "CBlockProcP1::init - m_in.type() != CV_8UC1 && m_in.type() != CV_16SC1"},
      {"32FC1 input",
       [] {
         cv::Mat in(10, 10, CV_32FC1), out;
         CBlockProcP1().init(in, out, 64, 64, false, 8, 16, 1);
       },
       "CBlockProcP1::init - m_in.type() != CV_8UC1 && m_in.type() != CV_16SC1"},
      {"output of another size",
       [] {
         cv::Mat in(10, 10, CV_8UC1), out(10, 11, CV_8UC1);
         CBlockProcP1().init(in, out, 64, 64, false, 8, 16, 1);
       },
       "CBlockProcP1::init - in and out is not the same size and out is not empty"},
      {"output of another type",
       [] {
         cv::Mat in(10, 10, CV_8UC1), out(10, 10, CV_16SC1);
         CBlockProcP1().init(in, out, 64, 64, false, 8, 16, 1);
       },
       "CBlockProcP1::init - in and out is not the same type and out is not empty"},
      {"block not larger than the margins",
       [] {
         cv::Mat in(10, 10, CV_8UC1), out;
         CBlockProcP1().init(in, out, 32, 64, false, 8, 16, 1);
       },
       "CBlockProcP1::init - block not larger than twice the border"},
      {"overlap as large as the block",
       [] {
         cv::Mat in(100, 100, CV_8UC1), out;
         CBlockProcP1().init(in, out, 40, 40, false, 8, 16, 1);
       },
       "CBlockProcP1::init - overlap leaves no forward step"},
      {"empty image",
       [] {
         cv::Mat in(10, 0, CV_8UC1), out;
         CBlockProcP1 t;
         t.init(in, out, 64, 64, false, 8, 16, 1);
         t.getNextBlock();
       },
       "CBlockProcP1::convertBlkDupBorder - roiSize < 1"},
      {"getNextBlock twice in a row",
       [] {
         cv::Mat in(40, 1000, CV_8UC1, cv::Scalar(1)), out(40, 1000, CV_8UC1);
         CBlockProcP1 t;
         t.init(in, out, 512, 512, false, 8, 16, 1);
         t.getNextBlock();
         t.doneABlock();
         t.getNextBlock();
         t.getNextBlock();
         t.doneABlock();
       },
       "CBlockProcP1::doneABlock - ovlpX < 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.run();
      ADD_FAILURE() << "no exception";
    } catch (const char* text) {
      EXPECT_STREQ(text, c.text);
    }
  }
  cv::Mat wrong(4, 4, CV_8UC1);
  EXPECT_THROW(CBlockProcP1::imageExtendBorder(wrong, 1, 1, 1, 1), const char*);
}

// Three tilers over images of one size, one of them without an output,
// advance in lockstep and hand out the same positions.
TEST(BlockProcP1, InstancesWalkInLockstep) {
  const cv::Mat a = randomImage(900, 1300, CV_8UC1, 1), b = randomImage(900, 1300, CV_8UC1, 2);
  cv::Mat outA(a.size(), CV_8UC1), outB, outC(a.size(), CV_8UC1);
  CBlockProcP1 t[3];
  t[0].init(a, outA, 512, 512, true, 8, 16, 0);
  t[1].init(b, outB, 512, 512, true, 8, 16, 0);
  t[2].init(a, outC, 512, 512, true, 8, 16, 0);
  int n = 0;
  for (;;) {
    cv::Mat* blk[3];
    for (int i = 0; i < 3; ++i) blk[i] = t[i].getNextBlock();
    if (!blk[0]) {
      EXPECT_FALSE(blk[1]);
      EXPECT_FALSE(blk[2]);
      break;
    }
    ASSERT_TRUE(blk[1] && blk[2]);
    EXPECT_EQ(t[1].x, t[0].x);
    EXPECT_EQ(t[1].y, t[0].y);
    EXPECT_EQ(t[2].x, t[0].x);
    EXPECT_EQ(t[2].y, t[0].y);
    for (auto& ti : t) ti.doneABlock();
    ++n;
  }
  EXPECT_GE(n, t[0].nBlocksX * t[0].nBlocksY);
  EXPECT_LE(cv::norm(outA, a, cv::NORM_INF), 1.0);  // the vertical fade truncates
}

// Mode 1 smooths the margins only: the inner block is that of mode 0, a flat
// image stays flat, and on an image whose top and bottom differ the outer
// margin lines take the blurred wrap-around.
TEST(BlockProcP1, MarginModes) {
  cv::Mat in(300, 300, CV_8UC1, cv::Scalar(0)), out;
  in.rowRange(150, 300).setTo(255);
  cv::Mat blocks[2];
  for (int mode : {0, 1}) {
    CBlockProcP1 t;
    t.init(in, out, 256, 256, false, 8, 16, mode);
    blocks[mode] = t.getNextBlock()->clone();
  }
  const cv::Rect inner(16, 16, 224, 224);
  EXPECT_EQ(cv::norm(blocks[0](inner), blocks[1](inner), cv::NORM_INF), 0.0);
  // Mode 0: rows above the image replicate row 0 (value 0).
  EXPECT_EQ(cv::norm(blocks[0].rowRange(0, 16), cv::NORM_INF), 0.0);
  // Mode 1: the outer 6 lines at the top are replaced by a blur across the
  // seam with the bottom rows (255), the innermost margin line is mostly
  // its own value.
  for (int r = 0; r < 6; ++r) EXPECT_GT(blocks[1].at<float>(r, 128), 0.05f) << r;
  for (int r = 1; r < 16; ++r) EXPECT_LE(blocks[1].at<float>(r, 128), blocks[1].at<float>(r - 1, 128)) << r;
  cv::Mat flat(300, 300, CV_8UC1, cv::Scalar(77));
  CBlockProcP1 t;
  t.init(flat, out, 256, 256, false, 8, 16, 1);
  cv::Mat* b = t.getNextBlock();
  double lo, hi;
  cv::minMaxLoc(*b, &lo, &hi);
  EXPECT_NEAR(lo, 77 / 255.0, 1e-6);
  EXPECT_NEAR(hi, 77 / 255.0, 1e-6);
}

}  // namespace
