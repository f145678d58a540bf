// An interrupt (Ctrl-C, SIGINT, SIGTERM) at the moments of a Start where it
// used to be lost: the plug-in driven in-process, the interrupt raised
// through the host's seams at exactly that moment. Before the editor starts
// it cancels the run without one; while the editor starts it reaches the
// editor as its Cancel. Either way the host shows no box and its image stays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>

#include "exchange/handofflock.h"
#include "hostcore.h"
#include "rig.h"

namespace vltest {
namespace {

struct Moment {
  const char* name;
  enum Kind {
    LockTakenInTheSameStep,  // the wait for another run takes the hand-off as the interrupt comes
    BeforeTheEditorStarts,   // after the hand-off is taken, while the plug-in reads the image
    WhileTheEditorStarts,    // the editor has been started and does not catch the signal yet
  } kind;
  bool offerAbort;  // the host offers abortProc; without it only the dialogs' Cancel tells
};

void PrintTo(const Moment& m, std::ostream* os) { *os << m.name; }

class InterruptAt : public ::testing::TestWithParam<Moment> {
 protected:
  void SetUp() override {
    box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
    box.set("VL_STANDIN_MODE", "accept");
    if (GetParam().kind == Moment::WhileTheEditorStarts) box.set("VL_STANDIN_INTERRUPT_AT_START", "1");
    box.applyToSelf();
    host = std::make_unique<vlhost::Host>();
    ASSERT_TRUE(host->load(pluginPath())) << host->error();
    host->options().offerAbort = GetParam().offerAbort;
    vlhost::HostImage& img = host->image();
    img.width = 9;
    img.height = 4;
    img.rowBytes = img.width * img.bytesPerPixel();
    img.pixels.resize(size_t(img.rowBytes) * img.height);
    for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = uint8_t(i * 5 + 1);
  }
  void TearDown() override {
    vlhost::setDialogStepHook(nullptr);
    host.reset();
    endChildProcesses();
  }

