/*
 * Drives the save-preset dialog through its widgets, found by object name, and reads its results
 * through the accessors after OK. The rows cover the name field's validator, the order in which
 * alsoGoodFor lists extra categories, how Return and Escape close the dialog, and that no text is
 * clipped on screen.
 */
#include "savepresetdialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include "windowfixture.h"

class SavePresetDialogTest : public QObject {
  Q_OBJECT
 private slots:
  // The name field takes a letter first, then letters, digits, "_" and
  // blanks, at most 30 characters: typed characters that break the rule are
  // dropped.
  // Every caption, category and check box reads whole in the fonts of a
  // Linux desktop (the dialog's sizes were chosen for narrower ones).
  void textsWhole() {
    // The dialog must be shown and exposed before geometry and clipping mean anything. Each
    // category of the combo is then selected in turn and checked.
    VlSavePresetDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* combo = dialog.findChild<QComboBox*>("goodForCombo");
    for (int i = 0; i < combo->count(); ++i) {
      combo->setCurrentIndex(i);
      const QStringList clipped = vlClippedTexts(&dialog);
      QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QLatin1Char('\n'))));
    }
    // The rows stay inside the dialog.
    for (QWidget* w : dialog.findChildren<QWidget*>())
      if (w->isVisible()) QVERIFY2(dialog.rect().contains(w->geometry()), qPrintable(w->objectName()));
  }

  void nameValidator_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("kept");
    // Rejected characters vanish and typing goes on: 1abc keeps abc, a/../b keeps ab, and a 31st
    // character is dropped.
    QTest::newRow("digit first") << "1abc"
                                 << "abc";
    QTest::newRow("blank first") << " a"
                                 << "a";
    QTest::newRow("letters blank digit") << "Ab 1"
                                         << "Ab 1";
    QTest::newRow("underscore") << "A_b"
                                << "A_b";
    QTest::newRow("slash and dots") << "a/../b"
                                    << "ab";
    QTest::newRow("31st character") << QString(31, QLatin1Char('x')) << QString(30, QLatin1Char('x'));
  }
  void nameValidator() {
    QFETCH(QString, typed);
    QFETCH(QString, kept);
    VlSavePresetDialog dialog;
    auto* edit = dialog.findChild<QLineEdit*>("presetNameEdit");
    QVERIFY(edit);
    // keyClicks sends one key at a time, so the validator judges each character as it is typed.
    QTest::keyClicks(edit, typed);
    QCOMPARE(edit->text(), kept);
  }

  // alsoGoodFor walks a fixed order, leaves out the main category and joins
  // the untranslated names.
  void alsoGoodFor_data() {
    QTest::addColumn<QString>("goodFor");
    QTest::addColumn<QStringList>("checked");  // in the order they are clicked
    QTest::addColumn<QString>("expected");
    // The last row fixes the order as Architecture, Nature, People, Flowers, then Black and White.
    // Clicking in another order, as in the second row, changes nothing.
    QTest::newRow("main category left out")
        << "People and Animals" << QStringList{"People and Animals", "Black and White"} << "Black and White";
    QTest::newRow("fixed order") << "Nature and Landscape"
                                 << QStringList{"Black and White", "Architecture and Buildings"}
                                 << "Architecture and Buildings, Black and White";
    QTest::newRow("none") << "Flowers and Plants" << QStringList{} << "";
    QTest::newRow("all but main") << "Objects and Still Life"
                                  << QStringList{"Objects and Still Life",     "Flowers and Plants",
                                                 "People and Animals",         "Nature and Landscape",
                                                 "Architecture and Buildings", "Black and White"}
                                  << "Architecture and Buildings, Nature and Landscape, People and Animals, "
                                     "Flowers and Plants, Black and White";
  }
  void alsoGoodFor() {
    QFETCH(QString, goodFor);
    QFETCH(QStringList, checked);
    QFETCH(QString, expected);
    VlSavePresetDialog dialog;
    auto* combo = dialog.findChild<QComboBox*>("goodForCombo");
    // There are six categories, with Nature and Landscape first, and one check box for each.
    QCOMPARE(combo->count(), 6);
    QCOMPARE(combo->itemText(0), QStringLiteral("Nature and Landscape"));
    combo->setCurrentIndex(combo->findText(goodFor));
    const auto boxes = dialog.findChildren<QCheckBox*>();
    QCOMPARE(boxes.size(), 6);
    for (const QString& name : checked) {
      for (QCheckBox* box : boxes)
        if (box->text() == name) box->click();
    }
    // Name and author are set directly, bypassing the validator, and the description keeps its
    // newline.
    dialog.findChild<QLineEdit*>("presetNameEdit")->setText("Name");
    dialog.findChild<QLineEdit*>("createdByEdit")->setText("Me");
    dialog.findChild<QTextEdit*>("descriptionEdit")->setPlainText("Line one\nline two");
    dialog.okClicked();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.goodFor(), goodFor);
    QCOMPARE(dialog.alsoGoodFor(), expected);
    QCOMPARE(dialog.presetName(), QStringLiteral("Name"));
    QCOMPARE(dialog.createdBy(), QStringLiteral("Me"));
    QCOMPARE(dialog.description(), QStringLiteral("Line one\nline two"));
  }

  // OK never refuses, an empty name included; Escape rejects.
  void closing_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("result");
    QTest::newRow("Return is OK") << int(Qt::Key_Return) << 1;
    QTest::newRow("Escape rejects") << int(Qt::Key_Escape) << 0;
  }
  void closing() {
    QFETCH(int, key);
    QFETCH(int, result);
    VlSavePresetDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Save Preset"));
    // exec starts its own event loop, and the zero-delay timer delivers the key once that loop
    // runs. exec then returns 1 for Accepted or 0 for Rejected.
    QTimer::singleShot(0, &dialog, [&dialog, key] {
      QTest::keyClick(dialog.findChild<QLineEdit*>("presetNameEdit"), Qt::Key(key));
    });
    QCOMPARE(dialog.exec(), result);
    // Return accepts even though the name is empty.
    QVERIFY(dialog.presetName().isEmpty());
  }
};

QTEST_MAIN(SavePresetDialogTest)
#include "savepresetdialog_test.moc"
