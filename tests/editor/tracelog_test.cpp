// The in-memory trace log and the numbered error dialog.
#include "tracelog.h"

#include <unistd.h>

#include <QBuffer>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>
#include <cstdio>

#include "desktopopener.h"
#include "dialogseam.h"
#include "fakeopener.h"

// Receives the addresses QDesktopServices would open.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  // Addresses in the order the handler received them.
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

namespace {

// A missing file reads as "<missing>" so it never compares equal to expected content, not even to
// an empty file.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Runs `fn` with standard error going to a file; returns what it wrote.
template <typename Fn>
QByteArray captureStderr(const QString& path, Fn fn) {
  // Pending output is flushed first so it does not land in the capture file; fd 2 is duplicated so
  // it can be put back afterwards.
  std::fflush(stderr);
  const int saved = dup(2);
  FILE* f = std::fopen(qPrintable(path), "w");
  dup2(fileno(f), 2);
  fn();
  // Flushed again so everything fn wrote reaches the file before standard error is restored and
  // the file is read.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(f);
  return readFile(path);
}

// Matches the exact button text; null when no button has it or it is not a push button.
QPushButton* buttonNamed(QMessageBox& box, const QString& text) {
  for (QAbstractButton* b : box.buttons())
    if (b->text() == text) return qobject_cast<QPushButton*>(b);
  return nullptr;
}

}  // namespace

class TraceLogTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir;
  // Kept apart from dir: it holds the fake xdg-open, its log, status and hold files, and stays
  // first on PATH for the whole run.
  QTemporaryDir openerDir;
  FakeOpener opener;

 private slots:
  void initTestCase() { QVERIFY(opener.install(openerDir.path())); }
  // A fresh log per test, so data() holds only the lines the test itself wrote.
  void init() {
    vlTraceDelete();
    vlTraceCreate();
  }
  // The hooks capture locals of the test that set them, so they are removed before the next test
  // can trigger them.
  void cleanup() {
    vlSetMessageBoxHook(nullptr);
    vlSetFileDialogHook(nullptr);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  }

  void lineFormat_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("line");
    // A line is the label, " - ", the value's text and a newline; an empty value leaves the
    // trailing " - ".
    QTest::newRow("text") << QVariant(QStringLiteral("begin")) << QByteArray("VQ-Main() - begin\n");
    QTest::newRow("number") << QVariant(-42) << QByteArray("VQ-Main() - -42\n");
    QTest::newRow("empty") << QVariant(QString()) << QByteArray("VQ-Main() - \n");
    QTest::newRow("date and time in text form") << QVariant(QDateTime(QDate(2024, 3, 5), QTime(6, 7, 8)))
                                                << QByteArray("VQ-Main() - Tue Mar 5 06:07:08 2024\n");
    QTest::newRow("non-ASCII as UTF-8")
        << QVariant(QStringLiteral("\u00e9")) << QByteArray("VQ-Main() - \xc3\xa9\n");
  }
  void lineFormat() {
    QFETCH(QVariant, value);
    QFETCH(QByteArray, line);
    traceVariant(vlTraceLog(), QStringLiteral("VQ-Main()"), value);
    QCOMPARE(vlTraceLog()->data(), line);
  }

  void pointerLine() {
    int x = 0;
    tracePointer(vlTraceLog(), QStringLiteral("VQ-X"), &x);
    char expected[64];
    // The expected text is built with the same %p, so it matches the platform's pointer format
    // exactly.
    std::snprintf(expected, sizeof expected, "VQ-X - %p\n", static_cast<void*>(&x));
    QCOMPARE(vlTraceLog()->data(), QByteArray(expected));
    QVERIFY(QByteArray(expected).contains("0x"));
  }

  void dialogTexts_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("shownDetail");
    QTest::newRow("titled") << 997 << QStringLiteral("Proc Engine Error")
                            << QStringLiteral("Proc Engine Error - Error Code: 997")
                            << QStringLiteral("detail") << QStringLiteral("detail");
    // Without a title the main text is just "Error Code: N", with no " - " before it.
    QTest::newRow("untitled") << 5 << QString() << QStringLiteral("Error Code: 5") << QString() << QString();
    // The detail is escaped before being shown, so markup in a path appears as literal text.
    QTest::newRow("detail shown as plain text")
        << 2002 << QStringLiteral("Library Not Loaded")
        << QStringLiteral("Library Not Loaded - Error Code: 2002") << QStringLiteral("/tmp/<b>x</b>&.so")
        << QStringLiteral("/tmp/&lt;b&gt;x&lt;/b&gt;&amp;.so");
  }
  void dialogTexts() {
    QFETCH(int, code);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, detail);
    QFETCH(QString, shownDetail);
    int shown = 0;
    QString seenText, seenInfo;
    bool dumpIsDefault = false, hasSearch = false, hasCancel = false;
    qsizetype buttons = 0;
    // The hook records what the box offers, then clicks Cancel itself so the dialog's own cancel
    // handling runs.
    vlSetMessageBoxHook([&](QMessageBox& box) -> int {
      ++shown;
      seenText = box.text();
      seenInfo = box.informativeText();
      QPushButton* dump = buttonNamed(box, QStringLiteral("Dump Trace"));
      dumpIsDefault = dump && box.defaultButton() == dump;
      hasSearch = buttonNamed(box, QStringLiteral("Search Knowledge Base")) != nullptr;
      hasCancel = box.button(QMessageBox::Cancel) != nullptr;
      buttons = box.buttons().size();
      if (hasCancel) box.button(QMessageBox::Cancel)->click();
      return int(QMessageBox::Cancel);
    });
    showErrorDialog(vlTraceLog(), code, title, detail);
    QCOMPARE(shown, 1);
    QCOMPARE(seenText, text);
    // The escaped detail comes first, followed by the fixed paragraphs, compared character for
    // character.
    QCOMPARE(seenInfo,
             shownDetail + QStringLiteral(
                               "<p>The plug-in has encounterred an error, and it will terminate. \n<p>Please "
                               "contact our techincal support with the dumped trace file, or \nSearch Vemor "
                               "Knowledge Base for possible solution."));
    QVERIFY(dumpIsDefault);
    QVERIFY(hasSearch);
    QVERIFY(hasCancel);
    QCOMPARE(buttons, qsizetype(3));
    // Showing the dialog appends exactly one "Error - <main text>" line to the log.
    QCOMPARE(vlTraceLog()->data(), QByteArray("Error - ") + text.toUtf8() + "\n");
  }

  // Dump Trace: the save dialog proposes the desktop's vltrace.txt; the
  // dump writes the log's exact bytes and closes it, so a second dump (and
  // any later line) finds nothing.
  void dumpTrace() {
    vlTrace(QStringLiteral("VQ-Main() Aculon"), QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5)));
    vlTrace(QStringLiteral("VQ-Main() - load Translator, end"), QStringLiteral("en_US"));
    const QString path = dir.filePath(QStringLiteral("vltrace.txt"));
    QString caption, proposed;
    // Only a save dialog gets a name; any other kind of file dialog is answered as cancelled.
    vlSetFileDialogHook([&](const QString& kind, const QString& cap, const QString& d, const QString&) {
      if (kind != QStringLiteral("save")) return QString();
      caption = cap;
      proposed = d;
      return path;
    });
    vlSetMessageBoxHook([](QMessageBox& box) {
      buttonNamed(box, QStringLiteral("Dump Trace"))->click();
      return 0;
    });
    showErrorDialog(vlTraceLog(), 1005, QStringLiteral("GetInRectData failure"), QString());
    QCOMPARE(caption, QStringLiteral("Save File"));
    QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    QCOMPARE(proposed, desktop + QStringLiteral("/vltrace.txt"));
    QCOMPARE(readFile(path), QByteArray("VQ-Main() Aculon - Tue Jan 2 03:04:05 2024\n"
                                        "VQ-Main() - load Translator, end - en_US\n"
                                        "Error - GetInRectData failure - Error Code: 1005\n"));

    // The dump closed the log, so this line is dropped and the second dump creates an empty file;
    // an empty QByteArray rather than "<missing>" shows the file exists.
    vlTrace(QStringLiteral("VQ-after"), QStringLiteral("lost"));
    const QString second = dir.filePath(QStringLiteral("second.txt"));
    ::dumpTrace(vlTraceLog(), second);
    QCOMPARE(readFile(second), QByteArray());
  }

  // A cancelled save dialog (empty name) or an unwritable file: one line to
  // standard error, no file.
  void failedDump() {
    // An empty name leaves two spaces between "open" and "for" in the message.
    const QByteArray err =
        captureStderr(dir.filePath(QStringLiteral("err1")), [] { ::dumpTrace(vlTraceLog(), QString()); });
    QVERIFY2(err.startsWith("Could not open  for writing: "), err.constData());
    QVERIFY(err.endsWith("\n"));
    const QString bad = dir.filePath(QStringLiteral("no/such/folder/t.txt"));
    const QByteArray err2 =
        captureStderr(dir.filePath(QStringLiteral("err2")), [&] { ::dumpTrace(vlTraceLog(), bad); });
    QVERIFY2(err2.startsWith("Could not open " + bad.toUtf8() + " for writing: "), err2.constData());
    // A failed dump does not close the log, so later lines are still kept.
    QVERIFY(vlTraceLog()->isOpen());  // a failed dump leaves the log open
  }

  // Search Knowledge Base opens the https search page with the main text as
  // one percent-encoded query value.
  void knowledgeBase_data() {
    QTest::addColumn<QString>("title");
    QTest::newRow("engine error") << QStringLiteral("Proc Engine Error");
    // Each of &, =, #, %, + and space must stay inside the single q value once encoded.
    QTest::newRow("delimiters in the text") << QStringLiteral("a&q=x#frag 100% +y %41");
  }
  void knowledgeBase() {
    QFETCH(QString, title);
    UrlCatcher catcher;
    // https addresses go to the catcher instead of a browser; cleanup removes this handler.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    vlSetMessageBoxHook([](QMessageBox& box) {
      buttonNamed(box, QStringLiteral("Search Knowledge Base"))->click();
      return 0;
    });
    showErrorDialog(vlTraceLog(), 997, title, QString());
    QCOMPARE(catcher.urls.size(), 1);
    const QUrl url = catcher.urls.first();
    const QString mainText = title + QStringLiteral(" - Error Code: 997");
    QCOMPARE(url.scheme(), QStringLiteral("https"));
    QCOMPARE(url.path(), QStringLiteral("/support/kb/index.php"));
    QVERIFY(url.fragment().isEmpty());
    const QUrlQuery query(url);
    const auto items = query.queryItems(QUrl::FullyDecoded);
    QCOMPARE(items.size(), 4);
    QCOMPARE(items[0], qMakePair(QStringLiteral("View"), QStringLiteral("search")));
    QCOMPARE(items[1], qMakePair(QStringLiteral("s"), QStringLiteral("1")));
    QCOMPARE(items[2], qMakePair(QStringLiteral("q"), mainText));
    QCOMPARE(items[3], qMakePair(QStringLiteral("sb"), QStringLiteral("Go")));
    const QByteArray encoded = url.toEncoded();
    QVERIFY2(!encoded.contains(' '), encoded.constData());
    QVERIFY2(encoded.endsWith("?View=search&s=1&q=" + QUrl::toPercentEncoding(mainText) + "&sb=Go"),
             encoded.constData());
  }

  // The editor ends right after its error box. With the editor's own link
  // handler, the search page's opener outlives it: the opener here holds
  // until the handler and everything the application owns are gone, and
  // still opens the page. An opener that cannot start is told in a box with
  // the address before the error box's call returns, with no event loop to
  // come.
  void knowledgeBaseAsTheEditorEnds_data() {
    QTest::addColumn<bool>("openerOnPath");
    QTest::newRow("opened after the end") << true;
    QTest::newRow("no opener") << false;
  }
  void knowledgeBaseAsTheEditorEnds() {
    QFETCH(bool, openerOnPath);
    const QByteArray path = qgetenv("PATH");
    // The test folder has no xdg-open, so starting the opener fails.
    if (!openerOnPath) qputenv("PATH", QFile::encodeName(dir.path()));
    opener.clear();
    // The fake opener waits on the hold file, so nothing is recorded until release.
    QVERIFY(opener.hold());
    QStringList later;
    // The error box is answered with Search; any other box, the notice of a failed opener, is
    // recorded.
    vlSetMessageBoxHook([&later](QMessageBox& box) {
      if (QPushButton* search = buttonNamed(box, QStringLiteral("Search Knowledge Base"))) {
        search->click();
        return 0;
      }
      later << box.text() + QStringLiteral(" | ") + box.informativeText();
      return int(QMessageBox::Ok);
    });
    VlLinkOpener::install();
    showErrorDialog(vlTraceLog(), 2003, QStringLiteral("Cannot Load Image"), QString());
    // PATH is restored once the call is over, since the opener was started within it.
    qputenv("PATH", path);
    const QString address = vlKnowledgeBaseUrl(QStringLiteral("Cannot Load Image - Error Code: 2003"))
                                .toString(QUrl::FullyEncoded);
    if (!openerOnPath) {
      // Released so the hold file is gone for the next case; here no opener was started.
      opener.release();
      QCOMPARE(later.size(), 1);
      QVERIFY2(later.first().startsWith(QStringLiteral("Cannot open the web page. | ")), qPrintable(later.first()));
      QVERIFY2(later.first().endsWith(QLatin1Char('\n') + vlKnowledgeBaseUrl(
                                          QStringLiteral("Cannot Load Image - Error Code: 2003")).toString()),
               qPrintable(later.first()));
      return;
    }
    // The editor's end: the application's objects go.
    qDeleteAll(QCoreApplication::instance()->findChildren<VlLinkOpener*>());
    // Released only after the link openers are deleted, so the page must open after everything the
    // application owns is gone.
    opener.release();
    // The 20 s wait matches the longest the fake opener holds.
    QTRY_COMPARE_WITH_TIMEOUT(opener.opened(), QStringList{address}, 20000);
    QVERIFY2(later.isEmpty(), qPrintable(later.join(QLatin1Char('\n'))));
  }
};

QTEST_MAIN(TraceLogTest)
#include "tracelog_test.moc"
