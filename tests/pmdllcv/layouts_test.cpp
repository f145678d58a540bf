// Host layout functions and the luminance extractors.
#include "pmdllcv/src/pslayout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

TEST(PsLayout, FunctionTable) {
  struct Case {
    int code, channels, bytesPerChannel, bytesPerPixel, offsetStep;  // offsetStep 0: null
  } cases[] = {
      {-1, 0, 1, 0, 0}, {0, 0, 1, 0, 0}, {1, 3, 1, 3, 3}, {2, 0, 1, 0, 0}, {3, 3, 2, 6, 6},
      {4, 0, 1, 0, 0},  {5, 3, 1, 4, 4}, {6, 3, 2, 8, 8}, {7, 1, 1, 0, 1}, {8, 1, 2, 0, 2},
      {9, 0, 1, 0, 0},
  };
  char buf[4096];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(psChannels(c.code), c.channels);
    EXPECT_EQ(psBytesPerChannel(c.code), c.bytesPerChannel);
    EXPECT_EQ(psBytesPerPixel(c.code), c.bytesPerPixel);
    void* p = psPixelOffset(c.code, buf, 100, 5, 7);
    if (c.offsetStep == 0)
      EXPECT_EQ(p, nullptr);
    else
      EXPECT_EQ(static_cast<char*>(p) - buf, 7 * 100 + 5 * c.offsetStep);
  }
}

// One pixel's R, G, B in the given layout, repeated `n` times in one row,
// with the non-channel sample of layouts 5 and 6 set to a loud value.
std::vector<unsigned char> row(int psType, int r, int g, int b, int n) {
  std::vector<unsigned char> out;
  auto put = [&](int v) {
    if (psType == 1 || psType == 5) {
      out.push_back(static_cast<unsigned char>(v));
    } else {
      uint16_t s = static_cast<uint16_t>(v);
      unsigned char bytes[2];
      std::memcpy(bytes, &s, 2);
      out.insert(out.end(), bytes, bytes + 2);
    }
  };
  for (int i = 0; i < n; ++i) {
    if (psType == 5) put(250);
    if (psType == 6) put(30000);
    put(r);
    put(g);
    put(b);
  }
  return out;
}

TEST(PsLuma, TruncatedSinglePrecisionTable) {
  // Values that catch rounding instead of truncation (37 -> 36, 253 -> 252)
  // and fused multiply-add (which turns 36.999996 into 37). The 16-bit
  // results are the 8-bit sums scaled by 128, exact in binary: 36.999996 *
  // 128 -> 4735, 18.15 * 128 -> 2323.
  struct Case {
    int psType, r, g, b;
    int y8, y16;
  } cases[] = {
      {1, 255, 255, 255, 255, 32640}, {1, 37, 37, 37, 36, 4735},  {1, 253, 253, 253, 252, 32383},
      {1, 255, 0, 0, 76, 9759},       {1, 10, 20, 30, 18, 2323},  {1, 200, 200, 200, 200, 25600},
      {3, 32768, 32768, 32768, 255, 32767}, {3, 128, 128, 128, 1, 128},
      {5, 37, 37, 37, 36, 4735},      {5, 10, 20, 30, 18, 2323},  {6, 32768, 32768, 32768, 255, 32767},
      {6, 128, 128, 128, 1, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.psType << " (" << c.r << "," << c.g << "," << c.b << ")");
    const int w = 5, h = 3;
    std::vector<unsigned char> one = row(c.psType, c.r, c.g, c.b, w);
    const int rowBytes = static_cast<int>(one.size()) + 3;  // padded rows
    std::vector<unsigned char> buf(static_cast<size_t>(rowBytes) * h);
    for (int y = 0; y < h; ++y) std::memcpy(&buf[static_cast<size_t>(y) * rowBytes], one.data(), one.size());
    cv::Mat y8, y16;
    PSRGB2Y8U(c.psType, buf.data(), rowBytes, w, h, y8);
    PSRGB2Y16S(c.psType, buf.data(), rowBytes, w, h, y16);
    ASSERT_EQ(y8.type(), CV_8UC1);
    ASSERT_EQ(y16.type(), CV_16SC1);
    ASSERT_EQ(y8.size(), cv::Size(w, h));
    ASSERT_EQ(y16.size(), cv::Size(w, h));
    EXPECT_EQ(cv::countNonZero(y8 != c.y8), 0) << "first " << int(y8.at<uint8_t>(0, 0));
    EXPECT_EQ(cv::countNonZero(y16 != c.y16), 0) << "first " << y16.at<int16_t>(0, 0);
  }
}

TEST(PsLuma, MatchesAFloatReferenceOnAPhotograph) {
  // Per-pixel reference written out here; every pixel compared, so a row or
  // pixel offset fault shows. Tolerance 0: the same float expression.
  cv::Mat rgb(37, 53, CV_8UC3);
  cv::randu(rgb, 0, 256);
  cv::Mat y8;
  PSRGB2Y8U(1, rgb.data, static_cast<int>(rgb.step), rgb.cols, rgb.rows, y8);
  for (int y = 0; y < rgb.rows; ++y)
    for (int x = 0; x < rgb.cols; ++x) {
      cv::Vec3b p = rgb.at<cv::Vec3b>(y, x);
      volatile float a = p[0] * 0.299f;
      volatile float b = p[1] * 0.587f;
      volatile float c = p[2] * 0.114f;
      volatile float s = a + b;
      volatile float v = s + c;
      ASSERT_EQ(y8.at<uint8_t>(y, x), static_cast<uint8_t>(v)) << x << "," << y;
    }
}

TEST(PsLuma, EmptySizesReadNothing) {
  struct Case {
    int w, h;
  } cases[] = {{0, 4}, {4, 0}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    cv::Mat out(3, 3, CV_8UC1);
    PSRGB2Y8U(1, nullptr, 0, c.w, c.h, out);
    EXPECT_TRUE(out.empty());
    cv::Mat out16;
    PSRGB2Y16S(3, nullptr, 0, c.w, c.h, out16);
    EXPECT_TRUE(out16.empty());
  }
}

TEST(PsLuma, KeepsAMatchingBuffer) {
  unsigned char px[6] = {10, 20, 30, 10, 20, 30};
  cv::Mat out(1, 2, CV_8UC1);
  const uchar* before = out.data;
  PSRGB2Y8U(1, px, 6, 2, 1, out);
  EXPECT_EQ(out.data, before);
}

TEST(PsLuma, RefusesGrayAndUnknownLayouts) {
  // No read at all: the buffer pointer is null.
  for (int code : {0, 2, 4, 7, 8, 9}) {
    SCOPED_TRACE(code);
    cv::Mat out;
    const char* text = nullptr;
    try {
      PSRGB2Y8U(code, nullptr, 0, 4, 4, out);
    } catch (const char* t) {
      text = t;
    }
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "PSRGB2Y - psType not RGB");
    EXPECT_THROW(PSRGB2Y16S(code, nullptr, 0, 4, 4, out), const char*);
  }
}

}  // namespace
