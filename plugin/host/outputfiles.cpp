#include "outputfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "hostcore.h"
#include "runsignals.h"

namespace vlhost {

namespace {

// The longest chain of links followed, as the kernel's.
constexpr int kMaxLinks = 40;

// The descriptor of vlhost's own that `given` names: "-" standard output,
// /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N and any link that
// leads to one of them; -1 for any other name.
int ownDescriptor(const std::string& given) {
  if (given == "-") return STDOUT_FILENO;
  const std::string self = "/proc/" + std::to_string(getpid());
  std::string path = given;
  for (int links = 0; links <= kMaxLinks; ++links) {
    const std::string name = vl::nameOf(path);
    if (char* real = realpath(vl::folderOf(path).c_str(), nullptr)) {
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
    path = to[0] == '/' ? to : vl::folderOf(path) + "/" + to;
  }
  return -1;
}

std::string sameFileText(const WritePlan& plan, const std::string& what, const std::string& other) {
  const std::string self = plan.label.empty() ? "OUTPUT " + escapeControls(plan.given) : vl::shownName(plan);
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

WritePlan planWrite(const std::string& given, const std::string& label, bool image) {
  WritePlan plan;
  auto refuse = [&](const std::string& why) {
    plan.why = why;
    plan.problem = "cannot write " + vl::shownName(plan) + ": " + why;
    plan.folder.reset();
    return std::move(plan);
  };
  const int own = image ? -1 : ownDescriptor(given);
  if (own >= 0) {
    // One of vlhost's own streams: written to as it stands, appended where
    // it was opened for appending; the file behind it is never replaced.
    plan.given = given;
    plan.label = label;
    plan.target = given;
    plan.stream = own;
    const std::string link = vl::linkProblem(given);
    if (!link.empty()) return refuse(link);
    if (own <= 2 && (gClosedAtStart & (1 << own)))
      return refuse("it names vlhost's " + std::string(standardStreamName(own)) + " (descriptor " +
                    std::to_string(own) + "), which is closed");
    const int flags = fcntl(own, F_GETFL);
    if (flags < 0)
      return refuse("it names vlhost's descriptor " + std::to_string(own) + ", which is not open");
    if ((flags & O_ACCMODE) == O_RDONLY)
      return refuse("it names vlhost's descriptor " + std::to_string(own) +
                    ", which is open for reading only");
    struct stat st;
    if (fstat(own, &st) == 0 && S_ISREG(st.st_mode)) {
      plan.checked.exists = true;
      plan.checked.dev = st.st_dev;
      plan.checked.ino = st.st_ino;
    }
    return plan;
  }
  vl::FileRole role;
  role.label = label;
  role.noun = "OUTPUT";
  role.image = image;
  static_cast<vl::WritePlan&>(plan) = vl::planWrite(given, role);
  if (plan.device) {
    // A text file's name that leads to a character device gets the text
    // written to the device as it stands, as a stream does.
    plan.stream = openDevice(plan.folder.get(), plan.name, plan.rdev);
    if (plan.stream < 0 && errno != 0)
      return refuse(std::string("it is a device that vlhost cannot open for writing (") +
                    std::strerror(errno) + ")");
    if (plan.stream < 0) return refuse("it changed while it was checked");
  }
  return plan;
}

std::string sameFileProblem(const WritePlan& plan, const std::string& input) {
  struct stat in;
  if (!plan.checked.exists || stat(input.c_str(), &in) != 0 || in.st_dev != plan.checked.dev ||
      in.st_ino != plan.checked.ino)
    return std::string();
  return sameFileText(plan, "INPUT", input) +
         "; INPUT is only read and never overwritten: " + anotherText(plan);
}

std::string sameFileProblem(const WritePlan& plan, const ReadFile& read) {
  if (!plan.checked.exists || !read.regular || read.dev != plan.checked.dev || read.ino != plan.checked.ino)
    return std::string();
  return sameFileText(plan, "the --descriptor file", read.path) +
         "; the --descriptor file is only read and never overwritten: " + anotherText(plan);
}

std::string reservedProblem(const WritePlan& plan, uint64_t dev, uint64_t ino, const std::string& given) {
  const std::string self = "cannot write " + vl::shownName(plan) + ": ";
  const std::string file = "the file --reserved " + escapeControls(given) + " names, made for the result";
  if (plan.throughLink)
    return self + "it is a symbolic link (to " + escapeControls(plan.target) + "), and OUTPUT must be " +
           file + ": a link at its name is not followed";
  if (!plan.checked.exists) return self + "it does not exist, and OUTPUT must be " + file;
  if (plan.checked.dev != dev || plan.checked.ino != ino)
    return self + "another file has taken its name: OUTPUT must be " + file;
  return std::string();
}

std::string sameFileProblem(const WritePlan& plan, const WritePlan& earlier) {
  // Two texts appended to one stream, one after the other, replace nothing.
  if (plan.stream >= 0 && earlier.stream >= 0) return std::string();
  const bool same = plan.checked.exists && earlier.checked.exists
                        ? plan.checked.dev == earlier.checked.dev && plan.checked.ino == earlier.checked.ino
                        : !plan.canonical.empty() && plan.canonical == earlier.canonical;
  if (!same) return std::string();
  const std::string what = earlier.label.empty() ? "OUTPUT" : "the " + earlier.label + " file";
  return sameFileText(plan, what, earlier.given) + ": " + anotherText(plan);
}

void saveFile(const vl::WritePlan& plan, vl::OtherFile other, const std::function<void(int fd)>& content) {
  if (std::getenv("VLHOST_TEST_NO_ACL")) vl::setAclsUnsupported(true);
  for (const std::string& note : vl::replaceFile(plan, other, content))
    std::fprintf(stderr, "vlhost: note: %s: %s\n", vl::shownName(plan).c_str(), note.c_str());
}

void writeTextFile(const WritePlan& plan, const std::string& text) {
  try {
    if (plan.stream >= 0) {
      // What vlhost printed before comes first.
      std::fflush(stdout);
      std::fflush(stderr);
      vl::writeAll(plan.stream, text.data(), text.size());
      return;
    }
    saveFile(plan, vl::OtherFile::Replace, [&](int fd) {
      vl::writeAll(fd, text.data(), text.size());
      atTestPoint("text");
    });
  } catch (const vl::FileWriteError& e) {
    throw std::runtime_error("cannot write " + vl::shownName(plan) + ": " + e.what());
  }
}

}  // namespace vlhost
