// The preferences dialog against the settings file, and the application
// style's dark palette.
#include "preferences.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

#include "vlstyle.h"

namespace {

// Every call opens a fresh QSettings on the same organization and application store.
// settingsAreAnIniFile finds that store as VemorLabs/vemoraculon.conf, in INI format, under the
// generic config location.
QSettings editorSettings() { return QSettings(QStringLiteral("VemorLabs"), QStringLiteral("vemoraculon")); }

}  // namespace

class PreferencesTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void dialog_data();
  void dialog();
  void settingsAreAnIniFile();
  void retranslatesTitles();
  void darkPalette_data();
  void darkPalette();
};

// Runs before each row, so every case starts from an empty store; sync writes the clearing out
// before the dialog reads it.
void PreferencesTest::init() {
  QSettings settings = editorSettings();
  settings.clear();
  settings.sync();
}

// Each row sets what is stored, what each check box shows, whether the tooltip box is clicked,
// which button closes the dialog, and what is stored afterwards. A missing key shows as checked
// and OK stores 1 for it; Cancel stores nothing, even after a click.
void PreferencesTest::dialog_data() {
  QTest::addColumn<QVariant>("storedTooltip");  // invalid: not stored
  QTest::addColumn<QVariant>("storedUpdate");
  QTest::addColumn<bool>("tooltipShown");
  QTest::addColumn<bool>("updateShown");
  QTest::addColumn<bool>("toggleTooltip");
  QTest::addColumn<bool>("ok");
  QTest::addColumn<QVariant>("tooltipAfter");
  QTest::addColumn<QVariant>("updateAfter");

  QTest::newRow("no settings, OK") << QVariant() << QVariant() << true << true << false << true << QVariant(1)
                                   << QVariant(1);
  QTest::newRow("0 and 2, Cancel") << QVariant(0) << QVariant(2) << false << false << false << false
                                   << QVariant(0) << QVariant(2);
  // Only 1 counts as on here, although toBool() reads 2 as true.
  QTest::newRow("2 and 2, OK stores 0")
      << QVariant(2) << QVariant(2) << false << false << false << true << QVariant(0) << QVariant(0);
  QTest::newRow("1 and 0, tooltips off, OK")
      << QVariant(1) << QVariant(0) << true << false << true << true << QVariant(0) << QVariant(0);
  QTest::newRow("0 and 1, tooltips on, OK")
      << QVariant(0) << QVariant(1) << false << true << true << true << QVariant(1) << QVariant(1);
  QTest::newRow("no settings, Cancel")
      << QVariant() << QVariant() << true << true << true << false << QVariant() << QVariant();
}

void PreferencesTest::dialog() {
  QFETCH(QVariant, storedTooltip);
  QFETCH(QVariant, storedUpdate);
  QFETCH(bool, tooltipShown);
  QFETCH(bool, updateShown);
  QFETCH(bool, toggleTooltip);
  QFETCH(bool, ok);
  QFETCH(QVariant, tooltipAfter);
  QFETCH(QVariant, updateAfter);

  {
    QSettings settings = editorSettings();
    if (storedTooltip.isValid()) settings.setValue("ENABLE_TOOLTIP", storedTooltip);
    if (storedUpdate.isValid()) settings.setValue("ENABLE_AUTOUPD", storedUpdate);
  }

  VlPreferencesDialog dialog;
  QCOMPARE(dialog.windowTitle(), QStringLiteral("Preferences"));
  QVERIFY(dialog.isModal());
  QCOMPARE(dialog.tooltipBox->isChecked(), tooltipShown);
  QCOMPARE(dialog.autoUpdateBox->isChecked(), updateShown);

  // A click flips the tooltip box, so the after-values are the shown values with that one
  // inverted: 1 and 0 become 0 and 0.
  if (toggleTooltip) QTest::mouseClick(dialog.tooltipBox, Qt::LeftButton);
  QPushButton* button = dialog.buttonBox->button(ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
  QVERIFY(button);
  QTest::mouseClick(button, Qt::LeftButton);
  QCOMPARE(dialog.result(), ok ? int(QDialog::Accepted) : int(QDialog::Rejected));

  // A new QSettings reads what the dialog stored on OK.
  const QSettings settings = editorSettings();
  QCOMPARE(settings.value("ENABLE_TOOLTIP"), tooltipAfter);
  QCOMPARE(settings.value("ENABLE_AUTOUPD"), updateAfter);
}

// OK on a dialog opened over an empty store writes 1 for both keys. The file is read here directly
// as INI to pin down the storage format.
void PreferencesTest::settingsAreAnIniFile() {
  VlPreferencesDialog dialog;
  dialog.okClicked();
  const QString path = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                       QStringLiteral("/VemorLabs/vemoraculon.conf");
  QVERIFY2(path.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")), qPrintable(path));
  QVERIFY2(QFile::exists(path), qPrintable(path));
  const QSettings ini(path, QSettings::IniFormat);
  QCOMPARE(ini.value("ENABLE_TOOLTIP").toInt(), 1);
  QCOMPARE(ini.value("ENABLE_AUTOUPD").toInt(), 1);
}

// A LanguageChange event makes the dialog reset its texts, overwriting the title set just before.
void PreferencesTest::retranslatesTitles() {
  VlPreferencesDialog dialog;
  dialog.setWindowTitle(QStringLiteral("x"));
  QEvent change(QEvent::LanguageChange);
  QCoreApplication::sendEvent(&dialog, &change);
  QCOMPARE(dialog.windowTitle(), QStringLiteral("Preferences"));
  QCOMPARE(dialog.groupBox->title(), QStringLiteral("Misc."));
}

void PreferencesTest::darkPalette_data() {
  QTest::addColumn<int>("group");
  QTest::newRow("active") << int(QPalette::Active);
  QTest::newRow("inactive") << int(QPalette::Inactive);
  QTest::newRow("disabled") << int(QPalette::Disabled);
}

// VlStyle is expected to wrap the windows base style and to make its dark palette the default for
// both the application and a new widget. The colours must match in every colour group.
void PreferencesTest::darkPalette() {
  QFETCH(int, group);
  const auto cg = QPalette::ColorGroup(group);

  auto* style = new VlStyle;
  QVERIFY(style->baseStyle());
  QCOMPARE(style->baseStyle()->name(), QStringLiteral("windows"));
  QApplication::setStyle(style);  // the application owns it

  QWidget widget;
  const QPalette palettes[] = {QApplication::palette(), widget.palette()};
  for (const QPalette& palette : palettes) {
    QCOMPARE(palette.color(cg, QPalette::Window), QColor(50, 50, 50));
    QCOMPARE(palette.color(cg, QPalette::Button), QColor(50, 50, 50));
    QCOMPARE(palette.color(cg, QPalette::Highlight), QColor(66, 128, 255));
    QCOMPARE(palette.color(cg, QPalette::Base), QColor(88, 88, 88));
    QCOMPARE(palette.color(cg, QPalette::Light), QColor(88, 88, 88));
  }
  // The same palette set explicitly, as start-up does.
  QApplication::setPalette(VlStyle::darkPalette());
  QCOMPARE(QApplication::palette().color(cg, QPalette::Highlight), QColor(66, 128, 255));
}

QTEST_MAIN(PreferencesTest)
#include "preferences_test.moc"
