#include "editorlaunch.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "exchange/shmfolder.h"

extern char** environ;

namespace vlpi {

void sleepMs(uint32_t milliseconds) {
  timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

namespace {

// This process's environment for the editor, with a relative TMP or TMPDIR
// made absolute: the editor starts in its own working folder, where a
// relative one would name another folder than the one that holds the
// segments.
std::vector<std::string> editorEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    for (const char* name : {"TMP=", "TMPDIR="}) {
      const size_t n = std::strlen(name);
      if (entry.compare(0, n, name) == 0 && entry.size() > n && entry[n] != '/')
        entry = name + vl::absoluteFolder(entry.substr(n));
    }
    env.push_back(std::move(entry));
  }
  return env;
}

}  // namespace

bool EditorProcess::spawn(const std::string& program, const std::string& folder) {
  // POSIX lets posix_spawn succeed and report a failed exec only through the
  // child's exit status 127 (glibc reports it at once, an emulated or other C
  // library may not): check what can be checked first, so that a missing
  // program or folder is always a launch failure rather than a vanished
  // editor.
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(program.c_str(), X_OK) != 0)
    return false;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  bool ok = posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()) == 0 &&
            posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  // The stop signals start blocked: one that comes while the editor starts
  // stays pending until it catches them (and then unblocks them), instead
  // of ending it before it could report the cancel.
  sigset_t stops, all;
  sigemptyset(&stops);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, sig);
  sigfillset(&all);
  ok = ok && posix_spawnattr_setsigmask(&attr, &stops) == 0 &&
       posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
       posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  std::vector<std::string> env = editorEnvironment();
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(&entry[0]);
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the path is used exactly as given.
  ok = ok && posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data()) == 0;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (!ok) return false;
  pid_ = pid;
  return true;
}

bool EditorProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  const pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    reaped_ = true;
    waitStatus_ = st;
    return false;
  }
  if (errno == EINTR) return true;
  reaped_ = true;  // ECHILD: the host reaps children itself (SIGCHLD ignored)
  return false;
}

void EditorProcess::reapSoon() {
  for (int i = 0; i < 500 && running(); ++i) sleepMs(10);
}

}  // namespace vlpi
