#include "enginewait.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Carries the program's name across the restart; the program started again
// takes the name back and removes the variable first thing in main, so no
// child process inherits it.
constexpr char kNameVariable[] = "VL_RESTART_COMM";

}  // namespace

// The engine's OpenMP team meets at a barrier many times per call. With
// libgomp's default waiting (some 300000 spins before a thread sleeps) the
// threads that arrived keep their cores while a preempted team member waits
// for one, and with other busy programs on the machine a 512 x 512 deblur
// took 16 s to 2 minutes instead of a second or less. A short spin keeps the
// speed of an idle machine and lets waiting threads give their cores up.
// libgomp reads the setting once, when it is loaded, which is before main
// (the engine or another library needs it), so the setting only takes
// effect in a program started again with it in its environment.
void vlTuneEngineThreadWaiting(char** argv) {
  if (const char* name = std::getenv(kNameVariable)) {
    // The restart names the process after the file it runs, which for
    // /proc/self/exe is "exe": ps, pgrep and killall would not find it.
    if (std::getenv("GOMP_SPINCOUNT")) prctl(PR_SET_NAME, name, 0, 0, 0);
    unsetenv(kNameVariable);
  }
  if (std::getenv("GOMP_SPINCOUNT") || std::getenv("OMP_WAIT_POLICY")) return;
  char name[16] = {};  // the kernel keeps 15 characters and the terminating NUL
  if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || setenv(kNameVariable, name, 1) != 0) return;
  if (setenv("GOMP_SPINCOUNT", "3000", 1) == 0) execv("/proc/self/exe", argv);
  unsetenv(kNameVariable);
}
