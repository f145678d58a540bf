// The update check against a loopback HTTP server on 127.0.0.1: version
// decisions, the automatic-check switches, broken descriptions, downloads
// (save, cancel, size cap, refused addresses) and the boxes the user sees.
#include "updatemanager.h"

#include <unistd.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <iostream>
#include <map>

#include "dialogseam.h"
#include "enginebusy.h"
#include "windowhooks.h"

namespace {

// One canned answer per path.
struct Route {
  QByteArray status = "200 OK";
  QByteArray extraHeaders;
  QByteArray body;
  bool stall = false;  // announce a large body, send a little, keep the line open
};

class LoopbackServer : public QObject {
 public:
  LoopbackServer() {
    server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    connect(&server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, this, [this, s] { serve(s); });
      }
    });
  }
  QUrl base() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort())); }
  QString url(const QString& path) const { return base().toString() + path; }
  std::map<QString, Route> routes;
  QStringList requests;

 private:
  void serve(QTcpSocket* s) {
    QByteArray& buf = pending[s];
    buf += s->readAll();
    const int end = buf.indexOf("\r\n\r\n");
    if (end < 0) return;
    const QList<QByteArray> first = buf.left(buf.indexOf("\r\n")).split(' ');
    const QString path = first.size() > 1 ? QString::fromLatin1(first[1]) : QString();
    pending.erase(s);
    requests << path;
    auto it = routes.find(path);
    if (it == routes.end()) it = routes.find(QString());  // the fallback, when a test sets one
    Route r = it != routes.end() ? it->second : Route{"404 Not Found", {}, "missing", false};
    const qint64 length = r.stall ? r.body.size() * 10 : r.body.size();
    s->write("HTTP/1.1 " + r.status + "\r\nContent-Length: " + QByteArray::number(length) +
             "\r\nConnection: close\r\n" + r.extraHeaders + "\r\n");
    s->write(r.body);
    if (!r.stall) s->disconnectFromHost();
  }
  QTcpServer server;
  std::map<QTcpSocket*, QByteArray> pending;
};

// The main window's part: the progress display.
class FakeWindow : public VlWindowHooks {
 public:
  void setProgressText(const QString& text) override { progressText = text; }
  void showProgress(int done, int total) override { progress << QPair<int, int>(done, total); }
  piParam currentParams() const override { return piParam{}; }
  void setParams(const piParam&) override {}
  void applyPreset(QListWidgetItem*) override {}
  void setSpaceSwitch(bool) override {}
  QString progressText;
  QList<QPair<int, int>> progress;
};

struct Box {
  QString text, info, detail;
  QStringList buttons;
  Qt::TextFormat infoFormat = Qt::AutoText;
  bool busy = false;
};

QByteArray description(const QString& version, const QString& link,
                       const QString& notes = QStringLiteral("notes")) {
  return QStringLiteral(
             "<VemorAculon><version>%1</version><link win_setup=\"%2\"/><notes>%3</notes></VemorAculon>")
      .arg(version, link, notes)
      .toUtf8();
}

// Captures what the process writes to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    saved = dup(2);
    file.open();
    dup2(file.handle(), 2);
  }
  ~StderrCapture() { release(); }
  QString text() {
    release();
    file.seek(0);
    return QString::fromUtf8(file.readAll());
  }

 private:
  void release() {
    if (saved < 0) return;
    std::cerr.flush();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    saved = -1;
  }
  QTemporaryFile file;
  int saved = -1;
};

const char* const kDesc = "/updates/vemoraculon_win.txt";

}  // namespace

class UpdateManagerTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<LoopbackServer> server;
  std::unique_ptr<FakeWindow> window;
  std::unique_ptr<VlUpdateManager> manager;
  QList<Box> boxes;
  // Answers by box text: a standard button, or the text of a custom button
  // to click.
  std::map<QString, QVariant> answers;
  QString savePath, proposedPath;
  QTemporaryDir dir;

  void serveDescription(const QByteArray& body) { server->routes[kDesc] = Route{"200 OK", {}, body, false}; }
  int countRequests(const QString& path) const { return int(server->requests.count(path)); }
  QStringList boxTexts() const {
    QStringList t;
    for (const Box& b : boxes) t << b.text;
    return t;
  }
  void enableAutomatic(const QVariant& last) {
    QSettings s;
    s.setValue(QStringLiteral("ENABLE_AUTOUPD"), 1);
    if (last.isValid()) s.setValue(QStringLiteral("LAST_AUTOUPD"), last);
  }
  // Waits until the server has seen the requests and the manager has
  // handled the description's reply (its first step ends the progress
  // display; any box follows in the same call).
  void settle(int requestsExpected) {
    QTRY_COMPARE(server->requests.size(), requestsExpected);
    QTRY_VERIFY(window->progress.contains(QPair<int, int>(100, 100)));
  }

 private slots:
  void init() {
    QSettings().clear();
    server = std::make_unique<LoopbackServer>();
    window = std::make_unique<FakeWindow>();
    VlUpdateManager::setBaseUrl(server->base());
    VlUpdateManager::setMaxDownloadBytes(1024 * 1024);
    manager = std::make_unique<VlUpdateManager>(window.get());
    boxes.clear();
    answers.clear();
    savePath = dir.filePath(QStringLiteral("saved.bin"));
    QFile::remove(savePath);
    proposedPath.clear();
    vlSetMessageBoxHook([this](QMessageBox& box) {
      Box b;
      b.text = box.text();
      b.info = box.informativeText();
      b.detail = box.detailedText();
      b.busy = vlEngineBusy();
      if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        b.infoFormat = label->textFormat();
      for (QAbstractButton* button : box.buttons()) b.buttons << button->text();
      boxes << b;
      const QVariant answer = answers.count(b.text) ? answers[b.text] : QVariant(int(QMessageBox::No));
      if (answer.typeId() == QMetaType::QString) {
        for (QAbstractButton* button : box.buttons()) {
          if (button->text() == answer.toString()) button->click();
        }
        return 0;
      }
      return answer.toInt();
    });
    vlSetFileDialogHook([this](const QString&, const QString&, const QString& proposed, const QString&) {
      proposedPath = proposed;
      return savePath;
    });
  }
  void cleanup() {
    manager.reset();
    vlSetMessageBoxHook(nullptr);
    vlSetFileDialogHook(nullptr);
    VlUpdateManager::setBaseUrl(QUrl(QStringLiteral("https://www.vemorlabs.example")));
  }

  void versions_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<QString>("box");  // the one box shown, or empty
    QTest::newRow("same, manual") << "1.0.0" << false << "Updates Not Available";
    QTest::newRow("same, automatic") << "1.0.0" << true << "";
    QTest::newRow("patch newer") << "1.0.1" << false << "Updates available.";
    QTest::newRow("minor newer") << "1.1" << false << "Updates available.";
    QTest::newRow("minor newer, automatic asks too") << "1.1" << true << "Updates available.";
    QTest::newRow("older, manual") << "0.9.9" << false << "Updates Not Available";
    QTest::newRow("older, automatic") << "0.9.9" << true << "";
    // Compared as numbers: 10 > 9 > 0 in the second field.
    QTest::newRow("two-digit minor") << "1.10.0" << false << "Updates available.";
    // A line break after the number is no newer version.
    QTest::newRow("same, with a line break") << "1.0.0\n" << false << "Updates Not Available";
  }
  void versions() {
    QFETCH(QString, version);
    QFETCH(bool, automatic);
    QFETCH(QString, box);
    serveDescription(description(version, server->url("/setup.bin"), QStringLiteral("What is new")));
    if (automatic) enableAutomatic(QStringLiteral("20100101"));
    manager->check(automatic);
    settle(1);
    QCOMPARE(boxTexts(), box.isEmpty() ? QStringList() : QStringList{box});
    QCOMPARE(manager->latestVersion, version);
    if (box == QLatin1String("Updates available.")) {
      QCOMPARE(boxes[0].info, QStringLiteral("Do you want to download version V%1 now?").arg(version));
      QCOMPARE(boxes[0].detail, QStringLiteral("What is new"));
    }
    // Answered No: nothing downloaded.
    QCOMPARE(countRequests("/setup.bin"), 0);
    if (!automatic) {
      QCOMPARE(window->progressText, QStringLiteral("Checking for updates ..."));
      QCOMPARE(window->progress, (QList<QPair<int, int>>{{10, 100}, {100, 100}}));
    } else {
      QVERIFY(window->progress == (QList<QPair<int, int>>{{100, 100}}));
    }
  }

  void automaticSwitches_data() {
    QTest::addColumn<QVariant>("enable");  // invalid: never stored
    QTest::addColumn<QVariant>("last");    // invalid: never stored
    QTest::addColumn<bool>("requested");
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    const QString yesterday = QDate::currentDate().addDays(-1).toString(QStringLiteral("yyyyMMdd"));
    QTest::newRow("switch never stored") << QVariant() << QVariant() << false;
    QTest::newRow("switch off") << QVariant(0) << QVariant() << false;
    QTest::newRow("on, never checked") << QVariant(1) << QVariant() << true;
    QTest::newRow("on, checked today") << QVariant(1) << QVariant(today) << false;
    QTest::newRow("on, checked yesterday") << QVariant(1) << QVariant(yesterday) << true;
    QTest::newRow("on, 20100101") << QVariant(1) << QVariant(QStringLiteral("20100101")) << true;
    QTest::newRow("on, unreadable date") << QVariant(1) << QVariant(QStringLiteral("garbage")) << true;
  }
  void automaticSwitches() {
    QFETCH(QVariant, enable);
    QFETCH(QVariant, last);
    QFETCH(bool, requested);
    serveDescription(description(QStringLiteral("1.0.0"), QString()));
    QSettings s;
    if (enable.isValid()) s.setValue(QStringLiteral("ENABLE_AUTOUPD"), enable);
    if (last.isValid()) s.setValue(QStringLiteral("LAST_AUTOUPD"), last);
    s.sync();
    manager->check(true);
    if (requested) {
      settle(1);
    } else {
      QTest::qWait(300);
      QCOMPARE(countRequests(kDesc), 0);
    }
    QVERIFY(boxes.isEmpty());
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    if (requested) QCOMPARE(QSettings().value(QStringLiteral("LAST_AUTOUPD")).toString(), today);
    // Once a day: a second automatic check the same day asks nothing.
    manager->check(true);
    QTest::qWait(100);
    QCOMPARE(countRequests(kDesc), requested ? 1 : 0);
  }

  // A failed automatic check is silent and is not repeated the same day.
  void automaticFailureIsSilent() {
    server->routes[kDesc] = Route{"500 Internal Server Error", {}, "down", false};
    enableAutomatic(QVariant());
    manager->check(true);
    settle(1);
    QVERIFY(boxes.isEmpty());
    manager->check(true);
    QTest::qWait(100);
    QCOMPARE(countRequests(kDesc), 1);
  }

  void brokenDescriptions_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("stderrLine");
    QTest::newRow("other root element") << QByteArray("<VemorOther><version>9.0</version></VemorOther>") << ""
                                        << "Vemor Other is Not a VemorAculonupdate file, \n";
    QTest::newRow("not XML") << QByteArray("<<<") << "Check For Update failed"
                             << "";
    QTest::newRow("version not first")
        << QByteArray("<VemorAculon><notes/><version>9.0</version></VemorAculon>") << ""
        << "";
  }
  void brokenDescriptions() {
    QFETCH(QByteArray, body);
    QFETCH(QString, box);
    QFETCH(QString, stderrLine);
    serveDescription(body);
    StderrCapture err;
    manager->check(false);
    settle(1);
    QCOMPARE(err.text(), stderrLine);
    QCOMPARE(boxTexts(), box.isEmpty() ? QStringList() : QStringList{box});
    // The progress display of the manual check has ended.
    QCOMPARE(window->progress.last(), (QPair<int, int>(100, 100)));
  }

  void networkErrorManualOnly() {
    server->routes[kDesc] = Route{"404 Not Found", {}, "no", false};
    manager->check(false);
    settle(1);
    QCOMPARE(boxTexts(), QStringList{QStringLiteral("Check For Update failed")});
    QVERIFY(boxes[0].info.endsWith(QLatin1String(". \n")));
  }

  void savedUnderASafeName_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain name") << "/files/setup-1.1.bin"
                                << "setup-1.1.bin";
    QTest::newRow("ends in a slash") << "/files/"
                                     << "download";
    QTest::newRow("dot dot") << "/files/.."
                             << "download";
    QTest::newRow("hidden file") << "/files/.bashrc"
                                 << "download";
    QTest::newRow("encoded separators") << "/files/a%2F..%2F..%2Fb"
                                        << "b";
  }
  void savedUnderASafeName() {
    QFETCH(QString, path);
    QFETCH(QString, name);
    const QByteArray payload(70000, 'u');
    server->routes[QString()] = Route{"200 OK", {}, payload, false};
    serveDescription(description(QStringLiteral("1.1"), server->url(path)));
    answers[QStringLiteral("Updates available.")] = int(QMessageBox::Yes);
    answers[QStringLiteral("Download completed")] = QStringLiteral("Save");
    manager->check(false);
    QTRY_COMPARE(boxes.size(), 2);
    QCOMPARE(boxes[1].text, QStringLiteral("Download completed"));
    // Save and Cancel: nothing on this system installs or runs the file.
    QVERIFY(!boxes[1].buttons.contains(QStringLiteral("Install")));
    QVERIFY(boxes[1].buttons.contains(QStringLiteral("Save")));
    QCOMPARE(manager->downloadFileName, name);
    QCOMPARE(proposedPath, QDir::homePath() + "/Desktop/" + name);
    QFile saved(savePath);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), payload);
    QVERIFY(!(saved.permissions() & (QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther)));
    QVERIFY(!manager->isDownloading());
    QVERIFY(!manager->downloadReply);
  }

  // Cancelled file dialog: the empty name fails to open and is reported on
  // standard error.
  void saveDialogCancelled() {
    server->routes["/setup.bin"] = Route{"200 OK", {}, "x", false};
    serveDescription(description(QStringLiteral("1.1"), server->url("/setup.bin")));
    answers[QStringLiteral("Updates available.")] = int(QMessageBox::Yes);
    answers[QStringLiteral("Download completed")] = QStringLiteral("Save");
    savePath.clear();
    StderrCapture err;
    manager->check(false);
    QTRY_COMPARE(boxes.size(), 2);
    QVERIFY2(err.text().startsWith(QLatin1String("Could not open  for writing: ")), "no report");
  }

  // Cancel in the progress window: the download stops, no "Download
  // Failed", and closing the window afterwards (which emits canceled()
  // again) is harmless.
  void cancelGivesNoFailureBox() {
    server->routes["/big.bin"] = Route{"200 OK", {}, QByteArray(4096, 'b'), true};
    serveDescription(description(QStringLiteral("1.1"), server->url("/big.bin")));
    answers[QStringLiteral("Updates available.")] = int(QMessageBox::Yes);
    manager->check(false);
    QTRY_VERIFY(manager->isDownloading());
    QTRY_COMPARE(countRequests("/big.bin"), 1);
    QTRY_VERIFY(manager->progressDialog && manager->progressDialog->isVisible());
    QTest::qWait(100);  // part of the body has arrived
    QProgressDialog* progress = manager->progressDialog;
    QCOMPARE(progress->windowTitle(), QStringLiteral("Download In Progress"));
    QCOMPARE(progress->labelText(), QStringLiteral("Downloading big.bin ..."));
    QCOMPARE(progress->size(), QSize(400, 80));
    progress->cancel();
    progress->close();
    manager->autoUpd_cancelled();
    QTest::qWait(100);
    QVERIFY(!manager->isDownloading());
    QCOMPARE(boxTexts(), QStringList{QStringLiteral("Updates available.")});
    QVERIFY(!QFile::exists(savePath));
    // A new check works afterwards.
    manager->check(false);
    QTRY_COMPARE(boxes.size(), 2);
  }

  // While a download runs, a manual check is refused with its box.
  void manualCheckDuringDownload() {
    server->routes["/big.bin"] = Route{"200 OK", {}, QByteArray(4096, 'b'), true};
    serveDescription(description(QStringLiteral("1.1"), server->url("/big.bin")));
    answers[QStringLiteral("Updates available.")] = int(QMessageBox::Yes);
    manager->check(false);
    QTRY_VERIFY(manager->isDownloading());
    manager->check(false);
    QCOMPARE(boxTexts().last(), QStringLiteral("Download already started"));
    QCOMPARE(countRequests(kDesc), 1);
    manager->abortDownload();
    QVERIFY(!manager->isDownloading());
    QTest::qWait(50);
    QCOMPARE(boxTexts().count(QStringLiteral("Download Failed")), 0);
  }

  void refusedAddresses_data() {
    QTest::addColumn<QString>("installer");
    QTest::newRow("plain http elsewhere") << "http://updates.example.org/setup.bin";
    QTest::newRow("ftp") << "ftp://127.0.0.1/setup.bin";
    QTest::newRow("local file") << "file:///bin/sh";
    QTest::newRow("empty") << "";
  }
  void refusedAddresses() {
    QFETCH(QString, installer);
    serveDescription(description(QStringLiteral("1.1"), installer));
    answers[QStringLiteral("Updates available.")] = int(QMessageBox::Yes);
    manager->check(false);
    QTRY_COMPARE(boxes.size(), 2);
    QCOMPARE(boxes[1].text, QStringLiteral("Download Failed"));
    QVERIFY(boxes[1].info.contains(QLatin1String("only https")));
    QVERIFY(!manager->isDownloading());
    QCOMPARE(server->requests, QStringList{kDesc});
  }

  // A redirect that leaves https (here: to plain http on another host) is
  // not followed.
  void redirectAwayRefused() {
    server->routes["/setup.bin"] = Route{"302 Found", "Location: http://localhost:1/evil.bin\r\n", "", false};
    serveDescription(description(QStringLiteral("1.1"), server->url("/setup.bin")));
    answers[QStringLiteral("Updates available.")] = int(QMessageBox::Yes);
    manager->check(false);
    QTRY_COMPARE(boxes.size(), 2);
    QCOMPARE(boxes[1].text, QStringLiteral("Download Failed"));
    QVERIFY(boxes[1].info.contains(QLatin1String("http://localhost:1/evil.bin")));
  }

  // Without the test seam, plain http is refused even for the loopback
  // host, and the check never leaves this process.
  void plainHttpNeedsTheSeam() {
    QVERIFY(VlUpdateManager::addressAllowed(QUrl(QStringLiteral("https://www.vemorlabs.example/x"))));
    VlUpdateManager::setBaseUrl(QUrl(QStringLiteral("http://www.vemorlabs.example")));
    QVERIFY(!VlUpdateManager::addressAllowed(server->base()));
    manager->check(false);
    QCOMPARE(boxTexts(), QStringList{QStringLiteral("Check For Update failed")});
    QTest::qWait(100);
    QVERIFY(server->requests.isEmpty());
  }

  void sizeCap_data() {
    QTest::addColumn<bool>("stall");  // true: only the announced size is above the cap
    QTest::newRow("body larger than the cap") << false;
    QTest::newRow("announced larger than the cap") << true;
  }
  void sizeCap() {
    QFETCH(bool, stall);
    VlUpdateManager::setMaxDownloadBytes(stall ? 1000 : 10000);
    server->routes["/setup.bin"] = Route{"200 OK", {}, QByteArray(stall ? 200 : 30000, 'z'), stall};
    serveDescription(description(QStringLiteral("1.1"), server->url("/setup.bin")));
    answers[QStringLiteral("Updates available.")] = int(QMessageBox::Yes);
    manager->check(false);
    QTRY_COMPARE(boxes.size(), 2);
    QCOMPARE(boxes[1].text, QStringLiteral("Download Failed"));
    QVERIFY(boxes[1].info.contains(QLatin1String("larger than")));
    QVERIFY(!manager->isDownloading());
    QVERIFY(!QFile::exists(savePath));
  }

  // Texts from the server are shown as plain text, never as rich text.
  void serverTextIsPlain() {
    serveDescription(description(QStringLiteral("1.1&lt;img src=x&gt;"), QString(),
                                 QStringLiteral("&lt;b&gt;bold&lt;/b&gt;")));
    manager->check(false);
    QTRY_COMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].info, QStringLiteral("Do you want to download version V1.1<img src=x> now?"));
    QCOMPARE(boxes[0].infoFormat, Qt::PlainText);
    QCOMPARE(boxes[0].detail, QStringLiteral("<b>bold</b>"));
  }

  // A reply that arrives while the engine works waits with its box until
  // the engine is idle.
  void noBoxWhileTheEngineRuns() {
    serveDescription(description(QStringLiteral("1.0.0"), QString()));
    {
      VlEngineBusyScope busy;
      manager->check(false);
      QTRY_COMPARE(server->requests.size(), 1);
      QTest::qWait(300);
      QVERIFY(boxes.isEmpty());
    }
    QTRY_COMPARE(boxes.size(), 1);
    QVERIFY(!boxes[0].busy);
    QCOMPARE(boxes[0].text, QStringLiteral("Updates Not Available"));
  }
};

QTEST_MAIN(UpdateManagerTest)
#include "updatemanager_test.moc"
