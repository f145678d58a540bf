// MyMainWindow: commands and events that are not parameter changes (preview
// switching, view recomputation, zoom, settings, keys, close and resize, help
// and web links, About, preferences, the update check) and the final
// operations OK and Cancel.
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "desktopopener.h"
#include "dialogseam.h"
#include "imagedata.h"
#include "imageview.h"
#include "mainwindow.h"
#include "preferences.h"
#include "tracelog.h"
#include "updatemanager.h"
#include "vlimage.h"
#include "vlslider.h"
#include "vlweb.h"

namespace {

// z lies within 0.001 of v, inclusive.
bool near(double z, double v) { return z >= v - 0.001 && z <= v + 0.001; }

QPixmap appIcon() { return QPixmap(QStringLiteral(":/resources/myApp_icon.png")); }

}  // namespace

void MyMainWindow::openUrl(const QUrl& url) { QDesktopServices::openUrl(url); }

// ---- Preview mode and view recomputation ----

void MyMainWindow::previewButtonClicked(int id) {
  QRect r = canvas()->viewRect();
  showingPreview = true;
  previewMode = id;
  if (id == 1) {
    emit modeChange(r, 1);
  } else if (id == 0) {
    emit modeChange(r, 0);
    showingPreview = false;
  } else {
    return;
  }
  updateToolState();
}

void MyMainWindow::doDisplayOriginal(bool mousePressed) {
  if (mousePressed)
    originalButton->click();
  else
    previewButton->click();
}

void MyMainWindow::doViewChanged() {
  vlTrace(QStringLiteral("VQ-MainWindow::doViewChanged()"), QStringLiteral("begin"));
  if (preprocessed) {
    if (previewMode == 1) {
      imageData->doParamChanged(&params);
    } else if (previewMode == 0) {
      QRect r = canvas()->viewRect();
      emit requestUpdate(r);
    }
  }
  vlTrace(QStringLiteral("VQ-MainWindow::doViewChanged() - end"),
          preprocessed ? QStringLiteral("true") : QStringLiteral("false"));
}

// ---- Zoom ----

void MyMainWindow::zoomIn() {
  const double z = canvas()->zoom;
  if (!(z < 4)) return;
  double next = z;
  if (z < 1)
    next = 1;
  else if (near(z, 1))
    next = 2;
  else if (near(z, 2))
    next = 3;
  else if (near(z, 3))
    next = 4;
  canvas()->setZoom(next);
  handleResizeTimerEvent();
}

void MyMainWindow::zoomOut() {
  const double a = std::floor(canvas()->zoom + 0.4);
  double next;
  if (near(a, 4))
    next = 3;
  else if (near(a, 3))
    next = 2;
  else if (near(a, 2))
    next = 1;
  else
    return;  // never below 100 %
  canvas()->setZoom(next);
  handleResizeTimerEvent();
}

void MyMainWindow::zoom100() {
  if (near(canvas()->zoom, 1)) return;
  canvas()->setZoom(1);
  handleResizeTimerEvent();
}

void MyMainWindow::zoomFit() {
  if (std::fabs(canvas()->zoom - canvas()->fitZoom()) <= 0.001) return;
  canvas()->setZoom(0);
  handleResizeTimerEvent();
}

void MyMainWindow::handleResizeTimerEvent() {
  const double z = canvas()->zoom;
  zoomOutButton->setEnabled(true);
  zoomInButton->setEnabled(true);
  zoom100Button->setEnabled(true);
  if (z <= 1.00001) zoomOutButton->setEnabled(false);
  if (z >= 3.9999) zoomInButton->setEnabled(false);
  if (z >= 0.999 && z <= 1.001) zoom100Button->setEnabled(false);
  zoomLabel->setText(QStringLiteral("%1%").arg(z * 100, 5, 'f', 1, QLatin1Char(' ')));
  doViewChanged();
}

// ---- Settings ----

