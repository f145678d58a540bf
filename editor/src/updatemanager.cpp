/*
 * Checks a server for a newer version and, when the user agrees, streams the installer into a
 * temporary file and offers to save it; nothing downloaded is run. check() applies a once-a-day
 * gate to automatic checks, and send() asks checkManager, whose finished signal reaches
 * autoUpd_Parse. That reads the version, link and notes elements and calls startDownload.
 * downloadManager's reply feeds storeChunk and checkAnnouncedSize, and its end reaches
 * autoUpd_downloadFinished, which reports or saves before endDownload frees reply and file.
 * downloadStarted, downloadReply, downloadFile, downloadFailure and progressDialog are the shared
 * download state. seams() holds the process-wide base address and size cap.
 */
#include "updatemanager.h"

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QDomDocument>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPixmap>
#include <QProgressDialog>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QSettings>
#include <QTemporaryFile>
#include <QTimer>
#include <QVersionNumber>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "dialogseam.h"
#include "enginebusy.h"
#include "vlweb.h"
#include "windowhooks.h"

namespace {

const char* const kIcon = ":/resources/myApp_icon.png";
const char* const kDescriptionPath = "/updates/vemoraculon_win.txt";
const char* const kRefusedProperty = "vlRefused";
// How often a reply that waits for the engine looks again.
constexpr int kBusyRetryMs = 100;

// Process-wide settings shared by every manager: the default base comes from vlMakerUrl with an
// empty path, loopback http is off, and the cap is 512 * 1024 * 1024 = 536870912 bytes.
struct Seams {
  QUrl base = vlMakerUrl(QString());
  bool loopbackHttp = false;
  qint64 maxBytes = qint64(512) * 1024 * 1024;
};

Seams& seams() {
  static Seams s;
  return s;
}

// A modal box without parent with the application picture. Every text is
// shown as plain text: parts of it come from the server.
void prepareBox(QMessageBox& box, const QString& text, const QString& info,
                const QString& detail = QString()) {
  box.setIconPixmap(QPixmap(QString::fromLatin1(kIcon)));
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  box.setInformativeText(info);
  if (!detail.isEmpty()) box.setDetailedText(detail);
  // setTextFormat covers the main text only. The informative label is therefore looked up by its
  // object name and, when that child exists, set to plain text as well.
  if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
    label->setTextFormat(Qt::PlainText);
}

int showBox(const QString& text, const QString& info) {
  QMessageBox box;
  prepareBox(box, text, info);
  box.setStandardButtons(QMessageBox::Ok);
  return vlExecMessageBox(box);
}

// A redirect refused in guardRedirects leaves its reason in the property; that text then takes
// precedence over the generic error that the abort produced.
QString replyError(QNetworkReply* reply) {
  const QVariant refused = reply->property(kRefusedProperty);
  return refused.isValid() ? refused.toString() : reply->errorString();
}

}  // namespace

VlUpdateManager::VlUpdateManager(VlWindowHooks* mainWindow, QWidget* window)
    : QObject(nullptr), currentVersion(QStringLiteral("1.0.0")), hooks(mainWindow), windowWidget(window) {
  // Without an explicit window, mainWindow is used when it is a QWidget; otherwise the cast gives
  // null and window() returns null.
  if (!windowWidget) windowWidget = dynamic_cast<QWidget*>(mainWindow);
  // Two managers so that check replies and download replies reach different slots through
  // finished.
  checkManager = new QNetworkAccessManager(this);
  downloadManager = new QNetworkAccessManager(this);
  connect(checkManager, &QNetworkAccessManager::finished, this, &VlUpdateManager::autoUpd_Parse);
  connect(downloadManager, &QNetworkAccessManager::finished, this,
          &VlUpdateManager::autoUpd_downloadFinished);
}

VlUpdateManager::~VlUpdateManager() {
  // No message while the editor goes away: the download counts as stopped
  // before its reply is aborted.
  downloadStarted = false;
  if (downloadReply) {
    // Cuts the reply's own signals to this object before aborting it.
    downloadReply->disconnect(this);
    downloadReply->abort();
    delete downloadReply;
    downloadReply = nullptr;
  }
  delete progressDialog.data();
}

