// What the main window's tests share: the application identity, the install
// folder in the test's registry, a recorder of message boxes, and a host
// image with its display image.
#pragma once

#include <unistd.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QSettings>
#include <QStringList>
#include <QTest>
#include <QUrl>
#include <memory>
#include <string>
#include <vector>

#include "dialogseam.h"
#include "fakeopener.h"
#include "exchange/registry.h"
#include "exchange/regstore.h"
#include "imagedata.h"
#include "mainwindow.h"
#include "paramsanitizer.h"

// The install folder's key as the window reads it.
inline const char* vlInstallKey() { return "SOFTWARE\\Wow6432Node\\Vemor Labs\\Vemor Aculon\\InstallPath"; }

// Writes `folder` (ending in "/") as the default value of the install key
// into the test's registry (VL_REGISTRY_ROOT), as scripts/install.sh does.
// Returns false when the key cannot be written.
inline bool vlWriteInstallKey(const QString& folder) {
  const int fd = vl::regstore::openKey(vl::RegRoot::LocalMachine, vlInstallKey(), true);
  if (fd < 0) return false;
  const QByteArray text = folder.toUtf8();
  const bool ok = vl::regstore::writeValue(
      fd, "", vl::kRegSz, std::string(text.constData(), size_t(text.size())) + std::string(1, '\0'));
  ::close(fd);
  return ok;
}

// The identity main sets, so that QSettings finds the editor's settings.
inline void vlSetEditorIdentity() {
  QCoreApplication::setOrganizationName(QStringLiteral("VemorLabs"));
  QCoreApplication::setApplicationName(QStringLiteral("vemoraculon"));
}

// Answers every message box with Ok and keeps its title and texts.
struct BoxRecorder {
  QStringList titles;
  QStringList texts;
  QStringList informativeTexts;
  void install() {
    vlSetMessageBoxHook([this](QMessageBox& box) {
      titles << box.windowTitle();
      texts << box.text();
      informativeTexts << box.informativeText();
      return int(QMessageBox::Ok);
    });
  }
  void clear() {
    titles.clear();
    texts.clear();
    informativeTexts.clear();
  }
};

// Runs the current test function again, alone, in a child process of this
// test program, so that a crash or a hang of the case ends the child only.
// Returns true in the child, which then runs the case. In the test itself
// it runs the child with its own settings, data and registry folders under
// `scratch` (so that the child's set-up leaves the test's alone), records a
// failure when the child crashed, failed, or had not ended after deadlineMs
// (it is killed then), and returns false.
inline bool vlRunInChild(const QString& scratch, int deadlineMs) {
  if (qEnvironmentVariableIntValue("VL_TEST_CHILD") == 1) return true;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("VL_TEST_CHILD"), QStringLiteral("1"));
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "VL_REGISTRY_ROOT"}) {
    const QString folder = scratch + QLatin1Char('/') + QLatin1String(name);
    QDir().mkpath(folder);
    env.insert(QLatin1String(name), folder);
  }
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // Without the framework's crash handler a crash ends the child at once.
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("-nocrashhandler"), QLatin1String(QTest::currentTestFunction())});
  const bool ended = child.waitForFinished(deadlineMs);
  if (!ended) {
    child.kill();
    child.waitForFinished(5000);
  }
  const QByteArray output = child.readAll();
  const bool passed = ended && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
  if (!passed) {
    const QByteArray verdict = !ended ? "the case had not ended after its deadline"
                               : child.exitStatus() != QProcess::NormalExit
                                   ? "the case crashed"
                                   : "the case failed";
    QTest::qFail((verdict + ":\n" + output).constData(), __FILE__, __LINE__);
  }
  return false;
}

// The document openers a window has started and not yet dropped. The window
// drops (deletes) an opener once it has handled its exit, so the opener's
// verdict is in when all of them are gone. Take them right after the command,
// before events run.
inline QList<QPointer<QProcess>> vlOpenersOf(const QObject& window) {
  QList<QPointer<QProcess>> openers;
  for (QProcess* p : window.findChildren<QProcess*>()) openers.append(p);
  return openers;
}

