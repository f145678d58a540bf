// Preset files (".vpp") and the list row that holds one preset.
//
// A file is XML: root / VemorLabs / VemorAculon Version="1.0.0" / one element
// per preset with fourteen header attributes / Parameters with the seven
// values scaled by 1000. The editor writes one preset per file; a file may
// hold several.
#pragma once

#include <QList>
#include <QListWidgetItem>
#include <QString>

#include "vlparams.h"

class QByteArray;
class QListWidget;
class QPixmap;

// One preset of the list. Item type 32.
class PresetItem : public QListWidgetItem {
 public:
  static constexpr int kItemType = 32;

  // A new item: empty texts, default parameters, userPreset false, no
  // thumbnail, the icon ":/resources/document.png".
  PresetItem();
  // Deletes the thumbnail if the panel has not already done so.
  ~PresetItem() override;

  piParam params;
  QPixmap* thumbnail = nullptr;  // 240 x 180 preview, built by the panel
  QString name;
  QString author;
  QString authorId;
  QString webUrl;
  QString description;
  int seqNum = 0;
  bool userPreset = false;  // may be overwritten and deleted
  QString thumbUrl;
  QString creationDate;  // yyyy-MM-dd
  QString goodFor;
  QString alsoGoodFor;  // written, never read back
  int myRating = 0;
  int sharedRating = 0;
  QString category;
  QString filePath;  // file the item was read from or saved to
};

// Outside files are bounded: larger files and files with more presets are
// refused as a whole.
constexpr qint64 kVlPresetFileMaxBytes = 1024 * 1024;
constexpr int kVlPresetFileMaxPresets = 1000;

// The element name a preset is written under: blanks become "_" (two blanks
// give two underscores), every other character outside [A-Za-z0-9_] becomes
// "_", and a name that is empty or starts with a digit gets a leading "_", so
// any name makes a valid element. The real name stays in NAME.
QString vlPresetElementName(const QString& name);

// Reads the whole file `path` into `data` when it is no larger than
// kVlPresetFileMaxBytes; otherwise, or when it cannot be read, writes
// "Error: Cannot read file <path>: <reason>" to standard error and returns
// false; `reason`, when given, receives the reason.
bool vlReadPresetBytes(const QString& path, QByteArray* data, QString* reason = nullptr);

// Reads the presets of the file `path` and appends one PresetItem per preset
// to `list`, in file order, each with filePath = itemPath (path when empty).
// The product element is the first start element whose name begins with
// productName; a Version whose first character is not a digit of at least 1
// shows the incompatibility box and reads nothing. Every preset's values pass
// the parameter sanitiser: out-of-range values are clamped, and a preset with
// a blur type outside 0..3 or a value that is not finite is skipped with a
// line on standard error. A file over kVlPresetFileMaxBytes or with more than
// kVlPresetFileMaxPresets presets is refused with a line on standard error.
// Read, parse and size errors go to standard error ("Error: Cannot read file
// ", "Error: Failed to parse file "); presets read before a parse error stay.
// Returns the number of items appended.
int readPresetFile(QListWidget* list, const QString& productName, const QString& path,
                   const QString& itemPath = QString());
// The same on bytes already read; `path` names them in messages. `reason`,
// when given, is emptied and receives why the file was not read whole: a
// parse error with its line and column, no product element, too many
// presets, a preset whose values cannot be made valid (the incompatibility
// box is its own report and leaves it empty).
int readPresetData(QListWidget* list, const QString& productName, const QByteArray& data, const QString& path,
                   const QString& itemPath, QString* reason = nullptr);

// Writes `item` as a complete one-preset file at `path` (replacing an existing
// file only once everything was written). Mod is always "1" and THUMBURL
// empty. On failure writes "Error: Cannot write file <path>: <reason>" to
// standard error and returns false.
bool writePresetFile(const QString& path, const PresetItem& item);
// The same with several presets, in the order given (a file that holds
// several presets rewritten after one of them changed or went away).
bool writePresetFile(const QString& path, const QList<const PresetItem*>& items);
