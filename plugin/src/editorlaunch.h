// Starting the editor program and telling whether it still runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vlpi {

// The launched editor: its process id and, once reaped, its wait status.
class EditorProcess {
 public:
  EditorProcess() = default;
  EditorProcess(const EditorProcess&) = delete;
  EditorProcess& operator=(const EditorProcess&) = delete;

  // Starts `program` (an absolute path, run as is: no shell, no search path)
  // with no arguments but its name, the current environment (a relative TMP
  // or TMPDIR made absolute, exchange/shmfolder.h), `folder` as
  // working directory, no inherited descriptors beyond 0..2, default signal
  // actions and only the stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT)
  // blocked: the editor unblocks them once it catches them, so that one that
  // comes while it starts reaches it as its Cancel. False when it cannot be
  // started.
  bool spawn(const std::string& program, const std::string& folder);

  // True while the process has not ended. Uses waitpid(WNOHANG) on our own
  // child: a zombie counts as gone, and a reused process id cannot fool it.
  bool running();

  // After the wait: gives an editor that already reported up to 5 s to end,
  // so that the host keeps no zombie. Returns at once if it is gone.
  void reapSoon();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  int waitStatus() const { return waitStatus_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int waitStatus_ = 0;
};

void sleepMs(uint32_t milliseconds);

}  // namespace vlpi
