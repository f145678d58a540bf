// The normal-equation update C += W Y' (lower triangle) against an exact
// integer reference, for every kernel the processor has (AVX-512 VNNI,
// AVX-VNNI, AVX2, portable), over sizes that are not multiples of the panel
// sizes, odd column counts, magnitudes up to the 16-bit limit (which
// shorten the integer kernels' passes), team sizes and storage reused from
// an earlier batch.
#include "vldeblurcv/gramupdate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

class GramKernels : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    const std::string missing = vltest::gramLevelMissing(GetParam());
    if (!missing.empty()) GTEST_SKIP() << missing;
    m_saved = vl::setGramSimdLevel(GetParam());
  }
  void TearDown() override { vl::setGramSimdLevel(m_saved); }
  int m_saved = 3;
};

TEST_P(GramKernels, LowerTriangleIsTheExactSum) {
  struct Case {
    int n, k, wLo, wHi, yMax, threads;
  } cases[] = {
      {1, 1, 0, 255, 57 * 255, 1},        {7, 3, 0, 255, 57 * 255, 1},
      {33, 515, 0, 255, 57 * 255, 3},      // more columns than one pass of 512
      {97, 1100, 0, 255, 57 * 255, 8},     // rows past a 64 x 128 tile
      {130, 257, 0, 255, 57 * 255, 17},    // a team larger than the tiles
      {40, 301, -32767, 32767, 32767, 4},  // one pair per pass
      {24, 64, -1000, 1000, 20000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " k " + std::to_string(c.k) + " threads " +
                 std::to_string(c.threads));
    std::mt19937 rng(static_cast<uint32_t>(c.n * 1000 + c.k));
    std::uniform_int_distribution<int> dw(c.wLo, c.wHi), dy(-c.yMax, c.yMax);
    std::vector<int16_t> W(static_cast<size_t>(c.n) * c.k), Y(W.size());
    for (size_t e = 0; e < W.size(); ++e) {
      W[e] = static_cast<int16_t>(dw(rng));
      Y[e] = static_cast<int16_t>(dy(rng));
    }
    // Extremes in the first column, so that the bounds are reached.
    W[0] = static_cast<int16_t>(c.wLo < 0 ? c.wLo : c.wHi);
    Y[0] = static_cast<int16_t>(-c.yMax);
    std::vector<double> C(static_cast<size_t>(c.n) * c.n, 0.5);  // a non-zero start is added to
    vl::GramBatch batch;
    batch.reserve(c.n, c.k + 9, c.threads);
    // A batch of other columns first (one more, so that an odd batch finds
    // the half pair after its last column set): nothing of it may carry
    // over.
    std::vector<int16_t> other(static_cast<size_t>(c.n), 12345);
    for (int j = 0; j <= c.k; ++j) batch.setColumn(j, other.data(), other.data());
    std::vector<double> scratch(C.size());
    batch.addTo(scratch.data(), c.k + 1);
    // Twice column by column: from one thread outside a team, and from every
    // thread of one.
    for (int j = 0; j < c.k; ++j)
      batch.setColumn(j, W.data() + static_cast<size_t>(j) * c.n, Y.data() + static_cast<size_t>(j) * c.n);
    batch.addTo(C.data(), c.k);
#pragma omp parallel num_threads(c.threads)
    {
#pragma omp for schedule(dynamic, 3)
      for (int j = 0; j < c.k; ++j)
        batch.setColumn(j, W.data() + static_cast<size_t>(j) * c.n, Y.data() + static_cast<size_t>(j) * c.n);
      batch.addTo(C.data(), c.k);
    }
    // And a third time in pairs (an odd count ends with a zero column).
#pragma omp parallel num_threads(c.threads)
    {
#pragma omp for schedule(dynamic, 2)
      for (int j = 0; j < c.k; j += 2) {
        const bool both = j + 1 < c.k;
        batch.setColumnPair(j, W.data() + static_cast<size_t>(j) * c.n, Y.data() + static_cast<size_t>(j) * c.n,
                            both ? W.data() + static_cast<size_t>(j + 1) * c.n : nullptr,
                            both ? Y.data() + static_cast<size_t>(j + 1) * c.n : nullptr);
      }
      batch.addTo(C.data(), c.k);
    }
    for (int i = 0; i < c.n; ++i)
      for (int j = 0; j <= i; ++j) {
        int64_t s = 0;
        for (int q = 0; q < c.k; ++q)
          s += int64_t{W[static_cast<size_t>(q) * c.n + i]} * Y[static_cast<size_t>(q) * c.n + j];
        ASSERT_EQ(C[static_cast<size_t>(j) * c.n + i], 0.5 + 3.0 * static_cast<double>(s)) << i << "," << j;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, GramKernels, testing::Values(3, 2, 1, 0),
                         [](const testing::TestParamInfo<int>& i) { return vltest::gramLevelName(i.param); });

}  // namespace
