// The monitor's ICC profile. A small source interface reads the profile
// bytes of a screen; the X11 implementation reads the root window's
// _ICC_PROFILE property (screen 0) or _ICC_PROFILE_<n> (screen n) through
// xcb, the null one has none (offscreen, Wayland). No profile means sRGB.
#pragma once

#include <QByteArray>
#include <memory>

class QWidget;
class VlImProc;

class MonitorProfileSource {
 public:
  virtual ~MonitorProfileSource() = default;
  // The raw profile bytes of screen `screenIndex` (the index in
  // QGuiApplication::screens()), or an empty array when there are none.
  virtual QByteArray profileBytes(int screenIndex) = 0;
};

class NullMonitorProfileSource : public MonitorProfileSource {
 public:
  QByteArray profileBytes(int) override { return QByteArray(); }
};

// Reads the root window's property through the application's xcb connection;
// without one (another platform plug-in) it returns nothing.
class X11MonitorProfileSource : public MonitorProfileSource {
 public:
  QByteArray profileBytes(int screenIndex) override;
};

// The X11 source when the application runs on the xcb platform, else the
// null source.
std::unique_ptr<MonitorProfileSource> vlMakeMonitorProfileSource();

// Accepts ICC bytes only when there are at least 132 of them, bytes 36..39
// are "acsp" and the header's big-endian size (bytes 0..3) is no larger than
// the bytes held.
bool vlIccHeaderValid(const QByteArray& bytes);

// Refreshes the binding's monitor profile for the screen that shows `window`
// (screen 0 without a window): profile bytes that pass the header check are
// stored, anything else leaves no monitor profile and, for bytes that fail
// the check, a trace line.
void getMonitorProfile(VlImProc* binding, QWidget* window);
