// MyMainWindow: construction (widget tree, menu, wiring, preset folder) and
// destruction.
#include "mainwindow.h"

#include <QAction>
#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWhatsThis>
#include <algorithm>

#include "dialogseam.h"
#include "exchange/registry.h"
#include "fitlabel.h"
#include "imagedata.h"
#include "imageview.h"
#include "navview.h"
#include "paramsanitizer.h"
#include "tracelog.h"
#include "updatemanager.h"
#include "vlimage.h"
#include "vlpresets.h"
#include "vlslider.h"

namespace {

// The registry key installFolder opens under the local-machine root with query access; the folder
// it names holds the Presets folder that loadPresetFolder reads.
const char kInstallKey[] = "SOFTWARE\\Wow6432Node\\Vemor Labs\\Vemor Aculon\\InstallPath";

// The parameter panel's sizes as first chosen: the groups and their
// headers, the scroll area and tool row, the panel's frame. The panel widens
// beyond them when its texts need it.
constexpr int kGroupWidth = 205;
// The room beside the groups inside the panel, kPanelWidth - kGroupWidth = 35 pixels, holds the
// scroll area's frame, its always-shown scroll bar and the panel's margins; fitPanelToTexts keeps
// that room fixed when it widens the groups.
constexpr int kPanelWidth = 240;
// The parameter frame's maximum width; fitPanelToTexts raises it by as much as the panel grows
// beyond kPanelWidth, so a 279-pixel panel allows 262 + 39 = 301.
constexpr int kParamFrameWidth = 262;

// Returns a copy of the widget's font at `points` points; the widget itself is not changed, so the
// caller sets the result on it.
QFont pointFont(const QWidget* widget, int points) {
  QFont font = widget->font();
  font.setPointSize(points);
  return font;
}

// A picture of the window's buttons. The pictures are light line work on
// the dark theme, and the style's generated disabled form of such a picture
// is hardly different from it; the disabled form here is the picture faded
// to a third, so that a disabled button reads as one.
QIcon buttonIcon(const QString& path) {
  const QPixmap normal(path);
  QIcon icon(normal);
  // Premultiplied, so that scaling the alpha also scales the colour channels and the faded pixels
  // stay valid premultiplied values.
  QImage faded = normal.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&faded);
  // DestinationIn keeps the picture and multiplies each pixel's alpha by the fill's alpha, 85 /
  // 255, about a third: an opaque pixel ends at alpha 85 and a transparent one stays transparent.
  painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
  painter.fillRect(faded.rect(), QColor(0, 0, 0, 85));
  painter.end();
  // Only the Disabled mode gets the faded picture; the other modes come from the unfaded pixmap
  // the icon was made with.
  icon.addPixmap(QPixmap::fromImage(faded), QIcon::Disabled);
  return icon;
}

// The fixed button widths were chosen for a narrower font than most Linux
// desktops use: when a fixed-size button's text and icon do not fit, its
// font becomes the condensed face, then smaller, down to 7 pt, so that the
// whole text stays visible.
void fitButtonText(QAbstractButton* button) {
  QFont font = button->font();
  // The test applies the font to the button before measuring, so the last font tried stays on the
  // button: when nothing fits down to 7 pt, the button keeps the condensed 7-pt face even though
  // its text still overflows.
  auto fits = [button](const QFont& f) {
    button->setFont(f);
    return button->sizeHint().width() <= button->width();
  };
  // The button's width here is the fixed width it was given in setup, so the test compares the
  // text-and-icon size hint with that width; a button that already fits keeps its font untouched.
  if (fits(font)) return;
  QFont condensed = font;
  condensed.setStretch(QFont::Condensed);
  // The condensed family is asked for first with the plain family as fallback, so where no
  // condensed face is installed the smaller sizes below still apply.
  condensed.setFamilies({font.family() + QStringLiteral(" Condensed"), font.family()});
  // Starts at the present size, so the condensed face is tried at full size before any reduction;
  // a font sized in pixels reports a point size of -1, which skips the loop and leaves the
  // original font set by the first test.
  for (int points = font.pointSize(); points >= 7; --points) {
    condensed.setPointSize(points);
    if (fits(condensed)) return;
  }
}

}  // namespace

