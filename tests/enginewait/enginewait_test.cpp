// The programs that call the engine (the editor, the measuring tools, the
// benchmarks) start themselves again with the editor's thread waiting
// (GOMP_SPINCOUNT=3000) unless the user chose a waiting policy, and keep
// their own names through the restart.
//
// libgomp itself tells the setting it runs with: OMP_DISPLAY_ENV=verbose
// makes every load of it print its settings on standard error, so a program
// started again prints them twice and the last block holds the setting in
// force. The program's name is read from /proc/PID/comm after it has ended
// and before it is reaped (waitid with WNOWAIT), when it can no longer
// change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A private folder for one case, removed with its files afterwards.
class TempFolder {
 public:
  TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/enginewait-XXXXXX";
    if (mkdtemp(pattern.data())) dir_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

struct Ended {
  int exitCode = -1;      // -1 when a signal ended it
  std::string name, err;  // its /proc/PID/comm at the end, its standard error
};

// Runs program with args and exactly the environment env, standard output
// discarded.
Ended runToEnd(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::string& folder) {
  Ended e;
  const std::string errPath = folder + "/stderr.txt";
  const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int nullFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (errFd < 0 || nullFd < 0) throw std::runtime_error("cannot open the output files in " + folder);
  std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& v : env) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(errFd, 2) < 0 || dup2(nullFd, 1) < 0 || chdir(folder.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(errFd);
  close(nullFd);
  if (pid < 0) throw std::runtime_error("fork failed");
  siginfo_t info{};
  if (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) == 0) {
    e.name = readFile("/proc/" + std::to_string(pid) + "/comm");
    if (!e.name.empty() && e.name.back() == '\n') e.name.pop_back();
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) e.exitCode = WEXITSTATUS(status);
  e.err = readFile(errPath);
  return e;
}

// How often libgomp was loaded, and the spin count of the last load ("" when
// it never printed its settings).
struct Waiting {
  int loads = 0;
  std::string spinCount;
};

Waiting waitingOf(const std::string& err) {
  Waiting w;
  std::istringstream lines(err);
  const std::string spin = "  GOMP_SPINCOUNT = '";
  for (std::string line; std::getline(lines, line);) {
    if (line == "OPENMP DISPLAY ENVIRONMENT BEGIN") ++w.loads;
    if (line.rfind(spin, 0) == 0 && line.size() > spin.size())
      w.spinCount = line.substr(spin.size(), line.size() - spin.size() - 1);
  }
  return w;
}

// The programs of this build: "name path" lines written by CMake (the path
// may hold blanks).
std::vector<std::pair<std::string, std::string>> programs() {
  std::vector<std::pair<std::string, std::string>> list;
  std::istringstream lines(readFile(VL_ENGINE_PROGRAMS));
  for (std::string line; std::getline(lines, line);) {
    const size_t blank = line.find(' ');
    if (blank != std::string::npos) list.emplace_back(line.substr(0, blank), line.substr(blank + 1));
  }
  return list;
}

std::string pathOf(const std::string& name) {
  for (const auto& [n, path] : programs())
    if (n == name) return path;
  return std::string();
}

// Arguments that make each program end at once after its start, the exit
// code they give, and the environment it needs besides the basic one.
struct Start {
  std::vector<std::string> args;
  int exitCode;
  std::vector<std::string> env;
};

Start quickStart(const std::string& name, const std::string& folder) {
  if (name == "estimatemeasure") return {{}, 2, {}};  // its usage
  if (name == "presetmeasure") return {{"--case", "no such case"}, 0, {}};
  if (name.size() > 6 && name.compare(name.size() - 6, 6, "_bench") == 0)
    return {{"--benchmark_list_tests"}, 0, {}};
  // The editor on a file that does not exist: the error box on standard
  // error, exit code 255.
  return {{folder + "/missing.png"},
          255,
          {"QT_QPA_PLATFORM=offscreen", "VL_EDITOR_TEST_BOXES=1", "XDG_RUNTIME_DIR=" + folder,
           "XDG_CONFIG_HOME=" + folder, "VL_REGISTRY_ROOT=" + folder + "/registry"}};
}

std::vector<std::string> basicEnvironment(const std::string& folder) {
  return {"PATH=/usr/bin:/bin", "HOME=" + folder, "OMP_DISPLAY_ENV=verbose"};
}

// The kernel keeps the first 15 characters of a program's name.
std::string kernelName(const std::string& name) { return name.substr(0, 15); }

class EngineProgram : public ::testing::TestWithParam<std::string> {};

// Started without a waiting policy, the program runs with libgomp set to
// the editor's short spin and keeps its name.
TEST_P(EngineProgram, StartsAgainWithShortWaitingUnderItsOwnName) {
  const std::string name = GetParam(), path = pathOf(name);
  ASSERT_FALSE(path.empty()) << name << " is not in " << VL_ENGINE_PROGRAMS;
  TempFolder folder;
  ASSERT_FALSE(folder.dir().empty());
  const Start start = quickStart(name, folder.dir());
  std::vector<std::string> env = basicEnvironment(folder.dir());
  env.insert(env.end(), start.env.begin(), start.env.end());
  const Ended e = runToEnd(path, start.args, env, folder.dir());
  EXPECT_EQ(e.exitCode, start.exitCode) << e.err;
  EXPECT_EQ(e.name, kernelName(name));
  const Waiting w = waitingOf(e.err);
  EXPECT_EQ(w.spinCount, "3000") << e.err;
  EXPECT_EQ(w.loads, 2) << e.err;  // started again once
}

INSTANTIATE_TEST_SUITE_P(Build, EngineProgram, ::testing::ValuesIn([] {
                           std::vector<std::string> names;
                           for (const auto& p : programs()) names.push_back(p.first);
                           return names;
                         }()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A waiting policy the user chose stands (the program starts once), and a
// program started under another name (a link) keeps that name.
TEST(EngineProgramStart, UserChoiceAndNameStand) {
  const struct {
    const char* what;
    std::vector<std::string> env;
    const char* link;  // started through a link of this name, or directly
    int loads;
    const char* spinCount;
  } cases[] = {
      {"no policy", {}, nullptr, 2, "3000"},
      {"GOMP_SPINCOUNT chosen", {"GOMP_SPINCOUNT=5000"}, nullptr, 1, "5000"},
      {"OMP_WAIT_POLICY chosen", {"OMP_WAIT_POLICY=passive"}, nullptr, 1, "0"},
      {"started through a link", {}, "my-measure", 2, "3000"},
      // A name too long for the kernel is cut as the kernel cuts it.
      {"a long name", {}, "measure-with-a-long-name", 2, "3000"},
  };
  const std::string path = pathOf("estimatemeasure");
  ASSERT_FALSE(path.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    ASSERT_FALSE(folder.dir().empty());
    std::string program = path, name = "estimatemeasure";
    if (c.link) {
      name = c.link;
      program = folder.dir() + "/" + name;
      ASSERT_EQ(symlink(path.c_str(), program.c_str()), 0);
    }
    std::vector<std::string> env = basicEnvironment(folder.dir());
    env.insert(env.end(), c.env.begin(), c.env.end());
    const Ended e = runToEnd(program, {}, env, folder.dir());
    EXPECT_EQ(e.exitCode, 2) << e.err;
    EXPECT_EQ(e.name, kernelName(name));
    const Waiting w = waitingOf(e.err);
    EXPECT_EQ(w.loads, c.loads) << e.err;
    EXPECT_EQ(w.spinCount, c.spinCount) << e.err;
  }
}

}  // namespace
