// Blur-kernel generators against independent references: the Gaussian
// formula in double precision, the exact pixel-area coverage of a disc
// integrated numerically, and the orientation of a line measured from the
// kernel's second moments.
#include "vlbasecv/kernels.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace {

double sumOf(const cv::Mat& k) { return cv::sum(k)[0]; }

// Largest difference between k and its transformed copy (flipCode as
// cv::flip; 2 = transpose).
double asymmetry(const cv::Mat& k, int how) {
  cv::Mat t;
  if (how == 2)
    cv::transpose(k, t);
  else
    cv::flip(k, t, how);
  return cv::norm(k, t, cv::NORM_INF);
}

TEST(GaussianKernel, MatchesTheFormulaAndIsSymmetric) {
  struct Case {
    int size;
    float sigma;
  } cases[] = {{7, 1.0f}, {1, 0.1f}, {13, 2.0f}, {5, 0.7f}, {61, 10.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " sigma " << c.sigma);
    cv::Mat k = createGaussianKernel(c.size, c.sigma);
    ASSERT_EQ(k.type(), CV_32FC1);
    ASSERT_EQ(k.size(), cv::Size(c.size, c.size));
    // Reference in double; 1e-6 covers single-precision exp and summation.
    cv::Mat ref(c.size, c.size, CV_64FC1);
    const double a = (c.size - 1) / 2.0;
    for (int i = 0; i < c.size; ++i)
      for (int j = 0; j < c.size; ++j)
        ref.at<double>(i, j) = std::exp(-((i - a) * (i - a) + (j - a) * (j - a)) / (2.0 * c.sigma * c.sigma));
    ref /= cv::sum(ref)[0];
    cv::Mat k64;
    k.convertTo(k64, CV_64F);
    EXPECT_LT(cv::norm(k64, ref, cv::NORM_INF), 1e-6);
    // The divisor is a running float sum: its error grows with the count,
    // about 1e-6 for the 7 x 7 kernel and 1e-5 for the 61 x 61 one.
    EXPECT_NEAR(sumOf(k), 1.0, c.size <= 13 ? 1e-6 : 1e-5);
    // Exactly symmetric: dx^2 is the same float for +dx and -dx.
    EXPECT_EQ(asymmetry(k, 0), 0.0);
    EXPECT_EQ(asymmetry(k, 1), 0.0);
    EXPECT_EQ(asymmetry(k, 2), 0.0);
    cv::Mat anti;
    cv::flip(k, anti, -1);
    cv::transpose(anti, anti);
    EXPECT_EQ(cv::norm(k, anti, cv::NORM_INF), 0.0);  // the other diagonal
  }
}

TEST(GaussianKernel, NonPositiveSigmaIsADelta) {
  for (float sigma : {0.0f, -1.0f}) {
    cv::Mat k = createGaussianKernel(5, sigma);
    EXPECT_EQ(k.at<float>(2, 2), 1.0f);
    EXPECT_EQ(sumOf(k), 1.0);
  }
}

// Area of the unit square centred on (x, y) inside the circle of radius r,
// integrated over x with the midpoint rule (error well below 1e-5 at this
// step count, also at tangent points).
double squareInCircle(double r, int x, int y) {
  const int n = 4000;
  double area = 0;
  for (int i = 0; i < n; ++i) {
    const double u = x - 0.5 + (i + 0.5) / n;
    const double h = r * r - u * u;
    if (h <= 0) continue;
    const double half = std::sqrt(h);
    const double len = std::min(y + 0.5, half) - std::max(y - 0.5, -half);
    if (len > 0) area += len / n;
  }
  return area;
}

