// MyMainWindow: the parameter side. params, paramMap and the controls are
// kept equal; changes become previews and history entries; presets, reset,
// blur estimation, snapshots, undo and redo, the side panels, the start-up
// processing, the progress display and the tool-tip switch.
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSettings>
#include <QSlider>
#include <QSplitter>
#include <QTime>
#include <QToolButton>
#include <cmath>

#include "dialogseam.h"
#include "fitlabel.h"
#include "imagedata.h"
#include "imageview.h"
#include "mainwindow.h"
#include "paramsanitizer.h"
#include "presetitem.h"
#include "tracelog.h"
#include "updatemanager.h"
#include "vlimage.h"
#include "vlpresets.h"
#include "vlslider.h"

namespace {

// The most snapshots one run keeps.
constexpr int kMaxSnapshots = 99;

// Rounds to hundredths, halves away from zero for the non-negative values
// drawn here.
double hundredths(double v) { return std::trunc(v * 100 + 0.5) / 100; }

}  // namespace

void MyMainWindow::mapFromRecord(const piParam& record) {
  paramMap[QStringLiteral("DBT")] = record.DBT;
  paramMap[QStringLiteral("DRD")] = record.DRD;
  paramMap[QStringLiteral("DDR")] = record.DDR;
  paramMap[QStringLiteral("DLM")] = record.DLM;
  paramMap[QStringLiteral("PSP")] = record.PSP;
  paramMap[QStringLiteral("PRD")] = record.PRD;
  paramMap[QStringLiteral("PDT")] = record.PDT;
}

void MyMainWindow::paramsFromMap() {
  params.DBT = static_cast<int32_t>(paramMap[QStringLiteral("DBT")]);
  params.DRD = paramMap[QStringLiteral("DRD")];
  params.DDR = paramMap[QStringLiteral("DDR")];
  params.DLM = paramMap[QStringLiteral("DLM")];
  params.PSP = paramMap[QStringLiteral("PSP")];
  params.PRD = paramMap[QStringLiteral("PRD")];
  params.PDT = paramMap[QStringLiteral("PDT")];
}

VlSlider* MyMainWindow::sliderForKey(const QString& key) const {
  for (VlSlider* slider :
       {radiusSlider, angleSlider, suppressSlider, contrastSlider, sharpnessSlider, sharpRadiusSlider})
    if (slider->key() == key) return slider;
  return nullptr;
}

void MyMainWindow::slidersFromMap() {
  // setCurrentIndex emits no activated(): the box does not call back.
  blurTypeCombo->setCurrentIndex(static_cast<int>(paramMap[QStringLiteral("DBT")]));
  for (const char* key : {"DRD", "DLM", "DDR", "PSP", "PRD", "PDT"}) {
    const QString k = QLatin1String(key);
    sliderForKey(k)->setDoubleValue(paramMap[k]);
  }
}

void MyMainWindow::setupSlidersForBlurType(int type) {
  angleSlider->setEnabled(type == 2);
  if (type == 3) {
    // Estimated blur: the radius is the largest kernel the estimation may
    // find (0..10) and the angle slider becomes the edge softness (0..1).
    radiusSlider->setFormat(QStringLiteral("%3.0f"));
    radiusSlider->minimum = 0;
    radiusSlider->maximum = 10;
    radiusSlider->defaultValue = 0;
    radiusSlider->slider->setRange(0, 1000);
    radiusSlider->setDoubleValue(vlEstimateSliderValue(paramMap[QStringLiteral("DRD")]));
    estimateBlurButton->setEnabled(true);
    angleSlider->setCaption(QStringLiteral(QT_TRANSLATE_NOOP("MyMainWindow", "Edge Softness")));
    angleSlider->minimum = 0;
    angleSlider->maximum = 1;
    angleSlider->defaultValue = 0;
    angleSlider->setEnabled(true);
    angleSlider->slider->setRange(0, 100);
    angleSlider->setDoubleValue(paramMap[QStringLiteral("DDR")] / 180);
    angleSlider->setToolTip(
        tr("Larger values decrease distracting overshoots and increase edge smoothness."));
  } else {
    radiusSlider->setFormat(QStringLiteral("%5.2f"));
    radiusSlider->minimum = 0;
    radiusSlider->maximum = 6;
    radiusSlider->defaultValue = 0;
    radiusSlider->slider->setRange(0, 600);
    radiusSlider->setDoubleValue(paramMap[QStringLiteral("DRD")]);
    estimateBlurButton->setEnabled(false);
    angleSlider->setCaption(QStringLiteral(QT_TRANSLATE_NOOP("MyMainWindow", "Motion Angle")));
    angleSlider->minimum = 0;
    angleSlider->maximum = 180;
    angleSlider->defaultValue = 0;
    angleSlider->slider->setRange(0, 18000);
    angleSlider->setDoubleValue(paramMap[QStringLiteral("DDR")]);
    angleSlider->setToolTip(tr("In degrees. Adjust it to match the direction of the motion."));
  }
}

