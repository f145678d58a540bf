// End to end with the real editor: vlhost -> plug-in -> vlaculon_x64 ->
// engine on a blurred photograph, 8 and 16 bits; the editor against
// segments this test makes (run modes and depth codes the plug-in never
// writes); standalone on an image file; started by hand; and one run under a
// real X server driven with xdotool.
//
// Without a display the editor runs offscreen. Its test seams answer what a
// user would: VL_EDITOR_TEST_BOXES writes every box to standard error and
// closes it, VL_EDITOR_TEST_ACTION presses OK or Cancel once the window is
// prepared and no preview runs (after VL_EDITOR_TEST_GO exists, announcing
// VL_EDITOR_TEST_READY), or presses OK from inside a preview.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "../common/testtools.h"
#include "e2ephoto.h"
#include "exchange/ipcsegment.h"
#include "hostcore.h"
#include "rig.h"
#ifdef VL_HOSTILE_FILES
#include "hostilefiles.h"
#endif
#include "vlImageIO.h"
#include "vliaculon10.h"
#include "vlparams.h"

namespace vltest {
namespace {

constexpr const char* kGeneric = "Cannot Proceed: Error: please report this error to Vemor Labs.";
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool sameImage(const TestImage& a, const TestImage& b) {
  return a.width == b.width && a.height == b.height && a.v == b.v;
}

struct HostRun {
  ProcessResult proc;
  TestImage input, output;
};

HostRun runHost(EditorBox& box, const TestImage& input, std::vector<std::string> options,
                const std::function<void()>& whileRunning = std::function<void()>(), int timeoutSec = 60) {
  HostRun r;
  r.input = input;
  saveImage(box.path("in.png"), input);
  std::vector<std::string> argv = {vlhostPath(),     "--plugin",          pluginPath(),
                                   "--write-always", "--save-descriptor", box.path("desc.txt")};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(box.path("in.png"));
  argv.push_back(box.path("out.png"));
  r.proc = box.run(argv, timeoutSec, -1, std::string(), whileRunning);
  EXPECT_FALSE(r.proc.timedOut);
  EXPECT_EQ(r.proc.signal, 0) << r.proc.err;
  EXPECT_FALSE(r.proc.leftovers) << "an editor outlived the host";
  EXPECT_TRUE(box.segmentFiles().empty()) << "segment files left behind";
  if (r.proc.exitCode == 0 || r.proc.exitCode == 1) r.output = loadImage(box.path("out.png"));
  return r;
}

double descValue(const EditorBox& box, uint32_t key) {
  for (const auto& it : vlhost::descriptorFromText(readText(box.path("desc.txt")))) {
    if (it.key == key) return it.type == VL_TYPE_INTEGER ? it.integer : it.number;
  }
  return -999;
}

class RealEditor : public ::testing::TestWithParam<bool> {};

std::string depthName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "16bit" : "8bit"; }

// runMode 0: the editor shows nothing, applies the stored values to the
// whole image and reports status 0; the result is sharper than its input.
TEST_P(RealEditor, SilentRunAppliesTheStoredValues) {
  EditorBox box;
  const Photo photo = makePhoto(GetParam());
  HostRun r = runHost(box, photo.blurred, {"--no-dialog", "--set", "DBT=1", "--set", "DRD=2"});
  ASSERT_EQ(r.proc.exitCode, 0) << r.proc.err;
  EXPECT_TRUE(boxLines(r.proc.err).empty()) << r.proc.err;
  const double before = psnr(r.input, photo.sharp), after = psnr(r.output, photo.sharp);
  std::printf("silent run, %s: PSNR %.2f dB -> %.2f dB\n", GetParam() ? "16-bit" : "8-bit", before, after);
  EXPECT_GT(after, before + 1.0);
  EXPECT_NE(box.trace().find("\nVA-IPC OutStatus - 0\n"), std::string::npos) << box.trace();
  EXPECT_EQ(descValue(box, VL_KEY_DBT), 1);
  EXPECT_EQ(descValue(box, VL_KEY_DRD), kRadius);
}

// The window shown (runMode 1): OK applies the values it opened with.
TEST_P(RealEditor, ShownWindowOkApplies) {
  EditorBox box;
  box.seams("ok");
  const Photo photo = makePhoto(GetParam());
  HostRun r = runHost(box, photo.blurred, {"--set", "DBT=1", "--set", "DRD=2"});
  ASSERT_EQ(r.proc.exitCode, 0) << r.proc.err;
  EXPECT_GT(psnr(r.output, photo.sharp), psnr(r.input, photo.sharp) + 1.0);
  EXPECT_EQ(descValue(box, VL_KEY_DRD), kRadius);
}

// OK pressed from inside a preview (the test action presses it from the
// preview's progress display, as a timer or a signal served there would):
// the editor waits for the preview to end and then processes the whole
// image, instead of handing the image back untouched as processed.
TEST(RealEditorOk, PressedDuringAPreviewApplies) {
  EditorBox box;
  box.seams("ok-in-preview");
  const Photo photo = makePhoto(false);
  HostRun r = runHost(box, photo.blurred, {"--set", "DBT=1", "--set", "DRD=2"});
  ASSERT_EQ(r.proc.exitCode, 0) << r.proc.err;
  EXPECT_TRUE(contains(r.proc.err, "Editor test action: OK pressed during a preview")) << r.proc.err;
  const double before = psnr(r.input, photo.sharp), after = psnr(r.output, photo.sharp);
  std::printf("OK during a preview: PSNR %.2f dB -> %.2f dB\n", before, after);
  EXPECT_GT(after, before + 1.0);
  EXPECT_EQ(descValue(box, VL_KEY_DRD), kRadius);
}

// Cancel in the window: host status 1, the image unchanged.
TEST_P(RealEditor, CancelLeavesTheImage) {
  EditorBox box;
  box.seams("cancel");
  const Photo photo = makePhoto(GetParam());
  HostRun r = runHost(box, photo.blurred, {"--set", "DBT=1", "--set", "DRD=2"});
  EXPECT_EQ(r.proc.exitCode, 1) << r.proc.err;
  EXPECT_TRUE(sameImage(r.output, r.input));
  EXPECT_TRUE(boxLines(r.proc.err).empty()) << r.proc.err;
  EXPECT_NE(box.trace().find("\nVA-DoStart() - User Cancelled\n"), std::string::npos) << box.trace();
}

// A guard byte of the image segment changed while the window is open: the
// editor processes, finds the damage, reports status 2 and the host keeps
// its image.
TEST_P(RealEditor, GuardChangedDuringProcessing) {
  EditorBox box;
  box.seams("ok");
  box.set("VL_EDITOR_TEST_READY", box.path("ready"));
  box.set("VL_EDITOR_TEST_GO", box.path("go"));
  box.applyToSelf();  // this process opens the segment too
  bool damaged = false;
  const Photo photo = makePhoto(GetParam());
  HostRun r = runHost(box, photo.blurred, {"--set", "DBT=1", "--set", "DRD=2"}, [&] {
    if (damaged || access(box.path("ready").c_str(), F_OK) != 0) return;
    auto rgb = vl::IpcSegment::openRaw(VL_SEG_RGB);
    rgb->data()[rgb->payloadSize() + 5] = 0;
    damaged = true;
    std::ofstream(box.path("go")) << "go";
  });
  EXPECT_TRUE(damaged);
  EXPECT_EQ(r.proc.exitCode, 1) << r.proc.err;
  EXPECT_TRUE(sameImage(r.output, r.input));
  EXPECT_EQ(boxLines(r.proc.err),
            std::vector<std::string>{std::string(kGeneric) + "\nIPC memory verify fail after processing"})
      << r.proc.err;
  EXPECT_TRUE(
      contains(r.proc.err, "Editor box: IPC Memory Verify Failed after processing - Error Code: 2005"))
      << r.proc.err;
  EXPECT_NE(box.trace().find("\nVA-doStart() - IPC memory verify fail after processing\n"), std::string::npos)
      << box.trace();
}

// With the dialog but no display, the editor cannot show its window: it
// reports that through the status instead of waiting for ever.
TEST_P(RealEditor, WindowWithoutDisplayIsReported) {
  EditorBox box;
  const Photo photo = makePhoto(GetParam());
  HostRun r = runHost(box, photo.blurred, {});
  EXPECT_EQ(r.proc.exitCode, 1) << r.proc.err;
  EXPECT_TRUE(sameImage(r.output, r.input));
  EXPECT_NE(box.trace().find("\nVA-doStart() - Error: no display to show the editor window on.\n"),
            std::string::npos)
      << box.trace();
  // The user reads the editor's reason under the filter's own text.
  EXPECT_EQ(
      boxLines(r.proc.err),
      std::vector<std::string>{std::string(kGeneric) + "\nError: no display to show the editor window on."})
      << r.proc.err;
}

INSTANTIATE_TEST_SUITE_P(Editor, RealEditor, ::testing::Bool(), depthName);

// --no-dialog without any value, on a platform where the window could be
// shown (offscreen chosen by hand): the run is silent all the same and ends
// with the stored values (the defaults). Qt finds a private runtime folder
// and has nothing to warn about.
TEST(RealEditorSilent, NoDialogWithoutValuesDoesNotWait) {
  EditorBox box;
  box.set("QT_QPA_PLATFORM", "offscreen");
  box.unset("XDG_RUNTIME_DIR");
  box.set("TMPDIR", box.path("tmp"));
  const Photo photo = makePhoto(false);
  HostRun r = runHost(box, photo.blurred, {"--no-dialog"});
  ASSERT_EQ(r.proc.exitCode, 0) << r.proc.err;
  EXPECT_TRUE(boxLines(r.proc.err).empty()) << r.proc.err;
  EXPECT_FALSE(contains(r.proc.err, "XDG_RUNTIME_DIR")) << r.proc.err;
  struct stat st {};
  ASSERT_EQ(lstat(box.path("tmp/vemoraculon-runtime-" + std::to_string(getuid())).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(descValue(box, VL_KEY_DBT), 0);
  EXPECT_EQ(descValue(box, VL_KEY_DLM), 0.2);
}

// Blur type 3 replayed silently: no kernel is kept from an Estimate Blur, so
// the editor estimates one on the image centre first and then deblurs. The
// photograph is blurred here with the engine's straight-motion kernel; the
// result must gain at least 1 dB of PSNR against the sharp original (the
// disk-blur runs above gain several dB with the true kernel; a blind
// estimate gets less, but a run that returned the input unchanged gains 0).
struct EstimateCase {
  const char* name;
  const char* radius;   // DRD: the kernel side is 2 * int(DRD * 10 / 6) + 1
  float length, angle;  // the motion blur of the photograph
};

const EstimateCase kEstimateCases[] = {
    {"radius4_motion9at30", "4", 9.0f, 30.0f},
    // As scripts/run.sh photo.jpg --no-dialog --set DBT=3 --set DRD=6: the
    // largest radius (kernel side 21).
    {"radius6_motion13at120", "6", 13.0f, 120.0f},
};

void PrintTo(const EstimateCase& c, std::ostream* os) { *os << c.name; }

class SilentEstimate : public ::testing::TestWithParam<EstimateCase> {};

TEST_P(SilentEstimate, EstimatesThenDeblurs) {
  const EstimateCase& c = GetParam();
  EditorBox box;
  const Photo photo = makePhoto(false, 2, c.length, c.angle, "astronaut_512.ppm");
  HostRun r = runHost(box, photo.blurred,
                      {"--no-dialog", "--set", "DBT=3", "--set", std::string("DRD=") + c.radius}, {}, 180);
  ASSERT_EQ(r.proc.exitCode, 0) << r.proc.err;
  EXPECT_TRUE(boxLines(r.proc.err).empty()) << r.proc.err;
  const double before = psnr(r.input, photo.sharp), after = psnr(r.output, photo.sharp);
  std::printf("blur type 3, DRD %s, motion %.0f px at %.0f deg: PSNR %.2f dB -> %.2f dB\n", c.radius,
              c.length, c.angle, before, after);
  EXPECT_GT(after, before + 1.0);
  EXPECT_NE(box.trace().find("\nVA-IPC OutStatus - 0\n"), std::string::npos) << box.trace();
}

INSTANTIATE_TEST_SUITE_P(Editor, SilentEstimate, ::testing::ValuesIn(kEstimateCases),
                         [](const ::testing::TestParamInfo<EstimateCase>& info) { return info.param.name; });

// A radius below 0.6 gives no kernel to estimate: vlhost refuses the run
// with status 2 before the editor starts; the host's image stays as it was.
TEST(RealEditorSilent, EstimateWithTooSmallARadiusIsRefused) {
  EditorBox box;
  const Photo photo = makePhoto(false, 2, 9.0f, 30.0f);
  HostRun r = runHost(box, photo.blurred, {"--no-dialog", "--set", "DBT=3", "--set", "DRD=0.5"});
  EXPECT_EQ(r.proc.exitCode, 2) << r.proc.err;
  EXPECT_TRUE(boxLines(r.proc.err).empty()) << r.proc.err;
  EXPECT_EQ(r.proc.err.rfind("vlhost: blur type 3 needs a blur radius of at least 0.6 (DRD is 0.5)", 0), 0u)
      << r.proc.err;
  EXPECT_EQ(box.trace().find("VA-DoStart()"), std::string::npos) << "the plug-in was called";
}

// A flat picture (a sky: a smooth gradient with a little noise) has no edges
// to estimate a blur from; the engine's estimate is the kernel that changes
// nothing. The run ends with status 2 and says so, as a failed estimation
// does; the host's image stays as it was.
TEST(RealEditorSilent, EstimateWithoutEdgesIsRefused) {
  EditorBox box;
  TestImage sky;
  sky.width = 192;
  sky.height = 128;
  sky.v.resize(size_t(sky.width) * sky.height * 3);
  unsigned noise = 12345;
  for (int y = 0; y < sky.height; ++y)
    for (int x = 0; x < sky.width; ++x)
      for (int c = 0; c < 3; ++c) {
        noise = noise * 1103515245u + 12345u;
        const int n = int((noise >> 16) % 5) - 2;  // -2..2
        sky.at(x, y, c) = uint16_t(110 + c * 30 + y * 40 / sky.height + n);
      }
  HostRun r = runHost(box, sky, {"--no-dialog", "--set", "DBT=3", "--set", "DRD=3"});
  EXPECT_EQ(r.proc.exitCode, 1) << r.proc.err;
  EXPECT_TRUE(sameImage(r.output, r.input));
  const std::string reason =
      "Error: blur type 3 (Unknown/Estimate) could not estimate a blur: the centre of the image has no edges "
      "to "
      "estimate it from (a flat area such as sky). Choose another blur type, or estimate the blur in the "
      "editor "
      "window on an area with edges.";
  EXPECT_EQ(boxLines(r.proc.err), std::vector<std::string>{std::string(kGeneric) + "\n" + reason})
      << r.proc.err;
  EXPECT_NE(box.trace().find("\nVA-IPC OutStatus - 2\n"), std::string::npos) << box.trace();
}

// The radius slider's step 7 under blur type 3 gives DRD 4.1999999999999993
// (7 / 10 x 6), and OK records that value. Replayed silently it is step 7,
// a kernel of 15 pixels, as the DRD 4.2 typed here is, not step 6 (DRD 3.6,
// 13 pixels).
TEST(RealEditorSilent, RecordedRadiusStepIsReplayedAsThatStep) {
  const Photo photo = makePhoto(false, 2, 11.0f, 60.0f);
  auto replay = [&photo](const std::string& drd) {
    EditorBox box;
    HostRun r = runHost(box, photo.blurred, {"--no-dialog", "--set", "DBT=3", "--set", "DRD=" + drd}, {}, 180);
    EXPECT_EQ(r.proc.exitCode, 0) << "DRD " << drd << ": " << r.proc.err;
    return r.output;
  };
  const TestImage recorded = replay("4.1999999999999993"), step7 = replay("4.2"), step6 = replay("3.6");
  ASSERT_FALSE(step7.v.empty());
  EXPECT_FALSE(sameImage(step6, step7)) << "steps 6 and 7 gave the same image: this test would tell nothing";
  EXPECT_TRUE(sameImage(recorded, step7));
  EXPECT_FALSE(sameImage(recorded, step6));
}

// Ctrl-C in a terminal reaches the host and the editor (one process group):
// the editor ends as cancelled at once, vlhost reports a cancel, no box, no
// process left, the image as it was. So do Ctrl-\ (SIGQUIT, whose default
// would end the editor with a core dump), SIGTERM and SIGHUP (the terminal
// closed) to the group. SIGINT or SIGTERM sent to vlhost alone (kill -INT,
// kill -TERM) ends the same way: vlhost passes it on to the editor.
struct InterruptCase {
  const char* name;
  int signal;
  bool group;  // to the whole process group, as the terminal's Ctrl-C
};

const InterruptCase kInterruptCases[] = {
    {"CtrlC", SIGINT, true},
    {"CtrlBackslash", SIGQUIT, true},
    {"SigtermToTheGroup", SIGTERM, true},
    {"SighupToTheGroup", SIGHUP, true},
    {"SigintToTheHostAlone", SIGINT, false},
    {"SigtermToTheHostAlone", SIGTERM, false},
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class RealEditorInterrupt : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(RealEditorInterrupt, Cancels) {
  const InterruptCase& c = GetParam();
  const NoCoreFiles noCoreFiles;
  EditorBox box;
  box.seams("ok");
  box.set("VL_EDITOR_TEST_READY", box.path("ready"));
  box.set("VL_EDITOR_TEST_GO", box.path("never"));
  box.setInterruptSignal(c.signal);
  const Photo photo = makePhoto(false);
  saveImage(box.path("in.png"), photo.blurred);
  const ProcessResult r = box.run(
      {vlhostPath(), "--plugin", pluginPath(), "--set", "DBT=1", box.path("in.png"), box.path("out.png")}, 60,
      0, box.path("ready"), {}, c.group);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_FALSE(r.leftovers);
  EXPECT_TRUE(contains(r.err, "vlhost: the filter was cancelled; nothing written")) << r.err;
  EXPECT_TRUE(boxLines(r.err).empty()) << r.err;
  EXPECT_EQ(access(box.path("out.png").c_str(), F_OK), -1);
  EXPECT_TRUE(box.segmentFiles().empty());
  EXPECT_NE(box.trace().find("\nVA-DoStart() - User Cancelled\n"), std::string::npos) << box.trace();
}

INSTANTIATE_TEST_SUITE_P(RealEditor, RealEditorInterrupt, ::testing::ValuesIn(kInterruptCases),
                         [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

// A host that ends without a word (SIGKILL) leaves its editor alone: the
// editor, whose offscreen window nobody can see, ends by itself once its
// host has gone.
TEST(RealEditorHostGone, EditorLeftWithoutItsHostEnds) {
  // The orphaned editor becomes this process's child, so that the rig can
  // reap it and see it gone.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  EditorBox box;
  box.seams("ok");
  box.set("VL_EDITOR_TEST_READY", box.path("ready"));
  box.set("VL_EDITOR_TEST_GO", box.path("never"));
  box.setInterruptSignal(SIGKILL);
  const Photo photo = makePhoto(false);
  saveImage(box.path("in.png"), photo.blurred);
  const ProcessResult r = box.run(
      {vlhostPath(), "--plugin", pluginPath(), "--set", "DBT=1", box.path("in.png"), box.path("out.png")}, 60,
      0, box.path("ready"), {}, false, 10000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL) << r.err;
  EXPECT_FALSE(r.leftovers) << "the editor outlived its host";
  EXPECT_EQ(access(box.path("out.png").c_str(), F_OK), -1);
}

// ---- the editor against segments made here, as a plug-in would ----
struct Segments {
  std::unique_ptr<vl::IpcSegment> param, rgb, icc;
  ShmParamRecord* rec = nullptr;
  std::vector<uint8_t> original;

  Segments(const TestImage& img, int runMode, int depthCode) {
    param = vl::IpcSegment::createTyped(VL_SEG_PARAM, 1);
    rec = reinterpret_cast<ShmParamRecord*>(param->data());
    rec->runMode = uint8_t(runMode);
    rec->runStatus = vlRunPending;
    rec->width = img.width;
    rec->height = img.height;
    const int bps = img.sixteen ? 2 : 1;
    rec->rowBytes = (3 * bps * img.width / 16 + 1) * 16;
    rec->depthCode = depthCode;
    rec->filterParams = piParam{1, {}, kRadius, 0.0, 0.2, 0.0, 0.8, 0.0};
    rgb = vl::IpcSegment::createRaw(VL_SEG_RGB, size_t(rec->rowBytes) * img.height + VL_RGB_TAIL);
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width * 3; ++x) {
        uint8_t* row = rgb->data() + size_t(y) * rec->rowBytes;
        if (img.sixteen) {
          const uint16_t v = img.v[size_t(y) * img.width * 3 + x];
          std::memcpy(row + 2 * x, &v, 2);
        } else {
          row[x] = uint8_t(img.v[size_t(y) * img.width * 3 + x]);
        }
      }
    }
    original.assign(rgb->data(), rgb->data() + rgb->payloadSize());
    icc = vl::IpcSegment::createRaw(VL_SEG_ICC, VL_ICC_EMPTY_SIZE);
  }
  uint8_t status() const { return __atomic_load_n(&rec->runStatus, __ATOMIC_ACQUIRE); }
  std::string text() const {
    return std::string(rec->errorText, strnlen(rec->errorText, sizeof rec->errorText));
  }
  bool pixelsUnchanged() const { return std::memcmp(rgb->data(), original.data(), original.size()) == 0; }
};

// runMode 4: the window opens with the defaults, not the stored values;
// OK hands the defaults back.
TEST(RealEditorSession, RunMode4StartsFromTheDefaults) {
  EditorBox box;
  box.seams("ok");
  box.applyToSelf();
  const Photo photo = makePhoto(false);
  Segments seg(photo.blurred, vlRunModeDefaults, vlDepth8);
  ProcessResult r = box.run({editorPath()}, 60);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(seg.status(), vlRunAccepted);
  piParam defaults;
  vlSetDefaultParams(&defaults);
  const piParam& got = seg.rec->filterParams;
  EXPECT_EQ(got.DBT, defaults.DBT);
  EXPECT_EQ(got.DRD, defaults.DRD);
  EXPECT_EQ(got.DLM, defaults.DLM);
  EXPECT_EQ(got.PRD, defaults.PRD);
  EXPECT_TRUE(box.segmentFiles().empty());
}

// A depth code other than 1 and 2: status 2 "Unsupported image type"
// before the error box 2006; the image is not touched.
TEST(RealEditorSession, UnsupportedDepthCode) {
  EditorBox box;
  box.seams();
  box.applyToSelf();
  const Photo photo = makePhoto(false);
  Segments seg(photo.blurred, vlRunModeApply, 3);
  ProcessResult r = box.run({editorPath()}, 60);
  EXPECT_EQ(r.exitCode, 255) << r.err;
  EXPECT_EQ(seg.status(), vlRunError);
  EXPECT_EQ(seg.text(), "Unsupported image type");
  EXPECT_TRUE(contains(r.err, "Editor box: Unsupported image type - Error Code: 2006 | 3")) << r.err;
  EXPECT_TRUE(seg.pixelsUnchanged());
}

// A stop signal that reaches the editor itself while its window is open
// (Ctrl-C, Ctrl-\ or a closed terminal through the process group, SIGTERM):
// the status says cancelled, the editor ends at once, without a core dump,
// and the image stays as it was.
TEST(RealEditorSession, StopSignalsCancelTheWindow) {
  const NoCoreFiles noCoreFiles;
  for (const int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    EditorBox box;
    box.seams("ok");
    box.set("VL_EDITOR_TEST_READY", box.path("ready"));
    box.set("VL_EDITOR_TEST_GO", box.path("never"));
    box.setInterruptSignal(sig);
    box.applyToSelf();
    const Photo photo = makePhoto(false);
    Segments seg(photo.blurred, vlRunModeShow, vlDepth8);
    const ProcessResult r = box.run({editorPath()}, 60, 0, box.path("ready"));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(seg.status(), vlRunCancelled);
    EXPECT_TRUE(seg.pixelsUnchanged());
    EXPECT_FALSE(r.leftovers);
  }
}

// ---- standalone on an image file ----
ino_t inode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_ino;
}

struct StandaloneCase {
  const char* name;
  const char* action;
  bool twoArguments;  // "vlaculon_x64 X IMAGE" instead of "vlaculon_x64 IMAGE"
  int exitCode;
  bool written;
};

const StandaloneCase kStandalone[] = {
    {"okOneArgument", "ok", false, 0, true},
    {"okTwoArguments", "ok", true, 0, true},
    {"cancel", "cancel", false, 255, false},
};

void PrintTo(const StandaloneCase& c, std::ostream* os) { *os << c.name; }

class Standalone : public ::testing::TestWithParam<StandaloneCase> {};

TEST_P(Standalone, OkWritesCancelWritesNothing) {
  const StandaloneCase& c = GetParam();
  EditorBox box;
  box.seams(c.action);
  const Photo photo = makePhoto(false);
  const std::string file = box.path("photo.png");
  saveImage(file, photo.blurred);
  const std::string before = readText(file);
  const ino_t node = inode(file);
  std::vector<std::string> argv = {editorPath()};
  if (c.twoArguments) argv.push_back("unused");
  argv.push_back(file);
  ProcessResult r = box.run(argv, 60);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  // The image library replaces a file by renaming a new one over it.
  EXPECT_EQ(inode(file) != node, c.written);
  if (!c.written) {
    EXPECT_EQ(readText(file), before);
  }
  EXPECT_TRUE(loadImage(file).width == photo.blurred.width);
}

INSTANTIATE_TEST_SUITE_P(Editor, Standalone, ::testing::ValuesIn(kStandalone),
                         [](const ::testing::TestParamInfo<StandaloneCase>& info) {
                           return info.param.name;
                         });

// Started by hand on a file it cannot load, the editor's error box reaches
// the terminal as the plain text the box shows, without its markup (also
// for a file named like the help option, given as "./--help").
TEST(StandaloneStart, UnloadableFileIsReportedInPlainText) {
  for (const std::string name : {"nonexistent.png", "./--help"}) {
    SCOPED_TRACE(name);
    EditorBox box;
    box.seams();
    const ProcessResult r = box.run({editorPath(), name}, 60);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 255) << r.err;
    EXPECT_TRUE(contains(
        r.err, "Editor box: Cannot Load Image - Error Code: 2004 | Cannot load image file \"" + name +
                   "\": cannot open the file: No such file or directory.\nThe plug-in "
                   "has encounterred an error, and it will terminate. \nPlease contact"))
        << r.err;
    for (const char* markup : {"&quot;", "<p>", "&amp;", "&lt;"})
      EXPECT_FALSE(contains(r.err, markup)) << markup << " in " << r.err;
  }
}

// "-h" and "--help" print how the editor is started, on standard output,
// with no display, no box and no engine needed, and exit 0.
TEST(StandaloneStart, HelpPrintsTheUsage) {
  for (const std::string option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    EditorBox box;
    const ProcessResult r = box.run({editorPath(), option}, 60);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Usage: " VL_EDITOR_NAME " [IMAGE]\n", 0), 0u) << r.out;
    EXPECT_TRUE(contains(r.out, "by vlhost")) << r.out;
    EXPECT_TRUE(contains(r.out, "\n  " VL_EDITOR_NAME " IMAGE ")) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// The start values that deblur the test photograph's disk (the seam
// VL_EDITOR_TEST_START), so that OK changes the file measurably.
std::string deblurStart() {
  piParam deblur;
  vlSetDefaultParams(&deblur);
  deblur.DBT = 1;  // out of focus: the photograph's disk
  deblur.DRD = kRadius;
  char start[256];
  std::snprintf(start, sizeof start, "%d %.17g %.17g %.17g %.17g %.17g %.17g", deblur.DBT, deblur.DRD,
                deblur.DDR, deblur.DLM, deblur.PSP, deblur.PRD, deblur.PDT);
  return start;
}

// A file that OK could not write back in the format it was read in is
// refused before the window opens, with the reason in the save error's
// dialog: an extension of a format the editor does not write (a .gif, whose
// GIF would hold 256 colours of the photograph's thousands), named with
// the formats it writes, and a file whose contents are of another format
// than its extension (a PNG or TIFF named .jpg), named with both. The file
// stays as it was.
TEST(StandaloneStart, SaveThatWouldFailIsRefusedBeforeTheWindow) {
  const std::string formats = "; the formats written are .tif, .tiff, .png, .jpg, .jpeg, .ppm and .pnm";
  const struct {
    const char* file;
    int width;
    std::string reason;
  } cases[] = {
      {"photo.xyz", 64, "unknown image format \".xyz\"" + formats},
      {"photo.gif", 64, "unknown image format \".gif\"" + formats},
      {"photo.jpg", 64, "it was read from a PNG file, and a name ending in \".jpg\" is saved as JPEG"},
      {"wide.jpg", 65501, "it was read from a TIFF file, and a name ending in \".jpg\" is saved as JPEG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EditorBox box;
    box.seams("ok");
    box.set("VL_EDITOR_TEST_READY", box.path("ready"));
    const std::string file = box.path(c.file);
    // A PNG, or a TIFF, under the name the editor would write.
    const std::string made = box.path(c.width > 65500 ? "made.tif" : "made.png");
    saveImage(made, makeImage(c.width, c.width > 65500 ? 1 : 48, false));
    ASSERT_EQ(std::rename(made.c_str(), file.c_str()), 0);
    const std::string before = readText(file);
    const ProcessResult r = box.run({editorPath(), file}, 60);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 255) << r.err;
    EXPECT_TRUE(
        contains(r.err, "Editor box: Cannot Save Image - Error Code: 2004 | Cannot save image file \"" +
                            file + "\": " + c.reason + ".\nThe plug-in has encounterred an error"))
        << r.err;
    EXPECT_NE(access(box.path("ready").c_str(), F_OK), 0) << "the window was shown";
    EXPECT_EQ(readText(file), before);
  }
}

// A save that fails after OK (here a folder has taken the file's name while
// the window was open; a full disk or a file made read-only meanwhile fail
// the same way) says why and keeps the window and the work; once the cause
// is gone, OK again writes the file, with the image one OK gives: the second
// OK processes the photograph, not the first one's result.
TEST(StandaloneSave, FailedSaveKeepsTheWindowAndOkAgainWrites) {
  const Photo photo = makePhoto(false);
  EditorBox once;
  once.seams("ok");
  once.set("VL_EDITOR_TEST_START", deblurStart());
  saveImage(once.path("photo.png"), photo.blurred);
  const ProcessResult first = once.run({editorPath(), once.path("photo.png")}, 120);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const TestImage expected = loadImage(once.path("photo.png"));
  ASSERT_FALSE(sameImage(expected, photo.blurred));

  EditorBox box;
  box.seams("ok");
  box.set("VL_EDITOR_TEST_START", deblurStart());
  const std::string file = box.path("photo.png"), held = box.path("held.png"), ready = box.path("ready"),
                    go = box.path("go");
  box.set("VL_EDITOR_TEST_READY", ready);
  box.set("VL_EDITOR_TEST_GO", go);
  saveImage(file, photo.blurred);
  const auto exists = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
  const auto touch = [](const std::string& path) { std::ofstream{path}; };
  int stage = 0;
  const ProcessResult r = box.run({editorPath(), file}, 120, -1, std::string(), [&] {
    if (stage == 0 && exists(ready)) {
      // The save cannot replace the file: a folder has its name.
      std::rename(file.c_str(), held.c_str());
      mkdir(file.c_str(), 0755);
      touch(go);
      stage = 1;
    } else if (stage == 1 && !exists(go)) {
      // OK was pressed, and the window stayed: the cause is removed.
      rmdir(file.c_str());
      std::rename(held.c_str(), file.c_str());
      touch(go);
      stage = 2;
    }
  });
  EXPECT_EQ(stage, 2);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Editor box: Cannot save image file \"" + file +
                                  "\": the target exists and is not a regular file. | The file is unchanged, "
                                  "and your work is kept."))
      << r.err;
  EXPECT_FALSE(contains(r.err, "Error Code")) << r.err;
  const TestImage written = loadImage(file);
  EXPECT_TRUE(sameImage(written, expected));
}

#ifdef VL_HOSTILE_FILES
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

const vliotest::HostileFile& hostileFile(const std::string& name) {
  static const std::vector<vliotest::HostileFile> files = vliotest::hostileFiles();
  for (const auto& f : files) {
    if (f.name == name) return f;
  }
  throw std::runtime_error("no hostile file " + name);
}

// OK writes over the file: one that cannot be written back whole, or whose
// colour model is not RGB or gray, is refused at the start with the load
// error dialog and the reason, and stays untouched.
TEST(StandaloneHostile, FilesThatCannotBeWrittenBackAreRefused) {
  const struct {
    const char* file;
    const char* reason;
  } cases[] = {
      {"pages3.tif", "saving it back would lose data: the file has 3 pages (only the first is kept)"},
      {"float32.tif", "saving it back would lose data: its samples are floating-point"},
      {"channels64.tif", "saving it back would lose data: the file has 64 channels (only RGB and alpha are kept)"},
      {"cmyk.jpg", "the image's colour model (CMYK) is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EditorBox box;
    box.seams("ok");
    const std::string file = box.path(c.file);
    const std::vector<uint8_t>& bytes = hostileFile(c.file).bytes;
    writeBytes(file, bytes);
    const ProcessResult r = box.run({editorPath(), file}, 60);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 255) << r.err;
    EXPECT_TRUE(
        contains(r.err, "Editor box: Cannot Load Image - Error Code: 2004 | Cannot load image file \"" +
                            file + "\": " + c.reason))
        << r.err;
    EXPECT_EQ(readText(file), std::string(bytes.begin(), bytes.end()));
  }
}

// A damaged profile no longer ends the editor: the image opens without it
// (one warning line) and OK writes it back, of the same size and without a
// profile. The 16 x 8 files only show that OK writes; on the blurred
// photograph the window starts from a deblurring of its blur, and the file
// written must be sharper than the one read.
TEST(StandaloneHostile, DamagedProfileIsLeftOutAndTheImageEdited) {
  const Photo photo = makePhoto(false);
  std::vector<uint8_t> blurred(photo.blurred.v.begin(), photo.blurred.v.end());
  const std::string start = deblurStart();
  const struct {
    const char* name;
    const char* file;
    bool photo;
  } cases[] = {
      {"16 x 8 PNG", "icc_far_text.png", false},
      {"16 x 8 TIFF", "icc_far_text.tif", false},
      {"16 x 8 JPEG", "icc_far_text.jpg", false},
      {"photograph PNG", "photo.png", true},
      {"photograph TIFF", "photo.tif", true},
      {"photograph JPEG", "photo.jpg", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditorBox box;
    box.seams("ok");
    const std::string file = box.path(c.file);
    std::vector<uint8_t> bytes;
    if (c.photo) {
      const std::string format = std::string(c.file).substr(std::string(c.file).rfind('.') + 1);
      bytes = vliotest::imageWithProfile(format, vliotest::profileWithFarText(), photo.blurred.width,
                                         photo.blurred.height, blurred.data());
      box.set("VL_EDITOR_TEST_START", start);
    } else {
      bytes = hostileFile(c.file).bytes;
    }
    writeBytes(file, bytes);
    const TestImage input = loadImage(file);  // what the editor gets (JPEG: decoded)
    const ProcessResult r = box.run({editorPath(), file}, 120);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (r.exitCode != 0) continue;
    const std::string warning =
        "vlImageIO: warning: \"" + file + "\": the embedded colour profile is left out (";
    size_t warnings = 0;
    for (size_t at = r.err.find(warning); at != std::string::npos; at = r.err.find(warning, at + 1))
      ++warnings;
    EXPECT_EQ(warnings, 1u) << r.err;
    EXPECT_NE(readText(file), std::string(bytes.begin(), bytes.end()));
    // No profile in the file, not only none that the library accepts.
    EXPECT_TRUE(vliotest::profileInFile(file).empty());
    const TestImage output = loadImage(file);
    EXPECT_TRUE(output.icc.empty()) << output.icc.size() << " bytes of profile written back";
    EXPECT_EQ(output.width, input.width);
    EXPECT_EQ(output.height, input.height);
    EXPECT_EQ(output.sixteen, input.sixteen);
    if (c.photo && output.width == input.width && output.height == input.height) {
      const double before = psnr(input, photo.sharp), after = psnr(output, photo.sharp);
      std::printf("%s: PSNR %.2f dB -> %.2f dB\n", c.name, before, after);
      // As the silent run: the deblurred disk gains several dB; 1 dB is
      // more than a second encoding or a copy can give.
      EXPECT_GT(after, before + 1.0);
    }
  }
}

// vlhost writes a new file: it filters the first page and says so.
TEST(VlhostHostile, SeveralPagesAreNotedAndTheFirstFiltered) {
  EditorBox box;
  box.seams();
  const std::vector<uint8_t>& bytes = hostileFile("pages3.tif").bytes;
  writeBytes(box.path("in.tif"), bytes);
  const ProcessResult r = box.run({vlhostPath(), "--plugin", pluginPath(), "--no-dialog", "--set", "DBT=1",
                                   box.path("in.tif"), box.path("out.tif")},
                                  60);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_TRUE(contains(r.err, "vlhost: note: " + box.path("in.tif") +
                                  " has several pages; processing the first page only\n"))
      << r.err;
  EXPECT_EQ(loadImage(box.path("out.tif")).width, 16);
}

// What the input's samples are is said as it is: half-floats and other
// floating-point samples by name, only wide integers as "deeper than 16
// bits"; an empty input is refused as empty.
TEST(VlhostHostile, SampleKindsAndEmptyInputsAreNamed) {
  const struct {
    const char* file;
    int exitCode;
    const char* message;
  } cases[] = {
      {"half.tif", 0, "vlhost: note: IN has half-float (16-bit floating-point) samples; the output has 16-bit integers\n"},
      {"float32.tif", 0, "vlhost: note: IN has floating-point samples; the output has 16-bit integers\n"},
      {"uint32.tif", 0, "vlhost: note: IN has samples deeper than 16 bits; the output has 16-bit integers\n"},
      {"", 2, "vlhost: Cannot load image file \"IN\": the file is empty.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EditorBox box;
    box.seams();
    const std::string in = box.path("in.tif");
    writeBytes(in, c.file[0] ? hostileFile(c.file).bytes : std::vector<uint8_t>());
    const ProcessResult r = box.run({vlhostPath(), "--plugin", pluginPath(), "--no-dialog", "--set", "DBT=1", in,
                                     box.path("out.tif")},
                                    60);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err << r.out;
    std::string message = c.message;
    message.replace(message.find("IN"), 2, in);
    EXPECT_TRUE(contains(r.err, message)) << r.err;
  }
}

// A gray photograph comes back gray: one channel, its own gray profile byte
// for byte, the filtered image as gray (8 and 16 bits, PNG, JPEG and TIFF).
TEST(VlhostGray, GrayPhotographsComeBackGray) {
  const std::vector<uint8_t> gray = vliotest::grayProfile();
  for (const char* format : {"png", "tif", "jpg"}) {
    SCOPED_TRACE(format);
    EditorBox box;
    box.seams();
    const std::string in = box.path(std::string("in.") + format), out = box.path(std::string("out.") + format);
    writeBytes(in, vliotest::imageWithChannels(format, 1, gray));
    const ProcessResult r = box.run({vlhostPath(), "--plugin", pluginPath(), "--no-dialog", "--set", "DBT=1", in, out},
                                    60);
    EXPECT_EQ(r.signal, 0);
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_EQ(vliotest::channelsInFile(out), 1);
    EXPECT_EQ(vliotest::profileInFile(out), gray);
    EXPECT_EQ(loadImage(out).width, loadImage(in).width);
  }
}

// What OUTPUT's format cannot hold of the input (an alpha channel in a JPEG
// or PPM, a colour profile in a PPM) is said in a note before the filter
// runs; an OUTPUT that holds it gets no note.
TEST(VlhostHostile, WhatTheOutputCannotHoldIsNoted) {
  const std::vector<uint8_t> alphaAndProfile =
      vliotest::imageWithChannels("png", 4, vliotest::adobeRgbProfile());
  const std::vector<uint8_t> profileOnly = vliotest::imageWithChannels("tif", 3, vliotest::adobeRgbProfile());
  const std::string alpha = " has an alpha channel, which a ";
  const std::string profile =
      " has a colour profile, which a PPM file cannot hold; the output's colours are converted to sRGB\n";
  struct Case {
    const char* input;
    const std::vector<uint8_t>& bytes;
    const char* output;
    std::vector<std::string> notes;
  } cases[] = {
      {"in.png", alphaAndProfile, "out.jpg", {alpha + "JPEG file cannot hold; the output has none\n"}},
      {"in.png",
       alphaAndProfile,
       "out.ppm",
       {alpha + "PPM file cannot hold; the output has none\n", profile}},
      {"in.png", alphaAndProfile, "out.png", {}},
      // The TIFF writer's own tags (its software name) are metadata too.
      {"in.tif",
       profileOnly,
       "out.ppm",
       {profile, " has metadata (EXIF, IPTC, XMP, comments or text chunks), which a PPM file cannot hold; the "
                 "output has none\n"}},
      {"in.tif", profileOnly, "out.tif", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " to " + c.output);
    EditorBox box;
    box.seams();
    writeBytes(box.path(c.input), c.bytes);
    const ProcessResult r = box.run({vlhostPath(), "--plugin", pluginPath(), "--no-dialog", "--set", "DBT=1",
                                     box.path(c.input), box.path(c.output)},
                                    60);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
    size_t notes = 0;
    for (size_t at = r.err.find("vlhost: note: "); at != std::string::npos;
         at = r.err.find("vlhost: note: ", at + 1))
      ++notes;
    EXPECT_EQ(notes, c.notes.size()) << r.err;
    for (const std::string& note : c.notes)
      EXPECT_TRUE(contains(r.err, "vlhost: note: " + box.path(c.input) + note)) << r.err;
  }
}
#endif

// Started by hand without the plug-in's segments and without a display: a
// message on standard error, exit code -1, no signal, no segment file (the
// per-user segment folder may exist, as after any filter run).
TEST(RealEditorByHand, NoSegmentsEndsInOrder) {
  EditorBox box;
  ProcessResult r = box.run({editorPath()}, 60);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 255) << r.err;
  EXPECT_TRUE(contains(r.err, "vlaculon_x64: There is no filter session to work on.")) << r.err;
  EXPECT_TRUE(box.segmentFiles().empty());
}

// ---- one run under a real X server ----

// Runs a command line through the shell and gives its standard output.
std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// An X server of its own (Xvfb, which picks a free display number).
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      setpgid(0, 0);
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      const std::string fd = std::to_string(fds[1]);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
            "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The server writes its display number once it accepts clients.
    std::string number;
    char c;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = read(fds[0], &c, 1);
      if (n == 1 && c == '\n') break;
      if (n == 1) number += c;
      if (n == 0) break;
      if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

uint32_t be32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint32_t(uint8_t(b[at + 3]));
}

// An X window dump (xwd, 24 or 32 bits a pixel, true colour) as an 8-bit RGB
// PNG. Returns false for a dump it cannot read.
bool xwdToPng(const std::string& xwdPath, const std::string& pngPath, int& width, int& height) {
  const std::string b = readText(xwdPath);
  if (b.size() < 100) return false;
  auto field = [&](int i) { return be32(b, size_t(i) * 4); };
  const uint32_t headerSize = field(0), bpp = field(11), bytesPerLine = field(12), ncolors = field(19);
  const bool msb = field(7) == 1;
  const uint32_t masks[3] = {field(14), field(15), field(16)};
  width = int(field(4));
  height = int(field(5));
  const size_t start = size_t(headerSize) + size_t(ncolors) * 12;
  if ((bpp != 32 && bpp != 24) || width <= 0 || height <= 0 ||
      b.size() < start + size_t(bytesPerLine) * size_t(height))
    return false;
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const size_t at = start + size_t(y) * bytesPerLine + size_t(x) * (bpp / 8);
      uint32_t pixel = 0;
      for (uint32_t i = 0; i < bpp / 8; ++i) {
        const uint32_t byte = uint8_t(b[at + i]);
        pixel |= msb ? byte << (8 * (bpp / 8 - 1 - i)) : byte << (8 * i);
      }
      for (int c = 0; c < 3; ++c) {
        uint32_t m = masks[c], v = pixel & m;
        while (m && !(m & 1)) {
          m >>= 1;
          v >>= 1;
        }
        rgb[(size_t(y) * width + x) * 3 + c] = uint8_t(m ? v * 255 / m : 0);
      }
    }
  }
  ImageIoRecord rec{};
  rec.data8 = rgb.data();
  rec.width = width;
  rec.height = height;
  rec.rowBytes = width * 3;
  rec.bitsPerChannel = 8;
  try {
    vlImageSave(pngPath.c_str(), &rec, 0);
  } catch (const char*) {
    return false;
  }
  return true;
}

