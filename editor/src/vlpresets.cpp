#include "vlpresets.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDate>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSaveFile>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "dialogseam.h"
#include "presetitem.h"
#include "savepresetdialog.h"
#include "tracelog.h"
#include "windowhooks.h"

namespace {

constexpr int kThumbWidth = 240;
constexpr int kThumbHeight = 180;
// The thumbnails show a piece of the photograph at full resolution.
constexpr int kThumbMaxStep = 1;

const char kThumbViewKey[] = "THUMBVIEW_ON";

QSettings editorSettings() { return QSettings(QStringLiteral("VemorLabs"), QStringLiteral("vemoraculon")); }

int showBox(const QString& text, QMessageBox::StandardButtons buttons = QMessageBox::Ok,
            QMessageBox::StandardButton defaultButton = QMessageBox::NoButton) {
  QMessageBox box;
  box.setIconPixmap(QPixmap(QStringLiteral(":/resources/myApp_icon.png")));
  box.setText(text);
  box.setStandardButtons(buttons);
  if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
  return vlExecMessageBox(box);
}

// True when two presets hold the same values as a file stores them: six
// significant digits of value x 1000.
bool sameValues(const PresetItem& a, const PresetItem& b) {
  const auto stored = [](const piParam& p) {
    QStringList values{QString::number(p.DBT)};
    for (double v : {p.DRD, p.DDR, p.DLM, p.PSP, p.PRD, p.PDT}) values << QString::number(v * 1000, 'g', 6);
    return values;
  };
  return stored(a.params) == stored(b.params);
}

// True when two presets hold the same name, texts and values (a file read
// again against the presets listed for it).
bool samePreset(const PresetItem& a, const PresetItem& b) {
  return a.name == b.name && a.author == b.author && a.authorId == b.authorId && a.webUrl == b.webUrl &&
         a.description == b.description && a.seqNum == b.seqNum && a.userPreset == b.userPreset &&
         a.thumbUrl == b.thumbUrl && a.creationDate == b.creationDate && a.goodFor == b.goodFor &&
         a.myRating == b.myRating && a.sharedRating == b.sharedRating && a.category == b.category &&
         sameValues(a, b);
}

// A slot's note that it ran goes to the trace log, not to standard output.
void traceCalled(const char* slot) {
  vlTrace(QStringLiteral("VQ-Presets::%1").arg(QLatin1String(slot)), QStringLiteral("called"));
}

// A box whose text names a file and what a reader found in it: shown as
// plain text, never interpreted as rich text.
void showPlainBox(const QString& text) {
  QMessageBox box;
  box.setIconPixmap(QPixmap(QStringLiteral(":/resources/myApp_icon.png")));
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  box.setStandardButtons(QMessageBox::Ok);
  vlExecMessageBox(box);
}

void errorLine(const QString& text) {
  std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  std::fflush(stderr);
}

QPushButton* smallButton(const QString& objectName, QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setObjectName(objectName);
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  button->setMaximumSize(58, 24);
  QFont f = button->font();
  f.setPointSize(7);
  button->setFont(f);
  return button;
}

// ARGB32 pixels (bytes B, G, R, A) into host-layout rows of R, G, B: 8-bit,
// or 16-bit samples v << 7 for layout 3.
void imageToHost(const QImage& image, bool sixteen, unsigned char* out, int rowBytes) {
  for (int y = 0; y < image.height(); ++y) {
    const uchar* in = image.constScanLine(y);
    unsigned char* row = out + static_cast<size_t>(y) * rowBytes;
    for (int x = 0; x < image.width(); ++x) {
      const uchar rgb[3] = {in[4 * x + 2], in[4 * x + 1], in[4 * x + 0]};
      for (int c = 0; c < 3; ++c) {
        if (sixteen) {
          const uint16_t v = static_cast<uint16_t>(rgb[c] << 7);
          std::memcpy(row + 6 * x + 2 * c, &v, 2);
        } else {
          row[3 * x + c] = rgb[c];
        }
      }
    }
  }
}

// The inverse: host rows into ARGB32 pixels with alpha 255; a 16-bit sample
// at or above 32640 is 255, any other is shifted right by 7.
void hostToImage(const unsigned char* in, int rowBytes, bool sixteen, QImage& image) {
  for (int y = 0; y < image.height(); ++y) {
    const unsigned char* row = in + static_cast<size_t>(y) * rowBytes;
    QRgb* out = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      int rgb[3];
      for (int c = 0; c < 3; ++c) {
        if (sixteen) {
          uint16_t v;
          std::memcpy(&v, row + 6 * x + 2 * c, 2);
          rgb[c] = v >= 32640 ? 255 : v >> 7;
        } else {
          rgb[c] = row[3 * x + c];
        }
      }
      out[x] = qRgb(rgb[0], rgb[1], rgb[2]);
    }
  }
}

}  // namespace