void MyMainWindow::setParams(const piParam& record) {
  mapFromRecord(record);
  paramsFromMap();
  slidersFromMap();
  setupSlidersForBlurType(record.DBT);
  refreshEstimateNotice();
}

void MyMainWindow::refreshEstimateNotice() {
  if (!estimateNotice || !imageData) return;
  const bool stale = params.DBT == 3 && imageData->estimateIsStale(params);
  if (stale) {
    // Longest first; the notice shows the longest that fits beside the
    // preview buttons.
    const QString button = estimateBlurButton->text();
    if (imageData->keptKernel().width >= 1)
      estimateNotice->setTexts({tr("Blur estimate out of date: click %1").arg(button),
                                tr("Estimate out of date: click %1").arg(button),
                                tr("Out of date: click %1").arg(button), tr("Click %1").arg(button)});
    else
      estimateNotice->setTexts({tr("No blur estimate: click %1").arg(button),
                                tr("No estimate: click %1").arg(button), tr("Click %1").arg(button)});
  }
  estimateNotice->setVisible(stale);
}

void MyMainWindow::setStartParams(const piParam& record) {
  setParams(record);
  emit requestUndoRedo(1);
}

void MyMainWindow::resetParamMap() {
  mapFromRecord(vlDefaultParams());
  paramsFromMap();
  emit requestUndoRedo(1);
}

void MyMainWindow::randomParams(piParam& record) {
  // u is a fresh value in [0, 1] at each use, from a generator whose maximum
  // is 32767, seeded by the clock's milliseconds; the dropped draws and the
  // separate draws for a test and its value keep the original sequence.
  QRandomGenerator generator(static_cast<quint32>(QTime::currentTime().msec()));
  auto u = [&generator] { return generator.bounded(32768) / 32767.0; };
  u();
  record.DDR = hundredths(u() * 180);
  u();
  record.DRD = hundredths(u() * 6);
  record.DLM = hundredths(u() > 0.5 ? u() * 0.8 + 0.2 : u() * 0.2);
  u();
  record.PSP = hundredths(u());
  record.PRD = hundredths(u() > 0.5 ? u() * 1.2 + 0.8 : u() * (0.8 - 0.6) + 0.6);
  u();
  record.PDT = hundredths(u());
}

void MyMainWindow::emitParamChange() {
  paramsFromMap();
  emit paramsChanged(&params);
  emit requestUndoRedo(1);
  if (previewMode == 0) previewButton->click();
}

void MyMainWindow::doSliderChange(VlSlider* slider) {
  vlTrace(QStringLiteral("VQ-MainWindow::doSliderChange()"), QStringLiteral("begin"));
  // Once OK processes, the parameters are those it gives back (a field that
  // loses the focus as the window closes ends its editing once more).
  if (applying || closing) return;
  const QString key = slider->key();
  paramMap[key] = slider->value;
  if (blurTypeCombo->currentIndex() == 3 && (key == QLatin1String("DDR") || key == QLatin1String("DRD"))) {
    // Radius and edge softness take effect through Estimate Blur (or OK,
    // which estimates again); the preview changes only when there is an
    // estimate for the new values already. Both are history entries.
    paramMap[key] = key == QLatin1String("DDR") ? slider->value * 180 : slider->value / 10 * 6;
    paramsFromMap();
    if (imageData->estimateIsStale(params) && imageData->hasEstimateFor(params)) emit paramsChanged(&params);
    emit requestUndoRedo(1);
    refreshEstimateNotice();
    return;
  }
  emitParamChange();
  vlTrace(QStringLiteral("VQ-MainWindow::doSliderChange()"), QStringLiteral("end"));
}

void MyMainWindow::doDBTChange(int idx) {
  paramMap[QStringLiteral("DBT")] = idx;
  setupSlidersForBlurType(idx);
  emitParamChange();
}

void MyMainWindow::applyPreset(QListWidgetItem* item) {
  vlTrace(QStringLiteral("VQ-MainWindow::applyPreset()"), QStringLiteral("begin"));
  auto* preset = dynamic_cast<PresetItem*>(item);
  if (preset) {
    setParams(preset->params);
    emit paramsChanged(&params);
    emit requestUndoRedo(1);
    if (previewMode == 0) previewButton->click();
  }
  vlTrace(QStringLiteral("VQ-MainWindow::applyPreset()"), QStringLiteral("end"));
}