MyMainWindow::MyMainWindow(int width, int height, uchar* displayBits, int displayBytesPerLine,
                           uchar* hostBuffer, int hostRowBytes, int psType, const piParam* startParams)
    : QDialog(nullptr) {
  // 1. Members are initialised in the class.
  vlTracePtr(QStringLiteral("VQ-MainWindow::MainWindow()"), this);

  // 2. The image model over the prepared images.
  imageData = new MyImageData(this, this);
  // setImage composes the view image that setupUI hands to the presets panel and the canvas, so it
  // must come before step 4; the model gets this window both as its hooks and as its parent.
  imageData->setImage(width, height, displayBits, displayBytesPerLine, hostBuffer, hostRowBytes, psType);
  // The window keeps its own copy of the host buffer, its row bytes and its layout type, the same
  // values the model was bound to; the model does not own the buffer.
  this->hostBuffer = hostBuffer;
  this->hostRowBytes = hostRowBytes;
  this->psType = psType;

  // 3. The resize timer: one preview a second after the last resize.
  resizeTimer = new QTimer(this);
  // Single-shot: each start gives one timeout, which setupConnections routes to
  // handleResizeTimerEvent.
  resizeTimer->setSingleShot(true);

  // 4. Widgets and menu.
  setupUI(imageData->viewImage(), imageData->sourceImage());
  // setupMenu runs after createActions, whose locale-dependent actions it tests for null, and
  // after setupUI, which made the menu button it attaches the menu to.
  createActions();
  setupMenu();

  // 5. Wiring.
  vlTrace(QStringLiteral("VQ-MainWindow::MainWindow()"), QStringLiteral("Setup Connections begin"));
  // The connections need every widget and the model, so they follow setupUI; until then no signal
  // reaches the window's slots.
  setupConnections();
  vlTrace(QStringLiteral("VQ-MainWindow::MainWindow()"), QStringLiteral("Setup Connections end"));

  // 6. A title bar with minimise and maximise buttons and no close button.
  setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowMaximizeButtonHint);
  setWindowTitle(tr("Vemor Aculon"));

  // 7. Geometry, open groups, hidden panels.
  restoreSettings();
  // Each of these buttons got a fixed size in setupUI; fitting runs once the settings are restored
  // and changes only the font of a button whose text and icon overflow that size.
  for (QAbstractButton* button :
       {static_cast<QAbstractButton*>(originalButton), static_cast<QAbstractButton*>(previewButton),
        static_cast<QAbstractButton*>(estimateBlurButton), static_cast<QAbstractButton*>(menuButton),
        static_cast<QAbstractButton*>(cancelButton), static_cast<QAbstractButton*>(okButton)})
    fitButtonText(button);

  // 8. Tools: the history is empty, the hand tool is in force.
  undoButton->setEnabled(false);
  // The history buttons were already disabled in setupParamFrame; this keeps that state for the
  // empty history before the first entry is recorded.
  redoButton->setEnabled(false);
  // Tool 4 is the hand tool; the window and the canvas each keep the tool, and both are set
  // together here.
  currentTool = 4;
  canvas()->tool = 4;
  // Preview mode 1 matches the checked Preview button, whose id in the button group is 1.
  previewMode = 1;
  canvas()->unsetCursor();
  canvas()->setCursor(Qt::OpenHandCursor);
  estimateBlurButton->setEnabled(false);

  // 9. The starting parameters, recorded as the first history entry. They
  // come from the host's record, which checks no ranges: a record that
  // cannot be made valid starts from the defaults.
  piParam start = *startParams;
  // Sanitising works on a copy, so the host's record behind startParams is left as it was;
  // startParams is dereferenced and must not be null.
  vlSanitizeOrDefault(start);
  setStartParams(start);

  // 10. Fit zoom until doPreProcessing sets 100 %.
  canvas()->setZoom(0);
  // Called directly rather than through the timer, so the canvas is laid out at fit zoom during
  // construction instead of after a timeout.
  handleResizeTimerEvent();

  // 11. The presets panel was given the window and the model when it was
  // made; 12. it reads the preset folder.
  loadPresetFolder();

  // 13. No update manager under the Japanese locale.
  updateManager = japaneseLocale() ? nullptr : new VlUpdateManager(this, this);

  // 14.
  vlTracePtr(QStringLiteral("VQ-MainWindow::mainWindow()  - end"), this);
}

// The explicit deletes run before the QDialog base destroys its children, in an order the model
// needs; each pointer is set to null after its delete. Deleting a child QObject removes it from
// its parent, so the base does not delete it a second time.
MyMainWindow::~MyMainWindow() {
  // A value field that has the focus ends its editing when the window's base
  // hides it, after this window's members are gone: no slider may reach the
  // window from then on.
  for (VlSlider* slider :
       {radiusSlider, angleSlider, suppressSlider, contrastSlider, sharpnessSlider, sharpRadiusSlider})
    disconnect(slider, nullptr, this, nullptr);
  // The presets panel and the canvas keep pointers into the model: take the
  // widgets down first.
  delete presets;
  presets = nullptr;
  delete imageView;
  imageView = nullptr;
  delete navView;
  navView = nullptr;
  delete updateManager;
  updateManager = nullptr;
  delete resizeTimer;
  resizeTimer = nullptr;
  // The model goes last: the presets panel and the canvas, deleted above, hold pointers into it.
  delete imageData;
  imageData = nullptr;
}

// The canvas is reached through the image view, so this is usable only between setupPreviewFrame
// and the destructor's delete of imageView.
VlImage* MyMainWindow::canvas() const { return imageView->canvas(); }

// Only the exact system locale name ja_JP counts; the same answer decides the update manager, the
// menu's update, gallery and forum entries and the wider Original and Preview buttons.
bool MyMainWindow::japaneseLocale() { return QLocale::system().name() == QLatin1String("ja_JP"); }

// Fills `folder` from the install-path key and returns true; when the key cannot be opened it
// empties `folder` and returns false.
bool MyMainWindow::installFolder(QString* folder) {
  CRegistryA reg(0);
  if (!reg.Open(kInstallKey, vl::RegRoot::LocalMachine, vl::kRegQueryValue)) {
    folder->clear();
    return false;
  }
  *folder = QString::fromUtf8(reg[""].ToString());
  return true;
}

// A failed lookup is reported to the user, and loading goes on: the emptied folder then gives the
// relative path Presets.
void MyMainWindow::loadPresetFolder() {
  QString folder;
  if (!installFolder(&folder)) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("VemorAculon"),
                    QObject::tr("Cannot find preset folder.  Please re-install."), QMessageBox::Ok);
    box.setIconPixmap(QPixmap(QStringLiteral(":/resources/myApp_icon.png")));
    vlExecMessageBox(box);
  }
  folder += QStringLiteral("Presets");
  folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
  // The presets panel was made in setupUI, so this must run after it.
  presets->loadPresets(folder, QStringLiteral("VemorAculon"));
}

// Builds the window's row, the presets, preview and parameter frames in a splitter between two
// arrow buttons, with the bottom bar below; the frame builders run in splitter order and set the
// window's widget members as they go.
void MyMainWindow::setupUI(QImage* viewImage, QImage* sourceImage) {
  vlTrace(QStringLiteral("VQ-MainWindow::setupUI()"), QStringLiteral("begin"));

  leftArrowButton = new QToolButton(this);
  leftArrowButton->setObjectName(QStringLiteral("leftArrowButton"));
  leftArrowButton->setArrowType(Qt::LeftArrow);
  rightArrowButton = new QToolButton(this);
  rightArrowButton->setObjectName(QStringLiteral("rightArrowButton"));
  rightArrowButton->setArrowType(Qt::RightArrow);
  // The arrows stay at most 12 pixels wide and take the row's full height.
  for (QToolButton* arrow : {leftArrowButton, rightArrowButton}) {
    arrow->setMaximumWidth(12);
    arrow->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  }

  splitter = new QSplitter(Qt::Horizontal, this);
  splitter->setObjectName(QStringLiteral("splitter"));
  splitter->addWidget(setupPresetsFrame(viewImage));
  splitter->addWidget(setupPreviewFrame(viewImage));
  splitter->addWidget(setupParamFrame(sourceImage));
  // Only the preview frame stretches, so widening the window widens the canvas while both side
  // frames keep their widths.
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  splitter->setStretchFactor(2, 0);

  auto* row = new QHBoxLayout;
  row->setSpacing(2);
  row->addWidget(leftArrowButton);
  row->addWidget(splitter);
  row->addWidget(rightArrowButton);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addLayout(row);
  outer->addSpacing(2);
  outer->addWidget(setupBottomBar());
  // Runs last: it needs groupWidth_ from setupParameterPanel and the finished tool row.
  fitPanelToTexts();

  vlTrace(QStringLiteral("VQ-MainWindow::setupUI()"), QStringLiteral("end"));
}

