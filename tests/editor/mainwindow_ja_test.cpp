// The main window under the Japanese locale (this program runs with
// LANG=ja_JP.UTF-8): no update manager and no update, gallery or forum
// entries, wider Original and Preview buttons, the Japanese guide and pages.
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QMenu>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include "enginepaths.h"
#include "mainwindow.h"
#include "stubcontrol.h"
#include "tracelog.h"
#include "vlimproc.h"
#include "windowfixture.h"

class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

class MainWindowJaTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir installDir_;
  std::unique_ptr<VlImProc> binding_;
  BoxRecorder boxes_;
  UrlCatcher links_;
  QTemporaryDir openerDir_;
  FakeOpener opener_;

 private slots:
  void initTestCase() {
    QCOMPARE(QLocale::system().name(), QStringLiteral("ja_JP"));
    vlSetEditorIdentity();
    vlTraceCreate();
    binding_ = std::make_unique<VlImProc>(vlStubEnginePath());
    vlSetImProcInstance(binding_.get());
    QVERIFY(installDir_.isValid());
    QVERIFY(vlWriteInstallKey(installDir_.path() + QStringLiteral("/")));
    boxes_.install();
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &links_, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &links_, "open");
    QVERIFY(opener_.install(openerDir_.path()));
  }

  void cleanupTestCase() {
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    vlSetMessageBoxHook(nullptr);
    vlSetImProcInstance(nullptr);
  }

  void menuAndButtons() {
    TestImage image(64, 48);
    auto w = image.window();
    QVERIFY(!w->updateManager);
    QVERIFY(!w->checkForUpdateAction);
    QVERIFY(!w->galleryAction);
    QVERIFY(!w->forumAction);
    const QStringList expected = {QStringLiteral("Preferences..."),  QStringLiteral("-"),
                                  w->whatsThisAction->text(),        QStringLiteral("Users Guide..."),
                                  QStringLiteral("Tech Support..."), QStringLiteral("Product Info..."),
                                  QStringLiteral("Tutorials ..."),   QStringLiteral("About...")};
    QCOMPARE(vlMenuTexts(w->windowMenu), expected);
    QCOMPARE(w->originalButton->size(), QSize(110, 24));
    QCOMPARE(w->previewButton->size(), QSize(92, 24));
    // No update check starts, and nothing asks before closing.
    QVERIFY(w->doPreProcessing(true));
    QVERIFY(w->confirmAbortDownload());
    QVERIFY(boxes_.texts.isEmpty());
    w->closing = true;
  }

  // The Japanese guide when the install has one, else the English guide
  // (the build makes only that one); the Japanese pages.
  void japaneseGuideAndPages() {
    const QString docs = installDir_.path() + QStringLiteral("/Docs/");
    QVERIFY(QDir().mkpath(docs));
    for (const char* name : {"UsersGuide.pdf", "UsersGuide_jp.pdf"}) {
      QFile f(docs + QLatin1String(name));
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("%PDF-1.4\n");
    }
    TestImage image(64, 48);
    auto w = image.window();
    w->userGuideAction->trigger();
    QTRY_COMPARE(opener_.opened(), QStringList{docs + QStringLiteral("UsersGuide_jp.pdf")});

    QFile::remove(docs + QStringLiteral("UsersGuide_jp.pdf"));
    w->userGuideAction->trigger();
    const QList<QPointer<QProcess>> openers = vlOpenersOf(*w);
    QTRY_COMPARE(opener_.opened(), (QStringList{docs + QStringLiteral("UsersGuide_jp.pdf"),
                                                docs + QStringLiteral("UsersGuide.pdf")}));
    // No box once the window has both openers' exit status (it decides on a
    // failure within its first 20 s).
    QVERIFY(!openers.isEmpty());
    QVERIFY2(vlWaitForOpeners(openers, 20000), "an opener has not ended");
    QVERIFY(boxes_.texts.isEmpty());

    w->supportAction->trigger();
    QCOMPARE(links_.urls.size(), 1);
    QCOMPARE(links_.urls.at(0).scheme(), QStringLiteral("https"));
    QVERIFY(links_.urls.at(0).path().startsWith(QStringLiteral("/ja/")));
  }
};

QTEST_MAIN(MainWindowJaTest)
#include "mainwindow_ja_test.moc"