PresetThumb::PresetThumb(const QImage* image) : QFrame(nullptr) {
  const int w = image ? image->width() : 0;
  const int h = image ? image->height() : 0;
  if (w > 0 && h > 0) {
    double scale = double(kThumbWidth) / w;
    QSize size;
    if (double(kThumbWidth) / w > double(kThumbHeight) / h) {
      scale = double(kThumbHeight) / h;
      size = QSize(static_cast<int>(w * scale + 1), kThumbHeight);
    } else {
      size = QSize(kThumbWidth, static_cast<int>(h * scale + 1));
    }
    pixmap = new QPixmap(size);
    QPainter painter(pixmap);
    painter.drawImage(QRect(QPoint(0, 0), size), *image);
  } else {
    pixmap = new QPixmap;
  }
  setObjectName(QStringLiteral("thumbView"));
  resize(242, 182);
  setMinimumSize(kThumbWidth, kThumbHeight);
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  label = new QLabel(this);
  label->setObjectName(QStringLiteral("m_thumbViewLabel_p"));
  label->setGeometry(0, 0, kThumbWidth, kThumbHeight);
  label->setMinimumSize(138, 130);
  label->setAlignment(Qt::AlignCenter);
  label->setPixmap(*pixmap);
}

PresetThumb::~PresetThumb() { delete pixmap; }

QString VlPresets::defaultUserFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/Presets");
}

VlPresets::VlPresets(const QImage* image, VlWindowHooks* window, VlThumbnailSource* imageData,
                     QWidget* parent)
    : QWidget(parent),
      window_(window),
      imageData_(imageData),
      userFolder_(defaultUserFolder()),
      productName_(QStringLiteral("VemorAculon")) {
  thumbViewOn_ = editorSettings().value(QLatin1String(kThumbViewKey), true).toBool();

  thumbView_ = new PresetThumb(image);
  thumbView_->setToolTip(tr("Preset Thumbnail View"));
  thumbView_->setWhatsThis(
      tr("The preset thumbnail view displays a thumbnail view of the effect of a preset when the preset is "
         "applied."));

  list_ = new QListWidget(this);
  list_->setObjectName(QStringLiteral("presetList"));
  list_->setSpacing(3);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  list_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  list_->setMouseTracking(true);
  list_->setMinimumSize(200, 200);
  list_->setFixedWidth(240);
  list_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  list_->setToolTip(tr("Displays all installed presets. Click on a preset to apply it."));

  thumbToggle_ = new QPushButton(this);
  thumbToggle_->setObjectName(QStringLiteral("thumbToggle"));
  thumbToggle_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  thumbToggle_->setMaximumSize(42, 21);
  QFont toggleFont = thumbToggle_->font();
  toggleFont.setPointSize(7);
  thumbToggle_->setFont(toggleFont);
  thumbToggle_->setText(thumbViewOn_ ? tr("Hide") : tr("Show"));
  auto* toggleRow = new QHBoxLayout;
  toggleRow->setContentsMargins(0, 0, 0, 0);
  toggleRow->addStretch();
  toggleRow->addWidget(thumbToggle_);
  auto* thumbColumn = new QVBoxLayout;
  thumbColumn->setSpacing(0);
  thumbColumn->setContentsMargins(0, 0, 0, 0);
  thumbColumn->addWidget(thumbView_);
  thumbColumn->addLayout(toggleRow);

  saveButton_ = smallButton(QStringLiteral("saveButton"), this);
  deleteButton_ = smallButton(QStringLiteral("deleteButton"), this);
  importButton_ = smallButton(QStringLiteral("importButton"), this);
  exportButton_ = smallButton(QStringLiteral("exportButton"), this);
  deleteButton_->setEnabled(false);
  // Export writes the current preset: nothing to write until one is current.
  exportButton_->setEnabled(false);
  if (QLocale::system().name() != QLatin1String("ja_JP")) {
    const struct {
      QPushButton* button;
      const char* icon;
    } icons[] = {{saveButton_, ":/resources/presetAdd.png"},
                 {deleteButton_, ":/resources/presetDelete.png"},
                 {importButton_, ":/resources/presetImport.png"},
                 {exportButton_, ":/resources/presetExport.png"}};
    for (const auto& i : icons) {
      i.button->setIcon(QIcon(QString::fromLatin1(i.icon)));
      i.button->setIconSize(QSize(16, 16));
    }
  }
  auto* buttonRow = new QHBoxLayout;
  buttonRow->setContentsMargins(0, 2, 0, 5);
  buttonRow->setSpacing(2);
  buttonRow->addWidget(saveButton_);
  buttonRow->addWidget(deleteButton_);
  buttonRow->addWidget(importButton_);
  buttonRow->addWidget(exportButton_);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(5);
  layout->addLayout(thumbColumn);
  layout->addWidget(new QLabel(QStringLiteral("Presets"), this));
  layout->addWidget(list_);
  layout->addLayout(buttonRow);

  retranslate();
  if (!thumbViewOn_) thumbView_->hide();

  connect(list_, &QListWidget::itemClicked, this, &VlPresets::doPresetClicked);
  connect(list_, &QListWidget::itemEntered, this, &VlPresets::doPresetEntered);
  connect(list_, &QListWidget::currentItemChanged, this, [this] { updateButtons(); });
  connect(thumbToggle_, &QPushButton::clicked, this, &VlPresets::doToggleThumbview);
  connect(saveButton_, &QPushButton::clicked, this, &VlPresets::doSavePreset);
  connect(deleteButton_, &QPushButton::clicked, this, &VlPresets::doDeletePreset);
  connect(importButton_, &QPushButton::clicked, this, &VlPresets::doImportPreset);
  connect(exportButton_, &QPushButton::clicked, this, &VlPresets::doExportPreset);
}

