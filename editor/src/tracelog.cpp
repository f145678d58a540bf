/*
 * Keeps one process-wide QBuffer as an in-memory trace log, appends formatted lines to it, and
 * offers it through the numbered error dialog. holder() is the single shared slot: vlTraceCreate
 * fills it once, vlTrace and vlTracePtr reach it, and vlTraceDelete empties it. Every write goes
 * through writeLine, which does nothing without an open log. showErrorDialog traces its own
 * heading first. Its Dump Trace button leads to dumpTrace, which closes the log; its search button
 * opens a knowledge-base query built from the heading.
 */
#include "tracelog.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>
#include <cstdio>

#include "desktopopener.h"
#include "dialogseam.h"
#include "vlweb.h"

namespace {

// A function-local static, so every caller shares one pointer. It is returned by reference so that
// create and delete can assign it.
QBuffer*& holder() {
  static QBuffer* log = nullptr;
  return log;
}

void writeLine(QBuffer* log, const QString& text, const QByteArray& detail) {
  if (!log || !log->isOpen()) return;
  QByteArray line = text.toUtf8();
  line += " - ";
  line += detail;
  line += '\n';
  // Seeks to the end before each write, because dumpTrace or any reader of vlTraceLog() moves the
  // position; otherwise a new line could overwrite older text.
  log->seek(log->size());
  log->write(line);
}

}  // namespace

void vlTraceCreate() {
  // A second create keeps the existing buffer and its lines.
  if (holder()) return;
  holder() = new QBuffer;
  holder()->open(QIODevice::ReadWrite);
}

QBuffer* vlTraceLog() { return holder(); }

void vlTraceDelete() {
  // Deleting a null pointer does nothing, so repeated deletes are harmless.
  delete holder();
  holder() = nullptr;
}

void traceVariant(QBuffer* log, const QString& text, const QVariant& value) {
  QByteArray detail;
  // Dates and date-times get Qt::TextDate form. Other values go through QVariant::toString, which
  // gives an empty string for types it cannot convert, leaving the line as "text - ".
  if (value.metaType().id() == QMetaType::QDateTime)
    detail = value.toDateTime().toString(Qt::TextDate).toUtf8();
  else if (value.metaType().id() == QMetaType::QDate)
    detail = value.toDate().toString(Qt::TextDate).toUtf8();
  else
    detail = value.toString().toUtf8();
  writeLine(log, text, detail);
}

void tracePointer(QBuffer* log, const QString& text, const void* pointer) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%p", pointer);
  writeLine(log, text, QByteArray(buf));
}

void vlTrace(const QString& text, const QVariant& value) { traceVariant(vlTraceLog(), text, value); }

void vlTracePtr(const QString& text, const void* pointer) { tracePointer(vlTraceLog(), text, pointer); }

void dumpTrace(QBuffer* log, const QString& fileName) {
  QFile file(fileName);
  // A cancelled save dialog gives an empty name; it is reported like a failed open.
  if (fileName.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    std::fprintf(stderr, "Could not open %s for writing: %s\n", qPrintable(fileName),
                 qPrintable(file.errorString()));
    return;
  }
  if (log && log->isOpen()) {
    // Goes back to the start because writing left the position at the end.
    log->seek(0);
    file.write(log->readAll());
    log->close();
  }
  file.close();
}

QUrl vlKnowledgeBaseUrl(const QString& mainText) {
  QUrl url = vlMakerUrl(QStringLiteral("/support/kb/index.php"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("View"), QStringLiteral("search"));
  query.addQueryItem(QStringLiteral("s"), QStringLiteral("1"));
  // Encoded here in full: QUrlQuery would keep a "%xx" of the text as it
  // stands and pass "+", which the search page reads as a space.
  query.addQueryItem(QStringLiteral("q"), QString::fromLatin1(QUrl::toPercentEncoding(mainText)));
  query.addQueryItem(QStringLiteral("sb"), QStringLiteral("Go"));
  url.setQuery(query);
  return url;
}

void showErrorDialog(QBuffer* log, int code, const QString& title, const QString& detail) {
  QMessageBox box;
  box.setWindowIcon(QIcon(QStringLiteral(":/resources/myApp_icon.png")));
  box.setIconPixmap(QIcon(QStringLiteral(":/resources/myApp_icon.png")).pixmap(48, 48));
  QString text = QObject::tr("Error Code: %1").arg(code);
  if (!title.isEmpty()) text = title + QStringLiteral(" - ") + text;
  box.setText(text);
  // Traced before the box is shown, so a dump from this box already holds its heading.
  traceVariant(log, QStringLiteral("Error"), text);
  // The informative text is rich text (it holds <p>); the detail can carry
  // outside text (a loader's message, a file path), which is shown as it
  // stands, never interpreted.
  box.setInformativeText(
      detail.toHtmlEscaped() + QStringLiteral("<p>") +
      QObject::tr("The plug-in has encounterred an error, and it will terminate. \n<p>Please "
                  "contact our techincal support with the dumped trace file, or \nSearch Vemor "
                  "Knowledge Base for possible solution."));
  QPushButton* dump = box.addButton(QObject::tr("Dump Trace"), QMessageBox::AcceptRole);
  QPushButton* search = box.addButton(QObject::tr("Search Knowledge Base"), QMessageBox::ActionRole);
  box.addButton(QMessageBox::Cancel);
  box.setDefaultButton(dump);
  vlExecMessageBox(box);
  if (box.clickedButton() == dump) {
    QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // Falls back to "Desktop" under the home folder when the platform names no desktop location.
    if (desktop.isEmpty()) desktop = QDir::homePath() + QDir::separator() + QStringLiteral("Desktop");
    const QString name = vlGetSaveFileName(nullptr, QObject::tr("Save File"),
                                           desktop + QDir::separator() + QStringLiteral("vltrace.txt"));
    dumpTrace(log, name);
  } else if (box.clickedButton() == search) {
    // The editor ends after this box.
    vlOpenUrlBeforeExit(vlKnowledgeBaseUrl(text));
  }
}
