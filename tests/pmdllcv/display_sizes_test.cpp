// Display conversion with scales so large that the resized plane's row size
// does not fit the engine's int sizes: the call fails cleanly before it
// allocates or writes anything.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vliaculon10.h"

namespace {

TEST(PSImage2QImageSizes, ScaledRowTooLargeFailsWithoutWriting) {
  // The resized plane would be round(width * scale) pixels of 3 bytes wide:
  // 2.4e9 bytes for these cases, more than an int holds, while the rows stay
  // few enough that nothing huge is requested first.
  struct Case {
    int width;
    float scale;
  } cases[] = {{1000, 8.0e5f}, {4000, 2.0e5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    std::vector<uint8_t> src(static_cast<size_t>(3) * c.width, 100);
    const PSImage img{VL_PS_RGB8, src.data(), 3 * c.width, c.width, 1};
    std::vector<uint8_t> dst(4 * 4 * 4, 0xA7);
    EXPECT_EQ(PSImage2QImage(&img, dst.data(), 16, 4, 4, c.scale), VL_DISPLAY_EFAIL);
    for (uint8_t b : dst) ASSERT_EQ(b, 0xA7);
  }
}

}  // namespace
