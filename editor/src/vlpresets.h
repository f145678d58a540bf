// The presets panel: the thumbnail of the preset under the pointer, the list
// of presets and the buttons Save, Delete, Import and Export.
//
// Predefined presets come from the folder the window passes to loadPresets
// (<InstallPath>Presets, read-only for users); presets the user saves,
// imports and deletes live in userFolder() (the per-user data folder +
// "/Presets", made when first needed). Both are listed.
#pragma once

#include <QFrame>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

class QImage;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPixmap;
class QPushButton;
class PresetItem;
class VlThumbnailSource;
class VlWindowHooks;

// The thumbnail frame "thumbView": the start picture until a preset is
// hovered, then that preset's thumbnail.
class PresetThumb : public QFrame {
  Q_OBJECT
 public:
  // The start picture is `image` scaled to fit 240 x 180 (an empty picture
  // for a null or empty image).
  explicit PresetThumb(const QImage* image);
  ~PresetThumb() override;

  QLabel* label;    // "m_thumbViewLabel_p"
  QPixmap* pixmap;  // the scaled start picture, owned
};

class VlPresets : public QWidget {
  Q_OBJECT
 public:
  // image: the picture the thumbnail frame shows until a preset is hovered
  // (may be null). window and imageData are the panel's only neighbours and
  // must outlive it. Child object names: "presetList", "saveButton",
  // "deleteButton", "importButton", "exportButton", "thumbToggle",
  // "thumbView".
  VlPresets(const QImage* image, VlWindowHooks* window, VlThumbnailSource* imageData,
            QWidget* parent = nullptr);
  // Deletes every item's thumbnail; the list deletes the items.
  ~VlPresets() override;

  // Lists the "*.vpp" files of `folder` (the predefined presets) and then
  // those of userFolder() into presetFiles(), and reads each, in that order,
  // looking for the product element productName. Returns the number of
  // presets read.
  int loadPresets(const QString& folder, const QString& productName);

  // Runs the engine once per item without a thumbnail on a 240 x 180 centre
  // crop of the source image, when the thumbnail view is on and thumbnails
  // are needed. With showProgress the window's progress display runs.
  virtual void makeThumbnails(bool showProgress);

  // The per-user preset folder: QStandardPaths::AppDataLocation + "/Presets".
  static QString defaultUserFolder();
  QString userFolder() const { return userFolder_; }
  QString presetFolder() const { return presetFolder_; }
  // The file names found by loadPresets (not updated later).
  QStringList presetFiles() const { return presetFiles_; }
  QListWidget* list() const { return list_; }

 signals:
  void preProcDone();

 public slots:
  void doSavePreset();
  void doDeletePreset();
  void doToggle();
  void doImportPreset();
  void doImportFromInternet();
  void doExportPreset();
  void doPresetClicked(QListWidgetItem* presetItem);
  void doToggleThumbview();
  void doPresetEntered(QListWidgetItem* presetItem);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();
  int loadFolder(const QString& folder);
  void applyCurrent();
  // Applies the preset `chosen` as presetAsFiled gives it, if any, and
  // makes it the chosen one.
  void applyPreset(QListWidgetItem* chosen);
  // The preset `chosen` as its file holds it now: a user preset's folder is
  // read again first (refreshUserFolder), so that a preset another editor
  // saved over is taken in its new form (made current when `choose`; else
  // the refresh leaves nothing current when its values changed). Null, after
  // a box that says so, when its file no longer holds it.
  PresetItem* presetAsFiled(QListWidgetItem* chosen, bool choose);
  void updateButtons();
  PresetItem* currentPreset() const;
  // The shown preset named `name` among the first `rows` rows (all rows
  // when negative), or null. Hidden rows are deleted or replaced presets.
  PresetItem* shownPreset(const QString& name, int rows = -1) const;
  // The shown presets whose file is `path`, in list order.
  QList<PresetItem*> shownPresetsOf(const QString& path) const;
  // Writes the shown presets of `path` back into it, leaving out `without`
  // and putting `with` in place of `replaced`; removes the file when no
  // preset remains. True when the file now holds exactly those presets.
  bool rewritePresetFile(const QString& path, const PresetItem* replaced = nullptr,
                         const PresetItem* with = nullptr, const QList<PresetItem*>& without = {});
  // True for a file in the user folder (the files the panel may rewrite).
  bool inUserFolder(const QString& path) const;
  // Hides the row of a deleted or replaced preset; it no longer has a file.
  void retire(PresetItem* item);
  // Brings the list in line with the user folder as it is on disk: another
  // editor may have saved, replaced or deleted presets since the list was
  // read. A changed or new file's presets take the place of those listed for
  // it; presets of a file that is gone or cannot be read are retired. The
  // chosen preset stays chosen only when its file still holds it with the
  // same values; otherwise nothing is chosen and the window is not touched.
  void refreshUserFolder();
  // Reads the presets of `path` into `list` and notes the bytes read, so
  // that refreshUserFolder reads a file again only once it has changed.
  int readAndNote(QListWidget* list, const QString& path, const QByteArray& data);
  // A file name in the user folder for a new preset file: `base` + ".vpp",
  // or base_2.vpp, base_3.vpp, ... when that file exists already.
  QString freeUserFile(const QString& base) const;
  // Names for imported presets that share a name with a shown preset (or
  // with one read before them from the same file): asks whether to replace
  // the user's presets of those names or to keep both under new names.
  // Returns false when the import is cancelled. `replaced` receives the
  // presets to replace, `renamed` is set when a name was changed.
  bool settleImportedNames(int first, QList<PresetItem*>* replaced, bool* renamed);

  VlWindowHooks* window_;
  VlThumbnailSource* imageData_;
  QListWidget* list_;
  QPushButton* saveButton_;
  QPushButton* deleteButton_;
  QPushButton* importButton_;
  QPushButton* exportButton_;
  PresetThumb* thumbView_;
  QPushButton* thumbToggle_;
  QString presetFolder_;
  QString userFolder_;
  QString productName_;
  QStringList presetFiles_;
  // Digests of the files' bytes as last read, by path.
  QHash<QString, QByteArray> fileDigests_;
  bool thumbViewOn_;
  bool thumbnailsNeeded_ = true;
};
