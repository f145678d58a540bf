/*
 * Reads a folder's names through a duplicate of a descriptor the caller holds, so closing the
 * directory stream leaves the caller's descriptor open.
 */
#include "dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vl {

std::vector<std::string> listFolder(int dirFd, bool* ok) {
  std::vector<std::string> names;
  if (ok) *ok = false;
  // fdopendir takes over its descriptor: hand it a duplicate.
  const int dup = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return names;
  DIR* d = fdopendir(dup);
  if (!d) {
    close(dup);
    return names;
  }
  // The duplicate shares its read position with dirFd, so a folder already read through it would
  // otherwise list only the rest.
  rewinddir(d);
  // readdir returns null both at the end and on error; only errno tells them apart.
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  if (ok) *ok = errno == 0;
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vl
