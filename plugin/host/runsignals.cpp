#include "runsignals.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace vlhost {

namespace {

volatile sig_atomic_t gInterrupt = 0;
volatile sig_atomic_t gChildSignal = 0;
struct sigaction gOldInt, gOldTerm, gOldChild;

void onInterrupt(int sig) {
  if (!gInterrupt) gInterrupt = sig;
}

void onChild(int, siginfo_t* info, void*) {
  if (info && (info->si_code == CLD_KILLED || info->si_code == CLD_DUMPED)) gChildSignal = info->si_status;
}

}  // namespace

DeferredInterrupts::DeferredInterrupts() {
  gInterrupt = 0;
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // the writes go on
  sigaction(SIGINT, &sa, &gOldInt);
  sigaction(SIGTERM, &sa, &gOldTerm);
}

DeferredInterrupts::~DeferredInterrupts() {
  sigaction(SIGTERM, &gOldTerm, nullptr);
  sigaction(SIGINT, &gOldInt, nullptr);
}

int DeferredInterrupts::signal() const { return gInterrupt; }

ChildSignalWatch::ChildSignalWatch() {
  gChildSignal = 0;
  struct sigaction sa {};
  sa.sa_sigaction = onChild;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, &gOldChild);
}

ChildSignalWatch::~ChildSignalWatch() { sigaction(SIGCHLD, &gOldChild, nullptr); }

int ChildSignalWatch::signal() const { return gChildSignal; }

void signalAtTestPoint(const char* point) {
  const char* at = std::getenv("VLHOST_TEST_SIGNAL_AT");
  if (!at) return;
  const std::string want = at;
  if (want == point) {
    std::raise(SIGTERM);
  } else if (want == std::string(point) + ":INT") {
    std::raise(SIGINT);
  }
}

}  // namespace vlhost
