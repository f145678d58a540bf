// Library-wide progress counter and the memory probes.
#include "vlutils/libutils.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <vector>

namespace {

// Collects each (cur, max) pair the progress callback receives, in call order, and answers every
// call with `result`. Tests can then check both what was passed and whether progressKick hands the
// callback's return value back.
struct Recorder {
  std::vector<std::pair<int, int>> calls;
  int result = 1;
  static int cb(int cur, int max, void* user) {
    auto* r = static_cast<Recorder*>(user);
    r->calls.emplace_back(cur, max);
    return r->result;
  }
};

class LibProgressTest : public testing::Test {
 protected:
  // The progress counter is shared by the whole library, so resetting it after each test keeps one
  // test's armed callback or counter out of the next.
  void TearDown() override { resetProgress(); }
};

TEST_F(LibProgressTest, DisarmedKickReturnsOneAndChangesNothing) {
  resetProgress();
  // With nothing armed a kick still returns 1, and the 0 from updateProgress shows that the kick
  // did not advance cur.
  EXPECT_EQ(progressKick(), 1);
  EXPECT_EQ(updateProgress(0, 0), 0);  // cur still 0
  // A callback without a user pointer stays disarmed as well.
  Recorder r;
  // A null user pointer counts as disarmed. The kick returns 1, the recorder is never called, and
  // cur stays 0.
  setProgress(Recorder::cb, nullptr, 100, 30);
  EXPECT_EQ(progressKick(), 1);
  EXPECT_TRUE(r.calls.empty());
  EXPECT_EQ(updateProgress(100, 30), 0);
}

// Each kick adds step to cur and passes (cur, max) to the callback. The expected values fit a
// fallback to max / 2 once cur would reach max: 120 gives 50 for max 100, 10 gives 5 for max 10,
// and 5 gives 0 for max 0.
TEST_F(LibProgressTest, ArmedSequences) {
  struct Case {
    const char* name;
    int max, step, kicks;
    std::vector<int> expected;
  } cases[] = {
      // 120 is not below 100: the counter falls back to 50.
      {"max 100 step 30", 100, 30, 6, {30, 60, 90, 50, 80, 50}},
      {"max 0", 0, 5, 3, {0, 0, 0}},
      {"step lands on max", 10, 5, 3, {5, 5, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.result = 7;
    // Arming with a callback and a user pointer reports 1.
    EXPECT_EQ(setProgress(Recorder::cb, &r, c.max, c.step), 1);
    // Every kick must return 7, the recorder's result, not a fixed 1.
    for (int i = 0; i < c.kicks; ++i) EXPECT_EQ(progressKick(), 7);  // the callback's result
    ASSERT_EQ(r.calls.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(r.calls[i].first, c.expected[i]) << i;
      EXPECT_EQ(r.calls[i].second, c.max) << i;
    }
  }
}

// updateProgress swaps max and step but keeps cur. After one kick of 30 the call returns 30, and
// the next kick adds the new step 1, giving (31, 1000). resetProgress returns 1 and brings cur
// back to 0.
TEST_F(LibProgressTest, UpdateKeepsCurAndReturnsIt) {
  Recorder r;
  setProgress(Recorder::cb, &r, 100, 30);
  progressKick();
  EXPECT_EQ(updateProgress(1000, 1), 30);
  progressKick();
  EXPECT_EQ(r.calls.back(), std::make_pair(31, 1000));
  EXPECT_EQ(resetProgress(), 1);
  EXPECT_EQ(updateProgress(0, 0), 0);
}

struct Overlap {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> calls{0};
  static int cb(int, int, void* user) {
    auto* o = static_cast<Overlap*>(user);
    // A nonzero value from fetch_add means another thread was already inside the callback, so the
    // calls were not serialised.
    if (o->inside.fetch_add(1) != 0) o->overlapped = true;
    // The busy loop widens the time spent inside, so that unserialised calls would very likely
    // overlap.
    for (volatile int i = 0; i < 200; ++i) {
    }
    o->calls++;
    o->inside.fetch_sub(1);
    return 1;
  }
};

TEST_F(LibProgressTest, KicksFromManyThreadsAreSerialised) {
  // Step 1 with a max above the kick count: the final cur equals the number
  // of kicks only if no update is lost.
  Overlap o;
  const int kicks = 4000;
  // With max kicks + 1 and step 1, cur climbs 1..4000 without reaching max, so the fallback never
  // fires and a lost update would show as a smaller final cur.
  setProgress(Overlap::cb, &o, kicks + 1, 1);
#pragma omp parallel for num_threads(4) schedule(static)
  for (int i = 0; i < kicks; ++i) progressKick();
  EXPECT_FALSE(o.overlapped);
  EXPECT_EQ(o.calls.load(), kicks);
  EXPECT_EQ(updateProgress(kicks + 1, 1), kicks);
}

TEST(LibUtils, HooksAreNoOps) {
  EXPECT_EQ(libInit(), 1);
  EXPECT_EQ(libDetach(), 1);
  EXPECT_EQ(traceSetup(0, 0), nullptr);
  EXPECT_EQ(traceSetup(3, "x", 1.5), nullptr);
  EXPECT_EQ(traceText("ippStaticInit", 0), 0);
}

constexpr uint64_t GiB = uint64_t{1} << 30;

// Memory queries with fixed figures let the budget rule be checked without the host machine. The
// four fields are filled in declaration order.
bool machine8G(MemoryFigures* m) {
  *m = {8 * GiB, 4 * GiB, 2 * GiB, 100 * GiB};
  return true;
}
bool machine16G(MemoryFigures* m) {
  *m = {16 * GiB, 16 * GiB, 16 * GiB, 16 * GiB};
  return true;
}
bool smallAddressSpace(MemoryFigures* m) {
  *m = {16 * GiB, 16 * GiB, 16 * GiB, 1300 * 1000 + 1299};
  return true;
}
// A query that reports failure.
bool broken(MemoryFigures*) { return false; }

// The expected budgets fit the smallest of the four figures divided by 1300, truncated and capped
// at 3500000. For example, 2 GiB / 1300 = 1651910, 1301299 / 1300 = 1000, and 16 GiB / 1300 is
// above the cap.
TEST(LibUtils, MaxPixelsRule) {
  struct Case {
    const char* name;
    MemoryQuery query;
    int expected;
  } cases[] = {
      {"8 GiB physical, 2 GiB page file", machine8G, 1651910},  // 2147483648 / 1300
      {"16 GiB everywhere", machine16G, 3500000},
      {"address space is the smallest", smallAddressSpace, 1000},
      {"query fails", broken, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getMaxPixelsFrom(c.query), c.expected);
  }
}

TEST(LibUtils, MemoryStatus) {
  double phys = -1, virt = -1;
  // On a failed query the result is 0 and the outputs keep their old values.
  EXPECT_EQ(getMemoryStatusFrom(broken, &phys, &virt), 0);
  EXPECT_EQ(phys, -1);
  // Physical memory comes from the second figure (4 GiB) and virtual memory from the fourth (100
  // GiB).
  EXPECT_NE(getMemoryStatusFrom(machine8G, &phys, &virt), 0);
  EXPECT_EQ(phys, 4.0 * GiB);
  EXPECT_EQ(virt, 100.0 * GiB);
  // This machine: success and plausible figures.
  ASSERT_NE(getMemoryStatus(&phys, &virt), 0);
  EXPECT_GT(phys, 0);
  EXPECT_GT(virt, 0);
  // The budget for the real machine must be positive and within the same 3500000 cap.
  const int budget = getMaxPixels();
  EXPECT_GT(budget, 0);
  EXPECT_LE(budget, 3500000);
}

}  // namespace
