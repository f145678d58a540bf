// The substitute host's side of the filter interface: handles, scripting
// descriptors, the filter record, advanceState and the wait dialog. vlhost
// drives a plug-in with it; the tests drive the plug-in in-process with it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vlhost_api.h"

namespace vlhost {

// ---- Handles ----
// A host handle: its bytes and whether it is locked.
struct HandleInfo {
  std::vector<uint8_t> bytes;
  bool locked = false;
};
const VlHandleProcs* handleProcs();
HandleInfo* handleInfo(VlHandle h);
// Live handles (made and not disposed), for leak checks.
int liveHandles();
// When set, lockProc gives null (a host that cannot lock).
void setLockFails(bool fails);

// ---- Scripting descriptors ----
struct DescItem {
  uint32_t key = 0;
  uint32_t type = 0;  // VL_TYPE_INTEGER or VL_TYPE_FLOAT
  int32_t integer = 0;
  double number = 0.0;
};
using Descriptor = std::vector<DescItem>;

// A descriptor handle holding `items` in order (owned by whoever receives it;
// dispose through handleProcs()).
VlHandle makeDescriptorHandle(const Descriptor& items);
Descriptor readDescriptorHandle(VlHandle h);
const VlReadDescriptorProcs* readDescriptorProcs();
const VlWriteDescriptorProcs* writeDescriptorProcs();
// A key whose value read fails (0: none).
void setFailingKey(uint32_t key);

// Text form, one item a line: "DRD_ doub 2.5", "DBT_ long 1". Read back,
// KEY (its four characters), TYPE and VALUE stand apart by blanks (spaces,
// tabs), as many as there are; blanks at either end of a line and a CR
// before its end (CRLF line ends) are ignored. Lines of blanks and lines
// whose first character after the blanks is '#' are skipped. Parsing throws
// std::runtime_error naming the line.
std::string descriptorToText(const Descriptor& d);

// The one number grammar of --set values and descriptor files: a decimal
// number, an optional sign and digits with an optional fraction and
// exponent ("2.5", "-1", ".5e1"); an integer takes the sign and digits
// only. Blanks (spaces, tabs) before and after it are ignored. No hex, no
// "inf" or "nan". A number too large for a double, or one so close to 0
// that a double cannot hold it (it would become 0 or lose digits), is
// refused as well; an integer must fit 32 bits.
struct ParsedNumber {
  enum Fault { None, Syntax, Overflow, Underflow };
  Fault fault = Syntax;
  double value = 0.0;  // an integer's value is exact
};
ParsedNumber parseNumber(const std::string& text, bool integer);
// Why a number was refused, for a message: "" for None and Syntax, else
// e.g. "too close to 0 for a double to hold: it underflows".
std::string numberFaultText(ParsedNumber::Fault fault);
// lines, when given, receives the line number (from 1) of each item.
Descriptor descriptorFromText(const std::string& text, std::vector<int>* lines = nullptr);
uint32_t fourCC(const std::string& text);  // exactly 4 characters
std::string fourCCText(uint32_t code);

// Text from a file or a file name made safe to print on a terminal: control
// characters (terminal escapes among them), C1 controls, DEL and bytes that
// are not UTF-8 are shown escaped ("\r", "\x1b"); printable UTF-8 stays.
std::string escapeControls(const std::string& text);

// ---- The image the host filters ----
struct HostImage {
  int32_t width = 0, height = 0;
  bool sixteenBit = false;
  int32_t rowBytes = 0;         // may exceed width x bytes per pixel
  std::vector<uint8_t> pixels;  // rows top down; 16-bit samples native-endian
  std::vector<uint8_t> icc;     // the document profile (empty: none)
  int bytesPerPixel() const { return sixteenBit ? 6 : 3; }
};

// ---- The host ----
struct HostOptions {
  bool bigDocument = true;  // offer 32-bit coordinates
  bool supportsPadding = true;
  bool samplingSupport = true;
  bool canUseICC = true;
  int16_t imageMode = -1;  // -1: from the image depth
  int32_t maxSpace = 1 << 30;
  VlRect32 filterRect{0, 0, 0, 0};  // empty: the whole image
  bool useFilterRect = false;
  int16_t playInfo = vlPlayDisplay;
  bool scripting = true;        // offer descriptor parameters
  bool failAdvanceIn = false;   // advanceState fails on an input request
  bool failAdvanceOut = false;  // ... on an output request
  std::function<void()> onAdvance;  // test seam: called at each advanceState
  bool offerAbort = true;           // offer abortProc (false: a host that cannot tell)
  bool dialogs = true;          // offer the wait dialog and boxes
  bool suites = true;           // offer the basic suite (the browse function)
  bool openUrls = false;        // the browse function opens https addresses with xdg-open
  // After Ctrl-C the wait dialog keeps polling this long for the editor to
  // report (a Ctrl-C in a terminal reaches the editor too, which then ends
  // as cancelled) before it delivers Cancel; a second Ctrl-C delivers it at
  // once, and so does the first while the plug-in waits for another run.
  int interruptGraceMs = 3000;
};

// Whether the browse function may hand `url` to xdg-open: an https address
// of printable ASCII without blanks, and a display to open it on. Gives the
// reason when not.
bool mayOpenUrl(const std::string& url, bool display, std::string* why = nullptr);

// What the plug-in wrote into the records during the last selector.
struct HostRecordView {
  VlRect16 inRect16{}, outRect16{};
  VlRect32 inRect32{}, outRect32{};
  int16_t inputPadding = 0, outputPadding = 0;
  VlFixed inputRate = 0;
  int32_t maxSpace = 0, bufferSpace = 0;
  int16_t recordInfo = -1;
  int32_t using32 = 0;
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Loads the plug-in; false with a message in error().
  bool load(const std::string& path);
  const std::string& error() const { return error_; }
  const VlPluginResources* resources() const;

