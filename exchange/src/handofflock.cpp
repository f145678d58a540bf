#include "exchange/handofflock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace vl {
namespace {

// Said like the folder's own problems (exchange/shmfolder.h): the file, why,
// and what to do.
std::string lockFileError(const char* what, int err) {
  return std::string(what) + " the hand-off lock file " + sharedMemFolder() + "/" + HANDOFF_LOCK_NAME + " (" +
         std::strerror(err) + "); set TMP to a folder of your own";
}

}  // namespace

HandoffLock::Attempt HandoffLock::tryAcquire() noexcept {
  if (fd_ >= 0) return Attempt::Acquired;
  int fd = -1;
  try {
    fd = openSegmentFile(SegmentOpenMode::CreateOrOpen, HANDOFF_LOCK_NAME, SegmentAccess::ReadWrite);
  } catch (const std::exception& e) {
    error_ = e.what();
    return Attempt::Failed;
  }
  if (fd < 0) {
    error_ = lockFileError("cannot open", errno);
    return Attempt::Failed;
  }
  int r;
  do {
    r = flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return Attempt::Busy;
    error_ = lockFileError("cannot lock", err);
    return Attempt::Failed;
  }
  // The previous holder may have removed the file between our open and our
  // lock: then the lock guards nothing, and whoever made the next file at
  // the name may hold that one. Only the file still at the name counts.
  const SegmentFileId id = segmentFileId(fd);
  struct stat st;
  const std::string path = sharedMemFolder() + "/" + HANDOFF_LOCK_NAME;
  if (lstat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != id.dev ||
      static_cast<uint64_t>(st.st_ino) != id.ino) {
    close(fd);
    return Attempt::Busy;
  }
  fd_ = fd;
  id_ = id;
  error_.clear();
  return Attempt::Acquired;
}

void HandoffLock::release() noexcept {
  if (fd_ < 0) return;
  // Removed while still locked, so no newcomer can lock this file and take
  // it for the live one.
  removeSegmentFile(HANDOFF_LOCK_NAME, id_);
  close(fd_);
  fd_ = -1;
  id_ = SegmentFileId{};
}

}  // namespace vl