VlPresets::~VlPresets() {
  for (int i = 0; i < list_->count(); ++i) {
    if (auto* item = dynamic_cast<PresetItem*>(list_->item(i))) {
      delete item->thumbnail;
      item->thumbnail = nullptr;
    }
  }
}

void VlPresets::retranslate() {
  setWindowTitle(QCoreApplication::translate("Presets", "Presets"));
  saveButton_->setText(QCoreApplication::translate("Presets", "Save"));
  deleteButton_->setText(QCoreApplication::translate("Presets", "Delete"));
  importButton_->setText(QCoreApplication::translate("Presets", "Import"));
  exportButton_->setText(QCoreApplication::translate("Presets", "Export"));
}

void VlPresets::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

int VlPresets::loadFolder(const QString& folder) {
  QDir dir(folder);
  int count = 0;
  const QStringList files = dir.entryList({QStringLiteral("*.vpp")}, QDir::Files, QDir::Unsorted);
  for (const QString& name : files) {
    presetFiles_ << name;
    const QString path = dir.filePath(name);
    QByteArray data;
    if (vlReadPresetBytes(path, &data)) count += readAndNote(list_, path, data);
  }
  return count;
}

int VlPresets::readAndNote(QListWidget* list, const QString& path, const QByteArray& data) {
  fileDigests_.insert(path, QCryptographicHash::hash(data, QCryptographicHash::Sha256));
  return readPresetData(list, productName_, data, path, path);
}

void VlPresets::refreshUserFolder() {
  const QDir dir(userFolder_);
  QSet<QString> present;
  for (const QString& name : dir.entryList({QStringLiteral("*.vpp")}, QDir::Files, QDir::Name)) {
    const QString path = dir.filePath(name);
    present << path;
    QByteArray data;
    if (!vlReadPresetBytes(path, &data)) {
      // A file that cannot be read holds no preset the panel can vouch for;
      // it is read again once it can be.
      for (PresetItem* item : shownPresetsOf(path)) retire(item);
      fileDigests_.remove(path);
      continue;
    }
    if (fileDigests_.value(path) == QCryptographicHash::hash(data, QCryptographicHash::Sha256)) continue;
    QListWidget onDisk;
    readAndNote(&onDisk, path, data);
    const QList<PresetItem*> listed = shownPresetsOf(path);
    bool same = listed.size() == onDisk.count();
    for (int i = 0; same && i < listed.size(); ++i)
      same = samePreset(*listed[i], *static_cast<PresetItem*>(onDisk.item(i)));
    if (same) continue;
    PresetItem* current = currentPreset();
    if (!listed.contains(current)) current = nullptr;
    // Retiring the chosen preset leaves nothing chosen.
    for (PresetItem* item : listed) retire(item);
    while (onDisk.count() > 0) {
      auto* fresh = static_cast<PresetItem*>(onDisk.takeItem(0));
      list_->addItem(fresh);
      // The chosen preset stays chosen only while its values are those the
      // window took when it was applied (its texts may have changed). With
      // other values nothing is chosen: the window keeps what the user set,
      // since only the user's own click applies a preset, and no highlight
      // claims values the window does not show.
      if (current && fresh->name == current->name && sameValues(*fresh, *current)) {
        list_->setCurrentItem(fresh);
        current = nullptr;
      }
    }
    thumbnailsNeeded_ = true;
  }
  for (int i = 0; i < list_->count(); ++i) {
    auto* item = dynamic_cast<PresetItem*>(list_->item(i));
    if (item && !list_->isRowHidden(i) && inUserFolder(item->filePath) &&
        !present.contains(dir.filePath(QFileInfo(item->filePath).fileName())))
      retire(item);
  }
  // A file that is gone is read in full should it come back, even with the
  // very bytes it had.
  for (auto it = fileDigests_.begin(); it != fileDigests_.end();)
    it = inUserFolder(it.key()) && !present.contains(it.key()) ? fileDigests_.erase(it) : std::next(it);
}