// The frame is made without a parent; adding it to the splitter in setupUI makes the splitter its
// parent.
QFrame* MyMainWindow::setupPresetsFrame(QImage* viewImage) {
  presetsFrame = new QFrame;
  presetsFrame->setObjectName(QStringLiteral("presetsFrame"));
  presetsFrame->setFrameStyle(QFrame::StyledPanel);
  presetsFrame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  presetsFrame->setMaximumWidth(264);
  auto* layout = new QVBoxLayout(presetsFrame);
  layout->setContentsMargins(9, 7, 9, 0);
  // The presets panel receives the view image, the window and the model; it reads its presets
  // later, in loadPresetFolder.
  presets = new VlPresets(viewImage, this, imageData, presetsFrame);
  presets->setObjectName(QStringLiteral("presets"));
  presets->setBackgroundRole(QPalette::Window);
  presets->setWhatsThis(
      tr("The Presets displays a list of pre-defined parameter settings that can be easily recalled and "
         "applied."));
  layout->addWidget(presets);
  return presetsFrame;
}

QFrame* MyMainWindow::setupPreviewFrame(QImage* viewImage) {
  previewFrame = new QFrame;
  previewFrame->setObjectName(QStringLiteral("previewFrame"));
  auto* layout = new QVBoxLayout(previewFrame);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->setAlignment(Qt::AlignLeft);

  const bool ja = japaneseLocale();
  originalButton = new QToolButton(previewFrame);
  originalButton->setObjectName(QStringLiteral("originalButton"));
  originalButton->setText(tr("Original"));
  originalButton->setToolTip(tr("(1) Original image view."));
  originalButton->setWhatsThis(tr("Displays the original image"));
  originalButton->setShortcut(QKeySequence(tr("Ctrl+1")));
  originalButton->setIcon(buttonIcon(QStringLiteral(":/resources/Original.png")));
  // Under the Japanese locale the two buttons are wider, 110 and 92 pixels instead of 72 each.
  originalButton->setFixedSize(ja ? 110 : 72, 24);
  previewButton = new QToolButton(previewFrame);
  previewButton->setObjectName(QStringLiteral("previewButton"));
  previewButton->setText(tr("Preview"));
  previewButton->setToolTip(tr("(2) Preview of the processed result."));
  previewButton->setWhatsThis(tr("Displays the preview of the processed images"));
  previewButton->setShortcut(QKeySequence(tr("Ctrl+2")));
  previewButton->setIcon(buttonIcon(QStringLiteral(":/resources/Preview.png")));
  previewButton->setFixedSize(ja ? 92 : 72, 24);
  for (QToolButton* button : {originalButton, previewButton}) {
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setCheckable(true);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button->installEventFilter(this);
  }
  previewButton->setChecked(true);
  previewButtonGroup = new QButtonGroup(this);
  // Exclusive, with id 0 for Original and 1 for Preview; setupConnections passes the clicked id to
  // previewButtonClicked, so exactly one of the two views is checked.
  previewButtonGroup->setExclusive(true);
  previewButtonGroup->addButton(originalButton, 0);
  previewButtonGroup->addButton(previewButton, 1);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(0);
  buttons->setAlignment(Qt::AlignLeft);
  buttons->addWidget(originalButton);
  buttons->addWidget(previewButton);

  logoLabel = new QLabel(previewFrame);
  logoLabel->setObjectName(QStringLiteral("logoLabel"));
  logoLabel->setMaximumSize(60, 24);
  logoLabel->setPixmap(QPixmap(QStringLiteral(":/resources/vllogo.png")));
  auto* logoRow = new QHBoxLayout;
  logoRow->setAlignment(Qt::AlignRight);
  logoRow->setContentsMargins(0, 0, 1, 2);
  logoRow->addWidget(logoLabel);

  estimateNotice = new VlFitLabel(previewFrame);
  estimateNotice->setObjectName(QStringLiteral("estimateNotice"));
  estimateNotice->setToolTip(
      tr("The preview is not deblurred with a blur estimated for the present Blur Radius and Edge Softness "
         "on the part of the image it shows: none was estimated yet, or it was estimated with other values "
         "or on another part (the view was moved, zoomed or resized, or a side panel shown or hidden). Click "
         "Estimate Blur to estimate it; OK estimates it first when it processes the image.\n"
         "The blur is estimated on the part of the image the preview shows; a replay of the recorded values "
         "without this window estimates it on the image's centre, so on an image larger than the preview "
         "the two results can differ."));
  // The notice's yellow is set in its palette, not a style sheet: a tool tip
  // takes the style sheet of the widget it belongs to, and would be drawn
  // yellow on the pale tool-tip ground.
  QPalette noticePalette = estimateNotice->palette();
  noticePalette.setColor(QPalette::WindowText, QColor(0xf0, 0xc0, 0x40));
  estimateNotice->setPalette(noticePalette);
  // The notice keeps its room while hidden: showing or hiding it never
  // changes the canvas's size, so it never changes the view it is about.
  QSizePolicy noticePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  noticePolicy.setRetainSizeWhenHidden(true);
  estimateNotice->setSizePolicy(noticePolicy);
  estimateNotice->setAlignment(Qt::AlignCenter);
  estimateNotice->hide();

  auto* top = new QHBoxLayout;
  top->addLayout(buttons);
  top->addStretch();
  // Stretch 1 with the Ignored horizontal policy lets the notice take the row's spare width
  // without its text ever widening the row.
  top->addWidget(estimateNotice, 1);
  top->addLayout(logoRow);
  layout->addLayout(top);

  auto* viewFrame = new QFrame(previewFrame);
  viewFrame->setObjectName(QStringLiteral("viewFrame"));
  viewFrame->setFrameStyle(QFrame::StyledPanel);
  auto* viewLayout = new QHBoxLayout(viewFrame);
  viewLayout->setContentsMargins(0, 0, 0, 0);
  // The image view wraps the canvas that shows the model's view image.
  imageView = new ImageView(viewImage, viewFrame);
  viewLayout->addWidget(imageView);
  viewFrame->setWhatsThis(
      tr("The Preview area displays the original and processed preview of the image. The view tabs offer "
         "multiple "
         "ways to view your image in the Preview area."));
  layout->addWidget(viewFrame);
  return previewFrame;
}

