/*
 * Reads a screen's ICC profile from a property on the X display's root window and stores it in the
 * image-processing binding once its header passes a size and signature check.
 * X11MonitorProfileSource turns the screen index into an atom through the application's xcb
 * connection, then fetches that property from the first root window. vlMakeMonitorProfileSource
 * picks that source only when such a connection exists. getMonitorProfile maps a window to a
 * screen index and reads the bytes through the binding's source. Given a binding, every path sets
 * the profile, so a failed read clears an earlier one.
 */
#include "monitorprofile.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <cstdlib>
#include <cstring>

#include "tracelog.h"
#include "vlimproc.h"

namespace {

// Profiles larger than this are not read from the display server (a real
// monitor profile is a few kilobytes; the property could claim gigabytes).
constexpr uint32_t kMaxProfileBytes = 16u * 1024u * 1024u;

// Null when there is no application object or its platform is not xcb. Both the factory and each
// read go through this.
xcb_connection_t* x11Connection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

}  // namespace

QByteArray X11MonitorProfileSource::profileBytes(int screenIndex) {
  xcb_connection_t* conn = x11Connection();
  if (!conn || screenIndex < 0) return QByteArray();

  // Screen 0 uses the bare name and screen n appends its index, so screen 2 reads _ICC_PROFILE_2.
  const QByteArray atomName = screenIndex == 0
                                  ? QByteArray("_ICC_PROFILE")
                                  : QByteArray("_ICC_PROFILE_") + QByteArray::number(screenIndex);
  // only_if_exists is 1, so a name the server does not know yields XCB_ATOM_NONE instead of
  // creating the atom. A connection error gives a null reply.
  xcb_intern_atom_reply_t* atomReply = xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 1, uint16_t(atomName.size()), atomName.constData()), nullptr);
  if (!atomReply) return QByteArray();
  const xcb_atom_t atom = atomReply->atom;
  std::free(atomReply);
  if (atom == XCB_ATOM_NONE) return QByteArray();

  // The profiles live on the first root window; Qt's screens of one X
  // display share it.
  const xcb_setup_t* setup = xcb_get_setup(conn);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  if (!it.rem) return QByteArray();
  const xcb_window_t root = it.data->root;

  // The length is counted in 32-bit units, so kMaxProfileBytes / 4 asks for at most 16 MiB. delete
  // is 0, which leaves the property in place.
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      conn, xcb_get_property(conn, 0, root, atom, XCB_ATOM_CARDINAL, 0, kMaxProfileBytes / 4), nullptr);
  if (!reply) return QByteArray();
  QByteArray bytes;
  // A property longer than the limit leaves bytes_after above zero and is rejected whole rather
  // than cut short. Only 8-bit data is taken.
  if (reply->format == 8 && reply->bytes_after == 0) {
    const int len = xcb_get_property_value_length(reply);
    if (len > 0) bytes = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)), len);
  }
  std::free(reply);
  return bytes;
}

std::unique_ptr<MonitorProfileSource> vlMakeMonitorProfileSource() {
  if (x11Connection()) return std::make_unique<X11MonitorProfileSource>();
  return std::make_unique<NullMonitorProfileSource>();
}

bool vlIccHeaderValid(const QByteArray& bytes) {
  if (bytes.size() < 132) return false;
  if (std::memcmp(bytes.constData() + 36, "acsp", 4) != 0) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
  const uint32_t declared =
      (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  // Example: 3000 bytes with a declared size of 2800 pass, while a declared 5000 fails. Trailing
  // bytes beyond the declared size are allowed.
  return declared <= uint64_t(bytes.size());
}

void getMonitorProfile(VlImProc* binding, QWidget* window) {
  if (!binding) return;
  int screenIndex = 0;
  if (window && window->screen()) {
    const int index = int(QGuiApplication::screens().indexOf(window->screen()));
    // indexOf gives -1 for a screen not in the list. That case, like screen 0, reads the bare
    // property.
    if (index > 0) screenIndex = index;
  }
  MonitorProfileSource* source = binding->monitorProfileSource();
  const QByteArray bytes = source ? source->profileBytes(screenIndex) : QByteArray();
  // When there is no profile (a null source or no property), it is cleared without a trace line.
  // Only bytes that fail the header check are traced.
  if (bytes.isEmpty()) {
    binding->setMonitorProfile(QByteArray());
    return;
  }
  if (!vlIccHeaderValid(bytes)) {
    vlTrace(QStringLiteral("VQ-getMonitorProfile(), bad profile header"), int(bytes.size()));
    binding->setMonitorProfile(QByteArray());
    return;
  }
  binding->setMonitorProfile(bytes);
}
