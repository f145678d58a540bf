// The editor's one window: the preview with its Original and Preview
// buttons, the navigator, the zoom and history tools, the parameter panel,
// the presets panel, the menu, and OK and Cancel.
//
// main builds it once per run over the image it prepared, shows it (unless
// the run is silent), calls doPreProcessing and runs the event loop; after
// the loop it reads errorCode and params. The window owns the image model,
// the canvas container, the navigator, the presets panel, the resize timer
// and the update manager.
//
// The parameters exist three times and are kept equal: params (what the
// model, the history, the presets panel and main read), paramMap (the same
// by key "DBT", "DRD", "DDR", "DLM", "PSP", "PRD", "PDT") and the controls.
// A change ends with paramsChanged (a new preview), requestUndoRedo(1) (a
// history entry) and, when the original is shown, a click on Preview.
//
// The window closes only through OK, Cancel or a failed readiness test; every
// other close request (a window manager's close button, Alt+F4, close()) is
// refused.
#pragma once

#include <QDialog>
#include <QMap>
#include <QRect>
#include <QString>
#include <QVector>
#include <functional>

#include "imagedata.h"
#include "vlparams.h"
#include "windowhooks.h"

class QAction;
class QButtonGroup;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QListWidgetItem;
class QMenu;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSplitter;
class QTimer;
class QToolButton;
class ImageView;
class MyImageData;
class NavView;
class VlFitLabel;
class VlHeaderButton;
class VlImage;
class VlPresets;
class VlSlider;
class VlUpdateManager;

class MyMainWindow : public QDialog, public VlWindowHooks {
  Q_OBJECT

 public:
  // width x height: the image. displayBits / displayBytesPerLine: the 32-bit
  // ARGB display image main made from the host buffer (it must outlive the
  // window). hostBuffer / hostRowBytes / psType: the host-layout image that
  // OK overwrites. params: the starting parameters (copied). Leaves the
  // window hidden.
  MyMainWindow(int width, int height, uchar* displayBits, int displayBytesPerLine, uchar* hostBuffer,
               int hostRowBytes, int psType, const piParam* params);
  ~MyMainWindow() override;

  // Called once by main after construction (and after show in interactive
  // runs): the automatic update check, the readiness test, the thumbnails,
  // the display conversion, 100 % zoom and the first preview. False when the
  // model is not ready; the window has then closed itself with errorCode 1.
  bool doPreProcessing(bool interactive);

  // Puts a record into the map, params and the controls; emits nothing.
  void setParams(const piParam& record) override;
  // As setParams, then records the parameters in the history.
  void setStartParams(const piParam& record);
  // The progress display: the first call shows the bar and progressText,
  // every call serves pending events other than user input, done >= total
  // hides it.
  void showProgress(int done, int total) override;
  void setProgressText(const QString& text) override { progressText = text; }
  piParam currentParams() const override { return params; }
  void setSpaceSwitch(bool on) override { spaceSwitch = on; }

  // Window settings: geometry, the open parameter groups and the hidden side
  // panels. A window that was never shown (a silent run) saves nothing: its
  // offscreen geometry is not one the user chose.
  void restoreSettings();
  void saveSettings();

  // Asks before closing while an update download runs; true when the window
  // may close.
  bool confirmAbortDownload();

  // The window's size at its first start (no stored geometry), before it is
  // bounded by the screen: room for both parameter groups open.
  QSize firstStartSize();

  // The canvas inside imageView.
  VlImage* canvas() const;

  // Outcome read by main: -1 until a decision, 0 apply, 1 cancel, -1 error.
  int errorCode = -1;
  // Set by main when the editor works on an image file: OK calls it once the
  // whole image is processed, before the window closes; it saves the result
  // and gives the reason when that failed (empty when saved). OK then says
  // why and the window stays open on the photograph as it was.
  std::function<QString()> saveResult;
  bool progressShown = false;
  // While true the Space key may switch to the original (cleared while the
  // save-preset dialog is open).
  bool spaceSwitch = true;
  bool preprocessed = false;
  // Set while Space holds the original on screen.
  bool spaceHeld = false;
  bool showingPreview = true;
  // Bit 0: undo possible, bit 1: redo possible.
  int historyStatus = 0;
  // The canvas tool while the preview is shown: 3 selection, 4 hand.
  int currentTool = 4;
  // 0 the original is shown, 1 the preview.
  int previewMode = 1;
  // The next close event is accepted.
  bool closing = false;
  // Set by the first show: the window has been on screen.
  bool shownOnce = false;
  // OK's processing runs: the controls are disabled, and neither OK, Cancel
  // nor a parameter change is taken.
  bool applying = false;
  // OK arrived while a preview or an estimation ran; it runs once the model
  // is idle.
  bool okWaiting = false;

