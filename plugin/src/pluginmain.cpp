// The plug-in's entry: selector dispatch, the host handles that keep the
// parameters between calls, and the small selectors (About, Parameters,
// Prepare, Continue, Finish). Start lives in handoff.cpp.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "exchange/trace.h"
#include "pluginstate.h"
#include "resources.h"

namespace vlpi {

using vl::fileTraceBegin;
using vl::fileTraceInt;
using vl::fileTracePointer;
using vl::fileTraceText;

// Reset at every PluginMain entry, so nothing in it lasts from one selector to the next; what must
// last lives in the host's parameter and data handles.
CallState g;

namespace {

// Started once per host process: a host that unloads and reloads the
// library starts the file again, which is what a new session means.
bool gTraceStarted = false;

// Unlocks the handles whatever way the selector ends.
struct UnlockGuard {
  // False for About, whose record carries no handle procs to unlock with.
  bool active;
  ~UnlockGuard() {
    if (active) {
      // The destructor runs while an exception may be unwinding, and a second throw from
      // unlockHandles there would end the process.
      try {
        unlockHandles();
      } catch (...) {
      }
    }
  }
};

const VlHandleProcs* handleProcs() { return g.filter ? g.filter->handleProcs : nullptr; }

// The host's data word holds the data handle as an integer, written by createDataHandle; zero
// means there is none yet.
VlHandle dataHandle() { return g.dataWord ? reinterpret_cast<VlHandle>(*g.dataWord) : nullptr; }

// PluginMain sets this flag whenever the host supplies bigDocumentData, so the 32-bit rectangles
// are used whenever that record exists.
bool bigCoordinates() {
  return g.filter && g.filter->bigDocumentData && g.filter->bigDocumentData->PluginUsing32BitCoordinates != 0;
}

// Saturates rather than wraps: 5 * 10^12 gives INT32_MAX, and -3 stays -3.
int32_t clampToInt32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// A 32-bit coordinate of 70000 becomes 32767 in the host's 16-bit rectangles.
int16_t clampToInt16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); }

}  // namespace

// Zero (no error) when the host passed no result pointer.
int16_t result() { return g.result ? *g.result : 0; }

void setResult(int16_t code) {
  if (g.result) *g.result = code;
}

// On failure the parameters handle stays null and the result says vlErrHandle, which the callers
// check before locking.
void createParamsHandle() {
  const VlHandleProcs* procs = handleProcs();
  VlHandle h = procs && procs->newProc ? procs->newProc(static_cast<int32_t>(sizeof(piParam))) : nullptr;
  if (!h) {
    setResult(vlErrHandle);
    return;
  }
  g.filter->parameters = h;
}

// A handle made while there is no data word to store it in is disposed again, so it is not left
// behind unowned.
void createDataHandle() {
  const VlHandleProcs* procs = handleProcs();
  VlHandle h = procs && procs->newProc ? procs->newProc(static_cast<int32_t>(sizeof(uint32_t))) : nullptr;
  if (!h || !g.dataWord) {
    if (h) procs->disposeProc(h);
    setResult(vlErrHandle);
    return;
  }
  *g.dataWord = reinterpret_cast<intptr_t>(h);
}

// Both pointers are cleared first, so on any failure g.params and g.data are null; the data handle
// is only locked once the parameters are.
bool lockHandles() {
  g.params = nullptr;
  g.data = nullptr;
  const VlHandleProcs* procs = handleProcs();
  VlHandle ph = g.filter ? g.filter->parameters : nullptr;
  VlHandle dh = dataHandle();
  if (!ph || !dh || !procs) {
    setResult(vlErrMissingHandle);
    return false;
  }
  void* p = procs->lockProc(ph, 1);
  void* d = p ? procs->lockProc(dh, 1) : nullptr;
  if (!p || !d) {
    setResult(vlErrHandle);
    return false;
  }
  g.params = static_cast<piParam*>(p);
  g.data = static_cast<uint32_t*>(d);
  return true;
}

// UnlockGuard calls this after every filter selector; the pointers go null so nothing uses the
// handles' memory once unlocked.
void unlockHandles() {
  const VlHandleProcs* procs = handleProcs();
  if (!procs) return;
  if (VlHandle dh = dataHandle()) procs->unlockProc(dh);
  if (g.filter->parameters) procs->unlockProc(g.filter->parameters);
  g.params = nullptr;
  g.data = nullptr;
}

void setDefaultParameters() {
  if (g.params) vlSetDefaultParams(g.params);
}

// Start calls this after the editor's wait.
void clearData() {
  if (g.data) *g.data = 0;
}

