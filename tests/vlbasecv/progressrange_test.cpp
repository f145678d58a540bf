// Progress shares over a ProgressCtrl record, with a callback that records
// every reported value.
#include "vlbasecv/progressrange.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <vector>

namespace {

struct Recorder {
  std::vector<int> values;
  int result = 1;
  static int cb(int cur, int max, void* user) {
    auto* r = static_cast<Recorder*>(user);
    EXPECT_GT(max, 0);
    r->values.push_back(cur);
    return r->result;
  }
};

ProgressCtrl makeCtrl(Recorder* rec, int span, int max, int cur) {
  ProgressCtrl c{};
  c.span = span;
  c.max = max;
  c.cb = rec ? &Recorder::cb : nullptr;
  c.user = rec;
  c.cur = cur;
  return c;
}

TEST(ProgressRange, SharesAStepsAndFinishes) {
  Recorder rec;
  ProgressCtrl c = makeCtrl(&rec, 10000000, 10000000, 0);
  {
    CProgressRange pr(&c);
    EXPECT_EQ(pr.begin(0.5f, 3), 1666666);
    EXPECT_EQ(pr.end, 5000000);
    EXPECT_EQ(c.cur, 0);  // begin reports cur + 1 without moving cur
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pr.step(), 1);
    rec.result = 0;
    EXPECT_EQ(pr.finish(), 0);  // the callback's answer comes back
  }
  const std::vector<int> expect = {1, 1666666, 3333332, 4999998, 5000000};
  EXPECT_EQ(rec.values, expect);
  EXPECT_EQ(c.cur, 5000000);
}

