// The "Preferences" dialog: tool tips and the automatic update check, stored
// as the settings ENABLE_TOOLTIP and ENABLE_AUTOUPD (int 0 or 1).
#pragma once

#include <QDialog>

class QCheckBox;
class QDialogButtonBox;
class QGroupBox;

class VlPreferencesDialog : public QDialog {
  Q_OBJECT

 public:
  // A modal dialog without parent. A box is checked exactly when its setting
  // reads as the integer 1 (unset counts as 1); any other number, such as 2,
  // shows it unchecked.
  VlPreferencesDialog();
  ~VlPreferencesDialog() override;

  QDialogButtonBox* buttonBox = nullptr;
  QGroupBox* groupBox = nullptr;
  QCheckBox* tooltipBox = nullptr;
  QCheckBox* autoUpdateBox = nullptr;

 public slots:
  // Stores both settings (1 checked, 0 not) and accepts. Cancel stores
  // nothing.
  void okClicked();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslateUi();
};
