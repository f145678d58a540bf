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
}  // namespace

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
  vlOpenWithDesktop(url.toString(QUrl::FullyEncoded), this, [url] { showFailure(url); });
}
