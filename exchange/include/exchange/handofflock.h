// The per-user lock of one filter run's hand-off. The segment names are
// fixed (the editor finds its work by them), so two runs of one user at once
// would remove and overwrite each other's segments. A run takes this lock
// before it creates its segments and keeps it until the editor's verdict has
// been copied back and the segments are removed; a second run waits for it.
//
// The lock is an exclusive flock on the file HANDOFF_LOCK_NAME in the private
// segment folder (exchange/shmfolder.h). The holder removes the file when it
// lets go; a waiter that locked a file no longer at that name tries again, so
// two runs never hold the lock on two different files. The descriptor is
// close-on-exec: a started editor does not inherit the lock. A process that
// ends releases its lock with it.
#pragma once

#include <string>

#include "exchange/shmfolder.h"

namespace vl {

constexpr const char* HANDOFF_LOCK_NAME = ".vemorAculon_handoff.lock";

class HandoffLock {
 public:
  enum class Attempt { Acquired, Busy, Failed };

  HandoffLock() = default;
  ~HandoffLock() { release(); }
  HandoffLock(const HandoffLock&) = delete;
  HandoffLock& operator=(const HandoffLock&) = delete;

  // One attempt, never blocks and never throws: Acquired (also when this
  // object already holds the lock), Busy (another holder, in this process or
  // another), Failed (the folder or the lock file cannot be used; error()
  // says why and what to do, as SegmentFolderError's text does).
  Attempt tryAcquire() noexcept;
  // Removes the lock file and lets go; nothing when not held.
  void release() noexcept;
  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  SegmentFileId id_;
  std::string error_;
};

}  // namespace vl
