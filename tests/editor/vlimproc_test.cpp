// The engine binding (load by absolute path, resolve order and texts) and
// the monitor profile (header check, sources).
#include "vlimproc.h"

#include <QBuffer>
#include <QWidget>
#include <QtTest>
#include <memory>

#include "editorabort.h"
#include "enginepaths.h"
#include "monitorprofile.h"
#include "stubcontrol.h"
#include "tracelog.h"

namespace {

// A minimal profile header: size (big-endian) and the "acsp" signature.
QByteArray profile(int held, quint32 declared, const char* signature = "acsp") {
  // Zero-filled bytes of length held; with 4 or more, the declared size goes big-endian into bytes
  // 0 to 3, so 200 becomes 00 00 00 C8; with 40 or more, the signature fills bytes 36 to 39.
  QByteArray b(held, '\0');
  if (held >= 4) {
    b[0] = char(declared >> 24), b[1] = char(declared >> 16), b[2] = char(declared >> 8),
    b[3] = char(declared);
  }
  // replace inserts the whole C string, so the length stays at held only for four-character
  // signatures, as every row here uses.
  if (held >= 40) b.replace(36, 4, signature);
  return b;
}

// Returns the same bytes for every screen and records each screen number asked for; bytes is
// public so a test can change what the next call returns.
class FixedSource : public MonitorProfileSource {
 public:
  explicit FixedSource(QByteArray b) : bytes(std::move(b)) {}
  QByteArray profileBytes(int screen) override {
    screens << screen;
    return bytes;
  }
  QByteArray bytes;
  QList<int> screens;
};

}  // namespace

class VlImProcTest : public QObject {
  Q_OBJECT
 private slots:
  // The trace log is created once, before any test clears or reads it.
  void initTestCase() { vlTraceCreate(); }

