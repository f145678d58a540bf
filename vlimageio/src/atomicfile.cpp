// Replacing a file in one step: write a sibling temporary file, then rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "fileimage.h"

namespace vlio {

namespace {

std::string sysError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The process umask without changing it (umask() itself would race with
// other threads creating files): the "Umask:" line of /proc/self/status.
mode_t currentUmask() {
  FILE* f = std::fopen("/proc/self/status", "r");
  unsigned mask = 022;
  if (f) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    }
    std::fclose(f);
  }
  return mode_t(mask & 0777);
}

std::string (*gSuffixSource)() = nullptr;

// Six random letters and digits for a temporary name.
std::string temporarySuffix() {
  if (gSuffixSource) return gSuffixSource();
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, int(sizeof kChars) - 2);
  std::string suffix(6, ' ');
  for (char& c : suffix) c = kChars[pick(random)];
  return suffix;
}

}  // namespace

void setTemporarySuffixSource(std::string (*source)()) { gSuffixSource = source; }

void writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, int dirfd) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) throw Error("the path names no file");

  // The temporary is made here and never opened again by name: created
  // exclusively without following a link (O_EXCL | O_NOFOLLOW) and private
  // (0600) until it is complete, so nothing another user plants in a shared
  // folder can make us write through their file or link, or read ours.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir + "/." + base + "." + temporarySuffix();
    fd = openat(dirfd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw Error(sysError("cannot create a temporary file in the folder"));

  auto fail = [&](const std::string& msg) {
    close(fd);
    unlinkat(dirfd, tmp.c_str(), 0);
    throw Error(msg);
  };

  // The new file keeps the permission bits of the one it replaces when that
  // one is the user's own; otherwise (another user's file in a shared
  // folder, whose mode says nothing of what the user wants) and for a new
  // file it gets the usual 0666 minus the umask. Set-user-ID, set-group-ID
  // and sticky bits are never carried over to a freshly written file.
  struct stat st;
  mode_t mode = 0666 & ~currentUmask();
  if (fstatat(dirfd, path.c_str(), &st, 0) == 0) {
    if (!S_ISREG(st.st_mode)) fail("the target exists and is not a regular file");
    if (st.st_uid == geteuid()) mode = st.st_mode & 0777;
  }

  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(sysError("write error"));
    }
    done += size_t(n);
  }
  // The final permission bits only once the content is complete.
  if (fchmod(fd, mode) != 0) fail(sysError("cannot set the file permissions"));
  if (fsync(fd) != 0) fail(sysError("cannot flush the file"));
  if (close(fd) != 0) {
    unlinkat(dirfd, tmp.c_str(), 0);
    throw Error(sysError("cannot close the file"));
  }
  if (renameat(dirfd, tmp.c_str(), dirfd, path.c_str()) != 0) {
    const std::string msg = sysError("cannot replace the file");
    unlinkat(dirfd, tmp.c_str(), 0);
    throw Error(msg);
  }
}

}  // namespace vlio
