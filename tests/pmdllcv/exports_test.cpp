// Kernel export, message buffer, busy refusal and result mapping, the
// placeholders and the load hook.
#include <gtest/gtest.h>
#include <pmmintrin.h>
#include <xmmintrin.h>

#include <cmath>
#include <limits>
#include <new>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "pmdllcv/src/callprotocol.h"
#include "pmdllcv/src/exports_internal.h"
#include "vliaculon10.h"
#include "vlutils/libutils.h"

namespace {

// Filler for every float of a record's buffer, so any float that differs from it afterwards was
// written by the export.
constexpr float kSentinel = -7.25f;
constexpr int kSlack = 64;  // floats after the 65536 the caller provides

// A kernel record over a buffer of VL_KERNEL_MAX_SAMPLES floats plus a
// sentinel tail that must never be written.
struct KernelRecord {
  // The export may fill the first VL_KERNEL_MAX_SAMPLES floats; the kSlack floats after them stay
  // at kSentinel unless a write runs past that limit.
  std::vector<float> buf = std::vector<float>(VL_KERNEL_MAX_SAMPLES + kSlack, kSentinel);
  // The header fields start at distinct negative values, so untouched can tell a refused call,
  // which must leave them alone, from one that wrote any of them.
  BlurKernel k{-11, -12, -13, -14, buf.data()};

