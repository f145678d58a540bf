/*
 * Stores registry keys as folders under a root folder. Each subkey component is a subfolder
 * matched ignoring ASCII case, and each value is a file holding the raw data, named by its
 * percent-encoded name plus a type suffix. openKey walks from the root through the hive folder and
 * checks that every folder is owned by us or root and not writable by group or others. listValues
 * reads the value files that pass the same check. writeValue writes a temporary file, removes the
 * name's values of other types or cases, then renames the file into place.
 */
#include "exchange/regstore.h"

#include "dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vl {

// Tried in order: the explicit override, an absolute XDG config folder, HOME, then the password
// entry. An empty result makes openRoot fail.
std::string registryRoot() {
  const char* root = std::getenv("VL_REGISTRY_ROOT");
  if (root && *root) return root;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/vemoraculon/registry";
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    const passwd* pw = getpwuid(geteuid());
    if (!pw || !pw->pw_dir) return std::string();
    home = pw->pw_dir;
  }
  return std::string(home) + "/.config/vemoraculon/registry";
}

const char* registryRootKeyName(RegRoot root) {
  // Any root other than CurrentUser selects the local-machine hive.
  return root == RegRoot::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

namespace regstore {
namespace {

struct Suffix {
  const char* text;
  uint32_t type;
};
constexpr Suffix kSuffixes[] = {
    {".sz", kRegSz}, {".bin", kRegBinary}, {".dword", kRegDword}, {".multi_sz", kRegMultiSz}};

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  return true;
}

// The value passes the trust rule: owned by us or root, not writable by
// group or others.
bool trusted(const struct stat& st) {
  return (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool trustedDir(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && trusted(st);
}

std::string encodeName(const std::string& name) {
  // The empty name is "@" and a literal "@" is "%40", so the two never collide. '%', '/' and a
  // leading '.' are escaped, so ".x/y" becomes "%2Ex%2Fy" and no value file starts with the dot
  // kept for temporary files.
  if (name.empty()) return "@";
  if (name == "@") return "%40";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%' || c == '/' || (i == 0 && c == '.')) {
      static const char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[(static_cast<unsigned char>(c) >> 4) & 0xF];
      out += hex[static_cast<unsigned char>(c) & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = foldAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string decodeName(const std::string& file) {
  // A '%' without two hex digits after it is kept literally.
  if (file == "@") return std::string();
  std::string out;
  for (size_t i = 0; i < file.size(); ++i) {
    int hi, lo;
    if (file[i] == '%' && i + 2 < file.size() && (hi = hexDigit(file[i + 1])) >= 0 &&
        (lo = hexDigit(file[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += file[i];
    }
  }
  return out;
}

// Splits "name.suffix" into the decoded value name and its type; false for
// files that are no value (temporary files, unknown suffixes).
bool parseFileName(const std::string& file, std::string& name, uint32_t& type) {
  if (file.empty() || file[0] == '.') return false;
  for (const Suffix& s : kSuffixes) {
    size_t n = std::strlen(s.text);
    // The suffix must leave a non-empty stem, so "x.sz" gives name "x" and type kRegSz.
    if (file.size() > n && file.compare(file.size() - n, n, s.text) == 0) {
      name = decodeName(file.substr(0, file.size() - n));
      type = s.type;
      return true;
    }
  }
  return false;
}

int openSubDir(int parent, const char* name) {
  // O_NOFOLLOW makes the open fail on a symbolic link.
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens one key folder below parent: the exact name, else the first entry
// equal ignoring ASCII case; with create, makes it when missing.
int openComponent(int parent, const std::string& name, bool create) {
  int fd = openSubDir(parent, name.c_str());
  // Errors other than ENOENT are returned as they are. Only a missing exact name falls back to the
  // case-blind search, which takes the first match listed.
  if (fd >= 0 || errno != ENOENT) return fd;
  for (const std::string& e : listFolder(parent)) {
    if (equalNoCase(e, name)) return openSubDir(parent, e.c_str());
  }
  if (!create) {
    errno = ENOENT;
    return -1;
  }
  // EEXIST is accepted, since another process may create the folder between the search and here.
  if (mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  fd = openSubDir(parent, name.c_str());
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)))
    fchmod(fd, st.st_mode & 07755);  // a permissive umask must not make our own key untrusted
  return fd;
}

// Each missing ancestor is made with mode 0755. Those that already exist fail mkdir and are left
// unchanged. openKey checks the root's trust before using it.
int openRoot(const std::string& root, bool create) {
  if (root.empty()) return -1;
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || !create || errno != ENOENT) return fd;
  for (size_t pos = 1; pos <= root.size(); ++pos) {
    if (pos == root.size() || root[pos] == '/') {
      std::string part = root.substr(0, pos);
      if (mkdir(part.c_str(), 0755) == 0) chmod(part.c_str(), 0755);
    }
  }
  return open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// An end of file before `size` bytes counts as failure.
bool readAll(int fd, std::string& data, size_t size) {
  data.resize(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, &data[got], size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The subkey is split at backslashes and empty parts are skipped. "Software\\App" gives {hive,
// "Software", "App"}. A part that is "." or ".." or that contains '/' rejects the whole key.
int openKey(RegRoot root, const std::string& subKey, bool create) {
  int fd = openRoot(registryRoot(), create);
  if (fd < 0) return -1;
  std::vector<std::string> parts{registryRootKeyName(root)};
  size_t start = 0;
  while (start <= subKey.size()) {
    size_t end = subKey.find('\\', start);
    if (end == std::string::npos) end = subKey.size();
    std::string part = subKey.substr(start, end - start);
    if (part == "." || part == ".." || part.find('/') != std::string::npos) {
      close(fd);
      return -1;
    }
    if (!part.empty()) parts.push_back(part);
    start = end + 1;
  }
  for (const std::string& part : parts) {
    // Each folder is checked before it is descended, and the last one after the loop, so every
    // folder from the root down passes the trust rule.
    if (!trustedDir(fd)) {
      close(fd);
      return -1;
    }
    int next = openComponent(fd, part, create);
    close(fd);
    if (next < 0) return -1;
    fd = next;
  }
  if (!trustedDir(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool listValues(int keyFd, size_t maxData, std::vector<Value>& out) {
  out.clear();
  struct stat dst;
  if (keyFd < 0 || fstat(keyFd, &dst) != 0 || !S_ISDIR(dst.st_mode)) return false;
  for (const std::string& file : listFolder(keyFd)) {
    Value v;
    if (!parseFileName(file, v.name, v.type)) continue;
    // O_NONBLOCK keeps a FIFO from blocking the open, and the S_ISREG test then drops it.
    int fd = openat(keyFd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trusted(st) && st.st_size >= 0 &&
              static_cast<unsigned long long>(st.st_size) <= maxData &&
              readAll(fd, v.data, static_cast<size_t>(st.st_size));
    close(fd);
    // Skipped files do not fail the listing. It fails only when keyFd is not a directory.
    if (!ok || (v.type == kRegDword && v.data.size() != 4)) continue;
    out.push_back(std::move(v));
  }
  return true;
}

bool writeValue(int keyFd, const std::string& name, uint32_t type, const std::string& data) {
  const char* suffix = nullptr;
  for (const Suffix& s : kSuffixes)
    if (s.type == type) suffix = s.text;
  if (!suffix || keyFd < 0) return false;
  const std::string target = encodeName(name) + suffix;

  static std::atomic<unsigned> counter{0};
  // The process id, a per-process counter and O_EXCL keep concurrent writers on separate files.
  // The leading dot makes parseFileName ignore them.
  const std::string temp = ".tmp." + std::to_string(getpid()) + "." + std::to_string(++counter);
  int fd = openat(keyFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // fchmod sets exactly 0644 whatever the umask. A failed close also counts as failure.
  bool ok = writeAll(fd, data) && fchmod(fd, 0644) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) {
    // One value per name: drop the same name stored under another type or case.
    for (const std::string& file : listFolder(keyFd)) {
      std::string other;
      uint32_t otherType;
      // Writing "Foo" as a dword, for example, removes "foo.sz".
      if (file != target && parseFileName(file, other, otherType) && equalNoCase(other, name))
        unlinkat(keyFd, file.c_str(), 0);
    }
    // The rename replaces any file already at the target in one step.
    ok = renameat(keyFd, temp.c_str(), keyFd, target.c_str()) == 0;
  }
  if (!ok) unlinkat(keyFd, temp.c_str(), 0);
  return ok;
}

}  // namespace regstore
}  // namespace vl
