// Luminance, YUV and HLS conversion of plane sets.
#include "vlutils/vlbasecolor.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct Rgb {
  float r, g, b;
};

// Pixel i of row 0 in the three planes gets the r, g and b of px[i].
void setPlanes(GIMG<float>* p[3], const Rgb* px, int n) {
  for (int i = 0; i < n; ++i) {
    p[0]->row(0)[i] = px[i].r;
    p[1]->row(0)[i] = px[i].g;
    p[2]->row(0)[i] = px[i].b;
  }
}

TEST(VlBaseColor, HlsValuesAndRoundTrip) {
  // (r, g, b) -> (h as a fraction of the turn, l, s)
  const Rgb in[5] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.5f, 0.5f, 0.5f}, {0.2f, 0.4f, 0.9f}};
  // Hue is a fraction of the full turn, so green is 1/3 and blue 2/3. Grey has saturation 0 and
  // hue 0. The fifth entry is never compared; that pixel is checked only for range and round trip.
  const Rgb hls[5] = {{0, 0.5f, 1}, {1.0f / 3, 0.5f, 1}, {2.0f / 3, 0.5f, 1}, {0, 0.5f, 0}, {0, 0, 0}};
  GIMG<float> a(5, 1), b(5, 1), c(5, 1);
  GIMG<float>* p[3] = {&a, &b, &c};
  setPlanes(p, in, 5);
  EXPECT_EQ(imgRGB2HLS(p), 1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(a.row(0)[i], hls[i].r, 1e-5) << i;
    EXPECT_NEAR(b.row(0)[i], hls[i].g, 1e-5) << i;
    EXPECT_NEAR(c.row(0)[i], hls[i].b, 1e-5) << i;
  }
  // For all five pixels, every HLS output must stay within [0, 1].
  for (int i = 0; i < 5; ++i)
    for (GIMG<float>* q : p) EXPECT_TRUE(q->row(0)[i] >= 0.0f && q->row(0)[i] <= 1.0f);
  EXPECT_EQ(imgHLS2RGB(p), 1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(a.row(0)[i], in[i].r, 1e-4) << i;
    EXPECT_NEAR(b.row(0)[i], in[i].g, 1e-4) << i;
    EXPECT_NEAR(c.row(0)[i], in[i].b, 1e-4) << i;
  }
  // Out-of-range HLS values are limited first: lightness 1.5 is white.
  a.row(0)[0] = 0.3f;
  b.row(0)[0] = 1.5f;
  c.row(0)[0] = -2.0f;
  // With lightness limited to 1, red and blue come back as 1 whatever the hue and saturation.
  imgHLS2RGB(p);
  EXPECT_NEAR(a.row(0)[0], 1.0f, 1e-6);
  EXPECT_NEAR(c.row(0)[0], 1.0f, 1e-6);
}

TEST(VlBaseColor, LuminanceAndYuvRoundTrip) {
  const Rgb in[3] = {{1, 1, 1}, {0.2f, 0.6f, 0.1f}, {0, 0, 1}};
  GIMG<float> r(3, 1), g(3, 1), b(3, 1), y(3, 1);
  GIMG<float>* p[3] = {&r, &g, &b};
  setPlanes(p, in, 3);
  // PlaneSet groups the same three planes as the array form.
  PlaneSet set{&r, &g, &b};
  imgLuminance(set, y);
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(y.row(0)[i], 0.299 * in[i].r + 0.587 * in[i].g + 0.114 * in[i].b, 1e-6);
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "with offsets");
    setPlanes(p, in, 3);
    EXPECT_EQ(imgRGB2YUV(set, plain), 1);
    // In both modes the first plane after conversion equals the luminance of pixel 1, so Y uses
    // the 0.299/0.587/0.114 weights with no offset.
    EXPECT_NEAR(r.row(0)[1], y.row(0)[1], 1e-6);
    EXPECT_EQ(imgYUV2RGB(set, plain), 1);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(r.row(0)[i], in[i].r, 2e-3) << i;  // the tables are rounded inverses
      EXPECT_NEAR(b.row(0)[i], in[i].b, 2e-3) << i;
    }
  }
}

}  // namespace
