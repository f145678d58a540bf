// The check of a file the user's programs will write: the path walked from
// open folders, the folder opened and held, what stands at the name
// recorded.
#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "exchange/printable.h"
#include "exchange/userfile.h"

namespace vl {

namespace {

// The longest chain of links followed, as the kernel's.
constexpr int kMaxLinks = 40;

std::string shown(const std::string& text) { return printableText(text, BadByte::Escaped); }

std::string ownerText(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  if (pw && pw->pw_name && *pw->pw_name)
    return "the user " + shown(pw->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "the user id " + std::to_string(uid);
}

// The components of a path, in order ("" and "." left out).
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string part =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The folder a path's file lies in, opened, and the file's name in it.
struct Walk {
  std::string problem;  // why a link on the way is not followed ("" none)
  UniqueFd folder;      // the folder, opened (O_PATH); none when the path leads nowhere
  std::string name;     // the file's name in it
};

int openFolderAt(int at, const char* name) {
  return openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// How a folder that others may write is described in messages: "" when
// only its owner may write it (group and others without the write bit).
std::string sharedFolderText(mode_t mode) {
  if ((mode & S_ISVTX) && (mode & S_IWOTH)) return "sticky and writable by all, as /tmp";
  if (mode & S_IWOTH) return "writable by all";
  if (mode & S_IWGRP) return "writable by its group";
  return std::string();
}

// Walks `given` one component at a time from open folders, as the kernel's
// own path walk does, applying the kernel's rule for sticky folders writable
// by all (fs.protected_symlinks) to every link of the path (its folders'
// links too), in every folder that others may write (its group or all,
// sticky or not: without the sticky bit another user can even rename a link
// over a name that stood there): such a link is followed only when it
// belongs to this user or to the folder's owner. A final link is followed
// to the file it leads to.
// The folder the walk ends in stays open: the file is later created and
// renamed in that very folder, whatever happens to the path meanwhile.
Walk walkPath(const std::string& given) {
  Walk walk;
  std::string resolved;  // the physical path walked so far ("" the root)
  const bool relative = given.empty() || given[0] != '/';
  if (relative) {
    std::vector<char> cwd(PATH_MAX + 1);
    if (getcwd(cwd.data(), cwd.size())) resolved = cwd.data() == std::string("/") ? "" : cwd.data();
  }
  UniqueFd fd(open(relative ? "." : "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> rest = components(given);
  std::reverse(rest.begin(), rest.end());  // the next component at the back
  int links = 0;
  while (fd.get() >= 0 && !rest.empty()) {
    const std::string part = rest.back();
    rest.pop_back();
    if (part == "..") {
      resolved = resolved.substr(0, resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
      fd.reset(openFolderAt(fd.get(), ".."));
      continue;
    }
    const std::string next = resolved + "/" + part;
    struct stat link;
    const bool found = fstatat(fd.get(), part.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0;
    if (found && S_ISLNK(link.st_mode)) {
      const std::string folder = resolved.empty() ? "/" : resolved;
      struct stat dir;
      if (fstat(fd.get(), &dir) == 0 && !sharedFolderText(dir.st_mode).empty() && link.st_uid != geteuid() &&
          link.st_uid != dir.st_uid) {
        const std::string owner = ownerText(link.st_uid);
        const bool itself = links == 0 && rest.empty();
        walk.problem =
            (itself ? "it is a symbolic link that belongs to " + owner
                    : "it leads through the symbolic link " + shown(next) + ", which belongs to " + owner) +
            ", and in the folder " + shown(folder) + " (" + sharedFolderText(dir.st_mode) +
            ") a link is followed only when it belongs to you or to the folder's owner";
        return walk;
      }
      std::vector<char> dest(PATH_MAX + 1);
      const ssize_t n = readlinkat(fd.get(), part.c_str(), dest.data(), dest.size() - 1);
      if (n <= 0 || ++links > kMaxLinks) return walk;
      const std::string to(dest.data(), size_t(n));
      if (to[0] == '/') {
        resolved.clear();
        fd.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      }
      std::vector<std::string> more = components(to);
      rest.insert(rest.end(), more.rbegin(), more.rend());
      continue;
    }
    if (rest.empty()) {  // the file itself (it need not exist yet)
      walk.folder = std::move(fd);
      walk.name = part;
      return walk;
    }
    const int opened = found ? openFolderAt(fd.get(), part.c_str()) : -1;
    if (opened < 0 && found && (errno == ENOTDIR || errno == ELOOP) && ++links <= kMaxLinks) {
      rest.push_back(part);  // replaced by a link meanwhile: looked at again
      continue;
    }
    fd.reset(opened);
    resolved = next;
  }
  return walk;
}

// Whether the kernel lets this process replace other users' files in a
// sticky folder: the capability CAP_FOWNER in its effective set (root has
// it, unless it was dropped).
bool bypassesStickyRule() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
  return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lowerExtension(const std::string& path) {
  const std::string name = nameOf(path);
  const size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string imageFormatProblem(const std::string& name) {
#ifdef VL_IMAGE_PPM_ONLY
  static const char* const kFormats[] = {"ppm", "pnm"};
  const char* written = ".ppm and .pnm (this build writes PPM only)";
#else
  static const char* const kFormats[] = {"tif", "tiff", "png", "jpg", "jpeg", "ppm", "pnm"};
  const char* written = ".tif, .tiff, .png, .jpg, .jpeg, .ppm and .pnm";
#endif
  const std::string ext = lowerExtension(name);
  for (const char* f : kFormats) {
    if (ext == f) return std::string();
  }
  return (ext.empty() ? std::string("it has no extension") : "unknown image format \"." + shown(ext) + "\"") +
         "; the formats written are " + written;
}

std::string linkProblem(const std::string& given) { return walkPath(given).problem; }

std::string shownName(const WritePlan& plan) {
  return plan.label.empty() ? shown(plan.given) : "the " + plan.label + " file " + shown(plan.given);
}

WritePlan planWrite(const std::string& given, const FileRole& role) {
  WritePlan plan;
  plan.given = given;
  plan.label = role.label;
  plan.target = given;
  auto refuse = [&](const std::string& why) {
    plan.why = why;
    plan.problem = "cannot write " +
                   (plan.throughLink ? shownName(plan) + " (a symbolic link to " + shown(plan.target) + ")"
                                     : shownName(plan)) +
                   ": " + why;
    plan.folder.reset();
    plan.file.reset();
    return std::move(plan);
  };
  Walk walk = walkPath(given);
  if (!walk.problem.empty()) return refuse(walk.problem);
  struct stat st;
  // The walk followed the name's links: a device is no file that a new one
  // can replace. A name that leads to a character device is, for a role
  // that takes one, the device as it stands.
  if (walk.folder.get() >= 0 &&
      fstatat(walk.folder.get(), walk.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    if (role.image || S_ISBLK(st.st_mode)) return refuse("it is a device, not a file");
    plan.device = true;
    plan.rdev = st.st_rdev;
    plan.folder = std::move(walk.folder);
    plan.name = walk.name;
    return plan;
  }
  if (lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = realpath(given.c_str(), nullptr);
    if (!real)
      return refuse(std::string("it is a symbolic link that leads to no file (") + std::strerror(errno) +
                    ")");
    plan.target = real;
    plan.throughLink = true;
    std::free(real);
  }
  const std::string& path = plan.target;
  const std::string folder = folderOf(path);
  const std::string name = nameOf(path);
  if (name.empty()) {
    plan.why = "it names a folder, not a file";
    plan.problem =
        (role.label.empty() ? role.noun : role.label) + " names a folder, not a file: " + shown(given);
    return plan;
  }
  if (role.image) {
    const std::string format = imageFormatProblem(name);
    if (!format.empty()) return refuse(format);
  }
  struct stat dir;
  if (stat(folder.c_str(), &dir) != 0) return refuse("the folder " + shown(folder) + " does not exist");
  if (!S_ISDIR(dir.st_mode)) return refuse(shown(folder) + " is not a folder");
  // A removed folder (the current one, say) still opens, but no file can be
  // made in it any more.
  if (dir.st_nlink == 0)
    return refuse((folder == "." ? std::string("the current folder") : "the folder " + shown(folder)) +
                  " no longer exists (it was removed)");
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return refuse("the folder " + shown(folder) + " is not writable");
  long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = NAME_MAX;
  const std::string what = role.label.empty() ? role.noun + "'s name" : "its name";
  if (name.size() + kTemporaryNameExtra > size_t(nameMax)) {
    return refuse("its name has " + std::to_string(name.size()) + " bytes; the " +
                  (role.image ? "result" : "file") + " is first written under a temporary name " +
                  std::to_string(kTemporaryNameExtra) + " bytes longer, so in this folder (names of up to " +
                  std::to_string(nameMax) + " bytes) " + what + " may have at most " +
                  std::to_string(nameMax - long(kTemporaryNameExtra)) + " bytes");
  }
  if (path.size() + kTemporaryNameExtra >= PATH_MAX) {
    return refuse("the path has " + std::to_string(path.size()) + " bytes; at most " +
                  std::to_string(PATH_MAX - 1 - long(kTemporaryNameExtra)) + " are possible");
  }
  if (char* real = realpath(folder.c_str(), nullptr)) {
    plan.canonical = std::string(real) + "/" + name;
    std::free(real);
  }
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return refuse("it exists and is not a file");
  // The folder the walk opened is the one checked here; the file is
  // written in it, whatever becomes of the path meanwhile.
  struct stat opened;
  if (walk.folder.get() < 0 || fstat(walk.folder.get(), &opened) != 0 || opened.st_dev != dir.st_dev ||
      opened.st_ino != dir.st_ino || walk.name != name)
    return refuse("the folder " + shown(folder) + " changed while it was checked");
  plan.folder = std::move(walk.folder);
  plan.name = walk.name;
  // The file is held too: its inode, and so its identity, cannot pass to
  // another file while the plan lives.
  plan.file.reset(openat(plan.folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (plan.file.get() < 0 && errno == ENOENT) return plan;  // a new file
  if (plan.file.get() < 0 || fstat(plan.file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return refuse("it exists and is not a file");
  plan.checked.exists = true;
  plan.checked.dev = st.st_dev;
  plan.checked.ino = st.st_ino;
  plan.checked.uid = st.st_uid;
  plan.checked.gid = st.st_gid;
  plan.checked.mode = st.st_mode & 07777;
  // In a folder with the sticky bit (as /tmp) the kernel lets only a file's
  // owner, the folder's owner and a process with CAP_FOWNER replace it.
  const uid_t me = geteuid();
  if ((dir.st_mode & S_ISVTX) && st.st_uid != me && dir.st_uid != me && !bypassesStickyRule()) {
    return refuse("it belongs to another user, and in the folder " + shown(folder) +
                  " (sticky, as /tmp) only a file's owner may replace it");
  }
  return plan;
}

}  // namespace vl