int VlPresets::loadPresets(const QString& folder, const QString& productName) {
  presetFolder_ = folder;
  productName_ = productName;
  presetFiles_.clear();
  int count = loadFolder(folder);
  const QFileInfo predefined(folder), user(userFolder_);
  const bool same = predefined.exists() && predefined.canonicalFilePath() == user.canonicalFilePath();
  if (!same) count += loadFolder(userFolder_);
  return count;
}

PresetItem* VlPresets::currentPreset() const {
  QListWidgetItem* item = list_->currentItem();
  // A hidden row is a deleted or replaced preset, never a choice.
  return item && !list_->isRowHidden(list_->row(item)) ? dynamic_cast<PresetItem*>(item) : nullptr;
}

PresetItem* VlPresets::shownPreset(const QString& name, int rows) const {
  const int n = rows < 0 ? list_->count() : std::min(rows, list_->count());
  for (int i = 0; i < n; ++i) {
    auto* item = dynamic_cast<PresetItem*>(list_->item(i));
    if (item && !list_->isRowHidden(i) && item->name == name) return item;
  }
  return nullptr;
}

QList<PresetItem*> VlPresets::shownPresetsOf(const QString& path) const {
  QList<PresetItem*> items;
  if (path.isEmpty()) return items;
  for (int i = 0; i < list_->count(); ++i) {
    auto* item = dynamic_cast<PresetItem*>(list_->item(i));
    if (item && !list_->isRowHidden(i) && item->filePath == path) items << item;
  }
  return items;
}

bool VlPresets::inUserFolder(const QString& path) const {
  return !path.isEmpty() && QFileInfo(path).absoluteDir() == QDir(userFolder_);
}

bool VlPresets::rewritePresetFile(const QString& path, const PresetItem* replaced, const PresetItem* with,
                                  const QList<PresetItem*>& without) {
  QList<const PresetItem*> keep;
  for (PresetItem* item : shownPresetsOf(path)) {
    if (without.contains(item)) continue;
    keep << (item == replaced && with ? with : item);
  }
  if (with && !keep.contains(with)) keep << with;
  if (!keep.isEmpty()) return writePresetFile(path, keep);
  QFile file(path);
  if (file.remove()) return true;
  errorLine(QStringLiteral("Error: Cannot remove file %1: %2").arg(path, file.errorString()));
  return false;
}

void VlPresets::retire(PresetItem* item) {
  list_->setRowHidden(list_->row(item), true);
  item->filePath.clear();
  // A preset that is gone is nobody's choice any more: Delete and Export
  // have nothing to act on.
  if (list_->currentItem() == item) list_->setCurrentItem(nullptr);
  updateButtons();
}

QString VlPresets::freeUserFile(const QString& base) const {
  const QString stem = userFolder_ + QDir::separator() + base;
  QString path = stem + QStringLiteral(".vpp");
  for (int k = 2; QFileInfo::exists(path) || !shownPresetsOf(path).isEmpty(); ++k)
    path = stem + QStringLiteral("_%1.vpp").arg(k);
  return path;
}

void VlPresets::updateButtons() {
  // Both buttons act on the chosen preset: Export on any, Delete on the
  // user's own.
  const PresetItem* chosen = currentPreset();
  exportButton_->setEnabled(chosen != nullptr);
  deleteButton_->setEnabled(chosen && chosen->userPreset);
}

