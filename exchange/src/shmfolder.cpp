#include "exchange/shmfolder.h"

#include "dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vl {
namespace {

constexpr const char* kIpcFolderName = "Vemor_IPC";
// Deeper trees in base are not ours; the clean-up stops there.
constexpr int kMaxCleanDepth = 32;

// Every folder problem names the folder and says what the user can do.
[[noreturn]] void folderError(const std::string& reason) {
  throw SegmentFolderError(reason + "; set TMP to a folder of your own");
}

[[noreturn]] void cannotCreate(const std::string& path, int err) {
  folderError("cannot create the shared memory folder " + path + " (" + std::strerror(err) + ")");
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool isPrivateDir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Why the folder st describes is not private to this user.
std::string notPrivateReason(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != geteuid()) {
    const passwd* pw = getpwuid(st.st_uid);
    return "it belongs to " + (pw && pw->pw_name && *pw->pw_name
                                   ? std::string("the user ") + pw->pw_name
                                   : "the user id " + std::to_string(st.st_uid));
  }
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
  return std::string("it is open to other users (mode ") + mode + ")";
}

// Opens a folder without following a link and checks it is ours alone.
int openPrivateDir(int parent, const char* name, const std::string& path) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) folderError("the shared memory folder " + path + " is a symbolic link");
      if (!S_ISDIR(st.st_mode)) folderError("the shared memory folder " + path + " is not a folder");
    }
    folderError("cannot open the shared memory folder " + path + " (" + std::strerror(err) + ")");
  }
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (!known || !isPrivateDir(st)) {
    const std::string why = known ? notPrivateReason(st) : std::strerror(errno);
    close(fd);
    folderError("the shared memory folder " + path + " is not private to this user: " + why);
  }
  return fd;
}

// Deletes the entries of dirFd as described for prepareSharedMemFolder;
// false when the clean-up has to stop.
bool emptyFolder(int dirFd, dev_t dev, bool top, int depth) {
  bool ok;
  const std::vector<std::string> names = listFolder(dirFd, &ok);
  if (!ok) return false;
  for (const std::string& name : names) {
    if (name[0] == '.' || (top && name == kIpcFolderName)) continue;
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      unlinkat(dirFd, name.c_str(), 0);  // files and links alike; a failure is ignored
      continue;
    }
    if (st.st_dev != dev || depth >= kMaxCleanDepth) return false;
    int sub = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return false;
    struct stat sst;
    bool emptied = fstat(sub, &sst) == 0 && sst.st_dev == dev && sst.st_ino == st.st_ino &&
                   emptyFolder(sub, dev, false, depth + 1);
    close(sub);
    if (!emptied || unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) return false;
  }
  return true;
}

std::string loginName() {
  const char* user = std::getenv("USERNAME");
  if (user && *user) return user;
  if (const passwd* pw = getpwuid(geteuid()))
    if (pw->pw_name && *pw->pw_name) return pw->pw_name;
  return std::to_string(geteuid());
}

// Why the user name cannot be the last part of base's name ("" when it
// can): a "/" would put base elsewhere, "." or ".." would make it the
// temporary folder itself or its parent.
std::string userNameProblem() {
  const std::string user = loginName();
  if (user.find('/') != std::string::npos) return "it holds a \"/\"";
  if (user == "." || user == "..") return "it is \"" + user + "\"";
  return std::string();
}

// Opens the segment folder for removals: it must exist and be private.
int openFolderForRemoval() {
  if (!userNameProblem().empty()) return -1;
  const std::string base = sharedMemBaseFolder();
  int bfd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (bfd < 0) return -1;
  Fd b(bfd);
  struct stat st;
  if (fstat(bfd, &st) != 0 || !isPrivateDir(st)) return -1;
  int ifd = openat(bfd, kIpcFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (ifd < 0) return -1;
  if (fstat(ifd, &st) != 0 || !isPrivateDir(st)) {
    close(ifd);
    return -1;
  }
  return ifd;
}

}  // namespace

std::string absoluteFolder(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::vector<char> cwd(4096);
  while (!getcwd(cwd.data(), cwd.size())) {
    if (errno != ERANGE || cwd.size() >= (1u << 20)) return path;
    cwd.resize(cwd.size() * 2);
  }
  const std::string dir = cwd.data();
  return dir == "/" ? "/" + path : dir + "/" + path;
}

std::string sharedMemBaseFolder() {
  std::string tmp;
  const char* t = std::getenv("TMP");
  if (t && *t) {
    tmp = t;
  } else {
    const char* sys = std::getenv("TMPDIR");
    tmp = sys && *sys ? sys : "/tmp";
  }
  return absoluteFolder(tmp) + "/boost_interprocess_" + loginName();
}

std::string sharedMemFolder() { return sharedMemBaseFolder() + "/" + kIpcFolderName; }

namespace {

// prepareSharedMemFolder's work; gives the descriptor of the checked segment
// folder, so that files are made and opened in the very folder that was
// checked, not in whatever the path names a moment later.
int prepareFolder() {
  const std::string userProblem = userNameProblem();
  if (!userProblem.empty()) {
    throw SegmentFolderError("the user name in USERNAME cannot name the shared memory folder: " +
                             userProblem + "; set USERNAME to your login name or unset it");
  }
  const std::string base = sharedMemBaseFolder();
  const std::string folder = base + "/" + kIpcFolderName;
  if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) cannotCreate(base, errno);
  Fd b(openPrivateDir(AT_FDCWD, base.c_str(), base));
  if (mkdirat(b.fd, kIpcFolderName, 0700) != 0 && errno != EEXIST) cannotCreate(folder, errno);
  const int ipc = openPrivateDir(b.fd, kIpcFolderName, folder);
  struct stat st;
  if (fstat(b.fd, &st) == 0) emptyFolder(b.fd, st.st_dev, true, 0);
  return ipc;
}

}  // namespace

std::string prepareSharedMemFolder() {
  Fd ipc(prepareFolder());
  return sharedMemFolder();
}

int openSegmentFile(SegmentOpenMode mode, const std::string& name, SegmentAccess access) {
  Fd ipc(prepareFolder());
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  int flags = (access == SegmentAccess::ReadOnly ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC;
  if (mode == SegmentOpenMode::Create) flags |= O_CREAT | O_EXCL;
  if (mode == SegmentOpenMode::CreateOrOpen) flags |= O_CREAT;
  const int fd = openat(ipc.fd, name.c_str(), flags, 0600);
  const int err = errno;
  close(ipc.fd);
  ipc.fd = -1;
  errno = err;  // the caller reports why the file could not be made or opened
  return fd;
}

SegmentFileId segmentFileId(int fd) {
  SegmentFileId id;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
  }
  return id;
}

bool removeSegmentFile(const std::string& name) {
  int fd = openFolderForRemoval();
  if (fd < 0) return false;
  Fd f(fd);
  return unlinkat(fd, name.c_str(), 0) == 0;
}

bool removeSegmentFile(const std::string& name, const SegmentFileId& id) {
  int fd = openFolderForRemoval();
  if (fd < 0) return false;
  Fd f(fd);
  struct stat st;
  if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (static_cast<uint64_t>(st.st_dev) != id.dev || static_cast<uint64_t>(st.st_ino) != id.ino) return false;
  return unlinkat(fd, name.c_str(), 0) == 0;
}

}  // namespace vl
