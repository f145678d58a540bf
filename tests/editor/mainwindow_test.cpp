// The main window over a 64 x 48 image and the recording stub engine: the
// state after construction, the blur-type remapping, what a change records
// and computes, reset, snapshots, undo and redo on the original, the zoom
// commands, the resize timer, the settings, refused closes, OK and Cancel
// (OK during a preview or an estimation, a value being typed, the controls
// while OK processes), the focus taken by a click on the picture, the window
// destroyed while a value field has the focus, the undo and redo keys from
// every control of the panel, while a value is being typed and once its text
// is back at the value taken, the missing install key, the menu, links, the
// tool-tip switch; and a screenshot of the window over a test photograph
// with the real engine.
#include "mainwindow.h"

#include <QBuffer>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QSplitter>
#include <QTemporaryDir>
#include <QToolButton>
#include <QToolTip>
#include <QtTest>
#include <cstring>
#include <functional>

#include "desktopopener.h"
#include "enginepaths.h"
#include "fitlabel.h"
#include "imageview.h"
#include "navview.h"
#include "presetitem.h"
#include "stubcontrol.h"
#include "tracelog.h"
#include "updatemanager.h"
#include "vlimage.h"
#include "vlimproc.h"
#include "vlpresets.h"
#include "vlslider.h"
#include "vlstyle.h"
#include "windowfixture.h"

// Receives the links the window opens (QDesktopServices::setUrlHandler).
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
  void install() {
    for (const char* scheme : {"file", "https", "http"})
      QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
  }
 public slots:
  void open(const QUrl& url) { urls << url; }
};