void VlPresets::makeThumbnails(bool showProgress) {
  if (!thumbViewOn_ || !thumbnailsNeeded_) return;
  const QSize source = imageData_->sourceSize();
  const int decimation = std::max({source.height() / kThumbHeight, source.width() / kThumbWidth, 1});
  // The image model centres a 240 x 180 region at a step of at most
  // kThumbMaxStep: a plain crop at full resolution. The engine divides the
  // blur radius by the step it is given, so it gets the crop's own step, not
  // the decimation: with the decimation every thumbnail of a photograph
  // larger than 480 x 360 would be deblurred with a kernel far too small.
  std::unique_ptr<QImage> image(
      imageData_->thumbnailImage(kThumbWidth, kThumbHeight, kThumbMaxStep, decimation));
  const int cropStep = std::min(decimation, kThumbMaxStep);
  if (!image || image->isNull()) return;
  QImage crop = image->convertToFormat(QImage::Format_ARGB32);
  const bool sixteen = imageData_->sourcePsType() == 3;
  const int w = crop.width(), h = crop.height();
  const int rowBytes = sixteen ? 6 * w : (3 * w + 1) / 2 * 2;
  std::vector<unsigned char> in(static_cast<size_t>(rowBytes) * h), out(in.size());
  imageToHost(crop, sixteen, in.data(), rowBytes);

  const int n = list_->count();
  for (int i = 0; i < n; ++i) {
    auto* item = dynamic_cast<PresetItem*>(list_->item(i));
    if (!item || item->thumbnail) continue;
    const piParam params = item->params;
    // A failed run shows the unprocessed crop, never another preset's result.
    QImage result = crop.copy();
    if (imageData_->procThumbnail(params, in.data(), out.data(), w, h, rowBytes, cropStep) == 1)
      hostToImage(out.data(), rowBytes, sixteen, result);
    item->thumbnail = new QPixmap(QPixmap::fromImage(result).scaled(
        kThumbWidth, kThumbHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    item->setToolTip(item->description);
    if (showProgress) {
      window_->setProgressText(tr("Generating preset thumbnails ..."));
      window_->showProgress(i, n);
    }
  }
  if (showProgress) {
    window_->showProgress(n, n);
    emit preProcDone();
  }
  thumbnailsNeeded_ = false;
}

void VlPresets::doPresetEntered(QListWidgetItem* presetItem) {
  for (int i = 0; i < list_->count(); ++i) list_->item(i)->setBackground(QBrush(QColor(88, 88, 88)));
  if (!presetItem) return;
  presetItem->setBackground(QBrush(QColor(150, 150, 150)));
  auto* item = dynamic_cast<PresetItem*>(presetItem);
  if (item && item->thumbnail && thumbView_) {
    thumbView_->label->clear();
    thumbView_->label->setPixmap(*item->thumbnail);
  }
}

PresetItem* VlPresets::presetAsFiled(QListWidgetItem* chosen, bool choose) {
  auto* item = dynamic_cast<PresetItem*>(chosen);
  // Predefined presets live in the install folder, which no editor writes.
  if (!item || !inUserFolder(item->filePath)) return item;
  const QString path = item->filePath, name = item->name;
  // Another editor may have saved over the file or deleted it since the list
  // was read: the preset is taken as the file holds it now.
  refreshUserFolder();
  if (!list_->isRowHidden(list_->row(item))) return item;
  for (PresetItem* fresh : shownPresetsOf(path)) {
    if (fresh->name != name) continue;
    if (choose) list_->setCurrentItem(fresh);
    makeThumbnails(false);
    return fresh;
  }
  makeThumbnails(false);
  showPlainBox(tr("The preset \"%1\" is gone: its file %2 no longer holds it (it was deleted, saved over or "
                  "made unreadable since the list was read). The list now shows the presets as they are.")
                   .arg(name, QDir::toNativeSeparators(path)));
  return nullptr;
}

void VlPresets::applyPreset(QListWidgetItem* chosen) {
  PresetItem* item = presetAsFiled(chosen, true);
  if (item) window_->applyPreset(item);
  deleteButton_->setEnabled(item && item->userPreset);
}

void VlPresets::applyCurrent() {
  if (PresetItem* item = currentPreset()) applyPreset(item);
}

void VlPresets::doPresetClicked(QListWidgetItem* presetItem) {
  if (presetItem) applyPreset(presetItem);
}

void VlPresets::keyPressEvent(QKeyEvent* event) {
  // Keys act only while the panel itself has the focus; otherwise the press
  // is swallowed here.
  if (!hasFocus()) return;
  if (event->key() == Qt::Key_Return) {
    applyCurrent();
    return;
  }
  QWidget::keyPressEvent(event);
}

void VlPresets::keyReleaseEvent(QKeyEvent* event) {
  // The list moves its current row on the press and passes the release on.
  if (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) {
    if (QListWidgetItem* item = list_->currentItem()) {
      doPresetEntered(item);
      applyCurrent();
    }
    return;
  }
  QWidget::keyReleaseEvent(event);
}

void VlPresets::doToggleThumbview() {
  thumbViewOn_ = !thumbViewOn_;
  if (thumbViewOn_) {
    thumbToggle_->setText(tr("Hide"));
    thumbView_->show();
    makeThumbnails(true);
  } else {
    thumbToggle_->setText(tr("Show"));
    thumbView_->hide();
  }
  editorSettings().setValue(QLatin1String(kThumbViewKey), thumbViewOn_);
}

void VlPresets::doSavePreset() {
  for (;;) {
    VlSavePresetDialog dialog;
    window_->setSpaceSwitch(false);
    const int accepted = vlExecDialog(dialog);
    window_->setSpaceSwitch(true);
    if (accepted != QDialog::Accepted) return;

    const QString name = dialog.presetName().simplified();
    if (name.isEmpty()) {
      showBox(tr("<p>The preset name is empty. Please enter a preset name."));
      continue;
    }
    // Another editor may have saved or deleted presets since the list was
    // read: the name is checked against the folder as it is now.
    const PresetItem* chosen = currentPreset();
    const QString chosenName = chosen ? chosen->name : QString();
    const QString chosenPath = chosen ? chosen->filePath : QString();
    refreshUserFolder();
    // Only shown presets count: a hidden row is a deleted or replaced one.
    PresetItem* same = shownPreset(name);
    int row = list_->count();
    if (same && !same->userPreset) {
      showBox(tr("<p>The preset name you entered is a predefined preset. Please use another name."));
      continue;
    }
    if (same) {
      if (showBox(tr("<p>The preset name already exists. Do you want to overwrite it?"),
                  QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) != QMessageBox::Yes)
        return;
      row = list_->row(same);
    }

    auto* item = new PresetItem;
    item->name = name;
    item->setText(name);
    item->creationDate = QDate::currentDate().toString(Qt::ISODate);
    item->userPreset = true;
    item->myRating = 1;
    item->sharedRating = 1;
    item->category = QStringLiteral("MyVemor");
    item->author = dialog.createdBy().simplified();
    item->description = dialog.description();
    item->goodFor = dialog.goodFor();
    item->alsoGoodFor = dialog.alsoGoodFor();
    item->params = window_->currentParams();

    QDir().mkpath(userFolder_);
    bool written;
    if (same && inUserFolder(same->filePath)) {
      // The preset is replaced in the file that holds it (with the other
      // presets of that file, if any), so that no second file of that name
      // turns up at the next start.
      item->filePath = same->filePath;
      written = rewritePresetFile(item->filePath, same, item);
    } else {
      // A new file, never over a file that holds other presets.
      item->filePath = freeUserFile(vlPresetElementName(name));
      written = writePresetFile(item->filePath, *item);
    }
    list_->insertItem(row, item);
    if (same) {
      // Saved over the chosen preset (or over its new form, read just now
      // from its file), the saved one is chosen: it holds the window's values.
      const bool wasChosen =
          list_->currentItem() == same ||
          (!chosenPath.isEmpty() && same->name == chosenName && same->filePath == chosenPath);
      retire(same);
      if (wasChosen) list_->setCurrentItem(item);
    }
    if (!written) showBox(tr("<h3>Save Preset Failed</h3><p>Failed to save the preset."));
    thumbnailsNeeded_ = true;
    makeThumbnails(false);
    return;
  }
}

void VlPresets::doDeletePreset() {
  traceCalled("doDeletePreset()");
  PresetItem* chosen = currentPreset();
  if (!chosen) return;
  if (!chosen->userPreset) {
    showBox(tr("<h3>Delete Preset Failed</h3><p>You cannot delete a predefined preset."));
    return;
  }
  // The preset is deleted as its file holds it now: another editor (or the
  // user by hand) may have saved over the file, added presets to it or
  // removed it since the list was read, and what the file holds now is what
  // is rewritten. One that is gone is said so (nothing is deleted). One
  // whose values changed is no longer chosen, as after any re-read: the
  // user never saw those values, so nothing is deleted. Nor is a preset
  // that its file now marks as predefined.
  PresetItem* item = presetAsFiled(chosen, false);
  if (!item || currentPreset() != item || !item->userPreset) return;
  // A file that holds other presets too keeps them; only a file left
  // without presets is removed.
  const QString path = item->filePath;
  QList<PresetItem*> others = shownPresetsOf(path);
  others.removeAll(item);
  const bool done = others.isEmpty() ? !path.isEmpty() && QFile::remove(path)
                                     : rewritePresetFile(path, nullptr, nullptr, {item});
  if (done) {
    retire(item);
    deleteButton_->setEnabled(false);
  } else {
    showBox(tr("<h3>Delete Preset Failed</h3><p>Failed to delete the file."), QMessageBox::Ok);
  }
}

void VlPresets::doToggle() { traceCalled("doToggle()"); }

void VlPresets::doImportFromInternet() { traceCalled("doImportFromInternet()"); }

void VlPresets::doImportPreset() {
  const QString source = vlGetOpenFileName(nullptr, QStringLiteral("Open Preset File"), QDir::homePath(),
                                           QStringLiteral("*.vpp"));
  if (source.isEmpty()) return;
  // Names are checked against the folder as it is now (another editor may
  // have saved there).
  refreshUserFolder();
  const QString fileName = QFileInfo(source).fileName();
  const QString target = userFolder_ + QDir::separator() + fileName;
  // A name found at start, a copy made earlier (also of this very file) and
  // the source itself are never overwritten.
  if (presetFiles_.contains(fileName) || QFileInfo::exists(target)) {
    showBox(tr("<p>The preset file already exists."));
    return;
  }
  QByteArray data;
  QString reason;
  if (!vlReadPresetBytes(source, &data, &reason)) {
    showPlainBox(tr("Cannot import the preset file %1:\n%2").arg(QDir::toNativeSeparators(source), reason));
    return;
  }
  const int first = list_->count();
  // The items point at the copy, so that deleting one removes the copy.
  const int read = readPresetData(list_, productName_, data, source, target, &reason);
  if (!reason.isEmpty()) {
    // A file that is not read whole is not imported at all.
    while (list_->count() > first) delete list_->takeItem(first);
    showPlainBox(tr("Cannot import the preset file %1:\n%2").arg(QDir::toNativeSeparators(source), reason));
    return;
  }
  if (read <= 0) return;
  QList<PresetItem*> replaced;
  bool renamed = false;
  if (!settleImportedNames(first, &replaced, &renamed)) {
    while (list_->count() > first) delete list_->takeItem(first);
    return;
  }

  QDir().mkpath(userFolder_);
  bool written;
  if (renamed) {
    // The copy carries the new names, so that the next start lists the
    // presets as they are listed now.
    QList<const PresetItem*> items;
    for (int i = first; i < list_->count(); ++i) items << static_cast<PresetItem*>(list_->item(i));
    written = writePresetFile(target, items);
    // The editor's files are the user's (Mod "1"), and so are these now.
    for (const PresetItem* item : items) const_cast<PresetItem*>(item)->userPreset = true;
  } else {
    QSaveFile copy(target);
    written = copy.open(QIODevice::WriteOnly) && copy.write(data) == data.size() && copy.commit();
    if (!written)
      errorLine(QStringLiteral("Error: Cannot write file %1: %2").arg(target, copy.errorString()));
  }
  if (!written) {
    // Without the copy the items would name a file that does not exist.
    while (list_->count() > first) delete list_->takeItem(first);
    return;
  }
  // The replaced presets leave their files (a file left without presets is
  // removed) and the list.
  QStringList files;
  for (const PresetItem* old : replaced)
    if (!files.contains(old->filePath)) files << old->filePath;
  for (const QString& path : files) rewritePresetFile(path, nullptr, nullptr, replaced);
  for (PresetItem* old : replaced) retire(old);
  thumbnailsNeeded_ = true;
  makeThumbnails(false);
}

bool VlPresets::settleImportedNames(int first, QList<PresetItem*>* replaced, bool* renamed) {
  // The presets listed before the import that an imported one meets by name.
  QList<PresetItem*> clashing, existing;
  for (int i = first; i < list_->count(); ++i) {
    auto* item = static_cast<PresetItem*>(list_->item(i));
    if (PresetItem* old = shownPreset(item->name, first)) {
      clashing << item;
      existing << old;
    }
  }
  QSet<QString> taken;
  for (int i = 0; i < list_->count(); ++i)
    if (!list_->isRowHidden(i)) taken << static_cast<PresetItem*>(list_->item(i))->name;
  const auto freeName = [&taken](const QString& name) {
    QString candidate;
    for (int k = 2;; ++k) {
      candidate = QStringLiteral("%1 (%2)").arg(name).arg(k);
      if (!taken.contains(candidate)) return candidate;
    }
  };

  bool replace = false;
  if (!clashing.isEmpty()) {
    // Only the user's own presets can be replaced; predefined ones stay.
    bool replaceable = false, predefined = false;
    for (const PresetItem* old : existing) {
      const bool mine = old->userPreset && inUserFolder(old->filePath);
      replaceable = replaceable || mine;
      predefined = predefined || !mine;
    }
    QStringList quoted;
    for (const PresetItem* item : clashing) {
      const QString q = QStringLiteral("\"%1\"").arg(item->name);
      if (!quoted.contains(q)) quoted << q;
    }
    const int many = quoted.size();
    if (quoted.size() > 5) quoted = quoted.mid(0, 5) << QStringLiteral("...");
    const QString example = freeName(clashing.first()->name);
    QMessageBox box;
    box.setIconPixmap(QPixmap(QStringLiteral(":/resources/myApp_icon.png")));
    // The names come from an outside file: plain text only.
    box.setTextFormat(Qt::PlainText);
    box.setText(
        many == 1 ? tr("A preset named %1 exists already.").arg(quoted.first())
                  : tr("Presets with these names exist already: %1.").arg(quoted.join(QStringLiteral(", "))));
    QString question;
    if (replaceable && many == 1)
      question = tr("Replace your preset of that name, or keep both and import the new one as \"%1\"?");
    else if (replaceable)
      question =
          tr("Replace your presets of those names, or keep both and import the new ones under new names "
             "such as \"%1\"?");
    else if (many == 1)
      question = tr("Keep both and import the new one as \"%1\"?");
    else
      question = tr("Keep both and import the new ones under new names such as \"%1\"?");
    question = question.arg(example);
    if (replaceable && predefined)
      question += QLatin1Char(' ') + tr("Predefined presets are never replaced.");
    // The informative line would take a name written as markup for rich
    // text: it is given as escaped rich text instead.
    box.setInformativeText(QStringLiteral("<p>") + question.toHtmlEscaped());
    QMessageBox::StandardButtons buttons = QMessageBox::No | QMessageBox::Cancel;
    if (replaceable) buttons |= QMessageBox::Yes;
    box.setStandardButtons(buttons);
    if (replaceable) box.button(QMessageBox::Yes)->setText(tr("Replace"));
    box.button(QMessageBox::No)->setText(tr("Keep Both"));
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::Cancel);
    const int answer = vlExecMessageBox(box);
    if (answer != QMessageBox::Yes && answer != QMessageBox::No) return false;
    replace = answer == QMessageBox::Yes && replaceable;
  }

  // Every imported preset ends with a name no other shown preset has: a
  // replacing one keeps its name, the others take the first free "Name (k)".
  QSet<QString> assigned;
  for (int i = first; i < list_->count(); ++i) {
    auto* item = static_cast<PresetItem*>(list_->item(i));
    const int c = clashing.indexOf(item);
    PresetItem* old = c >= 0 ? existing[c] : nullptr;
    const bool replacing = replace && old && old->userPreset && inUserFolder(old->filePath) &&
                           !replaced->contains(old) && !assigned.contains(item->name);
    if (replacing) {
      replaced->append(old);
    } else if (old || assigned.contains(item->name)) {
      item->name = freeName(item->name);
      item->setText(item->name);
      *renamed = true;
    }
    taken << item->name;
    assigned << item->name;
  }
  return true;
}

void VlPresets::doExportPreset() {
  // The preset is exported as its file holds it: another editor may have
  // saved over it or deleted it since the list was read. A preset that is
  // gone is said so, as when it is applied, and nothing is asked. One whose
  // values changed is exported in its new form but is no longer chosen (the
  // window still shows the values the user applied); Export never applies a
  // preset.
  PresetItem* item = presetAsFiled(currentPreset(), false);
  if (!item) return;
  // The dialog adds ".vpp" to a name typed without an extension before it
  // asks about replacing a file: the file asked about is the file written.
  const QString path = vlGetSaveFileName(nullptr, tr("Save File"), QDir::homePath(),
                                         tr("Vemor Preset files (*.vpp)"), QStringLiteral("vpp"));
  if (path.isEmpty()) return;
  // Read again after the dialog, which may have stayed open for a while.
  item = presetAsFiled(item, false);
  if (item) writePresetFile(path, *item);
}