// 0 means 3 bytes per pixel, 1 means 6, and -1 for any other mode makes Start end with
// vlErrBadMode.
int is16Bit() {
  switch (g.filter->imageMode) {
    case vlModeRGB:
    case vlModeBitmap:
      return 0;
    case vlModeRGB48:
      return 1;
    default:
      return -1;
  }
}

// The 32-bit rectangle when big coordinates are in use, otherwise the 16-bit one widened.
VlRect32 filterRect() {
  if (bigCoordinates()) return g.filter->bigDocumentData->filterRect32;
  const VlRect16& r = g.filter->filterRect;
  return VlRect32{r.top, r.left, r.bottom, r.right};
}

// The 16-bit copies always get written, saturated; the 32-bit ones keep the true values only when
// the host has them.
void setRects(const VlRect32& in, const VlRect32& out, const VlRect32& mask) {
  auto to16 = [](const VlRect32& r) {
    return VlRect16{clampToInt16(r.top), clampToInt16(r.left), clampToInt16(r.bottom), clampToInt16(r.right)};
  };
  g.filter->inRect = to16(in);
  g.filter->outRect = to16(out);
  g.filter->maskRect = to16(mask);
  if (bigCoordinates()) {
    g.filter->bigDocumentData->inRect32 = in;
    g.filter->bigDocumentData->outRect32 = out;
    g.filter->bigDocumentData->maskRect32 = mask;
  }
}

// A host without a message box still leaves a trace of the error on stderr.
void messageBox(const char* text) {
  const VlPlatformProcs* host = g.filter ? g.filter->platformData : nullptr;
  if (host && host->messageBox) {
    host->messageBox(host->hostWindow, "Cannot Proceed", text);
  } else {
    std::fprintf(stderr, "Cannot Proceed: %s\n", text);
  }
}

namespace {

// What the About dialog's procedure needs while it runs.
struct AboutState {
  // Set only while DoAbout's modal dialog runs, then cleared.
  const VlPlatformProcs* host = nullptr;
  VlSPBasicSuite* basic = nullptr;
};
AboutState gAbout;

// Opens `url` through the host's browse function; a host without the suite
// opens nothing.
void browse(const std::string& url) {
  VlSPBasicSuite* basic = gAbout.basic;
  if (!basic || !basic->acquireSuite) return;
  const void* suite = nullptr;
  if (basic->acquireSuite(VL_GET_FILE_LIST_SUITE, VL_GET_FILE_LIST_SUITE_VERSION, &suite) != 0 || !suite) {
    fileTraceText("VA-About, browse", "no file-list suite");
    return;
  }
  const auto* files = static_cast<const VlGetFileListSuite*>(suite);
  if (files->browseUrl) files->browseUrl(url.c_str());
  if (basic->releaseSuite) basic->releaseSuite(VL_GET_FILE_LIST_SUITE, VL_GET_FILE_LIST_SUITE_VERSION);
}

// The About dialog: the About text in item 3, the maker's web address as
// the caption of button 4. A click, Enter, Esc or the commands 1 and 2
// close it; the commands 4 and 5 open the address (over https, as every
// page of the maker is opened).
intptr_t AboutProc(VlDialog dialog, uint32_t message, uintptr_t wParam, intptr_t) {
  const VlPlatformProcs* host = gAbout.host;
  // Nothing is handled when no host is set.
  if (!host) return 0;
  const VlPluginResources& r = pluginResources();
  switch (message) {
    case vlDialogInit:
      host->setItemText(dialog, vlAboutTextItem, r.aboutText);
      host->setItemText(dialog, vlAboutWebItem, r.aboutWebCaption);
      return 1;
    case vlDialogClick:
      host->endDialog(dialog, 0);
      return 1;
    case vlDialogCommand:
      if (wParam == 1 || wParam == 2) {
        host->endDialog(dialog, intptr_t(wParam));
        return 1;
      }
      if (wParam == 4 || wParam == 5) {
        // The web caption is the host part of the address, so changing the caption changes where
        // the button leads.
        browse(std::string("https://") + r.aboutWebCaption);
        return 1;
      }
      return 0;
    default:
      return 0;
  }
}

}  // namespace

// The full dialog needs runModalDialog, setItemText and endDialog; a host with only aboutBox gets
// the plain text, and one with neither gets stderr.
void DoAbout(VlAboutRecord* about) {
  const char* text = pluginResources().aboutText;
  const VlPlatformProcs* host = about ? about->platformData : nullptr;
  if (host && host->runModalDialog && host->setItemText && host->endDialog) {
    gAbout = AboutState{host, g.basic};
    host->runModalDialog(host->hostWindow, pluginResources().aboutDialogName, AboutProc);
    gAbout = AboutState{};
  } else if (host && host->aboutBox) {
    host->aboutBox(host->hostWindow, text);
  } else {
    std::fprintf(stderr, "%s\n", text);
  }
}