void VlUpdateManager::setBaseUrl(const QUrl& base) {
  seams().base = base;
  seams().loopbackHttp = base.scheme() == QLatin1String("http") && base.host() == QLatin1String("127.0.0.1");
}

QUrl VlUpdateManager::baseUrl() { return seams().base; }

void VlUpdateManager::setMaxDownloadBytes(qint64 bytes) { seams().maxBytes = bytes; }

qint64 VlUpdateManager::maxDownloadBytes() { return seams().maxBytes; }

bool VlUpdateManager::addressAllowed(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  if (url.scheme() == QLatin1String("https")) return true;
  return seams().loopbackHttp && url.scheme() == QLatin1String("http") &&
         url.host() == QLatin1String("127.0.0.1");
}

// Keeps the last path segment: "/files/setup.exe" gives "setup.exe". An empty last segment
// ("/files/"), a leading dot, "..", a backslash or a control character gives "download" instead.
QString VlUpdateManager::safeFileName(const QUrl& url) {
  const QString path = url.path();
  const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  const bool unsafe = name.isEmpty() || name.contains(QLatin1String("..")) ||
                      name.contains(QLatin1Char('\\')) || name.startsWith(QLatin1Char('.')) ||
                      std::any_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20; });
  return unsafe ? QStringLiteral("download") : name;
}

QWidget* VlUpdateManager::window() const { return windowWidget.data(); }

void VlUpdateManager::timerEvent(QTimerEvent*) {}

void VlUpdateManager::check(bool automatic) {
  // Remembered for autoUpd_Parse: only manual checks report failures and "not available".
  manual = !automatic;
  if (automatic) {
    QSettings settings;
    // Unset counts as off here, although the preferences dialog shows it on.
    if (!settings.value(QStringLiteral("ENABLE_AUTOUPD")).toBool()) return;
    const QDate last = QDate::fromString(
        settings.value(QStringLiteral("LAST_AUTOUPD"), QStringLiteral("20100101")).toString(),
        QStringLiteral("yyyyMMdd"));
    const QDate today = QDate::currentDate();
    // Already checked today, or the stored day is later than today: no request. An unparsable
    // stored value gives an invalid date and lets the check run.
    if (last.isValid() && last >= today) return;
    // Stored before the answer comes: a failed check is not repeated today.
    settings.setValue(QStringLiteral("LAST_AUTOUPD"), today.toString(QStringLiteral("yyyyMMdd")));
    send();
    return;
  }
  // Only manual checks are refused here; an automatic check that finds an update is tested again
  // in autoUpd_Parse before downloading.
  if (downloadStarted) {
    showBox(QStringLiteral("Download already started"),
            tr("Download of the update is already started and is not finished yet.\n"));
    return;
  }
  // The progress display goes up before the request leaves, so that a
  // quick answer cannot end it before it is shown.
  if (hooks) {
    hooks->setProgressText(tr("Checking for updates ..."));
    hooks->showProgress(10, 100);
  }
  send();
}

void VlUpdateManager::send() {
  QUrl url = seams().base;
  // Replaces any path of the base and keeps its scheme, host and port.
  url.setPath(QString::fromLatin1(kDescriptionPath));
  QNetworkRequest request(url);
  // With this policy Qt holds each redirect until redirectAllowed() is emitted; guardRedirects
  // makes that choice.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  if (!addressAllowed(url)) {
    // Never sent; reported as a failed check through the usual road.
    const bool wasManual = manual;
    // Ends the progress display even for an automatic check, which never started one.
    if (hooks) hooks->showProgress(100, 100);
    if (wasManual)
      showBox(QStringLiteral("Check For Update failed"),
              tr("%1. \n").arg(
                  QStringLiteral("Refused the address %1: only https is allowed").arg(url.toString())));
    return;
  }
  QNetworkReply* reply = checkManager->get(request);
  guardRedirects(reply);
}

