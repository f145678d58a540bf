#include "outputfiles.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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

// Why a link met on the way to `given` is not followed: the kernel's rule
// for sticky folders writable by all (fs.protected_symlinks), applied to
// every link of the path (its folders' links too), as the kernel's own path
// walk does. "" when every link may be followed or the path leads nowhere.
std::string linkRuleProblem(const std::string& given) {
  std::string resolved;  // the physical path walked so far ("" the root)
  if (given.empty() || given[0] != '/') {
    std::vector<char> cwd(PATH_MAX + 1);
    if (!getcwd(cwd.data(), cwd.size())) return std::string();
    resolved = cwd.data() == std::string("/") ? "" : cwd.data();
  }
  std::vector<std::string> rest = components(given);
  std::reverse(rest.begin(), rest.end());  // the next component at the back
  int links = 0;
  while (!rest.empty()) {
    const std::string part = rest.back();
    rest.pop_back();
    if (part == "..") {
      resolved = resolved.substr(0, resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
      continue;
    }
    const std::string next = resolved + "/" + part;
    struct stat link;
    if (lstat(next.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
      resolved = next;
      continue;
    }
    const std::string folder = resolved.empty() ? "/" : resolved;
    struct stat dir;
    if (stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH) &&
        link.st_uid != geteuid() && link.st_uid != dir.st_uid) {
      const std::string owner = ownerText(link.st_uid);
      const bool itself = links == 0 && rest.empty();
      return (itself ? "it is a symbolic link that belongs to " + owner
                     : "it leads through the symbolic link " + escapeControls(next) + ", which belongs to " +
                           owner) +
             ", and in the folder " + escapeControls(folder) +
             " (sticky and writable by all, as /tmp) a link is followed only when it belongs to you or to "
             "the "
             "folder's owner";
    }
    std::vector<char> dest(PATH_MAX + 1);
    const ssize_t n = readlink(next.c_str(), dest.data(), dest.size() - 1);
    if (n <= 0 || ++links > kMaxLinks) return std::string();
    const std::string to(dest.data(), size_t(n));
    if (to[0] == '/') resolved.clear();
    std::vector<std::string> more = components(to);
    rest.insert(rest.end(), more.rbegin(), more.rend());
  }
  return std::string();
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

mode_t currentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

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
  const std::string linkProblem = linkRuleProblem(given);
  if (!linkProblem.empty()) return refuse(linkProblem);
  struct stat st;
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
  if (stat(path.c_str(), &st) != 0) return plan;  // a new file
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
  const bool same = plan.exists && earlier.exists
                        ? plan.dev == earlier.dev && plan.ino == earlier.ino
                        : !plan.canonical.empty() && plan.canonical == earlier.canonical;
  if (!same) return std::string();
  const std::string what = earlier.label.empty() ? "OUTPUT" : "the " + earlier.label + " file";
  return sameFileText(plan, what, earlier.given) + ": " + anotherText(plan);
}

void writeTextFile(const WritePlan& plan, const std::string& text) {
  const std::string& path = plan.target;
  std::string tmp = folderOf(path) + "/." + nameOf(path) + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  auto failure = [&](const std::string& why) {
    return std::runtime_error("cannot write " + shownName(plan) + ": " + why + " (" + std::strerror(errno) +
                              ")");
  };
  // mkstemp makes the file exclusively (O_EXCL, mode 0600): nothing in a
  // shared folder can make us write through someone else's file or link.
  const int fd = mkstemp(name.data());
  if (fd < 0) throw failure("cannot create a temporary file in its folder");
  tmp = name.data();
  auto fail = [&](const char* why) {
    const std::runtime_error e = failure(why);
    close(fd);
    unlink(tmp.c_str());
    throw e;
  };
  // As OUTPUT: the user's own file keeps its permission bits (never
  // set-user-ID, set-group-ID or sticky), anything else gets 0666 less the
  // umask.
  mode_t mode = 0666 & ~currentUmask();
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && st.st_uid == geteuid()) mode = st.st_mode & 0777;
  if (fchmod(fd, mode) != 0) fail("cannot set the file permissions");
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write error");
    done += size_t(n);
  }
  signalAtTestPoint("text");
  if (fsync(fd) != 0) fail("cannot flush the file");
  if (close(fd) != 0) {
    const std::runtime_error e = failure("cannot close the file");
    unlink(tmp.c_str());
    throw e;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const std::runtime_error e = failure("cannot replace the file");
    unlink(tmp.c_str());
    throw e;
  }
}

}  // namespace vlhost
