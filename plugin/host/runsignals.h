// Signals around vlhost's run: interrupts while the results are written,
// and how the editor (vlhost's child, started by the plug-in) ended.
#pragma once

#include <csignal>

namespace vlhost {

// While one exists, SIGINT and SIGTERM do not end vlhost: they are noted,
// so that the files being written are finished (or their temporaries
// removed) and vlhost can say which. The previous actions come back when
// it goes.
class DeferredInterrupts {
 public:
  DeferredInterrupts();
  ~DeferredInterrupts();
  DeferredInterrupts(const DeferredInterrupts&) = delete;
  DeferredInterrupts& operator=(const DeferredInterrupts&) = delete;
  int signal() const;  // the first interrupt that came, 0 none
};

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

// A test seam: when the environment variable VLHOST_TEST_SIGNAL_AT names
// this point ("POINT" for SIGTERM, "POINT:INT" for SIGINT), vlhost sends
// itself that signal here, as a user's interrupt at that very moment.
// Points: "before-save" (the filter has ended, nothing is written yet),
// "save" (OUTPUT's save begins), "text" (a report or descriptor file is
// written but not yet renamed into place).
void signalAtTestPoint(const char* point);

}  // namespace vlhost
