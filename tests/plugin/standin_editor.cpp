// A stand-in for the editor program in the hand-off tests: it runs the real
// host-mode protocol (editor/core) and, instead of a window, does what the
// environment variable VL_STANDIN_MODE says:
//   accept    invert the pixels, blur radius + 1, accept (default)
//   cancel    cancel
//   error     fail with the text "stand-in failed"
//   longtext  write 258 non-NUL error bytes and status 2, then exit
//   escapes   fail with a text full of control characters and bad UTF-8
//   abort     abort() while holding both locks
//   exit      exit(0) while holding both locks, no status
//   status7   write the unknown status 7, then exit
//   guards    invert the pixels but damage a guard byte
//   hostile   accept, after writing sizes into the record that do not fit
//             the mappings (huge width, height and row bytes, negative
//             profile size)
//   hang      never end (until killed), deaf to SIGINT and SIGTERM: an
//             editor that does not answer
//   wait      wait until SIGINT or SIGTERM, then cancel, as the editor does
//             when it is told to stop
// In every mode but hang, a SIGINT, SIGTERM or SIGQUIT that came before the
// work cancels it, as the editor's does.
// VL_STANDIN_INTERRUPT_AT_START=1 (or QUIT): the stand-in sends SIGINT (or
// SIGQUIT) to the host and to itself first thing, before it catches the
// signal (a Ctrl-C, or Ctrl-\, while the editor starts).
// VL_STANDIN_SIGNAL_HOST_AT_EXIT=INT, TERM, HUP or QUIT: once the run has
// ended (its status written, the segments closed), just before it exits,
// the stand-in sends that signal to the host; "group:INT" sends SIGINT to
// the whole process group instead, as the terminal's Ctrl-C (an interrupt
// the moment the editor ends).
// VL_STANDIN_DUMP names a file that receives the record as received and the
// checks of the image segment's layout.
// VL_STANDIN_HOLD names a file: before it opens the segments, the stand-in
// creates HOLD".held" and waits until HOLD exists (a test holding one run's
// hand-off open while it starts another).
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "hostsession.h"