  HostImage& image() { return image_; }
  HostOptions& options() { return options_; }
  // The descriptor passed to the next Start (null: none).
  void setDescriptor(const Descriptor* d);
  // The descriptor the plug-in wrote last (empty when none).
  bool hasWrittenDescriptor() const { return descParams_.descriptor != nullptr; }
  Descriptor writtenDescriptor() const;

  // One selector; gives the plug-in's result. Set up the filter record from
  // the image and options first.
  int16_t call(int16_t selector);
  // About with the About record.
  int16_t about();
  const HostRecordView& view() const { return view_; }
  // The stored parameters (56 bytes) or null when the plug-in made none.
  const uint8_t* storedParameters() const;
  intptr_t dataWord() const { return dataWord_; }
  VlFilterRecord& record() { return record_; }
  // The 16-bit rectangles the plug-in requested, in the order of
  // advanceState calls (the tests compare them with the 32-bit set).
  const std::vector<std::pair<VlRect16, VlRect32>>& advanceLog() const { return advanceLog_; }

  // Boxes the plug-in showed ("<caption>: <text>"), in order.
  const std::vector<std::string>& boxes() const { return boxes_; }
  // Also print boxes on stderr, and dialogs' texts and browsed addresses on
  // stdout (vlhost does); a wait for another run of the filter prints
  // "vlhost: waiting for another run of the filter to end (Ctrl-C cancels)"
  // on stderr. A box of several lines prints the later ones indented under
  // the first.
  void setPrintBoxes(bool on) { printBoxes_ = on; }
  // Commands the user gives the next modal dialog without timers (the About
  // box), in order, once it is initialised; empty: Enter (command 1).
  void setDialogCommands(const std::vector<uintptr_t>& ids) { dialogCommands_ = ids; }
  const std::vector<uintptr_t>& dialogCommands() const { return dialogCommands_; }
  // The items the last modal dialog set (id, text), in id order.
  const std::vector<std::pair<int32_t, std::string>>& dialogItems() const { return dialogItems_; }
  void setDialogItems(const std::vector<std::pair<int32_t, std::string>>& items) { dialogItems_ = items; }
  // Addresses the plug-in asked to browse, in order.
  const std::vector<std::string>& browsed() const { return browsed_; }
  int16_t browse(const std::string& url);
  // Seconds the wait dialogs spent waiting for another run of the filter.
  double otherRunWaitSeconds() const { return otherRunWait_; }
  void addOtherRunWait(double seconds) { otherRunWait_ += seconds; }
  bool printing() const { return printBoxes_; }

  // Plumbing for the C callbacks.
  static Host* current();
  int16_t advanceState();
  void addBox(const std::string& caption, const std::string& text);

 private:
  void prepareRecord();

  void* module_ = nullptr;
  VlPluginMainProc main_ = nullptr;
  VlPluginResourcesProc resources_ = nullptr;
  std::string error_;
  HostImage image_;
  HostOptions options_;
  VlFilterRecord record_{};
  VlBigDocumentData big_{};
  VlDescriptorParameters descParams_{};
  VlPlatformProcs platform_{};
  VlSPBasicSuite basic_{};
  std::vector<uintptr_t> dialogCommands_;
  std::vector<std::pair<int32_t, std::string>> dialogItems_;
  std::vector<std::string> browsed_;
  VlHandle iccHandle_ = nullptr;
  intptr_t dataWord_ = 0;
  HostRecordView view_;
  std::vector<std::pair<VlRect16, VlRect32>> advanceLog_;
  std::vector<std::string> boxes_;
  bool printBoxes_ = false;
  double otherRunWait_ = 0.0;
};

// ---- The wait dialog's message loop ----
// Set by the host's handler of SIGINT, SIGTERM, SIGHUP and SIGQUIT: the
// dialog delivers Cancel (command 2), after the grace time while an editor
// runs, at once while the plug-in waits for another run. An interrupt that
// did not come from the terminal's Ctrl-C (kill -INT, the other signals) is
// passed on to the editor as SIGINT, as the terminal's Ctrl-C would reach
// it. Installs nest: the handler stays until the outermost restore, and an
// interrupt that came while it was installed outside a dialog is delivered
// once the dialog runs. A handler of the process's own that was in place
// when it was installed is called for each interrupt as well.
void installInterruptHandler();
void restoreInterruptHandler();

// Test seam: called after each call of a running dialog's procedure, with
// whether that call ended the dialog (a test steps in at that moment).
void setDialogStepHook(std::function<void(bool ended)> hook);

}  // namespace vlhost
