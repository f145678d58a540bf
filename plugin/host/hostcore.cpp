#include "hostcore.h"

#include "exchange/printable.h"

#include <dirent.h>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

struct VlHandleRec {
  vlhost::HandleInfo info;
};

struct VlReadDescriptorRec {
  vlhost::Descriptor items;
  size_t next = 0;
  size_t current = 0;
};

struct VlWriteDescriptorRec {
  vlhost::Descriptor items;
};

namespace vlhost {

namespace {

int gLiveHandles = 0;
bool gLockFails = false;
uint32_t gFailingKey = 0;
Host* gCurrent = nullptr;

// ---- handle procedures ----
VlHandle newHandle(int32_t size) {
  if (size < 0) return nullptr;
  auto* h = new VlHandleRec;
  h->info.bytes.assign(size_t(size), 0);
  h->info.bytes.reserve(size_t(size) + 1);  // a 0-byte handle still locks to a pointer
  ++gLiveHandles;
  return h;
}

void disposeHandle(VlHandle h) {
  if (!h) return;
  --gLiveHandles;
  delete h;
}

void* lockHandle(VlHandle h, uint8_t) {
  if (!h || gLockFails) return nullptr;
  h->info.locked = true;
  return h->info.bytes.data();
}

void unlockHandle(VlHandle h) {
  if (h) h->info.locked = false;
}

int32_t handleSize(VlHandle h) { return h ? int32_t(h->info.bytes.size()) : 0; }

const VlHandleProcs kHandleProcs = {newHandle, disposeHandle, lockHandle, unlockHandle, handleSize};

// ---- descriptor procedures ----
constexpr int16_t kReadFailed = -1700;  // a value that cannot be read (coercion failure)

VlReadToken openRead(VlHandle descriptor, const uint32_t*) {
  if (!descriptor) return nullptr;
  auto* t = new VlReadDescriptorRec;
  t->items = readDescriptorHandle(descriptor);
  return t;
}

int16_t closeRead(VlReadToken t) {
  delete t;
  return 0;
}

uint8_t getKey(VlReadToken t, uint32_t* key, uint32_t* type, int32_t* flags) {
  if (!t || t->next >= t->items.size()) return 0;
  t->current = t->next++;
  *key = t->items[t->current].key;
  *type = t->items[t->current].type;
  *flags = 0;
  return 1;
}

int16_t getInteger(VlReadToken t, int32_t* value) {
  const DescItem& it = t->items[t->current];
  if (it.key == gFailingKey || it.type != VL_TYPE_INTEGER) return kReadFailed;
  *value = it.integer;
  return 0;
}

int16_t getFloat(VlReadToken t, double* value) {
  const DescItem& it = t->items[t->current];
  if (it.key == gFailingKey) return kReadFailed;
  if (it.type == VL_TYPE_FLOAT) {
    *value = it.number;
  } else if (it.type == VL_TYPE_INTEGER) {
    *value = it.integer;
  } else {
    return kReadFailed;
  }
  return 0;
}

VlWriteToken openWrite() { return new VlWriteDescriptorRec; }

int16_t closeWrite(VlWriteToken t, VlHandle* descriptor) {
  if (!t) return 0;
  if (descriptor) *descriptor = makeDescriptorHandle(t->items);
  delete t;
  return 0;
}

int16_t putInteger(VlWriteToken t, uint32_t key, int32_t value) {
  DescItem it;
  it.key = key;
  it.type = VL_TYPE_INTEGER;
  it.integer = value;
  t->items.push_back(it);
  return 0;
}

int16_t putFloat(VlWriteToken t, uint32_t key, const double* value) {
  DescItem it;
  it.key = key;
  it.type = VL_TYPE_FLOAT;
  it.number = *value;
  t->items.push_back(it);
  return 0;
}

const VlReadDescriptorProcs kReadProcs = {openRead, closeRead, getKey, getInteger, getFloat};
const VlWriteDescriptorProcs kWriteProcs = {openWrite, closeWrite, putInteger, putFloat};

// ---- the host window ----
volatile sig_atomic_t gInterrupted = 0;
// Set when an interrupt did not come from the terminal (kill -INT, SIGTERM):
// the editor did not get it and is told by the host.
volatile sig_atomic_t gTellEditor = 0;
// The stop signals: Ctrl-C, kill's default, the terminal closed, Ctrl-\.
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kStopCount = int(sizeof kStopSignals / sizeof kStopSignals[0]);
struct sigaction gOldStop[kStopCount];
int gInstalledStops = 0;  // how many of kStopSignals have the handler
int gHandlerDepth = 0;    // installs not yet restored

// Ctrl-C in a terminal is sent by the kernel to the whole foreground process
// group (si_code SI_KERNEL), the editor included; any other SIGINT, and
// every other stop signal, reached this process alone. A handler that was
// in place before (vlhost's, which holds interrupts for the save) is called
// as well: it learns of every interrupt, also of one that comes after the
// dialog has ended.
void onInterrupt(int sig, siginfo_t* info, void* context) {
  if (sig != SIGINT || !info || info->si_code != SI_KERNEL) gTellEditor = 1;
  gInterrupted = 1;
  for (int i = 0; i < gInstalledStops; ++i) {
    if (kStopSignals[i] != sig) continue;
    const struct sigaction& old = gOldStop[i];
    if (old.sa_flags & SA_SIGINFO) {
      if (old.sa_sigaction) old.sa_sigaction(sig, info, context);
    } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
      old.sa_handler(sig);
    }
  }
}

// The filter record's abortProc: an interrupt has come that no dialog has
// delivered as its Cancel yet.
uint8_t abortProc() { return gInterrupted ? 1 : 0; }

// The test seam after each call of a dialog's procedure (null: none).
std::function<void(bool)> gDialogStepHook;

// The processes this one started that still run (the editor): the entries
// of /proc whose parent is this process, zombies left out. Called on the
// thread that reaps them, so none of the ids can be reused meanwhile.
std::vector<pid_t> runningChildren() {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (!proc) return children;
  const pid_t self = getpid();
  while (const dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (!f) continue;
    char stat[512];
    const size_t n = std::fread(stat, 1, sizeof stat - 1, f);
    std::fclose(f);
    stat[n] = '\0';
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const char* nameEnd = std::strrchr(stat, ')');
    char state = 0;
    long ppid = 0;
    if (nameEnd && std::sscanf(nameEnd + 1, " %c %ld", &state, &ppid) == 2 && ppid == self && state != 'Z')
      children.push_back(pid_t(pid));
  }
  closedir(proc);
  return children;
}

// An interrupt the editor did not get reaches it as the terminal's Ctrl-C
// would: the editor ends as cancelled.
void tellEditorToCancel() {
  if (!gTellEditor) return;
  gTellEditor = 0;
  for (const pid_t child : runningChildren()) kill(child, SIGINT);
}

void boxProc(void*, const char* caption, const char* text) {
  if (Host* h = Host::current()) h->addBox(caption ? caption : "", text ? text : "");
}

void aboutProc(void*, const char* text) { std::printf("%s\n", text ? text : ""); }

struct Timer {
  uint32_t id;
  uint32_t ms;
  timespec next;
};

timespec now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

timespec addMs(timespec t, uint32_t ms) {
  t.tv_sec += ms / 1000;
  t.tv_nsec += long(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_nsec -= 1000000000L;
    ++t.tv_sec;
  }
  return t;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace
}  // namespace vlhost

struct VlDialogRec {
  std::vector<vlhost::Timer> timers;
  std::map<int32_t, std::string> items;
  bool ended = false;
  intptr_t result = 0;
};

namespace vlhost {
namespace {

void setTimerProc(VlDialog d, uint32_t id, uint32_t ms) {
  auto it = std::find_if(d->timers.begin(), d->timers.end(), [id](const Timer& t) { return t.id == id; });
  const Timer t{id, std::max<uint32_t>(ms, 1), addMs(now(), ms)};
  if (it == d->timers.end()) {
    d->timers.push_back(t);
  } else {
    *it = t;
  }
}

void killTimerProc(VlDialog d, uint32_t id) {
  d->timers.erase(
      std::remove_if(d->timers.begin(), d->timers.end(), [id](const Timer& t) { return t.id == id; }),
      d->timers.end());
}

void endDialogProc(VlDialog d, intptr_t result) {
  d->ended = true;
  d->result = result;
}

void setItemTextProc(VlDialog d, int32_t item, const char* text) { d->items[item] = text ? text : ""; }

// Shows a dialog's items on stdout: static texts as they are, the About
// box's button as "[ caption ]".
void printItems(const std::map<int32_t, std::string>& items) {
  for (const auto& it : items) {
    if (it.first == vlAboutWebItem)
      std::printf("[ %s ]\n", it.second.c_str());
    else
      std::printf("%s\n", it.second.c_str());
  }
  std::fflush(stdout);
}

// The modal loop: timers fire at their period. SIGINT (Ctrl-C), SIGTERM,
// SIGHUP and SIGQUIT are the dialog's Cancel command. A dialog that polls (the wait dialog)
// while an editor runs first gets the host's grace time to end by itself: a
// Ctrl-C in a terminal reaches the editor as well, and an interrupt that
// reached the host alone is passed on to the editor, which then ends as
// cancelled. A wait for another run has no editor and cancels at once. A
// dialog without timers (the About box) gets the host's scripted commands
// once it is initialised.
intptr_t runModalDialogProc(void*, const char*, VlDialogProc proc) {
  const timespec opened = now();
  VlDialogRec dialog;
  Host* host = Host::current();
  installInterruptHandler();
  proc(&dialog, vlDialogInit, 0, 0);
  if (gDialogStepHook) gDialogStepHook(dialog.ended);
  const bool waitsForOtherRun = dialog.items.count(vlWaitOtherRunItem) != 0;
  const bool polls = !dialog.timers.empty();  // a wait dialog (its timer is gone once it ends)
  // An interrupt that came before the wait for an editor began came before
  // the editor was there, or while it was being started: it cannot rely on
  // the terminal having reached the editor, so the editor is told.
  if (gInterrupted && polls && !waitsForOtherRun) gTellEditor = 1;
  if (host) {
    host->setDialogItems(
        std::vector<std::pair<int32_t, std::string>>(dialog.items.begin(), dialog.items.end()));
    // The wait dialog's state goes to standard error, the About box's
    // texts to standard output.
    if (host->printing() && waitsForOtherRun) {
      std::fprintf(stderr, "vlhost: waiting for another run of the filter to end (Ctrl-C cancels)\n");
      std::fflush(stderr);
    } else if (host->printing() && dialog.timers.empty() && !dialog.items.empty()) {
      printItems(dialog.items);
    }
  }
  std::vector<uintptr_t> script;
  if (dialog.timers.empty()) {
    script = host && !host->dialogCommands().empty() ? host->dialogCommands() : std::vector<uintptr_t>{1};
  }
  size_t scripted = 0;
  bool graceRunning = false;
  timespec graceEnd{};
  const auto step = [&](uint32_t message, uintptr_t wParam) {
    proc(&dialog, message, wParam, 0);
    if (gDialogStepHook) gDialogStepHook(dialog.ended);
  };
  while (!dialog.ended) {
    if (gInterrupted) {
      gInterrupted = 0;
      tellEditorToCancel();
      const int grace = host ? host->options().interruptGraceMs : 0;
      if (!graceRunning && grace > 0 && !dialog.timers.empty() && !waitsForOtherRun) {
        graceRunning = true;
        graceEnd = addMs(now(), uint32_t(grace));
        continue;
      }
      step(vlDialogCommand, 2);
      continue;
    }
    if (graceRunning && !before(now(), graceEnd)) {
      graceRunning = false;
      step(vlDialogCommand, 2);
      continue;
    }
    if (scripted < script.size()) {
      step(vlDialogCommand, script[scripted++]);
      continue;
    }
    const timespec t = now();
    if (dialog.timers.empty()) {
      timespec ts{0, 50 * 1000000L};
      nanosleep(&ts, nullptr);
      continue;
    }
    auto due = std::min_element(dialog.timers.begin(), dialog.timers.end(),
                                [](const Timer& a, const Timer& b) { return before(a.next, b.next); });
    if (!before(t, due->next)) {
      const uint32_t id = due->id;
      due->next = addMs(t, due->ms);
      step(vlDialogTimer, id);
      continue;
    }
    timespec wait{due->next.tv_sec - t.tv_sec, due->next.tv_nsec - t.tv_nsec};
    if (wait.tv_nsec < 0) {
      wait.tv_nsec += 1000000000L;
      --wait.tv_sec;
    }
    nanosleep(&wait, nullptr);  // SIGINT ends the sleep early
  }
  // An interrupt that came in the step that ended the dialog (the timer that
  // found the other run gone and took the hand-off) is still this dialog's
  // Cancel: the plug-in must not go on to start an editor after it.
  if (gInterrupted && polls) {
    gInterrupted = 0;
    proc(&dialog, vlDialogCommand, 2, 0);
  }
  restoreInterruptHandler();
  if (host && waitsForOtherRun) {
    const timespec closed = now();
    host->addOtherRunWait(double(closed.tv_sec - opened.tv_sec) +
                          double(closed.tv_nsec - opened.tv_nsec) * 1e-9);
  }
  return dialog.result;
}

}  // namespace

void installInterruptHandler() {
  if (gHandlerDepth++ > 0) return;
  gInterrupted = 0;
  gTellEditor = 0;
  struct sigaction sa {};
  sa.sa_sigaction = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO;  // no SA_RESTART: the sleep must end
  // Each old action is kept before the handler that calls it is in place.
  gInstalledStops = 0;
  while (gInstalledStops < kStopCount) {
    const int i = gInstalledStops;
    if (sigaction(kStopSignals[i], nullptr, &gOldStop[i]) != 0) break;
    gInstalledStops = i + 1;
    if (sigaction(kStopSignals[i], &sa, nullptr) != 0) {
      gInstalledStops = i;
      break;
    }
  }
}

void setDialogStepHook(std::function<void(bool ended)> hook) { gDialogStepHook = std::move(hook); }

void restoreInterruptHandler() {
  if (gHandlerDepth == 0 || --gHandlerDepth > 0) return;
  for (; gInstalledStops > 0; --gInstalledStops)
    sigaction(kStopSignals[gInstalledStops - 1], &gOldStop[gInstalledStops - 1], nullptr);
}

bool mayOpenUrl(const std::string& url, bool display, std::string* why) {
  auto refuse = [why](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  if (url.rfind("https://", 0) != 0 || url.size() == 8) return refuse("only https addresses are opened");
  for (const unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F)
      return refuse("the address holds blanks or other characters that are not printable");
  }
  if (!display) return refuse("there is no display to open it on");
  return true;
}

namespace {

int32_t acquireSuiteProc(const char* name, int32_t version, const void** suite) {
  static const VlGetFileListSuite kFiles = {[](const char* url) -> int16_t {
    Host* h = Host::current();
    return h ? h->browse(url ? url : "") : int16_t(-1);
  }};
  if (suite) *suite = nullptr;
  if (!name || !suite || std::strcmp(name, VL_GET_FILE_LIST_SUITE) != 0 ||
      version != VL_GET_FILE_LIST_SUITE_VERSION)
    return -1;
  *suite = &kFiles;
  return 0;
}

int32_t releaseSuiteProc(const char*, int32_t) { return 0; }

// Runs xdg-open with the address as its one argument: no shell, the path
// searched for the program only.
bool runXdgOpen(const std::string& url) {
  char program[] = "xdg-open";
  std::string arg = url;
  char* argv[] = {program, arg.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int16_t Host::browse(const std::string& url) {
  browsed_.push_back(url);
  if (printBoxes_) {
    std::printf("Web address: %s\n", url.c_str());
    std::fflush(stdout);
  }
  if (!options_.openUrls) return 0;
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  const bool display = (d && *d) || (w && *w);
  std::string why;
  if (!mayOpenUrl(url, display, &why)) {
    std::fprintf(stderr, "vlhost: not opened: %s\n", why.c_str());
    return -1;
  }
  if (!runXdgOpen(url)) {
    std::fprintf(stderr, "vlhost: xdg-open could not open %s\n", url.c_str());
    return -1;
  }
  return 0;
}

const VlHandleProcs* handleProcs() { return &kHandleProcs; }
HandleInfo* handleInfo(VlHandle h) { return h ? &h->info : nullptr; }
int liveHandles() { return gLiveHandles; }
void setLockFails(bool fails) { gLockFails = fails; }
const VlReadDescriptorProcs* readDescriptorProcs() { return &kReadProcs; }
const VlWriteDescriptorProcs* writeDescriptorProcs() { return &kWriteProcs; }
void setFailingKey(uint32_t key) { gFailingKey = key; }

// A descriptor handle holds 16 bytes an item: key, type, 8 value bytes.
VlHandle makeDescriptorHandle(const Descriptor& items) {
  VlHandle h = newHandle(int32_t(items.size() * 16));
  for (size_t i = 0; i < items.size(); ++i) {
    uint8_t* p = h->info.bytes.data() + i * 16;
    std::memcpy(p, &items[i].key, 4);
    std::memcpy(p + 4, &items[i].type, 4);
    if (items[i].type == VL_TYPE_INTEGER) {
      std::memcpy(p + 8, &items[i].integer, 4);
    } else {
      std::memcpy(p + 8, &items[i].number, 8);
    }
  }
  return h;
}

Descriptor readDescriptorHandle(VlHandle h) {
  Descriptor d;
  if (!h) return d;
  const std::vector<uint8_t>& b = h->info.bytes;
  for (size_t off = 0; off + 16 <= b.size(); off += 16) {
    DescItem it;
    std::memcpy(&it.key, &b[off], 4);
    std::memcpy(&it.type, &b[off + 4], 4);
    if (it.type == VL_TYPE_INTEGER) {
      std::memcpy(&it.integer, &b[off + 8], 4);
    } else {
      std::memcpy(&it.number, &b[off + 8], 8);
    }
    d.push_back(it);
  }
  return d;
}

uint32_t fourCC(const std::string& text) {
  if (text.size() != 4) throw std::runtime_error("a key or type must have 4 characters: \"" + text + "\"");
  return VL_FOURCC(text[0], text[1], text[2], text[3]);
}

std::string fourCCText(uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

std::string escapeControls(const std::string& text) { return vl::printableText(text, vl::BadByte::Escaped); }

std::string descriptorToText(const Descriptor& d) {
  std::ostringstream out;
  for (const DescItem& it : d) {
    char value[64];
    if (it.type == VL_TYPE_INTEGER) {
      std::snprintf(value, sizeof value, "%d", it.integer);
    } else {
      std::snprintf(value, sizeof value, "%.17g", it.number);  // round-trips every double
    }
    out << fourCCText(it.key) << ' ' << fourCCText(it.type) << ' ' << value << '\n';
  }
  return out.str();
}

ParsedNumber parseNumber(const std::string& text, bool integer) {
  ParsedNumber n;
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return n;
  const std::string t = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  auto isDigit = [&t](size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
  size_t i = 0, digits = 0;
  if (t[i] == '+' || t[i] == '-') ++i;
  for (; isDigit(i); ++i) ++digits;
  if (!integer && i < t.size() && t[i] == '.')
    for (++i; isDigit(i); ++i) ++digits;
  if (digits == 0) return n;
  if (!integer && i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!isDigit(i)) return n;
    while (isDigit(i)) ++i;
  }
  if (i != t.size()) return n;
  errno = 0;
  if (integer) {
    const long long v = std::strtoll(t.c_str(), nullptr, 10);
    n.fault = errno == ERANGE || v < INT32_MIN || v > INT32_MAX ? ParsedNumber::Overflow : ParsedNumber::None;
    n.value = n.fault == ParsedNumber::None ? double(v) : 0.0;
    return n;
  }
  n.value = std::strtod(t.c_str(), nullptr);
  // strtod flags a result that overflowed to infinity, and one that
  // underflowed to 0 or to a subnormal double, which keeps fewer digits.
  n.fault = errno != ERANGE       ? ParsedNumber::None
            : std::isinf(n.value) ? ParsedNumber::Overflow
                                  : ParsedNumber::Underflow;
  return n;
}

std::string numberFaultText(ParsedNumber::Fault fault) {
  switch (fault) {
    case ParsedNumber::Overflow:
      return "too large for its type to hold: it overflows";
    case ParsedNumber::Underflow:
      return "too close to 0 for a double to hold: it underflows";
    default:
      return "";
  }
}

Descriptor descriptorFromText(const std::string& text, std::vector<int>* lines) {
  Descriptor d;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  static const char kBlanks[] = " \t";
  while (std::getline(in, line)) {
    ++number;
    const std::string where =
        "descriptor line " + std::to_string(number) + " (\"" + escapeControls(line) + "\")";
    // A NUL would silently end the value for the number parser.
    if (line.find('\0') != std::string::npos) throw std::runtime_error(where + ": it holds a NUL byte");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t keyAt = line.find_first_not_of(kBlanks);
    if (keyAt == std::string::npos || line[keyAt] == '#') continue;
    // The key is four characters and may end in a blank ("DBT_" has none):
    // blanks after the key's four separate it from the type.
    const size_t typeAt = line.find_first_not_of(kBlanks, keyAt + 4);
    const size_t valueAt = typeAt == std::string::npos ? typeAt : line.find_first_not_of(kBlanks, typeAt + 4);
    if (line.size() < keyAt + 5 || std::strchr(kBlanks, line[keyAt + 4]) == nullptr ||
        valueAt == std::string::npos || line.size() < typeAt + 5 ||
        std::strchr(kBlanks, line[typeAt + 4]) == nullptr)
      throw std::runtime_error(where + ": expected KEY TYPE VALUE");
    DescItem it;
    it.key = fourCC(line.substr(keyAt, 4));
    it.type = fourCC(line.substr(typeAt, 4));
    if (it.type != VL_TYPE_INTEGER && it.type != VL_TYPE_FLOAT)
      throw std::runtime_error(where + ": type must be long or doub");
    const bool integer = it.type == VL_TYPE_INTEGER;
    const ParsedNumber n = parseNumber(line.substr(valueAt), integer);
    if (n.fault != ParsedNumber::None) {
      const std::string why = numberFaultText(n.fault);
      throw std::runtime_error(where + (integer ? ": bad integer" : ": bad number") +
                               (why.empty() ? "" : " (" + why + ")"));
    }
    if (integer)
      it.integer = int32_t(n.value);
    else
      it.number = n.value;
    d.push_back(it);
    if (lines) lines->push_back(number);
  }
  return d;
}

// ---- Host ----

namespace {
int16_t advanceStateProc() { return Host::current() ? Host::current()->advanceState() : int16_t(-1); }
}  // namespace

Host::Host() {
  gCurrent = this;
  platform_.hostWindow = this;
  platform_.messageBox = boxProc;
  platform_.aboutBox = aboutProc;
  platform_.runModalDialog = runModalDialogProc;
  platform_.setTimer = setTimerProc;
  platform_.killTimer = killTimerProc;
  platform_.endDialog = endDialogProc;
  platform_.setItemText = setItemTextProc;
  basic_.acquireSuite = acquireSuiteProc;
  basic_.releaseSuite = releaseSuiteProc;
  descParams_.readDescriptorProcs = &kReadProcs;
  descParams_.writeDescriptorProcs = &kWriteProcs;
}

Host::~Host() {
  disposeHandle(record_.parameters);
  disposeHandle(reinterpret_cast<VlHandle>(dataWord_));
  disposeHandle(descParams_.descriptor);
  disposeHandle(iccHandle_);
  if (module_) dlclose(module_);
  if (gCurrent == this) gCurrent = nullptr;
}

Host* Host::current() { return gCurrent; }

bool Host::load(const std::string& path) {
  module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module_) {
    const char* e = dlerror();
    error_ = "cannot load the plug-in " + path + ": " + (e ? e : "unknown error");
    return false;
  }
  main_ = reinterpret_cast<VlPluginMainProc>(dlsym(module_, "PluginMain"));
  resources_ = reinterpret_cast<VlPluginResourcesProc>(dlsym(module_, "vlPluginResources"));
  if (!main_) {
    error_ = "the plug-in " + path + " has no entry PluginMain";
    return false;
  }
  return true;
}

const VlPluginResources* Host::resources() const { return resources_ ? resources_() : nullptr; }

void Host::setDescriptor(const Descriptor* d) {
  disposeHandle(descParams_.descriptor);
  descParams_.descriptor = d ? makeDescriptorHandle(*d) : nullptr;
}

Descriptor Host::writtenDescriptor() const { return readDescriptorHandle(descParams_.descriptor); }

const uint8_t* Host::storedParameters() const {
  return record_.parameters ? record_.parameters->info.bytes.data() : nullptr;
}

void Host::prepareRecord() {
  VlRect32 r = options_.filterRect;
  if (!options_.useFilterRect) r = VlRect32{0, 0, image_.height, image_.width};
  auto to16 = [](int32_t v) { return int16_t(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); };
  record_.filterRect = VlRect16{to16(r.top), to16(r.left), to16(r.bottom), to16(r.right)};
  big_.PluginUsing32BitCoordinates = 0;
  big_.filterRect32 = r;
  record_.bigDocumentData = options_.bigDocument ? &big_ : nullptr;
  record_.abortProc = options_.offerAbort ? abortProc : nullptr;
  record_.maxSpace = options_.maxSpace;
  record_.bufferSpace = 0;
  record_.imageMode =
      options_.imageMode >= 0 ? options_.imageMode : int16_t(image_.sixteenBit ? vlModeRGB48 : vlModeRGB);
  record_.platformData = options_.dialogs ? &platform_ : nullptr;
  record_.supportsPadding = options_.supportsPadding;
  record_.samplingSupport = options_.samplingSupport;
  record_.inputPadding = 0;
  record_.outputPadding = 0;
  record_.inputRate = 0x20000;  // 2.0: the plug-in must set 1.0 itself when sampling is offered
  record_.advanceState = advanceStateProc;
  record_.handleProcs = &kHandleProcs;
  descParams_.playInfo = options_.playInfo;
  descParams_.recordInfo = -1;
  record_.descriptorParameters = options_.scripting ? &descParams_ : nullptr;
  if (!iccHandle_ && !image_.icc.empty()) {
    iccHandle_ = newHandle(int32_t(image_.icc.size()));
    std::memcpy(iccHandle_->info.bytes.data(), image_.icc.data(), image_.icc.size());
  }
  record_.iCCprofileData = iccHandle_;
  record_.iCCprofileSize = iccHandle_ ? int32_t(image_.icc.size()) : 0;
  record_.canUseICCProfiles = options_.canUseICC;
  record_.sSPBasic = options_.suites ? &basic_ : nullptr;
}

int16_t Host::call(int16_t selector) {
  gCurrent = this;
  prepareRecord();
  advanceLog_.clear();
  int16_t result = 0;
  main_(selector, &record_, &dataWord_, &result);
  view_.maxSpace = record_.maxSpace;
  view_.bufferSpace = record_.bufferSpace;
  view_.recordInfo = descParams_.recordInfo;
  view_.using32 = big_.PluginUsing32BitCoordinates;
  return result;
}

int16_t Host::about() {
  gCurrent = this;
  VlAboutRecord about{&platform_, options_.suites ? &basic_ : nullptr};
  int16_t result = 0;
  main_(vlSelectorAbout, &about, &dataWord_, &result);
  return result;
}

void Host::addBox(const std::string& caption, const std::string& text) {
  boxes_.push_back(caption + ": " + text);
  if (!printBoxes_) return;
  // Later lines go under the first, indented past the caption.
  const std::string indent(caption.size() + 2, ' ');
  std::string shown = caption + ": ";
  for (const char c : text) {
    shown += c;
    if (c == '\n') shown += indent;
  }
  std::fprintf(stderr, "%s\n", shown.c_str());
}

int16_t Host::advanceState() {
  const bool use32 = record_.bigDocumentData && big_.PluginUsing32BitCoordinates;
  auto rect16to32 = [](const VlRect16& r) { return VlRect32{r.top, r.left, r.bottom, r.right}; };
  const VlRect32 in = use32 ? big_.inRect32 : rect16to32(record_.inRect);
  const VlRect32 out = use32 ? big_.outRect32 : rect16to32(record_.outRect);
  advanceLog_.push_back({record_.inRect, big_.inRect32});
  advanceLog_.push_back({record_.outRect, big_.outRect32});
  view_.inRect16 = record_.inRect;
  view_.outRect16 = record_.outRect;
  view_.inRect32 = big_.inRect32;
  view_.outRect32 = big_.outRect32;
  view_.inputPadding = record_.inputPadding;
  view_.outputPadding = record_.outputPadding;
  view_.inputRate = record_.inputRate;
  auto empty = [](const VlRect32& r) { return r.right <= r.left || r.bottom <= r.top; };
  auto inside = [this](const VlRect32& r) {
    return r.left >= 0 && r.top >= 0 && r.right <= image_.width && r.bottom <= image_.height;
  };
  auto at = [this](const VlRect32& r) {
    return image_.pixels.data() + int64_t(r.top) * image_.rowBytes + int64_t(r.left) * image_.bytesPerPixel();
  };
  if (options_.onAdvance) options_.onAdvance();
  record_.inData = nullptr;
  record_.outData = nullptr;
  // The plug-in copies 3 or 6 bytes a pixel as the reported mode says: rows
  // of the other depth are not handed out.
  const int16_t mode = record_.imageMode;
  const bool modeContradicts = (mode == vlModeRGB48 && !image_.sixteenBit) ||
                               ((mode == vlModeRGB || mode == vlModeBitmap) && image_.sixteenBit);
  if (modeContradicts && (!empty(in) || !empty(out))) return -1;
  if (!empty(in)) {
    if (options_.failAdvanceIn || !inside(in)) return -1;
    record_.inData = at(in);
    record_.inRowBytes = image_.rowBytes;
  }
  if (!empty(out)) {
    if (options_.failAdvanceOut || !inside(out)) return -1;
    record_.outData = at(out);
    record_.outRowBytes = image_.rowBytes;
  }
  return 0;
}

}  // namespace vlhost