  // Holds only when all four header fields and every buffer float, the tail included, still have
  // their starting values; refusal and nested-call tests rely on it.
  bool untouched() const {
    if (k.width != -11 || k.height != -12 || k.centreX != -13 || k.centreY != -14) return false;
    for (float v : buf)
      if (v != kSentinel) return false;
    return true;
  }
  // Checks only the floats from index VL_KERNEL_MAX_SAMPLES on; a successful call may change
  // everything before that index.
  bool tailIntact() const {
    for (size_t i = VL_KERNEL_MAX_SAMPLES; i < buf.size(); ++i)
      if (buf[i] != kSentinel) return false;
    return true;
  }
  // Wraps the first height * width floats as one float matrix and clones them; the const_cast only
  // satisfies the cv::Mat constructor, and the clone does not write through it.
  cv::Mat mat() const { return cv::Mat(k.height, k.width, CV_32FC1, const_cast<float*>(buf.data())).clone(); }
};

// Each case gives the kernel type (0, 1 and 2 are named gaussian, disk and motion), two parameters
// and the expected size; the centre is the integer half, e.g. 253 / 2 = 126.
TEST(AcCreateKernel, WritesTheRecord) {
  struct Case {
    const char* name;
    int type;
    float a, b;
    int width, height;
  } cases[] = {
      {"gaussian 1", 0, 1.0f, 0, 7, 7},
      {"gaussian 0.1", 0, 0.1f, 0, 1, 1},
      {"gaussian 42 (largest that fits)", 0, 42.0f, 0, 253, 253},
      {"gaussian 0", 0, 0.0f, 0, 1, 1},
      {"gaussian negative", 0, -3.0f, 0, 1, 1},
      {"gaussian 1e-30", 0, 1e-30f, 0, 1, 1},
      {"disk 1e-30", 1, 1e-30f, 0, 1, 1},
      {"disk 1", 1, 1.0f, 99, 3, 3},
      {"disk 1.5", 1, 1.5f, 0, 5, 5},
      {"disk 0", 1, 0.0f, 0, 1, 1},
      {"disk -2", 1, -2.0f, 0, 1, 1},
      {"motion 5 at 0", 2, 5.0f, 0, 5, 1},
      {"motion 5 at 45", 2, 5.0f, 45, 5, 5},
      {"motion 2 at 90", 2, 2.0f, 90, 3, 3},
      {"motion at -3600 degrees", 2, 5.0f, -3600.0f, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelRecord r;
    // 1 is the success code; the refusal test expects -3 instead.
    ASSERT_EQ(acCreateKernel(c.type, c.a, c.b, &r.k), 1);
    // The export fills the caller's buffer and keeps the caller's pointer in the record.
    EXPECT_EQ(r.k.data, r.buf.data());
    EXPECT_EQ(r.k.width, c.width);
    EXPECT_EQ(r.k.height, c.height);
    EXPECT_EQ(r.k.centreX, c.width / 2);
    EXPECT_EQ(r.k.centreY, c.height / 2);
    // The samples are normalised: they sum to 1 within 1e-4, even for the 1 x 1 cases such as 0,
    // negative or 1e-30 parameters.
    EXPECT_NEAR(cv::sum(r.mat())[0], 1.0, 1e-4);
    // Samples are packed: exactly width * height floats written.
    EXPECT_NE(r.buf[c.width * c.height - 1], kSentinel);
    // Index width * height is the first float past the packed samples, e.g. index 49 for the 7 x 7
    // gaussian.
    EXPECT_EQ(r.buf[c.width * c.height], kSentinel);
    EXPECT_TRUE(r.tailIntact());
    // A successful call leaves the message buffer empty.
    EXPECT_STREQ(getErrMsg(), "");
  }
}

TEST(AcCreateKernel, SamplesOfNamedKernels) {
  // Gaussian 1: the formula in double, 1e-6 for single precision.
  KernelRecord g;
  ASSERT_EQ(acCreateKernel(0, 1.0f, 0, &g.k), 1);
  // total is the sum of the 49 unnormalised weights exp(-(x^2 + y^2) / 2) over -3..3, so each
  // expected sample is its weight divided by total.
  double total = 0;
  for (int y = -3; y <= 3; ++y)
    for (int x = -3; x <= 3; ++x) total += std::exp(-(x * x + y * y) / 2.0);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x)
      EXPECT_NEAR(g.buf[y * 7 + x], std::exp(-((x - 3) * (x - 3) + (y - 3) * (y - 3)) / 2.0) / total, 1e-6);

  KernelRecord m5, m4, d1;
  ASSERT_EQ(acCreateKernel(2, 5.0f, 0, &m5.k), 1);
  // A length-5 line at angle 0 gives five equal samples of 1 / 5.
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(m5.buf[i], 0.2f, 1e-7);
  ASSERT_EQ(acCreateKernel(2, 4.0f, 0, &m4.k), 1);
  // Length 4 spread over 5 samples: the two ends carry half weight, 0.5 + 3 + 0.5 = 4, so the ends
  // are 0.5 / 4 and the middle samples 1 / 4.
  const float expected4[5] = {0.125f, 0.25f, 0.25f, 0.25f, 0.125f};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(m4.buf[i], expected4[i], 1e-7);
  ASSERT_EQ(acCreateKernel(1, 1.0f, 0, &d1.k), 1);
  // Index 4 is the centre of the 3 x 3 disk; it is compared with 1 / pi within 2e-4.
  EXPECT_NEAR(d1.buf[4], 1.0 / M_PI, 2e-4);
}

TEST(AcCreateKernel, RefusalsLeaveTheRecordAndFlagAlone) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    int type;
    float a, b;
    bool nullData;
  } cases[] = {
      {"type 3", 3, 1.0f, 0, false},
      {"type -1", -1, 1.0f, 0, false},
      {"null data, gaussian", 0, 1.0f, 0, true},
      {"null data, type 3", 3, 1.0f, 0, true},
      {"NaN a", 0, nan, 0, false},
      {"infinite a", 1, inf, 0, false},
      {"NaN angle", 2, 5.0f, nan, false},
      {"infinite angle", 2, 5.0f, -inf, false},
      // 2 * trunc(129.5) + 1 = 259 -> 67081 samples, over 65536.
      {"gaussian 43", 0, 43.0f, 0, false},
      {"gaussian 1e30", 0, 1e30f, 0, false},
      {"disk 200", 1, 200.0f, 0, false},
      {"disk 1e38", 1, 1e38f, 0, false},
      {"motion 1e6", 2, 1e6f, 30, false},
      {"motion 1e38 diagonal", 2, 1e38f, 45, false},
      // A line along an axis is one sample wide whatever its length.
      {"motion 1e30 at 0", 2, 1e30f, 0, false},
      {"motion 1e30 at 180", 2, 1e30f, 180, false},
      {"motion 1e30 at 360", 2, 1e30f, 360, false},
      {"motion 1e30 at 90", 2, 1e30f, 90, false},
      {"motion 1e20 at 0", 2, 1e20f, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelRecord r;
    // The pointer is cleared only for the call and restored afterwards, so the record again points
    // at its own buffer.
    if (c.nullData) r.k.data = nullptr;
    EXPECT_EQ(acCreateKernel(c.type, c.a, c.b, &r.k), -3);
    if (c.nullData) r.k.data = r.buf.data();
    EXPECT_TRUE(r.untouched());
    // A refusal does not leave the busy flag set; the next call succeeding with width 7 confirms
    // it.
    EXPECT_FALSE(vl::isBusy());
    KernelRecord next;  // the flag was not left set
    EXPECT_EQ(acCreateKernel(0, 1.0f, 0, &next.k), 1);
    EXPECT_EQ(next.k.width, 7);
  }
  // A null record pointer is refused with the same -3.
  EXPECT_EQ(acCreateKernel(0, 1.0f, 0, nullptr), -3);
}