void DoParameters() {
  fileTraceInt("VA-DoParameters() - begin, imageMode", g.filter->imageMode);
  // Handles are made only when missing, and defaults are written only once both exist and are
  // locked, so a failed allocation leaves the result as vlErrHandle.
  if (!g.filter->parameters) createParamsHandle();
  if (!dataHandle()) createDataHandle();
  if (result() == vlNoErr && lockHandles()) {
    setDefaultParameters();
    clearData();
  }
  fileTraceInt("VA-DoParameters() - end, gResult", result());
}

void DoPrepare() {
  fileTraceText("VA-DoPrepare()", "begin");
  // Existing handles keep the stored parameters; defaults go only into handles made here.
  if (g.filter->parameters && dataHandle()) {
    lockHandles();
  } else {
    if (!g.filter->parameters) createParamsHandle();
    if (result() == vlNoErr && !dataHandle()) createDataHandle();
    if (result() == vlNoErr && lockHandles()) {
      setDefaultParameters();
      clearData();
    }
  }
  // Sizes in 64 bits: the largest allowed document (10^6 x 10^6) overflows
  // 32 bits; each result keeps its value wherever it fits and saturates
  // otherwise.
  const VlRect32 r = filterRect();
  // Negative extents count as zero, so an inverted rectangle asks for no memory.
  const int64_t w = std::max<int64_t>(0, int64_t(r.right) - r.left);
  const int64_t h = std::max<int64_t>(0, int64_t(r.bottom) - r.top);
  const int64_t pixels = w * h;
  // For 1000 x 1000, pixels is 10^6, so maxSpace drops to 2 * 10^6 only if the host offered more,
  // and bufferSpace becomes 5 * 10^6.
  if (2 * pixels < g.filter->maxSpace) g.filter->maxSpace = clampToInt32(2 * pixels);
  g.filter->bufferSpace = clampToInt32(5 * pixels);
  fileTraceInt("VA-DoPrepare() - end, image size", clampToInt32(pixels));
}

// Empty rectangles tell the host that no more data is wanted.
void DoContinue() {
  const VlRect32 empty{0, 0, 0, 0};
  setRects(empty, empty, empty);
}

void DoFinish() {
  fileTraceText("VA-DoFinish()", "begin");
  // Parameters are written to the scripting descriptor only if both handles could be locked.
  if (lockHandles()) WriteScriptParameters();
  fileTraceText("VA-DoFinish()", "end");
}

}  // namespace vlpi

using namespace vlpi;

extern "C" VLPI_EXPORT void PluginMain(int16_t selector, void* record, intptr_t* data, int16_t* result) {
  // Nothing may leave into the host: a C++ exception crossing the C entry
  // would end the host process.
  try {
    // Once per loaded library, not per selector.
    if (!gTraceStarted) {
      gTraceStarted = true;
      fileTraceBegin("VA-Entry Vemor Aculon");
    }
    fileTraceText("VA-PluginMain()", "begin");
    // A fresh state per call, so pointers from the previous call can never be used.
    g = CallState{};
    g.dataWord = data;
    g.result = result;
    VlAboutRecord* about = nullptr;
    if (selector == vlSelectorAbout) {
      about = static_cast<VlAboutRecord*>(record);
      g.basic = about ? about->sSPBasic : nullptr;
    } else {
      g.filter = static_cast<VlFilterRecord*>(record);
      // With no filter record nothing is set, and the result stays as the host left it.
      if (!g.filter) return;
      g.basic = g.filter->sSPBasic;
      // Tells the host that the plug-in reads the 32-bit rectangles, which filterRect and setRects
      // rely on.
      if (g.filter->bigDocumentData) g.filter->bigDocumentData->PluginUsing32BitCoordinates = 1;
    }
    fileTraceInt("VA-Selector", selector);
    {
      // Built before the dispatch, so the handles are unlocked after every filter selector, also
      // when one throws.
      UnlockGuard guard{selector != vlSelectorAbout};
      // The inner catch lets the guard run and the end trace still be written.
      try {
        switch (selector) {
          case vlSelectorAbout:
            DoAbout(about);
            break;
          case vlSelectorParameters:
            DoParameters();
            break;
          case vlSelectorPrepare:
            DoPrepare();
            break;
          case vlSelectorStart:
            DoStart();
            break;
          case vlSelectorContinue:
            DoContinue();
            break;
          case vlSelectorFinish:
            DoFinish();
            break;
          default:
            break;
        }
      } catch (...) {
      }
    }
    fileTraceText("VA-PluginMain()", "end");
  } catch (...) {
  }
}
