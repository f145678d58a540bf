/*
 * Shows two check boxes bound to integer settings. The settings are read when the dialog is built
 * and written only from okClicked. The dialog is modal, fixed in size and parentless; Cancel
 * rejects without touching the settings.
 */
#include "preferences.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGroupBox>
#include <QSettings>
#include <QVBoxLayout>

namespace {

const char kTooltipKey[] = "ENABLE_TOOLTIP";
const char kAutoUpdateKey[] = "ENABLE_AUTOUPD";

// Each call opens the store under the same organization and application names, so the constructor
// and okClicked see the same keys.
QSettings editorSettings() { return QSettings(QStringLiteral("VemorLabs"), QStringLiteral("vemoraculon")); }

}  // namespace

VlPreferencesDialog::VlPreferencesDialog() : QDialog(nullptr) {
  if (objectName().isEmpty()) setObjectName(QStringLiteral("VlPreferencesDialog"));
  // A title bar without system buttons.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setModal(true);

  buttonBox = new QDialogButtonBox(Qt::Horizontal, this);
  buttonBox->setObjectName(QStringLiteral("buttonBox"));
  buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);

  groupBox = new QGroupBox(this);
  groupBox->setObjectName(QStringLiteral("groupBox"));
  tooltipBox = new QCheckBox(tr("Enable Tooltips"), groupBox);
  tooltipBox->setObjectName(QStringLiteral("tooltipBox"));
  autoUpdateBox = new QCheckBox(tr("Enable Auto-Update"), groupBox);
  autoUpdateBox->setObjectName(QStringLiteral("autoUpdateBox"));
  auto* boxes = new QVBoxLayout(groupBox);
  boxes->addWidget(tooltipBox);
  boxes->addWidget(autoUpdateBox);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(groupBox);
  layout->addWidget(buttonBox);
  retranslateUi();

  connect(buttonBox, &QDialogButtonBox::accepted, this, &VlPreferencesDialog::okClicked);
  connect(buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);

  const QSettings settings = editorSettings();
  // A missing key reads as the default 1, so a fresh install shows both boxes checked.
  tooltipBox->setChecked(settings.value(kTooltipKey, 1).toInt() == 1);
  autoUpdateBox->setChecked(settings.value(kAutoUpdateKey, 1).toInt() == 1);
}

VlPreferencesDialog::~VlPreferencesDialog() = default;

void VlPreferencesDialog::retranslateUi() {
  setWindowTitle(tr("Preferences"));
  groupBox->setTitle(tr("Misc."));
}

void VlPreferencesDialog::okClicked() {
  QSettings settings = editorSettings();
  // Writing 0 and then 1 when checked leaves exactly 1 for a checked box and 0 for an unchecked
  // one.
  settings.setValue(kTooltipKey, 0);
  if (tooltipBox->isChecked()) settings.setValue(kTooltipKey, 1);
  settings.setValue(kAutoUpdateKey, 0);
  if (autoUpdateBox->isChecked()) settings.setValue(kAutoUpdateKey, 1);
  accept();
}

void VlPreferencesDialog::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // On a language change, the window and group titles are set again through tr().
  if (event->type() == QEvent::LanguageChange) retranslateUi();
}