// Shares of 1, 1/4 and 1/9, normalised in float and truncated one by one,
// end a few units short of the span; finishSpan lands on min(max, the cur the
// range began with + span) and reports it, whatever the shares left.
TEST(ProgressRange, FinishSpanLandsOnTheEndOfTheWholeCall) {
  struct Case {
    const char* name;
    int span, max, cur;
    int shortEnd;  // where the three shares end
    int end;       // where finishSpan lands
  } cases[] = {
      {"editor's estimation record", 10000000, 10000000, 0, 9999998, 10000000},
      {"a sub-range of a larger max", 1000, 10000000, 500, 1498, 1500},
      {"max cuts the span", 10000000, 7000000, 0, 7000000, 7000000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Recorder rec;
    ProgressCtrl c = makeCtrl(&rec, k.span, k.max, k.cur);
    {
      CProgressRange pr(&c);
      const float w[3] = {1.0f / 9.0f, 1.0f / 4.0f, 1.0f};
      const float sum = w[0] + w[1] + w[2];
      for (float f : w) {
        pr.begin(f / sum, 9);
        for (int i = 0; i < 12; ++i) pr.step();
      }
      EXPECT_EQ(c.cur, k.shortEnd);
      EXPECT_EQ(pr.finishSpan(), 1);
      EXPECT_EQ(c.cur, k.end);
      EXPECT_EQ(rec.values.back(), k.end);
    }
    EXPECT_EQ(c.cur, k.end);  // the destructor keeps it there
  }
}

TEST(ProgressRange, FinishSpanDisarmedChangesNothing) {
  ProgressCtrl c = makeCtrl(nullptr, 1000, 1000, 42);
  {
    CProgressRange pr(&c);
    pr.begin(0.5f, 2);
    EXPECT_EQ(pr.finishSpan(), 1);
    EXPECT_EQ(c.cur, 42);
  }
  EXPECT_EQ(c.cur, 42);
  CProgressRange none(nullptr);
  EXPECT_EQ(none.finishSpan(), 1);
}

TEST(ProgressRange, StepNeverPassesEndAndMaxCutsTheShare) {
  Recorder rec;
  ProgressCtrl c = makeCtrl(&rec, 100, 60, 50);
  CProgressRange pr(&c);
  EXPECT_EQ(pr.begin(1.0f, 3), 3);  // end = min(60, 150); (10 / 3 + 0.3) -> 3
  EXPECT_EQ(pr.end, 60);
  for (int i = 0; i < 5; ++i) pr.step();
  const std::vector<int> expect = {51, 53, 56, 59, 60, 60};
  EXPECT_EQ(rec.values, expect);
}

TEST(ProgressRange, HugeShareIsCutAtMax) {
  Recorder rec;
  ProgressCtrl c = makeCtrl(&rec, INT_MAX, INT_MAX, 100);
  CProgressRange pr(&c);
  pr.begin(4.0f, 2);  // span x 4 does not fit an int
  EXPECT_EQ(pr.end, INT_MAX);
  pr.finish();
  EXPECT_EQ(c.cur, INT_MAX);
}

TEST(ProgressRange, ZeroStepsAndZeroScaleAreOneStep) {
  Recorder rec;
  ProgressCtrl c = makeCtrl(&rec, 100, 100, 0);
  CProgressRange pr(&c);
  EXPECT_EQ(pr.begin(0.5f, 0), 50);  // steps 0 taken as 1
  pr.scaleStep(0);                   // would divide by zero
  EXPECT_EQ(pr.stepSize, 50);
  pr.scaleStep(-2);
  EXPECT_EQ(pr.stepSize, 50);
  pr.endScale();
  EXPECT_EQ(pr.stepSize, 50);
}

TEST(ProgressRange, ScaleStepSubdividesAndEndScaleLandsOnTheSavedStep) {
  Recorder rec;
  ProgressCtrl c = makeCtrl(&rec, 30, 1000, 100);
  CProgressRange pr(&c);
  EXPECT_EQ(pr.begin(1.0f, 10), 3);
  pr.step();  // 103
  pr.scaleStep(4);
  EXPECT_EQ(pr.stepSize, 1);  // 3 / 4 raised to 1
  for (int i = 0; i < 4; ++i) pr.step();
  EXPECT_EQ(c.cur, 107);
  pr.endScale();
  EXPECT_EQ(c.cur, 106);  // saved 103 + 3, not capped and not reported
  EXPECT_EQ(pr.stepSize, 3);
  EXPECT_EQ(rec.values.back(), 107);
}

TEST(ProgressRange, DisarmedRangesLeaveCurAlone) {
  Recorder rec;
  struct Case {
    const char* name;
    bool cb, user;
  } cases[] = {{"null callback", false, true}, {"null user", true, false}, {"both null", false, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ProgressCtrl c = makeCtrl(&rec, 1000, 1000, 42);
    if (!k.cb) c.cb = nullptr;
    if (!k.user) c.user = nullptr;
    {
      CProgressRange pr(&c);
      EXPECT_EQ(pr.begin(0.5f, 4), 0);
      EXPECT_EQ(pr.step(), 1);
      pr.scaleStep(3);
      EXPECT_EQ(pr.step(), 1);
      pr.endScale();
      EXPECT_EQ(c.cur, 42);
      EXPECT_EQ(pr.finish(), 1);
      EXPECT_EQ(c.cur, 42);
    }
    EXPECT_EQ(c.cur, 42);
  }
  EXPECT_TRUE(rec.values.empty());
}

TEST(ProgressRange, NullRecordDoesNothing) {
  CProgressRange pr(nullptr);
  EXPECT_EQ(pr.begin(1.0f, 2), 0);
  EXPECT_EQ(pr.step(), 1);
  pr.scaleStep(0);
  pr.endScale();
  EXPECT_EQ(pr.finish(), 1);
}

TEST(ProgressRange, DestructorLandsOnEndWhileUnwinding) {
  Recorder rec;
  ProgressCtrl c = makeCtrl(&rec, 1000, 1000, 0);
  try {
    CProgressRange pr(&c);
    pr.begin(0.4f, 4);
    pr.step();
    throw std::runtime_error("stop");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(c.cur, 400);
  // No callback from the destructor: begin and one step only.
  EXPECT_EQ(rec.values.size(), 2u);
}

}  // namespace