QFrame* MyMainWindow::setupParamFrame(QImage* sourceImage) {
  paramFrame = new QFrame;
  paramFrame->setObjectName(QStringLiteral("paramFrame"));
  paramFrame->setFrameStyle(QFrame::StyledPanel);
  paramFrame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  paramFrame->setMaximumWidth(262);
  auto* layout = new QVBoxLayout(paramFrame);
  layout->setContentsMargins(9, 7, 9, 0);
  layout->setSpacing(1);

  // 1. Navigator and zoom tools.
  navView = new NavView(sourceImage, paramFrame);
  // The navigator is given the source image, not the composed view image.
  navView->installEventFilter(this);
  navView->setToolTip(tr("Preview Navigator"));
  navView->setWhatsThis(
      tr("The Preview Navigator displays the region of the preview currently being focused on, and it is "
         "used to pan "
         "the preview image by moving the red navigation rectangle."));

  zoomFrame = new QFrame(paramFrame);
  zoomFrame->setObjectName(QStringLiteral("zoomFrame"));
  zoomFrame->setFrameShape(QFrame::NoFrame);
  // The zoom row keeps its fixed 240 pixels; fitPanelToTexts does not resize it.
  zoomFrame->setFixedSize(240, 24);
  zoomFrame->setWhatsThis(tr(
      "The Zoom tools allow you to zoom in and out of specific areas of your image to allow for more precise "
      "selections."));
  auto* zoomLayout = new QHBoxLayout(zoomFrame);
  zoomLayout->setSizeConstraint(QLayout::SetFixedSize);
  zoomLayout->setContentsMargins(0, 0, 0, 0);
  struct ZoomButton {
    QPushButton** member;
    const char* name;
    QString tip;
    QString shortcut;
    const char* icon;
  };
  // Each entry's member pointer receives the button the loop makes, so zoomOutButton, zoomInButton
  // and zoom100Button are all set when the loop ends; all three start disabled.
  const ZoomButton zoomButtons[] = {
      {&zoomOutButton, "zoomOutButton", tr("(-) Zoom out of the image."), tr("Ctrl+-"),
       ":/resources/zoomout.png"},
      {&zoomInButton, "zoomInButton", tr("(+) Zoom into the image."), tr("Ctrl+="), ":/resources/zoomin.png"},
      {&zoom100Button, "zoom100Button", tr("(Ctrl-Alt-0) Zoom to 100%"), tr("Ctrl+Alt+0"),
       ":/resources/zoom11.png"},
  };
  for (const ZoomButton& z : zoomButtons) {
    auto* button = new QPushButton(zoomFrame);
    button->setObjectName(QLatin1String(z.name));
    button->installEventFilter(this);
    button->setEnabled(false);
    button->setFixedSize(24, 24);
    button->setIconSize(QSize(22, 22));
    button->setToolTip(z.tip);
    button->setShortcut(QKeySequence(z.shortcut));
    button->setIcon(buttonIcon(QLatin1String(z.icon)));
    zoomLayout->addWidget(button);
    *z.member = button;
  }
  zoomLabel = new QLabel(zoomFrame);
  zoomLabel->setObjectName(QStringLiteral("zoomLabel"));
  zoomLabel->setFont(pointFont(zoomLabel, 9));
  zoomLayout->addWidget(zoomLabel);

  auto* navColumn = new QVBoxLayout;
  navColumn->setSpacing(0);
  navColumn->addWidget(navView);
  navColumn->addWidget(zoomFrame);
  layout->addLayout(navColumn);

  // 2. History and snapshot tools.
  layout->addSpacing(5);
  toolGroup = new QGroupBox(paramFrame);
  toolGroup->setObjectName(QStringLiteral("toolGroup"));
  toolGroup->setFixedSize(240, 44);
  auto* toolLayout = new QHBoxLayout(toolGroup);
  toolLayout->setContentsMargins(0, 0, 0, 0);
  struct ToolButton {
    QToolButton** member;
    const char* name;
    QString text;
    QString tip;
    QString shortcut;
    const char* icon;
  };
  const ToolButton toolButtons[] = {
      {&undoButton, "undoButton", tr("Undo"), tr("(Ctrl-Z) Undo"), tr("Ctrl+Z"), ":/resources/undo.png"},
      {&redoButton, "redoButton", tr("Redo"), tr("(Ctrl-Shift-Z) Redo"), tr("Ctrl+Shift+Z"),
       ":/resources/redo.png"},
      {&snapButton, "snapButton", tr("Snap"), tr("(S) Capture a snapshot of the current settings."),
       QString(), ":/resources/camera.png"},
      {&prevSnapButton, "prevSnapButton", tr("Prev"), tr("(Ctrl-Shift-P) Recall previous snapshot."),
       tr("Ctrl+Shift+P"), ":/resources/camera_undo.png"},
      {&nextSnapButton, "nextSnapButton", tr("Next"), tr("(Ctrl-Shift-N) Recall next snapshot."),
       tr("Ctrl+Shift+N"), ":/resources/camera_redo.png"},
  };
  for (const ToolButton& t : toolButtons) {
    auto* button = new QToolButton(toolGroup);
    button->setObjectName(QLatin1String(t.name));
    button->installEventFilter(this);
    button->setIconSize(QSize(20, 16));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setAutoRaise(true);
    button->setText(t.text);
    button->setToolTip(t.tip);
    // The snapshot button's entry has an empty shortcut, so it gets none here.
    if (!t.shortcut.isEmpty()) button->setShortcut(QKeySequence(t.shortcut));
    button->setIcon(buttonIcon(QLatin1String(t.icon)));
    toolLayout->addWidget(button);
    *t.member = button;
  }
  // Undo and redo wait for a history entry, the snapshot steps for snapshots.
  undoButton->setEnabled(false);
  redoButton->setEnabled(false);
  prevSnapButton->setEnabled(false);
  nextSnapButton->setEnabled(false);
  layout->addWidget(toolGroup);
  layout->addSpacing(7);

  // 3. The parameter groups in their scroll area.
  paramScrollArea = new QScrollArea(paramFrame);
  paramScrollArea->setObjectName(QStringLiteral("paramScrollArea"));
  paramScrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The vertical bar is always shown, so its width belongs to the fixed room beside the groups
  // that fitPanelToTexts keeps.
  paramScrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // 240 is kPanelWidth; fitPanelToTexts may widen it.
  paramScrollArea->setFixedWidth(240);
  paramScrollArea->setWhatsThis(
      tr("Displays the parameter controls that users can use to adjust the various effects."));
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("paramPanel"));
  panel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  // setupParameterPanel also records groupWidth_, which fitPanelToTexts reads once the whole frame
  // is built.
  setupParameterPanel(panel);
  paramScrollArea->setWidget(panel);
  layout->addWidget(paramScrollArea);

  // 4. Reset All.
  resetAllButton = new QPushButton(tr("Reset All"), paramFrame);
  resetAllButton->setObjectName(QStringLiteral("resetAllButton"));
  resetAllButton->setFont(pointFont(resetAllButton, 9));
  resetAllButton->installEventFilter(this);
  resetAllButton->setFixedHeight(25);
  resetAllButton->setToolTip(tr("(Ctrl-Alt-R) Reset all parameters to their default values."));
  resetAllButton->setShortcut(QKeySequence(tr("Ctrl+Alt+R")));
  resetAllButton->setIcon(buttonIcon(QStringLiteral(":/resources/resetall.png")));
  auto* resetRow = new QHBoxLayout;
  resetRow->setContentsMargins(0, 3, 0, 3);
  resetRow->addWidget(resetAllButton);
  layout->addLayout(resetRow);
  return paramFrame;
}

