// Spans, disks and thick lines drawn into small 8-bit masks.
#include "vlutils/vlbasedraw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

namespace {

using Pixels = std::set<std::pair<int, int>>;  // (x, y) set to the value

struct Mask {
  Mask(int w, int h) : w(w), h(h), step(w + 3), buf(step * h, 0) {}
  Pixels set() const {
    Pixels p;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (buf[y * step + x]) p.insert({x, y});
    for (int y = 0; y < h; ++y)
      for (int x = w; x < step; ++x) EXPECT_EQ(buf[y * step + x], 0) << "padding written";
    return p;
  }
  int w, h, step;
  std::vector<unsigned char> buf;
};

TEST(VlBaseDraw, SpansAndDisks) {
  struct Case {
    const char* name;
    int kind;  // 0 span (a, b, c = x0, x1, y), 1 disk (a, b, c = cx, cy, r)
    int a, b, c;
    int result;
    Pixels want;
  };
  const Case cases[] = {
      {"span reversed", 0, 3, 1, 2, 1, {{1, 2}, {2, 2}, {3, 2}}},
      {"span clipped", 0, -4, 1, 0, 1, {{0, 0}, {1, 0}}},
      {"span row outside", 0, 0, 3, 6, 0, {}},
      {"span left of image", 0, -5, -1, 1, 0, {}},
      {"disk r = 1 at the corner", 1, 0, 0, 1, 1, {{0, 0}, {1, 0}, {0, 1}}},
      {"disk r = 0", 1, 2, 3, 0, 1, {{2, 3}}},
      {"disk r = 0 outside", 1, 6, 3, 0, 0, {}},
      {"disk r < 0", 1, 2, 2, -1, 0, {}},
      // half-widths trunc(sqrt(4 - dy^2) + 0.49): 0, 2, 2, 2, 0
      {"disk r = 2",
       1,
       2,
       2,
       2,
       1,
       {{2, 0},
        {0, 1},
        {1, 1},
        {2, 1},
        {3, 1},
        {4, 1},
        {0, 2},
        {1, 2},
        {2, 2},
        {3, 2},
        {4, 2},
        {0, 3},
        {1, 3},
        {2, 3},
        {3, 3},
        {4, 3},
        {2, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mask m(5, 5);
    const int r = c.kind == 0 ? drawHLine(m.buf.data(), m.step, m.w, m.h, c.a, c.b, c.c, 200)
                              : drawDisk(m.buf.data(), m.step, m.w, m.h, c.a, c.b, c.c, 200);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(m.set(), c.want);
  }
}

TEST(VlBaseDraw, ThickLineFollowsTheLine) {
  struct Case {
    int x0, y0, x1, y1, r;
    Pixels want;
  };
  const Case cases[] = {
      {0, 0, 4, 2, 0, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}},  // y = trunc(x/2 + 0.49999)
      {1, 4, 0, 0, 0, {{1, 4}, {1, 3}, {0, 2}, {0, 1}, {0, 0}}},  // y-major, walking up
      {2, 2, 2, 2, 0, {{2, 2}}},                                  // one point
      {-2, 1, 2, 1, 0, {{0, 1}, {1, 1}, {2, 1}}},                 // outside points skipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0 << " -> " << c.x1 << "," << c.y1);
    Mask m(5, 5);
    EXPECT_EQ(drawThickLine(m.buf.data(), m.step, m.w, m.h, c.x0, c.y0, c.x1, c.y1, c.r, 1), 1);
    EXPECT_EQ(m.set(), c.want);
  }
  // With a radius every point carries a disk: a horizontal line of r = 1 is
  // three rows high.
  Mask m(7, 5);
  drawThickLine(m.buf.data(), m.step, m.w, m.h, 1, 2, 5, 2, 1, 1);
  Pixels want;
  for (int x = 1; x <= 5; ++x) want.insert({x, 1}), want.insert({x, 3});
  for (int x = 0; x <= 6; ++x) want.insert({x, 2});
  EXPECT_EQ(m.set(), want);
}

}  // namespace
