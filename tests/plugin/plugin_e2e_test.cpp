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
#include <fstream>
#include <sstream>

#include "hostcore.h"
#include "rig.h"

namespace vltest {
namespace {

constexpr const char* kGeneric = "Cannot Proceed: Error: please report this error to Vemor Labs.";

std::vector<std::string> boxLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Cannot Proceed: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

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
};

const EditorCase kEditorCases[] = {
    {"accept", "accept", true, false, "VA-IPC OutStatus - 0"},
    {"cancel", "cancel", false, false, "VA-DoStart() - User Cancelled"},
    {"error", "error", false, true, "VA-doStart() - stand-in failed"},
    {"abort", "abort", false, true, "VA-doStart() - Error: plug-in has crashed."},
    {"exitWithoutStatus", "exit", false, true, "VA-doStart() - Error: plug-in has crashed."},
    {"unknownStatus", "status7", false, true, "VA-doStart() - Error: unknown."},
    {"guardsDamaged", "guards", false, true, "VA-doStart() - IPC memory verify fail after processing"},
    {"errorTextUnterminated", "longtext", false, true, "VA-doStart() - " + std::string(258, 'x')},
    {"hostileSizes", "hostile", true, false, "VA-IPC OutStatus - 0"},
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
    EXPECT_EQ(boxes, std::vector<std::string>{kGeneric}) << r.proc.err;
  } else {
    EXPECT_TRUE(boxes.empty()) << r.proc.err;
  }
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
    // The segment folder must be private to the user: a base folder open to
    // others, or a symbolic link planted in its place, is refused.
    {"segmentFolderOpenToOthers",
     {},
     5,
     {"Cannot Proceed: Error: C++ exception"},
     "VA-DoStart(), standard C/C++ exception"},
    {"segmentFolderPlantedLink",
     {},
     6,
     {"Cannot Proceed: Error: C++ exception"},
     "VA-DoStart(), standard C/C++ exception"},
};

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
  EXPECT_EQ(boxLines(r.proc.err), c.boxes) << r.proc.err;
  EXPECT_NE(box.trace().find("\n" + c.traceLine), std::string::npos) << box.trace();
  if (c.setup == 0 && c.options[0] == "--mode") {
    EXPECT_NE(r.proc.err.find("result -30101"), std::string::npos) << r.proc.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Plugin, StartFailures,
                         ::testing::Combine(::testing::ValuesIn(kStartCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<StartCase, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_16bit" : "_8bit");
                         });

// Ctrl-C in the host is the wait dialog's Cancel: the wait ends at once, the
// run reports as for a vanished editor, and the editor goes on alone.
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