// Fills the scrolled panel: two checkable headers, each above a group that starts hidden; the
// Deblur group holds the blur type, radius, angle, Estimate Blur and artifact suppression, the
// Sharpen group three sliders.
void MyMainWindow::setupParameterPanel(QWidget* panel) {
  auto* column = new QVBoxLayout(panel);
  // SetMinAndMaxSize makes the panel's size follow its layout, so opening or closing a group
  // changes the panel's height and with it what the scroll area has to scroll.
  column->setSizeConstraint(QLayout::SetMinAndMaxSize);

  deblurHeader = new VlHeaderButton(panel);
  deblurHeader->setObjectName(QStringLiteral("deblurHeader"));
  deblurHeader->setText(tr("Deblur"));
  deblurHeader->setShortcut(QKeySequence(tr("B")));
  sharpenHeader = new VlHeaderButton(panel);
  sharpenHeader->setObjectName(QStringLiteral("sharpenHeader"));
  sharpenHeader->setText(tr("Sharpen"));
  sharpenHeader->setShortcut(QKeySequence(tr("Ctrl+Shift+S")));

  deblurGroup = new QFrame(panel);
  deblurGroup->setObjectName(QStringLiteral("deblurGroup"));
  sharpenGroup = new QFrame(panel);
  sharpenGroup->setObjectName(QStringLiteral("sharpenGroup"));
  for (QFrame* group : {deblurGroup, sharpenGroup}) {
    group->setBackgroundRole(QPalette::Light);
    group->setAutoFillBackground(true);
    group->setFixedWidth(205);
    group->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Both groups start hidden; a header's click shows or hides its group through the connection
    // made in setupConnections.
    group->hide();
    auto* groupLayout = new QVBoxLayout(group);
    // The group layouts made here are fetched back below through layout() and cast to QVBoxLayout.
    groupLayout->setContentsMargins(7, 14, 7, 14);
    groupLayout->setSpacing(2);
  }
  for (VlHeaderButton* header : {deblurHeader, sharpenHeader}) {
    header->setToolTip(tr("Click to expand/collapse the parameter view under the header."));
    header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header->setArrowType(Qt::RightArrow);
    header->setFont(pointFont(header, 9));
    header->setIconSize(QSize(10, 10));
    header->setFixedSize(205, 28);
    header->setCheckable(true);
    header->installEventFilter(this);
  }

  // The Deblur group.
  auto* deblurLayout = static_cast<QVBoxLayout*>(deblurGroup->layout());
  blurTypeLabel = new QLabel(tr("Blur Type:"), deblurGroup);
  blurTypeLabel->setFont(pointFont(blurTypeLabel, 9));
  blurTypeCombo = new QComboBox(deblurGroup);
  blurTypeCombo->setObjectName(QStringLiteral("blurTypeCombo"));
  blurTypeCombo->setFont(pointFont(blurTypeCombo, 9));
  blurTypeCombo->setEditable(false);
  blurTypeCombo->installEventFilter(this);
  blurTypeCombo->setToolTip(QString());
  // The item data keeps each blur type's number, 0 to 3; type 3 is the one whose kernel is
  // estimated.
  blurTypeCombo->addItem(tr("Generic"), 0);
  blurTypeCombo->addItem(tr("Out-of-Focus"), 1);
  blurTypeCombo->addItem(tr("Straight Motion"), 2);
  blurTypeCombo->addItem(tr("Unknown/Estimate"), 3);
  blurTypeLabel->setBuddy(blurTypeCombo);
  auto* typeRow = new QHBoxLayout;
  typeRow->addWidget(blurTypeLabel);
  typeRow->addSpacing(2);
  typeRow->addWidget(blurTypeCombo);
  deblurLayout->addLayout(typeRow);
  deblurLayout->addSpacing(7);

  const QString format = QStringLiteral("%5.2f");
  radiusSlider =
      new VlSlider(deblurGroup, tr("Blur Radius"), QStringLiteral("DRD"), 0, 6, 0, format, sliderTracking);
  radiusSlider->setObjectName(QStringLiteral("radiusSlider"));
  radiusSlider->setToolTip(
      tr("In pixels. Adjust it to match the underlying blur radius/length.\nToo small will not reduce blur "
         "enough, too "
         "big will introduce strong artifacts."));
  angleSlider =
      new VlSlider(deblurGroup, tr("Motion Angle"), QStringLiteral("DDR"), 0, 180, 0, format, sliderTracking);
  angleSlider->setObjectName(QStringLiteral("angleSlider"));
  angleSlider->setToolTip(tr("In degrees. Adjust it to match the direction of the motion."));
  // Motion Angle starts disabled.
  angleSlider->setEnabled(false);
  deblurLayout->addWidget(radiusSlider);
  deblurLayout->addWidget(angleSlider);

  estimateBlurButton = new QPushButton(tr("Estimate Blur"), deblurGroup);
  estimateBlurButton->setObjectName(QStringLiteral("estimateBlurButton"));
  estimateBlurButton->setFont(pointFont(estimateBlurButton, 9));
  estimateBlurButton->installEventFilter(this);
  estimateBlurButton->setFixedSize(102, 24);
  estimateBlurButton->setIcon(buttonIcon(QStringLiteral(":/resources/calculator.png")));
  estimateBlurButton->setToolTip(
      tr("Estimate the blur from the preview portion of the image. \nBlur-Radius and Edge-Softness slider "
         "changes "
         "take effect \nonly by clicking the button.\nOK deblurs the whole image with the blur estimated on "
         "the \npreview portion; a replay of the recorded values without \nthis window estimates it on the "
         "image's centre, so on an \nimage larger than the preview the two results can differ."));
  auto* estimateRow = new QHBoxLayout;
  estimateRow->setContentsMargins(0, 0, 0, 0);
  estimateRow->addStretch();
  estimateRow->addWidget(estimateBlurButton);
  deblurLayout->addLayout(estimateRow);
  deblurLayout->addSpacing(5);

  suppressSlider = new VlSlider(deblurGroup, tr("Suppress Artifacts"), QStringLiteral("DLM"), 0, 1, 0.2,
                                format, sliderTracking);
  suppressSlider->setObjectName(QStringLiteral("suppressSlider"));
  suppressSlider->setToolTip(tr(
      "Smaller values will increase detail.\nLarger values will decrease artifacts, but may soften detail."));
  deblurLayout->addWidget(suppressSlider);

  // The Sharpen group.
  auto* sharpenLayout = static_cast<QVBoxLayout*>(sharpenGroup->layout());
  contrastSlider = new VlSlider(sharpenGroup, tr("Micro Contrast"), QStringLiteral("PDT"), 0, 1, 0, format,
                                sliderTracking);
  contrastSlider->setObjectName(QStringLiteral("contrastSlider"));
  contrastSlider->setToolTip(tr("Enhances and refines very fine detail."));
  sharpnessSlider =
      new VlSlider(sharpenGroup, tr("Sharpness"), QStringLiteral("PSP"), 0, 1, 0, format, sliderTracking);
  sharpnessSlider->setObjectName(QStringLiteral("sharpnessSlider"));
  sharpnessSlider->setToolTip(tr("Increase sharpness"));
  sharpRadiusSlider = new VlSlider(sharpenGroup, tr("Sharpness Radius"), QStringLiteral("PRD"), 0.6, 2, 0.8,
                                   format, sliderTracking);
  sharpRadiusSlider->setObjectName(QStringLiteral("sharpRadiusSlider"));
  sharpRadiusSlider->setToolTip(tr("Radius of the sharpness (in pixels)."));
  sharpenLayout->addWidget(contrastSlider);
  sharpenLayout->addWidget(sharpnessSlider);
  sharpenLayout->addWidget(sharpRadiusSlider);

  column->addWidget(deblurHeader);
  column->addWidget(deblurGroup);
  column->addWidget(sharpenHeader);
  column->addWidget(sharpenGroup);
  column->addStretch();

  // The groups' width was chosen for a narrower font than a Linux desktop's:
  // they widen when the blur-type row with its longest entry needs it.
  const QMargins margins = deblurLayout->contentsMargins();
  // Worked: a blur-type row wanting 230 pixels with margins 7 and 7 gives max(205, 244) = 244.
  groupWidth_ = std::max(kGroupWidth, typeRow->sizeHint().width() + margins.left() + margins.right());
}