  MyImageData* imageData = nullptr;
  uchar* hostBuffer = nullptr;
  int hostRowBytes = 0;
  int psType = 0;
  piParam params{};
  QMap<QString, double> paramMap;
  QVector<piParam> snapshots;
  int currentSnapshot = 0;

  ImageView* imageView = nullptr;
  NavView* navView = nullptr;
  VlPresets* presets = nullptr;
  QTimer* resizeTimer = nullptr;
  VlUpdateManager* updateManager = nullptr;

  QToolButton* leftArrowButton = nullptr;
  QToolButton* rightArrowButton = nullptr;
  QSplitter* splitter = nullptr;
  QFrame* presetsFrame = nullptr;
  QFrame* previewFrame = nullptr;
  QFrame* paramFrame = nullptr;
  QToolButton* originalButton = nullptr;
  QToolButton* previewButton = nullptr;
  QButtonGroup* previewButtonGroup = nullptr;
  QLabel* logoLabel = nullptr;
  // Above the preview under blur type 3: the preview is not deblurred with
  // an estimate made with the present values on the present view (there is
  // none, or it was made with other values or on another view), so OK would
  // estimate again.
  VlFitLabel* estimateNotice = nullptr;
  QFrame* zoomFrame = nullptr;
  QPushButton* zoomOutButton = nullptr;
  QPushButton* zoomInButton = nullptr;
  QPushButton* zoom100Button = nullptr;
  QLabel* zoomLabel = nullptr;
  QGroupBox* toolGroup = nullptr;
  QToolButton* undoButton = nullptr;
  QToolButton* redoButton = nullptr;
  QToolButton* snapButton = nullptr;
  QToolButton* prevSnapButton = nullptr;
  QToolButton* nextSnapButton = nullptr;
  QScrollArea* paramScrollArea = nullptr;
  VlHeaderButton* deblurHeader = nullptr;
  VlHeaderButton* sharpenHeader = nullptr;
  QFrame* deblurGroup = nullptr;
  QFrame* sharpenGroup = nullptr;
  QLabel* blurTypeLabel = nullptr;
  QComboBox* blurTypeCombo = nullptr;
  QPushButton* estimateBlurButton = nullptr;
  VlSlider* radiusSlider = nullptr;
  VlSlider* angleSlider = nullptr;
  VlSlider* suppressSlider = nullptr;
  VlSlider* contrastSlider = nullptr;
  VlSlider* sharpnessSlider = nullptr;
  VlSlider* sharpRadiusSlider = nullptr;
  QPushButton* resetAllButton = nullptr;
  QFrame* bottomBar = nullptr;
  QToolButton* menuButton = nullptr;
  QProgressBar* progressBar = nullptr;
  QLabel* progressLabel = nullptr;
  QPushButton* cancelButton = nullptr;
  QPushButton* okButton = nullptr;
  QMenu* windowMenu = nullptr;

  QAction* preferencesAction = nullptr;
  QAction* checkForUpdateAction = nullptr;  // null under the Japanese locale
  QAction* whatsThisAction = nullptr;
  QAction* userGuideAction = nullptr;
  QAction* supportAction = nullptr;
  QAction* productAction = nullptr;
  QAction* galleryAction = nullptr;  // null under the Japanese locale
  QAction* forumAction = nullptr;    // null under the Japanese locale
  QAction* tutorialAction = nullptr;
  QAction* aboutAction = nullptr;

  // Caption beside the progress bar, set by whoever starts a long task.
  QString progressText;
  bool rightPanelHidden = false;
  bool leftPanelHidden = false;
  // Passed as tracking to every slider: values change on release only.
  const bool sliderTracking = false;

 private:
  // The parameter groups' width that their widest row needs.
  int groupWidth_ = 0;

 public:

 signals:
  void modeChange(QRect& rect, int mode);
  void requestUpdate(QRect& rect);
  // 1 record the current params, 2 undo, 3 redo.
  void requestUndoRedo(int cmd);
  // Declared for the model's interface; never emitted.
  void compute(int cmd);
  void paramsChanged(piParam* param);