TEST(CallProtocol, NestedCallIsTurnedAway) {
  // A processing export called while another runs (as from a progress
  // callback) returns 1 at once, empties the message buffer and touches
  // nothing; the running call goes on and the flag is clear afterwards.
  KernelRecord inner;
  int innerResult = 0;
  bool busyInside = false;
  // runGuarded runs the lambda while the busy flag is set and returns what the lambda returns.
  const int outer = vl::runGuarded([&] {
    // Seeds the message buffer, so the empty-message check after the call shows that the text was
    // cleared.
    vl::setErrMsg("earlier");
    busyInside = vl::isBusy();
    innerResult = acCreateKernel(0, 1.0f, 0, &inner.k);
    return 1;
  });
  EXPECT_EQ(outer, 1);
  EXPECT_TRUE(busyInside);
  // The turned-away call reports 1, the same code as success, even though it wrote nothing.
  EXPECT_EQ(innerResult, 1);
  EXPECT_TRUE(inner.untouched());
  EXPECT_STREQ(getErrMsg(), "");
  EXPECT_FALSE(vl::isBusy());
  // The same record is accepted once the outer call has ended.
  EXPECT_EQ(acCreateKernel(0, 1.0f, 0, &inner.k), 1);
  EXPECT_EQ(inner.k.width, 7);
}

// Throws what the current case asks for from inside acCreateKernel's guard.
struct Thrower {
  // Set for each case before the call: kind 0 throws text, 1 throws number, 2 throws
  // std::bad_alloc, and any other kind throws a cv::Exception.
  static inline int kind = 0;
  static inline int number = 0;
  static inline const char* text = nullptr;
  static void hook() {
    switch (kind) {
      case 0:
        throw text;
      case 1:
        throw number;
      case 2:
        throw std::bad_alloc();
      default:
        throw cv::Exception(cv::Error::StsError, "matrix failure", "f", "file", 1);
    }
  }
};

struct HookScope {
  // While a HookScope lives, every acCreateKernel call throws from the hook; the destructor clears
  // the hook even when an ASSERT leaves the test early.
  HookScope() { vl::testhooks::kernelBuild = Thrower::hook; }
  ~HookScope() { vl::testhooks::kernelBuild = nullptr; }
};