// Sizes the parameter column so that the widest tool-row text and the widened groups fit, keeping
// the 35-pixel room beside the groups unchanged.
void MyMainWindow::fitPanelToTexts() {
  // The tool row needs room for its widest texts ("Snap-99" on the snapshot
  // button once there are that many).
  const QString snapText = snapButton->text();
  // The text is swapped for the measurement only and restored below; each invalidate drops the
  // layout's cached hints so that minimumSizeHint reflects the text then shown.
  snapButton->setText(tr("Snap-") + QString::number(99));
  toolGroup->layout()->invalidate();
  const int toolWidth = toolGroup->minimumSizeHint().width();
  snapButton->setText(snapText);
  toolGroup->layout()->invalidate();

  // The scroll area keeps the room beside the groups that it had at the
  // original sizes (its frame, scroll bar and the panel's margins).
  const int panelWidth = std::max({kPanelWidth, toolWidth, groupWidth_ + (kPanelWidth - kGroupWidth)});
  // Worked: groupWidth_ 244 and a tool row needing 250 give panelWidth max(240, 250, 279) = 279,
  // group width 244 and a frame maximum of 301; groupWidth_ 205 and a tool row of 230 leave 240,
  // 205 and 262.
  const int groupWidth = panelWidth - (kPanelWidth - kGroupWidth);
  for (QWidget* widget :
       {static_cast<QWidget*>(deblurGroup), static_cast<QWidget*>(sharpenGroup),
        static_cast<QWidget*>(deblurHeader), static_cast<QWidget*>(sharpenHeader)})
    widget->setFixedWidth(groupWidth);
  paramScrollArea->setFixedWidth(panelWidth);
  toolGroup->setFixedWidth(panelWidth);
  paramFrame->setMaximumWidth(kParamFrameWidth + panelWidth - kPanelWidth);
}

// Shows both groups for the measurement and restores their hidden states afterwards; each
// invalidate makes the panel's size hint follow the change.
int MyMainWindow::heightForBothGroups() {
  // The parameter column as its layout asks for it, with the scroll area as
  // tall as both groups open, plus the bottom bar below the row.
  QWidget* panel = paramScrollArea->widget();
  const bool deblurHidden = deblurGroup->isHidden(), sharpenHidden = sharpenGroup->isHidden();
  deblurGroup->setHidden(false);
  sharpenGroup->setHidden(false);
  panel->layout()->invalidate();
  const int both = panel->sizeHint().height() + 2 * paramScrollArea->frameWidth();
  deblurGroup->setHidden(deblurHidden);
  sharpenGroup->setHidden(sharpenHidden);
  panel->layout()->invalidate();
  // The frame's hint minus the scroll area's own hint plus the both-open height swaps the scroll
  // area's share for the height both groups need.
  const int frame = paramFrame->sizeHint().height() - paramScrollArea->sizeHint().height() + both;
  // The window's column: the row, a spacing of 2 between two layout
  // spacings, the bottom bar.
  const QMargins outer = layout()->contentsMargins();
  // A negative layout spacing counts as 0. Example: margins 0, frame 700, spacing 6 and a bottom
  // bar of 33 give 0 + 700 + 2 + 12 + 33 + 0 = 747.
  return outer.top() + frame + 2 + 2 * std::max(0, layout()->spacing()) + bottomBar->sizeHint().height() +
         outer.bottom();
}