// Waits until every one of `openers` is gone: true once they are, false
// when one is left after timeoutMs.
inline bool vlWaitForOpeners(const QList<QPointer<QProcess>>& openers, int timeoutMs) {
  return QTest::qWaitFor(
      [&] {
        for (const QPointer<QProcess>& p : openers)
          if (p) return false;
        return true;
      },
      timeoutMs);
}

// An 8-bit host image (psType 1) with a gradient and its ARGB32 display
// image, as main prepares them. Both outlive the window built over them.
struct TestImage {
  int width;
  int height;
  int rowBytes;
  std::vector<uchar> host;
  QImage display;

  TestImage(int w, int h) : width(w), height(h), rowBytes(w * 3 + 4) {
    host.assign(size_t(rowBytes) * size_t(h + 1), 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uchar* p = host.data() + size_t(y) * rowBytes + size_t(x) * 3;
        p[0] = uchar(x * 255 / w), p[1] = uchar(y * 255 / h), p[2] = uchar(128);
      }
    makeDisplay();
  }
  // A photograph (any format QImage reads) as the host image.
  explicit TestImage(const QImage& photo) : TestImage(photo.width(), photo.height()) {
    const QImage rgb = photo.convertToFormat(QImage::Format_RGB888);
    for (int y = 0; y < height; ++y)
      std::copy(rgb.constScanLine(y), rgb.constScanLine(y) + width * 3, host.data() + size_t(y) * rowBytes);
    makeDisplay();
  }
  void makeDisplay() {
    display = QImage(width, height, QImage::Format_ARGB32);
    rgb8ToQImage(width, height, host.data(), rowBytes, display.bits(), int(display.bytesPerLine()));
  }
  std::unique_ptr<MyMainWindow> window(const piParam& start = vlDefaultParams()) {
    return std::make_unique<MyMainWindow>(width, height, display.bits(), int(display.bytesPerLine()),
                                          host.data(), rowBytes, 1, &start);
  }
};

inline piParam vlParams(int dbt, double drd, double ddr = 0.0, double dlm = 0.2, double psp = 0.0,
                        double prd = 0.8, double pdt = 0.0) {
  piParam p = vlDefaultParams();
  p.DBT = dbt, p.DRD = drd, p.DDR = ddr, p.DLM = dlm, p.PSP = psp, p.PRD = prd, p.PDT = pdt;
  return p;
}

// The texts of a menu's entries, "-" for a separator.
inline QStringList vlMenuTexts(const QWidget* menu) {
  QStringList texts;
  for (const QAction* action : menu->actions())
    texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
  return texts;
}

// The texts of `root`'s visible widgets that do not fit their widget at its
// present size, as "<object name> <class>: <text>". Buttons, check boxes,
// labels and boxes are measured by what their style asks for the text
// (push buttons by the text and icon, since the application style asks at
// least 75 pixels for any text push button); the slider fields by their
// text in their font.
inline QStringList vlClippedTexts(QWidget* root) {
  QStringList clipped;
  auto report = [&clipped](const QWidget* w, const QString& text) {
    clipped << QStringLiteral("%1 %2: %3 (%4 px wide)")
                   .arg(w->objectName(), QLatin1String(w->metaObject()->className()), text)
                   .arg(w->width());
  };
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root) || w->width() <= 0) continue;
    if (auto* push = qobject_cast<QPushButton*>(w)) {
      if (push->text().isEmpty()) continue;
      const int icon = push->icon().isNull() ? 0 : push->iconSize().width() + 4;
      if (push->fontMetrics().horizontalAdvance(push->text()) + icon + 8 > push->width()) report(w, push->text());
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      if (!button->text().isEmpty() && button->sizeHint().width() > button->width()) report(w, button->text());
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
      if (!label->text().isEmpty() && !label->wordWrap() && label->sizeHint().width() > label->width())
        report(w, label->text());
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      if (combo->sizeHint().width() > combo->width()) report(w, combo->currentText());
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      if (!edit->text().isEmpty() && edit->fontMetrics().horizontalAdvance(edit->text()) + 4 > edit->width())
        report(w, edit->text());
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
      if (!group->title().isEmpty() && group->minimumSizeHint().width() > group->width())
        report(w, group->title());
    }
  }
  return clipped;
}

