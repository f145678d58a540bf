// Gray exports between 8-bit and the host's 15-bit scale.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vliaculon10.h"

namespace {

TEST(GrayConv, EveryByteSurvivesTheRoundTrip) {
  // 256 values in a 16 x 16 image with padded steps on both sides.
  const int w = 16, h = 16, srcStep = 19, midStep = 40, dstStep = 21;
  std::vector<unsigned char> src(srcStep * h), dst(dstStep * h, 0xCC);
  std::vector<unsigned char> mid(midStep * h);
  for (int v = 0; v < 256; ++v) src[(v / w) * srcStep + v % w] = static_cast<unsigned char>(v);
  auto* mid16 = reinterpret_cast<unsigned short*>(mid.data());
  EXPECT_EQ(psC1U8toU15(src.data(), srcStep, w, h, mid16, midStep), 1);
  EXPECT_EQ(psC1U15toU8(mid16, midStep, w, h, dst.data(), dstStep), 1);
  for (int v = 0; v < 256; ++v) {
    const int y = v / w, x = v % w;
    unsigned short s15 = reinterpret_cast<unsigned short*>(mid.data() + y * midStep)[x];
    // Each byte v maps to (v + 1) * 128, e.g. 0 to 128 and 255 to 32768, and comes back as v.
    EXPECT_EQ(s15, (v + 1) * 128) << v;
    EXPECT_EQ(dst[y * dstStep + x], v) << v;
  }
  // Padding bytes of the destination are not written.
  EXPECT_EQ(dst[w], 0xCC);
}

// The cases encode in / 128 - 1, rounded half to even and clamped to 0..255: 192 gives 0.5, which
// becomes 0; 320 gives 1.5, which becomes 2; 449 gives 2.51, which becomes 3; 0 gives -1, which
// becomes 0.
TEST(GrayConv, FifteenToEightBoundaries) {
  struct Case {
    unsigned short in;
    unsigned char out;
  } cases[] = {{0, 0},     {128, 0},     {191, 0},     {192, 0} /* tie to even */,
               {193, 1},   {255, 1},     {320, 2} /* tie to even */, {448, 2},
               {449, 3},   {32640, 254}, {32767, 255}, {32768, 255},
               {40000, 255}, {65535, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Starts at 77, so a missing write shows.
    unsigned char out = 77;
    EXPECT_EQ(psC1U15toU8(&c.in, 2, 1, 1, &out, 1), 1);
    EXPECT_EQ(out, c.out);
  }
}

// Zero width or height returns 1 even with null pointers; negative sizes, null pointers and steps
// shorter than a row return -3 (step 3 is below 4 bytes, and 7 is below the 8 bytes of four 16-bit
// samples).
TEST(GrayConv, HostileArguments) {
  unsigned char b[64] = {};
  unsigned short s[32] = {};
  struct Case {
    const char* name;
    bool nullSrc, nullDst;
    int srcStep, w, h, dstStep;
    int expected;
  } u8to15[] = {
      {"empty width", false, false, 4, 0, 4, 8, 1},
      {"empty height", true, true, 4, 4, 0, 8, 1},
      {"negative width", false, false, 4, -1, 4, 8, -3},
      {"negative height", false, false, 4, 4, -2, 8, -3},
      {"null source", true, false, 4, 4, 4, 8, -3},
      {"null destination", false, true, 4, 4, 4, 8, -3},
      {"source step below a row", false, false, 3, 4, 4, 8, -3},
      {"destination step below a row", false, false, 4, 4, 4, 7, -3},
  };
  for (const Case& c : u8to15) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(psC1U8toU15(c.nullSrc ? nullptr : b, c.srcStep, c.w, c.h, c.nullDst ? nullptr : s, c.dstStep),
              c.expected);
    // No case, refused or empty, writes the destination.
    for (unsigned short v : s) ASSERT_EQ(v, 0);
  }
  // The other direction: 16-bit source rows, 8-bit destination rows.
  EXPECT_EQ(psC1U15toU8(s, 7, 4, 4, b, 4), -3);
  EXPECT_EQ(psC1U15toU8(s, 8, 4, 4, b, 3), -3);
  EXPECT_EQ(psC1U15toU8(nullptr, 8, 4, 4, b, 4), -3);
  // Zero width returns 1 with a null destination.
  EXPECT_EQ(psC1U15toU8(s, 8, 0, 4, nullptr, 4), 1);
  for (unsigned char v : b) ASSERT_EQ(v, 0);
}

}  // namespace
