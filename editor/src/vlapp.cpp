#include "vlapp.h"

#include <QKeyEvent>
#include <QSettings>

#include "editorabort.h"

VLApp::VLApp(int& argc, char** argv) : QApplication(argc, argv) {}

void VLApp::setMainWindow(QWidget* window, WindowHooks hooks) {
  window_ = window;
  hooks_ = std::move(hooks);
  spaceHolding_ = false;
}

bool VLApp::notify(QObject* receiver, QEvent* event) {
  try {
    if (window_) {
      const QEvent::Type type = event->type();
      if ((type == QEvent::KeyPress || type == QEvent::KeyRelease) &&
          static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space && hooks_.spaceSwitch &&
          hooks_.spaceSwitch()) {
        // Space switches only while the main window is the active window:
        // in any other window (a file dialog, the save-preset dialog, a box)
        // it is an ordinary key and types a blank. A switch that began keeps
        // its keys until the last release, wherever the focus went.
        const bool autoRepeat = static_cast<QKeyEvent*>(event)->isAutoRepeat();
        if (spaceHolding_ || (type == QEvent::KeyPress && !autoRepeat && activeWindow() == window_)) {
          // Holding Space repeats release and press pairs: only the first
          // press and the last release switch.
          if (!autoRepeat) {
            spaceHolding_ = type == QEvent::KeyPress;
            if (hooks_.holdOriginal) hooks_.holdOriginal(spaceHolding_);
          }
          return true;
        }
      }
      if (type == QEvent::ToolTip && !QSettings().value(QStringLiteral("ENABLE_TOOLTIP"), 1).toBool())
        return true;
    }
    return QApplication::notify(receiver, event);
  } catch (const EditorAbort& e) {
    keep(Abort::Text, e.what());
  } catch (const char* text) {
    keep(Abort::Text, text ? text : "");
  } catch (...) {
    keep(Abort::Unknown, std::string());
  }
  return true;
}

void VLApp::keep(Abort kind, const std::string& text) {
  // The first failure is the one reported; later ones arrive while the
  // loop is already ending.
  if (abort_ == Abort::None) {
    abort_ = kind;
    abortText_ = text;
  }
  exit(-1);
}

void VLApp::rethrowAbort() const {
  if (abort_ == Abort::Text) throw abortText_.c_str();
  if (abort_ == Abort::Unknown) throw 0;
}
