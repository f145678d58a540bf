// Start: hands the filter rectangle, the document profile and the stored
// parameters to the editor through three shared-memory segments, starts the
// editor, waits for its status byte (or its end) and copies the accepted
// pixels and parameters back into the host.
#include <pthread.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "editorlaunch.h"
#include "exchange/handofflock.h"
#include "exchange/ipcsegment.h"
#include "exchange/printable.h"
#include "exchange/registry.h"
#include "exchange/trace.h"
#include "pluginstate.h"
#include "resources.h"

namespace vlpi {

using vl::fileTraceInt;
using vl::fileTracePointer;
using vl::fileTraceText;

namespace {

constexpr const char* kGenericError = "Error: please report this error to Vemor Labs.";
constexpr const char* kNoSpaceError = "Error: not enough space for the image in TMP.";

#if UINTPTR_MAX == 0xFFFFFFFFu
constexpr const char* kAppPathsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\vlaculon.exe";
constexpr const char* kEditorProgram = "vlaculon";
#else
constexpr const char* kAppPathsKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\vlaculon_x64.exe";
constexpr const char* kEditorProgram = "vlaculon_x64";
#endif

constexpr uint32_t kWaitTimerId = 1;
constexpr uint32_t kWaitTimerMs = 150;

// What the wait dialog's procedure looks at while it runs: either the
// hand-off lock that another run holds (lock set), or the editor's status
// byte and process.
struct WaitState {
  vl::HandoffLock* lock = nullptr;
  vl::HandoffLock::Attempt lockAttempt = vl::HandoffLock::Attempt::Busy;
  const ShmParamRecord* record = nullptr;
  EditorProcess* editor = nullptr;
  const VlPlatformProcs* host = nullptr;
  bool cancelled = false;  // the wait for another run got Cancel (Enter, Esc, Ctrl-C)
};
WaitState gWait;

// The hand-off of one Start. The lock comes first so that it is let go last:
// only after the segments are destroyed (each removes its backing files),
// which every way out of Start does for the ones that exist.
struct Segments {
  vl::HandoffLock lock;
  std::unique_ptr<vl::IpcSegment> param, rgb, icc;
};

uint8_t loadStatus(const ShmParamRecord* rec) {
  // The editor stores the status with release order after the parameters and
  // the error text; the acquire load makes those visible and keeps the
  // compiler from hoisting the read out of the wait loop.
  return __atomic_load_n(&rec->runStatus, __ATOMIC_ACQUIRE);
}

void showError(const char* text) {
  setResult(vlErrUserCanceled);
  if (text) messageBox(text);
}

// Creates a segment; a file system without room for it gets its own box
// before the code takes Start's integer road.
template <class Make>
std::unique_ptr<vl::IpcSegment> makeSegment(Make make) {
  try {
    return make();
  } catch (int code) {
    if (code == vl::CVLIPC_MEMALLOC_FAILURE) showError(kNoSpaceError);
    throw;
  }
}

// Whether the user has asked the host to cancel (Ctrl-C) since the last
// dialog; a host without abortProc cannot tell.
bool userCancelled() { return g.filter->abortProc && g.filter->abortProc() != 0; }

// Holds the host's stop signals back from this thread for a while (the
// check for a cancel and the editor's start): one that comes meanwhile is
// delivered when the block ends, once the editor exists, and the wait for
// the editor passes it on.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, sig);
    held_ = pthread_sigmask(SIG_BLOCK, &stops, &old_) == 0;
  }
  ~StopSignalsHeld() {
    if (held_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t old_;
  bool held_ = false;
};

// Start's "fail": the caller's box (if any) was shown already.
[[noreturn]] void fail() { throw 1; }

// The editor's own reason for a status 2, shown under the generic text.
std::string gEditorReason;

std::string rectText(const VlRect32& r) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d %d %d %d", r.left, r.top, r.right - r.left, r.bottom - r.top);
  return buf;
}

void setPlanesAndSampling() {
  VlFilterRecord* f = g.filter;
  f->inLoPlane = 0;
  f->inHiPlane = 2;
  f->outLoPlane = 0;
  f->outHiPlane = 2;
  if (f->supportsPadding) {
    f->inputPadding = -3;
    f->outputPadding = -3;
  }
  if (f->samplingSupport) f->inputRate = VL_FIXED_ONE;
}

int16_t advance() { return g.filter->advanceState ? g.filter->advanceState() : int16_t(-1); }

bool getInData(const VlRect32& rect, uint8_t* buffer, int64_t step, int bytesPerPixel) {
  fileTraceText("VA-getInData()", "begin");
  const VlRect32 empty{0, 0, 0, 0};
  setRects(rect, empty, empty);
  setPlanesAndSampling();
  if (advance() != 0) return false;
  fileTraceText("VA-getInData(), inRect", rectText(rect).c_str());
  if (buffer) {
    const auto* src = static_cast<const uint8_t*>(g.filter->inData);
    const int64_t h = int64_t(rect.bottom) - rect.top;
    const size_t rowLen = size_t(int64_t(rect.right) - rect.left) * bytesPerPixel;
    if (!src && h > 0) return false;
    for (int64_t y = 0; y < h; ++y) {
      std::memcpy(buffer + y * step, src + y * int64_t(g.filter->inRowBytes), rowLen);
    }
  }
  fileTracePointer("VA-getInData() - end", buffer);
  return true;
}

bool saveOutData(const VlRect32& rect, const uint8_t* buffer, int64_t step, int bytesPerPixel) {
  fileTraceText("VA-saveOutData()", "begin");
  const VlRect32 empty{0, 0, 0, 0};
  setRects(empty, rect, empty);
  setPlanesAndSampling();
  if (advance() != 0) return false;
  fileTraceText("VA-saveOutData(), outRect", rectText(rect).c_str());
  if (buffer) {
    auto* dst = static_cast<uint8_t*>(g.filter->outData);
    const int64_t h = int64_t(rect.bottom) - rect.top;
    const size_t rowLen = size_t(int64_t(rect.right) - rect.left) * bytesPerPixel;
    if (!dst && h > 0) return false;
    for (int64_t y = 0; y < h; ++y) {
      std::memcpy(dst + y * int64_t(g.filter->outRowBytes), buffer + y * step, rowLen);
    }
  }
  fileTraceText("VA-saveOutData()", "end");
  return true;
}

// The editor's folder from the App Paths key; false when the key or its
// "Path" value is missing, or the folder is not an absolute path (the editor
// is started by full path only, never searched for).
bool readEditorFolder(std::string& folder) {
  CRegistry reg(0);
  if (!reg.Open(kAppPathsKey, vl::RegRoot::LocalMachine, vl::kRegQueryValue, false)) return false;
  const char* text = reg["Path"].ToString();
  folder = text ? text : "";
  return !folder.empty() && folder[0] == '/';
}

// Waits for the editor: the host runs the wait dialog with DissolveProc; a
// host without dialogs gets the same 150 ms poll here.
void runWaitDialog(const ShmParamRecord* rec, EditorProcess* editor) {
  gWait = WaitState{};
  gWait.record = rec;
  gWait.editor = editor;
  gWait.host = g.filter->platformData;
  const VlPlatformProcs* host = gWait.host;
  if (host && host->runModalDialog && host->setTimer && host->endDialog) {
    host->runModalDialog(host->hostWindow, pluginResources().waitDialogName, DissolveProc);
  } else {
    while (loadStatus(rec) == vlRunPending && editor->running()) sleepMs(kWaitTimerMs);
  }
  gWait = WaitState{};
}

// Takes the hand-off lock, waiting while another run of this user holds
// it: the host's wait dialog polls every 150 ms and can be cancelled (Enter,
// Esc); a host without dialogs gets the same poll here. False when the wait
// was cancelled; throws when the lock cannot be used at all.
bool acquireHandoffLock(vl::HandoffLock& lock) {
  using Attempt = vl::HandoffLock::Attempt;
  Attempt attempt = lock.tryAcquire();
  if (attempt == Attempt::Busy) {
    fileTraceText("VA-DoStart()", "waiting for another run");
    gWait = WaitState{};
    gWait.lock = &lock;
    gWait.host = g.filter->platformData;
    const VlPlatformProcs* host = gWait.host;
    if (host && host->runModalDialog && host->setTimer && host->endDialog) {
      host->runModalDialog(host->hostWindow, pluginResources().waitDialogName, DissolveProc);
      attempt = gWait.lockAttempt;
    } else {
      do {
        sleepMs(kWaitTimerMs);
        if (userCancelled()) break;
        attempt = lock.tryAcquire();
      } while (attempt == Attempt::Busy);
    }
    // A Cancel wins over a lock taken in the same step: the lock goes with
    // the hand-off's end, and no editor is started.
    const bool cancelled = gWait.cancelled || attempt == Attempt::Busy;
    gWait = WaitState{};
    if (cancelled) return false;
  }
  // The lock is the first use of the segment folder: a folder that cannot
  // be used shows up here, and the user is told which one and what to do.
  if (attempt == Attempt::Failed) throw vl::SegmentFolderError(lock.error());
  return attempt == Attempt::Acquired;
}

// The run ends as cancelled: the stored parameters go to the scripting
// descriptor unchanged, the host shows no message.
void endCancelled() {
  lockHandles();
  WriteScriptParameters();
  setResult(vlErrUserCanceled);
  fileTraceText("VA-DoStart()", "User Cancelled");
}

void start(Segments& segs) {
  fileTraceText("VA-DoStart()", "begin");
  if (!lockHandles()) return;  // result already says which handle failed
  bool showDialog = true;
  ReadScriptParameters(showDialog);
  std::unique_ptr<EditorProcess> editor;  // the launched-editor record

  // One hand-off per user at a time: the segment names are fixed, and a
  // second run must neither remove nor fill a live run's segments.
  if (!acquireHandoffLock(segs.lock)) return endCancelled();

  segs.param = makeSegment([] { return vl::IpcSegment::createTyped(VL_SEG_PARAM, 1); });
  auto* rec = reinterpret_cast<ShmParamRecord*>(segs.param ? segs.param->data() : nullptr);
  if (!rec) {
    showError("Error: cannot create paramsShMem.");
    fail();
  }
  std::memcpy(&rec->filterParams, g.params, sizeof(piParam));
  rec->runMode = showDialog ? vlRunModeShow : vlRunModeApply;
  rec->runStatus = vlRunPending;
  rec->errorText[0] = '\0';

  // The plug-in's own geometry: the copy back uses these, never what the
  // editor may have left in the shared record.
  const VlRect32 rect = filterRect();
  const int64_t width = int64_t(rect.right) - rect.left;
  const int64_t height = int64_t(rect.bottom) - rect.top;
  rec->width = static_cast<int32_t>(width);
  rec->height = static_cast<int32_t>(height);
  const int mode = is16Bit();
  if (mode < 0) {
    setResult(vlErrBadMode);
    return;
  }
  const int bytesPerPixel = mode ? 6 : 3;
  rec->depthCode = mode ? vlDepth16 : vlDepth8;
  // Always 1..16 bytes of slack after a row, also when the row is already a
  // multiple of 16 bytes; 64-bit arithmetic so a huge rectangle cannot wrap.
  const int64_t rowBytes = (bytesPerPixel * width / 16 + 1) * 16;
  const int64_t payload = rowBytes * height + VL_RGB_TAIL;
  if (width < 0 || height < 0 || rowBytes > INT32_MAX || payload > INT32_MAX ||
      uint64_t(payload) > SIZE_MAX) {
    showError("Error: cannot create rgbShMem.");
    fail();
  }
  rec->rowBytes = static_cast<int32_t>(rowBytes);

  segs.rgb = makeSegment([&] { return vl::IpcSegment::createRaw(VL_SEG_RGB, size_t(payload)); });
  auto* pixels = segs.rgb ? segs.rgb->data() : nullptr;
  if (!pixels) {
    showError("Error: cannot create rgbShMem.");
    fail();
  }
  std::memset(pixels, 0xFF, size_t(rowBytes * height));
  if (!getInData(rect, pixels, rowBytes, bytesPerPixel)) {
    showError("Error: getInData failure");
    fail();
  }

  VlFilterRecord* f = g.filter;
  const VlHandleProcs* hp = f->handleProcs;
  if (f->canUseICCProfiles && f->iCCprofileData && f->iCCprofileSize > 0 && hp) {
    int32_t size = f->iCCprofileSize;
    if (hp->getSizeProc) size = std::min(size, hp->getSizeProc(f->iCCprofileData));
    const void* profile = size > 0 ? hp->lockProc(f->iCCprofileData, 0) : nullptr;
    if (profile) {
      // The host's profile handle is unlocked again also when making the
      // segment fails.
      struct Unlock {
        const VlHandleProcs* procs;
        VlHandle handle;
        ~Unlock() { procs->unlockProc(handle); }
      } unlock{hp, f->iCCprofileData};
      segs.icc =
          makeSegment([&] { return vl::IpcSegment::createRaw(VL_SEG_ICC, size_t(size) + VL_ICC_TAIL); });
      std::memcpy(segs.icc->data(), profile, size_t(size));
      rec->iccSize = size;
    }
  }
  if (!segs.icc) {
    segs.icc = makeSegment([] { return vl::IpcSegment::createRaw(VL_SEG_ICC, VL_ICC_EMPTY_SIZE); });
    rec->iccSize = 0;
  }

  std::string folder;
  if (!readEditorFolder(folder)) {
    fileTraceText("VA-doStart()", "Error: cannot read common runtime path registry");
    showError("Error: cannot read common runtime path registry.");
    fail();
  }
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string program = folder + "/" + kEditorProgram;

  fileTraceText("VA-Create IPC", "begin");
  editor = std::make_unique<EditorProcess>();
  fileTracePointer("VA-Create IPC - end, gIPCProc", editor.get());
  fileTraceText("VA-Launch GUI", "begin");
  {
    // An interrupt that came at any moment before the editor starts cancels
    // the run; one that comes from here on is held until the editor exists
    // and then reaches it as its Cancel.
    const StopSignalsHeld held;
    if (userCancelled()) return endCancelled();
    if (!editor->spawn(program, folder)) {
      fileTraceText("VA-doStart()", "Error: launch plug-in failure");
      showError("Error: launch plug-in failure.");
      fail();
    }
  }
  fileTraceText("VA-Launch GUI", "end");

  runWaitDialog(rec, editor.get());

  // Read again after the wait: the loop may have ended on the process test
  // just before the editor's status became visible.
  const uint8_t status = loadStatus(rec);
  clearData();
  // An editor that reported is about to end: reap it so that the host keeps
  // no zombie. One that was abandoned goes on alone.
  if (status != vlRunPending) editor->reapSoon();
  editor.reset();
  segs.icc.reset();
  fileTraceInt("VA-IPC OutStatus", status);

  if (status == vlRunAccepted) {
    const bool imageLocked = segs.rgb->lock() == 0;
    if (!saveOutData(rect, pixels, rowBytes, bytesPerPixel)) {
      if (imageLocked) segs.rgb->unlock();
      showError("Error: saveOutData failure.");
      fail();
    }
    if (imageLocked) segs.rgb->unlock();
    const bool paramLocked = segs.param->lock() == 0;
    std::memcpy(g.params, &rec->filterParams, sizeof(piParam));
    if (paramLocked) segs.param->unlock();
    segs.rgb.reset();
    segs.param.reset();
    DoContinue();
    advance();
    fileTraceText("VA-DoStart()", "end");
    return;
  }

  if (status == vlRunCancelled) return endCancelled();
  lockHandles();
  WriteScriptParameters();
  switch (status) {
    case vlRunPending:
      fileTraceText("VA-doStart()", "Error: plug-in has crashed.");
      fail();
    case vlRunError: {
      // Another process's text: bounded, and only ever data to the trace.
      const std::string text(rec->errorText, strnlen(rec->errorText, sizeof rec->errorText));
      fileTraceText("VA-doStart()", text.c_str());
      gEditorReason = vl::printableText(text, vl::BadByte::Question);
      fail();
    }
    default:
      fileTraceText("VA-doStart()", "Error: unknown.");
      fail();
  }
}

}  // namespace