namespace {

volatile sig_atomic_t gStopped = 0;

void onStop(int) { gStopped = 1; }

std::string mode() {
  const char* m = std::getenv("VL_STANDIN_MODE");
  return m && *m ? m : "accept";
}

void dump(const vleditor::HostImage& img, const piParam& initial, bool interactive) {
  const char* path = std::getenv("VL_STANDIN_DUMP");
  if (!path) return;
  FILE* f = std::fopen(path, "w");
  if (!f) return;
  const ShmParamRecord& r = *img.record;
  const int bps = r.depthCode == vlDepth16 ? 2 : 1;
  const int64_t expectRow = (int64_t(3) * bps * r.width / 16 + 1) * 16;
  bool tails = true;
  for (int32_t y = 0; y < r.height; ++y) {
    for (int64_t x = int64_t(3) * bps * r.width; x < r.rowBytes; ++x)
      tails = tails && img.pixels[y * int64_t(r.rowBytes) + x] == 0xFF;
  }
  bool zeros = true;
  for (int i = 0; i < VL_RGB_TAIL; ++i) zeros = zeros && img.pixels[int64_t(r.rowBytes) * r.height + i] == 0;
  std::fprintf(f, "runMode %d\ninteractive %d\nwidth %d\nheight %d\nrowBytes %d\nrowBytesExpected %lld\n",
               r.runMode, interactive ? 1 : 0, r.width, r.height, r.rowBytes,
               static_cast<long long>(expectRow));
  std::fprintf(f, "depthCode %d\niccSize %d\niccPayload %zu\ntailsFF %d\nlast64Zero %d\npayload %zu\n",
               r.depthCode, r.iccSize, img.iccPayloadSize, tails ? 1 : 0, zeros ? 1 : 0, img.payloadSize);
  std::fprintf(f, "stored %d %.17g %.17g %.17g %.17g %.17g %.17g\n", r.filterParams.DBT, r.filterParams.DRD,
               r.filterParams.DDR, r.filterParams.DLM, r.filterParams.PSP, r.filterParams.PRD,
               r.filterParams.PDT);
  std::fprintf(f, "initial %d %.17g %.17g %.17g %.17g %.17g %.17g\n", initial.DBT, initial.DRD, initial.DDR,
               initial.DLM, initial.PSP, initial.PRD, initial.PDT);
  if (img.icc) {
    std::fprintf(f, "icc");
    for (int32_t i = 0; i < img.iccSize; ++i) std::fprintf(f, " %02x", img.icc[i]);
    std::fprintf(f, "\n");
  }
  std::fclose(f);
}

void invert(const vleditor::HostImage& img) {
  for (int32_t y = 0; y < img.height; ++y) {
    uint8_t* row = img.pixels + int64_t(y) * img.rowBytes;
    if (img.psType == 1) {
      for (int32_t x = 0; x < img.width * 3; ++x) row[x] = uint8_t(255 - row[x]);
    } else {
      for (int32_t x = 0; x < img.width * 3; ++x) {
        uint16_t v;
        std::memcpy(&v, row + 2 * x, 2);
        v = uint16_t(32768 - std::min<int>(v, 32768));
        std::memcpy(row + 2 * x, &v, 2);
      }
    }
  }
}

int run(const vleditor::HostImage& img, const piParam& initial, bool interactive, piParam& final) {
  dump(img, initial, interactive);
  const std::string m = mode();
  if (gStopped && m != "hang") return 1;
  if (m == "cancel") return 1;
  if (m == "error") throw "stand-in failed";
  if (m == "escapes")
    throw "stand-in \x1b[2J\x07" "failed \xc2\x9b \xff" " caf\xc3\xa9" "\nend";
  if (m == "abort") std::abort();
  if (m == "exit") std::_Exit(0);
  if (m == "hang") {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    for (;;) pause();
  }
  if (m == "wait") {
    // The stop signals are caught from the start (main); blocked here
    // between the test and the wait, so that none is lost.
    sigset_t stops, old;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &old);
    while (!gStopped) sigsuspend(&old);
    return 1;
  }
  if (m == "status7") {
    vleditor::writeStatus(img.record, 7);
    std::_Exit(0);
  }
  if (m == "longtext") {
    std::memset(img.record->errorText, 'x', sizeof img.record->errorText);
    vleditor::writeStatus(img.record, vlRunError);
    std::_Exit(0);
  }
  invert(img);
  final = initial;
  final.DRD += 1.0;
  if (m == "guards") img.pixels[img.payloadSize + 3] = 0;
  if (m == "hostile") {
    img.record->width = INT32_MAX;
    img.record->height = INT32_MAX;
    img.record->rowBytes = INT32_MAX;
    img.record->iccSize = -5;
  }
  return 0;
}

void holdIfAsked() {
  const char* hold = std::getenv("VL_STANDIN_HOLD");
  if (!hold || !*hold) return;
  const int fd = open((std::string(hold) + ".held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  while (access(hold, F_OK) != 0) usleep(10000);
}

void signalHostAtExit() {
  const char* v = std::getenv("VL_STANDIN_SIGNAL_HOST_AT_EXIT");
  if (!v || !*v) return;
  const std::string what = v;
  if (what == "group:INT") {
    kill(0, SIGINT);  // this process catches it: its run has ended
    return;
  }
  const std::pair<const char*, int> names[] = {
      {"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"QUIT", SIGQUIT}};
  for (const auto& n : names) {
    if (what == n.first) kill(getppid(), n.second);
  }
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: vlaculon (started by the plug-in, without arguments)\n");
    return -1;
  }
  if (const char* v = std::getenv("VL_STANDIN_INTERRUPT_AT_START"); v && *v) {
    const int sig = std::string(v) == "QUIT" ? SIGQUIT : SIGINT;
    kill(getppid(), sig);
    raise(sig);
  }
  // Caught from the start; the plug-in starts the editor with them blocked,
  // so one that came meanwhile is delivered here.
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sigset_t stops;
  sigemptyset(&stops);
  for (const int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    sigaction(sig, &sa, nullptr);
    sigaddset(&stops, sig);
  }
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  holdIfAsked();
  vleditor::HostCallbacks cb;
  cb.run = run;
  cb.lockTimeoutMs = 2000;
  cb.showError = [](int code, const char* title, const std::string& detail) {
    std::fprintf(stderr, "stand-in: error %d %s %s\n", code, title, detail.c_str());
  };
  const int result = vleditor::runHostMode(cb);
  signalHostAtExit();
  return result;
}
