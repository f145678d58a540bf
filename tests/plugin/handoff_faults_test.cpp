// Hand-off faults along the whole road (vlhost -> plug-in -> stand-in
// editor): a segment folder on a file system too small for the image or
// that cannot be used at all, and two runs of one user at once, which share
// the fixed segment names.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "../common/testtools.h"
#include "rig.h"

namespace vltest {
namespace {

constexpr const char* kGeneric = "Cannot Proceed: Error: please report this error to Vemor Labs.";
constexpr const char* kNoSpace = "Cannot Proceed: Error: not enough space for the image in TMP.";
constexpr const char* kWaitingLine = "\nVA-DoStart() - waiting for another run\n";

constexpr const char* kWaitingMessage =
    "vlhost: waiting for another run of the filter to end (Ctrl-C cancels)\n";


size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

void touch(const std::string& path) { std::ofstream(path).put('\n'); }
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::vector<std::string> listFolder(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// Polls cond every 5 ms for up to 20 s (a loaded machine starts programs
// slowly); false when it never held.
bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 4000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// One image in its sandbox: input file, output file.
struct Job {
  TestImage input;
  std::string in, out;
};

Job jobFor(const Sandbox& box, const TestImage& image) {
  Job j;
  j.input = image;
  j.in = box.path(std::string("in") + imageExt());
  j.out = box.path(std::string("out") + imageExt());
  saveImage(j.in, j.input);
  return j;
}

Job makeJob(const Sandbox& box, int width, int height, bool sixteen, unsigned seed) {
  return jobFor(box, makeImage(width, height, sixteen, seed));
}

std::vector<std::string> hostArgs(const Job& j) {
  return {vlhostPath(), "--plugin", pluginPath(), "--write-always", j.in, j.out};
}

// ---- a segment folder without room for the image ----

// Runs argv with an 8 MB tmpfs mounted over the sandbox's TMP in a private
// mount namespace (the mount is gone with the run); the names left in the
// segment folder are written to box.path("left.txt"). Empty when this
// machine lets no test mount a file system, or when it should and cannot:
// then `failure` says why (no unshare; root in a mount namespace of its
// own, as on the CI machines, refused the mount).
std::vector<std::string> inSmallTmp(const Sandbox& box, const std::vector<std::string>& argv,
                                    std::string* failure) {
#ifdef VL_TEST_EMULATOR
  // The rig runs argv[0] through the emulator, which cannot run the
  // namespace helper.
  (void)box;
  (void)argv;
  (void)failure;
  return {};
#else
  const char* unshare = "/usr/bin/unshare";
  *failure = programMissing(unshare, "util-linux");
  if (!failure->empty()) return {};
  std::vector<std::string> cmd = {unshare};
  // As root a mount namespace is enough; otherwise a user namespace maps us
  // to root inside it. unshare makes the new namespace's mounts private.
  if (geteuid() != 0) cmd.insert(cmd.end(), {"-U", "-r"});
  cmd.insert(cmd.end(), {"-m", "/bin/sh", "-c",
                         "mount -t tmpfs -o size=8m vltest \"$TMP\" || exit 97\n"
                         "\"$@\"; rc=$?\n"
                         "ls -A \"$TMP/boost_interprocess_vltester/Vemor_IPC\" > \"$0\"\n"
                         "exit $rc",
                         box.path("left.txt")});
  const ProcessResult probe = box.run(cmd);
  if (probe.exitCode != 0) {
    // Without root the system's policy may refuse the user namespace or
    // the mount in it; root that got its namespace (unshare ran the shell,
    // which exits with 97) must be able to mount.
    if (geteuid() == 0 && probe.exitCode == 97)
      *failure = "root could not mount a tmpfs in a mount namespace of its own: " + probe.err;
    return {};
  }
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
#endif
}

struct SpaceCase {
  const char* name;
  int width, height;  // 8-bit: the image segment takes about width * height * 3 bytes
  bool fits;
};

// 40 x 30 needs a few kilobytes; 2000 x 2000 needs 12 MB of the 8 MB.
const SpaceCase kSpaceCases[] = {{"fits", 40, 30, true}, {"tooBig", 2000, 2000, false}};

TEST(HandoffFaults, SegmentFolderWithoutRoomForTheImage) {
  for (const SpaceCase& c : kSpaceCases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const Job job = makeJob(box, c.width, c.height, false, 3);
    std::string failure;
    const std::vector<std::string> cmd = inSmallTmp(box, hostArgs(job), &failure);
    if (!failure.empty()) GTEST_FAIL() << failure;
    if (cmd.empty())
      GTEST_SKIP() << "this machine lets the test mount no file system (not root, and no user namespace "
                      "allowed; or the run is emulated)";
    const ProcessResult r = box.run(cmd, 60);
    // Before the space was reserved at creation, the first write into the
    // image segment ended the host with SIGBUS.
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_FALSE(r.leftovers);
    EXPECT_EQ(readText(box.path("left.txt")), "") << "files left in the segment folder";
    const TestImage out = loadImage(job.out);
    if (c.fits) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(out.v, inverted(job.input, 0, 0, c.width, c.height).v);
      EXPECT_TRUE(boxLines(r.err).empty()) << r.err;
    } else {
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_EQ(out.v, job.input.v);  // the host's image is untouched
      EXPECT_EQ(boxLines(r.err), (std::vector<std::string>{kNoSpace, kGeneric})) << r.err;
      const std::string trace = box.trace();
      EXPECT_NE(trace.find("\nVA-createSharedMem(), exception - CVLIPC_MEMALLOC_FAILURE\n"),
                std::string::npos)
          << trace;
      EXPECT_NE(trace.find("\nVA-DoStart(), exception - -1000\n"), std::string::npos) << trace;
    }
  }
}

// ---- a segment folder that cannot be used ----

struct FolderCase {
  const char* name;
  enum Setup {
    TmpMissing,          // TMP names no folder
    TmpRelativeMissing,  // the same, given relative to the working folder
    TmpNotAFolder,       // TMP names a plain file
    TmpNotWritable,      // TMP is another user's folder (vlhost runs as nobody)
    BaseOfOtherUser,     // the per-user folder was made by another user
    BaseIsAFile,         // a plain file stands in its place
  } setup;
  const char* tmp;     // TMP, relative to the sandbox
  const char* reason;  // shown under the box; {base} is the per-user folder
};

const FolderCase kFolderCases[] = {
    {"tmpMissing", FolderCase::TmpMissing, "missing",
     "cannot create the shared memory folder {base} (No such file or directory)"},
    {"tmpRelativeMissing", FolderCase::TmpRelativeMissing, "missing",
     "cannot create the shared memory folder {base} (No such file or directory)"},
    {"tmpNotAFolder", FolderCase::TmpNotAFolder, "afile",
     "cannot create the shared memory folder {base} (Not a directory)"},
    {"tmpNotWritable", FolderCase::TmpNotWritable, "tmp",
     "cannot create the shared memory folder {base} (Permission denied)"},
    {"baseOfOtherUser", FolderCase::BaseOfOtherUser, "tmp",
     "the shared memory folder {base} is not private to this user: it belongs to the user nobody"},
    {"baseIsAFile", FolderCase::BaseIsAFile, "tmp", "the shared memory folder {base} is not a folder"},
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class SegmentFolderProblems : public ::testing::TestWithParam<FolderCase> {};

// Every folder problem ends the run before the editor starts, with the
// folder named under the box and what to do; the image stays as it was and
// nothing is made in a folder that is not the user's own.
TEST_P(SegmentFolderProblems, ReasonUnderTheBox) {
  const FolderCase& c = GetParam();
  const bool otherUser = c.setup == FolderCase::TmpNotWritable || c.setup == FolderCase::BaseOfOtherUser;
  if (otherUser && geteuid() != 0) GTEST_SKIP() << "a folder or run of another user needs root";
#ifdef VL_TEST_EMULATOR
  if (c.setup == FolderCase::TmpNotWritable) GTEST_SKIP() << "setpriv cannot run the emulated vlhost";
#endif
  if (c.setup == FolderCase::TmpNotWritable) {
    const std::string missing = programMissing("/usr/bin/setpriv", "util-linux");
    if (!missing.empty()) GTEST_FAIL() << missing;
  }
  Sandbox box;
  const Job job = makeJob(box, 13, 4, false, 5);
  const std::string tmp = box.path(c.tmp);
  const std::string base = tmp + "/boost_interprocess_vltester";
  box.set("TMP", c.setup == FolderCase::TmpRelativeMissing ? std::string(c.tmp) : tmp);
  std::vector<std::string> argv = hostArgs(job);
  switch (c.setup) {
    case FolderCase::TmpNotAFolder:
      touch(tmp);
      break;
    case FolderCase::TmpNotWritable: {
      // vlhost runs as nobody from copies in the sandbox, which is opened to
      // it for reading; the output goes into a folder it may write. TMP
      // stays root's.
      const ProgramCopies copies = copyProgramsForOtherUser(box);
      ASSERT_EQ(mkdir(box.path("shared").c_str(), 0777), 0);
      ASSERT_EQ(chmod(box.path("shared").c_str(), 0777), 0);
      argv.front() = copies.vlhost;
      argv[2] = copies.plugin;
      argv.back() = box.path("shared/out") + imageExt();
      argv = asOtherUser(argv);
      break;
    }
    case FolderCase::BaseOfOtherUser:
      ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
      ASSERT_EQ(chown(base.c_str(), kOtherUser, kOtherUser), 0);
      break;
    case FolderCase::BaseIsAFile:
      touch(base);
      break;
    default:
      break;
  }
  const ProcessResult r = box.run(argv);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_FALSE(r.leftovers);
  std::string reason = c.reason;
  reason.replace(reason.find("{base}"), 6, base);
  EXPECT_EQ(boxLines(r.err), std::vector<std::string>{"Cannot Proceed: Error: C++ exception\nError: " +
                                                      reason + "; set TMP to a folder of your own."})
      << r.err;
  EXPECT_EQ(loadImage(argv.back()).v, job.input.v);
  if (c.setup == FolderCase::BaseOfOtherUser) {
    EXPECT_TRUE(listFolder(base).empty()) << "files made in another user's folder";
  }
  if (!otherUser) {
    EXPECT_NE(box.trace().find("\nVA-DoStart(), standard C/C++ exception - " + reason), std::string::npos)
        << box.trace();
  }
}

INSTANTIATE_TEST_SUITE_P(HandoffFaults, SegmentFolderProblems, ::testing::ValuesIn(kFolderCases),
                         [](const ::testing::TestParamInfo<FolderCase>& info) { return info.param.name; });

// A relative TMP is taken from vlhost's working folder; the editor, which
// starts in a folder of its own, finds the segments there too.
TEST(HandoffFaults, RelativeTmpReachesTheEditor) {
  Sandbox box;
  box.set("TMP", "tmp");  // the rig runs vlhost in the sandbox
  const Job job = makeJob(box, 11, 6, false, 9);
  const ProcessResult r = box.run(hostArgs(job));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(boxLines(r.err).empty()) << r.err;
  EXPECT_EQ(loadImage(job.out).v, inverted(job.input, 0, 0, job.input.width, job.input.height).v);
  EXPECT_TRUE(exists(box.segmentFolder()));
  EXPECT_TRUE(box.segmentFiles().empty());
}

// ---- two runs of one user at once ----

// Two sandboxes that share one TMP (and so one segment folder), each with
// its own image, registry, trace file and output.
struct TwoRuns {
  Sandbox a, b;
  Job ja, jb;
  TwoRuns() {
    b.set("TMP", a.path("tmp"));
    ja = makeJob(a, 17, 5, false, 11);
    jb = makeJob(b, 23, 7, true, 12);
  }
};

// What the run alone writes: its output file's bytes.
std::string aloneResult(const Job& job) {
  Sandbox box;
  const Job solo = jobFor(box, job.input);
  const ProcessResult r = box.run(hostArgs(solo));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return readText(solo.out);
}

enum class Overlap {
  Together,  // both started at the same moment
  // The first run's editor is held before it opens its segments while the
  // second run starts: the moment at which the second run used to remove
  // the first run's segments and the first editor then opened the second
  // run's.
  SecondStartsWhileFirstIsLive,
};

void PrintTo(Overlap o, std::ostream* os) {
  *os << (o == Overlap::Together ? "Together" : "SecondStartsWhileFirstIsLive");
}

class TwoRunsAtOnce : public ::testing::TestWithParam<Overlap> {};

TEST_P(TwoRunsAtOnce, BothSucceedEachWithItsOwnResult) {
  TwoRuns t;
  const std::string aloneA = aloneResult(t.ja), aloneB = aloneResult(t.jb);
  // Each result is the run alone's, byte for byte.
  const int rounds = GetParam() == Overlap::Together ? 3 : 1;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::remove(t.ja.out.c_str());
    std::remove(t.jb.out.c_str());
    std::unique_ptr<BackgroundRun> ra, rb;
    bool secondWaited = false;
    if (GetParam() == Overlap::Together) {
      ra = std::make_unique<BackgroundRun>(t.a, hostArgs(t.ja));
      rb = std::make_unique<BackgroundRun>(t.b, hostArgs(t.jb));
    } else {
      t.a.set("VL_STANDIN_HOLD", t.a.path("release"));
      ra = std::make_unique<BackgroundRun>(t.a, hostArgs(t.ja));
      EXPECT_TRUE(waitFor([&] { return exists(t.a.path("release.held")) || ra->done(); }));
      rb = std::make_unique<BackgroundRun>(t.b, hostArgs(t.jb));
      // The second run must wait for the first; release the first once it
      // does (or once the second has ended without waiting).
      waitFor([&] { return t.b.trace().find(kWaitingLine) != std::string::npos || rb->done(); });
      secondWaited = t.b.trace().find(kWaitingLine) != std::string::npos;
      touch(t.a.path("release"));
    }
    if (GetParam() == Overlap::SecondStartsWhileFirstIsLive) {
      EXPECT_TRUE(secondWaited) << t.b.trace();
    }
    for (BackgroundRun* run : {ra.get(), rb.get()}) {
      const ProcessResult& r = run->result();
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_FALSE(r.timedOut);
      EXPECT_FALSE(r.leftovers);
    }
    EXPECT_EQ(readText(t.ja.out), aloneA);
    EXPECT_EQ(readText(t.jb.out), aloneB);
    EXPECT_TRUE(t.a.segmentFiles().empty());
    EXPECT_EQ(readText(t.a.segmentFolder() + "/.vemorAculon_handoff.lock"), "") << "lock file left";
  }
}

INSTANTIATE_TEST_SUITE_P(HandoffFaults, TwoRunsAtOnce,
                         ::testing::Values(Overlap::Together, Overlap::SecondStartsWhileFirstIsLive),
                         [](const ::testing::TestParamInfo<Overlap>& info) {
                           return info.param == Overlap::Together ? "Together"
                                                                  : "SecondStartsWhileFirstIsLive";
                         });

// The files of the segment folder, each with its inode.
std::map<std::string, ino_t> segmentInodes(const Sandbox& box) {
  std::map<std::string, ino_t> m;
  for (const std::string& name : box.segmentFiles()) {
    struct stat st;
    if (stat((box.segmentFolder() + "/" + name).c_str(), &st) == 0) m[name] = st.st_ino;
  }
  return m;
}

// A run waiting for another can still be cancelled (Ctrl-C is the wait
// dialog's Cancel): it ends as cancelled, without a box, with its image
// untouched, and leaves the live run's segments alone.
TEST(HandoffFaults, WaitingRunCanBeCancelled) {
  TwoRuns t;
  t.a.set("VL_STANDIN_HOLD", t.a.path("release"));
  BackgroundRun ra(t.a, hostArgs(t.ja));
  ASSERT_TRUE(waitFor([&] { return exists(t.a.path("release.held")) || ra.done(); }));
  const std::map<std::string, ino_t> live = segmentInodes(t.a);
  EXPECT_EQ(live.size(), 6u);  // three segments, two files each
  BackgroundRun rb(t.b, hostArgs(t.jb), 60, 0, t.b.path("interrupt"));
  EXPECT_TRUE(waitFor([&] { return t.b.trace().find(kWaitingLine) != std::string::npos || rb.done(); }));
  touch(t.b.path("interrupt"));
  const ProcessResult& b = rb.result();
  EXPECT_EQ(b.exitCode, 1) << b.err;
  EXPECT_EQ(b.signal, 0);
  EXPECT_NE(b.err.find("vlhost: the filter was cancelled"), std::string::npos) << b.err;
  EXPECT_TRUE(boxLines(b.err).empty()) << b.err;
  EXPECT_EQ(loadImage(t.jb.out).v, t.jb.input.v);
  EXPECT_NE(t.b.trace().find("\nVA-DoStart() - User Cancelled\n"), std::string::npos) << t.b.trace();
  EXPECT_EQ(segmentInodes(t.a), live);

  touch(t.a.path("release"));
  const ProcessResult& a = ra.result();
  EXPECT_EQ(a.exitCode, 0) << a.err;
  EXPECT_EQ(loadImage(t.ja.out).v, inverted(t.ja.input, 0, 0, t.ja.input.width, t.ja.input.height).v);
  EXPECT_TRUE(t.a.segmentFiles().empty());
}

// A run that waits for another says so once on stderr, and an interrupt
// cancels it at once: it has no editor of its own to give time to. The file
// that releases the first run also sets off the interrupt, so the first
// run's hand-off ends just after it; a waiting run that went on waiting
// after the interrupt would then take the hand-off and filter.
struct WaitInterrupt {
  const char* name;
  int signal;
  bool group;  // to the whole process group, as the terminal's Ctrl-C
};

const WaitInterrupt kWaitInterrupts[] = {
    {"ctrlC", SIGINT, true},
    {"sigintToTheHostAlone", SIGINT, false},
    {"sigtermToTheHostAlone", SIGTERM, false},
};

void PrintTo(const WaitInterrupt& c, std::ostream* os) { *os << c.name; }

class WaitingRun : public ::testing::TestWithParam<WaitInterrupt> {};

TEST_P(WaitingRun, SaysSoOnceAndAnInterruptCancelsAtOnce) {
  const WaitInterrupt& c = GetParam();
  TwoRuns t;
  t.a.set("VL_STANDIN_HOLD", t.a.path("release"));
  t.b.setInterruptSignal(c.signal);
  BackgroundRun ra(t.a, hostArgs(t.ja));
  EXPECT_TRUE(waitFor([&] { return exists(t.a.path("release.held")) || ra.done(); }));
  const std::string release = t.a.path("release");
  BackgroundRun rb(t.b, hostArgs(t.jb), 60, 0, release, c.group);
  EXPECT_TRUE(waitFor([&] {
    return readText(t.b.path("stderr.txt")).find(kWaitingMessage) != std::string::npos || rb.done();
  }));
  touch(release);
  const ProcessResult& b = rb.result();
  const ProcessResult& a = ra.result();
  EXPECT_EQ(b.exitCode, 1) << b.err;
  EXPECT_EQ(b.signal, 0);
  EXPECT_EQ(count(b.err, kWaitingMessage), 1u) << b.err;
  EXPECT_NE(b.err.find("vlhost: the filter was cancelled"), std::string::npos) << b.err;
  EXPECT_TRUE(boxLines(b.err).empty()) << b.err;
  EXPECT_EQ(loadImage(t.jb.out).v, t.jb.input.v);
  EXPECT_NE(t.b.trace().find("\nVA-DoStart() - User Cancelled\n"), std::string::npos) << t.b.trace();

  EXPECT_EQ(a.exitCode, 0) << a.err;
  EXPECT_EQ(a.err.find(kWaitingMessage), std::string::npos) << a.err;
  EXPECT_EQ(loadImage(t.ja.out).v, inverted(t.ja.input, 0, 0, t.ja.input.width, t.ja.input.height).v);
  EXPECT_TRUE(t.a.segmentFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(HandoffFaults, WaitingRun, ::testing::ValuesIn(kWaitInterrupts),
                         [](const ::testing::TestParamInfo<WaitInterrupt>& info) { return info.param.name; });

// ---- a run left hanging ----

// The processes of process group `group` that are still running (not
// zombies).
std::vector<std::string> runningMembers(pid_t group) {
  std::vector<std::string> found;
  for (const ProcessInfo& p : allProcesses()) {
    if (p.group == group && p.state != 'Z') found.push_back(std::to_string(p.pid) + " " + p.name);
  }
  return found;
}

// A test that leaves while its run hangs (the editor held for a release that
// never comes; the test ends by an exception, as a failed ASSERT ends it by
// an early return) ends the run's whole process group at once: the test
// program goes on, and nothing of the run is left running.
TEST(HandoffFaults, ARunLeftHangingEndsWithItsTest) {
  Sandbox box;
  box.set("VL_STANDIN_HOLD", box.path("release"));
  const Job job = makeJob(box, 9, 4, false, 21);
  pid_t group = 0;
  std::chrono::steady_clock::time_point left;
  try {
    BackgroundRun run(box, hostArgs(job));
    ASSERT_TRUE(waitFor([&] { return exists(box.path("release.held")) || run.done(); }));
    ASSERT_FALSE(run.done()) << "the run ended while its editor was held";
    group = run.group();
    left = std::chrono::steady_clock::now();
    throw std::runtime_error("the test gives up");
  } catch (const std::runtime_error&) {
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count();
  ASSERT_GT(group, 0);
  const std::vector<std::string> running = runningMembers(group);
  EXPECT_TRUE(running.empty()) << running.front();
  // Well within the run's own 60 s timeout.
  EXPECT_LT(seconds, 20.0);
}

}  // namespace
}  // namespace vltest
