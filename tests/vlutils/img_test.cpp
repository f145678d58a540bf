// Image containers: step and row rules of the two allocation routes, the
// guard rows, wrapping caller memory and the region of interest.
#include "vlutils/img.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Puts the allocator into a failure mode for one scope.
struct AllocFailScope {
  explicit AllocFailScope(VlAllocFailMode m) { vlSetAllocFailMode(m); }
  ~AllocFailScope() { vlSetAllocFailMode(kVlAllocNormal); }
};

uint32_t bitsAt(const float* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Releases the buffer that a container with a broken guard leaves behind, so
// that leak checkers stay quiet.
void releaseLeftBuffer(void* data, bool fromAllocator) {
  if (fromAllocator)
    vlFree2D(data);
  else
    vlHeapFree(data);
}

// Destroys a heap-made container and returns the integer it threw (0: none).
template <class Img>
int deleteAndCatch(Img* img) {
  void* data = img->data;
  const bool fromAllocator = img->ippAllocated;
  try {
    delete img;
  } catch (int e) {
    releaseLeftBuffer(data, fromAllocator);
    return e;
  }
  return 0;
}

TEST(ImgAlloc, StepAndRowsOfBothRoutes) {
  struct Case {
    const char* name;
    VlAllocFailMode mode;
    int width, height;
    int step;
    bool fromAllocator;
    size_t heapBytes;  // checked only on the fallback route
  } cases[] = {
      {"aligned 100x50", kVlAllocNormal, 100, 50, 416, true, 0},
      {"aligned 8 floats is one 32-byte row", kVlAllocNormal, 8, 3, 32, true, 0},
      // The fallback gives 16 bytes more than the multiple of 16 at or below
      // the reported step, also when that step already was one.
      {"fallback 100x50", kVlAllocFail2D, 100, 50, 432, false, 432u * 51},
      {"fallback 8 floats", kVlAllocFail2D, 8, 3, 48, false, 48u * 4},
      // Width 0: the allocator reports step 0 and fails; the heap gets 16.
      {"width 0", kVlAllocNormal, 0, 5, 16, false, 16u * 6},
      {"height 0 keeps its guard row", kVlAllocNormal, 10, 0, 64, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllocFailScope fail(c.mode);
    GIMG<float> img(c.width, c.height);
    EXPECT_EQ(img.step, c.step);
    EXPECT_EQ(img.ippAllocated, c.fromAllocator);
    EXPECT_FALSE(img.external);
    EXPECT_EQ(img.status, 1);
    EXPECT_EQ(img.roi, img.data);
    EXPECT_EQ(img.roiWidth, c.width);
    EXPECT_EQ(img.roiHeight, c.height);
    if (c.fromAllocator) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(img.data) % 32, 0u);
    } else {
      EXPECT_EQ(vlLastHeapRequest(), c.heapBytes);
    }
    // The guard row is row `height`: its first `width` floats hold the bits.
    for (int x = 0; x < c.width; ++x) ASSERT_EQ(bitsAt(img.row(c.height) + x), 0x6D676EFFu) << x;
  }
}

TEST(ImgAlloc, StepOfEachInstantiation) {
  // Row sizes 3*100*4 = 1200, 100, 2*100 = 200, 3*100*2 = 600 bytes,
  // rounded up to multiples of 32.
  EXPECT_EQ(IMG3<float>(100, 4).step, 1216);
  EXPECT_EQ(GIMG<unsigned char>(100, 4).step, 128);
  EXPECT_EQ(GIMG<unsigned short>(100, 4).step, 224);
  EXPECT_EQ(GIMG<short>(100, 4).step, 224);
  EXPECT_EQ(IMG3<unsigned char>(100, 4).step, 320);
  EXPECT_EQ(IMG3<short>(100, 4).step, 608);
  GIMG<unsigned char> bytes(7, 2);
  for (int x = 0; x < 7; ++x) EXPECT_EQ(bytes.row(2)[x], 109) << x;
}

TEST(ImgAlloc, UnguardedTypesGetNoExtraRow) {
  // Only the requested rows: checked through the fallback request size, and
  // by AddressSanitizer when the whole last row is written.
  AllocFailScope fail(kVlAllocFail2D);
  GIMG<unsigned short> img(10, 4);  // row 20 bytes -> step 32 -> fallback 48
  EXPECT_EQ(img.step, 48);
  EXPECT_EQ(vlLastHeapRequest(), 48u * 4);
  std::memset(img.row(3), 0xAB, 48);
}

TEST(ImgAlloc, NoMemoryThrows102) {
  AllocFailScope fail(kVlAllocFailAll);
  EXPECT_THROW(
      {
        try {
          GIMG<float> img(100, 50);
        } catch (int e) {
          EXPECT_EQ(e, 102);
          throw;
        }
      },
      int);
}

