// Replacing a file of the user's in one step: a new file beside it, given
// its final permission bits and group, then renamed over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "exchange/userfile.h"

namespace vl {

namespace {

FileWriteError systemError(const std::string& what) {
  return FileWriteError(what + " (" + std::strerror(errno) + ")");
}

// The process umask without changing it (umask() itself would race with
// other threads creating files): the "Umask:" line of /proc/self/status.
mode_t currentUmask() {
  FILE* f = std::fopen("/proc/self/status", "re");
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

CheckedFile checkedOf(const struct stat& st) {
  CheckedFile f;
  f.exists = true;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  f.mode = st.st_mode & 07777;
  return f;
}

// The permission bits and group of the new file, from the file it stands
// for (`basis`), set on the open new file before it takes the name.
void giveAttributes(int fd, const CheckedFile& basis) {
  // The user's own file keeps its bits, never set-user-ID, set-group-ID or
  // sticky on a freshly written file; another user's file says nothing of
  // what this user wants, and a new file gets the usual bits.
  mode_t mode = basis.exists && basis.uid == geteuid() ? basis.mode & 0777 : 0666 & ~currentUmask();
  struct stat st;
  if (fstat(fd, &st) != 0) throw systemError("cannot read the new file's group");
  // The file keeps its group where this user may give it that group. Where
  // not, the new file's group (the user's, or the folder's) holds people
  // the old one may not have held: it gets no more than everyone else.
  if (basis.exists && st.st_gid != basis.gid && fchown(fd, uid_t(-1), basis.gid) != 0)
    mode = (mode & ~mode_t(070)) | (mode & 070 & ((mode & 07) << 3));
  if (fchmod(fd, mode) != 0) throw systemError("cannot set the file permissions");
}

// Makes the temporary file, has content write it, gives it its bits and
// group (from what `attributesFor` says of the file at the name once the
// content is written) and renames it over `name` in `folder`.
template <class Attributes>
void replaceIn(int folder, const std::string& name, const std::function<void(int)>& content,
               Attributes attributesFor) {
  // The temporary is made in the folder and never opened again by name:
  // created exclusively without following a link (O_EXCL | O_NOFOLLOW) and
  // private (0600) until it is complete, so nothing another user plants in
  // a shared folder can make us write through their file or link, or read
  // ours.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = "." + name + "." + temporarySuffix();
    fd = openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw systemError("cannot create a temporary file in its folder");
  try {
    content(fd);
    // What stands at the name is looked at only now, as close to the
    // rename as the bits allow: they are final before it takes the name.
    giveAttributes(fd, attributesFor());
    if (fsync(fd) != 0) throw systemError("cannot flush the file");
    const int closing = fd;
    fd = -1;
    if (close(closing) != 0) throw systemError("cannot close the file");
    if (renameat(folder, tmp.c_str(), folder, name.c_str()) != 0)
      throw systemError("cannot replace the file");
  } catch (...) {
    if (fd >= 0) close(fd);
    unlinkat(folder, tmp.c_str(), 0);
    throw;
  }
}

}  // namespace

void setTemporarySuffixSource(std::string (*source)()) { gSuffixSource = source; }

void writeAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw systemError("write error");
    done += size_t(n);
  }
}

void replaceFile(const WritePlan& plan, OtherFile other, const std::function<void(int fd)>& content) {
  replaceIn(plan.folder.get(), plan.name, content, [&] {
    const char* const gone =
        "the file made for it beforehand is no longer at its name (it was removed or replaced "
        "meanwhile)";
    struct stat now;
    if (fstatat(plan.folder.get(), plan.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (other == OtherFile::OnlyChecked) throw FileWriteError(gone);
      return plan.checked;  // the name is free: the file checked, or a new one
    }
    if (!S_ISREG(now.st_mode) && !S_ISLNK(now.st_mode))
      throw FileWriteError("the target exists and is not a regular file");
    if (plan.checked.exists && now.st_dev == plan.checked.dev && now.st_ino == plan.checked.ino)
      return checkedOf(now);  // still the file checked: as it is now
    if (other == OtherFile::OnlyChecked) throw FileWriteError(gone);
    if (other == OtherFile::Refuse)
      throw FileWriteError(
          "another file has taken its name since it was opened (the file was renamed or "
          "replaced meanwhile)");
    return plan.checked;
  });
}

void replaceFileAt(int at, const std::string& path, const std::function<void(int fd)>& content) {
  const std::string name = nameOf(path);
  if (name.empty()) throw FileWriteError("the path names no file");
  const UniqueFd folder(openat(at, folderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) throw systemError("cannot create a temporary file in its folder");
  replaceIn(folder.get(), name, content, [&] {
    struct stat now;
    if (fstatat(folder.get(), name.c_str(), &now, 0) != 0) return CheckedFile();
    if (!S_ISREG(now.st_mode)) throw FileWriteError("the target exists and is not a regular file");
    return checkedOf(now);
  });
}

}  // namespace vl
