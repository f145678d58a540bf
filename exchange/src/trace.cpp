#include "exchange/trace.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace vl {
namespace {

bool traceEnabled() { return std::getenv("VLTRACE") != nullptr; }

// Finds "<Documents>/vltrace.txt"; returns 0 or the errno value, with the
// Documents folder that was looked for in docs ("" when no home was found).
int tracePath(std::string& path, std::string& docs) {
  const char* xdg = std::getenv("XDG_DOCUMENTS_DIR");
  if (xdg && *xdg) {
    docs = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      const passwd* pw = getpwuid(geteuid());
      if (!pw || !pw->pw_dir) return ENOENT;
      home = pw->pw_dir;
    }
    docs = std::string(home) + "/Documents";
  }
  struct stat st;
  if (stat(docs.c_str(), &st) != 0) return errno ? errno : ENOENT;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  path = docs + "/vltrace.txt";
  return 0;
}

// A user who set VLTRACE expects a trace: when there is no Documents folder
// to hold it, standard error says so, once per process (once more only when
// the folder looked for changes).
void sayNoTrace(const std::string& docs, int err) {
  static std::mutex mutex;
  static std::string saidFor;
  static bool said = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (said && saidFor == docs) return;
    said = true;
    saidFor = docs;
  }
  std::string why;
  if (docs.empty())
    why = "no home folder was found for the Documents folder";
  else if (err == ENOENT)
    why = "there is no Documents folder " + docs;
  else if (err == ENOTDIR)
    why = "the Documents folder " + docs + " is not a folder";
  else
    why = "the Documents folder " + docs + " cannot be used (" + std::strerror(err) + ")";
  std::fprintf(stderr, "%s: VLTRACE is set, but no trace is written: %s\n", program_invocation_short_name,
               why.c_str());
  std::fflush(stderr);
}

// Appends (or, for the session header, replaces) whole lines with one write.
// Anyone who can write in the Documents folder could plant vltrace.txt, so
// the file is used only when it is a regular file of this user reached
// without a symbolic link: a link, another user's file (a hard link to it
// included) or a FIFO is never followed, written or emptied (the file is
// emptied only after the check, not by O_TRUNC). O_NONBLOCK keeps a planted
// FIFO from blocking the open before the check.
int writeTrace(const std::string& lines, bool truncate) {
  std::string path, docs;
  if (int err = tracePath(path, docs)) {
    sayNoTrace(docs, err);
    return err;
  }
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (truncate ? 0 : O_APPEND);
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) return 0;  // an unopenable file is skipped silently
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (truncate && ftruncate(fd, 0) != 0)) {
    close(fd);
    return 0;  // not ours to write: skipped silently as well
  }
  ssize_t n;
  do {
    n = write(fd, lines.data(), lines.size());
  } while (n < 0 && errno == EINTR);
  close(fd);
  return 0;
}

// Text taken as data: CR and LF become spaces so that no detail can start a
// line of its own.
void appendClean(std::string& out, const char* text) {
  if (!text) text = "(null)";
  for (const char* p = text; *p; ++p) {
    if (out.size() >= static_cast<size_t>(kTraceLineMax) - 1) break;
    out.push_back(*p == '\n' || *p == '\r' ? ' ' : *p);
  }
}

std::string makeLine(const char* text, const char* detail) {
  std::string line;
  appendClean(line, text);
  appendClean(line, " - ");
  appendClean(line, detail);
  line.push_back('\n');
  return line;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

struct SystemInfo {
  unsigned oemId = 0, architecture = 0, cpuLevel = 0, cpuRevision = 0, cpus = 0, pageSize = 0;
  uint32_t minAddress = 0, maxAddress = 0;
  int major = 0, minor = 0;
};

// Linux stand-ins for the processor and address-space figures the header
// reports: architecture codes 9 (x86-64) and 0 (i386), the CPU family as the
// level and model/stepping as the revision, the lowest mappable address and
// the top of the user address space, both shown as 32-bit numbers.
SystemInfo systemInfo() {
  SystemInfo si;
#if defined(__x86_64__)
  si.architecture = 9;
#elif defined(__i386__)
  si.architecture = 0;
#else
  si.architecture = 0xFFFF;
#endif
  si.oemId = si.architecture;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    unsigned family = (a >> 8) & 0xF, model = (a >> 4) & 0xF, stepping = a & 0xF;
    if (family == 0xF) family += (a >> 20) & 0xFF;
    if (family == 0x6 || family >= 0xF) model |= ((a >> 16) & 0xF) << 4;
    si.cpuLevel = family;
    si.cpuRevision = (model << 8) | stepping;
  }
#endif
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  long page = sysconf(_SC_PAGESIZE);
  si.cpus = cpus > 0 ? static_cast<unsigned>(cpus) : 1;
  si.pageSize = page > 0 ? static_cast<unsigned>(page) : 4096;
  unsigned long minAddr = si.pageSize;
  if (FILE* f = std::fopen("/proc/sys/vm/mmap_min_addr", "re")) {
    unsigned long v = 0;
    if (std::fscanf(f, "%lu", &v) == 1 && v > 0) minAddr = v;
    std::fclose(f);
  }
  si.minAddress = static_cast<uint32_t>(minAddr);
#if defined(__x86_64__)
  si.maxAddress = static_cast<uint32_t>(0x7ffffffff000ULL - 1);
#else
  si.maxAddress = static_cast<uint32_t>(0xffffe000UL - 1);
#endif
  utsname u;
  if (uname(&u) == 0) std::sscanf(u.release, "%d.%d", &si.major, &si.minor);
  return si;
}

}  // namespace

int fileTraceBegin(const char* text) {
  if (!traceEnabled()) return 0;
  const SystemInfo si = systemInfo();
  std::string out;
  appendClean(out, text);
  out += " new session\n";
  out += "System Information:\n";
  out += "===================\n";
  out += format("OEM ID: %u\n", si.oemId);
  out += format("Processor Architecture: %u\n", si.architecture);
  out += format("CPU Level: %u\n", si.cpuLevel);
  out += format("CPU Revision: %u\n", si.cpuRevision);
  out += format("Number of CPUs: %u\n", si.cpus);
  out += format("Min Address: %lx\n", static_cast<unsigned long>(si.minAddress));
  out += format("Max Address: %lx\n", static_cast<unsigned long>(si.maxAddress));
  out += format("Page size: %u\n", si.pageSize);
  out += format("Windows Version: %d.%d\n", si.major, si.minor);
  out += "===================\n";
  return writeTrace(out, true);
}

int fileTraceInt(const char* text, int number) {
  if (!traceEnabled()) return 0;
  return writeTrace(makeLine(text, std::to_string(number).c_str()), false);
}

int fileTraceText(const char* text, const char* detail) {
  if (!traceEnabled()) return 0;
  return writeTrace(makeLine(text, detail), false);
}

int fileTracePointer(const char* text, const void* pointer) {
  if (!traceEnabled()) return 0;
  return writeTrace(makeLine(text, format("%p", pointer).c_str()), false);
}

}  // namespace vl