TEST(DiskKernel, SizesAndNamedValues) {
  struct Case {
    float r;
    int size;
  } cases[] = {{0.3f, 1}, {0.5f, 3}, {0.6f, 3}, {1.0f, 3}, {1.49f, 3}, {1.5f, 5}, {2.49f, 5}, {2.5f, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r);
    cv::Mat k = createDiskKernel(c.r);
    ASSERT_EQ(k.size(), cv::Size(c.size, c.size));
    EXPECT_NEAR(sumOf(k), 1.0, 1e-6);
  }
  EXPECT_EQ(createDiskKernel(0.3f).at<float>(0, 0), 1.0f);

  // Radius 0.6: edge cells hold the cap beyond 0.5 (about 0.045), the centre
  // the disc minus four caps, corners nothing.
  cv::Mat k06 = createDiskKernel(0.6f);
  const double total06 = M_PI * 0.36;
  EXPECT_EQ(k06.at<float>(0, 0), 0.0f);
  EXPECT_NEAR(k06.at<float>(0, 1) * total06, 0.0450, 2e-4);
  EXPECT_NEAR(k06.at<float>(1, 1) * total06, total06 - 4 * 0.0450, 1e-3);

  // Radius 1: centre 1 before normalising, 1/pi after.
  EXPECT_NEAR(createDiskKernel(1.0f).at<float>(1, 1), 1.0 / M_PI, 2e-4);

  // Radius 1.5: the outer ring of the 5 x 5 kernel is empty.
  cv::Mat k15 = createDiskKernel(1.5f);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(k15.at<float>(0, i), 0.0f);
    EXPECT_EQ(k15.at<float>(4, i), 0.0f);
    EXPECT_EQ(k15.at<float>(i, 0), 0.0f);
    EXPECT_EQ(k15.at<float>(i, 4), 0.0f);
  }
}

TEST(DiskKernel, EqualsPixelCoverageOfTheDisc) {
  // Samples are exact areas: compare with numerical integration over each
  // pixel. Tolerance 2e-5 on normalised samples: the integration error and
  // single-precision arcsines.
  for (float r : {0.8f, 1.0f, 1.3f, 2.0f, 2.7f, 3.5f, 4.2f, 6.0f, 9.6f}) {
    SCOPED_TRACE(r);
    cv::Mat k = createDiskKernel(r);
    const int c = k.rows / 2;
    cv::Mat ref(k.size(), CV_64FC1);
    for (int i = 0; i < k.rows; ++i)
      for (int j = 0; j < k.cols; ++j) ref.at<double>(i, j) = squareInCircle(r, j - c, i - c);
    ref /= cv::sum(ref)[0];
    cv::Mat k64;
    k.convertTo(k64, CV_64F);
    EXPECT_LT(cv::norm(k64, ref, cv::NORM_INF), 2e-5);
  }
}

TEST(DiskKernel, SymmetricUnderTransposeAndFlips) {
  for (float r = 0.35f; r < 8.0f; r += 0.37f) {
    SCOPED_TRACE(r);
    cv::Mat k = createDiskKernel(r);
    EXPECT_EQ(asymmetry(k, 0), 0.0);
    EXPECT_EQ(asymmetry(k, 1), 0.0);
    EXPECT_EQ(asymmetry(k, 2), 0.0);
    EXPECT_NEAR(sumOf(k), 1.0, 1e-5);
  }
}

TEST(DiskKernel, NonPositiveRadiusIsTheUnitKernel) {
  for (float r : {0.0f, -0.3f, -5.0f}) {
    cv::Mat k = createDiskKernel(r);
    ASSERT_EQ(k.size(), cv::Size(1, 1));
    EXPECT_EQ(k.at<float>(0, 0), 1.0f);
    EXPECT_EQ(diskKernelDims(r), cv::Size2d(1, 1));
  }
}