TEST(ImgAlloc, ImpossibleSizesThrow102) {
  struct Case {
    const char* name;
    int width, height;
  } cases[] = {
      {"row bytes beyond int", INT_MAX / 2, 1},
      {"negative height", 4, -2},
      {"guard row past INT_MAX rows", 1, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int thrown = 0;
    try {
      GIMG<float> img(c.width, c.height);
    } catch (int e) {
      thrown = e;
    }
    EXPECT_EQ(thrown, 102);
  }
  int thrown = 0;
  try {
    IMG3<float> img(INT_MAX / 10, 1);  // 3 * 4 * width overflows int
  } catch (int e) {
    thrown = e;
  }
  EXPECT_EQ(thrown, 102);
}

TEST(ImgGuard, OverwrittenGuardElementThrows103) {
  // Each of the first `width` guard elements is checked; bytes of the guard
  // row beyond them are not.
  struct Case {
    const char* name;
    VlAllocFailMode mode;
    int index;  // float element of the guard row to overwrite
    int expected;
  } cases[] = {
      {"first element", kVlAllocNormal, 0, 103},
      {"last element", kVlAllocNormal, 99, 103},
      {"beyond width", kVlAllocNormal, 101, 0},
      {"first element on the heap", kVlAllocFail2D, 0, 103},
      {"beyond width on the heap", kVlAllocFail2D, 105, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllocFailScope fail(c.mode);
    auto* img = new GIMG<float>(100, 50);
    img->row(50)[c.index] = 1.0f;
    EXPECT_EQ(deleteAndCatch(img), c.expected);
  }
  // One changed bit of the float pattern is a mismatch too.
  auto* img = new GIMG<float>(3, 2);
  uint32_t bits = 0x6D676EFEu;
  std::memcpy(img->row(2) + 1, &bits, 4);
  EXPECT_EQ(deleteAndCatch(img), 103);

  auto* bytes = new GIMG<unsigned char>(5, 5);
  bytes->row(5)[4] = 0;
  EXPECT_EQ(deleteAndCatch(bytes), 103);
  // Through the base pointer: the destructor is virtual.
  IMG<unsigned char, 1>* base = new GIMG<unsigned char>(5, 5);
  base->row(5)[0] = 1;
  EXPECT_EQ(deleteAndCatch(base), 103);
}

TEST(ImgGuard, BrokenGuardDuringUnwindingLetsTheFirstErrorThrough) {
  // The process must live, and the exception already on its way arrives.
  std::string arrived;
  void* left = nullptr;
  bool fromAllocator = false;
  try {
    GIMG<float> img(4, 4);
    left = img.data;
    fromAllocator = img.ippAllocated;
    img.row(4)[0] = 0.0f;
    throw std::runtime_error("first");
  } catch (const std::runtime_error& e) {
    arrived = e.what();
  } catch (int) {
    arrived = "guard";
  }
  EXPECT_EQ(arrived, "first");
  releaseLeftBuffer(left, fromAllocator);
}

TEST(ImgWrap, KeepsStepWritesNoGuardAndLeavesTheBuffer) {
  std::vector<float> buf(4 * 6, 2.5f);
  const std::vector<float> before = buf;
  {
    // Step smaller than a row is kept as given.
    GIMG<float> img(6, 4, buf.data(), 8);
    EXPECT_TRUE(img.external);
    EXPECT_FALSE(img.ippAllocated);
    EXPECT_EQ(img.step, 8);
    EXPECT_EQ(img.data, buf.data());
    EXPECT_EQ(img.roi, buf.data());
  }
  EXPECT_EQ(buf, before);
  {
    // Nothing is written or checked, even for a guarded type.
    std::vector<unsigned char> px(3 * 10, 7);
    GIMG<unsigned char> img(3, 2, px.data(), 10);
    EXPECT_EQ(px[20], 7);
  }
}

TEST(ImgRoi, OffsetAndReset) {
  IMG3<short> img(10, 8);
  const short* origin = img.data;
  img.offsetROI(0, 0);
  EXPECT_EQ(img.roi, origin);
  EXPECT_EQ(img.roiWidth, 10);
  EXPECT_EQ(img.roiHeight, 8);

  img.offsetROI(2, 3);  // 2 pixels of 3 samples, 3 rows of `step` bytes
  EXPECT_EQ(reinterpret_cast<const char*>(img.roi) - reinterpret_cast<const char*>(origin),
            3 * img.step + 2 * 3 * 2);
  EXPECT_EQ(img.roiWidth, 8);
  EXPECT_EQ(img.roiHeight, 5);

  img.offsetROI(-1, -1);  // negative values move the corner back and enlarge
  EXPECT_EQ(reinterpret_cast<const char*>(img.roi) - reinterpret_cast<const char*>(origin),
            2 * img.step + 1 * 3 * 2);
  EXPECT_EQ(img.roiWidth, 9);
  EXPECT_EQ(img.roiHeight, 6);

  img.resetROI();
  EXPECT_EQ(img.roi, origin);
  EXPECT_EQ(img.roiWidth, 10);
  EXPECT_EQ(img.roiHeight, 8);
}

}  // namespace
