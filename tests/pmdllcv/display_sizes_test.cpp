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

namespace {

// Row sizes shorter than the pixels they are said to hold: the conversion
// would read past the source or write past the destination. Both exports
// refuse before writing, with and without a resize.
TEST(PSImage2QImageSizes, RowsShorterThanTheirPixelsAreRefused) {
  struct Case {
    const char* name;
    int psType, srcRowBytes, dstRowBytes;
    float scale;
  } cases[] = {
      {"dst row 1 byte short", VL_PS_RGB8, 3 * 8, 4 * 8 - 1, 1.0f},
      {"dst row 1 byte short, resized", VL_PS_RGB8, 3 * 8, 4 * 8 - 1, 0.5f},
      {"dst row negative", VL_PS_RGB8, 3 * 8, -32, 1.0f},
      {"src row 1 byte short", VL_PS_RGB8, 3 * 8 - 1, 4 * 8, 1.0f},
      {"src 16-bit row of 8-bit size", VL_PS_RGB16, 3 * 8, 4 * 8, 2.0f},
      {"src four-byte pixels in three", VL_PS_XRGB8, 3 * 8, 4 * 8, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> src(static_cast<size_t>(8) * 8 * 8, 100);
    const PSImage img{c.psType, src.data(), c.srcRowBytes, 8, 8};
    std::vector<uint8_t> dst(static_cast<size_t>(4) * 8 * 8, 0xA7);
    EXPECT_EQ(PSImage2QImage(&img, dst.data(), c.dstRowBytes, 8, 8, c.scale), VL_DISPLAY_EFAIL);
    EXPECT_EQ(PSImageICC2QImage(nullptr, &img, dst.data(), c.dstRowBytes, 8, 8, c.scale), VL_DISPLAY_EFAIL);
    for (uint8_t b : dst) ASSERT_EQ(b, 0xA7);
  }
}

}  // namespace

namespace {

// A negative source size with no pixels behind it: both exports refuse it
// before any row is touched, with and without a resize.
TEST(PSImage2QImageSizes, NegativeSourceSizesAreRefused) {
  struct Case {
    const char* name;
    int width, height;
    float scale;
  } cases[] = {
      {"negative width", -3, 8, 1.0f},
      {"negative height", 8, -1, 1.0f},
      {"negative width, resized", -3, 8, 0.5f},
      {"both negative", -2, -2, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PSImage img{VL_PS_RGB8, nullptr, 3 * 8, c.width, c.height};
    std::vector<uint8_t> dst(static_cast<size_t>(4) * 8 * 8, 0xA7);
    EXPECT_EQ(PSImage2QImage(&img, dst.data(), 4 * 8, 8, 8, c.scale), VL_DISPLAY_EFAIL);
    EXPECT_EQ(PSImageICC2QImage(nullptr, &img, dst.data(), 4 * 8, 8, 8, c.scale), VL_DISPLAY_EFAIL);
    for (uint8_t b : dst) ASSERT_EQ(b, 0xA7);
  }
}

}  // namespace