void MyMainWindow::doResetAll() {
  vlTrace(QStringLiteral("VQ-MainWindow::doResetAll()"), QStringLiteral("begin"));
  resetParamMap();
  slidersFromMap();
  setupSlidersForBlurType(0);
  emit paramsChanged(&params);
  if (previewMode == 0) previewButton->click();
  vlTrace(QStringLiteral("VQ-MainWindow::doResetAll()"), QStringLiteral("end"));
}

void MyMainWindow::doEstimateBlur() {
  vlTrace(QStringLiteral("VQ-MainWindow::doEstimateBlur()"), QStringLiteral("begin"));
  estimateOnView(estimateBlurButton->text());
  vlTrace(QStringLiteral("VQ-MainWindow::doEstimateBlur()"), QStringLiteral("end"));
}

bool MyMainWindow::estimateOnView(const QString& button) {
  const MyImageData::Estimate outcome = imageData->doEstimateBlur(params);
  if (previewMode == 0) previewButton->click();
  refreshEstimateNotice();
  if (outcome == MyImageData::Estimate::Made) return true;
  // Without a word the user would take the unchanged preview (and OK's
  // result) for a deblurred one.
  showEstimateFailure(outcome, button);
  return false;
}

void MyMainWindow::showEstimateFailure(MyImageData::Estimate outcome, const QString& button) {
  QString text, informativeText;
  switch (outcome) {
    case MyImageData::Estimate::NoEdges:
      text = tr("No blur could be estimated in this part of the image.");
      informativeText = tr(
          "The part of the image in the preview has no edges to estimate the blur from (a flat area such as "
          "sky). Move the view to an area with clear edges, then click Estimate Blur again.");
      break;
    case MyImageData::Estimate::NoRadius:
      text = tr("No blur could be estimated with a Blur Radius of 0.");
      informativeText =
          tr("Unknown/Estimate estimates a blur up to the size the Blur Radius gives. Set the Blur "
             "Radius to the size of the blur, then click %1 again.")
              .arg(button);
      break;
    case MyImageData::Estimate::TooSmall:
      text = tr("No blur could be estimated in this part of the image.");
      informativeText = QString::fromStdString(imageData->estimateSizeProblem());
      if (!informativeText.isEmpty()) informativeText[0] = informativeText[0].toUpper();
      informativeText += tr(". Choose a smaller blur radius.");
      break;
    case MyImageData::Estimate::Failed:
      text = tr("No blur could be estimated.");
      informativeText =
          tr("The blur estimation failed. Click %1 to try again, or choose another blur type.").arg(button);
      break;
    case MyImageData::Estimate::Made:
    case MyImageData::Estimate::None:
      // A kernel, or nothing done (a busy engine): nothing to report.
      return;
  }
  vlTrace(QStringLiteral("VQ-MainWindow::estimateOnView()"), text);
  QMessageBox box(this);
  box.setWindowTitle(QStringLiteral("VemorAculon"));
  box.setIconPixmap(QPixmap(QStringLiteral(":/resources/myApp_icon.png")));
  box.setText(text);
  box.setInformativeText(informativeText);
  box.setStandardButtons(QMessageBox::Ok);
  vlExecMessageBox(box);
}

bool MyMainWindow::estimateBeforeOk() {
  if (params.DBT != 3 || imageData->selectEstimateFor(params)) return true;
  // Blur type 3 deblurs with the kept kernel only: without one estimated
  // with these values on this view, OK would give the host another image
  // than the values it records replay to (or its image untouched).
  vlTrace(QStringLiteral("VQ-MainWindow::okClicked()"), QStringLiteral("estimates the blur first"));
  if (estimateOnView(okButton->text())) return true;
  vlTrace(QStringLiteral("VQ-MainWindow::okClicked()"), QStringLiteral("no blur estimated"));
  return false;
}

void MyMainWindow::doRandParams() {
  vlTrace(QStringLiteral("VQ-MainWindow::doRandParams()"), QStringLiteral("begin"));
  piParam record = params;
  randomParams(record);
  setParams(record);
  emit paramsChanged(&params);
  emit requestUndoRedo(1);
  if (previewMode == 0) previewButton->click();
  vlTrace(QStringLiteral("VQ-MainWindow::doRandParams()"), QStringLiteral("end"));
}

void MyMainWindow::updateToolState() {
  if (showingPreview) {
    undoButton->setEnabled(historyStatus & 1);
    redoButton->setEnabled(historyStatus & 2);
    canvas()->tool = currentTool;
  } else {
    // On the original the history cannot be stepped; only panning works.
    undoButton->setEnabled(false);
    redoButton->setEnabled(false);
    canvas()->tool = 4;
  }
}

void MyMainWindow::setEnableUndoReDo(int histStatus) {
  historyStatus = histStatus;
  updateToolState();
}

void MyMainWindow::undoToolButtonClicked() { emit requestUndoRedo(2); }