void DoStart() {
  Segments segs;
  gEditorReason.clear();
  try {
    start(segs);
  } catch (int code) {
    fileTraceInt("VA-DoStart(), exception", code);
    // The editor's reason goes under the generic text in the same box.
    const std::string text = gEditorReason.empty() ? kGenericError : kGenericError + ("\n" + gEditorReason);
    showError(text.c_str());
  } catch (const vl::SegmentFolderError& e) {
    // A folder the user can mend: its reason goes under the box, as an
    // editor's reason does.
    fileTraceText("VA-DoStart(), standard C/C++ exception", e.what());
    showError(("Error: C++ exception\nError: " + vl::printableText(e.what(), vl::BadByte::Question) + ".").c_str());
  } catch (const std::exception& e) {
    fileTraceText("VA-DoStart(), standard C/C++ exception", e.what());
    showError("Error: C++ exception");
  }
}

}  // namespace vlpi

using namespace vlpi;

extern "C" VLPI_EXPORT intptr_t DissolveProc(VlDialog dialog, uint32_t message, uintptr_t wParam, intptr_t) {
  const VlPlatformProcs* host = gWait.host;
  if (!host) return 0;
  switch (message) {
    case vlDialogInit:
      // Waiting for another run: the dialog says so (there is no editor of
      // this run to go to yet).
      if (gWait.lock && host->setItemText)
        host->setItemText(dialog, vlWaitOtherRunItem, pluginResources().waitOtherRunText);
      host->setTimer(dialog, kWaitTimerId, kWaitTimerMs);
      return 1;
    case vlDialogTimer:
      if (wParam != kWaitTimerId) return 1;
      if (gWait.lock) {
        gWait.lockAttempt = gWait.lock->tryAcquire();
        if (gWait.lockAttempt != vl::HandoffLock::Attempt::Busy) {
          if (host->killTimer) host->killTimer(dialog, kWaitTimerId);
          host->endDialog(dialog, 0);
        }
        return 1;
      }
      if (loadStatus(gWait.record) != vlRunPending || !gWait.editor->running()) {
        if (host->killTimer) host->killTimer(dialog, kWaitTimerId);
        host->endDialog(dialog, 0);
      }
      return 1;
    case vlDialogCommand:
      if (wParam == 1 || wParam == 2) {
        if (gWait.lock) gWait.cancelled = true;
        host->endDialog(dialog, intptr_t(wParam));
        return 1;
      }
      return 0;
    default:
      return 0;
  }
}
