// A stand-in for the desktop's opener: an "xdg-open" first on PATH that
// appends its argument to a file and exits with a status the test sets (0
// opened; xdg-open's 3 when no program can open the file). While held it
// waits before it records anything (at most 20 s), so that a test can end
// what started it first.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

class FakeOpener {
 public:
  // Call once, in initTestCase, with a folder that outlives the test.
  bool install(const QString& folder) {
    log_ = folder + QStringLiteral("/opened.txt");
    status_ = folder + QStringLiteral("/status.txt");
    hold_ = folder + QStringLiteral("/hold");
    QFile script(folder + QStringLiteral("/xdg-open"));
    if (!script.open(QIODevice::WriteOnly)) return false;
    script.write(("#!/bin/sh\nn=0\nwhile [ -e '" + hold_ + "' ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done\n" +
                  "printf '%s\\n' \"$1\" >> '" + log_ + "'\nexit $(cat '" + status_ + "')\n")
                     .toUtf8());
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("PATH", (folder + QStringLiteral(":")).toUtf8() + qgetenv("PATH"));
    setStatus(0);
    release();
    return true;
  }
  void setStatus(int status) {
    QFile f(status_);
    if (f.open(QIODevice::WriteOnly)) f.write(QByteArray::number(status));
  }
  // Openers started from now on wait until release().
  bool hold() {
    QFile f(hold_);
    return f.open(QIODevice::WriteOnly);
  }
  void release() { QFile::remove(hold_); }
  // The files opened so far, in order.
  QStringList opened() const {
    QFile f(log_);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  void clear() { QFile::remove(log_); }

 private:
  QString log_, status_, hold_;
};