void MyMainWindow::redoToolButtonClicked() { emit requestUndoRedo(3); }

void MyMainWindow::selectToolButtonClicked() {
  currentTool = 3;
  canvas()->tool = 3;
  canvas()->unsetCursor();
  canvas()->setCursor(Qt::CrossCursor);
}

void MyMainWindow::handToolButtonClicked() {
  currentTool = 4;
  canvas()->tool = 4;
  canvas()->unsetCursor();
  canvas()->setCursor(Qt::OpenHandCursor);
}

void MyMainWindow::captureSnapshot() {
  if (snapshots.size() >= kMaxSnapshots) return;
  snapshots.append(params);
  const int count = snapshots.size();
  if (count >= kMaxSnapshots) snapButton->setEnabled(false);
  currentSnapshot = count - 1;
  snapButton->setText(tr("Snap-") + QString::number(count));
  prevSnapButton->setEnabled(currentSnapshot > 0 || count == 1);
  nextSnapButton->setEnabled(false);
}

void MyMainWindow::gotoPrevSnap() {
  if (snapshots.isEmpty()) return;
  if (snapshots.size() == 1) {
    // The one snapshot is applied again; index and label stay.
    setParams(snapshots.first());
  } else {
    if (currentSnapshot <= 0) return;
    --currentSnapshot;
    if (currentSnapshot == 0) prevSnapButton->setEnabled(false);
    nextSnapButton->setEnabled(true);
    snapButton->setText(tr("Snap-") + QString::number(currentSnapshot + 1));
    setParams(snapshots.at(currentSnapshot));
  }
  emit paramsChanged(&params);
  emit requestUndoRedo(1);
}

void MyMainWindow::gotoNextSnap() {
  if (currentSnapshot + 1 >= snapshots.size()) return;
  ++currentSnapshot;
  if (currentSnapshot == snapshots.size() - 1) nextSnapButton->setEnabled(false);
  prevSnapButton->setEnabled(true);
  snapButton->setText(tr("Snap-") + QString::number(currentSnapshot + 1));
  setParams(snapshots.at(currentSnapshot));
  emit paramsChanged(&params);
  emit requestUndoRedo(1);
}

void MyMainWindow::showSidePanel(int index, bool shown) {
  splitter->widget(index)->setVisible(shown);
  // The layout would give the canvas its new size only later: lay the
  // splitter out now, so that the view region and the preview follow at once
  // and no later size change leaves the preview on another region.
  splitter->refresh();
  doViewChanged();
}

void MyMainWindow::moveRightSplitter() {
  rightPanelHidden = !rightPanelHidden;
  rightArrowButton->setArrowType(rightPanelHidden ? Qt::LeftArrow : Qt::RightArrow);
  showSidePanel(2, !rightPanelHidden);
}

void MyMainWindow::moveLeftSplitter() {
  leftPanelHidden = !leftPanelHidden;
  leftArrowButton->setArrowType(leftPanelHidden ? Qt::RightArrow : Qt::LeftArrow);
  showSidePanel(0, !leftPanelHidden);
  // Thumbnails are made only while the panel is visible.
  if (!leftPanelHidden && preprocessed) presets->makeThumbnails(true);
}

bool MyMainWindow::doPreProcessing(bool interactive) {
  vlTrace(QStringLiteral("VQ-MainWindow::doPreProcessing()"), QStringLiteral("begin"));
  if (interactive && !japaneseLocale() && updateManager) updateManager->check(true);
  if (!imageData->isReady()) {
    errorCode = 1;
    closing = true;
    close();
    vlTrace(QStringLiteral("VQ-MainWindow::doPreProcessing()"), QStringLiteral("end"));
    return false;
  }
  if (interactive && !QSettings().value(QStringLiteral("leftPanelHidden"), true).toBool())
    presets->makeThumbnails(true);
  preprocessed = true;
  if (interactive) {
    imageData->setup();
    // 100 % on the middle of the image, and the first preview.
    canvas()->setZoom(1);
    handleResizeTimerEvent();
  }
  vlTrace(QStringLiteral("VQ-MainWindow::doPreProcessing()"), QStringLiteral("end"));
  return true;
}

void MyMainWindow::showProgress(int done, int total) {
  if (!progressShown) {
    progressShown = true;
    progressBar->setRange(0, total);
    progressBar->show();
    progressLabel->setText(progressText);
    progressLabel->show();
  }
  progressBar->setValue(done);
  // Repaints and timers go on while the engine works; user input waits.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  if (done >= total) {
    progressShown = false;
    progressBar->hide();
    progressLabel->hide();
  }
}

bool MyMainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ToolTip && !QSettings().value(QStringLiteral("ENABLE_TOOLTIP"), 1).toBool())
    return true;
  return QDialog::eventFilter(watched, event);
}
