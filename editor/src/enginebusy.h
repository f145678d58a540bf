// Whether the engine is working right now. The editor has one thread; while
// the engine runs, the progress display pumps the event loop (without user
// input), so network replies and timers are served in the middle of an
// engine call. Parts that must not open a modal box then (the update check)
// ask vlEngineBusy() and wait until it is false.
#pragma once

// Marks an engine call for its lifetime. Scopes nest.
class VlEngineBusyScope {
 public:
  VlEngineBusyScope();
  ~VlEngineBusyScope();
  VlEngineBusyScope(const VlEngineBusyScope&) = delete;
  VlEngineBusyScope& operator=(const VlEngineBusyScope&) = delete;
};

// True while at least one VlEngineBusyScope exists.
bool vlEngineBusy();