 public slots:
  void setEnableUndoReDo(int histStatus);
  void applyPreset(QListWidgetItem* item) override;
  void doViewChanged();
  void okClicked();
  void cancelClicked();
  void doPreferences();
  void checkForUpdate();
  void getUserGuide();
  void goToSupportUrl();
  void goToProductUrl();
  void goToGalleryUrl();
  void goToForumUrl();
  void goToTutorialUrl();
  void doAbout();
  void selectToolButtonClicked();
  void handToolButtonClicked();
  void undoToolButtonClicked();
  void redoToolButtonClicked();
  void captureSnapshot();
  void gotoPrevSnap();
  void gotoNextSnap();
  void previewButtonClicked(int id);
  void zoomIn();
  void zoomOut();
  void zoom100();
  void zoomFit();
  void handleResizeTimerEvent();
  void doDBTChange(int idx);
  void doSliderChange(VlSlider* slider);
  void doResetAll();
  void doRandParams();
  void doEstimateBlur();
  void moveLeftSplitter();
  void moveRightSplitter();
  void doDisplayOriginal(bool mousePressed);

 public:
  bool eventFilter(QObject* watched, QEvent* event) override;

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void setupUI(QImage* viewImage, QImage* sourceImage);
  QFrame* setupPresetsFrame(QImage* viewImage);
  QFrame* setupPreviewFrame(QImage* viewImage);
  QFrame* setupParamFrame(QImage* sourceImage);
  QFrame* setupBottomBar();
  void setupParameterPanel(QWidget* panel);
  // Widens the parameter panel where its texts need more room than the
  // original sizes give.
  void fitPanelToTexts();
  // The window height at which the scroll area shows both parameter groups
  // open.
  int heightForBothGroups();
  void createActions();
  void setupMenu();
  void setupConnections();
  void loadPresetFolder();

  void paramsFromMap();
  void slidersFromMap();
  void setupSlidersForBlurType(int type);
  void resetParamMap();
  void randomParams(piParam& record);
  void updateToolState();
  // paramsFromMap, paramsChanged, a history entry, and back to the preview.
  void emitParamChange();
  // Takes the values typed in the fields without Return (or puts back a text
  // that is no number) into the parameters, without a preview or a history
  // entry.
  void takeTypedValues();
  // The controls a user could press while OK's processing runs.
  void setControlsEnabled(bool enabled);
  // OK's result saved through saveResult (true when there is nothing to save
  // or it was saved); otherwise the host buffer gets `original` back, the
  // window is usable again, and a box says why.
  bool resultSaved(const std::vector<uchar>& original);
  // Estimate Blur on the view: the kept kernel from the visible region, then
  // the preview with it, shown; an estimate that gives no kernel that
  // deblurs gets the box that says why (`button`: the button to click
  // again). True when the estimate is a kernel that deblurs.
  bool estimateOnView(const QString& button);
  // OK under blur type 3 without a kernel that deblurs and was estimated
  // with the present radius, edge softness and view (no Estimate Blur yet,
  // one on a region without edges, or one with other values) estimates on
  // the view first. False, after a box that says why, when there is still
  // no such kernel.
  bool estimateBeforeOk();
  // The box about an estimation that gave no kernel that deblurs, one case
  // per reason; nothing for Made and None.
  void showEstimateFailure(MyImageData::Estimate outcome, const QString& button);
  // Shows estimateNotice, saying which case it is, while under blur type 3
  // the kept kernel is not the estimate made with the present values on the
  // present view. Runs after every change of the values and of the view.
  void refreshEstimateNotice();
  // Shows or collapses a side panel (splitter widget `index`); the canvas
  // takes its new size at once, and the view region and the preview follow.
  void showSidePanel(int index, bool shown);
  VlSlider* sliderForKey(const QString& key) const;
  void mapFromRecord(const piParam& record);
  // "<install folder>" from the store, or empty (false) when the key is
  // missing.
  static bool installFolder(QString* folder);
  static bool japaneseLocale();
  static void openUrl(const QUrl& url);
  // Opens the user's guide at `path` with the desktop's viewer; when the file
  // is missing or nothing could open it, a box tells where the guide is.
  void openGuide(const QString& path);
  void showGuideFailure(const QString& path);
};
