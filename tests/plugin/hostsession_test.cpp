// The editor's host-mode core against segments made by the test, acting as a
// plug-in that writes hostile or unusual records. Each row returns its
// documented status without reading outside the mappings (run under
// AddressSanitizer with VL_SANITIZE).
#include "hostsession.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "exchange/ipcsegment.h"
#include "rig.h"

namespace vltest {
namespace {

// Plays the plug-in's side of a session: creates the parameter, image and profile segments, fills
// the record with a pending Show run, and reads back the status and text left in it.
struct FakePlugin {
  std::unique_ptr<vl::IpcSegment> param, rgb, icc;
  // Points into param's mapping, so it is valid only while param lives.
  ShmParamRecord* rec = nullptr;

  // A negative rgbPayloadOverride sizes the image segment from the record; an iccBytes of 0 gives
  // a 16-byte profile segment and an iccSize of 0.
  FakePlugin(int width, int height, int depthCode, int rgbPayloadOverride = -1, int iccBytes = 0) {
    param = vl::IpcSegment::createTyped(VL_SEG_PARAM, 1);
    rec = reinterpret_cast<ShmParamRecord*>(param->data());
    rec->runMode = vlRunModeShow;
    rec->runStatus = vlRunPending;
    rec->width = width;
    rec->height = height;
    const int bps = depthCode == vlDepth16 ? 2 : 1;
    // Always a multiple of 16 and larger than the packed row. For width 7 at 8 bits, 21/16 is 1,
    // so rowBytes is 32; for width 16, 48/16 is 3, so it is 64 rather than 48.
    rec->rowBytes = (3 * bps * width / 16 + 1) * 16;
    rec->depthCode = depthCode;
    vlSetDefaultParams(&rec->filterParams);
    // A radius of 4 separates the record's value (4), an accepted doubling (8) and the defaults
    // (0) in the tests below.
    rec->filterParams.DRD = 4.0;
    // For 7 x 3 at 8 bits this is 32 * 3 + 64 = 160 bytes.
    const int payload = rgbPayloadOverride >= 0 ? rgbPayloadOverride : rec->rowBytes * height + 64;
    rgb = vl::IpcSegment::createRaw(VL_SEG_RGB, size_t(payload));
    // A profile gets its bytes plus 100 more in the segment.
    icc = vl::IpcSegment::createRaw(VL_SEG_ICC, iccBytes > 0 ? size_t(iccBytes) + 100 : 16);
    rec->iccSize = iccBytes;
  }
  // An acquire load, so reads of the record made after a non-pending status is seen are not moved
  // before it; the ordering test depends on that.
  uint8_t status() const { return __atomic_load_n(&rec->runStatus, __ATOMIC_ACQUIRE); }
  std::string text() const {
    // strnlen stops at the field's end, so an unterminated text is never read past the record.
    return std::string(rec->errorText, strnlen(rec->errorText, sizeof rec->errorText));
  }
};

class HostSession : public ::testing::Test {
 protected:
  void SetUp() override { box.applyToSelf(); }
  // The test's FakePlugin objects are gone by now, so no segment file may remain.
  void TearDown() override { EXPECT_TRUE(box.segmentFiles().empty()); }

  // Counts calls to work in runs, records every shown error code and counts missing sessions, then
  // returns runHostMode's result. The 200 ms lock timeout keeps the held-lock test short.
  int run(std::function<int(const vleditor::HostImage&, const piParam&, bool, piParam&)> work) {
    vleditor::HostCallbacks cb;
    cb.lockTimeoutMs = 200;
    cb.showError = [this](int code, const char*, const std::string&) { errors.push_back(code); };
    cb.noSession = [this] { ++noSessions; };
    // Capturing work by reference holds only because cb does not outlive this call.
    cb.run = [&](const vleditor::HostImage& img, const piParam& init, bool interactive, piParam& fin) {
      ++runs;
      return work(img, init, interactive, fin);
    };
    return vleditor::runHostMode(cb);
  }

