// Signals around vlhost's run: interrupts while the results are written,
// and how the editor (vlhost's child, started by the plug-in) ended.
#pragma once

#include <csignal>

namespace vlhost {

// From the first call on until vlhost ends, SIGINT, SIGTERM, SIGHUP (the
// terminal closed) and SIGQUIT do not end vlhost: they are noted, so that a
// filter that ends after one writes nothing, the files being written are
// finished (or their temporaries removed) and vlhost can say which. vlhost
// holds them from the filter's Start on; the host's interrupt handler,
// installed over this one while Start runs, passes each on to it. The hold
// is never lifted: one that comes after vlhost has said what it wrote
// changes nothing any more, and vlhost ends as it would have. SIGPIPE is
// ignored from then on, so that a report written to a pipe whose reader has
// gone fails with its reason instead of ending vlhost. Later calls change
// nothing.
void holdInterrupts();
int heldInterrupt();  // the first one that came, 0 none
// The interrupts held so far are accounted for (they ended the filter as
// cancelled or made it fail): heldInterrupt() gives 0 until another comes.
void forgetHeldInterrupts();

// "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", else "a signal".
const char* interruptName(int sig);

// While one exists, a child that ends by a signal is noted (without reaping
// it: the plug-in still waits for its editor).
class ChildSignalWatch {
 public:
  ChildSignalWatch();
  ~ChildSignalWatch();
  ChildSignalWatch(const ChildSignalWatch&) = delete;
  ChildSignalWatch& operator=(const ChildSignalWatch&) = delete;
  int signal() const;  // the signal that ended a child, 0 none
};

// Test seams at a named point of the run:
// - VLHOST_TEST_SIGNAL_AT names the point ("POINT" for SIGTERM, "POINT:INT",
//   "POINT:HUP" or "POINT:QUIT" for those): vlhost sends itself that signal
//   there, as a user's interrupt at that very moment.
// - VLHOST_TEST_RUN_AT names the point: vlhost runs the shell command in
//   VLHOST_TEST_RUN there and waits for it to end, as something else acting
//   on the files at that very moment.
// Points: "start-end" (the filter's Start has returned, the host's
// interrupt handler still in place), "before-save" (the filter has ended,
// nothing is written yet),
// "save" (OUTPUT's save begins), "text" (a report or descriptor file is
// written but not yet renamed into place), "end" (vlhost has said all it
// says and is ending).
void atTestPoint(const char* point);

}  // namespace vlhost
