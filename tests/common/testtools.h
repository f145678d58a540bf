// The outside programs some tests run, each named with the Debian package
// that brings it (scripts/setup-deps.sh installs them all). A test whose
// program is missing fails and names the package: a skip would leave a
// green run that checked nothing.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace vltest {

inline std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Standard output of a shell command; `ok` says whether it exited with 0.
inline std::string shellOutput(const std::string& command, bool* ok = nullptr) {
  std::string out;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) {
    if (ok) *ok = false;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  if (ok) *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

inline std::string installHint(const std::string& what, const std::string& package) {
  return what + " is missing: install the Debian package " + package +
         " (scripts/setup-deps.sh installs every program the tests run)\n";
}

// "" when `program` is there: a name with a "/" must be executable at that
// path, a bare name found on PATH as the shell finds it. Otherwise a line
// that names `package`.
inline std::string programMissing(const std::string& program, const std::string& package) {
  const bool there = program.find('/') != std::string::npos
                         ? access(program.c_str(), X_OK) == 0
                         : !shellOutput("command -v " + shellQuoted(program)).empty();
  return there ? std::string() : installHint(program, package);
}

// "" when the convert on PATH is ImageMagick's. Another program of that
// name (GraphicsMagick's, a stand-in that only converts a few files) does
// not count: the tests rely on ImageMagick's operations and formats.
inline std::string imageMagickMissing() {
  return shellOutput("convert -version").find("ImageMagick") != std::string::npos
             ? std::string()
             : installHint("ImageMagick's convert", "imagemagick");
}

}  // namespace vltest