namespace {

// A slider released at `position` (inner units), as a drag ends.
void dragAndRelease(VlSlider* slider, int position) {
  slider->slider->setSliderDown(true);
  slider->slider->setSliderPosition(position);
  slider->slider->setSliderDown(false);
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool sameParams(const piParam& a, const piParam& b) {
  return a.DBT == b.DBT && a.DRD == b.DRD && a.DDR == b.DDR && a.DLM == b.DLM && a.PSP == b.PSP &&
         a.PRD == b.PRD && a.PDT == b.PDT;
}

// Shows the window and waits until it is the active one, as the keyboard
// tests need: false when it never became active.
bool showActive(QWidget* w) {
  w->show();
  QApplication::setActiveWindow(w);
  return QTest::qWaitForWindowActive(w);
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir installDir_;
  QString installFolder_;  // ends in "/"
  std::unique_ptr<VlImProc> binding_;
  std::unique_ptr<StubControl> stub_;
  BoxRecorder boxes_;
  UrlCatcher links_;
  QTemporaryDir openerDir_;
  FakeOpener opener_;

  int historySize(MyMainWindow& w) { return w.imageData->history()->undoSize(); }
  int previews() { return stub_->state().deblurCalls; }
  // Shows the window at its first-start size at 100 % with its first
  // preview; the resize timer of the show is stopped.
  bool showAt100(MyMainWindow& w) {
    w.resize(w.firstStartSize());
    w.show();
    if (!QTest::qWaitForWindowExposed(&w) || !w.doPreProcessing(false)) return false;
    w.zoom100();
    QTest::qWait(20);
    w.resizeTimer->stop();
    return true;
  }

 private slots:
  void initTestCase() {
    vlSetEditorIdentity();
    vlTraceCreate();
    binding_ = std::make_unique<VlImProc>(vlStubEnginePath());
    vlSetImProcInstance(binding_.get());
    stub_ = std::make_unique<StubControl>(vlStubEnginePath());
    QVERIFY(stub_->ok());
    QVERIFY(installDir_.isValid());
    installFolder_ = installDir_.path() + QStringLiteral("/");
    QVERIFY(QDir(installDir_.path()).mkpath(QStringLiteral("Presets")));
    QVERIFY(vlWriteInstallKey(installFolder_));
    boxes_.install();
    links_.install();
    QVERIFY(opener_.install(openerDir_.path()));
  }

  void init() {
    QSettings().clear();
    stub_->reset();
    boxes_.clear();
    links_.urls.clear();
    opener_.clear();
    opener_.setStatus(0);
  }

  void cleanupTestCase() {
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    vlSetMessageBoxHook(nullptr);
    vlSetImProcInstance(nullptr);
  }

  void constructionState() {
    TestImage image(64, 48);
    const piParam start = vlParams(1, 2.5, 30, 0.4, 0.3, 1.2, 0.1);
    auto w = image.window(start);

    QVERIFY(!w->undoButton->isEnabled());
    QVERIFY(!w->redoButton->isEnabled());
    QVERIFY(!w->estimateBlurButton->isEnabled());
    QVERIFY(!w->angleSlider->isEnabled());  // enabled only for straight motion
    // The history holds exactly the start parameters, and nothing was
    // computed: no paramsChanged during construction.
    QCOMPARE(historySize(*w), 1);
    QCOMPARE(w->imageData->history()->redoSize(), 0);
    QVERIFY(sameParams(w->imageData->history()->current(), start));
    QVERIFY(sameParams(w->params, start));
    QCOMPARE(w->paramMap.value(QStringLiteral("DBT")), 1.0);
    QCOMPARE(previews(), 0);
    QCOMPARE(w->blurTypeCombo->currentIndex(), 1);
    QCOMPARE(w->radiusSlider->valueEdit->text(), QStringLiteral("2.50"));
    QCOMPARE(w->errorCode, -1);
    QCOMPARE(w->currentTool, 4);
    QCOMPARE(w->canvas()->tool, 4);
    QCOMPARE(w->canvas()->cursor().shape(), Qt::OpenHandCursor);
    QCOMPARE(w->windowTitle(), QStringLiteral("Vemor Aculon"));
    QVERIFY(!(w->windowFlags() & Qt::WindowCloseButtonHint));
    QVERIFY(w->windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(w->previewButton->isChecked());
    QVERIFY(w->updateManager);
    QVERIFY(boxes_.texts.isEmpty());

    // Empty settings: Deblur open, Sharpen closed, presets hidden, parameters
    // shown.
    QVERIFY(w->deblurHeader->isChecked());
    QVERIFY(!w->deblurGroup->isHidden());
    QVERIFY(!w->sharpenHeader->isChecked());
    QVERIFY(w->sharpenGroup->isHidden());
    QVERIFY(w->leftPanelHidden);
    QVERIFY(w->presetsFrame->isHidden());
    QVERIFY(!w->rightPanelHidden);
    QVERIFY(!w->paramFrame->isHidden());

    const QByteArray trace = vlTraceLog()->data();
    QVERIFY(trace.contains("VQ-MainWindow::MainWindow() - 0x"));
    QVERIFY(trace.contains("VQ-MainWindow::MainWindow() - Setup Connections begin\n"));
    QVERIFY(trace.contains("VQ-MainWindow::MainWindow() - Setup Connections end\n"));
    QVERIFY(trace.contains("VQ-MainWindow::mainWindow()  - end - 0x"));
  }

  // Estimate Blur on a region without edges: the engine's estimate is the
  // kernel that changes nothing, and the window says so (and where to look
  // instead); a real estimate shows no box.
  void estimateWithoutEdges_data() {
    QTest::addColumn<bool>("impulse");
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("edges") << false << QStringList{};
    QTest::newRow("no edges") << true
                              << QStringList{
                                     QStringLiteral("No blur could be estimated in this part of the image.")};
  }
  void estimateWithoutEdges() {
    QFETCH(bool, impulse);
    TestImage image(64, 48);
    auto w = image.window(vlParams(3, 3.0));
    stub_->setEstimateImpulse(impulse);
    w->estimateBlurButton->click();
    QCOMPARE(stub_->state().estimateCalls, 1);
    QTEST(boxes_.texts, "texts");
    if (impulse) QVERIFY(boxes_.informativeTexts.first().contains(QStringLiteral("area with clear edges")));
    // The preview was computed with the estimate all the same.
    QCOMPARE(stub_->state().lastDeblur.useKernel, 1);
  }

  // Estimate Blur that gives no kernel that deblurs says why, with the boxes
  // OK shows for the same cases, and the button to click again.
  void estimateBlurSaysWhy_data() {
    QTest::addColumn<double>("drd");
    QTest::addColumn<int>("estimateResult");
    QTest::addColumn<int>("estimates");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("informative");  // a part of the informative text
    QTest::newRow("radius 0") << 0.0 << 1 << 0
                              << QStringLiteral("No blur could be estimated with a Blur Radius of 0.")
                              << QStringLiteral("then click Estimate Blur again.");
    QTest::newRow("engine failure") << 3.0 << -5 << 1 << QStringLiteral("No blur could be estimated.")
                                    << QStringLiteral("Click Estimate Blur to try again");
  }
  void estimateBlurSaysWhy() {
    QFETCH(double, drd);
    QFETCH(int, estimateResult);
    QFETCH(QString, text);
    QFETCH(QString, informative);
    TestImage image(64, 48);
    auto w = image.window(vlParams(3, drd));
    stub_->setResult("acBlurEstimate", estimateResult);
    w->estimateBlurButton->click();
    QTEST(stub_->state().estimateCalls, "estimates");
    QCOMPARE(boxes_.texts, QStringList{text});
    QVERIFY2(boxes_.informativeTexts.first().contains(informative),
             qPrintable(boxes_.informativeTexts.first()));
    QCOMPARE(w->imageData->keptKernel().width, 0);
    QVERIFY(w->isEnabled() && w->estimateBlurButton->isEnabled());
  }

  void invalidStartParametersBecomeValid() {
    TestImage image(64, 48);
    piParam start = vlParams(7, 2.0);  // no such blur type
    auto w = image.window(start);
    QVERIFY(sameParams(w->params, vlDefaultParams()));
    start = vlParams(1, 9.0, 0, 0.2, 0, 5.0);  // clamped to the slider limits
    auto clamped = image.window(start);
    QCOMPARE(clamped->params.DRD, 6.0);
    QCOMPARE(clamped->params.PRD, 2.0);
  }

  void estimatedBlurRemapsTwoSliders() {
    TestImage image(96, 80);  // large enough to estimate the largest kernel
    auto w = image.window(vlParams(3, 3.0, 90));
    QCOMPARE(w->angleSlider->label->text(), QStringLiteral("Edge Softness"));
    QVERIFY(w->estimateBlurButton->isEnabled());
    QVERIFY(w->angleSlider->isEnabled());
    QCOMPARE(w->radiusSlider->valueEdit->text(), QStringLiteral("5"));
    QCOMPARE(w->angleSlider->valueEdit->text(), QStringLiteral("0.50"));
    QCOMPARE(w->radiusSlider->slider->maximum(), 1000);
    QCOMPARE(w->angleSlider->slider->maximum(), 100);

    // Dragging the radius to the end stores DRD 6; with no estimate for it
    // there is no new preview. Each change is a history entry, and undo is
    // offered.
    QSignalSpy changes(w.get(), &MyMainWindow::paramsChanged);
    QSignalSpy records(w.get(), &MyMainWindow::requestUndoRedo);
    dragAndRelease(w->radiusSlider, 1000);
    QCOMPARE(w->params.DRD, 6.0);
    dragAndRelease(w->angleSlider, 25);
    QCOMPARE(w->params.DDR, 45.0);
    QCOMPARE(changes.count(), 0);
    QCOMPARE(records.count(), 2);
    QCOMPARE(historySize(*w), 3);
    QVERIFY(w->undoButton->isEnabled());
    QCOMPARE(previews(), 0);

    // Estimate Blur uses them and records nothing.
    w->estimateBlurButton->click();
    QCOMPARE(stub_->state().estimateCalls, 1);
    QCOMPARE(stub_->state().lastEstimate.kernelEntry.width, 21);  // n = 6 * 10 / 6 = 10
    QCOMPARE(historySize(*w), 3);

    // Back to a pixel radius: Out-of-Focus shows DRD again and gives up the
    // estimation controls.
    emit w->blurTypeCombo->activated(1);
    QCOMPARE(w->angleSlider->label->text(), QStringLiteral("Motion Angle"));
    QVERIFY(!w->angleSlider->isEnabled());
    QVERIFY(!w->estimateBlurButton->isEnabled());
    QCOMPARE(w->radiusSlider->valueEdit->text(), QStringLiteral("6.00"));
    QCOMPARE(w->radiusSlider->slider->maximum(), 600);
    QCOMPARE(w->params.DBT, 1);
    QCOMPARE(changes.count(), 1);
    QCOMPARE(historySize(*w), 4);
  }

  // Every radius step of blur type 3, both ways: dragged to step k, the
  // slider's DRD (k / 10 x 6, 4.1999999999999993 for step 7) estimates the
  // kernel of step k, and the slider shows k again after a switch to another
  // blur type and back; a window opened with that DRD, as OK gives it back,
  // shows step k.
  void radiusStepsUnderEstimate_data() {
    QTest::addColumn<int>("step");
    for (int k = 0; k <= 10; ++k) QTest::addRow("step %d", k) << k;
  }
  void radiusStepsUnderEstimate() {
    QFETCH(int, step);
    const QString shown = QString::number(step);
    TestImage image(96, 80);  // large enough to estimate the largest kernel
    auto w = image.window(vlParams(3, 1.0));  // between steps 1 and 2: every drag is a change
    dragAndRelease(w->radiusSlider, step * 100);
    QCOMPARE(w->radiusSlider->valueEdit->text(), shown);
    w->estimateBlurButton->click();
    QCOMPARE(stub_->state().estimateCalls, step < 1 ? 0 : 1);
    QCOMPARE(w->imageData->keptKernel().width, step < 1 ? 0 : 2 * step + 1);

    emit w->blurTypeCombo->activated(1);
    emit w->blurTypeCombo->activated(3);
    QCOMPARE(w->radiusSlider->valueEdit->text(), shown);
    QCOMPARE(w->radiusSlider->slider->value(), step * 100);

    auto reopened = image.window(w->params);
    QCOMPARE(reopened->radiusSlider->valueEdit->text(), shown);
    QCOMPARE(reopened->radiusSlider->slider->value(), step * 100);
    stub_->reset();
    reopened->estimateBlurButton->click();
    QCOMPARE(reopened->imageData->keptKernel().width, step < 1 ? 0 : 2 * step + 1);
  }

  void sliderReleaseRecordsOnceAndShowsThePreview() {
    TestImage image(64, 48);
    auto w = image.window();
    QVERIFY(w->doPreProcessing(false));
    w->originalButton->click();
    QCOMPARE(w->previewMode, 0);
    QVERIFY(!w->showingPreview);

    QSignalSpy changes(w.get(), &MyMainWindow::paramsChanged);
    dragAndRelease(w->suppressSlider, 50);
    QCOMPARE(changes.count(), 1);
    QCOMPARE(historySize(*w), 2);
    QCOMPARE(w->params.DLM, 0.5);
    QVERIFY(sameParams(w->imageData->history()->current(), w->params));
    QCOMPARE(w->previewMode, 1);
    QVERIFY(w->previewButton->isChecked());
    QVERIFY(w->showingPreview);
  }

  void resetAllRecordsOnceAndComputesOnce() {
    TestImage image(64, 48);
    auto w = image.window(vlParams(2, 4.0, 45, 0.7, 0.5, 1.5, 0.3));
    QVERIFY(w->doPreProcessing(false));
    w->originalButton->click();
    stub_->reset();
    QSignalSpy changes(w.get(), &MyMainWindow::paramsChanged);

    w->resetAllButton->click();
    QVERIFY(sameParams(w->params, vlDefaultParams()));
    QCOMPARE(w->blurTypeCombo->currentIndex(), 0);
    QCOMPARE(w->sharpRadiusSlider->valueEdit->text(), QStringLiteral("0.80"));
    QCOMPARE(changes.count(), 1);
    QCOMPARE(historySize(*w), 2);
    QCOMPARE(previews(), 1);
    QCOMPARE(w->previewMode, 1);
  }

  void snapshots() {
    TestImage image(64, 48);
    auto w = image.window();
    QVERIFY(!w->prevSnapButton->isEnabled());

    w->snapButton->click();
    QCOMPARE(w->snapButton->text(), QStringLiteral("Snap-1"));
    QVERIFY(w->prevSnapButton->isEnabled());
    QVERIFY(!w->nextSnapButton->isEnabled());
    // With one snapshot Prev applies it again and keeps the label; each recall
    // that changes the parameters is a history entry.
    w->setStartParams(vlParams(0, 1.0));
    QCOMPARE(historySize(*w), 2);
    w->prevSnapButton->click();
    QCOMPARE(w->snapButton->text(), QStringLiteral("Snap-1"));
    QCOMPARE(w->params.DRD, 0.0);
    QCOMPARE(historySize(*w), 3);
    w->prevSnapButton->click();  // the same parameters again: no empty step
    QCOMPARE(historySize(*w), 3);

    for (int i = 2; i <= 99; ++i) {
      w->setParams(vlParams(0, i * 0.05));
      w->snapButton->click();
    }
    QCOMPARE(w->snapshots.size(), 99);
    QCOMPARE(w->snapButton->text(), QStringLiteral("Snap-99"));
    QVERIFY(!w->snapButton->isEnabled());
    QTest::keyClick(w.get(), Qt::Key_S);  // S does nothing at 99
    QCOMPARE(w->snapshots.size(), 99);

    w->prevSnapButton->click();
    QCOMPARE(w->snapButton->text(), QStringLiteral("Snap-98"));
    QCOMPARE(w->params.DRD, 98 * 0.05);
    QVERIFY(w->nextSnapButton->isEnabled());
    w->nextSnapButton->click();
    QCOMPARE(w->snapButton->text(), QStringLiteral("Snap-99"));
    QVERIFY(!w->nextSnapButton->isEnabled());
    QCOMPARE(historySize(*w), 5);
  }

  void undoRedoOffOnTheOriginal() {
    TestImage image(64, 48);
    auto w = image.window();
    dragAndRelease(w->suppressSlider, 40);
    dragAndRelease(w->suppressSlider, 60);
    QVERIFY(w->undoButton->isEnabled());
    w->undoButton->click();
    QCOMPARE(w->params.DLM, 0.4);
    QCOMPARE(w->suppressSlider->valueEdit->text(), QStringLiteral("0.40"));
    QVERIFY(w->undoButton->isEnabled());
    QVERIFY(w->redoButton->isEnabled());

    w->selectToolButtonClicked();
    w->originalButton->click();
    QVERIFY(!w->undoButton->isEnabled());
    QVERIFY(!w->redoButton->isEnabled());
    QCOMPARE(w->canvas()->tool, 4);
    w->previewButton->click();
    QVERIFY(w->undoButton->isEnabled());
    QVERIFY(w->redoButton->isEnabled());
    QCOMPARE(w->canvas()->tool, 3);
  }

  void keysAndCanvasPress() {
    TestImage image(64, 48);
    auto w = image.window();
    auto press = [&w](int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool autoRepeat = false) {
      QKeyEvent event(QEvent::KeyPress, key, modifiers, QString(), autoRepeat);
      QCoreApplication::sendEvent(w.get(), &event);
    };
    press(Qt::Key_1);
    QCOMPARE(w->previewMode, 0);
    press(Qt::Key_2, Qt::ShiftModifier);  // whatever the modifiers
    QCOMPARE(w->previewMode, 1);
    // A held key repeats on X11; the repeats change nothing.
    press(Qt::Key_Space, Qt::NoModifier, true);
    QCOMPARE(w->previewMode, 1);
    press(Qt::Key_Space);
    QCOMPARE(w->previewMode, 0);
    press(Qt::Key_S, Qt::NoModifier, true);
    QVERIFY(w->snapshots.isEmpty());
    press(Qt::Key_S);
    QCOMPARE(w->snapshots.size(), 1);

    // A hand-tool press on the canvas shows the original while it lasts.
    emit w->canvas()->mousePressedOnImage(false);
    QCOMPARE(w->previewMode, 1);
    emit w->canvas()->mousePressedOnImage(true);
    QCOMPARE(w->previewMode, 0);
    QVERIFY(w->originalButton->isChecked());
    emit w->canvas()->mousePressedOnImage(false);
    QCOMPARE(w->previewMode, 1);
  }

  void progressDisplay() {
    TestImage image(64, 48);
    auto w = image.window();
    w->setProgressText(QStringLiteral("processing..."));
    w->showProgress(2, 5);
    QVERIFY(!w->progressBar->isHidden());
    QCOMPARE(w->progressLabel->text(), QStringLiteral("processing..."));
    QCOMPARE(w->progressBar->value(), 2);
    w->showProgress(5, 5);
    QVERIFY(w->progressBar->isHidden());
    QVERIFY(w->progressLabel->isHidden());
    QVERIFY(!w->progressShown);
    // A task whose first call is already done shows and hides at once.
    w->showProgress(5, 5);
    QVERIFY(w->progressBar->isHidden());
    QCOMPARE(w->progressBar->maximum(), 5);
  }

  void zoom_data() {
    QTest::addColumn<double>("start");
    QTest::addColumn<QString>("action");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<bool>("outEnabled");
    QTest::addColumn<bool>("inEnabled");
    QTest::addColumn<bool>("hundredEnabled");
    QTest::addColumn<QString>("label");
    QTest::newRow("fit 0.35 shown") << 0.35 << "" << 0.35 << false << true << true << " 35.0%";
    QTest::newRow("0.35 in") << 0.35 << "in" << 1.0 << false << true << false << "100.0%";
    QTest::newRow("0.35 out") << 0.35 << "out" << 0.35 << false << true << true << " 35.0%";
    QTest::newRow("1 in") << 1.0 << "in" << 2.0 << true << true << true << "200.0%";
    QTest::newRow("1.0005 in") << 1.0005 << "in" << 2.0 << true << true << true << "200.0%";
    QTest::newRow("2 in") << 2.0 << "in" << 3.0 << true << true << true << "300.0%";
    QTest::newRow("3 in") << 3.0 << "in" << 4.0 << true << false << true << "400.0%";
    QTest::newRow("4 in") << 4.0 << "in" << 4.0 << true << false << true << "400.0%";
    QTest::newRow("1 out") << 1.0 << "out" << 1.0 << false << true << false << "100.0%";
    QTest::newRow("2 out") << 2.0 << "out" << 1.0 << false << true << false << "100.0%";
    QTest::newRow("3 out") << 3.0 << "out" << 2.0 << true << true << true << "200.0%";
    QTest::newRow("4 out") << 4.0 << "out" << 3.0 << true << true << true << "300.0%";
    QTest::newRow("2.5 out") << 2.5 << "out" << 1.0 << false << true << false << "100.0%";
    QTest::newRow("2.6 out") << 2.6 << "out" << 2.0 << true << true << true << "200.0%";
    QTest::newRow("3 to 100") << 3.0 << "100" << 1.0 << false << true << false << "100.0%";
    QTest::newRow("key + at 1") << 1.0 << "+" << 2.0 << true << true << true << "200.0%";
    QTest::newRow("key = at 2") << 2.0 << "=" << 3.0 << true << true << true << "300.0%";
    QTest::newRow("key - at 3") << 3.0 << "-" << 2.0 << true << true << true << "200.0%";
    QTest::newRow("key - at 1") << 1.0 << "-" << 1.0 << false << true << false << "100.0%";
    QTest::newRow("button in at 2") << 2.0 << "inButton" << 3.0 << true << true << true << "300.0%";
    QTest::newRow("Ctrl+Alt+0 at 3") << 3.0 << "Ctrl+Alt+0" << 1.0 << false << true << false << "100.0%";
  }

  void zoom() {
    QFETCH(double, start);
    QFETCH(QString, action);
    TestImage image(64, 48);
    auto w = image.window();
    QVERIFY(showActive(w.get()));
    // The canvas is placed at the start zoom directly: a 64 x 48 image fits
    // at 100 %, so setZoom would not go below it.
    w->canvas()->zoom = start;
    w->canvas()->clampView();
    w->handleResizeTimerEvent();
    if (action == QLatin1String("in"))
      w->zoomIn();
    else if (action == QLatin1String("out"))
      w->zoomOut();
    else if (action == QLatin1String("100"))
      w->zoom100();
    else if (action == QLatin1String("inButton"))
      w->zoomInButton->click();
    else if (action == QLatin1String("Ctrl+Alt+0")) {
      // A shortcut clicks its button after a short animation.
      QTest::keySequence(w.get(), QKeySequence(QStringLiteral("Ctrl+Alt+0")));
      QTest::qWait(300);
    } else if (!action.isEmpty())
      QTest::keyClick(w.get(), action.at(0).toLatin1());
    QTEST(w->canvas()->zoom, "zoom");
    QTEST(w->zoomOutButton->isEnabled(), "outEnabled");
    QTEST(w->zoomInButton->isEnabled(), "inEnabled");
    QTEST(w->zoom100Button->isEnabled(), "hundredEnabled");
    QTEST(w->zoomLabel->text(), "label");
    w->closing = true;
  }

  void threeResizesGiveOnePreview() {
    TestImage image(64, 48);
    auto w = image.window();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QVERIFY(w->doPreProcessing(false));
    QTest::qWait(1100);  // the resize of the first show
    stub_->reset();
    const QSize size = w->size();
    for (int i = 1; i <= 3; ++i) {
      w->resize(size + QSize(10 * i, 10 * i));
      QTest::qWait(100);
    }
    QCOMPARE(previews(), 0);
    QTest::qWait(1100);
    QCOMPARE(previews(), 1);
    w->closing = true;
  }

  void settingsRoundTrip() {
    TestImage image(64, 48);
    {
      auto w = image.window();
      w->show();  // a window never shown saves nothing
      QVERIFY(QTest::qWaitForWindowExposed(w.get()));
      w->sharpenHeader->click();
      w->deblurHeader->click();
      w->moveRightSplitter();
      w->moveLeftSplitter();
      w->resize(900, 700);
      w->saveSettings();
      w->closing = true;
    }
    QSettings settings;
    QCOMPARE(settings.value(QStringLiteral("tab1Sliders")).toBool(), false);
    QCOMPARE(settings.value(QStringLiteral("tab2Sliders")).toBool(), true);
    QCOMPARE(settings.value(QStringLiteral("rightPanelHidden")).toBool(), true);
    QCOMPARE(settings.value(QStringLiteral("leftPanelHidden")).toBool(), false);
    QVERIFY(!settings.value(QStringLiteral("geometry")).toByteArray().isEmpty());

    auto w = image.window();
    QVERIFY(!w->deblurHeader->isChecked());
    QVERIFY(w->deblurGroup->isHidden());
    QVERIFY(w->sharpenHeader->isChecked());
    QVERIFY(!w->sharpenGroup->isHidden());
    QVERIFY(w->rightPanelHidden);
    QVERIFY(w->paramFrame->isHidden());
    QCOMPARE(w->rightArrowButton->arrowType(), Qt::LeftArrow);
    QVERIFY(!w->leftPanelHidden);
    QVERIFY(!w->presetsFrame->isHidden());
    QCOMPARE(w->size(), QSize(900, 700));
  }

  // A silent run (the window never shown) ends through OK or Cancel without
  // touching the settings the user's last shown window left.
  void silentRunLeavesTheSettings_data() {
    QTest::addColumn<bool>("ok");
    QTest::newRow("OK") << true;
    QTest::newRow("Cancel") << false;
  }
  void silentRunLeavesTheSettings() {
    QFETCH(bool, ok);
    TestImage image(64, 48);
    QSize left;  // as the user left the window
    {
      auto shown = image.window();
      shown->show();
      QVERIFY(QTest::qWaitForWindowExposed(shown.get()));
      shown->sharpenHeader->click();
      shown->moveLeftSplitter();
      shown->resize(1000, 760);
      left = shown->size();
      shown->saveSettings();
      shown->closing = true;
    }
    QSettings settings;
    QStringList keys = settings.allKeys();
    keys.sort();
    QMap<QString, QVariant> before;
    for (const QString& key : keys) before[key] = settings.value(key);
    QVERIFY(before.contains(QStringLiteral("geometry")));

    auto silent = image.window(vlParams(1, 2.0));
    QVERIFY(silent->doPreProcessing(false));
    if (ok)
      silent->okClicked();
    else
      silent->cancelClicked();
    QCOMPARE(silent->errorCode, ok ? 0 : 1);
    settings.sync();
    QStringList after = settings.allKeys();
    after.sort();
    QCOMPARE(after, keys);
    for (const QString& key : keys) QVERIFY2(settings.value(key) == before[key], qPrintable(key));
    // The next shown window opens as the user left it.
    auto next = image.window();
    QCOMPARE(next->size(), left);
  }

  void strayClosesAreRefused() {
    TestImage image(64, 48);
    auto w = image.window();
    QVERIFY(showActive(w.get()));
    QVERIFY(!w->close());
    QVERIFY(w->isVisible());
    QTest::keyClick(w.get(), Qt::Key_F4, Qt::AltModifier);
    QVERIFY(w->isVisible());
    QCloseEvent fromWindowManager;
    QCoreApplication::sendEvent(w.get(), &fromWindowManager);
    QVERIFY(!fromWindowManager.isAccepted());
    QVERIFY(w->isVisible());
    // Escape reaches Cancel only through its shortcut, which clicks the
    // button after its short animation.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QTRY_VERIFY(!w->isVisible());
    QCOMPARE(w->errorCode, 1);
    QVERIFY(w->closing);
  }

  void okProcessesTheWholeImage_data() {
    QTest::addColumn<int>("engineResult");
    QTest::addColumn<int>("errorCode");
    QTest::newRow("done") << 1 << 0;
    QTest::newRow("stopped") << 0 << 1;
    QTest::newRow("engine error") << 997 << -1;
  }

  void okProcessesTheWholeImage() {
    QFETCH(int, engineResult);
    TestImage image(64, 48);
    auto w = image.window(vlParams(1, 2.0));
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    stub_->setResult("acDeblurSharpen", engineResult);
    w->okButton->click();
    QTEST(w->errorCode, "errorCode");
    QVERIFY(!w->isVisible());
    const StubDeblurCall& call = stub_->state().lastDeblur;
    QCOMPARE(stub_->state().deblurCalls, 1);
    QCOMPARE(call.img.width, 64);
    QCOMPARE(call.img.height, 48);
    QCOMPARE(call.step, 1);
    QCOMPARE(static_cast<const void*>(call.img.dst), static_cast<const void*>(image.host.data()));
    QCOMPARE(call.img.dstRowBytes, image.rowBytes);
    QVERIFY(call.img.src != call.img.dst);
    QVERIFY(call.hasCtrl);
    // The engine read an unchanged copy of the whole host image.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(call.srcCopy), image.rowBytes * 48),
             QByteArray(reinterpret_cast<const char*>(image.host.data()), image.rowBytes * 48));
    QVERIFY(QSettings().contains(QStringLiteral("geometry")));
  }

  // OK under blur type 3 with no kernel that deblurs (no Estimate Blur yet,
  // or one on a region without edges) estimates on the view first, with its
  // progress, and processes with that kernel; from the original it ends on
  // the preview, as Estimate Blur does. When no blur can be estimated the
  // window says why and stays open with the image untouched; the user goes
  // on (a radius, an area with edges) and OK then processes.
  void okUnderEstimateEstimatesFirst_data() {
    QTest::addColumn<double>("drd");
    QTest::addColumn<bool>("estimatedBefore");
    QTest::addColumn<bool>("impulse");
    QTest::addColumn<int>("estimateResult");
    QTest::addColumn<int>("estimatesByOk");
    QTest::addColumn<QString>("box");  // empty: OK processes
    const QString noEdges = QStringLiteral("No blur could be estimated in this part of the image.");
    QTest::newRow("never estimated") << 3.0 << false << false << 1 << 1 << QString();
    QTest::newRow("estimated before") << 3.0 << true << false << 1 << 0 << QString();
    QTest::newRow("no edges") << 3.0 << false << true << 1 << 1 << noEdges;
    QTest::newRow("no edges, estimated before") << 3.0 << true << true << 1 << 1 << noEdges;
    QTest::newRow("radius 0") << 0.0 << false << false << 1 << 0
                              << QStringLiteral("No blur could be estimated with a Blur Radius of 0.");
    QTest::newRow("engine failure") << 3.0 << false << false << -5 << 1
                                    << QStringLiteral("No blur could be estimated.");
  }
  void okUnderEstimateEstimatesFirst() {
    QFETCH(double, drd);
    QFETCH(bool, estimatedBefore);
    QFETCH(bool, impulse);
    QFETCH(int, estimateResult);
    QFETCH(int, estimatesByOk);
    QFETCH(QString, box);
    TestImage image(64, 48);
    auto w = image.window(vlParams(3, drd));
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    stub_->setEstimateImpulse(impulse);
    stub_->setResult("acBlurEstimate", estimateResult);
    if (estimatedBefore) w->estimateBlurButton->click();
    boxes_.clear();
    w->originalButton->click();
    const int estimatesBefore = stub_->state().estimateCalls;
    const std::vector<uchar> untouched = image.host;
    const void* host = image.host.data();

    w->okButton->click();
    const StubState& s = stub_->state();
    QCOMPARE(s.estimateCalls - estimatesBefore, estimatesByOk);
    // OK turns to the preview when it estimates, as Estimate Blur does.
    const bool kernelBefore = estimatedBefore && !impulse;
    QCOMPARE(w->previewMode, kernelBefore ? 0 : 1);
    if (estimatesByOk) {
      // Estimate Blur's estimation: the view's region, with progress.
      const VlImageData& model = *w->imageData;
      QCOMPARE(s.lastEstimate.img.width, model.processRegion().width() / model.decimation());
      QCOMPARE(s.lastEstimate.img.height, model.processRegion().height() / model.decimation());
      QVERIFY(s.lastEstimate.ctrl.cb && s.lastEstimate.ctrl.user);
    }
    if (box.isEmpty()) {
      QCOMPARE(boxes_.texts, QStringList());
      QCOMPARE(w->errorCode, 0);
      QVERIFY(!w->isVisible());
      QCOMPARE(static_cast<const void*>(s.lastDeblur.img.dst), host);
      QCOMPARE(s.lastDeblur.img.width, 64);
      QCOMPARE(s.lastDeblur.useKernel, 1);
      QCOMPARE(s.lastDeblur.kernel.width, 11);
      QCOMPARE(s.lastDeblur.kernelSum, 1.0f);
      return;
    }
    QCOMPARE(boxes_.texts, QStringList{box});
    QCOMPARE(w->errorCode, -1);
    QVERIFY(w->isVisible());
    QVERIFY(!w->closing);
    QVERIFY(w->okButton->isEnabled());
    QVERIFY(w->radiusSlider->isEnabled());
    QVERIFY(s.lastDeblur.img.dst != host);  // previews only
    QVERIFY(image.host == untouched);

    stub_->reset();
    boxes_.clear();
    dragAndRelease(w->radiusSlider, 500);
    w->okButton->click();
    QCOMPARE(boxes_.texts, QStringList());
    QCOMPARE(w->errorCode, 0);
    QCOMPARE(stub_->state().estimateCalls, 1);
    QCOMPARE(static_cast<const void*>(stub_->state().lastDeblur.img.dst), host);
    QCOMPARE(stub_->state().lastDeblur.kernel.width, 11);
  }

  // Under blur type 3 the kernel belongs to the radius, the edge softness
  // and the view it was estimated with. After each sequence of the real
  // widgets on a blurred photograph with the real engine, OK's output
  // equals a silent run with the values OK records (the window over the
  // same image, doPreProcessing(false), estimateForSilentRun, OK: main's
  // calls). Steps: "radius k" drags the radius to step k, "softness p" the
  // edge softness to p / 100; "estimate", "snap", "prev", "undo" press the
  // buttons; "shot NAME" saves the window as NAME.png in the build folder.
  void okUnderEstimateMatchesItsReplay_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("notice");  // before OK: the preview's estimate is out of date
    QTest::addColumn<double>("drd");   // recorded by OK
    QTest::addColumn<double>("ddr");
    QTest::newRow("estimate at 4, radius 8")
        << QStringList{"radius 4", "estimate", "radius 8", "shot mainwindow_estimate_stale"} << true << 4.8
        << 0.0;
    QTest::newRow("estimate at 8, radius 4")
        << QStringList{"radius 8", "estimate", "radius 4"} << true << 2.4 << 0.0;
    QTest::newRow("estimate, softness 0.5")
        << QStringList{"radius 4", "estimate", "softness 50"} << true << 2.4 << 90.0;
    QTest::newRow("snapshots") << QStringList{"radius 4", "estimate",
                                              "snap",     "radius 8",
                                              "estimate", "snap",
                                              "prev",     "shot mainwindow_estimate_snapshot"}
                               << false << 2.4 << 0.0;
    QTest::newRow("undo of a radius change")
        << QStringList{"radius 4", "estimate", "radius 8", "undo"} << false << 2.4 << 0.0;
    QTest::newRow("undo after an estimate")
        << QStringList{"radius 4", "estimate", "radius 8", "estimate", "undo"} << false << 2.4 << 0.0;
  }
  void okUnderEstimateMatchesItsReplay() {
    QFETCH(QStringList, steps);
    QFETCH(bool, notice);
    QFETCH(double, drd);
    QFETCH(double, ddr);
    // A photograph blurred by scaling it down and up again; small, since the
    // blur estimation is the engine's slowest work.
    const QImage sharp = QImage(QStringLiteral(VL_TEST_DATA_DIR "/astronaut_256.ppm"))
                             .scaled(96, 96, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QVERIFY(!sharp.isNull());
    const QImage photo = sharp.scaled(sharp.size() / 3, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                             .scaled(sharp.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    VlImProc real(vlRealEnginePath());
    struct Restore {
      VlImProc* stub;
      ~Restore() { vlSetImProcInstance(stub); }
    } restore{binding_.get()};
    vlSetImProcInstance(&real);

    TestImage image(photo);
    auto w = image.window(vlParams(3, 1.0));  // between radius steps 1 and 2
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QVERIFY(w->doPreProcessing(true));
    w->resizeTimer->stop();
    // The view is the whole image at 100 %, the region a silent run uses.
    QCOMPARE(w->imageData->processRegion(), QRect(0, 0, image.width, image.height));
    QCOMPARE(w->imageData->decimation(), 1);
    for (const QString& step : steps) {
      const QStringList words = step.split(QLatin1Char(' '));
      if (words[0] == QLatin1String("radius")) {
        dragAndRelease(w->radiusSlider, words[1].toInt() * 100);
      } else if (words[0] == QLatin1String("softness")) {
        dragAndRelease(w->angleSlider, words[1].toInt());
      } else if (words[0] == QLatin1String("estimate")) {
        w->estimateBlurButton->click();
        QVERIFY(!w->estimateNotice->isVisibleTo(w.get()));
      } else if (words[0] == QLatin1String("snap")) {
        w->snapButton->click();
      } else if (words[0] == QLatin1String("prev")) {
        w->prevSnapButton->click();
      } else if (words[0] == QLatin1String("undo")) {
        QVERIFY(w->undoButton->isEnabled());
        w->undoButton->click();
      } else if (words[0] == QLatin1String("shot")) {
        const QString path = QDir::current().absoluteFilePath(words[1] + QStringLiteral(".png"));
        QVERIFY(w->grab().save(path));
        qInfo("screenshot: %s", qPrintable(path));
      }
    }
    QCOMPARE(boxes_.texts, QStringList());
    QCOMPARE(w->estimateNotice->isVisibleTo(w.get()), notice);
    // The panel shows the values OK records.
    QCOMPARE(w->radiusSlider->valueEdit->text(), QString::number(std::lround(drd / 6 * 10)));
    w->okButton->click();
    QCOMPARE(w->errorCode, 0);
    QCOMPARE(w->params.DBT, 3);
    QCOMPARE(w->params.DRD, drd);
    QCOMPARE(w->params.DDR, ddr);

    TestImage replay(photo);
    auto silent = replay.window(w->params);
    QVERIFY(silent->doPreProcessing(false));
    QCOMPARE(silent->imageData->estimateForSilentRun(silent->params), std::string());
    silent->okClicked();
    QCOMPARE(silent->errorCode, 0);
    long differing = 0;
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x)
        differing += std::memcmp(image.host.data() + size_t(y) * image.rowBytes + size_t(x) * 3,
                                 replay.host.data() + size_t(y) * replay.rowBytes + size_t(x) * 3, 3) != 0;
    QCOMPARE(differing, 0L);
    // And OK deblurred: the output is not the input.
    TestImage input(photo);
    QVERIFY(image.host != input.host);
  }

  // Under blur type 3 every change of the view's region meets one check:
  // right after it, before any preview, the notice shows exactly when OK
  // would estimate again, and OK estimates again exactly then. Showing a side
  // panel recomputes the preview at once on the narrower view, as hiding one
  // does, so an estimate made earlier on a view is taken up again when the
  // view comes back. Steps: "estimate" presses Estimate Blur, "presets" and
  // "parameters" the arrows of the side panels, "resize" narrows the window
  // (its preview waits for the resize timer), "pan" moves the view, "zoom"
  // zooms in, "original" shows the original and the preview again.
  void everyViewChangeMeetsTheEstimateCheck_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("notice");
    QTest::newRow("presets shown") << QStringList{"estimate", "presets"} << true;
    QTest::newRow("parameters hidden") << QStringList{"estimate", "parameters"} << true;
    QTest::newRow("parameters hidden and shown")
        << QStringList{"estimate", "parameters", "estimate", "parameters"} << false;
    QTest::newRow("window resized") << QStringList{"estimate", "resize"} << true;
    QTest::newRow("pan") << QStringList{"estimate", "pan"} << true;
    QTest::newRow("zoom") << QStringList{"estimate", "zoom"} << true;
    QTest::newRow("original and back") << QStringList{"estimate", "original"} << false;
    QTest::newRow("back to an estimated view")
        << QStringList{"estimate", "presets", "estimate", "presets", "presets"} << false;
    QTest::newRow("presets shown, estimated") << QStringList{"presets", "estimate"} << false;
    QTest::newRow("never estimated") << QStringList{} << true;
  }
  void everyViewChangeMeetsTheEstimateCheck() {
    QFETCH(QStringList, steps);
    QFETCH(bool, notice);
    TestImage image(1600, 1200);  // larger than the view: a narrower view is another region
    auto w = image.window(vlParams(3, 3.0));
    QVERIFY(showAt100(*w));
    for (const QString& step : steps) {
      const QRect before = w->imageData->processRegion();
      const int previewsBefore = previews();
      if (step == QLatin1String("estimate")) {
        w->estimateBlurButton->click();
        QVERIFY(!w->estimateNotice->isVisibleTo(w.get()));
        continue;
      }
      if (step == QLatin1String("presets")) {
        w->leftArrowButton->click();
      } else if (step == QLatin1String("parameters")) {
        w->rightArrowButton->click();
      } else if (step == QLatin1String("resize")) {
        w->resize(w->size() - QSize(120, 0));
        QTRY_VERIFY(w->imageData->processRegion() != before);
        QVERIFY(w->resizeTimer->isActive());  // the preview is yet to come
      } else if (step == QLatin1String("pan")) {
        w->canvas()->updateOrigPositionWithOffset(QPoint(-40, 0));
      } else if (step == QLatin1String("zoom")) {
        w->zoomInButton->click();
      } else if (step == QLatin1String("original")) {
        w->originalButton->click();
        w->previewButton->click();
      }
      if (step == QLatin1String("presets") || step == QLatin1String("parameters")) {
        // The view follows the panel at once, the preview with it.
        QVERIFY(w->imageData->processRegion() != before);
        QCOMPARE(previews(), previewsBefore + 1);
        QCOMPARE(stub_->state().lastDeblur.img.width, w->imageData->processRegion().width());
        QTest::qWait(20);  // the layout has nothing left to change
        QCOMPARE(stub_->state().lastDeblur.img.width, w->imageData->processRegion().width());
      }
    }
    QCOMPARE(w->estimateNotice->isVisibleTo(w.get()), notice);
    w->resizeTimer->stop();
    const int estimates = stub_->state().estimateCalls;
    w->okButton->click();
    QCOMPARE(w->errorCode, 0);
    QCOMPARE(stub_->state().estimateCalls - estimates, notice ? 1 : 0);
    QCOMPARE(boxes_.texts, QStringList());
  }

  // The notice under blur type 3 says which case it is: no estimate yet (a
  // start with blur type 3, a type-3 preset or the blur type chosen on a
  // fresh photograph) or one made with other values; Estimate Blur hides it.
  // Beside the presets panel it shows a whole form of its text, never one cut
  // at both ends, and showing or hiding it leaves the view's region alone.
  void estimateNoticeSaysWhyAndFits_data() {
    QTest::addColumn<QString>("start");
    QTest::newRow("started with blur type 3") << "start";
    QTest::newRow("type-3 preset") << "preset";
    QTest::newRow("blur type chosen") << "combo";
  }
  void estimateNoticeSaysWhyAndFits() {
    QFETCH(QString, start);
    QSettings().setValue(QStringLiteral("leftPanelHidden"), false);  // the presets panel shown
    TestImage image(1600, 1200);
    auto w = image.window(start == QLatin1String("start") ? vlParams(3, 3.0) : vlParams(0, 3.0));
    QVERIFY(showAt100(*w));
    QVERIFY(!w->presetsFrame->isHidden());
    QVERIFY(!w->estimateNotice->isVisibleTo(w.get()) || start == QLatin1String("start"));
    if (start == QLatin1String("preset")) {
      PresetItem preset;
      preset.params = vlParams(3, 3.0);
      w->applyPreset(&preset);
    } else if (start == QLatin1String("combo")) {
      w->blurTypeCombo->setCurrentIndex(3);
      emit w->blurTypeCombo->activated(3);
    }
    const QRect region = w->imageData->processRegion();
    auto shownWhole = [&w](const QString& first) {
      QTest::qWait(20);  // the notice's layout
      const QString shown = w->estimateNotice->text();
      QCOMPARE(w->estimateNotice->texts().first(), first);
      QVERIFY2(w->estimateNotice->texts().contains(shown), qPrintable(shown));
      QVERIFY2(shown.endsWith(QLatin1String("click Estimate Blur")) ||
                   shown == QLatin1String("Click Estimate Blur"),
               qPrintable(shown));
      QVERIFY(w->estimateNotice->fontMetrics().horizontalAdvance(shown) <= w->estimateNotice->width());
    };
    QCOMPARE(w->params.DBT, 3);
    QVERIFY(w->estimateNotice->isVisibleTo(w.get()));
    shownWhole(QStringLiteral("No blur estimate: click Estimate Blur"));
    QCOMPARE(w->imageData->processRegion(), region);

    w->estimateBlurButton->click();
    QVERIFY(!w->estimateNotice->isVisibleTo(w.get()));
    QTest::qWait(20);
    QCOMPARE(w->imageData->processRegion(), region);
    dragAndRelease(w->radiusSlider, 300);
    QVERIFY(w->estimateNotice->isVisibleTo(w.get()));
    shownWhole(QStringLiteral("Blur estimate out of date: click Estimate Blur"));
    QCOMPARE(w->imageData->processRegion(), region);
    qInfo("beside the presets panel: \"%s\"", qPrintable(w->estimateNotice->text()));
    // Without the presets panel there is room for the whole text.
    w->leftArrowButton->click();
    QTRY_COMPARE(w->estimateNotice->text(), QStringLiteral("Blur estimate out of date: click Estimate Blur"));
    w->closing = true;
  }

  // With a desktop font large enough that the notice is the tallest thing in
  // the row above the view, the row keeps the notice's height while the
  // notice is hidden, and the bottom bar the progress display's while the
  // engine is idle: showing the notice (blur type 3 chosen, a changed
  // radius), hiding it (Estimate Blur) and the progress of a preview or an
  // estimate never move the canvas, so the region an estimate was made on
  // stays the one the preview shows.
  void estimateNoticeKeepsItsRoomWhileHidden_data() {
    QTest::addColumn<int>("startType");
    QTest::newRow("blur type 3 chosen") << 0;
    QTest::newRow("started with blur type 3") << 3;
  }
  void estimateNoticeKeepsItsRoomWhileHidden() {
    QFETCH(int, startType);
    const QFont appFont = QApplication::font();
    struct RestoreFont {
      QFont font;
      ~RestoreFont() { QApplication::setFont(font); }
    } restoreFont{appFont};
    QFont large = appFont;
    large.setPixelSize(40);
    QApplication::setFont(large);
    TestImage image(1600, 1200);
    auto w = image.window(vlParams(startType, 3.0));
    QVERIFY(showAt100(*w));
    const QRect region = w->imageData->processRegion();
    const QSize canvas = w->canvas()->size();
    // Empty when the canvas and the region are as they were at the start.
    auto moved = [&](const char* step) {
      QTest::qWait(20);  // the layout has nothing left to change
      if (w->canvas()->size() == canvas && w->imageData->processRegion() == region) return QString();
      return QStringLiteral("after %1: canvas %2 x %3, was %4 x %5")
          .arg(QLatin1String(step))
          .arg(w->canvas()->width())
          .arg(w->canvas()->height())
          .arg(canvas.width())
          .arg(canvas.height());
    };
    // The layout gives the notice its height: it is taller than the preview
    // buttons and the logo beside it.
    QVERIFY2(w->estimateNotice->sizeHint().height() > w->originalButton->height() + 4,
             qPrintable(QStringLiteral("notice %1, buttons %2")
                            .arg(w->estimateNotice->sizeHint().height())
                            .arg(w->originalButton->height())));
    struct Step {
      const char* name;
      std::function<void()> act;
      bool notice;
    };
    const Step steps[] = {
        {"the notice shown",
         [&] {
           if (startType == 3) return;
           QVERIFY(!w->estimateNotice->isVisibleTo(w.get()));
           w->blurTypeCombo->setCurrentIndex(3);
           emit w->blurTypeCombo->activated(3);
         },
         true},
        {"Estimate Blur", [&] { w->estimateBlurButton->click(); }, false},
        {"a changed radius", [&] { dragAndRelease(w->radiusSlider, 300); }, true},
    };
    for (const Step& step : steps) {
      step.act();
      QCOMPARE(w->estimateNotice->isVisibleTo(w.get()), step.notice);
      const QString fault = moved(step.name);
      QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }
    w->closing = true;
  }

  // The notice's tool tip is drawn as every other tool tip, dark on the pale
  // tool-tip ground, not in the notice's own yellow (about 1.7 to 1 on that
  // ground). Measured on the shown tip: its darkest pixels against its most
  // common one.
  void estimateNoticeToolTipIsReadable() {
    TestImage image(400, 300);
    auto w = image.window(vlParams(3, 3.0));
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QVERIFY(w->estimateNotice->isVisibleTo(w.get()));
    auto luminance = [](QRgb c) {
      auto lin = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
      };
      return 0.2126 * lin(qRed(c)) + 0.7152 * lin(qGreen(c)) + 0.0722 * lin(qBlue(c));
    };
    auto tipContrast = [&](QWidget* widget) -> double {
      QToolTip::hideText();
      QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), widget->mapToGlobal(QPoint(2, 2)));
      QApplication::sendEvent(widget, &help);
      if (!QToolTip::isVisible()) return -1;
      QWidget* tip = nullptr;
      for (QWidget* top : QApplication::topLevelWidgets())
        if (top->inherits("QTipLabel") && top->isVisible()) tip = top;
      if (!tip) return -2;
      const QImage shot = tip->grab().toImage().convertToFormat(QImage::Format_RGB32);
      QToolTip::hideText();
      QHash<QRgb, int> counts;
      for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) ++counts[shot.pixel(x, y)];
      QRgb ground = 0;
      int most = 0;
      for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) most = it.value(), ground = it.key();
      // The text's ink: the pixel farthest in luminance from the ground,
      // leaving out the tip's one-pixel frame.
      double best = 1;
      for (int y = 2; y < shot.height() - 2; ++y)
        for (int x = 2; x < shot.width() - 2; ++x) {
          const double a = luminance(shot.pixel(x, y)) + 0.05, b = luminance(ground) + 0.05;
          best = std::max(best, std::max(a, b) / std::min(a, b));
        }
      return best;
    };
    const double ordinary = tipContrast(w->okButton);
    const double notice = tipContrast(w->estimateNotice);
    qInfo("tool-tip contrast: %.1f to 1 on OK, %.1f to 1 on the notice", ordinary, notice);
    QVERIFY(ordinary >= 7);
    QVERIFY2(notice >= 7, qPrintable(QString::number(notice)));
    // The notice itself stays yellow.
    const QImage drawn = w->estimateNotice->grab().toImage().convertToFormat(QImage::Format_RGB32);
    bool yellow = false;
    for (int y = 0; y < drawn.height() && !yellow; ++y)
      for (int x = 0; x < drawn.width() && !yellow; ++x)
        yellow = drawn.pixel(x, y) == qRgb(0xf0, 0xc0, 0x40);
    QVERIFY(yellow);
    w->closing = true;
  }

  // On a photograph too small for the radius the box names the radii as the
  // radius control shows them under blur type 3 (steps 0 to 10), so that
  // the value it names can be set there.
  void tooSmallBoxNamesSteps() {
    TestImage image(40, 40);
    auto w = image.window(vlParams(3, 6.0));
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QVERIFY(w->doPreProcessing(false));
    QCOMPARE(w->radiusSlider->valueEdit->text(), QStringLiteral("10"));
    w->estimateBlurButton->click();
    QCOMPARE(stub_->state().estimateCalls, 0);
    QCOMPARE(boxes_.texts,
             QStringList{QStringLiteral("No blur could be estimated in this part of the image.")});
    QCOMPARE(
        boxes_.informativeTexts.first(),
        QStringLiteral("The part of the image in the preview is too small for a blur radius of 10: at most "
                       "3 fits 40 x 40 pixels. Choose a smaller blur radius."));
    // 3 set on the control estimates.
    w->radiusSlider->valueEdit->selectAll();
    QTest::keyClicks(w->radiusSlider->valueEdit, QStringLiteral("3"));
    QTest::keyClick(w->radiusSlider->valueEdit, Qt::Key_Return);
    boxes_.clear();
    w->estimateBlurButton->click();
    QCOMPARE(boxes_.texts, QStringList());
    QCOMPARE(stub_->state().estimateCalls, 1);
    w->closing = true;
  }

  // Under blur type 3 the radius moves in whole steps by the keyboard too:
  // each arrow key or PageUp/PageDown press one step, recorded as the step's
  // radius, never a value between steps.
  void radiusKeysMoveWholeSteps_data() {
    QTest::addColumn<double>("drd");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("step");
    QTest::newRow("8, left") << 4.8 << int(Qt::Key_Left) << "7" << 7;
    QTest::newRow("4, right") << 2.4 << int(Qt::Key_Right) << "5" << 5;
    QTest::newRow("4, page up") << 2.4 << int(Qt::Key_PageUp) << "5" << 5;
    QTest::newRow("4, page down") << 2.4 << int(Qt::Key_PageDown) << "3" << 3;
    QTest::newRow("between 7 and 8, right") << 4.77 << int(Qt::Key_Right) << "8" << 8;
  }
  void radiusKeysMoveWholeSteps() {
    QFETCH(double, drd);
    QFETCH(int, key);
    QFETCH(QString, shown);
    QFETCH(int, step);
    TestImage image(96, 72);
    auto w = image.window(vlParams(3, drd));
    QVERIFY(w->doPreProcessing(false));
    QTest::keyClick(w->radiusSlider->slider, Qt::Key(key));
    QCOMPARE(w->radiusSlider->valueEdit->text(), shown);
    // The radius recorded is the step's own (the value a drag to the step
    // gives), in the history too.
    QCOMPARE(w->params.DRD, step / 10.0 * 6);
    QCOMPARE(vlEstimateSliderValue(w->params.DRD), double(step));
    QCOMPARE(w->imageData->history()->current().DRD, w->params.DRD);
    w->closing = true;
  }

  // A preview the resize timer starts from OK's progress callback would
  // reach the engine while it runs (the engine turns it away and the
  // unwritten buffer would be shown): OK runs as busy, so the engine sees
  // only OK's call, and nothing is left to run afterwards.
  void okStartsNoPreviewMeanwhile() {
    TestImage image(64, 48);
    auto w = image.window(vlParams(1, 2.0));
    QVERIFY(w->doPreProcessing(false));
    stub_->reset();
    w->resizeTimer->start(0);  // due while OK runs
    w->okButton->click();
    QCOMPARE(w->errorCode, 0);
    QVERIFY(!w->resizeTimer->isActive());  // it fired inside OK
    QCOMPARE(stub_->state().deblurCalls, 1);
    QCOMPARE(stub_->state().lastDeblur.img.width, 64);
    QCOMPARE(stub_->state().lastDeblur.img.height, 48);
    QVERIFY(!w->imageData->hasPendingRequest());
  }

  // OK pressed while a preview or a blur estimation runs (a timer or a
  // signal served by the progress display, here a call posted just before)
  // would reach the engine inside the running call, which turns it away with
  // its "done" and writes nothing: the host would get its image back
  // untouched as if processed. OK waits for the work to end, then processes
  // the whole image.
  void okDuringEngineWorkWaitsForIt_data() {
    QTest::addColumn<bool>("estimation");
    QTest::newRow("preview") << false;
    QTest::newRow("estimation") << true;
  }

  void okDuringEngineWorkWaitsForIt() {
    QFETCH(bool, estimation);
    TestImage image(64, 48);
    auto w = image.window(estimation ? vlParams(3, 3.0) : vlParams(1, 2.0));
    QVERIFY(w->doPreProcessing(false));
    stub_->reset();
    bool pressedMeanwhile = false;
    QTimer::singleShot(0, w.get(), [&] {
      pressedMeanwhile = w->imageData->isBusy();
      w->okClicked();
    });
    if (estimation)
      w->estimateBlurButton->click();
    else
      w->doViewChanged();  // a preview of the view region
    QVERIFY(pressedMeanwhile);
    QTRY_VERIFY(w->closing);
    QCOMPARE(w->errorCode, 0);
    QCOMPARE(stub_->state().refusedCalls, 0);
    QCOMPARE(stub_->state().estimateCalls, estimation ? 1 : 0);
    QCOMPARE(stub_->state().deblurCalls, 2);  // the preview, then OK's
    const StubDeblurCall& call = stub_->state().lastDeblur;
    QCOMPARE(call.img.width, 64);
    QCOMPARE(call.img.height, 48);
    QCOMPARE(call.step, 1);
    QCOMPARE(static_cast<const void*>(call.img.dst), static_cast<const void*>(image.host.data()));
    QVERIFY(!w->isVisible());
  }

  // A value typed into a field without Return, then OK (Ctrl+Return): the
  // image is processed with the parameters the window gives back, the typed
  // value taken, or the field put back when its text is no number.
  void okTakesTheValueBeingTyped_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<double>("dlm");
    QTest::newRow("a number") << "0.5" << 0.5;
    QTest::newRow("no number") << "0.5x" << 0.2;
  }

  void okTakesTheValueBeingTyped() {
    QFETCH(QString, typed);
    QFETCH(double, dlm);
    TestImage image(64, 48);
    auto w = image.window(vlParams(1, 2.0));
    QVERIFY(showActive(w.get()));
    QVERIFY(w->doPreProcessing(false));
    QLineEdit* field = w->suppressSlider->valueEdit;
    field->setFocus();
    QTRY_VERIFY(field->hasFocus());
    field->selectAll();
    QTest::keyClicks(field, typed);
    stub_->reset();
    QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);  // OK's shortcut
    QTRY_VERIFY(w->closing);
    QCOMPARE(w->errorCode, 0);
    QCOMPARE(w->params.DLM, dlm);
    // The last engine call is OK's, with that value: nothing changed after it.
    const StubDeblurCall& call = stub_->state().lastDeblur;
    QCOMPARE(static_cast<const void*>(call.img.dst), static_cast<const void*>(image.host.data()));
    QVERIFY(sameBits(call.f[1], float(1.1 - dlm)));
    QCOMPARE(w->suppressSlider->valueEdit->text(), QString::number(dlm, 'f', 2));
  }

  // While OK's processing runs, nothing else can be done in the window, and
  // the controls say so; Cancel (reached then through a timer) changes
  // nothing of OK's outcome.
  void controlsDisabledWhileOkRuns() {
    TestImage image(64, 48);
    auto w = image.window(vlParams(1, 2.0));
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QVERIFY(w->doPreProcessing(false));
    QStringList enabledMeanwhile;
    bool ran = false, closedByCancel = false;
    QTimer::singleShot(0, w.get(), [&] {
      ran = true;
      for (QWidget* control :
           {static_cast<QWidget*>(w->okButton), static_cast<QWidget*>(w->cancelButton),
            static_cast<QWidget*>(w->menuButton), static_cast<QWidget*>(w->radiusSlider),
            static_cast<QWidget*>(w->blurTypeCombo), static_cast<QWidget*>(w->resetAllButton),
            static_cast<QWidget*>(w->originalButton), static_cast<QWidget*>(w->zoomInButton),
            static_cast<QWidget*>(w->presets), static_cast<QWidget*>(w->leftArrowButton),
            static_cast<QWidget*>(w->canvas()), static_cast<QWidget*>(w->navView)})
        if (control->isEnabled())
          enabledMeanwhile << QLatin1String(control->metaObject()->className()) + u' ' +
                                  control->objectName();
      QVERIFY(!w->progressBar->isHidden());
      w->cancelClicked();
      closedByCancel = w->closing || !w->isVisible();
    });
    w->okButton->click();
    QVERIFY(ran);
    QCOMPARE(enabledMeanwhile, QStringList());
    QVERIFY(!closedByCancel);
    QCOMPARE(w->errorCode, 0);
    QVERIFY(!w->isVisible());
  }

  // A click on the picture (the canvas or the navigator) takes the focus
  // from a value field: the window's keys and Ctrl+Z work again, instead of
  // being typed into the field.
  void clickOnThePictureTakesTheFocus_data() {
    QTest::addColumn<QString>("target");
    QTest::newRow("canvas") << "canvas";
    QTest::newRow("navigator") << "navigator";
  }

  void clickOnThePictureTakesTheFocus() {
    QFETCH(QString, target);
    TestImage image(64, 48);
    auto w = image.window();
    QVERIFY(showActive(w.get()));
    QVERIFY(w->doPreProcessing(false));
    QLineEdit* field = w->radiusSlider->valueEdit;
    field->setFocus();
    QTRY_VERIFY(field->hasFocus());
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("1.5"));
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(w->params.DRD, 1.5);

    QWidget* picture = target == QLatin1String("canvas") ? static_cast<QWidget*>(w->canvas())
                                                         : static_cast<QWidget*>(w->navView);
    QTest::mouseClick(picture, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    QTRY_VERIFY(!field->hasFocus());
    QCOMPARE(QApplication::focusWidget(), picture);
    // The window's keys: "1" shows the original, "2" the preview again.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_1);
    QCOMPARE(w->previewMode, 0);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_2);
    QCOMPARE(w->previewMode, 1);
    QCOMPARE(field->text(), QStringLiteral("1.50"));
    // Ctrl+Z undoes the typed radius (the undo button's shortcut clicks it
    // after its short animation).
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Z, Qt::ControlModifier);
    QTRY_COMPARE(w->params.DRD, 0.0);
    QCOMPARE(field->text(), QStringLiteral("0.00"));
    w->closing = true;
  }

  // The window destroyed while a value field has the focus and holds typed
  // text (an error path leaves the window shown): the field's end of editing
  // as the window goes must not reach the window's parameter handling, whose
  // members are gone by then. A fault here is a crash (a heap corruption),
  // so the case runs in a child process with a deadline.
  void destroyedWhileAFieldHasTheFocus() {
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    if (!vlRunInChild(scratch.path(), 120000)) return;
    TestImage image(64, 48);
    auto w = image.window();
    QVERIFY(showActive(w.get()));
    QLineEdit* field = w->radiusSlider->valueEdit;
    field->setFocus();
    QTRY_VERIFY(field->hasFocus());
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("2.5"));
    const qsizetype before = vlTraceLog()->data().size();
    w.reset();
    QVERIFY(!vlTraceLog()->data().mid(before).contains("VQ-MainWindow::doSliderChange()"));
  }

  // Typing 1.5 + Return, 2.5 + Return, then leaving the field (which ends
  // the editing once more): each undo steps back one typed value.
  void typedValuesUndoStepByStep() {
    TestImage image(64, 48);
    auto w = image.window();
    QVERIFY(w->doPreProcessing(false));
    QLineEdit* field = w->radiusSlider->valueEdit;
    for (const char* typed : {"1.5", "2.5"}) {
      field->selectAll();
      QTest::keyClicks(field, QLatin1String(typed));
      QTest::keyClick(field, Qt::Key_Return);
    }
    emit field->editingFinished();  // the focus left the field
    QCOMPARE(field->text(), QStringLiteral("2.50"));
    QCOMPARE(historySize(*w), 3);
    QVERIFY(w->undoButton->isEnabled());
    w->undoButton->click();
    QCOMPARE(field->text(), QStringLiteral("1.50"));
    QCOMPARE(w->params.DRD, 1.5);
    w->undoButton->click();
    QCOMPARE(field->text(), QStringLiteral("0.00"));
    QCOMPARE(w->params.DRD, 0.0);
    QVERIFY(!w->undoButton->isEnabled());
    w->closing = true;
  }

  // The window's Undo (Ctrl+Z) and Redo (Ctrl+Shift+Z) from the keyboard
  // while a control of the panel has the focus, after a value was typed and
  // taken with Return: a value field must not keep the keys for its own
  // (empty) text undo. Ctrl+Z undoes the typed value, Ctrl+Shift+Z brings it
  // back, and after Reset All (Ctrl+Alt+R) two Ctrl+Z give the typed value
  // and then the start values again; the fields follow. The buttons'
  // shortcuts click after a short animation, so each key waits for its step.
  void undoKeysReachTheWindowFromEveryControl_data() {
    QTest::addColumn<QString>("key");  // the field the value is typed into
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("focus");  // "field", or the control given the focus after Return
    QTest::newRow("Blur Radius field") << "DRD" << 4.5 << "field";
    QTest::newRow("Motion Angle field") << "DDR" << 45.0 << "field";
    QTest::newRow("Suppress Artifacts field") << "DLM" << 0.5 << "field";
    QTest::newRow("Sharpness field") << "PSP" << 0.5 << "field";
    QTest::newRow("Sharpness Radius field") << "PRD" << 1.5 << "field";
    QTest::newRow("Micro Contrast field") << "PDT" << 0.5 << "field";
    QTest::newRow("blur type box") << "DRD" << 4.5 << "blurType";
    QTest::newRow("preset list") << "DRD" << 4.5 << "presetList";
    QTest::newRow("Blur Radius handle") << "DRD" << 4.5 << "radiusHandle";
  }

  void undoKeysReachTheWindowFromEveryControl() {
    QFETCH(QString, key);
    QFETCH(double, value);
    QFETCH(QString, focus);
    // Generous: a busy machine may serve the animation's timer late.
    constexpr int kClickWait = 20000;
    const piParam start = vlParams(2, 3.0, 30);
    TestImage image(64, 48);
    auto w = image.window(start);
    QVERIFY(showActive(w.get()));
    QVERIFY(w->doPreProcessing(false));
    if (!w->sharpenHeader->isChecked()) w->sharpenHeader->click();
    if (w->leftPanelHidden) w->moveLeftSplitter();

    VlSlider* typedInto = nullptr;
    for (VlSlider* s : {w->radiusSlider, w->angleSlider, w->suppressSlider, w->sharpnessSlider,
                        w->sharpRadiusSlider, w->contrastSlider})
      if (s->key() == key) typedInto = s;
    QVERIFY(typedInto);
    QLineEdit* field = typedInto->valueEdit;
    const QString startText = field->text();
    piParam typedParams = start;
    const std::pair<const char*, double*> members[] = {{"DRD", &typedParams.DRD}, {"DDR", &typedParams.DDR},
                                                       {"DLM", &typedParams.DLM}, {"PSP", &typedParams.PSP},
                                                       {"PRD", &typedParams.PRD}, {"PDT", &typedParams.PDT}};
    for (const auto& [name, member] : members)
      if (key == QLatin1String(name)) *member = value;

    field->setFocus();
    QTRY_VERIFY(field->hasFocus());
    field->selectAll();
    QTest::keyClicks(field, QString::number(value));
    QTest::keyClick(field, Qt::Key_Return);
    QVERIFY(sameParams(w->params, typedParams));
    QCOMPARE(historySize(*w), 2);
    const QString typedText = field->text();
    QCOMPARE(typedText, QString::number(value, 'f', 2));

    QWidget* control = field;
    if (focus == QLatin1String("blurType"))
      control = w->blurTypeCombo;
    else if (focus == QLatin1String("presetList"))
      control = w->presets->list();
    else if (focus == QLatin1String("radiusHandle"))
      control = w->radiusSlider->slider;
    control->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), control);

    // A key that reached its button's shortcut holds the button down until
    // the click.
    auto press = [](int k, Qt::KeyboardModifiers modifiers, QAbstractButton* button) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key(k), modifiers);
      return button->isDown();
    };
    QVERIFY(press(Qt::Key_Z, Qt::ControlModifier, w->undoButton));
    QTRY_VERIFY_WITH_TIMEOUT(sameParams(w->params, start), kClickWait);
    QCOMPARE(field->text(), startText);
    QCOMPARE(historySize(*w), 1);
    QVERIFY(w->redoButton->isEnabled());
    QCOMPARE(QApplication::focusWidget(), control);

    QVERIFY(press(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, w->redoButton));
    QTRY_VERIFY_WITH_TIMEOUT(sameParams(w->params, typedParams), kClickWait);
    QCOMPARE(field->text(), typedText);
    QVERIFY(!w->redoButton->isEnabled());

    // The reported sequence. Reset All disables the angle slider (blur type
    // 0); the keys then go wherever the focus went.
    QVERIFY(press(Qt::Key_R, Qt::ControlModifier | Qt::AltModifier, w->resetAllButton));
    QTRY_VERIFY_WITH_TIMEOUT(sameParams(w->params, vlDefaultParams()), kClickWait);
    QCOMPARE(historySize(*w), 3);
    QVERIFY(press(Qt::Key_Z, Qt::ControlModifier, w->undoButton));
    QTRY_VERIFY_WITH_TIMEOUT(sameParams(w->params, typedParams), kClickWait);
    QCOMPARE(field->text(), typedText);
    QCOMPARE(w->blurTypeCombo->currentIndex(), 2);
    QVERIFY(press(Qt::Key_Z, Qt::ControlModifier, w->undoButton));
    QTRY_VERIFY_WITH_TIMEOUT(sameParams(w->params, start), kClickWait);
    QCOMPARE(field->text(), startText);
    QVERIFY(!w->undoButton->isEnabled());
    w->closing = true;
  }

  // While a value is being typed and not yet taken, Ctrl+Z and Ctrl+Shift+Z
  // undo and redo the field's text, not the window's history; Return then
  // takes the value the field shows.
  void undoKeysWhileTypingEditTheText() {
    TestImage image(64, 48);
    auto w = image.window(vlParams(2, 3.0, 30));
    QVERIFY(showActive(w.get()));
    QVERIFY(w->doPreProcessing(false));
    QLineEdit* field = w->radiusSlider->valueEdit;
    field->setFocus();
    QTRY_VERIFY(field->hasFocus());
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("4.5"));
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(w->params.DRD, 4.5);

    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("5"));
    QVERIFY(w->radiusSlider->isTyping());
    // A shortcut that fired would hold its button down until it clicks.
    auto noButtonDown = [&w] { return !w->undoButton->isDown() && !w->redoButton->isDown(); };
    QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(field->text(), QStringLiteral("4.50"));
    QVERIFY(noButtonDown());
    QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(field->text(), QStringLiteral("5"));
    QVERIFY(noButtonDown());
    QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(field->text(), QStringLiteral("4.50"));
    QVERIFY(noButtonDown());
    QCOMPARE(w->params.DRD, 4.5);
    QCOMPARE(historySize(*w), 2);
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(w->params.DRD, 4.5);
    QCOMPARE(field->text(), QStringLiteral("4.50"));
    QCOMPARE(historySize(*w), 2);
    w->closing = true;
  }

  // A value typed over a taken one and brought back to the taken text, by
  // the field's own text undo (Ctrl+Z) or by typing that text again, leaves
  // nothing being typed: the next Ctrl+Z or Ctrl+Shift+Z is the window's
  // Undo or Redo, from the field that keeps the focus. The Redo rows undo the
  // taken value first (from the field), so that Redo has it to bring back.
  void undoKeysReachTheWindowOnceTheTextIsBack_data() {
    QTest::addColumn<QString>("key");    // the field typed into
    QTest::addColumn<double>("value");   // typed and taken with Return
    QTest::addColumn<QString>("over");   // typed over it, no Return
    QTest::addColumn<bool>("textUndo");  // brought back by the text undo, else typed again
    QTest::addColumn<bool>("redo");      // the window key then: Redo, else Undo
    QTest::newRow("Blur Radius, text undo, Undo") << "DRD" << 4.5 << "2.2" << true << false;
    QTest::newRow("Blur Radius, text undo, Redo") << "DRD" << 4.5 << "2.2" << true << true;
    QTest::newRow("Blur Radius, typed again, Undo") << "DRD" << 4.5 << "2.2" << false << false;
    QTest::newRow("Motion Angle, text undo, Undo") << "DDR" << 45.0 << "90" << true << false;
    QTest::newRow("Motion Angle, text undo, Redo") << "DDR" << 45.0 << "90" << true << true;
  }

  void undoKeysReachTheWindowOnceTheTextIsBack() {
    QFETCH(QString, key);
    QFETCH(double, value);
    QFETCH(QString, over);
    QFETCH(bool, textUndo);
    QFETCH(bool, redo);
    // Generous: a busy machine may serve the button animation's timer late.
    constexpr int kClickWait = 20000;
    const piParam start = vlParams(2, 3.0, 30);
    TestImage image(64, 48);
    auto w = image.window(start);
    QVERIFY(showActive(w.get()));
    QVERIFY(w->doPreProcessing(false));
    VlSlider* typedInto = key == QLatin1String("DRD") ? w->radiusSlider : w->angleSlider;
    QLineEdit* field = typedInto->valueEdit;
    const QString startText = field->text();
    piParam typedParams = start;
    (key == QLatin1String("DRD") ? typedParams.DRD : typedParams.DDR) = value;

    // A key that reached its button's shortcut holds the button down until
    // the click; a key the field kept leaves both buttons up.
    auto noButtonDown = [&w] { return !w->undoButton->isDown() && !w->redoButton->isDown(); };

    field->setFocus();
    QTRY_VERIFY(field->hasFocus());
    field->selectAll();
    QTest::keyClicks(field, QString::number(value));
    QTest::keyClick(field, Qt::Key_Return);
    QVERIFY(sameParams(w->params, typedParams));
    const QString typedText = field->text();
    if (redo) {
      QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
      QVERIFY(w->undoButton->isDown());
      QTRY_VERIFY_WITH_TIMEOUT(sameParams(w->params, start), kClickWait);
      QTRY_VERIFY_WITH_TIMEOUT(noButtonDown(), kClickWait);
      QVERIFY(w->redoButton->isEnabled());
    }
    const piParam taken = w->params;
    const QString takenText = field->text();
    const int entries = historySize(*w);

    field->selectAll();
    QTest::keyClicks(field, over);
    QCOMPARE(field->text(), over);
    if (textUndo) {
      QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
    } else {
      field->selectAll();
      QTest::keyClicks(field, takenText);
    }
    QCOMPARE(field->text(), takenText);
    QVERIFY(noButtonDown());
    QVERIFY(sameParams(w->params, taken));
    QCOMPARE(historySize(*w), entries);

    if (!redo) {
      QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
      QVERIFY(w->undoButton->isDown());
      QTRY_VERIFY_WITH_TIMEOUT(sameParams(w->params, start), kClickWait);
      QCOMPARE(field->text(), startText);
      QVERIFY(!w->undoButton->isEnabled());
    } else {
      QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
      QVERIFY(w->redoButton->isDown());
      QTRY_VERIFY_WITH_TIMEOUT(sameParams(w->params, typedParams), kClickWait);
      QCOMPARE(field->text(), typedText);
      QVERIFY(!w->redoButton->isEnabled());
    }
    QCOMPARE(QApplication::focusWidget(), field);
    w->closing = true;
  }

  // At the first-start size, with the Sharpen group open too, every text of
  // the window is whole (also the snapshot button's longest label and the
  // blur type's longest entry) and the parameter panel needs no scrolling.
  void textsWholeAtFirstStart() {
    TestImage image(640, 480);
    auto w = image.window();
    w->resize(w->firstStartSize());
    w->sharpenHeader->click();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    w->blurTypeCombo->setCurrentIndex(3);
    w->snapButton->setText(QStringLiteral("Snap-99"));
    w->angleSlider->setDoubleValue(180);
    QTest::qWait(50);
    const QStringList clipped = vlClippedTexts(w.get());
    QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QLatin1Char('\n'))));
    QCOMPARE(w->paramScrollArea->verticalScrollBar()->maximum(), 0);
    w->closing = true;
  }

  void missingInstallKeyShowsItsBox() {
    QTemporaryDir emptyRegistry;
    const QByteArray saved = qgetenv("VL_REGISTRY_ROOT");
    qputenv("VL_REGISTRY_ROOT", emptyRegistry.path().toUtf8());
    TestImage image(64, 48);
    auto w = image.window();
    QCOMPARE(boxes_.texts, QStringList{QStringLiteral("Cannot find preset folder.  Please re-install.")});
    QCOMPARE(boxes_.titles, QStringList{QStringLiteral("VemorAculon")});
    QCOMPARE(historySize(*w), 1);
    QVERIFY(w->presets);

    boxes_.clear();
    w->userGuideAction->trigger();
    qputenv("VL_REGISTRY_ROOT", saved);
    // Without the install folder there is no guide to open: a second box
    // says so and where it was looked for.
    QCOMPARE(boxes_.texts, (QStringList{QStringLiteral("Cannot find User's Guide"),
                                        QStringLiteral("Cannot open the User's Guide.")}));
    QVERIFY(boxes_.informativeTexts.last().endsWith(
        QDir::toNativeSeparators(QDir::current().absoluteFilePath(QStringLiteral("Docs/UsersGuide.pdf")))));
    QVERIFY(links_.urls.isEmpty());
    QVERIFY(opener_.opened().isEmpty());
  }

  // The guide goes to the desktop's opener; a guide that is missing, or
  // that no program could open, gives a box with the guide's path instead of
  // nothing.
  void userGuide_data() {
    QTest::addColumn<bool>("present");
    QTest::addColumn<int>("openerStatus");
    QTest::addColumn<bool>("box");
    QTest::newRow("opened") << true << 0 << false;
    QTest::newRow("no viewer") << true << 3 << true;
    QTest::newRow("opener failed") << true << 4 << true;
    QTest::newRow("guide missing") << false << 0 << true;
  }
  void userGuide() {
    QFETCH(bool, present);
    QFETCH(int, openerStatus);
    QFETCH(bool, box);
    const QString guide = installFolder_ + QStringLiteral("Docs/UsersGuide.pdf");
    QDir().mkpath(installFolder_ + QStringLiteral("Docs"));
    QFile::remove(guide);
    if (present) {
      QFile f(guide);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("%PDF-1.4\n");
    }
    opener_.setStatus(openerStatus);
    TestImage image(64, 48);
    auto w = image.window();
    w->userGuideAction->trigger();
    const QList<QPointer<QProcess>> openers = vlOpenersOf(*w);
    if (present) QTRY_COMPARE(opener_.opened(), QStringList{guide});
    if (box) {
      QTRY_COMPARE(boxes_.texts, QStringList{QStringLiteral("Cannot open the User's Guide.")});
      QCOMPARE(boxes_.titles, QStringList{QStringLiteral("VemorAculon")});
      QVERIFY(boxes_.informativeTexts.first().endsWith(QDir::toNativeSeparators(guide)));
    } else {
      // No box until the window has the opener's exit status, which may come
      // long after the opener wrote its argument on a loaded machine. The
      // window decides on a failure within its first 20 s.
      QCOMPARE(openers.size(), 1);
      QVERIFY2(vlWaitForOpeners(openers, 20000), "the opener has not ended");
      QVERIFY(boxes_.texts.isEmpty());
    }
    QVERIFY(links_.urls.isEmpty());
    QFile::remove(guide);
  }

  void menuEntries() {
    TestImage image(64, 48);
    auto w = image.window();
    const QStringList expected = {QStringLiteral("Preferences..."),
                                  QStringLiteral("Check for Update..."),
                                  QStringLiteral("-"),
                                  w->whatsThisAction->text(),
                                  QStringLiteral("Users Guide..."),
                                  QStringLiteral("Tech Support..."),
                                  QStringLiteral("Product Info..."),
                                  QStringLiteral("Gallery ..."),
                                  QStringLiteral("MyVemor ..."),
                                  QStringLiteral("Tutorials ..."),
                                  QStringLiteral("About...")};
    QCOMPARE(vlMenuTexts(w->windowMenu), expected);
    QCOMPARE(w->menuButton->menu(), w->windowMenu);
    QCOMPARE(w->menuButton->popupMode(), QToolButton::InstantPopup);
    QCOMPARE(w->originalButton->size(), QSize(72, 24));
    QCOMPARE(w->previewButton->size(), QSize(72, 24));
  }

  void links_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QUrl>("url");
    QTest::newRow("support") << "Tech Support..."
                             << QUrl(QStringLiteral("https://www.vemorlabs.example/support/"));
    QTest::newRow("product") << "Product Info..."
                             << QUrl(QStringLiteral("https://www.vemorlabs.example/products/aculon/"));
    QTest::newRow("gallery") << "Gallery ..."
                             << QUrl(QStringLiteral("https://www.vemorlabs.example/gallery/aculon/"));
    QTest::newRow("forum") << "MyVemor ..." << QUrl(QStringLiteral("https://www.vemorlabs.example/myvemor/"));
    QTest::newRow("tutorials") << "Tutorials ..."
                               << QUrl(QStringLiteral("https://www.vemorlabs.example/tutorials/aculon/"));
  }

  void links() {
    QFETCH(QString, entry);
    TestImage image(64, 48);
    auto w = image.window();
    for (QAction* action : w->windowMenu->actions())
      if (action->text() == entry) action->trigger();
    QCOMPARE(links_.urls.size(), 1);
    QTEST(links_.urls.first(), "url");
    QVERIFY(boxes_.texts.isEmpty());
  }

  // With the editor's own link handler (main installs it), a page no browser
  // could show gives a box with its address instead of nothing.
  void linkWithoutBrowser_data() {
    QTest::addColumn<int>("openerStatus");
    QTest::addColumn<bool>("box");
    QTest::newRow("opened") << 0 << false;
    QTest::newRow("no browser") << 3 << true;
    QTest::newRow("opener failed") << 4 << true;
  }
  void linkWithoutBrowser() {
    QFETCH(int, openerStatus);
    QFETCH(bool, box);
    VlLinkOpener::install();
    opener_.setStatus(openerStatus);
    TestImage image(64, 48);
    auto w = image.window();
    w->productAction->trigger();
    // The editor's handler is the application's: its openers are there.
    const QList<QPointer<QProcess>> openers = vlOpenersOf(*QCoreApplication::instance());
    const QString address = QStringLiteral("https://www.vemorlabs.example/products/aculon/");
    QTRY_COMPARE(opener_.opened(), QStringList{address});
    if (box) {
      QTRY_COMPARE(boxes_.texts, QStringList{QStringLiteral("Cannot open the web page.")});
      QCOMPARE(boxes_.titles, QStringList{QStringLiteral("VemorAculon")});
      QVERIFY2(boxes_.informativeTexts.first().endsWith(QLatin1Char('\n') + address),
               qPrintable(boxes_.informativeTexts.first()));
    } else {
      // No box until the handler has the opener's exit status, which may
      // come long after the opener wrote its argument on a loaded machine.
      QCOMPARE(openers.size(), 1);
      QVERIFY2(vlWaitForOpeners(openers, 20000), "the opener has not ended");
      QVERIFY(boxes_.texts.isEmpty());
    }
    QVERIFY(links_.urls.isEmpty());
    links_.install();  // the other tests catch the links again
  }

  void aboutBox() {
    TestImage image(64, 48);
    auto w = image.window();
    w->aboutAction->trigger();
    QCOMPARE(boxes_.titles, QStringList{QStringLiteral("About Vemor Aculon")});
    QVERIFY(boxes_.texts.first().startsWith(QStringLiteral("<h3>Vemor Aculon V1.0.0</h3>")));
  }

  // With ENABLE_TOOLTIP 0 the window swallows tool tips of the widgets it
  // filters: every button but the two arrows, the navigator, the blur-type
  // box and the headers.
  void toolTipSwitch() {
    TestImage image(64, 48);
    auto w = image.window();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    w->deblurHeader->click();  // closed, so that nothing covers the widgets
    const QList<QWidget*> filtered = {
        w->okButton,      w->cancelButton,   w->menuButton,     w->originalButton, w->previewButton,
        w->zoomOutButton, w->zoomInButton,   w->zoom100Button,  w->undoButton,     w->redoButton,
        w->snapButton,    w->prevSnapButton, w->nextSnapButton, w->resetAllButton, w->estimateBlurButton,
        w->navView,       w->blurTypeCombo,  w->deblurHeader,   w->sharpenHeader};
    const QList<QWidget*> unfiltered = {w->leftArrowButton, w->rightArrowButton};
    auto tipShown = [](QWidget* widget) {
      if (widget->toolTip().isEmpty()) widget->setToolTip(QStringLiteral("tip"));
      QToolTip::hideText();
      QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), widget->mapToGlobal(QPoint(2, 2)));
      QCoreApplication::sendEvent(widget, &help);
      const bool shown = QToolTip::isVisible();
      QToolTip::hideText();
      return shown;
    };
    QSettings().setValue(QStringLiteral("ENABLE_TOOLTIP"), 0);
    for (QWidget* widget : filtered) QVERIFY2(!tipShown(widget), qPrintable(widget->objectName()));
    for (QWidget* widget : unfiltered) QVERIFY2(tipShown(widget), qPrintable(widget->objectName()));
    QSettings().setValue(QStringLiteral("ENABLE_TOOLTIP"), 1);
    for (QWidget* widget : filtered) QVERIFY2(tipShown(widget), qPrintable(widget->objectName()));
    w->closing = true;
  }

  void sidePanelsWidenTheCanvasAtOnce() {
    TestImage image(64, 48);
    auto w = image.window();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QVERIFY(w->doPreProcessing(false));
    const int canvasWidth = w->canvas()->width();
    const int panelWidth = w->paramFrame->width();
    stub_->reset();
    w->rightArrowButton->click();
    QVERIFY(w->rightPanelHidden);
    QVERIFY(w->paramFrame->isHidden());
    QCOMPARE(w->rightArrowButton->arrowType(), Qt::LeftArrow);
    // The canvas took the panel's room at once (the layout then settles it
    // within a few pixels) and the preview was computed without waiting.
    QVERIFY(w->canvas()->width() >= canvasWidth + panelWidth);
    QCOMPARE(previews(), 1);
    w->rightArrowButton->click();
    QVERIFY(!w->rightPanelHidden);
    QVERIFY(!w->paramFrame->isHidden());
    w->closing = true;
  }

  // The window at its default size over a test photograph with the real
  // engine and the application's style, saved into the build folder to be
  // looked at. (The last test: the style stays installed.)
  void screenshot() {
    QApplication::setStyle(new VlStyle);
    QApplication::setPalette(VlStyle::darkPalette());
    const QImage photo(QStringLiteral(VL_TEST_DATA_DIR "/astronaut_512.ppm"));
    QVERIFY(!photo.isNull());
    VlImProc real(vlRealEnginePath());
    vlSetImProcInstance(&real);
    TestImage image(photo);
    auto w = image.window(vlParams(0, 1.2, 0, 0.3, 0.2, 0.8, 0.1));
    vlSetImProcInstance(binding_.get());
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QVERIFY(w->doPreProcessing(true));
    QTest::qWait(1200);  // the first resize's preview
    const QImage shot = w->grab().toImage();
    const QString path = QDir::current().absoluteFilePath(QStringLiteral("mainwindow_screenshot.png"));
    QVERIFY(shot.save(path));
    qInfo("screenshot: %s (%dx%d)", qPrintable(path), shot.width(), shot.height());
    // The same with the presets panel and the Sharpen group open.
    w->moveLeftSplitter();
    w->sharpenHeader->click();
    QTest::qWait(1200);
    const QString panels =
        QDir::current().absoluteFilePath(QStringLiteral("mainwindow_screenshot_panels.png"));
    QVERIFY(w->grab().save(panels));
    qInfo("screenshot: %s", qPrintable(panels));
    // Nothing of a fixed-size button's text is cut off.
    for (QAbstractButton* button :
         {static_cast<QAbstractButton*>(w->originalButton), static_cast<QAbstractButton*>(w->previewButton),
          static_cast<QAbstractButton*>(w->estimateBlurButton), static_cast<QAbstractButton*>(w->menuButton),
          static_cast<QAbstractButton*>(w->cancelButton), static_cast<QAbstractButton*>(w->okButton)})
      QVERIFY2(button->sizeHint().width() <= button->width(), qPrintable(button->objectName()));
    // Every picture the window shows was found in the resources.
    QVERIFY(!w->logoLabel->pixmap().isNull());
    for (QAbstractButton* button : w->findChildren<QAbstractButton*>())
      if (button != w->leftArrowButton && button != w->rightArrowButton &&
          !qobject_cast<VlHeaderButton*>(button) && button->parent() != static_cast<QObject*>(w->presets) &&
          !button->objectName().isEmpty())
        QVERIFY2(!button->icon().isNull(), qPrintable(button->objectName()));
    w->closing = true;
  }
};

QTEST_MAIN(MainWindowTest)
#include "mainwindow_test.moc"
