// Top/bottom split and cross-faded merge.
#include "vlbasecv/tbsplit.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(TBSplit, HalvesAreOverlappingViews) {
  struct Case {
    int rows, overlap;
    int h, bottomFirst;
  } cases[] = {{256, 24, 152, 104}, {255, 24, 151, 104}, {1024, 24, 536, 488}, {10, 0, 5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    cv::Mat in(c.rows, 3, CV_32FC1);
    for (int r = 0; r < c.rows; ++r) in.row(r).setTo(static_cast<float>(r));
    cv::Mat top, bottom;
    EXPECT_EQ(TBSplit(in, top, bottom, c.overlap), c.h);
    EXPECT_EQ(top.rows, c.h);
    EXPECT_EQ(bottom.rows, c.h);
    EXPECT_EQ(top.cols, 3);
    EXPECT_EQ(top.data, in.data);  // a view, not a copy
    EXPECT_EQ(bottom.at<float>(0, 0), static_cast<float>(c.bottomFirst));
    EXPECT_EQ(bottom.at<float>(c.h - 1, 0), static_cast<float>(c.rows - 1));
  }
}

TEST(TBSplit, OutOfRangeIsAMatrixError) {
  cv::Mat in(10, 2, CV_32FC1), top, bottom;
  EXPECT_THROW(TBSplit(in, top, bottom, 6), cv::Exception);
}

// top row r holds 100 + r, bottom row r holds 1000 + r; the expected merge is
// written out from the row layout (first e overlap rows from top, n faded
// rows with the bottom weight k/n, the rest from bottom).
TEST(TBMerge, RestoresRowsAndFadesTheMiddle) {
  struct Case {
    int rows, overlap;
    int fadeFirst, n;
  } cases[] = {{256, 24, 120, 16}, {1024, 24, 504, 16}, {255, 24, 119, 17}, {64, 4, 30, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    cv::Mat plane(c.rows, 5, CV_32FC1, cv::Scalar(0)), top, bottom;
    const int h = TBSplit(plane, top, bottom, c.overlap);
    cv::Mat t = top.clone(), b = bottom.clone();
    for (int r = 0; r < h; ++r) {
      t.row(r).setTo(100.0f + r);
      b.row(r).setTo(1000.0f + r);
    }
    cv::Mat out(c.rows, 5, CV_32FC1, cv::Scalar(-1));
    TBMerge(t, b, out);
    const int bottomStart = c.rows - h;
    double worst = 0;
    for (int r = 0; r < c.rows; ++r) {
      double expect;
      if (r < c.fadeFirst) {
        expect = 100.0 + r;
      } else if (r < c.fadeFirst + c.n) {
        const double w = double(r - c.fadeFirst + 1) / c.n;
        expect = (100.0 + r) * (1 - w) + (1000.0 + r - bottomStart) * w;
      } else {
        expect = 1000.0 + r - bottomStart;
      }
      for (int x = 0; x < 5; ++x) worst = std::max(worst, std::abs(out.at<float>(r, x) - expect));
    }
    // The weight is accumulated in float over at most 16 rows: a few ulps of
    // 1 on values near 1000.
    EXPECT_LT(worst, 1e-3);
  }
}

TEST(TBMerge, MergeOfUnchangedHalvesRestoresThePlane) {
  cv::Mat plane(256, 7, CV_32FC1);
  cv::RNG(3).fill(plane, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::Mat top, bottom;
  TBSplit(plane, top, bottom, 24);
  cv::Mat out(256, 7, CV_32FC1, cv::Scalar(0));
  TBMerge(top.clone(), bottom.clone(), out);
  // Faded rows mix two copies of the same value: at most a rounding step.
  double lo, hi;
  cv::minMaxLoc(cv::abs(out - plane), &lo, &hi);
  EXPECT_LE(hi, 2e-7);
}

TEST(TBMerge, TooLittleOverlapThrowsBeforeWriting) {
  struct Case {
    int a, b, o;
    bool ok;
  } cases[] = {{68, 68, 128, true},    // overlap 8: e 2, n 4
               {67, 67, 128, false},   // overlap 6: e 2, n 2
               {65, 65, 128, false},   // overlap 2: e 0
               {64, 64, 128, false}};  // no overlap
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + c.b - c.o);
    cv::Mat t(c.a, 4, CV_32FC1, cv::Scalar(1)), b(c.b, 4, CV_32FC1, cv::Scalar(2));
    cv::Mat out(c.o, 4, CV_32FC1, cv::Scalar(7));
    if (c.ok) {
      EXPECT_NO_THROW(TBMerge(t, b, out));
    } else {
      try {
        TBMerge(t, b, out);
        ADD_FAILURE() << "no throw";
      } catch (const char* msg) {
        EXPECT_STREQ(msg, "TBMerge: not enough overlap");
      }
      EXPECT_EQ(cv::countNonZero(out != 7.0f), 0);
    }
  }
}

TEST(TBMerge, MismatchedSizeOrTypeThrows) {
  cv::Mat t(68, 4, CV_32FC1, cv::Scalar(1)), b(68, 4, CV_32FC1, cv::Scalar(2));
  cv::Mat narrow(128, 3, CV_32FC1, cv::Scalar(0)), bytes(128, 4, CV_8UC1, cv::Scalar(0));
  EXPECT_THROW(TBMerge(t, b, narrow), const char*);
  EXPECT_THROW(TBMerge(t, b, bytes), const char*);
  // A top half taller than out: enough overlap on paper, but the faded rows
  // would lie past out's and bottom's last rows.
  cv::Mat tall(100, 4, CV_32FC1, cv::Scalar(1)), shortB(10, 4, CV_32FC1, cv::Scalar(2));
  cv::Mat out(90, 4, CV_32FC1, cv::Scalar(7));
  EXPECT_THROW(TBMerge(tall, shortB, out), const char*);
  EXPECT_EQ(cv::countNonZero(out != 7.0f), 0);
}

}  // namespace