  Sandbox box;
  std::vector<int> errors;
  int runs = 0;
  int noSessions = 0;
};

// Zeroes the whole image, rowBytes * height bytes, and returns the initial parameters with DRD
// doubled. Returning 0 means accepted.
int acceptDoubleRadius(const vleditor::HostImage& img, const piParam& init, bool, piParam& fin) {
  std::memset(img.pixels, 0, size_t(img.rowBytes) * img.height);
  fin = init;
  fin.DRD *= 2;
  return 0;
}

TEST_F(HostSession, AcceptedWritesParametersThenStatus) {
  FakePlugin p(7, 3, vlDepth8);
  EXPECT_EQ(run(acceptDoubleRadius), 0);
  EXPECT_EQ(p.status(), vlRunAccepted);
  EXPECT_EQ(p.rec->filterParams.DRD, 8.0);
  // A zero first byte shows that the callback's write reached the plug-in's image segment.
  EXPECT_EQ(p.rgb->data()[0], 0);
  // Both locks are free again: the plug-in's single attempts succeed.
  EXPECT_EQ(p.rgb->lock(), 0);
  EXPECT_EQ(p.param->lock(), 0);
  p.rgb->unlock();
  p.param->unlock();
}

// The callback returns 1, so each mode ends cancelled. Apply must not be interactive, and Defaults
// must hand DRD 0 instead of the record's 4.
TEST_F(HostSession, RunModes) {
  for (const int mode : {vlRunModeApply, vlRunModeShow, vlRunModeDefaults}) {
    SCOPED_TRACE(mode);
    FakePlugin p(4, 4, vlDepth16);
    p.rec->runMode = uint8_t(mode);
    piParam seen{};
    bool shown = false;
    EXPECT_EQ(run([&](const vleditor::HostImage& img, const piParam& init, bool interactive, piParam& fin) {
                seen = init;
                shown = interactive;
                EXPECT_EQ(img.psType, 3);
                fin = init;
                return 1;
              }),
              0);
    // A cancel still makes runHostMode return 0; only the status says cancelled.
    EXPECT_EQ(p.status(), vlRunCancelled);
    EXPECT_EQ(shown, mode != vlRunModeApply);
    EXPECT_EQ(seen.DRD, mode == vlRunModeDefaults ? 0.0 : 4.0);
  }
}

// Hostile or damaged records from the other side.
struct HostileCase {
  const char* name;
  int width, height, depthCode, payloadOverride, iccBytes;
  std::function<void(FakePlugin&)> tamper;
  uint8_t status;
  const char* text;
  int error;
};

// Every row must be refused before the callback: a result of -1, no run, an error status with its
// text, and exactly one shown error code.
TEST_F(HostSession, HostileRecordsAreRefused) {
  const HostileCase cases[] = {
      {"heightBeyondMapping", 8, 4, vlDepth8, -1, 0, [](FakePlugin& p) { p.rec->height = 1 << 20; },
       vlRunError, "IPC memory verify fail", vleditor::kErrMemVerify},
      {"widthBeyondRow", 8, 4, vlDepth8, -1, 0, [](FakePlugin& p) { p.rec->width = 1000; }, vlRunError,
       "IPC memory verify fail", vleditor::kErrMemVerify},
      {"rowBytesTooSmall", 8, 4, vlDepth16, -1, 0, [](FakePlugin& p) { p.rec->rowBytes = 8 * 3; }, vlRunError,
       "IPC memory verify fail", vleditor::kErrMemVerify},
      {"negativeSizes", 8, 4, vlDepth8, -1, 0, [](FakePlugin& p) { p.rec->width = -8; }, vlRunError,
       "IPC memory verify fail", vleditor::kErrMemVerify},
      {"negativeProfileSize", 8, 4, vlDepth8, -1, 0, [](FakePlugin& p) { p.rec->iccSize = -5; }, vlRunError,
       "IPC memory verify fail", vleditor::kErrMemVerify},
      {"profileBeyondMapping", 8, 4, vlDepth8, -1, 10, [](FakePlugin& p) { p.rec->iccSize = 5000; },
       vlRunError, "IPC memory verify fail", vleditor::kErrMemVerify},
      {"overflowingRowTimesHeight", 8, 4, vlDepth8, -1, 0,
       [](FakePlugin& p) {
         // Their product overflows 32 bits; the row expects a verify failure, not a wrapped
         // product that fits the mapping.
         p.rec->rowBytes = INT32_MAX;
         p.rec->height = INT32_MAX;
       },
       vlRunError, "IPC memory verify fail", vleditor::kErrMemVerify},
      {"guardDamagedBefore", 8, 4, vlDepth8, -1, 0,
       [](FakePlugin& p) { p.rgb->data()[p.rgb->payloadSize()] = 7; }, vlRunError, "IPC memory verify fail",
       vleditor::kErrMemVerify},
      {"unsupportedDepth", 8, 4, 3, -1, 0, nullptr, vlRunError, "Unsupported image type",
       vleditor::kErrUnsupportedType},
  };
  // errors and runs belong to the fixture, so they are reset for each row.
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    errors.clear();
    runs = 0;
    FakePlugin p(c.width, c.height, c.depthCode, c.payloadOverride, c.iccBytes);
    // The segments are sized for the honest values first, so only the tampered field is wrong. The
    // depth row has no tamper, since its depth code 3 is the defect.
    if (c.tamper) c.tamper(p);
    EXPECT_EQ(run(acceptDoubleRadius), -1);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(p.status(), c.status);
    EXPECT_EQ(p.text(), c.text);
    EXPECT_EQ(errors, std::vector<int>{c.error});
  }
}

// The callback writes one byte at payloadSize, past the image, and returns 0. The host must then
// report the damage and leave the record's DRD unchanged.
TEST_F(HostSession, GuardDamagedWhileEditing) {
  FakePlugin p(5, 2, vlDepth8);
  EXPECT_EQ(run([](const vleditor::HostImage& img, const piParam&, bool, piParam&) {
              img.pixels[img.payloadSize] = 0;
              return 0;
            }),
            -1);
  EXPECT_EQ(p.status(), vlRunError);
  EXPECT_EQ(p.text(), "IPC memory verify fail after processing");
  EXPECT_EQ(p.rec->filterParams.DRD, 4.0);  // no parameters on this road
}

// A thrown C string becomes the status text with no error box, and any other exception gives a
// fixed text and kErrUnknownException. A return of -1 gives an error status, yet runHostMode
// returns 0.
TEST_F(HostSession, RaisedTextsAndOtherFailures) {
  {
    FakePlugin p(5, 2, vlDepth8);
    EXPECT_EQ(run([](const vleditor::HostImage&, const piParam&, bool, piParam&) -> int {
                throw "preview failed";
              }),
              -1);
    EXPECT_EQ(p.status(), vlRunError);
    EXPECT_EQ(p.text(), "preview failed");
    EXPECT_TRUE(errors.empty());
  }
  {
    // A text longer than the field is cut to 257 characters and terminated.
    static const std::string longText(400, 'y');
    FakePlugin p(5, 2, vlDepth8);
    EXPECT_EQ(run([](const vleditor::HostImage&, const piParam&, bool, piParam&) -> int {
                // A captureless lambda can name longText only because it is static, which also
                // keeps the thrown pointer valid.
                throw longText.c_str();
              }),
              -1);
    EXPECT_EQ(p.text(), std::string(257, 'y'));
  }
  {
    FakePlugin p(5, 2, vlDepth8);
    EXPECT_EQ(run([](const vleditor::HostImage&, const piParam&, bool, piParam&) -> int {
                throw std::runtime_error("x");
              }),
              -1);
    EXPECT_EQ(p.text(), "unknown throw from GUI");
    EXPECT_EQ(errors, std::vector<int>{vleditor::kErrUnknownException});
  }
  {
    FakePlugin p(5, 2, vlDepth8);
    EXPECT_EQ(run([](const vleditor::HostImage&, const piParam&, bool, piParam&) { return -1; }), 0);
    EXPECT_EQ(p.status(), vlRunError);
    EXPECT_EQ(p.text(), "unknown error from GUI");
  }
}

// The plug-in's side of the ordering: the moment it sees status 0, its one
// attempt at the image lock succeeds and the final parameters are in place.
// Repetitions: enough for a reordering to show up; fewer under an emulator,
// where each fork costs far more.
#ifdef VL_TEST_EMULATOR
constexpr int kOrderingRepetitions = 25;
#else
constexpr int kOrderingRepetitions = 100;
#endif

// The child process runs the host side while the parent plays the plug-in. After seeing Accepted,
// the parent must find DRD already 8 and the image lock free on its first try.
TEST_F(HostSession, StatusComesAfterParametersAndImageLockRelease) {
  for (int i = 0; i < kOrderingRepetitions; ++i) {
    FakePlugin p(6, 2, vlDepth8);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      vleditor::HostCallbacks cb;
      cb.run = acceptDoubleRadius;
      // _exit skips the parent's atexit handlers and static destructors, gtest's among them, in
      // the forked copy.
      _exit(vleditor::runHostMode(cb) == 0 ? 0 : 1);
    }
    uint8_t s = vlRunPending;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // This busy-waits with no sleep, so the checks follow the status change as closely as
    // possible, widening the window in which a reordering would show.
    while ((s = p.status()) == vlRunPending && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_EQ(s, vlRunAccepted) << "repetition " << i;
    EXPECT_EQ(p.rec->filterParams.DRD, 8.0) << "repetition " << i;
    const int locked = p.rgb->lock();
    EXPECT_EQ(locked, 0) << "repetition " << i;
    if (locked == 0) p.rgb->unlock();
    int st = 0;
    // The child is reaped before the next repetition creates new segments.
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
}

// No FakePlugin exists, so there are no segments: noSession is called once and the callback never
// runs.
TEST_F(HostSession, StartedByHandWithoutSegments) {
  EXPECT_EQ(run(acceptDoubleRadius), -1);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(noSessions, 1);
  EXPECT_TRUE(box.segmentFiles().empty());
}

TEST_F(HostSession, LockHeldByAnotherEditorEndsWithoutStatus) {
  FakePlugin p(5, 2, vlDepth8);
  ASSERT_EQ(p.param->lock(), 0);  // held by this thread: another editor's thread would be refused too
  // The lock is taken from another thread, since this thread holds it.
  std::thread other([&] { EXPECT_EQ(run(acceptDoubleRadius), -1); });
  other.join();
  // The host never wrote a status without the lock, so the plug-in still sees Pending.
  EXPECT_EQ(p.status(), vlRunPending);
  EXPECT_EQ(noSessions, 0);  // a session exists, only its lock is held
  p.param->unlock();
}

}  // namespace
}  // namespace vltest