  // The first export missing stops the binding with its text.
  void bindingFailures_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("text");
    QTest::newRow("no library") << QStringLiteral("/nonexistent/lib/libvliaculon10.so")
                                << QStringLiteral("cannot load image processing engine");
    // A bare file name fails just like a missing file.
    QTest::newRow("relative name") << QStringLiteral("libvliaculon10.so")
                                   << QStringLiteral("cannot load image processing engine");
    QTest::newRow("no acCreateKernel")
        << vlStubEngineNoCreateKernelPath() << QStringLiteral("Failed to get acCreateKernel function!");
    QTest::newRow("no acDeblurSharpen")
        << vlStubEngineNoDeblurPath() << QStringLiteral("Failed to get acDeblurSharpen function!");
    // Without acBlurEstimate and without PSImageICC2QImage: the first one.
    QTest::newRow("no acBlurEstimate")
        << vlStubEngineNoEstimatePath() << QStringLiteral("Failed to get acBlurEstimate function!");
    QTest::newRow("no PSImageICC2QImage")
        << vlStubEngineNoDisplayPath() << QStringLiteral("Failed to get PSImage2QImage function!");
  }
  // A constructor that returns leaves raised empty and fails the comparison. The trace holding
  // only the begin line shows that each failure stops before the end line.
  void bindingFailures() {
    QFETCH(QString, path);
    QFETCH(QString, text);
    vlTraceLog()->buffer().clear();
    QString raised;
    try {
      VlImProc binding(path);
    } catch (const EditorAbort& e) {
      raised = QString::fromUtf8(e.what());
    }
    QCOMPARE(raised, text);
    QCOMPARE(vlTraceLog()->data(), QByteArray("VQ-VlImProc() - load library - begin\n"));
  }

  void binds() {
    vlTraceLog()->buffer().clear();
    VlImProc binding(vlStubEnginePath());
    // When loading succeeds, all four exported functions are resolved.
    QVERIFY(binding.acCreateKernel && binding.acDeblurSharpen && binding.acBlurEstimate &&
            binding.PSImageICC2QImage);
    QCOMPARE(vlTraceLog()->data(), QByteArray("VQ-VlImProc() - load library - begin\n"
                                              "VQ-VlImProc() - load library - end\n"));
    // A fresh binding has no source or monitor profile: null pointers and sizes adding to 0.
    const IccProfiles none = binding.profiles();
    QVERIFY(!none.srcProfile && !none.dstProfile);
    QCOMPARE(none.srcProfileSize + none.dstProfileSize, 0);
    // Offscreen there is no X11 connection: the null source.
    QVERIFY(dynamic_cast<NullMonitorProfileSource*>(binding.monitorProfileSource()));
  }

  // The default path is the lib/ folder beside the program's bin/ folder.
  void defaultPath() {
    QCOMPARE(VlImProc::defaultLibraryPath(),
             QCoreApplication::applicationDirPath() + QStringLiteral("/../lib/libvliaculon10.so"));
  }

  // The rows fix the rules: at least 132 bytes, a declared size no larger than the bytes held
  // (smaller is accepted), and exactly "acsp" in bytes 36 to 39, case included. 131 bytes fails
  // even with a matching size.
  void headerCheck_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::newRow("132 bytes, size 132") << profile(132, 132) << true;
    QTest::newRow("200 bytes, size 200") << profile(200, 200) << true;
    QTest::newRow("200 bytes, size 150") << profile(200, 150) << true;
    QTest::newRow("131 bytes") << profile(131, 131) << false;
    QTest::newRow("size beyond the bytes") << profile(200, 201) << false;
    QTest::newRow("size 0xFFFFFFFF") << profile(200, 0xFFFFFFFFu) << false;
    QTest::newRow("device-model signature") << profile(200, 200, "pmdc") << false;
    QTest::newRow("lower-case signature") << profile(200, 200, "ACSP") << false;
    QTest::newRow("empty") << QByteArray() << false;
  }
  void headerCheck() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    QCOMPARE(vlIccHeaderValid(bytes), valid);
  }

  // getMonitorProfile stores checked bytes, else none with a trace line, and
  // frees what it replaces.
  void refresh() {
    VlImProc binding(vlStubEnginePath());
    auto owned = std::make_unique<FixedSource>(profile(200, 200));
    // The raw pointer kept after ownership moves into the binding lets the test change the bytes
    // between calls.
    FixedSource* source = owned.get();
    binding.setMonitorProfileSource(std::move(owned));
    QWidget window;
    getMonitorProfile(&binding, &window);
    QCOMPARE(binding.monitorProfileSize(), 200);
    // One query, for screen 0.
    QCOMPARE(source->screens, QList<int>{0});
    QCOMPARE(binding.profiles().dstProfileSize, 200);

    vlTraceLog()->buffer().clear();
    source->bytes = profile(200, 200, "xxxx");
    getMonitorProfile(&binding, &window);
    QCOMPARE(binding.monitorProfileSize(), 0);
    QVERIFY(binding.profiles().dstProfile == nullptr);
    // The trace line gives the size of the refused bytes, 200.
    QCOMPARE(vlTraceLog()->data(), QByteArray("VQ-getMonitorProfile(), bad profile header - 200\n"));

    source->bytes.clear();
    // Empty bytes with no window also leave the size at 0.
    getMonitorProfile(&binding, nullptr);
    QCOMPARE(binding.monitorProfileSize(), 0);
  }

  // The X11 source outside X11 (offscreen) has nothing and does not crash.
  void x11SourceOffscreen() {
    // Offscreen, the X11 source returns nothing for screen 0 or 3, and the factory picks the null
    // source instead.
    X11MonitorProfileSource source;
    QVERIFY(source.profileBytes(0).isEmpty());
    QVERIFY(source.profileBytes(3).isEmpty());
    QVERIFY(dynamic_cast<NullMonitorProfileSource*>(vlMakeMonitorProfileSource().get()));
  }

  void sourceProfile() {
    VlImProc binding(vlStubEnginePath());
    QByteArray doc(64, 'x');
    binding.setSourceProfile(doc.data(), 64);
    // profiles() hands back doc's own address, not another buffer with its 64 bytes.
    QCOMPARE(binding.profiles().srcProfile, static_cast<void*>(doc.data()));
    QCOMPARE(binding.profiles().srcProfileSize, 64);
    binding.setSourceProfile(doc.data(), 0);  // size 0: none
    QVERIFY(binding.profiles().srcProfile == nullptr);
    QCOMPARE(binding.profiles().srcProfileSize, 0);
  }
};

// QTEST_MAIN supplies main() and runs the slots of VlImProcTest.
QTEST_MAIN(VlImProcTest)
#include "vlimproc_test.moc"