void MyMainWindow::restoreSettings() {
  QSettings settings;
  if (!restoreGeometry(settings.value(QStringLiteral("geometry")).toByteArray())) {
    // First start: room for both parameter groups and a canvas larger than
    // its minimum, within the screen.
    QSize size = firstStartSize();
    if (const QScreen* screen = this->screen()) size = size.boundedTo(screen->availableGeometry().size());
    resize(size.expandedTo(minimumSizeHint()));
  }
  if (settings.value(QStringLiteral("tab1Sliders"), true).toBool()) deblurHeader->click();
  if (settings.value(QStringLiteral("tab2Sliders"), false).toBool()) sharpenHeader->click();
  if (settings.value(QStringLiteral("rightPanelHidden"), false).toBool()) moveRightSplitter();
  if (settings.value(QStringLiteral("leftPanelHidden"), true).toBool()) moveLeftSplitter();
}

void MyMainWindow::saveSettings() {
  if (!shownOnce) return;
  QSettings settings;
  settings.setValue(QStringLiteral("geometry"), saveGeometry());
  settings.setValue(QStringLiteral("tab1Sliders"), deblurHeader->isChecked());
  settings.setValue(QStringLiteral("tab2Sliders"), sharpenHeader->isChecked());
  settings.setValue(QStringLiteral("rightPanelHidden"), rightPanelHidden);
  settings.setValue(QStringLiteral("leftPanelHidden"), leftPanelHidden);
}

// ---- Events ----

bool MyMainWindow::event(QEvent* event) {
  if (event->type() == QEvent::Show) shownOnce = true;
  return QWidget::event(event);
}

void MyMainWindow::keyPressEvent(QKeyEvent* event) {
  // A held key repeats as press/release pairs on X11: holding Space would
  // flicker between original and preview.
  if (event->isAutoRepeat()) return;
  switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_1:
      originalButton->click();
      break;
    case Qt::Key_2:
      previewButton->click();
      break;
    case Qt::Key_Plus:
    case Qt::Key_Equal:
      zoomIn();
      break;
    case Qt::Key_Minus:
      zoomOut();
      break;
    case Qt::Key_S:
      snapButton->click();
      break;
    default:
      // Not the dialog's handling: Escape and Return do nothing here.
      QWidget::keyPressEvent(event);
  }
}

void MyMainWindow::keyReleaseEvent(QKeyEvent* event) { QWidget::keyReleaseEvent(event); }

void MyMainWindow::resizeEvent(QResizeEvent* event) {
  // One preview a second after the last resize.
  if (resizeTimer->isActive()) resizeTimer->stop();
  resizeTimer->start(1000);
  QWidget::resizeEvent(event);
}

void MyMainWindow::closeEvent(QCloseEvent* event) {
  // Only OK, Cancel and a failed start-up close the window.
  if (closing)
    event->accept();
  else
    event->ignore();
}

// ---- Help, links, About, preferences, update ----

void MyMainWindow::getUserGuide() {
  QString folder;
  if (!installFolder(&folder)) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("VemorAculon"),
                    QObject::tr("Cannot find User's Guide"), QMessageBox::Ok);
    box.setIconPixmap(appIcon());
    vlExecMessageBox(box);
  }
  folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
  QString path = folder + QStringLiteral("Docs/UsersGuide.pdf");
  // Only an install that has a Japanese guide opens it; otherwise the
  // English one serves under the Japanese locale too.
  if (japaneseLocale()) {
    const QString japanese = folder + QStringLiteral("Docs/UsersGuide_jp.pdf");
    if (QFileInfo(japanese).isFile()) path = japanese;
  }
  openGuide(path);
}