void VlUpdateManager::guardRedirects(QNetworkReply* reply) {
  // Emitting redirectAllowed lets the redirect go on. Otherwise the reason is stored and the reply
  // aborted, so it finishes with an error and replyError shows that reason.
  connect(reply, &QNetworkReply::redirected, this, [reply](const QUrl& target) {
    if (addressAllowed(target)) {
      emit reply->redirectAllowed();
      return;
    }
    reply->setProperty(
        kRefusedProperty,
        QStringLiteral("Refused the redirect to %1: only https is allowed").arg(target.toString()));
    reply->abort();
  });
}

// While the engine is busy, calls the same slot again with the same reply after 100 ms, and keeps
// doing so until the engine is free. Returns true so the caller stops for now. The QPointer skips
// the retry when the reply was deleted meanwhile.
bool VlUpdateManager::deferWhileBusy(void (VlUpdateManager::*slot)(QNetworkReply*), QNetworkReply* reply) {
  if (!vlEngineBusy()) return false;
  QPointer<QNetworkReply> guarded(reply);
  QTimer::singleShot(kBusyRetryMs, this, [this, slot, guarded] {
    if (guarded) (this->*slot)(guarded.data());
  });
  return true;
}

void VlUpdateManager::autoUpd_Parse(QNetworkReply* updXml) {
  if (deferWhileBusy(&VlUpdateManager::autoUpd_Parse, updXml)) return;
  // Comes after the deferral, so a reply waiting for a retry stays alive.
  updXml->deleteLater();
  if (hooks) hooks->showProgress(100, 100);

  if (updXml->error() != QNetworkReply::NoError) {
    if (manual) showBox(QStringLiteral("Check For Update failed"), tr("%1. \n").arg(replyError(updXml)));
    return;
  }
  QDomDocument doc;
  if (!doc.setContent(updXml->readAll())) {
    if (manual)
      showBox(QStringLiteral("Check For Update failed"),
              tr("The software has encountered an internal error with checking for updates. \n"));
    return;
  }
  const QDomElement root = doc.documentElement();
  productTitle = root.tagName();
  // Only for messages: "VemorAculon" becomes "Vemor Aculon". The check below still uses the raw
  // tag name.
  productTitle.replace(QStringLiteral("Vemor"), QStringLiteral("Vemor "));
  if (root.tagName() != QLatin1String("VemorAculon")) {
    std::cerr << productTitle.toStdString() << " is Not a "
              << "VemorAculon"
              << "update file, " << std::endl;
    return;
  }
  // Expects the root's first child to be version, then link with a win_setup attribute, then
  // notes. A missing version ends silently, even for a manual check. A missing link leaves
  // installerUrl empty, which startDownload then refuses.
  const QDomNode versionNode = root.firstChild();
  if (!versionNode.isElement() || versionNode.nodeName() != QLatin1String("version")) return;
  latestVersion = versionNode.toElement().text();
  // Compares number by number, so "1.0.10" is newer than "1.0.9".
  if (QVersionNumber::fromString(latestVersion) <= QVersionNumber::fromString(currentVersion)) {
    if (manual)
      showBox(QStringLiteral("Updates Not Available"),
              tr("You are running the latest version of the software. \n"));
    return;
  }
  installerUrl.clear();
  QString notes;
  const QDomNode linkNode = versionNode.nextSibling();
  if (linkNode.isElement() && linkNode.nodeName() == QLatin1String("link")) {
    installerUrl = linkNode.toElement().attribute(QStringLiteral("win_setup"));
    const QDomNode notesNode = linkNode.nextSibling();
    if (notesNode.isElement() && notesNode.nodeName() == QLatin1String("notes"))
      notes = notesNode.toElement().text();
  }

  QMessageBox ask;
  prepareBox(ask, QStringLiteral("Updates available."),
             tr("Do you want to download version V%1 now?").arg(latestVersion), notes);
  ask.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
  ask.setDefaultButton(QMessageBox::Yes);
  if (vlExecMessageBox(ask) != QMessageBox::Yes) return;
  // Checked again after the question, as an automatic check can arrive here while a download runs.
  if (downloadStarted) {
    showBox(QStringLiteral("Download already started"),
            tr("Download of the update is already started and is not finished yet.\n"));
    return;
  }
  startDownload();
}

