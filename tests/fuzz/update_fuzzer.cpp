// The update description as a server (or whoever sits on the path) may send
// it: any bytes as the body of the check's reply, handed to the manager's
// parser as a finished reply. Boxes are answered "No", so nothing is ever
// downloaded (and no network is touched); every box that shows server text
// must show it as plain text.
#include <QApplication>
#include <QMessageBox>
#include <QNetworkReply>
#include <cstdlib>
#include <cstring>

#include "dialogseam.h"
#include "updatemanager.h"

// Fontconfig keeps a few allocations of its own for the process's life once
// Qt has asked it for fonts: not a leak of ours.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

// A finished reply whose body is the input.
class FakeReply : public QNetworkReply {
 public:
  explicit FakeReply(const QByteArray& body) : body_(body) {
    setUrl(QUrl(QStringLiteral("https://www.vemorlabs.example/updates/vemoraculon_win.txt")));
    setOperation(QNetworkAccessManager::GetOperation);
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    setFinished(true);
  }
  void abort() override {}
  qint64 bytesAvailable() const override { return body_.size() - pos_ + QIODevice::bytesAvailable(); }
  bool isSequential() const override { return true; }

 protected:
  qint64 readData(char* out, qint64 max) override {
    const qint64 n = qMin<qint64>(max, body_.size() - pos_);
    if (n <= 0) return -1;
    std::memcpy(out, body_.constData() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
  }

 private:
  QByteArray body_;
  qint64 pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  new QApplication(*argc, *argv);
  vlSetMessageBoxHook([](QMessageBox& box) {
    if (box.textFormat() != Qt::PlainText) std::abort();
    return static_cast<int>(QMessageBox::No);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A description is a few hundred bytes; the reply is read whole.
  if (size > 64 * 1024) return 0;
  VlUpdateManager manager(nullptr);
  manager.manual = size > 0 && (data[0] & 1);
  auto* reply = new FakeReply(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  manager.autoUpd_Parse(reply);
  if (manager.downloadStarted) std::abort();
  delete reply;
  return 0;
}