// The host runs the plug-in with the dialog on a blurred photograph; the
// editor window opens on the X server; OK (its shortcut Ctrl+Return) is
// pressed with xdotool and the written image is sharper than its input.
// The window's screenshot stays in the build folder (tests/artefacts).
TEST(RealEditorX11, OkInTheWindowWritesASharperImage) {
  const std::string missing = programMissing("/usr/bin/Xvfb", "xvfb") +
                              programMissing("/usr/bin/xdotool", "xdotool") +
                              programMissing("/usr/bin/xwd", "x11-apps");
  if (!missing.empty()) GTEST_FAIL() << missing;
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  EditorBox box;
  box.set("DISPLAY", x.display());
  box.set("VL_EDITOR_TEST_BOXES", "1");  // an unexpected box fails the run instead of blocking it
  const std::string artefacts = VL_ARTEFACT_DIR;
  mkdir(artefacts.c_str(), 0755);
  const std::string shot = artefacts + "/editor_window";
  std::remove((shot + ".png").c_str());
  const std::string env = "DISPLAY=" + x.display() + " ";

  using Clock = std::chrono::steady_clock;
  std::string window;
  Clock::time_point found, lastTry = Clock::now() - std::chrono::seconds(1), pressed;
  int presses = 0;
  int shotWidth = 0, shotHeight = 0;
  bool shotTaken = false;
  const Photo photo = makePhoto(false);
  HostRun r = runHost(
      box, photo.blurred, {"--set", "DBT=1", "--set", "DRD=2"},
      [&] {
        const auto now = Clock::now();
        if (now - lastTry < std::chrono::milliseconds(250)) return;
        lastTry = now;
        if (window.empty()) {
          std::istringstream ids(
              capture(env + "xdotool search --onlyvisible --name '^Vemor Aculon$' 2>/dev/null"));
          ids >> window;
          found = now;
          return;
        }
        // Give the window its first preview before the screenshot.
        if (!shotTaken && now - found > std::chrono::seconds(2)) {
          capture(env + "xwd -silent -id " + window + " -out '" + shot + ".xwd' 2>&1");
          shotTaken = xwdToPng(shot + ".xwd", shot + ".png", shotWidth, shotHeight);
          std::remove((shot + ".xwd").c_str());
        }
        if (shotTaken && (presses == 0 || (presses < 3 && now - pressed > std::chrono::seconds(10)))) {
          capture(env + "xdotool windowfocus --sync " + window + " 2>&1");
          capture(env + "xdotool key --clearmodifiers ctrl+Return 2>&1");
          ++presses;
          pressed = now;
        }
      },
      120);
  EXPECT_FALSE(window.empty()) << "the editor window did not appear";
  EXPECT_TRUE(shotTaken);
  ASSERT_EQ(r.proc.exitCode, 0) << r.proc.err;
  const double before = psnr(r.input, photo.sharp), after = psnr(r.output, photo.sharp);
  std::printf("X server run: PSNR %.2f dB -> %.2f dB; screenshot %s.png (%d x %d)\n", before, after,
              shot.c_str(), shotWidth, shotHeight);
  EXPECT_GT(after, before + 1.0);
  EXPECT_GT(shotWidth, 100);
  EXPECT_GT(shotHeight, 100);
}

}  // namespace
}  // namespace vltest
