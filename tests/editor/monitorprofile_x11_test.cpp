// The X11 monitor-profile source against a real X server: the test starts
// its own Xvfb, puts profile bytes into the root window's _ICC_PROFILE
// property and reads them back through the editor's source.
#include <xcb/xcb.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QWidget>
#include <QtTest>
#include <cstdlib>

#include "../common/testtools.h"
#include "enginepaths.h"
#include "monitorprofile.h"
#include "tracelog.h"
#include "vlimproc.h"

namespace {

// Returns the XCB connection of the running QApplication; it only works on the xcb platform, which
// initTestCase checks before any test uses it.
xcb_connection_t* connection() {
  return qApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

// Interns the atom with only_if_exists set to 0, so the server creates it when it is absent. A
// failed reply yields XCB_ATOM_NONE, and the reply is released with free.
xcb_atom_t atom(const char* name) {
  xcb_connection_t* c = connection();
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

// Root window of the first screen listed in the connection setup.
xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(connection())).data->root; }

// Replaces the property with 8-bit CARDINAL data, so the length passed is the byte count. The
// flush and the GetInputFocus round trip make the server apply the change before the source under
// test reads it.
void setRootProperty(const char* name, const QByteArray& bytes) {
  xcb_change_property(connection(), XCB_PROP_MODE_REPLACE, root(), atom(name), XCB_ATOM_CARDINAL, 8,
                      uint32_t(bytes.size()), bytes.constData());
  xcb_flush(connection());
  free(xcb_get_input_focus_reply(connection(), xcb_get_input_focus(connection()), nullptr));  // round trip
}

// Uses the same flush and round trip as setRootProperty, so the deletion has taken effect before
// the next test starts.
void deleteRootProperty(const char* name) {
  xcb_delete_property(connection(), root(), atom(name));
  xcb_flush(connection());
  free(xcb_get_input_focus_reply(connection(), xcb_get_input_focus(connection()), nullptr));
}

// Builds a buffer of held bytes filled with 0x11, puts held as a big-endian size in bytes 0 to 3
// and the signature at offset 36, as the ICC header lays them out; for example, profile(300000)
// starts with 00 04 93 E0.
QByteArray profile(int held, const char* signature = "acsp") {
  QByteArray b(held, '\x11');
  b[0] = char(held >> 24), b[1] = char(held >> 16), b[2] = char(held >> 8), b[3] = char(held);
  b.replace(36, 4, signature);
  return b;
}

}  // namespace

class MonitorProfileX11Test : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    vlTraceCreate();
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
  }
  // Runs after every test function and data row, so a profile set by one row never shows in the
  // next.
  void cleanup() { deleteRootProperty("_ICC_PROFILE"); }

  // The source returns the raw property bytes even when they are not a profile; stored is what the
  // binding keeps after checking them, and it is 0 for a wrong signature or a buffer shorter than
  // the header.
  void readsRootProperty_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("stored");
    QTest::newRow("a profile") << profile(200) << 200;
    QTest::newRow("a large profile") << profile(300000) << 300000;
    QTest::newRow("not a profile") << profile(200, "pmdc") << 0;
    QTest::newRow("too short") << QByteArray(100, 'x') << 0;
  }
  void readsRootProperty() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, stored);
    setRootProperty("_ICC_PROFILE", bytes);
    X11MonitorProfileSource source;
    QCOMPARE(source.profileBytes(0), bytes);

    // A binding built on the stub engine must pick the X11 source on its own; getMonitorProfile
    // then stores the profile read for the shown window.
    VlImProc binding(vlStubEnginePath());
    QVERIFY(dynamic_cast<X11MonitorProfileSource*>(binding.monitorProfileSource()));
    QWidget window;
    window.show();
    getMonitorProfile(&binding, &window);
    QCOMPARE(binding.monitorProfileSize(), stored);
    if (stored) QCOMPARE(binding.monitorProfile(), bytes);
  }

  // Index 1 reads _ICC_PROFILE_1, so it stays empty until that property is set, even while
  // _ICC_PROFILE exists.
  void noProperty() {
    X11MonitorProfileSource source;
    QVERIFY(source.profileBytes(0).isEmpty());
    QVERIFY(source.profileBytes(1).isEmpty());  // _ICC_PROFILE_1 is not set
    setRootProperty("_ICC_PROFILE_1", profile(160));
    QCOMPARE(source.profileBytes(1).size(), 160);
    deleteRootProperty("_ICC_PROFILE_1");
  }
};

// Under LeakSanitizer: the D-Bus library that Qt's xcb platform loads keeps
// one buffer to the end of the process.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

// Runs the tests on an Xvfb server of their own.
int main(int argc, char** argv) {
  // Ends with status 1 and the message when Xvfb is not installed.
  const std::string missing = vltest::programMissing("Xvfb", "xvfb");
  if (!missing.empty()) {
    std::fputs(missing.c_str(), stderr);
    return 1;
  }
  QString display;
  QProcess xvfb;
  // Tries displays :87 to :119 and skips any display that has a lock file. It polls for the server
  // socket up to 100 × 50 ms, stops early if Xvfb exits, and kills a server that never opened its
  // socket.
  for (int n = 87; n < 120 && display.isEmpty(); ++n) {
    if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) continue;
    xvfb.start(QStringLiteral("Xvfb"),
               {QStringLiteral(":%1").arg(n), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("640x480x24")});
    if (!xvfb.waitForStarted(5000)) return 1;
    for (int i = 0; i < 100 && xvfb.state() == QProcess::Running; ++i) {
      if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) {
        display = QStringLiteral(":%1").arg(n);
        break;
      }
      QThread::msleep(50);
    }
    if (display.isEmpty()) {
      xvfb.kill();
      xvfb.waitForFinished();
    }
  }
  if (display.isEmpty()) {
    std::fprintf(stderr, "no Xvfb display could be started\n");
    return 1;
  }
  // Both variables are set before QApplication is built, so Qt connects to this server through
  // xcb.
  qputenv("DISPLAY", display.toLocal8Bit());
  qputenv("QT_QPA_PLATFORM", "xcb");
  int rc;
  {
    QApplication app(argc, argv);
    MonitorProfileX11Test test;
    rc = QTest::qExec(&test, argc, argv);
  }
  xvfb.terminate();
  xvfb.waitForFinished(5000);
  return rc;
}

#include "monitorprofile_x11_test.moc"