// The cases map a thrown C string to -5 with the text kept as the message, a thrown int n to n -
// 1000 (101 gives -899, 0 gives -1000), and bad_alloc or cv::Exception to -1000 with an empty
// message.
TEST(CallProtocol, ExceptionsBecomeResultCodes) {
  struct Case {
    const char* name;
    int kind;
    int number;
    const char* text;
    int expected;
    const char* message;
  } cases[] = {
      {"text", 0, 0, "CDeconvHL::setup - size not 256/512/1024", -5,
       "CDeconvHL::setup - size not 256/512/1024"},
      {"empty text", 0, 0, "", -5, ""},
      {"int 0", 1, 0, nullptr, -1000, ""},
      {"int 101", 1, 101, nullptr, -899, ""},
      {"int 102", 1, 102, nullptr, -898, ""},
      {"int 103", 1, 103, nullptr, -897, ""},
      {"int 120", 1, 120, nullptr, -880, ""},
      {"bad_alloc", 2, 0, nullptr, -1000, ""},
      {"cv::Exception", 3, 0, nullptr, -1000, ""},
  };
  HookScope hook;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Thrower::kind = c.kind;
    Thrower::number = c.number;
    Thrower::text = c.text;
    KernelRecord r;
    EXPECT_EQ(acCreateKernel(0, 1.0f, 0, &r.k), c.expected);
    EXPECT_STREQ(getErrMsg(), c.message);
    // A call ended by an exception writes no field of the record and clears the busy flag.
    EXPECT_TRUE(r.untouched());
    EXPECT_FALSE(vl::isBusy());
  }
}

TEST(CallProtocol, LongTextIsCutTo4094Characters) {
  struct Case {
    size_t length, stored;
  } cases[] = {{4093, 4093}, {4094, 4094}, {4095, 4094}, {5000, 4094}};
  HookScope hook;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text(c.length, 'x');
    // A distinct first character makes a copy taken from the wrong offset fail the comparison.
    text[0] = 'A';
    Thrower::kind = 0;
    Thrower::text = text.c_str();
    KernelRecord r;
    EXPECT_EQ(acCreateKernel(1, 2.0f, 0, &r.k), -5);
    EXPECT_EQ(std::string(getErrMsg()), text.substr(0, c.stored));
  }
  // The next successful call empties the buffer again.
  vl::testhooks::kernelBuild = nullptr;
  KernelRecord r;
  EXPECT_EQ(acCreateKernel(1, 2.0f, 0, &r.k), 1);
  EXPECT_STREQ(getErrMsg(), "");
}

TEST(Placeholders, ReturnZero) {
  // The placeholders return 0 whatever arguments they get.
  EXPECT_EQ(vlSetupLib(-1), 0);
  EXPECT_EQ(vlSetupLib(0), 0);
  EXPECT_EQ(vlSetupLib(5, "trace.txt", 3), 0);
  EXPECT_EQ(setDebugTrace(0), 0);
  EXPECT_EQ(setDebugTrace(1, 2, 3), 0);
  // Even with no failure so far, getErrMsg returns a string rather than null.
  EXPECT_NE(getErrMsg(), nullptr);
}

int countingCallback(int, int, void* user) {
  // Counts each call in the int that user points at and returns 1.
  ++*static_cast<int*>(user);
  return 1;
}

TEST(LibEntry, AttachDisarmsProgressAndSetsDenormalFlushing) {
  int calls = 0;
  // Arms progress with the counting callback; the first kick reaches it exactly once.
  setProgress(countingCallback, &calls, 100, 10);
  ASSERT_EQ(progressKick(), 1);
  ASSERT_EQ(calls, 1);
  // The saved control word is restored after the checks, so later tests do not run with the flags
  // libAttach set.
  const unsigned int saved = _mm_getcsr();
  // Both flags are cleared first, so the checks show that libAttach turned them on.
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_OFF);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_OFF);
  vl::libAttach();
  EXPECT_EQ(_MM_GET_FLUSH_ZERO_MODE(), static_cast<unsigned>(_MM_FLUSH_ZERO_ON));
  EXPECT_EQ(_MM_GET_DENORMALS_ZERO_MODE(), static_cast<unsigned>(_MM_DENORMALS_ZERO_ON));
  _mm_setcsr(saved);
  EXPECT_EQ(progressKick(), 1);
  EXPECT_EQ(calls, 1);  // disarmed: no further callback
  // Pairs with the libAttach above.
  vl::libDetach();
}

}  // namespace
