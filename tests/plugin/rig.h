// The test rig of the hand-off tests: a fresh folder per test with its own
// temporary folder, registry root, home (with Documents for the trace file)
// and environment; child processes under a hard timeout; image helpers.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vltest {

struct ProcessResult {
  int exitCode = -1;  // when it exited
  int signal = 0;     // when a signal ended it
  bool timedOut = false;
  bool leftovers = false;  // a process of its group was still alive afterwards
  bool stopped = false;    // ended early through RunControl::stop
  std::string out, err;
};

// A run's link to another thread: the process group it started (0 until
// then) and a request to end it now.
struct RunControl {
  std::atomic<pid_t> group{0};
  std::atomic<bool> stop{false};
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The registry value "Path" of the editor's App Paths key (written as the
  // install step does); clearRegistry() removes the key.
  void setEditorPath(const std::string& folder);
  void clearRegistry();
  // The segment folder and the segment files in it.
  std::string segmentFolder() const;
  std::vector<std::string> segmentFiles() const;
  std::string trace() const;  // the trace file ("" when none)
  // Environment for children; set(name, value) adds or replaces.
  void set(const std::string& name, const std::string& value) { env_[name] = value; }
  void unset(const std::string& name) { env_.erase(name); }
  // The signal run() sends for its interrupt (default SIGINT).
  void setInterruptSignal(int sig) { interruptSignal_ = sig; }
  // Applies the environment to this process (for in-process hosts).
  void applyToSelf() const;
  // Runs argv[0] (absolute) in a new process group with this environment;
  // kills the whole group after timeoutSec or at the end. With
  // interruptAfterMs >= 0 the process gets SIGINT (or the signal set with
  // setInterruptSignal) once that time has passed
  // and, when readyFile is given, once that file exists (so a slow start on
  // a loaded machine is not interrupted too early).
  // whileRunning, when given, is called about every 5 ms while the process
  // runs (a test acting on the process from outside). interruptGroup sends
  // the signal to the whole process group, as Ctrl-C in a terminal does.
  // lingerMs: how long the rest of the group (an editor) may take to end by
  // itself after the process has ended before it counts as left over.
  // control, when given, receives the process group and, once its stop is
  // set, has the whole group killed at once.
  ProcessResult run(const std::vector<std::string>& argv, int timeoutSec = 30, int interruptAfterMs = -1,
                    const std::string& readyFile = std::string(),
                    const std::function<void()>& whileRunning = std::function<void()>(),
                    bool interruptGroup = false, int lingerMs = 0, RunControl* control = nullptr) const;

 private:
  std::string dir_;
  std::map<std::string, std::string> env_;
  int interruptSignal_ = SIGINT;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Sandbox::run on a thread of its own, for a test that acts while the
// program runs. However the test leaves (a failed ASSERT returning early, an
// exception), the destructor kills the run's whole process group and joins
// the thread: a run that hangs fails its own test within the test's bounds,
// the test program goes on with the next test, and nothing the run started
// outlives it. box must outlive the run.
class BackgroundRun {
 public:
  BackgroundRun(const Sandbox& box, std::vector<std::string> argv, int timeoutSec = 60,
                int interruptAfterMs = -1, std::string readyFile = std::string(),
                bool interruptGroup = false);
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  // True once the run has ended.
  bool done() const { return done_; }
  // Waits for the run to end (by itself or at its timeout) and returns its
  // result; rethrows what the run threw.
  const ProcessResult& result();
  // The run's process group (0 until it has started).
  pid_t group() const { return control_.group; }

 private:
  RunControl control_;
  std::atomic<bool> done_{false};
  ProcessResult result_;
  std::exception_ptr error_;
  std::thread thread_;
};

// While one exists, no program the test starts writes a core file: a
// SIGQUIT that ends a program (the fault a test looks for) would leave one
// in its working folder, the build's editor folder.
class NoCoreFiles {
 public:
  NoCoreFiles();
  ~NoCoreFiles();
  NoCoreFiles(const NoCoreFiles&) = delete;
  NoCoreFiles& operator=(const NoCoreFiles&) = delete;