void VlUpdateManager::startDownload() {
  const QUrl url(installerUrl);
  if (!addressAllowed(url)) {
    showBox(
        QStringLiteral("Download Failed"),
        tr("Download of the update has encountered a problem. \nPlease refer to the error message below for "
           "possible cause. \n%1")
            .arg(QStringLiteral("Refused the address %1: only https is allowed").arg(installerUrl)));
    return;
  }
  // A unique file in the temporary folder. It is owned by downloadFile until endDownload resets
  // it, and QTemporaryFile removes it when it is destroyed.
  auto file =
      std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/vemoraculon-download-XXXXXX"));
  if (!file->open()) {
    showBox(
        QStringLiteral("Download Failed"),
        tr("Download of the update has encountered a problem. \nPlease refer to the error message below for "
           "possible cause. \n%1")
            .arg(file->errorString()));
    return;
  }
  downloadFile = std::move(file);
  downloadFailure.clear();

  // Any earlier progress window is replaced.
  delete progressDialog.data();
  progressDialog = new QProgressDialog;
  progressDialog->setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowMinimizeButtonHint |
                                 Qt::WindowTitleHint);
  progressDialog->setWindowTitle(tr("Download In Progress"));
  progressDialog->setLabelText(tr("Downloading %1 ...").arg(QFileInfo(url.path()).fileName()));
  progressDialog->setWindowIcon(QIcon(QStringLiteral(":resources/myApp_icon.png")));
  progressDialog->setWindowOpacity(0.66667);
  progressDialog->setRange(0, 100);
  progressDialog->setFixedSize(400, 80);
  progressDialog->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  QScreen* screen = window() ? window()->screen() : QGuiApplication::primaryScreen();
  if (screen) {
    const QRect area = screen->availableGeometry();
    // Places the window at the bottom left of the available area; 80 is its fixed height.
    progressDialog->move(area.left(), area.bottom() - 80);
  }
  connect(progressDialog.data(), &QProgressDialog::canceled, this, &VlUpdateManager::autoUpd_cancelled);
  // Set before the request leaves: it blocks a second download and decides whether failures are
  // reported.
  downloadStarted = true;

  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  downloadReply = downloadManager->get(request);
  guardRedirects(downloadReply);
  connect(downloadReply, &QNetworkReply::downloadProgress, this, &VlUpdateManager::autoUpd_Progress);
  connect(downloadReply, &QNetworkReply::metaDataChanged, this, &VlUpdateManager::checkAnnouncedSize);
  connect(downloadReply, &QNetworkReply::readyRead, this, &VlUpdateManager::storeChunk);
  QTimer::singleShot(0, progressDialog.data(), &QProgressDialog::show);
}

// The download goes to a private temporary file as it arrives, never all
// into memory, and stops once it passes the cap.
void VlUpdateManager::storeChunk() {
  if (!downloadReply || !downloadFile) return;
  const QByteArray chunk = downloadReply->readAll();
  // For example, with a cap of 100, 90 bytes stored and a 20-byte chunk, 110 is above 100: the
  // chunk is not written and the reply is aborted with downloadFailure set, which then takes
  // precedence in the message.
  if (downloadFile->size() + chunk.size() > seams().maxBytes) {
    downloadFailure = QStringLiteral("The update is larger than %1 bytes").arg(seams().maxBytes);
    downloadReply->abort();
    return;
  }
  if (downloadFile->write(chunk) != chunk.size()) {
    downloadFailure = downloadFile->errorString();
    downloadReply->abort();
  }
}

// An announced size above the cap ends the download before its body.
void VlUpdateManager::checkAnnouncedSize() {
  if (!downloadReply) return;
  const QVariant length = downloadReply->header(QNetworkRequest::ContentLengthHeader);
  // Without a length header only the per-chunk test in storeChunk applies.
  if (length.isValid() && length.toLongLong() > seams().maxBytes) {
    downloadFailure = QStringLiteral("The update is larger than %1 bytes").arg(seams().maxBytes);
    downloadReply->abort();
  }
}

