// The modal dialog in which the user names and describes a new preset. It
// checks nothing beyond its name validator (a letter, then letters, digits,
// "_" and blanks, which keeps file names safe); the empty-name and clash
// rules belong to the presets panel.
#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QTextEdit;

class VlSavePresetDialog : public QDialog {
  Q_OBJECT
 public:
  // A dialog without parent; all fields empty, the first category shown, no
  // box checked. Child object names: "presetNameEdit", "createdByEdit",
  // "goodForCombo", "descriptionEdit", and the check boxes "alsoGoodFor0" to
  // "alsoGoodFor5" in the order of alsoGoodFor().
  VlSavePresetDialog();
  ~VlSavePresetDialog() override;

  // The results, valid after OK.
  QString presetName() const { return presetName_; }
  QString description() const { return description_; }
  QString createdBy() const { return createdBy_; }
  // The category box's current (translated) text.
  QString goodFor() const { return goodFor_; }
  // The checked further categories, untranslated, in the order Architecture,
  // Nature, People, Flowers, Objects, Black and White, joined by ", ";
  // a box whose untranslated name equals goodFor() is left out.
  QString alsoGoodFor() const { return alsoGoodFor_; }

 public slots:
  void cancelClicked();
  // Stores the results and accepts; never refuses (an empty name too).
  void okClicked();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();

  QLabel* nameLabel_;
  QLabel* createdByLabel_;
  QLabel* goodForLabel_;
  QLabel* descriptionLabel_;
  QLineEdit* nameEdit_;
  QLineEdit* createdByEdit_;
  QComboBox* goodForCombo_;
  QCheckBox* alsoBoxes_[6];
  QTextEdit* descriptionEdit_;
  QDialogButtonBox* buttons_;

  QString presetName_;
  QString description_;
  QString createdBy_;
  QString goodFor_;
  QString alsoGoodFor_;
};
