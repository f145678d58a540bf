// The editor's in-memory trace log and its numbered error dialog.
//
// The log is a QBuffer that main creates before anything else; every part of
// the editor reaches it through vlTraceLog(). A line is text + " - " +
// detail + "\n". The log reaches a file only when the user dumps it from the
// error dialog.
#pragma once

#include <QString>
#include <QVariant>

class QBuffer;

// The holder: create (opened read/write), reach and delete the log. Every
// trace call on a missing or closed log does nothing.
void vlTraceCreate();
QBuffer* vlTraceLog();
void vlTraceDelete();

// Writes text + " - " + the value converted to text + "\n". Dates are written
// in Qt's text form.
void traceVariant(QBuffer* log, const QString& text, const QVariant& value);
// Writes text + " - " + the pointer as "%p" + "\n".
void tracePointer(QBuffer* log, const QString& text, const void* pointer);
// The two above on the holder's log.
void vlTrace(const QString& text, const QVariant& value);
void vlTracePtr(const QString& text, const void* pointer);

// Writes the whole log to `fileName` (truncating it) and closes the log:
// later lines are dropped and a second dump writes an empty file. On failure
// prints "Could not open <name> for writing: <error>" to standard error.
void dumpTrace(QBuffer* log, const QString& fileName);

// The numbered error dialog: "Error Code: <code>" (with "<title> - " in front
// when the title is not empty), the detail and the standard advice, and the
// buttons "Dump Trace", "Search Knowledge Base" and Cancel. Returns when the
// user closed it; the caller decides what happens next.
void showErrorDialog(QBuffer* log, int code, const QString& title, const QString& detail);

// The knowledge-base search address for a main text (https, percent-encoded).
class QUrl;
QUrl vlKnowledgeBaseUrl(const QString& mainText);
