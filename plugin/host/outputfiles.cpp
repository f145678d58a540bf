#include "outputfiles.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "hostcore.h"
#include "runsignals.h"

namespace vlhost {

std::string lowerExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

namespace {

// The longest chain of links followed, as the kernel's.
constexpr int kMaxLinks = 40;

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ownerText(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  if (pw && pw->pw_name && *pw->pw_name)
    return "the user " + escapeControls(pw->pw_name) + " (uid " + std::to_string(uid) + ")";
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
  int folder = -1;      // the folder, opened (O_PATH); -1 when the path leads nowhere
  std::string name;     // the file's name in it
};

int openFolderAt(int at, const char* name) {
  return openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Walks `given` one component at a time from open folders, as the kernel's
// own path walk does, applying the kernel's rule for sticky folders writable
// by all (fs.protected_symlinks) to every link of the path (its folders'
// links too): such a link is followed only when it belongs to this user or
// to the folder's owner. A final link is followed to the file it leads to.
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
  int fd = open(relative ? "." : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  auto moveTo = [&](int next) {
    if (fd >= 0) close(fd);
    fd = next;
  };
  std::vector<std::string> rest = components(given);
  std::reverse(rest.begin(), rest.end());  // the next component at the back
  int links = 0;
  while (fd >= 0 && !rest.empty()) {
    const std::string part = rest.back();
    rest.pop_back();
    if (part == "..") {
      resolved = resolved.substr(0, resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
      moveTo(openFolderAt(fd, ".."));
      continue;
    }
    const std::string next = resolved + "/" + part;
    struct stat link;
    const bool found = fstatat(fd, part.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0;
    if (found && S_ISLNK(link.st_mode)) {
      const std::string folder = resolved.empty() ? "/" : resolved;
      struct stat dir;
      if (fstat(fd, &dir) == 0 && (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH) &&
          link.st_uid != geteuid() && link.st_uid != dir.st_uid) {
        const std::string owner = ownerText(link.st_uid);
        const bool itself = links == 0 && rest.empty();
        walk.problem =
            (itself ? "it is a symbolic link that belongs to " + owner
                    : "it leads through the symbolic link " + escapeControls(next) + ", which belongs to " +
                          owner) +
            ", and in the folder " + escapeControls(folder) +
            " (sticky and writable by all, as /tmp) a link is followed only when it belongs to you or to "
            "the folder's owner";
        moveTo(-1);
        return walk;
      }
      std::vector<char> dest(PATH_MAX + 1);
      const ssize_t n = readlinkat(fd, part.c_str(), dest.data(), dest.size() - 1);
      if (n <= 0 || ++links > kMaxLinks) {
        moveTo(-1);
        break;
      }
      const std::string to(dest.data(), size_t(n));
      if (to[0] == '/') {
        resolved.clear();
        moveTo(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      }
      std::vector<std::string> more = components(to);
      rest.insert(rest.end(), more.rbegin(), more.rend());
      continue;
    }
    if (rest.empty()) {  // the file itself (it need not exist yet)
      walk.folder = fd;
      walk.name = part;
      return walk;
    }
    const int opened = found ? openFolderAt(fd, part.c_str()) : -1;
    if (opened < 0 && found && (errno == ENOTDIR || errno == ELOOP) && ++links <= kMaxLinks) {
      rest.push_back(part);  // replaced by a link meanwhile: looked at again
      continue;
    }
    moveTo(opened);
    resolved = next;
  }
  moveTo(-1);
  return walk;
}

// The descriptor of vlhost's own that `given` names: "-" standard output,
// /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N and any link that
// leads to one of them; -1 for any other name.
int ownDescriptor(const std::string& given) {
  if (given == "-") return STDOUT_FILENO;
  const std::string self = "/proc/" + std::to_string(getpid());
  std::string path = given;
  for (int links = 0; links <= kMaxLinks; ++links) {
    const std::string name = nameOf(path);
    if (char* real = realpath(folderOf(path).c_str(), nullptr)) {
      const std::string folder = real;
      std::free(real);
      const bool fdFolder =
          folder == self + "/fd" || (folder.rfind(self + "/task/", 0) == 0 && folder.size() > 3 &&
                                     folder.substr(folder.size() - 3) == "/fd");
      if (fdFolder && !name.empty() && name.size() < 10 &&
          std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::stoi(name);
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return -1;
    std::vector<char> dest(PATH_MAX + 1);
    const ssize_t n = readlink(path.c_str(), dest.data(), dest.size() - 1);
    if (n <= 0) return -1;
    const std::string to(dest.data(), size_t(n));
    path = to[0] == '/' ? to : folderOf(path) + "/" + to;
  }
  return -1;
}

// "" when the image library writes files of this name's extension.
std::string formatProblem(const std::string& name) {
#ifdef VLHOST_PPM_ONLY
  static const char* const kFormats[] = {"ppm", "pnm"};
  const char* known = ".ppm or .pnm (this build writes PPM only)";
#else
  static const char* const kFormats[] = {"tif", "tiff", "png", "jpg", "jpeg", "ppm", "pnm"};
  const char* known = ".tif, .tiff, .png, .jpg, .jpeg, .ppm or .pnm";
#endif
  const std::string ext = lowerExtension(name);
  for (const char* f : kFormats) {
    if (ext == f) return std::string();
  }
  return (ext.empty() ? std::string("it has no extension")
                      : "unknown image format \"." + escapeControls(ext) + "\"") +
         "; use " + known;
}

std::string sameFileText(const WritePlan& plan, const std::string& what, const std::string& other) {
  const std::string self = plan.label.empty() ? "OUTPUT " + escapeControls(plan.given) : shownName(plan);
  return self + " is the same file as " + what + " " + escapeControls(other) +
         (plan.throughLink
              ? std::string(" (") + (plan.label.empty() ? "OUTPUT" : "it") + " is a symbolic link to it)"
              : std::string());
}

std::string anotherText(const WritePlan& plan) {
  return plan.label.empty() ? "name another OUTPUT" : "name another " + plan.label + " file";
}

// Bit n set: descriptor n (0 to 2) was closed when vlhost started.
int gClosedAtStart = 0;

const char* standardStreamName(int fd) {
  return fd == 0 ? "standard input" : fd == 1 ? "standard output" : "standard error";
}

// Opens the character device `name` in `folder` for writing as it stands
// (never created, never truncated): -1 with errno set when it cannot be, or
// with errno 0 when it is no longer the device that was checked.
int openDevice(int folder, const std::string& name, dev_t device) {
  // Without waiting on a terminal or pipe; the writes then wait as usual.
  const int fd = openat(folder, name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != device || flags < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    errno = 0;
    return -1;
  }
  return fd;
}

mode_t currentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

void reserveClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open gives the lowest free number: this one.
    const int null = open("/dev/null", O_RDWR);
    if (null == fd) {
      gClosedAtStart |= 1 << fd;
    } else if (null >= 0) {
      close(null);
    }
  }
}

std::string shownName(const WritePlan& plan) {
  return plan.label.empty() ? escapeControls(plan.given)
                            : "the " + plan.label + " file " + escapeControls(plan.given);
}

WritePlan planWrite(const std::string& given, const std::string& label, bool image) {
  WritePlan plan;
  plan.given = given;
  plan.label = label;
  plan.target = given;
  auto refuse = [&](const std::string& why) {
    plan.problem =
        "cannot write " +
        (plan.throughLink ? shownName(plan) + " (a symbolic link to " + escapeControls(plan.target) + ")"
                          : shownName(plan)) +
        ": " + why;
    return plan;
  };
  Walk walk = walkPath(given);
  if (!walk.problem.empty()) return refuse(walk.problem);
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{walk.folder};
  struct stat st;
  if (!image) {
    const int own = ownDescriptor(given);
    if (own >= 0) {
      // One of vlhost's own streams: written to as it stands, appended
      // where it was opened for appending; the file behind it is never
      // replaced.
      plan.stream = own;
      if (own <= 2 && (gClosedAtStart & (1 << own)))
        return refuse("it names vlhost's " + std::string(standardStreamName(own)) + " (descriptor " +
                      std::to_string(own) + "), which is closed");
      const int flags = fcntl(own, F_GETFL);
      if (flags < 0)
        return refuse("it names vlhost's descriptor " + std::to_string(own) + ", which is not open");
      if ((flags & O_ACCMODE) == O_RDONLY)
        return refuse("it names vlhost's descriptor " + std::to_string(own) +
                      ", which is open for reading only");
      if (fstat(own, &st) == 0 && S_ISREG(st.st_mode)) {
        plan.exists = true;
        plan.dev = st.st_dev;
        plan.ino = st.st_ino;
      }
      return plan;
    }
  }
  // The walk followed the name's links: a device is no file that a new one
  // can replace. A text file's name that leads to a character device gets
  // the text written to the device as it stands, as a stream does.
  if (walk.folder >= 0 && fstatat(walk.folder, walk.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    if (image || S_ISBLK(st.st_mode)) return refuse("it is a device, not a file");
    plan.stream = openDevice(walk.folder, walk.name, st.st_rdev);
    if (plan.stream < 0 && errno != 0)
      return refuse(std::string("it is a device that vlhost cannot open for writing (") +
                    std::strerror(errno) + ")");
    if (plan.stream < 0) return refuse("it changed while it was checked");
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
    plan.problem = (label.empty() ? std::string("OUTPUT") : label) +
                   " names a folder, not a file: " + escapeControls(given);
    return plan;
  }
  if (image) {
    const std::string format = formatProblem(name);
    if (!format.empty()) return refuse(format);
  }
  struct stat dir;
  if (stat(folder.c_str(), &dir) != 0)
    return refuse("the folder " + escapeControls(folder) + " does not exist");
  if (!S_ISDIR(dir.st_mode)) return refuse(escapeControls(folder) + " is not a folder");
  // A removed folder (the current one, say) still opens, but no file can be
  // made in it any more.
  if (dir.st_nlink == 0)
    return refuse(
        (folder == "." ? std::string("the current folder") : "the folder " + escapeControls(folder)) +
        " no longer exists (it was removed)");
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    return refuse("the folder " + escapeControls(folder) + " is not writable");
  long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = NAME_MAX;
  const std::string what = label.empty() ? "OUTPUT's name" : "its name";
  if (name.size() + kTemporaryNameExtra > size_t(nameMax)) {
    return refuse("its name has " + std::to_string(name.size()) + " bytes; the " +
                  (label.empty() ? "result" : "file") + " is first written under a temporary name " +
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
  if (walk.folder < 0 || fstat(walk.folder, &opened) != 0 || opened.st_dev != dir.st_dev ||
      opened.st_ino != dir.st_ino || walk.name != name)
    return refuse("the folder " + escapeControls(folder) + " changed while it was checked");
  plan.folder = walk.folder;
  plan.name = walk.name;
  walk.folder = -1;
  if (fstatat(plan.folder, name.c_str(), &st, 0) != 0) return plan;  // a new file
  if (!S_ISREG(st.st_mode)) return refuse("it exists and is not a file");
  plan.exists = true;
  plan.dev = st.st_dev;
  plan.ino = st.st_ino;
  // In a folder with the sticky bit (as /tmp) only a file's owner, the
  // folder's owner and the superuser may replace the file.
  const uid_t me = geteuid();
  if ((dir.st_mode & S_ISVTX) && st.st_uid != me && dir.st_uid != me && me != 0) {
    return refuse("it belongs to another user, and in the folder " + escapeControls(folder) +
                  " (sticky, as /tmp) only a file's owner may replace it");
  }
  return plan;
}

std::string sameFileProblem(const WritePlan& plan, const std::string& input) {
  struct stat in;
  if (!plan.exists || stat(input.c_str(), &in) != 0 || in.st_dev != plan.dev || in.st_ino != plan.ino)
    return std::string();
  return sameFileText(plan, "INPUT", input) +
         "; INPUT is only read and never overwritten: " + anotherText(plan);
}

std::string sameFileProblem(const WritePlan& plan, const WritePlan& earlier) {
  // Two texts appended to one stream, one after the other, replace nothing.
  if (plan.stream >= 0 && earlier.stream >= 0) return std::string();
  const bool same = plan.exists && earlier.exists
                        ? plan.dev == earlier.dev && plan.ino == earlier.ino
                        : !plan.canonical.empty() && plan.canonical == earlier.canonical;
  if (!same) return std::string();
  const std::string what = earlier.label.empty() ? "OUTPUT" : "the " + earlier.label + " file";
  return sameFileText(plan, what, earlier.given) + ": " + anotherText(plan);
}

namespace {

// Writes all of text to fd; false with errno set on a failure.
bool writeAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

void writeTextFile(const WritePlan& plan, const std::string& text) {
  auto failure = [&](const std::string& why) {
    return std::runtime_error("cannot write " + shownName(plan) + ": " + why + " (" + std::strerror(errno) +
                              ")");
  };
  if (plan.stream >= 0) {
    // What vlhost printed before comes first.
    std::fflush(stdout);
    std::fflush(stderr);
    if (!writeAll(plan.stream, text)) throw failure("write error");
    return;
  }
  // The temporary is made in the folder opened at the check, exclusively
  // and never through a link (O_EXCL | O_NOFOLLOW, mode 0600): nothing in a
  // shared folder can make us write through someone else's file or link.
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, int(sizeof kChars) - 2);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = "." + plan.name + ".";
    for (int i = 0; i < 6; ++i) tmp += kChars[pick(random)];
    fd = openat(plan.folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw failure("cannot create a temporary file in its folder");
  auto fail = [&](const char* why) {
    const std::runtime_error e = failure(why);
    close(fd);
    unlinkat(plan.folder, tmp.c_str(), 0);
    throw e;
  };
  // As OUTPUT: the user's own file keeps its permission bits (never
  // set-user-ID, set-group-ID or sticky), anything else gets 0666 less the
  // umask.
  mode_t mode = 0666 & ~currentUmask();
  struct stat st;
  if (fstatat(plan.folder, plan.name.c_str(), &st, 0) == 0 && st.st_uid == geteuid())
    mode = st.st_mode & 0777;
  if (fchmod(fd, mode) != 0) fail("cannot set the file permissions");
  if (!writeAll(fd, text)) fail("write error");
  atTestPoint("text");
  if (fsync(fd) != 0) fail("cannot flush the file");
  if (close(fd) != 0) {
    const std::runtime_error e = failure("cannot close the file");
    unlinkat(plan.folder, tmp.c_str(), 0);
    throw e;
  }
  if (renameat(plan.folder, tmp.c_str(), plan.folder, plan.name.c_str()) != 0) {
    const std::runtime_error e = failure("cannot replace the file");
    unlinkat(plan.folder, tmp.c_str(), 0);
    throw e;
  }
}

}  // namespace vlhost
