// vlhost's command line as a user types it: the scripting values, the
// OUTPUT it writes (never INPUT, links written through, the new file's
// mode), bad input and options. Each refusal happens before the filter runs:
// the stand-in editor writes no dump and the plug-in writes no Start trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>

#include "../common/testtools.h"
#include "rig.h"
#include "vlparams.h"

namespace vltest {
namespace {

std::string inName() { return std::string("in") + imageExt(); }

// ---- scripting values ----

// A value vlhost refuses: exit status 2 and exactly one line on standard
// error naming the key, the value and what the editor accepts.
struct ValueCase {
  std::string name;
  std::vector<std::string> sets;  // --set arguments
  std::string descriptor;         // a --descriptor file's text ("" none)
  std::string line;               // the whole of standard error ("@" stands for the descriptor file)
};

const ValueCase kRefusedValues[] = {
    {"blurTypeTooLarge",
     {"DBT=7", "DRD=3", "PSP=0.5"},
     "",
     "vlhost: DBT=7: the blur type must be 0, 1, 2 or 3"},
    {"blurTypeNegative", {"DBT=-1"}, "", "vlhost: DBT=-1: the blur type must be 0, 1, 2 or 3"},
    {"blurTypeNotInteger", {"DBT=1.5"}, "", "vlhost: DBT=1.5: the blur type must be 0, 1, 2 or 3"},
    {"blurTypeHuge", {"DBT=4294967296"}, "", "vlhost: DBT=4294967296: the blur type must be 0, 1, 2 or 3"},
    {"radiusInfinite", {"DRD=inf"}, "", "vlhost: DRD=inf: the blur radius must be a number from 0 to 6"},
    {"radiusOverflows", {"DRD=1e309"}, "", "vlhost: DRD=1e309: the blur radius must be a number from 0 to 6"},
    {"radiusNaN", {"DRD=nan"}, "", "vlhost: DRD=nan: the blur radius must be a number from 0 to 6"},
    {"radiusNegative", {"DRD=-3"}, "", "vlhost: DRD=-3: the blur radius must be a number from 0 to 6"},
    {"radiusTooLarge", {"DRD=100"}, "", "vlhost: DRD=100: the blur radius must be a number from 0 to 6"},
    {"radiusNotANumber", {"DRD=3px"}, "", "vlhost: DRD=3px: the blur radius must be a number from 0 to 6"},
    {"radiusEmpty", {"DRD="}, "", "vlhost: DRD=: the blur radius must be a number from 0 to 6"},
    {"angleTooLarge", {"DDR=1000"}, "", "vlhost: DDR=1000: the motion angle must be a number from 0 to 180"},
    {"suppressTooLarge",
     {"DLM=1.5"},
     "",
     "vlhost: DLM=1.5: the suppress artifacts value must be a number from 0 to 1"},
    {"sharpnessNaN", {"PSP=nan"}, "", "vlhost: PSP=nan: the sharpness must be a number from 0 to 1"},
    {"sharpRadiusTooSmall",
     {"PRD_=0.5"},
     "",
     "vlhost: PRD_=0.5: the sharpness radius must be a number from 0.6 to 2"},
    {"microContrastNegative",
     {"PDT=-0.1"},
     "",
     "vlhost: PDT=-0.1: the micro contrast must be a number from 0 to 1"},
    {"misspeltKey",
     {"DRR=3"},
     "",
     "vlhost: DRR=3: unknown key DRR; the keys are DBT, DRD, DDR, DLM, PSP, PRD and PDT (see vlhost --help)"},
    {"lowerCaseKey",
     {"drd=3"},
     "",
     "vlhost: drd=3: unknown key drd; the keys are DBT, DRD, DDR, DLM, PSP, PRD and PDT (see vlhost --help)"},
    {"unknownKey",
     {"DRD=2", "XYZ=1"},
     "",
     "vlhost: XYZ=1: unknown key XYZ; the keys are DBT, DRD, DDR, DLM, PSP, PRD and PDT (see vlhost --help)"},
    {"descriptorOutOfRange",
     {},
     "DRD_ doub 2.5\nDRD_ doub 6.5\n",
     "vlhost: @ line 2: DRD_ doub 6.5: the blur radius must be a number from 0 to 6"},
    {"descriptorBlurTypeNotLong",
     {},
     "# recorded\n\nDBT_ doub 1\n",
     "vlhost: @ line 3: DBT_ doub 1: the blur type must be 0, 1, 2 or 3 (a long value)"},
    {"descriptorNaN",
     {},
     "PSP_ doub nan\n",
     "vlhost: @: descriptor line 1 (\"PSP_ doub nan\"): bad number\nTry 'vlhost --help'."},
    // One number grammar for --set and descriptor files: decimal only, and
    // a value too close to 0 for a double is refused, not read as 0.
    {"radiusHex", {"DRD=0x3"}, "", "vlhost: DRD=0x3: the blur radius must be a number from 0 to 6"},
    {"blurTypeHex", {"DBT=0x1"}, "", "vlhost: DBT=0x1: the blur type must be 0, 1, 2 or 3"},
    {"blurTypeExponent", {"DBT=1e0"}, "", "vlhost: DBT=1e0: the blur type must be 0, 1, 2 or 3"},
    {"radiusUnderflows",
     {"DRD=1e-400"},
     "",
     "vlhost: DRD=1e-400: the blur radius must be a number from 0 to 6 (too close to 0 for a double to hold: "
     "it underflows)"},
    {"angleSubnormal",
     {"DDR=1e-310"},
     "",
     "vlhost: DDR=1e-310: the motion angle must be a number from 0 to 180 (too close to 0 for a double to "
     "hold: it underflows)"},
    {"radiusBlankInside", {"DRD=3 4"}, "", "vlhost: DRD=3 4: the blur radius must be a number from 0 to 6"},
    {"radiusExponentWithoutDigits",
     {"DRD=2e"},
     "",
     "vlhost: DRD=2e: the blur radius must be a number from 0 to 6"},
    {"descriptorExponentWithoutDigits",
     {},
     "DRD_ doub 2e-\n",
     "vlhost: @: descriptor line 1 (\"DRD_ doub 2e-\"): bad number\nTry 'vlhost --help'."},
    {"descriptorOutOfRangeAmongBlanks",
     {},
     "DRD_ doub 2.5\r\n  # recorded\r\n \r\n\tDRD_  doub\t6.5\r\n",
     "vlhost: @ line 4: \\tDRD_  doub\\t6.5: the blur radius must be a number from 0 to 6"},
    {"descriptorHex",
     {},
     "DRD_ doub 0x3\n",
     "vlhost: @: descriptor line 1 (\"DRD_ doub 0x3\"): bad number\nTry 'vlhost --help'."},
    {"descriptorUnderflows",
     {},
     "DRD_ doub 1e-400\n",
     "vlhost: @: descriptor line 1 (\"DRD_ doub 1e-400\"): bad number (too close to 0 for a double to hold: "
     "it underflows)\nTry 'vlhost --help'."},
    {"descriptorBlurTypeHex",
     {},
     "DBT_ long 0x1\n",
     "vlhost: @: descriptor line 1 (\"DBT_ long 0x1\"): bad integer\nTry 'vlhost --help'."},
    // The value in the message has the digits that show why it is refused.
    {"estimateRadiusJustBelowItsStep",
     {"DBT=3", "DRD=0.5999995"},
     "",
     "vlhost: blur type 3 needs a blur radius of at least 0.6 (DRD is 0.5999995): the blur is estimated with "
     "a kernel of 2 x int(DRD x 10 / 6) + 1 pixels, and below 0.6 there is none (see \"Blur type 3\" in "
     "vlhost --help)"},
    {"descriptorUnknownKey",
     {},
     "DRD_ doub 2\nXYZ_ long 1\n",
     "vlhost: @ line 2: XYZ_ long 1: unknown key XYZ_; the keys are DBT, DRD, DDR, DLM, PSP, PRD and PDT "
     "(see "
     "vlhost --help)"},
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class RefusedValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(RefusedValues, EndTheRunBeforeTheFilterWithOneLine) {
  const ValueCase& c = GetParam();
  Sandbox box;
  box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
  saveImage(box.path(inName()), makeImage(7, 4, false));
  std::vector<std::string> args = {"--no-dialog"};
  std::string expected = c.line;
  if (!c.descriptor.empty()) {
    std::ofstream(box.path("values.txt")) << c.descriptor;
    args.insert(args.end(), {"--descriptor", box.path("values.txt")});
    expected.replace(expected.find('@'), 1, box.path("values.txt"));
  }
  for (const std::string& s : c.sets) args.insert(args.end(), {"--set", s});
  args.insert(args.end(), {box.path(inName()), box.path(std::string("out") + imageExt())});
  const ProcessResult r = runVlhost(box, args);
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(r.err, expected + "\n");
  EXPECT_FALSE(editorRan(box));
  EXPECT_EQ(box.trace().find("VA-DoStart()"), std::string::npos) << "the plug-in was called";
  EXPECT_EQ(access(box.path(std::string("out") + imageExt()).c_str(), F_OK), -1) << "OUTPUT was written";
}

INSTANTIATE_TEST_SUITE_P(Vlhost, RefusedValues, ::testing::ValuesIn(kRefusedValues),
                         [](const ::testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

std::string numberText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.12g", v);
  return buf;
}

// A key's range as the editor's limits give it, and what vlhost says of it.
struct KeyLimits {
  const char* name;  // the key's short form
  const char* what;
  double lo, hi;
};

using Limits = VlParamLimits;
const KeyLimits kKeyLimits[] = {
    {"DRD", "blur radius", Limits::kRadiusMin, Limits::kRadiusMax},
    {"DDR", "motion angle", Limits::kAngleMin, Limits::kAngleMax},
    {"DLM", "suppress artifacts", Limits::kUnitMin, Limits::kUnitMax},
    {"PSP", "sharpness", Limits::kUnitMin, Limits::kUnitMax},
    {"PRD", "sharpness radius", Limits::kSharpRadiusMin, Limits::kSharpRadiusMax},
    {"PDT", "micro contrast", Limits::kUnitMin, Limits::kUnitMax},
};

// The values just past each end of every range, from the editor's limits:
// a check that is only a little too wide lets one of them through.
std::vector<ValueCase> pastTheEnds() {
  std::vector<ValueCase> cases;
  const std::string dbtLine = ": the blur type must be 0, 1, 2 or 3";
  for (const int v : {Limits::kBlurTypeMin - 1, Limits::kBlurTypeMax + 1}) {
    const std::string set = "DBT=" + std::to_string(v);
    cases.push_back({v < Limits::kBlurTypeMin ? "DBTjustBelow" : "DBTjustAbove", {set}, "", "vlhost: " + set + dbtLine});
  }
  constexpr double kStep = 1e-9;
  for (const KeyLimits& k : kKeyLimits) {
    const std::string what = std::string(k.what) == "suppress artifacts" ? "suppress artifacts value" : k.what;
    const std::string range = ": the " + what + " must be a number from " + numberText(k.lo) + " to " + numberText(k.hi);
    for (const bool below : {true, false}) {
      const std::string set = std::string(k.name) + "=" + numberText(below ? k.lo - kStep : k.hi + kStep);
      cases.push_back({std::string(k.name) + (below ? "justBelow" : "justAbove"), {set}, "", "vlhost: " + set + range});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(PastTheEnds, RefusedValues, ::testing::ValuesIn(pastTheEnds()),
                         [](const ::testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

// The ends of every range are accepted and reach the editor unchanged.
TEST(VlhostValues, RangeEndsReachTheEditor) {
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    std::string initial;  // what the editor received
  };
  const Case cases[] = {
      {"upper ends", {"DBT=3", "DRD=6", "DDR=180", "DLM=1", "PSP=1", "PRD=2", "PDT=1"}, "3 6 180 1 1 2 1"},
      {"lower ends",
       {"DBT_=0", "DRD_=0", "DDR_=0", "DLM_=0", "PSP_=0", "PRD_=0.6", "PDT_=0"},
       "0 0 0 0 0 0.59999999999999998 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
    // Large enough for the blur estimation of blur type 3 at radius 6.
    const int side = vlEstimateMinSide(vlEstimateStep(Limits::kRadiusMax));
    saveImage(box.path(inName()), makeImage(side, side, false));
    std::vector<std::string> args = {"--no-dialog"};
    for (const std::string& s : c.sets) args.insert(args.end(), {"--set", s});
    args.insert(args.end(), {box.path(inName()), box.path(std::string("out") + imageExt())});
    const ProcessResult r = runVlhost(box, args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readDump(box.path("dump.txt"))["initial"], c.initial);
  }
}

// Blanks around a number are ignored alike on both sides, in --set values
// and in descriptor files.
TEST(VlhostValues, BlanksAroundANumberAreIgnored) {
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    std::string descriptor;
    std::string initial;  // what the editor received
  };
  const Case cases[] = {
      {"blank before", {"DBT= 1", "DRD= 3"}, "", "1 3 0 0.20000000000000001 0 0.80000000000000004 0"},
      {"blank after", {"DBT=1 ", "DRD=3 "}, "", "1 3 0 0.20000000000000001 0 0.80000000000000004 0"},
      {"tabs", {"DBT=\t1\t", "DRD=\t3\t"}, "", "1 3 0 0.20000000000000001 0 0.80000000000000004 0"},
      {"descriptor",
       {},
       "DBT_ long  1 \nDRD_ doub 3\t\n",
       "1 3 0 0.20000000000000001 0 0.80000000000000004 0"},
      // Between and around all the fields of a descriptor line alike.
      {"descriptor tab before the value",
       {},
       "DBT_ long\t1\nDRD_ doub\t3\n",
       "1 3 0 0.20000000000000001 0 0.80000000000000004 0"},
      {"descriptor blanks after the key",
       {},
       "DBT_  long 1\nDRD_\t\tdoub 3\n",
       "1 3 0 0.20000000000000001 0 0.80000000000000004 0"},
      {"descriptor leading blanks",
       {},
       " DBT_ long 1\n\t  DRD_ doub 3\n",
       "1 3 0 0.20000000000000001 0 0.80000000000000004 0"},
      {"descriptor CRLF line ends",
       {},
       "# recorded\r\n\r\n  \r\n  # indented\r\nDBT_ long 1\r\nDRD_ doub 3\r\n",
       "1 3 0 0.20000000000000001 0 0.80000000000000004 0"},
      // As a Windows text editor saves the file.
      {"descriptor starting with a UTF-8 byte-order mark",
       {},
       "\xEF\xBB\xBF"
       "DBT_ long 1\r\nDRD_ doub 3\r\n",
       "1 3 0 0.20000000000000001 0 0.80000000000000004 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
    saveImage(box.path(inName()), makeImage(7, 4, false));
    std::vector<std::string> args = {"--no-dialog"};
    if (!c.descriptor.empty()) {
      std::ofstream(box.path("values.txt")) << c.descriptor;
      args.insert(args.end(), {"--descriptor", box.path("values.txt")});
    }
    for (const std::string& s : c.sets) args.insert(args.end(), {"--set", s});
    args.insert(args.end(), {box.path(inName()), box.path(std::string("out") + imageExt())});
    const ProcessResult r = runVlhost(box, args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readDump(box.path("dump.txt"))["initial"], c.initial);
  }
}

// ---- OUTPUT ----

// OUTPUT naming INPUT in any spelling, or leading to it, is refused before
// the filter runs, and the photograph stays as it was. Each case has an
// input of its own: the stand-in inverts, so a second overwrite would undo
// the first.
TEST(VlhostOutput, TheInputIsNeverOverwritten) {
  struct Case {
    const char* name;
    std::string output;  // the child runs in the sandbox folder {dir}, named {name}
    bool throughLink;
  };
  const Case cases[] = {
      {"same name", inName(), false},
      {"dot slash", "./" + inName(), false},
      {"through the parent folder", "../{name}/" + inName(), false},
      {"absolute", "{dir}/" + inName(), false},
      {"symbolic link to INPUT", std::string("link") + imageExt(), true},
      {"hard link to INPUT", std::string("hard") + imageExt(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
    saveImage(box.path(inName()), makeImage(7, 4, false));
    const uint64_t before = fileHash(box.path(inName()));
    ASSERT_EQ(symlink(inName().c_str(), box.path(std::string("link") + imageExt()).c_str()), 0);
    ASSERT_EQ(link(box.path(inName()).c_str(), box.path(std::string("hard") + imageExt()).c_str()), 0);
    std::string output = c.output;
    if (output.find("{name}") != std::string::npos)
      output.replace(output.find("{name}"), 6, box.dir().substr(box.dir().rfind('/') + 1));
    if (output.find("{dir}") != std::string::npos) output.replace(output.find("{dir}"), 5, box.dir());
    const ProcessResult r = runVlhost(box, {"--no-dialog", "--set", "DBT=1", inName(), output});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.err, "vlhost: OUTPUT " + output + " is the same file as INPUT " + inName() +
                         (c.throughLink ? " (OUTPUT is a symbolic link to it)" : "") +
                         "; INPUT is only read and never overwritten: name another OUTPUT\n");
    EXPECT_FALSE(editorRan(box));
    EXPECT_EQ(fileHash(box.path(inName())), before) << "INPUT was changed";
    struct stat st;
    ASSERT_EQ(lstat(box.path(std::string("link") + imageExt()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

// An OUTPUT that is a symbolic link is written through: the file it leads to
// gets the result and the link stays. A link that leads nowhere is refused
// before the filter runs.
TEST(VlhostOutput, SymbolicLinkIsWrittenThrough) {
  Sandbox box;
  box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
  const TestImage in = makeImage(7, 4, false);
  saveImage(box.path(inName()), in);
  ASSERT_EQ(mkdir(box.path("results").c_str(), 0700), 0);
  const std::string target = box.path(std::string("results/target") + imageExt());
  saveImage(target, makeImage(3, 3, false, 9));  // an older result
  const std::string out = std::string("out") + imageExt();
  ASSERT_EQ(symlink(target.c_str(), box.path(out).c_str()), 0);

  ProcessResult r = runVlhost(box, {"--no-dialog", inName(), out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  struct stat st;
  ASSERT_EQ(lstat(box.path(out).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  char dest[PATH_MAX] = {};
  ASSERT_GT(readlink(box.path(out).c_str(), dest, sizeof dest - 1), 0);
  EXPECT_EQ(std::string(dest), target);
  const TestImage written = loadImage(target);
  EXPECT_EQ(written.v, inverted(in, 0, 0, in.width, in.height).v);

  const std::string dangling = std::string("dangling") + imageExt();
  ASSERT_EQ(
      symlink(box.path(std::string("results/missing") + imageExt()).c_str(), box.path(dangling).c_str()), 0);
  unlink(box.path("dump.txt").c_str());
  r = runVlhost(box, {"--no-dialog", inName(), dangling});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(r.err, "vlhost: cannot write " + dangling +
                       ": it is a symbolic link that leads to no file (No such file or directory)\n");
  EXPECT_FALSE(editorRan(box));
}

// The new file takes the permission bits (never set-user-ID, set-group-ID
// or sticky) of the file it replaces, whoever owned it: another user's
// private file stays private. A new file gets 0666 less the umask. vlhost
// runs as root where another user's file is made: it keeps that file's
// owner and group, also in a folder whose set-group-ID bit gives new files
// another group.
struct ModeCase {
  const char* name;
  bool exists;
  mode_t oldMode;
  bool otherUser;  // the old file belongs to kOtherUser (needs root to set up)
  mode_t expected;
  bool setGroupIdFolder = false;  // OUTPUT's folder: kOtherUser's group, set-group-ID (needs root)
};

// umask 027 in the test: a new file gets 0640.
const ModeCase kModeCases[] = {
    {"newFile", false, 0, false, 0640},
    {"ownFileKeepsItsBits", true, 0604, false, 0604},
    {"ownFile0600", true, 0600, false, 0600},
    {"ownFile0660", true, 0660, false, 0660},
    {"ownFileLosesSetIdAndStickyBits", true, 07777, false, 0777},
    {"otherUsersPrivateFile", true, 0600, true, 0600},
    {"otherUsersWorldWritableFile", true, 0666, true, 0666},
    {"otherUsersSetIdFile", true, 06755, true, 0755},
    {"ownFileKeepsItsGroupInASetGroupIdFolder", true, 0640, false, 0640, true},
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class VlhostOutputMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(VlhostOutputMode, ModeOfTheWrittenFile) {
  const ModeCase& c = GetParam();
  if (c.otherUser && geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  struct UmaskSet {
    mode_t old;
    ~UmaskSet() { umask(old); }
  } umaskSet{umask(027)};
  if (c.setGroupIdFolder && geteuid() != 0) GTEST_SKIP() << "a folder of another group needs root";
  Sandbox box;
  saveImage(box.path(inName()), makeImage(7, 4, false));
  if (c.setGroupIdFolder) {
    ASSERT_EQ(mkdir(box.path("theirs").c_str(), 0755), 0);
    ASSERT_EQ(chown(box.path("theirs").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod(box.path("theirs").c_str(), 02777), 0);
  }
  const std::string out = box.path(std::string(c.setGroupIdFolder ? "theirs/out" : "out") + imageExt());
  gid_t group = getegid();
  if (c.exists) {
    saveImage(out, makeImage(3, 3, false, 5));
    if (c.otherUser) {
      ASSERT_EQ(chown(out.c_str(), kOtherUser, kOtherUser), 0);
    } else if (c.setGroupIdFolder) {
      ASSERT_EQ(chown(out.c_str(), geteuid(), getegid()), 0);
    }
    ASSERT_EQ(chmod(out.c_str(), c.oldMode), 0);
    struct stat old;
    ASSERT_EQ(stat(out.c_str(), &old), 0);
    group = old.st_gid;
  }
  const ProcessResult r = runVlhost(box, {"--no-dialog", box.path(inName()), out});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << (st.st_mode & 07777);
  EXPECT_EQ(st.st_uid, c.otherUser ? kOtherUser : geteuid());
  EXPECT_EQ(st.st_gid, group);
}

INSTANTIATE_TEST_SUITE_P(VlhostOutput, VlhostOutputMode, ::testing::ValuesIn(kModeCases),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

// The result is first written under a temporary name 8 bytes longer than
// OUTPUT's: the longest name the folder can take for that is written, one
// byte more is refused before the filter runs.
TEST(VlhostOutput, NameLengthIsCheckedBeforeTheFilter) {
  Sandbox box;
  box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
  saveImage(box.path(inName()), makeImage(7, 4, false));
  const long nameMax = pathconf(box.dir().c_str(), _PC_NAME_MAX);
  ASSERT_GT(nameMax, 16);
  const std::string ext = imageExt();
  const std::string longest = std::string(size_t(nameMax - 8) - ext.size(), 'n') + ext;
  const std::string tooLong = "m" + longest;

  ProcessResult r = runVlhost(box, {"--no-dialog", box.path(inName()), box.path(longest)});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(access(box.path(longest).c_str(), F_OK), 0);

  unlink(box.path("dump.txt").c_str());
  r = runVlhost(box, {"--no-dialog", box.path(inName()), box.path(tooLong)});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  const std::string n = std::to_string(nameMax);
  EXPECT_EQ(r.err,
            "vlhost: cannot write " + box.path(tooLong) + ": its name has " + std::to_string(nameMax - 7) +
                " bytes; the result is first written under a temporary name 8 bytes longer, so in this "
                "folder (names of up to " +
                n + " bytes) OUTPUT's name may have at most " + std::to_string(nameMax - 8) + " bytes\n");
  EXPECT_FALSE(editorRan(box));
}

// Another user's file in a folder with the sticky bit (as /tmp) cannot be
// replaced: refused before the filter runs, the file unchanged. The user's
// own file in the same folder is replaced. vlhost runs as a second user
// (kOtherUser) for this, from copies in the sandbox.
TEST(VlhostOutput, AnotherUsersFileInAStickyFolderIsRefusedEarly) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "running vlhost as a second user needs root";
  }
  const std::string missing = programMissing("/usr/bin/setpriv", "util-linux");
  if (!missing.empty()) GTEST_FAIL() << missing;
#ifdef VL_TEST_EMULATOR
  GTEST_SKIP() << "setpriv cannot start vlhost through the emulator";
#endif
  Sandbox box;
  const ProgramCopies copies = copyProgramsForOtherUser(box);
  ASSERT_EQ(mkdir(box.path("shared").c_str(), 0777), 0);
  ASSERT_EQ(chmod(box.path("shared").c_str(), 01777), 0);
  ASSERT_EQ(mkdir(box.path("tmp2").c_str(), 0700), 0);
  ASSERT_EQ(chown(box.path("tmp2").c_str(), kOtherUser, kOtherUser), 0);
  box.set("TMP", box.path("tmp2"));
  box.unset("VLTRACE");
  saveImage(box.path(inName()), makeImage(7, 4, false));
  ASSERT_EQ(chmod(box.path(inName()).c_str(), 0644), 0);
  const std::string rootsFile = box.path(std::string("shared/root") + imageExt());
  const std::string ownFile = box.path(std::string("shared/own") + imageExt());
  saveImage(rootsFile, makeImage(3, 3, false, 5));
  saveImage(ownFile, makeImage(3, 3, false, 6));
  ASSERT_EQ(chmod(rootsFile.c_str(), 0666), 0);
  ASSERT_EQ(chown(ownFile.c_str(), kOtherUser, kOtherUser), 0);
  const std::string before = readText(rootsFile);
  auto asNobody = [&](const std::string& out) {
    return box.run(
        asOtherUser({copies.vlhost, "--plugin", copies.plugin, "--no-dialog", box.path(inName()), out}));
  };

  ProcessResult r = asNobody(rootsFile);
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(r.err, "vlhost: cannot write " + rootsFile + ": it belongs to another user, and in the folder " +
                       box.path("shared") + " (sticky, as /tmp) only a file's owner may replace it\n");
  EXPECT_TRUE(readText(rootsFile) == before) << "the other user's file was changed";

  r = asNobody(ownFile);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(ownFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUser);
  EXPECT_EQ(loadImage(ownFile).width, 7);
}

// ---- bad input and options ----

// "--" ends the options: file names that start with a dash.
TEST(VlhostOptions, DoubleDashEndsTheOptions) {
  Sandbox box;
  const TestImage in = makeImage(7, 4, false);
  saveImage(box.path("-in" + std::string(imageExt())), in);
  const std::string out = "-out" + std::string(imageExt());
  const ProcessResult r = runVlhost(box, {"--no-dialog", "--", "-in" + std::string(imageExt()), out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(loadImage(box.path(out)).v, inverted(in, 0, 0, in.width, in.height).v);
}

// A filter rectangle that is not inside the image or holds no pixel of it
// is a usage error that names the image's size; the filter never runs.
TEST(VlhostOptions, RectangleOutsideTheImageIsAUsageError) {
  struct Case {
    const char* rect;
    int exitCode;
  };
  const Case cases[] = {
      {"0,0,0,0", 2},  {"10,10,5,5", 2}, {"0,0,18,5", 2},         {"0,0,17,6", 2}, {"-1,0,3,3", 2},
      {"0,-1,3,3", 2}, {"3,0,3,5", 2},   {"0,0,4294967313,5", 2}, {"0,0,17,5", 0}, {"16,4,17,5", 0},
  };
  Sandbox box;
  box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
  saveImage(box.path(inName()), makeImage(17, 5, false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rect);
    unlink(box.path("dump.txt").c_str());
    const ProcessResult r =
        runVlhost(box, {"--no-dialog", "--rect", c.rect, inName(), std::string("out") + imageExt()});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(editorRan(box), c.exitCode == 0);
    if (c.exitCode == 2) {
      EXPECT_EQ(r.err,
                std::string("vlhost: --rect ") + c.rect +
                    ": the rectangle must lie inside the 17 x 5 image and hold at least one pixel: 0 <= L < "
                    "R <= 17 and 0 <= T < B <= 5\nTry 'vlhost --help'.\n");
    }
  }
}

// --mode sets the depth the host holds the image at: a file of the other
// depth is converted to it and back, as an image editor converts a
// document, so the rows the plug-in copies (6 bytes a pixel under RGB48, 3
// under RGB and bitmap) always fit the host's buffer. The stand-in inverts
// the pixels: the output is the input inverted, exactly for an 8-bit file
// held at 16 bits, within half an 8-bit level for a 16-bit file held at 8.
// (An 8-bit file under RGB48 once had 6-byte pixels copied into its 3-byte
// rows, a heap overrun the sanitizer build reports; a 16-bit file under
// RGB came back as garbage.)
struct DepthModeCase {
  const char* name;
  int width, height;
  bool sixteen;
  const char* mode;
  int tolerance;  // in the file's sample values
};

const DepthModeCase kDepthModes[] = {
    {"eightBitUnderRGB48", 3000, 1000, false, "11", 0},
    {"eightBitUnderRGB48Narrow", 16384, 4, false, "11", 0},
    {"sixteenBitUnderRGB", 300, 100, true, "3", 65},
    {"sixteenBitUnderBitmap", 300, 100, true, "0", 65},
    {"eightBitUnderItsOwnMode", 300, 100, false, "3", 0},
};

void PrintTo(const DepthModeCase& c, std::ostream* os) { *os << c.name; }

class VlhostDepthMode : public ::testing::TestWithParam<DepthModeCase> {};

TEST_P(VlhostDepthMode, HostBufferFollowsTheReportedMode) {
  const DepthModeCase& c = GetParam();
  Sandbox box;
  box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
  const TestImage in = makeImage(c.width, c.height, c.sixteen);
  saveImage(box.path(inName()), in);
  const std::string out = box.path(std::string("out") + imageExt());
  const ProcessResult r = runVlhost(box, {"--no-dialog", "--mode", c.mode, box.path(inName()), out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(readDump(box.path("dump.txt"))["depthCode"], std::string(c.mode) == "11" ? "2" : "1");
  const TestImage got = loadImage(out), want = inverted(in, 0, 0, in.width, in.height);
  ASSERT_EQ(got.width, in.width);
  ASSERT_EQ(got.sixteen, in.sixteen);
  int worst = 0;
  for (size_t i = 0; i < want.v.size(); ++i)
    worst = std::max(worst, std::abs(int(got.v[i]) - int(want.v[i])));
  EXPECT_LE(worst, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(VlhostOptions, VlhostDepthMode, ::testing::ValuesIn(kDepthModes),
                         [](const ::testing::TestParamInfo<DepthModeCase>& info) { return info.param.name; });

// Without 32-bit coordinates the filter record holds 16-bit rectangles,
// which reach column and row 32767 at most: an image (or --rect) past that
// is refused before the filter instead of being filtered in part. A
// rectangle within the reach is filtered on the wide image.
TEST(VlhostOptions, NoBigDocumentRefusesWhatItCannotReach) {
  Sandbox box;
  box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
  const TestImage wide = makeImage(32768, 2, false), tall = makeImage(2, 32768, false);
  saveImage(box.path(inName()), wide);
  saveImage(box.path(std::string("tall") + imageExt()), tall);
  const std::string out = std::string("out") + imageExt();
  const struct {
    bool tall;
    std::vector<std::string> rect;
    std::string err;
  } cases[] = {
      {false,
       {},
       "vlhost: --no-big-document: the image is 32768 x 2 pixels, and a host without 32-bit coordinates "
       "reaches only columns and rows 0 to 32766: the rest would stay unfiltered. Leave out "
       "--no-big-document, or filter a --rect that ends by column and row 32767\n"},
      {true,
       {},
       "vlhost: --no-big-document: the image is 2 x 32768 pixels, and a host without 32-bit coordinates "
       "reaches only columns and rows 0 to 32766: the rest would stay unfiltered. Leave out "
       "--no-big-document, or filter a --rect that ends by column and row 32767\n"},
      {false,
       {"--rect", "1,0,32768,2"},
       "vlhost: --no-big-document: --rect 1,0,32768,2 ends past column or row 32767, which a host without "
       "32-bit coordinates cannot reach. Leave out --no-big-document, or filter a --rect that ends by "
       "column and row 32767\n"},
      {false, {"--rect", "32000,0,32767,2"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    unlink(box.path("dump.txt").c_str());
    std::vector<std::string> args = {"--no-dialog", "--no-big-document"};
    args.insert(args.end(), c.rect.begin(), c.rect.end());
    args.insert(args.end(), {c.tall ? std::string("tall") + imageExt() : inName(), out});
    const ProcessResult r = runVlhost(box, args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitCode, c.err.empty() ? 0 : 2);
    EXPECT_EQ(editorRan(box), c.err.empty());
    if (c.err.empty()) {
      EXPECT_EQ(loadImage(box.path(out)).v, inverted(wide, 32000, 0, 32767, 2).v);
    }
  }
}

#ifndef VL_TEST_PPM
// A truncated PNG: the decoder's reason is printed once, in vlhost's line
// that names the file.
TEST(VlhostOptions, TruncatedImageIsReportedOnce) {
  Sandbox box;
  saveImage(box.path("whole.png"), makeImage(64, 48, false));
  const std::string whole = readText(box.path("whole.png"));
  std::ofstream(box.path("cut.png"), std::ios::binary) << whole.substr(0, whole.size() / 2);
  const ProcessResult r = runVlhost(box, {"--no-dialog", box.path("cut.png"), box.path("out.png")});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  const std::string start = "vlhost: Cannot load image file \"" + box.path("cut.png") + "\": ";
  EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.out, "");
}
#endif

// --help says what is accepted for each key, with the editor's limits, and
// how the blur radius sets the kernel an Unknown/Estimate run estimates.
TEST(VlhostOptions, HelpListsTheRanges) {
  Sandbox box;
  const ProcessResult r = box.run({vlhostPath(), "--help"});
  ASSERT_EQ(r.exitCode, 0);
  std::vector<std::string> texts = {"DBT  blur type: " + std::to_string(Limits::kBlurTypeMin) + ", 1, 2 or " +
                                        std::to_string(Limits::kBlurTypeMax),
                                    "2 x int(DRD x 10 / 6) + 1", "--  "};
  for (const KeyLimits& k : kKeyLimits)
    texts.push_back(std::string(k.name) + "  " + k.what + ": " + numberText(k.lo) + " to " + numberText(k.hi));
  for (const std::string& text : texts) EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace vltest
