// End to end: vlhost -> plug-in -> stand-in editor, each run in a fresh
// sandbox (temporary folder, registry, home, trace file) under a hard
// timeout; afterwards no process of the run is alive and no segment file is
// left.
#include <gtest/gtest.h>

#ifndef VL_TEST_PPM
#include <lcms2.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "hostcore.h"
#include "paramsanitizer.h"
#include "rig.h"

namespace vltest {
namespace {

constexpr const char* kGeneric = "Cannot Proceed: Error: please report this error to Vemor Labs.";


bool sameImage(const TestImage& a, const TestImage& b) {
  return a.width == b.width && a.height == b.height && a.v == b.v;
}

struct RunOut {
  ProcessResult proc;
  TestImage input, output;
};

// Runs vlhost on a fresh test image and checks the invariants of every run.
RunOut runHost(Sandbox& box, bool sixteen, std::vector<std::string> extra, int width = 17, int height = 5,
               int interruptAfterMs = -1, const std::string& interruptReadyFile = std::string()) {
  RunOut r;
  r.input = makeImage(width, height, sixteen);
  saveImage(box.path(std::string("in") + imageExt()), r.input);
  std::vector<std::string> argv = {vlhostPath(),     "--plugin",          pluginPath(),
                                   "--write-always", "--save-descriptor", box.path("desc.txt")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(box.path(std::string("in") + imageExt()));
  argv.push_back(box.path(std::string("out") + imageExt()));
  r.proc = box.run(argv, 30, interruptAfterMs, interruptReadyFile);
  EXPECT_FALSE(r.proc.timedOut);
  EXPECT_EQ(r.proc.signal, 0) << r.proc.err;
  EXPECT_TRUE(box.segmentFiles().empty()) << "segment files left behind";
  if (r.proc.exitCode == 0 || r.proc.exitCode == 1)
    r.output = loadImage(box.path(std::string("out") + imageExt()));
  return r;
}

vlhost::Descriptor savedDescriptor(const Sandbox& box) {
  return vlhost::descriptorFromText(readText(box.path("desc.txt")));
}

double descValue(const vlhost::Descriptor& d, uint32_t key) {
  for (const auto& it : d) {
    if (it.key == key) return it.type == VL_TYPE_INTEGER ? it.integer : it.number;
  }
  return -999;
}

// ---- the stand-in's behaviour table, 8 and 16 bits ----
struct EditorCase {
  const char* name;
  const char* mode;
  bool accepted;          // result 0, pixels transformed, DRD + 1 recorded
  bool genericBox;        // exactly the generic box (else no box)
  std::string traceLine;  // a whole line of the trace file
  std::string reason;     // the editor's text under the generic one ("" none)
};

const EditorCase kEditorCases[] = {
    {"accept", "accept", true, false, "VA-IPC OutStatus - 0", ""},
    {"cancel", "cancel", false, false, "VA-DoStart() - User Cancelled", ""},
    {"error", "error", false, true, "VA-doStart() - stand-in failed", "stand-in failed"},
    {"abort", "abort", false, true, "VA-doStart() - Error: plug-in has crashed.", ""},
    {"exitWithoutStatus", "exit", false, true, "VA-doStart() - Error: plug-in has crashed.", ""},
    {"unknownStatus", "status7", false, true, "VA-doStart() - Error: unknown.", ""},
    {"guardsDamaged", "guards", false, true, "VA-doStart() - IPC memory verify fail after processing",
     "IPC memory verify fail after processing"},
    // The plug-in reads no further than the record's 258 bytes.
    {"errorTextUnterminated", "longtext", false, true, "VA-doStart() - " + std::string(258, 'x'),
     std::string(258, 'x')},
    // Another process's text reaches the terminal only as printable text:
    // escapes, bells, C1 controls, broken UTF-8 and line breaks become '?',
    // well-formed UTF-8 stays.
    {"errorTextWithControls", "escapes", false, true,
     "VA-doStart() - stand-in \x1b[2J\x07"
     "failed \xc2\x9b \xff"
     " caf\xc3\xa9"
     " end",  // one trace line
     "stand-in ?[2J?failed ?? ? caf\xc3\xa9"
     "?end"},
    {"hostileSizes", "hostile", true, false, "VA-IPC OutStatus - 0", ""},
};

void PrintTo(const EditorCase& c, std::ostream* os) { *os << c.name; }

class EditorTable : public ::testing::TestWithParam<std::tuple<EditorCase, bool>> {};

TEST_P(EditorTable, HostSeesTheEditorsOutcome) {
  const EditorCase& c = std::get<0>(GetParam());
  const bool sixteen = std::get<1>(GetParam());
  Sandbox box;
  box.set("VL_STANDIN_MODE", c.mode);
  RunOut r = runHost(box, sixteen, {});
  EXPECT_EQ(r.proc.exitCode, c.accepted ? 0 : 1) << r.proc.err;
  EXPECT_FALSE(r.proc.leftovers);
  if (c.accepted) {
    EXPECT_TRUE(sameImage(r.output, inverted(r.input, 0, 0, r.input.width, r.input.height)));
  } else {
    EXPECT_TRUE(sameImage(r.output, r.input));
  }
  const std::vector<std::string> boxes = boxLines(r.proc.err);
  if (c.genericBox) {
    const std::string expected = c.reason.empty() ? kGeneric : kGeneric + ("\n" + c.reason);
    EXPECT_EQ(boxes, std::vector<std::string>{expected}) << r.proc.err;
  } else {
    EXPECT_TRUE(boxes.empty()) << r.proc.err;
  }
  // A cancel is reported as such, not as a failed selector.
  const bool cancelled = std::string(c.mode) == "cancel";
  EXPECT_EQ(r.proc.err.find("vlhost: the filter was cancelled") != std::string::npos, cancelled)
      << r.proc.err;
  EXPECT_EQ(r.proc.err.find("ended with result") != std::string::npos, !c.accepted && !cancelled)
      << r.proc.err;
  const std::string trace = box.trace();
  EXPECT_NE(trace.find("\n" + c.traceLine + "\n"), std::string::npos) << trace;
  // Finish records the accepted values; every other road records the
  // unchanged ones (the defaults: this run starts with Parameters).
  const vlhost::Descriptor d = savedDescriptor(box);
  ASSERT_EQ(d.size(), 7u);
  EXPECT_EQ(descValue(d, VL_KEY_DRD), c.accepted ? 1.0 : 0.0);
  EXPECT_EQ(descValue(d, VL_KEY_DLM), 0.2);
}

INSTANTIATE_TEST_SUITE_P(Plugin, EditorTable,
                         ::testing::Combine(::testing::ValuesIn(kEditorCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<EditorCase, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_16bit" : "_8bit");
                         });

// ---- failures before the editor runs ----
struct StartCase {
  const char* name;
  std::vector<std::string> options;
  int setup;  // 0 none, 1 no registry key, 2 relative path, 3 folder without the program, 4 missing folder
  std::vector<std::string> boxes;
  std::string traceLine;
};

const StartCase kStartCases[] = {
    {"missingRegistryKey",
     {},
     1,
     {"Cannot Proceed: Error: cannot read common runtime path registry.", kGeneric},
     "VA-doStart() - Error: cannot read common runtime path registry"},
    {"relativeRegistryPath",
     {},
     2,
     {"Cannot Proceed: Error: cannot read common runtime path registry.", kGeneric},
     "VA-doStart() - Error: cannot read common runtime path registry"},
    {"programMissing",
     {},
     3,
     {"Cannot Proceed: Error: launch plug-in failure.", kGeneric},
     "VA-doStart() - Error: launch plug-in failure"},
    {"folderMissing",
     {},
     4,
     {"Cannot Proceed: Error: launch plug-in failure.", kGeneric},
     "VA-doStart() - Error: launch plug-in failure"},
    {"inputRefused",
     {"--fail-advance", "in"},
     0,
     {"Cannot Proceed: Error: getInData failure", kGeneric},
     "VA-DoStart(), exception - 1"},
    {"outputRefused",
     {"--fail-advance", "out"},
     0,
     {"Cannot Proceed: Error: saveOutData failure.", kGeneric},
     "VA-DoStart(), exception - 1"},
    {"unsupportedMode", {"--mode", "9"}, 0, {}, "VA-Selector - 3"},
    {"unsupportedModeHighest", {"--mode", "32767"}, 0, {}, "VA-Selector - 3"},
    // The segment folder must be private to the user: a base folder open to
    // others, or a symbolic link planted in its place, is refused, and the
    // box says which folder and what to do ({base}: the folder).
    {"segmentFolderOpenToOthers",
     {},
     5,
     {"Cannot Proceed: Error: C++ exception\nError: the shared memory folder {base} is not private to this "
      "user: it is open to other users (mode 0777); set TMP to a folder of your own."},
     "VA-DoStart(), standard C/C++ exception - the shared memory folder {base} is not private"},
    {"segmentFolderPlantedLink",
     {},
     6,
     {"Cannot Proceed: Error: C++ exception\nError: the shared memory folder {base} is a symbolic link; set "
      "TMP to a folder of your own."},
     "VA-DoStart(), standard C/C++ exception - the shared memory folder {base} is a symbolic link"},
};

// The text with {base} replaced by the sandbox's per-user segment folder.
std::string withBase(std::string text, const std::string& base) {
  const size_t at = text.find("{base}");
  return at == std::string::npos ? text : text.replace(at, 6, base);
}

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartFailures : public ::testing::TestWithParam<std::tuple<StartCase, bool>> {};

TEST_P(StartFailures, BoxesInOrderImageUntouchedNoFiles) {
  const StartCase& c = std::get<0>(GetParam());
  Sandbox box;
  if (c.setup == 1) box.clearRegistry();
  if (c.setup == 2) box.setEditorPath("relative/folder");
  if (c.setup == 3) box.setEditorPath(box.dir());
  if (c.setup == 4) box.setEditorPath(box.path("no-such-folder"));
  const std::string base = box.path("tmp/boost_interprocess_vltester");
  if (c.setup == 5) {
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(chmod(base.c_str(), 0777), 0);
  }
  if (c.setup == 6) {
    ASSERT_EQ(mkdir(box.path("elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink(box.path("elsewhere").c_str(), base.c_str()), 0);
  }
  RunOut r = runHost(box, std::get<1>(GetParam()), c.options);
  EXPECT_EQ(r.proc.exitCode, 1) << r.proc.err;
  EXPECT_FALSE(r.proc.leftovers);
  EXPECT_TRUE(sameImage(r.output, r.input));
  std::vector<std::string> boxes;
  for (const std::string& b : c.boxes) boxes.push_back(withBase(b, base));
  EXPECT_EQ(boxLines(r.proc.err), boxes) << r.proc.err;
  EXPECT_NE(box.trace().find("\n" + withBase(c.traceLine, base)), std::string::npos) << box.trace();
  if (c.setup == 0 && c.options[0] == "--mode") {
    // The result, and the modes the filter takes.
    EXPECT_NE(
        r.proc.err.find("vlhost: the filter's Start ended with result -30101: the filter does not take "
                        "image mode " +
                        c.options[1] + "; it takes 3 (RGB), 11 (RGB48) and 0 (bitmap, filtered as RGB)\n"),
        std::string::npos)
        << r.proc.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Plugin, StartFailures,
                         ::testing::Combine(::testing::ValuesIn(kStartCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<StartCase, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_16bit" : "_8bit");
                         });

// Ctrl-C in the host is the wait dialog's Cancel: when the editor does not
// answer it either (the stand-in ignores the interrupt passed on to it), the
// wait ends after the grace time, the run reports as for a vanished editor,
// and the editor goes on alone.
TEST(PluginHost, InterruptAbandonsTheEditor) {
  Sandbox box;
  box.set("VL_STANDIN_MODE", "hang");
  // The stand-in writes its dump once it holds the segments; by then the
  // host waits in its dialog, where Ctrl-C is Cancel.
  box.set("VL_STANDIN_DUMP", box.path("standin-ready.txt"));
  RunOut r = runHost(box, false, {}, 17, 5, 300, box.path("standin-ready.txt"));
  EXPECT_EQ(r.proc.exitCode, 1) << r.proc.err;
  EXPECT_TRUE(r.proc.leftovers);  // the hanging stand-in, ended by the rig
  EXPECT_TRUE(sameImage(r.output, r.input));
  EXPECT_EQ(boxLines(r.proc.err), std::vector<std::string>{kGeneric});
  EXPECT_NE(box.trace().find("\nVA-doStart() - Error: plug-in has crashed.\n"), std::string::npos);
}

// SIGINT, SIGTERM, SIGHUP or SIGQUIT sent to vlhost alone (kill -INT,
// kill -TERM), not to the editor: vlhost passes it on, as the terminal's
// Ctrl-C would reach the editor, which ends as cancelled. No box, the image
// as it was, no process left.
TEST(PluginHost, InterruptSentToTheHostAloneCancelsTheEditor) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    Sandbox box;
    box.set("VL_STANDIN_MODE", "wait");
    box.set("VL_STANDIN_DUMP", box.path("standin-ready.txt"));
    box.setInterruptSignal(sig);
    RunOut r = runHost(box, false, {}, 17, 5, 0, box.path("standin-ready.txt"));
    EXPECT_EQ(r.proc.exitCode, 1) << r.proc.err;
    EXPECT_FALSE(r.proc.leftovers);
    EXPECT_TRUE(sameImage(r.output, r.input));
    EXPECT_TRUE(boxLines(r.proc.err).empty()) << r.proc.err;
    EXPECT_NE(r.proc.err.find("vlhost: the filter was cancelled\n"), std::string::npos) << r.proc.err;
    EXPECT_NE(box.trace().find("\nVA-DoStart() - User Cancelled\n"), std::string::npos) << box.trace();
  }
}

// A filter rectangle away from the origin in host rows with slack: exactly
// the rectangle changes, with and without 32-bit coordinates.
TEST(PluginHost, RectangleAwayFromOriginWithRowSlack) {
  for (const bool big : {true, false}) {
    SCOPED_TRACE(big ? "32-bit coordinates" : "16-bit coordinates");
    Sandbox box;
    std::vector<std::string> opts = {"--rect", "3,2,14,7", "--row-pad", "7"};
    if (!big) opts.push_back("--no-big-document");
    RunOut r = runHost(box, false, opts, 19, 9);
    EXPECT_EQ(r.proc.exitCode, 0) << r.proc.err;
    EXPECT_TRUE(sameImage(r.output, inverted(r.input, 3, 2, 14, 7)));
  }
}

#ifndef VL_TEST_PPM
// The document's profile reaches the editor (profile bytes, then 100 zero
// bytes) and the written file keeps it.
TEST(PluginHost, DocumentProfileReachesTheEditor) {
  Sandbox box;
  box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
  TestImage in = makeImage(9, 4, true);
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(srgb, nullptr, &n);
  in.icc.resize(n);
  cmsSaveProfileToMem(srgb, in.icc.data(), &n);
  cmsCloseProfile(srgb);
  saveImage(box.path("in.png"), in);
  ProcessResult r =
      box.run({vlhostPath(), "--plugin", pluginPath(), box.path("in.png"), box.path("out.png")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto dump = readDump(box.path("dump.txt"));
  EXPECT_EQ(dump["iccSize"], std::to_string(n));
  EXPECT_EQ(dump["iccPayload"], std::to_string(n + 100));
  std::string hex;
  for (uint8_t b : in.icc) {
    char t[4];
    std::snprintf(t, sizeof t, " %02x", b);
    hex += t;
  }
  EXPECT_EQ(" " + dump["icc"], hex);
  const TestImage out = loadImage(box.path("out.png"));
  EXPECT_EQ(out.icc, in.icc);
  EXPECT_EQ(out.v, inverted(in, 0, 0, in.width, in.height).v);
  EXPECT_TRUE(box.segmentFiles().empty());
}
#endif

// ---- scripting through the host ----
TEST(PluginScripting, ReplayWithoutDialogHandsTheRecordedValues) {
  Sandbox box;
  box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
  RunOut first = runHost(box, false, {"--set", "PSP=0.5", "--set", "DBT=2"});
  ASSERT_EQ(first.proc.exitCode, 0) << first.proc.err;
  EXPECT_EQ(readDump(box.path("dump.txt"))["runMode"], "1");
  const std::string recorded = readText(box.path("desc.txt"));
  // Seven values, the integer first, in the write order.
  const vlhost::Descriptor d = vlhost::descriptorFromText(recorded);
  const uint32_t order[] = {VL_KEY_DBT, VL_KEY_DRD, VL_KEY_DDR, VL_KEY_DLM,
                            VL_KEY_PSP, VL_KEY_PRD, VL_KEY_PDT};
  ASSERT_EQ(d.size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(d[i].key, order[i]);
  EXPECT_EQ(d[0].type, uint32_t(VL_TYPE_INTEGER));
  EXPECT_EQ(d[0].integer, 2);
  EXPECT_EQ(descValue(d, VL_KEY_PSP), 0.5);
  EXPECT_EQ(descValue(d, VL_KEY_DRD), 1.0);
  std::ofstream(box.path("replay.txt")) << recorded;

  RunOut second = runHost(box, false, {"--no-dialog", "--descriptor", box.path("replay.txt")});
  ASSERT_EQ(second.proc.exitCode, 0) << second.proc.err;
  auto dump = readDump(box.path("dump.txt"));
  EXPECT_EQ(dump["runMode"], "0");
  EXPECT_EQ(dump["stored"], "2 1 0 0.20000000000000001 0.5 0.80000000000000004 0");
  EXPECT_TRUE(sameImage(second.output, first.output));
}

TEST(PluginScripting, RunsWithoutParametersChainTheAcceptedValues) {
  Sandbox box;
  box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
  RunOut r = runHost(box, false, {"--no-parameters", "--runs", "2", "--report", box.path("report.txt")});
  ASSERT_EQ(r.proc.exitCode, 0) << r.proc.err;
  // Run 2 received run 1's accepted blur radius (0 + 1) and accepted 1 + 1.
  EXPECT_EQ(readDump(box.path("dump.txt"))["stored"], "0 1 0 0.20000000000000001 0 0.80000000000000004 0");
  EXPECT_NE(readText(box.path("report.txt")).find("params 0 2 0 0.20000000000000001 0 0.80000000000000004 0"),
            std::string::npos);
  // One host process: one trace session, the second run appends.
  const std::string trace = box.trace();
  EXPECT_EQ(trace.find("new session"), trace.rfind("new session"));
  EXPECT_NE(trace.find("VA-IPC OutStatus - 0"), trace.rfind("VA-IPC OutStatus - 0"));
  // Two inversions: the original image again.
  EXPECT_TRUE(sameImage(r.output, r.input));
}

// --no-dialog alone still hands the plug-in a descriptor whose play setting
// says "no dialog": the editor runs silently with the stored values (the
// defaults in a new host process).
TEST(PluginScripting, NoDialogWithoutValuesIsSilent) {
  Sandbox box;
  box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
  RunOut r = runHost(box, false, {"--no-dialog"});
  ASSERT_EQ(r.proc.exitCode, 0) << r.proc.err;
  auto dump = readDump(box.path("dump.txt"));
  EXPECT_EQ(dump["runMode"], "0");
  EXPECT_EQ(dump["interactive"], "0");
  // The editor's defaults, written as the stand-in writes its dump.
  const piParam d = vlDefaultParams();
  char expected[256];
  std::snprintf(expected, sizeof expected, "%d %.17g %.17g %.17g %.17g %.17g %.17g", d.DBT, d.DRD, d.DDR,
                d.DLM, d.PSP, d.PRD, d.PDT);
  EXPECT_EQ(dump["initial"], expected);
}

// OUTPUT is checked before the plug-in is called: no editor starts, nothing
// is written, and the message says what is wrong.
TEST(PluginHost, BadOutputIsRefusedBeforeTheFilterRuns) {
  struct Case {
    const char* name;
    std::string output;  // relative to the sandbox
    std::string message;
  };
  Sandbox box;
  const std::string ext = imageExt();
  ASSERT_EQ(mkdir(box.path("folder" + ext).c_str(), 0700), 0);
  const std::vector<Case> cases = {
      {"missing folder", "missing-folder/out" + ext,
       "vlhost: cannot write " + box.path("missing-folder/out" + ext) + ": the folder " +
           box.path("missing-folder") + " does not exist"},
      {"unknown format", "out.xyz",
       "vlhost: cannot write " + box.path("out.xyz") +
           ": unknown image format \".xyz\"; the formats written are "},
      {"no extension", "out",
       "vlhost: cannot write " + box.path("out") + ": it has no extension; the formats written are "},
      {"folder in the way", "folder" + ext,
       "vlhost: cannot write " + box.path("folder" + ext) + ": it exists and is not a file"},
      {"not a folder", "in" + ext + "/out" + ext,
       "vlhost: cannot write " + box.path("in" + ext + "/out" + ext) + ": " + box.path("in" + ext) +
           " is not a folder"},
  };
  saveImage(box.path(std::string("in") + imageExt()), makeImage(5, 4, false));
  box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = box.run({vlhostPath(), "--plugin", pluginPath(), "--no-dialog",
                                     box.path(std::string("in") + imageExt()), box.path(c.output)});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(access(box.path("dump.txt").c_str(), F_OK), -1) << "the editor ran";
    EXPECT_EQ(box.trace().find("VA-DoStart()"), std::string::npos) << "the plug-in was called";
  }
}

// The About box through vlhost: its text and its web-address button; the
// button (command 4) makes the plug-in browse through the host's basic
// suite, which prints the address and, when asked, opens an https address
// with xdg-open (here a stand-in on the PATH that records its arguments).
TEST(PluginHost, AboutBoxAndItsWebAddress) {
  Sandbox box;
  ProcessResult about = box.run({vlhostPath(), "--plugin", pluginPath(), "--about"});
  EXPECT_EQ(about.exitCode, 0) << about.err;
  EXPECT_NE(about.out.find("Version 1.0 Release 1 (10/15/2010)"), std::string::npos) << about.out;
  EXPECT_NE(about.out.find("[ www.vemorlabs.example ]"), std::string::npos) << about.out;
  EXPECT_EQ(about.out.find("Web address:"), std::string::npos) << about.out;

  ASSERT_EQ(mkdir(box.path("bin").c_str(), 0700), 0);
  {
    std::ofstream fake(box.path("bin/xdg-open"));
    fake << "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done > \"" << box.path("opened.txt")
         << "\"\n";
  }
  ASSERT_EQ(chmod(box.path("bin/xdg-open").c_str(), 0700), 0);
  box.set("PATH", box.path("bin") + ":/usr/bin:/bin");

  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool display;
    bool opened;
    std::string note;
  };
  const Case cases[] = {
      {"printed only", {"--about-web"}, true, false, ""},
      {"opened with a display", {"--about-web", "--open-urls"}, true, true, ""},
      {"no display",
       {"--about-web", "--open-urls"},
       false,
       false,
       "vlhost: not opened: there is no display to open it on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(box.path("opened.txt").c_str());
    if (c.display)
      box.set("DISPLAY", ":97");
    else
      box.unset("DISPLAY");
    std::vector<std::string> argv = {vlhostPath(), "--plugin", pluginPath()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const ProcessResult r = box.run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Web address: https://www.vemorlabs.example\n"), std::string::npos) << r.out;
    // One argument, exactly the address.
    EXPECT_EQ(readText(box.path("opened.txt")), c.opened ? "<https://www.vemorlabs.example>\n" : "");
    if (!c.note.empty()) {
      EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    }
  }
}

TEST(PluginHost, HelpAndInfo) {
  Sandbox box;
  ProcessResult help = box.run({vlhostPath(), "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("Usage: vlhost"), std::string::npos);
  ProcessResult info = box.run({vlhostPath(), "--plugin", pluginPath(), "--info"});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_NE(info.out.find("Menu: Vemor Labs > Vemor Aculon..."), std::string::npos) << info.out;
  ProcessResult about = box.run({vlhostPath(), "--plugin", pluginPath(), "--about"});
  EXPECT_EQ(about.exitCode, 0);
  EXPECT_NE(about.out.find("Version 1.0 Release 1 (10/15/2010)"), std::string::npos);
  ProcessResult bad = box.run({vlhostPath(), "--bogus"});
  EXPECT_EQ(bad.exitCode, 2);
}

}  // namespace
}  // namespace vltest