QSize MyMainWindow::firstStartSize() {
  // Room for both parameter groups open without scrolling, and a canvas
  // larger than its minimum.
  QSize size = QSize(1000, 720).expandedTo(minimumSizeHint());
  // Example: a minimum size hint of 900 x 600 and a both-groups height of 760 give 1000 x 760.
  size.setHeight(std::max(size.height(), heightForBothGroups()));
  return size;
}

QFrame* MyMainWindow::setupBottomBar() {
  bottomBar = new QFrame(this);
  bottomBar->setObjectName(QStringLiteral("bottomBar"));
  bottomBar->setFrameStyle(QFrame::StyledPanel);
  bottomBar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* layout = new QHBoxLayout(bottomBar);
  layout->setContentsMargins(12, 3, 12, 3);

  menuButton = new QToolButton(bottomBar);
  menuButton->setObjectName(QStringLiteral("menuButton"));
  menuButton->setText(tr("Menu..."));
  menuButton->installEventFilter(this);
  menuButton->setFixedSize(92, 25);
  menuButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  menuButton->setToolTip(tr("More options"));
  menuButton->setShortcut(QKeySequence(tr("O")));
  menuButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  menuButton->setIcon(buttonIcon(QStringLiteral(":/resources/menu.png")));
  // InstantPopup opens the menu as soon as the button is pressed.
  menuButton->setPopupMode(QToolButton::InstantPopup);

  progressBar = new QProgressBar(bottomBar);
  progressBar->setObjectName(QStringLiteral("progressBar"));
  // The progress bar and label start hidden.
  progressBar->setMinimumWidth(200);
  progressBar->hide();
  progressLabel = new QLabel(bottomBar);
  progressLabel->setObjectName(QStringLiteral("progressLabel"));
  progressLabel->hide();
  // The progress display keeps its room while hidden, as the estimate notice
  // does: with a large font it is the tallest thing in the bottom bar, and a
  // bar that grew while the engine works would shrink the view under a
  // preview or an estimate, and so change the region they were made for.
  for (QWidget* progress : {static_cast<QWidget*>(progressBar), static_cast<QWidget*>(progressLabel)}) {
    QSizePolicy policy = progress->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    progress->setSizePolicy(policy);
  }

  cancelButton = new QPushButton(tr("Cancel"), bottomBar);
  cancelButton->setObjectName(QStringLiteral("cancelButton"));
  cancelButton->setToolTip(tr("(Esc) Cancel Vemor plug-in and do not save changes."));
  cancelButton->setShortcut(QKeySequence(tr("Esc")));
  cancelButton->setIcon(buttonIcon(QStringLiteral(":/resources/cancel.png")));
  okButton = new QPushButton(tr("OK"), bottomBar);
  okButton->setObjectName(QStringLiteral("okButton"));
  okButton->setIcon(buttonIcon(QStringLiteral(":/resources/ok.png")));
  okButton->setToolTip(tr("(Ctrl-Enter) Close Vemor plug-in and apply the result."));
  okButton->setShortcut(QKeySequence(tr("Ctrl+Return")));
  for (QPushButton* button : {cancelButton, okButton}) {
    button->installEventFilter(this);
    // Cancel and OK share a fixed 92 x 27 size and the window's event filter.
    button->setFixedSize(92, 27);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }

  layout->addWidget(menuButton);
  // The two stretches centre the progress bar and label between the menu button on one side and
  // Cancel and OK on the other.
  layout->addStretch();
  layout->addWidget(progressBar);
  layout->addWidget(progressLabel);
  layout->addStretch();
  layout->addWidget(cancelButton);
  layout->addWidget(okButton);
  return bottomBar;
}

void MyMainWindow::createActions() {
  const bool ja = japaneseLocale();
  preferencesAction = new QAction(tr("Preferences..."), this);
  connect(preferencesAction, &QAction::triggered, this, &MyMainWindow::doPreferences);
  // Under the Japanese locale no update, gallery or forum actions are made; their members stay
  // null, which setupMenu tests.
  if (!ja) {
    checkForUpdateAction = new QAction(tr("Check for Update..."), this);
    connect(checkForUpdateAction, &QAction::triggered, this, &MyMainWindow::checkForUpdate);
  }
  // QWhatsThis::createAction gives an action that switches the application into What's This mode.
  whatsThisAction = QWhatsThis::createAction(this);
  userGuideAction = new QAction(tr("Users Guide..."), this);
  connect(userGuideAction, &QAction::triggered, this, &MyMainWindow::getUserGuide);
  supportAction = new QAction(tr("Tech Support..."), this);
  connect(supportAction, &QAction::triggered, this, &MyMainWindow::goToSupportUrl);
  productAction = new QAction(tr("Product Info..."), this);
  connect(productAction, &QAction::triggered, this, &MyMainWindow::goToProductUrl);
  if (!ja) {
    galleryAction = new QAction(tr("Gallery ..."), this);
    connect(galleryAction, &QAction::triggered, this, &MyMainWindow::goToGalleryUrl);
    forumAction = new QAction(tr("MyVemor ..."), this);
    connect(forumAction, &QAction::triggered, this, &MyMainWindow::goToForumUrl);
  }
  tutorialAction = new QAction(tr("Tutorials ..."), this);
  connect(tutorialAction, &QAction::triggered, this, &MyMainWindow::goToTutorialUrl);
  aboutAction = new QAction(tr("About..."), this);
  connect(aboutAction, &QAction::triggered, this, &MyMainWindow::doAbout);
}