void MyMainWindow::showGuideFailure(const QString& path) {
  vlTrace(QStringLiteral("VQ-MainWindow::getUserGuide()"), QStringLiteral("cannot open ") + path);
  QMessageBox box(QMessageBox::Information, QStringLiteral("VemorAculon"),
                  QObject::tr("Cannot open the User's Guide."), QMessageBox::Ok);
  box.setIconPixmap(appIcon());
  box.setTextFormat(Qt::PlainText);
  box.setInformativeText(
      QObject::tr("No program on this computer could show it. The guide is the PDF file\n%1")
          .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath())));
  vlExecMessageBox(box);
}

void MyMainWindow::openGuide(const QString& path) {
  if (!QFileInfo(path).isFile()) {
    showGuideFailure(path);
    return;
  }
  // The window owns the opener: when it closes, the opener is ended; a
  // viewer it started stays.
  vlOpenWithDesktop(path, this, [this, path] { showGuideFailure(path); });
}

void MyMainWindow::goToSupportUrl() {
  openUrl(vlMakerUrl(japaneseLocale() ? QStringLiteral("/ja/support/") : QStringLiteral("/support/")));
}

void MyMainWindow::goToProductUrl() {
  openUrl(vlMakerUrl(japaneseLocale() ? QStringLiteral("/ja/products/aculon/")
                                      : QStringLiteral("/products/aculon/")));
}

void MyMainWindow::goToGalleryUrl() { openUrl(vlMakerUrl(QStringLiteral("/gallery/aculon/"))); }

void MyMainWindow::goToForumUrl() { openUrl(vlMakerUrl(QStringLiteral("/myvemor/"))); }

void MyMainWindow::goToTutorialUrl() {
  openUrl(vlMakerUrl(japaneseLocale() ? QStringLiteral("/ja/tutorials/aculon/")
                                      : QStringLiteral("/tutorials/aculon/")));
}

void MyMainWindow::doAbout() {
  QMessageBox box(this);
  box.setWindowTitle(tr("About Vemor Aculon"));
  box.setTextFormat(Qt::RichText);
  box.setText(QStringLiteral("<h3>Vemor Aculon V1.0.0</h3>") +
              tr("<p>Copyright &copy; Vemor Labs. All rights reserved.</p>"
                 "<p>This software is protected by copyright law and international treaties. Unauthorised "
                 "reproduction or distribution of this software, or any portion of it, is prohibited.</p>"));
  box.setIconPixmap(appIcon());
  box.setStandardButtons(QMessageBox::Ok);
  vlExecMessageBox(box);
}

void MyMainWindow::doPreferences() {
  VlPreferencesDialog dialog;
  vlExecDialog(dialog);
}

void MyMainWindow::checkForUpdate() {
  if (updateManager) updateManager->check(false);
}

// ---- OK and Cancel ----

bool MyMainWindow::confirmAbortDownload() {
  if (japaneseLocale() || !updateManager || !updateManager->isDownloading()) return true;
  QMessageBox box;
  box.setIconPixmap(appIcon());
  box.setText(QStringLiteral("Downloading updates"));
  box.setInformativeText(
      tr("The plug-in is downloading updates, exiting the plug-in now will abort the download.\nDo you want "
         "to stop "
         "the download and exit the plug-in now?"));
  box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
  box.setDefaultButton(QMessageBox::No);
  if (vlExecMessageBox(box) != QMessageBox::Yes) return false;
  // Marks the download stopped, aborts it and closes its progress window.
  updateManager->abortDownload();
  return true;
}

void MyMainWindow::setControlsEnabled(bool enabled) {
  for (QWidget* widget : {static_cast<QWidget*>(splitter), static_cast<QWidget*>(leftArrowButton),
                          static_cast<QWidget*>(rightArrowButton), static_cast<QWidget*>(menuButton),
                          static_cast<QWidget*>(cancelButton), static_cast<QWidget*>(okButton)})
    widget->setEnabled(enabled);
}

void MyMainWindow::takeTypedValues() {
  // The window closes after OK: the parameters only need to be what OK
  // processes with and gives back.
  const QSignalBlocker quiet(this);
  for (VlSlider* slider :
       {radiusSlider, angleSlider, suppressSlider, contrastSlider, sharpnessSlider, sharpRadiusSlider})
    slider->finishTyping();
}

