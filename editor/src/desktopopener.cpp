#include "desktopopener.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPixmap>
#include <QProcess>
#include <QUrl>
#include <memory>

#include "dialogseam.h"
#include "tracelog.h"

void vlOpenWithDesktop(const QString& target, QObject* owner, const std::function<void()>& failed) {
  auto* opener = new QProcess(owner);
  opener->setProgram(QStringLiteral("xdg-open"));
  opener->setArguments({target});
  opener->setStandardOutputFile(QProcess::nullDevice());
  opener->setStandardErrorFile(QProcess::nullDevice());
  auto started = std::make_shared<QElapsedTimer>();
  QObject::connect(opener, &QProcess::errorOccurred, owner, [opener, failed](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    opener->deleteLater();
    failed();
  });
  QObject::connect(opener, &QProcess::finished, owner,
                   [opener, failed, started](int exitCode, QProcess::ExitStatus status) {
                     opener->deleteLater();
                     constexpr qint64 kVerdictMs = 20000;
                     if ((status != QProcess::NormalExit || exitCode != 0) && started->elapsed() < kVerdictMs)
                       failed();
                   });
  started->start();
  opener->start();
}

namespace {
// The opener install() registered last.
VlLinkOpener* g_linkOpener = nullptr;
const char* const kLinkSchemes[] = {"http", "https"};
// Set while vlOpenUrlBeforeExit hands an address to the handler; the handler
// sets startFailed when the detached opener could not start.
struct BeforeExit {
  bool active = false;
  bool startFailed = false;
} g_beforeExit;

// Starts xdg-open on `target` as a process of its own, not a child that ends
// with the editor. False when it cannot start.
bool startDetachedOpener(const QString& target) {
  QProcess opener;
  opener.setProgram(QStringLiteral("xdg-open"));
  opener.setArguments({target});
  opener.setStandardOutputFile(QProcess::nullDevice());
  opener.setStandardErrorFile(QProcess::nullDevice());
  return opener.startDetached();
}
}  // namespace

void vlOpenUrlBeforeExit(const QUrl& url) {
  g_beforeExit = {true, false};
  QDesktopServices::openUrl(url);
  const bool failed = g_beforeExit.startFailed;
  g_beforeExit = {};
  // Shown here, not in the handler: QDesktopServices holds its handler lock
  // while the handler runs.
  if (failed) VlLinkOpener::showFailure(url);
}

void VlLinkOpener::install() {
  auto* opener = new VlLinkOpener(QCoreApplication::instance());
  for (const char* scheme : kLinkSchemes)
    QDesktopServices::setUrlHandler(QLatin1String(scheme), opener, "open");
  g_linkOpener = opener;
}

VlLinkOpener::~VlLinkOpener() {
  // A handler must be unset before it is destroyed.
  if (g_linkOpener != this) return;
  for (const char* scheme : kLinkSchemes) QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
  g_linkOpener = nullptr;
}

void VlLinkOpener::showFailure(const QUrl& url) {
  vlTrace(QStringLiteral("VQ-LinkOpener::open()"), QStringLiteral("cannot open ") + url.toString());
  QMessageBox box(QMessageBox::Information, QStringLiteral("VemorAculon"),
                  QObject::tr("Cannot open the web page."), QMessageBox::Ok);
  box.setIconPixmap(QPixmap(QStringLiteral(":/resources/myApp_icon.png")));
  box.setTextFormat(Qt::PlainText);
  box.setInformativeText(
      QObject::tr("No web browser on this computer could show it. The address is\n%1").arg(url.toString()));
  vlExecMessageBox(box);
}

void VlLinkOpener::open(const QUrl& url) {
  const QString target = url.toString(QUrl::FullyEncoded);
  if (g_beforeExit.active) {
    // The editor ends next: an opener owned by it would be killed with it.
    if (!startDetachedOpener(target)) g_beforeExit.startFailed = true;
    return;
  }
  vlOpenWithDesktop(target, this, [url] { showFailure(url); });
}
