// What the main window's tests share: the application identity, the install
// folder in the test's registry, a recorder of message boxes, and a host
// image with its display image.
#pragma once

#include <unistd.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QImage>
#include <QMessageBox>
#include <QSettings>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <string>
#include <vector>

#include "dialogseam.h"
#include "exchange/registry.h"
#include "exchange/regstore.h"
#include "imagedata.h"
#include "mainwindow.h"
#include "paramsanitizer.h"

// The install folder's key as the window reads it.
inline const char* vlInstallKey() { return "SOFTWARE\\Wow6432Node\\Vemor Labs\\Vemor Aculon\\InstallPath"; }

// Writes `folder` (ending in "/") as the default value of the install key
// into the test's registry (VL_REGISTRY_ROOT), as scripts/install.sh does.
// Returns false when the key cannot be written.
inline bool vlWriteInstallKey(const QString& folder) {
  const int fd = vl::regstore::openKey(vl::RegRoot::LocalMachine, vlInstallKey(), true);
  if (fd < 0) return false;
  const QByteArray text = folder.toUtf8();
  const bool ok = vl::regstore::writeValue(
      fd, "", vl::kRegSz, std::string(text.constData(), size_t(text.size())) + std::string(1, '\0'));
  ::close(fd);
  return ok;
}

// The identity main sets, so that QSettings finds the editor's settings.
inline void vlSetEditorIdentity() {
  QCoreApplication::setOrganizationName(QStringLiteral("VemorLabs"));
  QCoreApplication::setApplicationName(QStringLiteral("vemoraculon"));
}

// Answers every message box with Ok and keeps its title and text.
struct BoxRecorder {
  QStringList titles;
  QStringList texts;
  void install() {
    vlSetMessageBoxHook([this](QMessageBox& box) {
      titles << box.windowTitle();
      texts << box.text();
      return int(QMessageBox::Ok);
    });
  }
  void clear() {
    titles.clear();
    texts.clear();
  }
};

// An 8-bit host image (psType 1) with a gradient and its ARGB32 display
// image, as main prepares them. Both outlive the window built over them.
struct TestImage {
  int width;
  int height;
  int rowBytes;
  std::vector<uchar> host;
  QImage display;

  TestImage(int w, int h) : width(w), height(h), rowBytes(w * 3 + 4) {
    host.assign(size_t(rowBytes) * size_t(h + 1), 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uchar* p = host.data() + size_t(y) * rowBytes + size_t(x) * 3;
        p[0] = uchar(x * 255 / w), p[1] = uchar(y * 255 / h), p[2] = uchar(128);
      }
    makeDisplay();
  }
  // A photograph (any format QImage reads) as the host image.
  explicit TestImage(const QImage& photo) : TestImage(photo.width(), photo.height()) {
    const QImage rgb = photo.convertToFormat(QImage::Format_RGB888);
    for (int y = 0; y < height; ++y)
      std::copy(rgb.constScanLine(y), rgb.constScanLine(y) + width * 3, host.data() + size_t(y) * rowBytes);
    makeDisplay();
  }
  void makeDisplay() {
    display = QImage(width, height, QImage::Format_ARGB32);
    rgb8ToQImage(width, height, host.data(), rowBytes, display.bits(), int(display.bytesPerLine()));
  }
  std::unique_ptr<MyMainWindow> window(const piParam& start = vlDefaultParams()) {
    return std::make_unique<MyMainWindow>(width, height, display.bits(), int(display.bytesPerLine()),
                                          host.data(), rowBytes, 1, &start);
  }
};

inline piParam vlParams(int dbt, double drd, double ddr = 0.0, double dlm = 0.2, double psp = 0.0,
                        double prd = 0.8, double pdt = 0.0) {
  piParam p = vlDefaultParams();
  p.DBT = dbt, p.DRD = drd, p.DDR = ddr, p.DLM = dlm, p.PSP = psp, p.PRD = prd, p.PDT = pdt;
  return p;
}

// The texts of a menu's entries, "-" for a separator.
inline QStringList vlMenuTexts(const QWidget* menu) {
  QStringList texts;
  for (const QAction* action : menu->actions())
    texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
  return texts;
}