void MyMainWindow::okClicked() {
  vlTrace(QStringLiteral("VQ-MainWindow::okClicked()"), QStringLiteral("begin"));
  // One decision: OK again while its processing runs (a timer served by the
  // progress display) or once the window is closing does nothing.
  if (applying || closing) return;
  if (imageData->isBusy()) {
    // OK reached the window from inside a preview or an estimation (a timer
    // or a signal served by the progress display): the engine would turn the
    // final call away and write nothing. OK runs once the model is idle.
    okWaiting = true;
    vlTrace(QStringLiteral("VQ-MainWindow::okClicked()"), QStringLiteral("waits for the running preview"));
    return;
  }
  if (!confirmAbortDownload()) return;
  // A value typed without Return counts, so that the image is processed
  // with exactly the parameters given back.
  takeTypedValues();
  applying = true;
  // The estimation first, with the controls as Estimate Blur leaves them, so
  // that it ends on the preview as Estimate Blur does.
  if (!estimateBeforeOk()) {
    // The window stays open: the user can move the view, change the radius
    // or the blur type, or cancel.
    applying = false;
    vlTrace(QStringLiteral("VQ-MainWindow::okClicked()"), QStringLiteral("end, nothing processed"));
    return;
  }
  // Clicks cannot reach the window while the engine works: the controls say
  // so.
  setControlsEnabled(false);

  // The whole image, from an unchanged copy into the host buffer itself.
  const QImage* source = imageData->sourceImage();
  const int w = source->width();
  const int h = source->height();
  QRect whole(0, 0, w, h);
  std::vector<uchar> copy(static_cast<size_t>(h + 1) * static_cast<size_t>(hostRowBytes));
  if (imageData->getInRectData(whole, 1, copy.data(), hostRowBytes)) {
    const int rc =
        imageData->procFinal(params, psType, w, h, copy.data(), hostRowBytes, hostBuffer, hostRowBytes);
    errorCode = rc == 1 ? 0 : rc == 0 ? 1 : -1;
  } else {
    // Never hand the engine a copy that was not filled: that would write
    // garbage into the host image.
    errorCode = -1;
  }
  if (errorCode == 0 && !resultSaved(copy)) return;
  copy.clear();
  saveSettings();
  closing = true;
  close();
}

bool MyMainWindow::resultSaved(const std::vector<uchar>& original) {
  if (!saveResult) return true;
  const QString why = saveResult();
  if (why.isEmpty()) return true;
  // The photograph as it was, so that the next OK processes it, not the
  // result, and the preview shows it as before.
  const QImage* source = imageData->sourceImage();
  const size_t rowSize = size_t(source->width()) * (psType == 1 ? 3 : 6);
  for (int y = 0; y < source->height(); ++y)
    std::memcpy(hostBuffer + size_t(y) * hostRowBytes, original.data() + size_t(y) * hostRowBytes, rowSize);
  errorCode = -1;
  applying = false;
  setControlsEnabled(true);
  vlTrace(QStringLiteral("VQ-MainWindow::okClicked()"), QStringLiteral("end, the result could not be saved"));
  QMessageBox box;
  box.setIconPixmap(appIcon());
  // The reason names the file: plain text.
  box.setTextFormat(Qt::PlainText);
  box.setText(why);
  box.setInformativeText(tr(
      "The file is unchanged, and your work is kept. Make room on the disk, make the file and its folder "
      "writable again, or put the photograph back under its name, then press OK to save once more; or press "
      "Cancel to close without saving."));
  box.setStandardButtons(QMessageBox::Ok);
  vlExecMessageBox(box);
  return false;
}

void MyMainWindow::cancelClicked() {
  if (applying || closing) return;
  if (!confirmAbortDownload()) return;
  saveSettings();
  errorCode = 1;
  closing = true;
  close();
}
