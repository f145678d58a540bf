// Drawing spans, disks and thick lines into an 8-bit single-channel buffer
// (data, row step in bytes, width, height), clipped to the buffer (unit
// vlbase).
#pragma once

// Row y from min(x0, x1) to max(x0, x1), clipped. Returns 0 when row y is
// outside or the clipped span is empty, else 1.
int drawHLine(unsigned char* data, int step, int width, int height, int x0, int x1, int y,
              unsigned char value);
// r < 0: nothing, 0. r = 0: pixel (cx, cy) when inside (1, else 0). r > 0: for
// every row cy + dy, |dy| <= r, the span cx +- trunc(sqrt(r^2 - dy^2) + 0.49),
// clipped; 1.
int drawDisk(unsigned char* data, int step, int width, int height, int cx, int cy, int r,
             unsigned char value);
// A disk of radius r at (x0, y0), then one at every point of the line to (x1,
// y1) (one point per step along the major axis, the other coordinate
// trunc(slope * t + offset + 0.49999)); points outside the buffer are skipped.
// Returns 1.
int drawThickLine(unsigned char* data, int step, int width, int height, int x0, int y0, int x1, int y1, int r,
                  unsigned char value);
