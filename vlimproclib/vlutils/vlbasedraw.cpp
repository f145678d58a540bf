/*
 * Writes a constant byte value into an 8-bit single-channel buffer: drawHLine fills one clipped
 * run with memset, drawDisk builds a disk from one run per row, and drawThickLine stamps disks
 * along a line.
 */
#include "vlutils/vlbasedraw.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

int drawHLine(unsigned char* data, int step, int width, int height, int x0, int x1, int y,
              unsigned char value) {
  if (y < 0 || y >= height) return 0;
  // Endpoints may come in either order; x0 8 and x1 -3 on a 5-wide buffer clip to a 0, b 4.
  const int a = std::max(0, std::min(x0, x1)), b = std::min(width - 1, std::max(x0, x1));
  if (a > b) return 0;
  std::memset(data + static_cast<ptrdiff_t>(y) * step + a, value, b - a + 1);
  return 1;
}

int drawDisk(unsigned char* data, int step, int width, int height, int cx, int cy, int r,
             unsigned char value) {
  if (r < 0) return 0;
  if (r == 0) return drawHLine(data, step, width, height, cx, cx, cy, value);
  for (int dy = -r; dy <= r; ++dy) {
    const int y = cy + dy;
    if (y < 0 || y >= height) continue;
    // Half-width of the row; for r = 3, dy 0 gives 3, dy 2 gives trunc(2.236 + 0.49) = 2 and dy 3
    // gives 0.
    const int hw =
        static_cast<int>(std::sqrt(static_cast<double>(r) * r - static_cast<double>(dy) * dy) + 0.49);
    drawHLine(data, step, width, height, cx - hw, cx + hw, y, value);
  }
  return 1;
}

int drawThickLine(unsigned char* data, int step, int width, int height, int x0, int y0, int x1, int y1, int r,
                  unsigned char value) {
  drawDisk(data, step, width, height, x0, y0, r, value);
  const int dx = x1 - x0, dy = y1 - y0;
  if (dx == 0 && dy == 0) return 1;
  // Walk the major axis; the minor coordinate comes from the line through
  // the start point, rounded by the small bias.
  const bool xMajor = std::abs(dy) < std::abs(dx);
  const int t0 = xMajor ? x0 : y0, t1 = xMajor ? x1 : y1;
  const float slope = xMajor ? static_cast<float>(dy) / dx : static_cast<float>(dx) / dy;
  const float offset = xMajor ? y0 - x0 * slope : x0 - y0 * slope;
  const int dir = t1 > t0 ? 1 : -1;
  for (int t = t0 + dir;; t += dir) {
    // From (0, 0) to (4, 2): slope 0.5, offset 0, and t = 1..4 give m = 0, 1, 1, 2.
    const int m = static_cast<int>(static_cast<double>(slope * t + offset) + 0.49999);
    const int px = xMajor ? t : m, py = xMajor ? m : t;
    if (px >= 0 && px < width && py >= 0 && py < height)
      drawDisk(data, step, width, height, px, py, r, value);
    if (t == t1) break;
  }
  return 1;
}
