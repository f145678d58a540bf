// The editor's application object. Besides QApplication it
// - switches between the unprocessed image and the preview while Space is
//   held in the main window (when the window allows it and is the active
//   window; key auto-repeat is ignored then),
// - swallows tool-tip events while the setting ENABLE_TOOLTIP is off,
// - catches an EditorAbort (or any other exception) raised from a slot: an
//   exception may not leave a slot called through Qt, so the text is kept
//   here and the event loop ends with -1; main then handles the text.
#pragma once

#include <QApplication>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>

class VLApp : public QApplication {
  Q_OBJECT

 public:
  VLApp(int& argc, char** argv);

  // What notify needs of the main window, set by main once the window
  // exists (before that, every event goes straight to QApplication).
  struct WindowHooks {
    // The window's spaceSwitch.
    std::function<bool()> spaceSwitch;
    // Space pressed (true): click the button that shows the unprocessed
    // image and set spaceHeld; released (false): click the preview button
    // and clear spaceHeld.
    std::function<void(bool pressed)> holdOriginal;
  };
  void setMainWindow(QWidget* window, WindowHooks hooks);
  QWidget* mainWindow() const { return window_.data(); }

  bool notify(QObject* receiver, QEvent* event) override;

  // What ended the event loop from inside a slot.
  enum class Abort { None, Text, Unknown };
  Abort abortKind() const { return abort_; }
  // The kept text; valid as long as the application lives.
  const char* abortText() const { return abortText_.c_str(); }
  // Raises what a slot raised, outside the event loop: the kept text as a C
  // string, anything else as an int. Does nothing when no slot raised.
  void rethrowAbort() const;
  // Forgets a kept failure (a new event loop starts clean).
  void clearAbort() {
    abort_ = Abort::None;
    abortText_.clear();
  }

 private:
  void keep(Abort kind, const std::string& text);

  QPointer<QWidget> window_;
  WindowHooks hooks_;
  // A Space press switched to the unprocessed image; its release switches
  // back.
  bool spaceHolding_ = false;
  Abort abort_ = Abort::None;
  std::string abortText_;
};
