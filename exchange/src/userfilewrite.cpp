// Replacing a file of the user's in one step: a new file beside it, given
// its final permission bits, group, ACL and owner, then renamed over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "exchange/printable.h"
#include "exchange/userfile.h"
#include "fileattrs.h"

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

// What the new file takes after: the file it stands for and, for an
// existing one, that file open (O_PATH), through which its ACL and user.*
// attributes are read, so that they come from the very file whose bits are
// taken (-1: a new file, or none to read).
struct Basis {
  CheckedFile file;
  int source = -1;
};

// Permission bits whose group has no more than others.
mode_t groupAsOthers(mode_t mode) { return (mode & ~mode_t(070)) | (mode & 070 & ((mode & 07) << 3)); }

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

// Gives the open new file its permission bits, group, ACL, user.*
// attributes and owner from the file it stands for (`basis`), before it
// takes the name. What could not be kept, without giving anyone more
// access, comes back as notes (clauses about the file: "its ...").
std::vector<std::string> giveAttributes(int fd, const Basis& basis) {
  const CheckedFile& old = basis.file;
  if (!old.exists) {
    // A new file gets the usual bits.
    if (fchmod(fd, 0666 & ~currentUmask()) != 0) throw systemError("cannot set the file permissions");
    return {};
  }
  // The old file's bits whoever owned it (as cp keeps them), never
  // set-user-ID, set-group-ID or sticky on a freshly written file.
  mode_t mode = old.mode & 0777;
  ExtendedAttributes attrs = basis.source >= 0 ? readExtendedAttributes(basis.source) : ExtendedAttributes();
  std::vector<std::string> notes = attrs.notes;
  struct stat st;
  if (fstat(fd, &st) != 0) throw systemError("cannot read the new file's group");
  // The file keeps its group where this user may give it that group. Where
  // not, the new file's group (the user's, or the folder's) holds people
  // the old one may not have held: it gets no more than everyone else.
  const bool groupKept = st.st_gid == old.gid || fchown(fd, uid_t(-1), old.gid) == 0;
  if (!groupKept) mode = groupAsOthers(mode);
  // A folder's default ACL gave the new file one at its creation: the old
  // file's ACL, or none, stands instead.
  if (attrs.acl.empty() && fremovexattr(fd, kAclAttribute) != 0 && errno != ENODATA && errno != ENOTSUP &&
      errno != EOPNOTSUPP)
    throw systemError("cannot remove the access control list the folder gave the new file");
  // user.* attributes need write permission on the file: set while it is
  // still private to this user and writable.
  for (const auto& attribute : attrs.user) {
    if (setAttribute(fd, attribute.first.c_str(), attribute.second) != 0)
      notes.push_back("its extended attribute " + printableText(attribute.first, BadByte::Escaped) +
                      " was not kept (" + std::strerror(errno) + ")");
  }
  // An ACL sets the bits itself (the group's are its mask): set straight
  // on the private file, with no chmod before it, which would open the
  // group's bits to the mask for a moment in which anyone of the group
  // could open the file, nor after it, which would rewrite its mask.
  bool aclSet = false;
  if (!attrs.acl.empty()) {
    const std::string acl = groupKept ? attrs.acl : aclWithGroupAsOthers(attrs.acl);
    aclSet = setAttribute(fd, kAclAttribute, acl) == 0;
    if (!aclSet) {
      // The bits alone must then say no more than the ACL did: its group's
      // entry, not the mask that the old file's group bits showed.
      const std::string why = std::strerror(errno);
      mode = bitsWithoutAcl(acl, mode & 0700);
      if (!groupKept) mode = groupAsOthers(mode);
      notes.push_back("its access control list (ACL) was not kept (" + why + "); its permission bits, " +
                      octal(mode) + ", give no one more access than the ACL did");
    }
  }
  if (!aclSet && fchmod(fd, mode) != 0) throw systemError("cannot set the file permissions");
  // The owner last, once all else is set on a file of this user's: kept
  // where the process may give the file away (root); else the file is the
  // user's who saved it, with the same bits.
  if (st.st_uid != old.uid && fchown(fd, old.uid, gid_t(-1)) != 0) {
    // Not permitted: the saver's file.
  }
  return notes;
}

// Makes the temporary file, has content write it, gives it its bits and
// group (from what `attributesFor` says of the file at the name once the
// content is written) and renames it over `name` in `folder`.
template <class Attributes>
std::vector<std::string> replaceIn(int folder, const std::string& name,
                                   const std::function<void(int)>& content, Attributes attributesFor) {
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
    const std::vector<std::string> notes = giveAttributes(fd, attributesFor());
    if (fsync(fd) != 0) throw systemError("cannot flush the file");
    const int closing = fd;
    fd = -1;
    if (close(closing) != 0) throw systemError("cannot close the file");
    if (renameat(folder, tmp.c_str(), folder, name.c_str()) != 0)
      throw systemError("cannot replace the file");
    return notes;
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

std::vector<std::string> replaceFile(const WritePlan& plan, OtherFile other,
                                     const std::function<void(int fd)>& content) {
  // The file checked is held (plan.file): its ACL and attributes are read
  // through that descriptor, never from whatever file has the name now.
  const Basis checked{plan.checked, plan.checked.exists ? plan.file.get() : -1};
  return replaceIn(plan.folder.get(), plan.name, content, [&] {
    const char* const gone =
        "the file made for it beforehand is no longer at its name (it was removed or replaced "
        "meanwhile)";
    struct stat now;
    if (fstatat(plan.folder.get(), plan.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (other == OtherFile::OnlyChecked) throw FileWriteError(gone);
      return checked;  // the name is free: the file checked, or a new one
    }
    if (!S_ISREG(now.st_mode) && !S_ISLNK(now.st_mode))
      throw FileWriteError("the target exists and is not a regular file");
    if (plan.checked.exists && now.st_dev == plan.checked.dev && now.st_ino == plan.checked.ino)
      return Basis{checkedOf(now), checked.source};  // still the file checked: as it is now
    if (other == OtherFile::OnlyChecked) throw FileWriteError(gone);
    if (other == OtherFile::Refuse)
      throw FileWriteError(
          "another file has taken its name since it was opened (the file was renamed or "
          "replaced meanwhile)");
    return checked;
  });
}

std::vector<std::string> replaceFileAt(int at, const std::string& path,
                                       const std::function<void(int fd)>& content) {
  const std::string name = nameOf(path);
  if (name.empty()) throw FileWriteError("the path names no file");
  const UniqueFd folder(openat(at, folderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) throw systemError("cannot create a temporary file in its folder");
  // The file at the name is opened once: its bits and its ACL are those of
  // one file.
  UniqueFd file;
  return replaceIn(folder.get(), name, content, [&] {
    file.reset(openat(folder.get(), name.c_str(), O_PATH | O_CLOEXEC));
    struct stat now;
    if (file.get() < 0 || fstat(file.get(), &now) != 0) return Basis();
    if (!S_ISREG(now.st_mode)) throw FileWriteError("the target exists and is not a regular file");
    return Basis{checkedOf(now), file.get()};
  });
}

}  // namespace vl
