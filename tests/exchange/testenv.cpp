/*
 * Implements the exchange tests' fixture and file helpers. SetUp makes a fresh folder for each
 * case with mkdtemp and points TMP, TMPDIR, USERNAME, HOME and VL_REGISTRY_ROOT into it. Every
 * change goes through setEnv, which records the previous value, so TearDown can undo all changes
 * before deleting the folder. The helpers use lstat and nftw with FTW_PHYS, so links are reported
 * and removed rather than followed.
 */
#include "testenv.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vlxtest {

void ExchangeEnv::SetUp() {
  const char* t = std::getenv("TMPDIR");
  // Reads the real TMPDIR before the fixture replaces it; an empty value counts as unset.
  std::string templ = std::string(t && *t ? t : "/tmp") + "/vlexchange.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  ASSERT_NE(mkdtemp(buf.data()), nullptr);
  root_ = buf.data();
  for (const std::string& d : {tmp(), sysTmp(), home(), docs(), registry()}) makeDirs(d);
  // chmod gives exactly 0755, whatever the umask took from makeDirs.
  chmod(registry().c_str(), 0755);
  setEnv("TMP", tmp().c_str());
  setEnv("TMPDIR", sysTmp().c_str());
  setEnv("USERNAME", "vltester");
  setEnv("HOME", home().c_str());
  setEnv("VL_REGISTRY_ROOT", registry().c_str());
  setEnv("VLTRACE", nullptr);
  setEnv("XDG_DOCUMENTS_DIR", nullptr);
}

void ExchangeEnv::TearDown() {
  // Checks both places a segment folder can appear: under TMP, and under the system temporary
  // folder for cases that cleared TMP.
  for (const std::string& ipc : {ipcFolder(), sysTmp() + "/boost_interprocess_vltester/Vemor_IPC"}) {
    if (exists(ipc)) {
      EXPECT_TRUE(listDir(ipc).empty()) << "segment files left in " << ipc;
    }
  }
  // Restores newest first, so a variable set twice ends at the value it had before its first
  // change.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second.first)
      setenv(it->first.c_str(), it->second.second.c_str(), 1);
    else
      unsetenv(it->first.c_str());
  }
  saved_.clear();
  if (!root_.empty()) removeTree(root_);
}

void ExchangeEnv::setEnv(const char* name, const char* value) {
  const char* old = std::getenv(name);
  saved_.push_back({name, {old != nullptr, old ? old : ""}});
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

long long fileSize(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void makeDirs(const std::string& path, unsigned mode) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    // Creates each prefix in turn and ignores mkdir's result, so parts that already exist are
    // fine; starting at 1 skips the leading slash.
    if (pos == path.size() || path[pos] == '/') mkdir(path.substr(0, pos).c_str(), mode);
  }
}

namespace {
int removeEntry(const char* path, const struct stat*, int type, FTW*) {
  if (type == FTW_DP)
    rmdir(path);
  else
    unlink(path);
  return 0;
}
int makeWritable(const char* path, const struct stat*, int type, FTW*) {
  if (type == FTW_D || type == FTW_DNR) chmod(path, 0700);
  return 0;
}
}  // namespace

void removeTree(const std::string& path) {
  // The first pass makes every directory 0700. Without it, a folder a case left unreadable or
  // unwritable would stop the depth-first second pass from deleting its entries.
  nftw(path.c_str(), makeWritable, 16, FTW_PHYS);
  nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

int runInChild(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    // 99 stays only if fn never returns. 98 marks an escaped exception, so the parent can tell it
    // from fn's own results.
    int rc = 99;
    try {
      rc = fn();
    } catch (...) {
      rc = 98;
    }
    // _exit skips exit handlers and the test run's state copied into the child, so the child never
    // continues the test.
    _exit(rc);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -2;
  // Returns -2 when fork or waitpid failed, and -1 when the child died from a signal.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

Pipe::Pipe() {
  if (pipe(fd) != 0) fd[0] = fd[1] = -1;
}
Pipe::~Pipe() {
  close(fd[0]);
  close(fd[1]);
}
void Pipe::signal() {
  char c = 1;
  ssize_t n = write(fd[1], &c, 1);
  (void)n;
}
void Pipe::wait() {
  char c;
  ssize_t n;
  // Retries reads interrupted by a signal; it returns on one byte, at end of file or on another
  // error.
  do {
    n = read(fd[0], &c, 1);
  } while (n < 0 && errno == EINTR);
}

}  // namespace vlxtest
