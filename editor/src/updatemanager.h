// The update check: asks the maker's web site whether a newer version
// exists, offers it, downloads it with a progress window and saves it where
// the user chooses.
//
// The update description "/updates/vemoraculon_win.txt" is
//   <VemorAculon><version>1.0.1</version><link win_setup="https://..."/>
//   <notes>...</notes></VemorAculon>
// and is read only in that order, as consecutive siblings.
//
// On Linux nothing downloaded is ever executed: the completed download can
// only be saved. Every address (the description, the download and every
// redirect) must be https; plain http is accepted only for 127.0.0.1 after a
// test has pointed the base address there. The download streams into a
// private temporary file, is capped in size and is written to the chosen
// path through QSaveFile under a safe base name. Versions compare as
// QVersionNumber. Texts from the server are shown as plain text. No box opens
// while the engine runs (vlEngineBusy): the reply waits until it is idle.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QProgressDialog;
class QTemporaryFile;
class QWidget;
class VlWindowHooks;

class VlUpdateManager : public QObject {
  Q_OBJECT

 public:
  // mainWindow: the progress display used while checking; window: parent of
  // the file dialog and the screen the progress window goes to (when null,
  // mainWindow is used if it is a widget, else the primary screen).
  explicit VlUpdateManager(VlWindowHooks* mainWindow, QWidget* window = nullptr);
  ~VlUpdateManager() override;

  // Starts a check: automatic (at most once a day, only when ENABLE_AUTOUPD
  // is set, silent on failure) or asked for by the user.
  void check(bool automatic);

  // True from the start of a download until it ends, fails or is cancelled.
  bool isDownloading() const { return downloadStarted; }
  // Stops a running download without any message: marks it stopped, aborts
  // its reply and closes the progress window (the main window's
  // confirmAbortDownload). Harmless when nothing runs.
  void abortDownload();

  // Test seams. The site's base address (scheme and host; default the
  // maker's https domain). Pointing it at http://127.0.0.1:<port> allows
  // plain http to that loopback host only.
  static void setBaseUrl(const QUrl& base);
  static QUrl baseUrl();
  // Largest download accepted, in bytes.
  static void setMaxDownloadBytes(qint64 bytes);
  static qint64 maxDownloadBytes();
  // Whether an address may be fetched (https, or the loopback test server).
  static bool addressAllowed(const QUrl& url);
  // The name a downloaded file is saved under: the last segment of the
  // address's path when it is a safe base name, else "download".
  static QString safeFileName(const QUrl& url);

  // State read by the main window (confirmAbortDownload) and tests.
  QString currentVersion;
  QString latestVersion;
  QString installerUrl;
  QString downloadFileName;
  QString productTitle;
  bool manual = true;
  bool downloadStarted = false;
  QNetworkReply* downloadReply = nullptr;
  QPointer<QProgressDialog> progressDialog;

 public slots:
  void autoUpd_Parse(QNetworkReply* updXml);
  void autoUpd_downloadFinished(QNetworkReply* reply);
  void autoUpd_Progress(qint64 done, qint64 total);
  void autoUpd_cancelled();

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  void send();
  void startDownload();
  void storeChunk();
  void checkAnnouncedSize();
  bool saveDownload(const QString& path);
  void guardRedirects(QNetworkReply* reply);
  void endDownload();
  QWidget* window() const;
  // A reply whose box must wait for the engine: handled again shortly.
  bool deferWhileBusy(void (VlUpdateManager::*slot)(QNetworkReply*), QNetworkReply* reply);

  VlWindowHooks* hooks = nullptr;
  QPointer<QWidget> windowWidget;
  QNetworkAccessManager* checkManager = nullptr;
  QNetworkAccessManager* downloadManager = nullptr;
  std::unique_ptr<QTemporaryFile> downloadFile;
  QString downloadFailure;  // our own reason for a download we ended
};