TEST(MotionKernel, HorizontalRows) {
  struct Case {
    float length;
    std::vector<float> row;  // before dividing by the sum
  } cases[] = {
      {5, {1, 1, 1, 1, 1}},
      {4, {0.5f, 1, 1, 1, 0.5f}},
      {10, {0.5f, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.5f}},
      {1, {1}},
      {0.3f, {1}},
      {-2, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    cv::Mat k = createMotionKernel(c.length, 0.0f);
    ASSERT_EQ(k.rows, 1);
    ASSERT_EQ(k.cols, static_cast<int>(c.row.size()));
    float total = 0;
    for (float v : c.row) total += v;
    for (int j = 0; j < k.cols; ++j) EXPECT_NEAR(k.at<float>(0, j), c.row[j] / total, 1e-7) << j;
  }
}

TEST(MotionKernel, AngleIsUsedModulo180) {
  struct Case {
    float a, b;
  } cases[] = {{-30, 150}, {330, 150}, {0, 180}, {45, -135}, {10, 370}, {89, -91}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    cv::Mat ka = createMotionKernel(7.5f, c.a), kb = createMotionKernel(7.5f, c.b);
    ASSERT_EQ(ka.size(), kb.size());
    EXPECT_EQ(cv::norm(ka, kb, cv::NORM_INF), 0.0);
  }
}

TEST(MotionKernel, NinetyDegrees) {
  // cos of the single-precision phi is about 3e-7 and positive: three
  // columns, the outer ones zero or nearly so.
  cv::Mat k = createMotionKernel(2.0f, 90.0f);
  ASSERT_EQ(k.size(), cv::Size(3, 3));
  EXPECT_NEAR(k.at<float>(0, 1), 0.25f, 1e-6);
  EXPECT_NEAR(k.at<float>(1, 1), 0.5f, 1e-6);
  EXPECT_NEAR(k.at<float>(2, 1), 0.25f, 1e-6);
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT(k.at<float>(i, 0), 1e-6f);
    EXPECT_LT(k.at<float>(i, 2), 1e-6f);
  }
  // Length 1 above 90 degrees: 1 x 3 with near-zero outer samples.
  cv::Mat k1 = createMotionKernel(1.0f, 120.0f);
  ASSERT_EQ(k1.size(), cv::Size(3, 1));
  EXPECT_LT(k1.at<float>(0, 0), 1e-7f);
  EXPECT_LT(k1.at<float>(0, 2), 1e-7f);
}

TEST(MotionKernel, FortyFiveDegreesRisesToTheRight) {
  cv::Mat k = createMotionKernel(5.0f, 45.0f);
  ASSERT_EQ(k.size(), cv::Size(5, 5));
  EXPECT_EQ(k.at<float>(0, 0), 0.0f);
  EXPECT_EQ(k.at<float>(4, 4), 0.0f);
  EXPECT_GT(k.at<float>(4, 0), 0.0f);  // bottom-left
  EXPECT_GT(k.at<float>(0, 4), 0.0f);  // top-right
}

// Orientation in degrees, counter-clockwise with y up, of the principal axis
// of the kernel's weights.
double principalAngle(const cv::Mat& k) {
  const double cx = (k.cols - 1) / 2.0, cy = (k.rows - 1) / 2.0;
  double sxx = 0, syy = 0, sxy = 0;
  for (int i = 0; i < k.rows; ++i)
    for (int j = 0; j < k.cols; ++j) {
      const double w = k.at<float>(i, j), x = j - cx, y = cy - i;
      sxx += w * x * x;
      syy += w * y * y;
      sxy += w * x * y;
    }
  double a = 0.5 * std::atan2(2 * sxy, sxx - syy) * 180 / M_PI;
  return a < 0 ? a + 180 : a;
}

TEST(MotionKernel, PointSymmetricAndOrientedAtTheAngle) {
  // The principal axis of a 21-pixel line follows the angle within 2 degrees
  // (pixel sampling of the rounded ends).
  for (float angle = -170.0f; angle < 360.0f; angle += 23.0f) {
    SCOPED_TRACE(angle);
    cv::Mat k = createMotionKernel(21.0f, angle);
    EXPECT_NEAR(sumOf(k), 1.0, 1e-5);
    EXPECT_LT(asymmetry(k, -1), 1e-7);
    double expected = std::fmod(angle, 180.0);
    if (expected < 0) expected += 180;
    double diff = std::fabs(principalAngle(k) - expected);
    diff = std::min(diff, 180 - diff);
    EXPECT_LT(diff, 2.0);
    const cv::Size2d dims = motionKernelDims(21.0f, angle);
    EXPECT_EQ(dims.width, k.cols);
    EXPECT_EQ(dims.height, k.rows);
  }
}

TEST(MotionKernel, HugeAnglesReturnPromptly) {
  const auto start = std::chrono::steady_clock::now();
  for (float angle : {1e10f, -3e38f, 123456789.0f}) {
    cv::Mat k = createMotionKernel(5.0f, angle);
    EXPECT_NEAR(sumOf(k), 1.0, 1e-5);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
