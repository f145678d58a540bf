// VLApp: Space switching with auto-repeat, only in the active main window,
// tool-tip swallowing, and the failure raised from a slot that ends the event
// loop with -1.
#include "vlapp.h"

#include <QLineEdit>
#include <QSettings>
#include <QTimer>
#include <QtTest>
#include <stdexcept>

#include "editorabort.h"

namespace {

// Counts the events a widget receives (after VLApp::notify let them pass).
class Counter : public QObject {
 public:
  int spaceKeys = 0, toolTips = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if ((e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) &&
        static_cast<QKeyEvent*>(e)->key() == Qt::Key_Space)
      ++spaceKeys;
    if (e->type() == QEvent::ToolTip) ++toolTips;
    return false;
  }
};

VLApp* app() { return static_cast<VLApp*>(QCoreApplication::instance()); }

}  // namespace

class VLAppTest : public QObject {
  Q_OBJECT

  QLineEdit* window = nullptr;
  Counter counter;
  bool switchOn = true;
  QStringList calls;

  void sendKey(QEvent::Type type, bool autoRepeat, QWidget* receiver = nullptr) {
    QKeyEvent e(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), autoRepeat);
    QCoreApplication::sendEvent(receiver ? receiver : window, &e);
  }

  static bool activate(QWidget* w) {
    w->show();
    w->activateWindow();
    return QTest::qWaitForWindowActive(w);
  }

 private slots:
  void init() {
    QSettings().clear();
    window = new QLineEdit;
    window->installEventFilter(&counter);
    counter.spaceKeys = counter.toolTips = 0;
    calls.clear();
    switchOn = true;
    app()->setMainWindow(window, {[this] { return switchOn; },
                                  [this](bool pressed) { calls << (pressed ? "original" : "preview"); }});
    app()->clearAbort();
    QVERIFY(activate(window));
  }
  void cleanup() {
    app()->setMainWindow(nullptr, {});
    delete window;
  }

  void spaceSwitching_data() {
    QTest::addColumn<bool>("switchOn");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("delivered");
    // Press, two auto-repeated release/press pairs, release.
    QTest::newRow("switch on") << true << QStringList{"original", "preview"} << 0;
    // The save-preset dialog is open: Space is typed as usual.
    QTest::newRow("switch off") << false << QStringList{} << 6;
  }
  void spaceSwitching() {
    QFETCH(bool, switchOn);
    QFETCH(QStringList, expected);
    QFETCH(int, delivered);
    this->switchOn = switchOn;
    sendKey(QEvent::KeyPress, false);
    for (int i = 0; i < 2; ++i) {
      sendKey(QEvent::KeyRelease, true);
      sendKey(QEvent::KeyPress, true);
    }
    sendKey(QEvent::KeyRelease, false);
    QCOMPARE(calls, expected);
    QCOMPARE(counter.spaceKeys, delivered);
  }

  // A file dialog (Qt's own widgets on Linux) is the active window: Space
  // is typed there and the preview stays; the main window's switch is on.
  void spaceIsTypedInOtherWindows() {
    QLineEdit fileName;
    Counter other;
    fileName.installEventFilter(&other);
    QVERIFY(activate(&fileName));
    sendKey(QEvent::KeyPress, false, &fileName);
    sendKey(QEvent::KeyRelease, false, &fileName);
    QVERIFY(calls.isEmpty());
    QCOMPARE(other.spaceKeys, 2);
    QCOMPARE(fileName.text(), QStringLiteral(" "));

    // Back in the main window, Space switches again.
    QVERIFY(activate(window));
    sendKey(QEvent::KeyPress, false);
    sendKey(QEvent::KeyRelease, false);
    QCOMPARE(calls, (QStringList{"original", "preview"}));
  }

  // A switch that began in the main window ends with the release, even when
  // another window became active meanwhile.
  void releaseEndsTheSwitchAnywhere() {
    sendKey(QEvent::KeyPress, false);
    QLineEdit box;
    QVERIFY(activate(&box));
    sendKey(QEvent::KeyRelease, false, &box);
    QCOMPARE(calls, (QStringList{"original", "preview"}));
    QCOMPARE(box.text(), QString());
  }

  void noWindowNoSwitch() {
    app()->setMainWindow(nullptr, {});
    sendKey(QEvent::KeyPress, false);
    QVERIFY(calls.isEmpty());
    QCOMPARE(counter.spaceKeys, 1);
  }

  void toolTips_data() {
    QTest::addColumn<QVariant>("setting");
    QTest::addColumn<int>("delivered");
    QTest::newRow("never stored") << QVariant() << 1;
    QTest::newRow("on") << QVariant(1) << 1;
    QTest::newRow("off") << QVariant(0) << 0;
  }
  void toolTips() {
    QFETCH(QVariant, setting);
    QFETCH(int, delivered);
    if (setting.isValid()) QSettings().setValue(QStringLiteral("ENABLE_TOOLTIP"), setting);
    QHelpEvent e(QEvent::ToolTip, QPoint(1, 1), QPoint(1, 1));
    QCoreApplication::sendEvent(window, &e);
    QCOMPARE(counter.toolTips, delivered);
  }

  void failureInASlotEndsTheLoop_data() {
    QTest::addColumn<int>("kind");  // 0 EditorAbort, 1 C string, 2 other
    QTest::addColumn<QString>("text");
    QTest::newRow("EditorAbort") << 0 << "preview failed";
    QTest::newRow("C string") << 1 << "ph error";
    QTest::newRow("other exception") << 2 << "";
  }
  void failureInASlotEndsTheLoop() {
    QFETCH(int, kind);
    QFETCH(QString, text);
    const std::string t = text.toStdString();
    QTimer::singleShot(0, window, [kind, t] {
      if (kind == 0) throw EditorAbort(t);
      if (kind == 1) throw "ph error";
      throw std::runtime_error("not ours");
    });
    // A second failure on the way out does not replace the first.
    QTimer::singleShot(0, window, [] { throw EditorAbort("second"); });
    QCOMPARE(app()->exec(), -1);
    QCOMPARE(app()->abortKind(), kind == 2 ? VLApp::Abort::Unknown : VLApp::Abort::Text);
    QCOMPARE(QString::fromUtf8(app()->abortText()), text);
    bool caughtText = false, caughtOther = false;
    try {
      app()->rethrowAbort();
    } catch (const char* s) {
      caughtText = QString::fromUtf8(s) == text;
    } catch (...) {
      caughtOther = true;
    }
    QCOMPARE(caughtText, kind != 2);
    QCOMPARE(caughtOther, kind == 2);
  }
};

int main(int argc, char** argv) {
  VLApp app(argc, argv);
  app.setOrganizationName(QStringLiteral("VemorLabs"));
  app.setApplicationName(QStringLiteral("vemoraculon"));
  VLAppTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "vlapp_test.moc"