  Sandbox box;
  std::unique_ptr<vlhost::Host> host;
};

TEST_P(InterruptAt, CancelsWithoutABox) {
  const Moment& m = GetParam();
  vl::HandoffLock otherRun;  // another run's hand-off, let go when the wait has begun
  bool interrupted = false;
  switch (m.kind) {
    case Moment::LockTakenInTheSameStep:
      ASSERT_EQ(otherRun.tryAcquire(), vl::HandoffLock::Attempt::Acquired) << otherRun.error();
      vlhost::setDialogStepHook([&](bool ended) {
        if (!ended) {
          otherRun.release();
        } else if (!interrupted) {
          interrupted = true;
          raise(SIGINT);
        }
      });
      break;
    case Moment::BeforeTheEditorStarts:
      host->options().onAdvance = [&] {
        if (!interrupted) raise(SIGINT);
        interrupted = true;
      };
      break;
    case Moment::WhileTheEditorStarts:
      interrupted = true;  // the stand-in interrupts this process and itself first thing
      break;
  }
  const std::vector<uint8_t> before = host->image().pixels;
  ASSERT_EQ(host->call(vlSelectorPrepare), 0);
  // As vlhost does: Ctrl-C during the whole Start is the host's to deliver.
  vlhost::installInterruptHandler();
  const int16_t result = host->call(vlSelectorStart);
  vlhost::restoreInterruptHandler();

  EXPECT_TRUE(interrupted) << "the seam was never reached";
  EXPECT_EQ(result, vlErrUserCanceled);
  EXPECT_TRUE(host->boxes().empty()) << host->boxes().front();
  EXPECT_TRUE(host->image().pixels == before) << "the image was changed";
  EXPECT_NE(box.trace().find("\nVA-DoStart() - User Cancelled\n"), std::string::npos) << box.trace();
  const bool editorRan = access(box.path("dump.txt").c_str(), F_OK) == 0;
  EXPECT_EQ(editorRan, m.kind == Moment::WhileTheEditorStarts) << "the editor was started after the interrupt";
  EXPECT_TRUE(box.segmentFiles().empty());
}

const Moment kMoments[] = {
    {"lockTakenInTheSameStep", Moment::LockTakenInTheSameStep, true},
    {"lockTakenInTheSameStepWithoutAbortProc", Moment::LockTakenInTheSameStep, false},
    {"beforeTheEditorStarts", Moment::BeforeTheEditorStarts, true},
    {"whileTheEditorStarts", Moment::WhileTheEditorStarts, true},
};

INSTANTIATE_TEST_SUITE_P(Interrupt, InterruptAt, ::testing::ValuesIn(kMoments),
                         [](const ::testing::TestParamInfo<Moment>& info) { return info.param.name; });

// The same moment through vlhost: Ctrl-C (or Ctrl-\, whose default would
// end the editor with a core dump) while the editor starts is a cancel,
// said as such, with no box and no file written.
TEST(Interrupt, WhileTheEditorStartsVlhostSaysCancelled) {
  const NoCoreFiles noCoreFiles;
  for (const char* sent : {"1", "QUIT"}) {
    SCOPED_TRACE(std::string("VL_STANDIN_INTERRUPT_AT_START=") + sent);
    Sandbox box;
    box.set("VL_STANDIN_INTERRUPT_AT_START", sent);
    const std::string in = box.path(std::string("in") + imageExt()),
                      out = box.path(std::string("out") + imageExt());
    saveImage(in, makeImage(9, 4, false));
    const ProcessResult r = box.run({vlhostPath(), "--plugin", pluginPath(), in, out});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err, "vlhost: the filter was cancelled; nothing written\n");
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "OUTPUT was written";
    EXPECT_FALSE(r.leftovers);
  }
}

// An interrupt the moment the editor ends, after it accepted the edit: the
// stand-in sends it just before it exits, while vlhost is still waiting for
// it (in the wait dialog or for the process to go). The filter succeeded,
// but the user asked to stop: nothing is written, and vlhost says so. Each
// row runs several times, as the signal may meet vlhost at any point of
// that wait.
struct EditorEndInterrupt {
  const char* name;
  const char* sent;  // VL_STANDIN_SIGNAL_HOST_AT_EXIT
};

void PrintTo(const EditorEndInterrupt& c, std::ostream* os) { *os << c.name; }

class InterruptAsTheEditorEnds : public ::testing::TestWithParam<EditorEndInterrupt> {};

TEST_P(InterruptAsTheEditorEnds, CancelsAndWritesNothing) {
  const EditorEndInterrupt& c = GetParam();
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Sandbox box;
    box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
    box.set("VL_STANDIN_SIGNAL_HOST_AT_EXIT", c.sent);
    const std::string in = box.path(std::string("in") + imageExt()),
                      out = box.path(std::string("out") + imageExt()), report = box.path("report.txt"),
                      descriptor = box.path("d.desc");
    saveImage(in, makeImage(9, 4, false));
    const ProcessResult r = box.run({vlhostPath(), "--plugin", pluginPath(), "--set", "DBT=1", "--report",
                                     report, "--save-descriptor", descriptor, in, out});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0) << "vlhost was ended by the signal";
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err, "vlhost: the filter was cancelled; nothing written\n");
    EXPECT_TRUE(editorRan(box)) << "the editor did not run";
    for (const std::string& file : {out, report, descriptor})
      EXPECT_NE(access(file.c_str(), F_OK), 0) << file << " was written";
    EXPECT_FALSE(r.leftovers);
    EXPECT_TRUE(box.segmentFiles().empty());
  }
}

const EditorEndInterrupt kEditorEndInterrupts[] = {
    {"sigint", "INT"}, {"sigterm", "TERM"}, {"sighup", "HUP"}, {"sigquit", "QUIT"}, {"ctrlC", "group:INT"},
};

INSTANTIATE_TEST_SUITE_P(Interrupt, InterruptAsTheEditorEnds, ::testing::ValuesIn(kEditorEndInterrupts),
                         [](const ::testing::TestParamInfo<EditorEndInterrupt>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace vltest