void MyMainWindow::setupMenu() {
  windowMenu = new QMenu(this);
  windowMenu->setObjectName(QStringLiteral("windowMenu"));
  windowMenu->addAction(preferencesAction);
  // Entries for absent actions are skipped, so the Japanese menu lacks the update, gallery and
  // forum items.
  if (checkForUpdateAction) windowMenu->addAction(checkForUpdateAction);
  windowMenu->addSeparator();
  windowMenu->addAction(whatsThisAction);
  windowMenu->addAction(userGuideAction);
  windowMenu->addAction(supportAction);
  windowMenu->addAction(productAction);
  if (galleryAction) windowMenu->addAction(galleryAction);
  if (forumAction) windowMenu->addAction(forumAction);
  windowMenu->addAction(tutorialAction);
  windowMenu->addAction(aboutAction);
  // The menu becomes the menu button's popup.
  menuButton->setMenu(windowMenu);
}

void MyMainWindow::setupConnections() {
  VlImage* view = canvas();
  MyImageData* model = imageData;

  connect(okButton, &QPushButton::clicked, this, &MyMainWindow::okClicked);
  connect(cancelButton, &QPushButton::clicked, this, &MyMainWindow::cancelClicked);
  connect(previewButtonGroup, &QButtonGroup::idClicked, this, &MyMainWindow::previewButtonClicked);
  connect(undoButton, &QToolButton::clicked, this, &MyMainWindow::undoToolButtonClicked);
  connect(redoButton, &QToolButton::clicked, this, &MyMainWindow::redoToolButtonClicked);
  connect(snapButton, &QToolButton::clicked, this, &MyMainWindow::captureSnapshot);
  connect(prevSnapButton, &QToolButton::clicked, this, &MyMainWindow::gotoPrevSnap);
  connect(nextSnapButton, &QToolButton::clicked, this, &MyMainWindow::gotoNextSnap);
  // The image view's requestUpdate reaches the model as well as the window's own, so the model
  // answers both.
  connect(imageView, &ImageView::requestUpdate, model, &MyImageData::requestUpdate);
  // A rect chosen on the canvas goes both to the model's region of interest and to the navigator.
  connect(view, &VlImage::setRoi, model, &MyImageData::setRoi);
  connect(view, &VlImage::setRoi, navView, &NavView::setRoi);
  connect(view, &VlImage::viewRectChanged, navView, &NavView::displayImageRect);
  // A change of the visible rect and its step reaches the navigator first and then the model's
  // setInRectDec, since slots on direct connections run in the order they were connected.
  connect(view, &VlImage::viewRectChanged, model, &MyImageData::setInRectDec);
  connect(model, &MyImageData::updateView, view, &VlImage::updateView);
  // updateView reaches the canvas before refreshEstimateNotice, for the same connection-order
  // reason.
  connect(model, &MyImageData::updateView, this, &MyMainWindow::refreshEstimateNotice);
  // Every change of the view's region, however it came (a pan, a zoom, a
  // resize, a side panel shown or hidden), meets the same check.
  connect(model, &MyImageData::processRegionChanged, this, &MyMainWindow::refreshEstimateNotice);
  connect(this, &MyMainWindow::requestUpdate, model, &MyImageData::requestUpdate);
  connect(this, &MyMainWindow::modeChange, model, &MyImageData::modeChange);
  connect(navView, &NavView::moveOrig, view, &VlImage::updateOrigPositionWithOffset);
  connect(zoomInButton, &QPushButton::clicked, this, &MyMainWindow::zoomIn);
  connect(zoomOutButton, &QPushButton::clicked, this, &MyMainWindow::zoomOut);
  connect(zoom100Button, &QPushButton::clicked, this, &MyMainWindow::zoom100);
  connect(model, &MyImageData::historyStatusChange, this, &MyMainWindow::setEnableUndoReDo);
  connect(this, &MyMainWindow::requestUndoRedo, model, &MyImageData::historyRequest);
  // activated fires only for a choice the user makes, not for an index set in code.
  connect(blurTypeCombo, &QComboBox::activated, this, &MyMainWindow::doDBTChange);
  for (VlSlider* slider :
       {radiusSlider, angleSlider, suppressSlider, contrastSlider, sharpnessSlider, sharpRadiusSlider})
    connect(slider, &VlSlider::sliderChanged, this, &MyMainWindow::doSliderChange);
  connect(this, &MyMainWindow::paramsChanged, model, &MyImageData::doParamChanged);
  // A finished pan in the navigator and a view change on the canvas both end in doViewChanged.
  connect(navView, &NavView::panningCompleted, this, &MyMainWindow::doViewChanged);
  connect(view, &VlImage::viewChanged, this, &MyMainWindow::doViewChanged);
  connect(resetAllButton, &QPushButton::clicked, this, &MyMainWindow::doResetAll);
  connect(estimateBlurButton, &QPushButton::clicked, this, &MyMainWindow::doEstimateBlur);
  connect(leftArrowButton, &QToolButton::clicked, this, &MyMainWindow::moveLeftSplitter);
  connect(rightArrowButton, &QToolButton::clicked, this, &MyMainWindow::moveRightSplitter);
  connect(resizeTimer, &QTimer::timeout, this, &MyMainWindow::handleResizeTimerEvent);
  connect(view, &VlImage::mousePressedOnImage, this, &MyMainWindow::doDisplayOriginal);
  // Small mouse movements on the canvas mark the model through setNeedsUpd.
  connect(view, &VlImage::smallMouseMovement, model, &MyImageData::setNeedsUpd);
  // OK that arrived during a preview runs once the model is idle, from the
  // event loop rather than from inside the preview's slot.
  connect(
      model, &MyImageData::idle, this,
      [this] {
        // The flag is cleared before okClicked runs, so a later idle does not run OK a second
        // time; without a waiting OK the idle is ignored.
        if (!okWaiting) return;
        okWaiting = false;
        okClicked();
      },
      Qt::QueuedConnection);

  // The headers open and close their groups and turn their arrows.
  connect(deblurHeader, &VlHeaderButton::clicked, deblurGroup, &QWidget::setVisible);
  connect(deblurHeader, &VlHeaderButton::clicked, deblurHeader, &VlHeaderButton::doClicked);
  connect(sharpenHeader, &VlHeaderButton::clicked, sharpenGroup, &QWidget::setVisible);
  connect(sharpenHeader, &VlHeaderButton::clicked, sharpenHeader, &VlHeaderButton::doClicked);
}
