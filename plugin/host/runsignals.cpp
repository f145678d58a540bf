/*
 * Keeps two flags that signal handlers set: the first held interrupt, and the signal that ended a
 * child while a ChildSignalWatch exists. holdInterrupts installs its handler once, for all four
 * interrupts, and never removes it. A watch saves the previous SIGCHLD action when it is built and
 * restores it when destroyed; gOldChild holds one saved action, so only one watch should exist at
 * a time. The test points raise a signal or run a command at a named moment.
 */
#include "runsignals.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vlhost {

namespace {

volatile sig_atomic_t gInterrupt = 0;
volatile sig_atomic_t gChildSignal = 0;
struct sigaction gOldChild;

const int kHeld[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void onInterrupt(int sig) {
  // Later interrupts leave the first one in place: SIGINT followed by SIGTERM still reports
  // SIGINT.
  if (!gInterrupt) gInterrupt = sig;
}

void onChild(int, siginfo_t* info, void*) {
  // Only a child killed by a signal, with or without a core dump, is noted, and si_status then
  // holds that signal. The child is not reaped, so the plug-in can still wait for it.
  if (info && (info->si_code == CLD_KILLED || info->si_code == CLD_DUMPED)) gChildSignal = info->si_status;
}

}  // namespace

void holdInterrupts() {
  static bool held = false;
  if (held) return;
  held = true;
  gInterrupt = 0;
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // the writes go on
  for (int sig : kHeld) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int heldInterrupt() { return gInterrupt; }

void forgetHeldInterrupts() { gInterrupt = 0; }

const char* interruptName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "a signal";
  }
}

ChildSignalWatch::ChildSignalWatch() {
  gChildSignal = 0;
  struct sigaction sa {};
  sa.sa_sigaction = onChild;
  sigemptyset(&sa.sa_mask);
  // With SA_NOCLDSTOP, a stopped or resumed child raises no SIGCHLD.
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, &gOldChild);
}

ChildSignalWatch::~ChildSignalWatch() { sigaction(SIGCHLD, &gOldChild, nullptr); }

int ChildSignalWatch::signal() const { return gChildSignal; }

void atTestPoint(const char* point) {
  if (const char* at = std::getenv("VLHOST_TEST_SIGNAL_AT")) {
    const std::string want = at;
    const std::pair<const char*, int> suffixes[] = {
        {"", SIGTERM}, {":INT", SIGINT}, {":HUP", SIGHUP}, {":QUIT", SIGQUIT}};
    for (const auto& s : suffixes) {
      if (want == std::string(point) + s.first) std::raise(s.second);
    }
  }
  const char* runAt = std::getenv("VLHOST_TEST_RUN_AT");
  const char* command = std::getenv("VLHOST_TEST_RUN");
  if (runAt && command && std::string(runAt) == point) {
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    // The wait is retried when a handler interrupts it with EINTR. A failed fork (pid -1) is not
    // waited for.
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace vlhost