 private:
  rlimit old_{};
};

// An RGB test image in host values: 8-bit 0..255 or 16-bit 0..32768.
struct TestImage {
  int width = 0, height = 0;
  bool sixteen = false;
  std::vector<uint16_t> v;   // width * height * 3 samples
  std::vector<uint8_t> icc;  // embedded profile (empty: none)
  uint16_t& at(int x, int y, int c) { return v[(size_t(y) * width + x) * 3 + c]; }
  uint16_t at(int x, int y, int c) const { return v[(size_t(y) * width + x) * 3 + c]; }
};

TestImage makeImage(int width, int height, bool sixteen, unsigned seed = 1);
void saveImage(const std::string& path, const TestImage& img);
TestImage loadImage(const std::string& path);
// Samples inverted as the stand-in does, inside the rectangle only.
TestImage inverted(const TestImage& img, int left, int top, int right, int bottom);
std::string readText(const std::string& path);
// FNV-1a (64 bits) of a file's bytes; that of no bytes when it cannot be read.
uint64_t fileHash(const std::string& path);
std::map<std::string, std::string> readDump(const std::string& path);
// The boxes vlhost printed on stderr; a box's later lines (the editor's
// reason, printed indented under the first) are joined to it with "\n".
std::vector<std::string> boxLines(const std::string& err);

// The test images' file type: 16-bit PNG where the image library has
// OpenImageIO, binary PPM in the 32-bit build.
const char* imageExt();

std::string vlhostPath();
std::string pluginPath();
std::string standinDir();

// vlhost's command line with the build's plug-in and `args`.
std::vector<std::string> vlhostCommand(const std::vector<std::string>& args);
// vlhost with the build's plug-in and `args`, run in the sandbox.
ProcessResult runVlhost(const Sandbox& box, const std::vector<std::string>& args);
// True when the stand-in editor ran in the sandbox (it leaves dump.txt).
bool editorRan(const Sandbox& box);

// A process as /proc/PID/stat shows it.
struct ProcessInfo {
  pid_t pid = 0, parent = 0, group = 0;
  char state = 0;    // 'R', 'S', ... 'Z' for a zombie
  std::string name;  // the program's name, as "(name)"
};
std::vector<ProcessInfo> allProcesses();

// Kills every process this one started that is still there (an editor the
// plug-in started in-process and left running) and reaps it, so that a
// test that ends early leaves nothing behind.
void endChildProcesses();

// The user the tests run programs as when another user is needed (nobody).
constexpr uid_t kOtherUser = 65534;

// argv run as kOtherUser (needs root and /usr/bin/setpriv), a member of
// `groups` besides its own group (none by default).
std::vector<std::string> asOtherUser(const std::vector<std::string>& argv,
                                     const std::vector<gid_t>& groups = {});

// What a run as another user runs, copied into the sandbox: that user
// cannot reach into the build folder, which may lie inside a folder private
// to its owner (a checkout under /root). vlhost, the plug-in, the stand-in
// editor and the libraries of this build that they load (as ldd lists
// them) are copied, readable by every user, and the sandbox is opened for
// reading. The registry then names the copied editor, and LD_LIBRARY_PATH
// the copied libraries: the build's programs find its libraries by an
// absolute RUNPATH into the build folder.
struct ProgramCopies {
  std::string vlhost, plugin;
};
ProgramCopies copyProgramsForOtherUser(Sandbox& box);

// The same for an editor program (the real editor of this build): the
// program into programs/bin and the engine and image library it loads from
// its ../lib folder into programs/lib, with the build's libraries they
// load. Returns the copied program's path.
std::string copyEditorForOtherUser(Sandbox& box, const std::string& editor);

}  // namespace vltest