void VlUpdateManager::autoUpd_Progress(qint64 done, qint64 total) {
  if (!progressDialog) return;
  // For example 250 of 1000 gives 25. An unknown total (-1) or a zero total gives 100, which also
  // avoids dividing by zero.
  const int value = done < total ? int(double(done) / double(total) * 100.0) : 100;
  progressDialog->setValue(value);
}

// Reached from the progress window's Cancel and again from its closing (a
// QProgressDialog that closes emits canceled()): the second call finds
// nothing left to do.
void VlUpdateManager::autoUpd_cancelled() {
  downloadStarted = false;
  // The abort ends the reply with an error; downloadStarted is already false then, so
  // autoUpd_downloadFinished shows no message.
  if (downloadReply && downloadReply->isRunning()) downloadReply->abort();
  if (progressDialog && progressDialog->isVisible()) progressDialog->close();
}

void VlUpdateManager::abortDownload() { autoUpd_cancelled(); }

void VlUpdateManager::endDownload() {
  // Deleted later, because the reply may be the sender of the signal being handled. Resetting the
  // file removes the temporary file.
  if (downloadReply) downloadReply->deleteLater();
  downloadReply = nullptr;
  downloadFile.reset();
}

void VlUpdateManager::autoUpd_downloadFinished(QNetworkReply* reply) {
  // Replies other than the current download are only freed.
  if (reply != downloadReply) {
    reply->deleteLater();
    return;
  }
  if (deferWhileBusy(&VlUpdateManager::autoUpd_downloadFinished, reply)) return;
  if (reply->error() != QNetworkReply::NoError || !downloadFailure.isEmpty()) {
    // A cancel has cleared downloadStarted already: no message then.
    if (downloadStarted) {
      const QString reason = downloadFailure.isEmpty() ? replyError(reply) : downloadFailure;
      showBox(QStringLiteral("Download Failed"), tr("Download of the update has encountered a problem. "
                                                    "\nPlease refer to the error message below for "
                                                    "possible cause. \n%1")
                                                     .arg(reason));
    }
    downloadStarted = false;
    if (reply->isRunning()) reply->abort();
    if (progressDialog) progressDialog->close();
    endDownload();
    return;
  }
  // Stores bytes that arrived after the last readyRead, so the file is complete before the save is
  // offered.
  storeChunk();
  downloadStarted = false;
  if (progressDialog) progressDialog->close();
  downloadFileName = safeFileName(reply->url());

  // Nothing downloaded is run on this system: the file can only be saved.
  QMessageBox done;
  prepareBox(done, QStringLiteral("Download completed"),
             tr("The update %1 is completely downloaded. \nClick Save button to save the file.")
                 .arg(downloadFileName));
  QPushButton* save = done.addButton(tr("Save"), QMessageBox::ActionRole);
  done.addButton(QMessageBox::Cancel);
  done.setDefaultButton(save);
  vlExecMessageBox(done);
  if (done.clickedButton() == save) {
    const QString proposed = QDir::homePath() + QDir::separator() + QStringLiteral("Desktop") +
                             QDir::separator() + downloadFileName;
    saveDownload(vlGetSaveFileName(window(), tr("Save File"), proposed));
  }
  endDownload();
}

// Copies the downloaded file to `path` as a whole or not at all. A cancelled
// file dialog gives an empty name, whose opening fails and is reported.
bool VlUpdateManager::saveDownload(const QString& path) {
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly)) {
    std::fprintf(stderr, "Could not open %s for writing: %s\n", qPrintable(QDir::toNativeSeparators(path)),
                 qPrintable(out.errorString()));
    return false;
  }
  // Goes back to the start, since writing left the position at the end.
  downloadFile->seek(0);
  char buffer[64 * 1024];
  for (;;) {
    const qint64 n = downloadFile->read(buffer, sizeof buffer);
    if (n <= 0) break;
    // A failed write ends the loop; QSaveFile then refuses the commit and the target stays as it
    // was.
    if (out.write(buffer, n) != n) break;
  }
  if (!out.commit()) {
    std::fprintf(stderr, "Could not open %s for writing: %s\n", qPrintable(QDir::toNativeSeparators(path)),
                 qPrintable(out.errorString()));
    return false;
  }
  return true;
}
