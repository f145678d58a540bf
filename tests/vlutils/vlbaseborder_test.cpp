// Border replication, frame copies and copying with edge extension of vlbase.
#include "vlutils/vlbaseborder.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// value of pixel (x, y) before the call: distinct per pixel
float seedValue(int x, int y) { return static_cast<float>(10 * y + x); }

// Channel c of each pixel gets seedValue(x, y) + c, so expectedAt plus c predicts every sample.
// The largest value here is 10 * 5 + 4 + 2 = 56, so the cast loses nothing for short or unsigned
// char.
template <class T, class Img>
void fillSeed(Img& img, int channels) {
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      for (int c = 0; c < channels; ++c) img.row(y)[x * channels + c] = static_cast<T>(seedValue(x, y) + c);
}

// Expected replication: every pixel takes the value of the nearest pixel of
// the inner region [left, w - right) x [top, h - bottom).
float expectedAt(int x, int y, int w, int h, int left, int top, int right, int bottom) {
  // Clamping into [left, w - right - 1] picks the nearest inner column. With w 5, left 2 and right
  // 1, columns 0 and 1 read column 2, and column 4 reads column 3.
  const int sx = std::min(std::max(x, left), w - right - 1);
  const int sy = std::min(std::max(y, top), h - bottom - 1);
  return seedValue(sx, sy);
}

struct Widths {
  int left, top, right, bottom;
};
// All zeros checks that no widths leaves the image as it was. The uneven sets make any swap of
// left/right or top/bottom between the argument orders visible.
const Widths kWidths[] = {{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 0, 1, 3}, {0, 2, 3, 0}};

TEST(VlBaseBorder, ExtendBorderContainersAndRawBuffersAgree) {
  const int w = 5, h = 6;
  // One image per element type, container form and raw form, each seeded and extended with the
  // same widths, so all of them must land on one expected picture.
  for (const Widths& b : kWidths) {
    SCOPED_TRACE(testing::Message() << "l" << b.left << " t" << b.top << " r" << b.right << " b" << b.bottom);
    GIMG<float> f(w, h);
    fillSeed<float>(f, 1);
    extendBorder(f, b.left, b.top, b.right, b.bottom);
    GIMG<short> s(w, h);
    fillSeed<short>(s, 1);
    extendBorder(s, b.left, b.top, b.right, b.bottom);
    IMG3<float> f3(w, h);
    fillSeed<float>(f3, 3);
    extendBorder(f3, b.left, b.top, b.right, b.bottom);
    // Raw members take (top, bottom, left, right).
    GIMG<float> raw(w, h);
    fillSeed<float>(raw, 1);
    // The raw form gets the buffer, the step the container stores and the size, with the widths
    // reordered to (top, bottom, left, right).
    extendBorder(raw.data, raw.step, cv::Size(w, h), b.top, b.bottom, b.left, b.right);
    GIMG<unsigned char> raw8(w, h);
    fillSeed<unsigned char>(raw8, 1);
    extendBorder(raw8.data, raw8.step, cv::Size(w, h), b.top, b.bottom, b.left, b.right);
    IMG3<unsigned char> raw3(w, h);
    fillSeed<unsigned char>(raw3, 3);
    extendBorderC3(raw3.data, raw3.step, cv::Size(w, h), b.top, b.bottom, b.left, b.right);
    // Every form must follow the nearest-inner-pixel rule, and three-channel images must keep the
    // per-channel offset c.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float e = expectedAt(x, y, w, h, b.left, b.top, b.right, b.bottom);
        ASSERT_EQ(f.row(y)[x], e) << x << "," << y;
        ASSERT_EQ(s.row(y)[x], e);
        ASSERT_EQ(raw.row(y)[x], e);
        ASSERT_EQ(raw8.row(y)[x], e);
        for (int c = 0; c < 3; ++c) {
          ASSERT_EQ(f3.row(y)[3 * x + c], e + c);
          ASSERT_EQ(raw3.row(y)[3 * x + c], e + c);
        }
      }
  }
}

TEST(VlBaseBorder, CopyExtendRepeatsLastRowAndColumn) {
  GIMG<float> src(2, 2), dst(4, 3);
  fillSeed<float>(src, 1);
  // copyExtend returns 1. Destination columns from 1 on repeat source column 1 and rows from 1 on
  // repeat source row 1, so dst (3, 2) holds seedValue(1, 1) = 11.
  EXPECT_EQ(copyExtend(src, dst), 1);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(dst.row(y)[x], seedValue(std::min(x, 1), std::min(y, 1))) << x << "," << y;
  // What does not fit is dropped.
  GIMG<float> small(1, 1);
  // Copying 4 x 3 into 1 x 1 keeps only the top-left pixel.
  copyExtend(dst, small);
  EXPECT_EQ(small.row(0)[0], seedValue(0, 0));
}

TEST(VlBaseBorder, FrameCopiesAndFills) {
  const int w = 6, h = 5;
  GIMG<float> fs(w, h), fd(w, h);
  fillSeed<float>(fs, 1);
  // Filling the destination with -1 makes any pixel that copyFrame writes outside the intended
  // frame show up.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) fd.row(y)[x] = -1.0f;
  copyFrame(fs, fd, 1, 0, 0, 2);  // first row and last two columns
  GIMG<short> ss(w, h), sd(w, h);
  fillSeed<short>(ss, 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) sd.row(y)[x] = -1;
  // With two widths the first applies to the left and right columns and the second to the top and
  // bottom rows.
  copyFrame(ss, sd, 1, 2);  // side 1 column, edge 2 rows
  GIMG<unsigned char> m(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.row(y)[x] = 0;
  setFrame(m, 9, 2, 1);  // side 2 columns, edge 1 row
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Each inX flag marks the frame pixels of one call; inside the frame a pixel must equal the
      // source or the fill value, outside it must keep its -1 or 0.
      const bool inF = y < 1 || x >= w - 2;
      EXPECT_EQ(fd.row(y)[x], inF ? seedValue(x, y) : -1.0f) << x << "," << y;
      const bool inS = y < 2 || y >= h - 2 || x < 1 || x >= w - 1;
      EXPECT_EQ(sd.row(y)[x], inS ? seedValue(x, y) : -1) << x << "," << y;
      const bool inM = y < 1 || y >= h - 1 || x < 2 || x >= w - 2;
      EXPECT_EQ(m.row(y)[x], inM ? 9 : 0) << x << "," << y;
    }
}

}  // namespace
