// The labelled slider: typing, values pushed in, dragging, slider actions and
// the bracket keys, the wheel, the double click and a language change; the
// header button's arrow.
#include "vlslider.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSlider>
#include <QTranslator>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// Holds what the owner would read when sliderChanged arrives.
struct ChangeLog {
  // Each value read from the slider when a sliderChanged arrives, in order, so an empty list means
  // no signal was sent and a single entry means exactly one.
  QList<double> values;
  void attach(VlSlider* slider) {
    // The lambda reads s->value at the moment of the signal, so the test also checks that the
    // slider has stored its new value before it emits; it captures this, so the log must outlive
    // every emission it watches.
    QObject::connect(slider, &VlSlider::sliderChanged, [this](VlSlider* s) { values.append(s->value); });
  }
};

// Sends a press and then a release straight to the target with the given autoRepeat flag, so the
// keys test can tell a first press from a held, repeating key.
void sendKey(QWidget* target, int key, const QString& text, bool autoRepeat) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text, autoRepeat);
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text, autoRepeat);
  QApplication::sendEvent(target, &release);
}

// Answers only two context|source pairs and returns an empty string for every other, which
// QCoreApplication takes as no translation, so the source text is shown instead.
class TestTranslator : public QTranslator {
 public:
  QString translate(const char* context, const char* sourceText, const char* /*disambiguation*/,
                    int /*n*/) const override {
    // The key joins context and source with '|', so "Blur Radius" is translated only in the
    // MyMainWindow context and not under any other.
    const QString key = QString::fromUtf8(context) + u'|' + QString::fromUtf8(sourceText);
    if (key == QLatin1String("MyMainWindow|Blur Radius")) return QStringLiteral("Rayon du flou");
    if (key == QLatin1String("VlSlider|TextLabel")) return QStringLiteral("Etiquette");
    return QString();
  }
  // It loads no translation file, so isEmpty is overridden to report that it holds translations.
  bool isEmpty() const override { return false; }
};

}  // namespace

// One slot per behaviour; each slot ending in _data fills rows for the slot of the same name, and
// QtTest runs that slot once per row with QFETCH reading the row's columns.
class VlSliderTest : public QObject {
  Q_OBJECT

 private slots:
  void construction();
  void typing_data();
  void typing();
  void finishTyping_data();
  void finishTyping();
  void setDoubleValue_data();
  void setDoubleValue();
  void dragging_data();
  void dragging();
  void keys_data();
  void keys();
  void wheelIsEaten();
  void doubleClickRestoresDefault();
  void languageChangeKeepsCaptions();
  void headerArrows();
};

// The constructor takes parent, caption, key, minimum, maximum, starting value, format and a final
// flag, in that order.
void VlSliderTest::construction() {
  VlSlider s(nullptr, QStringLiteral("Sharpness Radius"), QStringLiteral("PRD"), 0.6, 2, 0.8,
             QStringLiteral("%5.2f"), false);
  QCOMPARE(s.objectName(), QStringLiteral("VlSlider"));
  QCOMPARE(s.key(), QStringLiteral("PRD"));
  QCOMPARE(s.value, 0.8);
  // The slider works in hundredths of the value: 0.6..2 becomes 60..200.
  QCOMPARE(s.slider->minimum(), 60);
  QCOMPARE(s.slider->maximum(), 200);
  // Without tracking, the slider's own value changes only when a drag ends, which is what the
  // dragging test relies on.
  QCOMPARE(s.slider->hasTracking(), false);
  QCOMPARE(s.label->text(), QStringLiteral("Sharpness Radius"));
  QCOMPARE(s.label->buddy(), s.slider);
  // Six characters: the angle's largest value in the slider's format,
  // "180.00", fits whole.
  QCOMPARE(s.valueEdit->maxLength(), 6);
  // The field must also be wide enough to draw the six-character text in its own font, not just
  // accept it.
  QVERIFY(s.valueEdit->fontMetrics().horizontalAdvance(QStringLiteral("180.00")) <
          s.valueEdit->maximumWidth());
  QCOMPARE(s.valueEdit->text(), QString());  // empty until a value is set
  QVERIFY(!s.integerDisplay);
  // "%5.2f" left integerDisplay off and "%3.0f" turns it on, so the flag follows the format set
  // later, not only the one given at construction.
  s.setFormat(QStringLiteral("%3.0f"));
  QVERIFY(s.integerDisplay);
}

// Every row selects the whole text, types over it, then ends the edit by Return or by moving the
// focus; the last columns give the value, text, handle position and whether one change is
// reported.
void VlSliderTest::typing_data() {
  QTest::addColumn<double>("minimum");
  QTest::addColumn<double>("maximum");
  QTest::addColumn<double>("start");
  QTest::addColumn<QString>("typed");  // over the whole text shown
  QTest::addColumn<bool>("byFocus");   // ended by leaving the field, else by Return
  QTest::addColumn<double>("value");
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("position");
  QTest::addColumn<bool>("reported");
  QTest::addColumn<QString>("format");

  // The field then shows the value taken, in the slider's format.
  QTest::newRow("7 over 0..6") << 0.0 << 6.0 << 0.0 << "7" << false << 6.0 << "6.00" << 600 << true
                               << "%5.2f";
  QTest::newRow("in range, formatted")
      << 0.0 << 6.0 << 0.0 << "2.5" << false << 2.5 << "2.50" << 250 << true << "%5.2f";
  QTest::newRow("in range, focus left")
      << 0.0 << 6.0 << 1.0 << "2.5" << true << 2.5 << "2.50" << 250 << true << "%5.2f";
  QTest::newRow("whole number, formatted")
      << 0.0 << 6.0 << 0.0 << "3" << false << 3.0 << "3.00" << 300 << true << "%5.2f";
  QTest::newRow("below the minimum") << 0.6 << 2.0 << 0.6 << "0.1" << false << 0.6 << "0.60" << 60 << true
                                     << "%5.2f";
  // maxLength 6 lets only "123456" in; that is over 180, so it is clamped to 180.00 and 18000.
  QTest::newRow("seven digits cut to six")
      << 0.0 << 180.0 << 0.0 << "1234567" << false << 180.0 << "180.00" << 18000 << true << "%5.2f";
  // 0.29 × 100 in double is 28.999999999999996, so the handle lands on 28 while the value keeps
  // 0.29.
  QTest::newRow("fraction truncates on the slider")
      << 0.0 << 1.0 << 0.0 << "0.29" << false << 0.29 << "0.29" << 28 << true << "%5.2f";
  // A text that is no number puts the slider's value back in the field and
  // reports no change (it would otherwise become 0, or the minimum).
  QTest::newRow("letters") << 0.0 << 6.0 << 2.5 << "abc" << false << 2.5 << "2.50" << 250 << false << "%5.2f";
  QTest::newRow("letters with minimum 0.6")
      << 0.6 << 2.0 << 0.8 << "abc" << false << 0.8 << "0.80" << 80 << false << "%5.2f";
  QTest::newRow("key letters after a number")
      << 0.0 << 6.0 << 1.0 << "2.50s" << false << 1.0 << "1.00" << 100 << false << "%5.2f";
  QTest::newRow("letters, focus left")
      << 0.0 << 6.0 << 1.0 << "2.5s" << true << 1.0 << "1.00" << 100 << false << "%5.2f";
  // "\b" is a backspace, which deletes the selected text and leaves the field empty.
  QTest::newRow("emptied field") << 0.0 << 6.0 << 1.5 << "\b" << false << 1.5 << "1.50" << 150 << false
                                 << "%5.2f";
  QTest::newRow("a lone minus") << 0.0 << 6.0 << 1.5 << "-" << false << 1.5 << "1.50" << 150 << false
                                << "%5.2f";
  QTest::newRow("inf") << 0.0 << 6.0 << 1.5 << "inf" << false << 1.5 << "1.50" << 150 << false << "%5.2f";
  QTest::newRow("nan") << 0.0 << 6.0 << 1.5 << "nan" << false << 1.5 << "1.50" << 150 << false << "%5.2f";
  // Whole numbers take the nearest whole number typed.
  QTest::newRow("whole: 4.2") << 0.0 << 10.0 << 8.0 << "4.2" << false << 4.0 << "4" << 400 << true << "%3.0f";
  QTest::newRow("whole: 4.5") << 0.0 << 10.0 << 8.0 << "4.5" << false << 5.0 << "5" << 500 << true << "%3.0f";
  QTest::newRow("whole: 12") << 0.0 << 10.0 << 8.0 << "12" << true << 10.0 << "10" << 1000 << true << "%3.0f";
}

// Needs a real, active window, since ending an edit by focus only happens when the focus can
// actually move to the second field.
void VlSliderTest::typing() {
  QFETCH(double, minimum);
  QFETCH(double, maximum);
  QFETCH(double, start);
  QFETCH(QString, typed);
  QFETCH(bool, byFocus);
  QFETCH(double, value);
  QFETCH(QString, text);
  QFETCH(int, position);
  QFETCH(bool, reported);
  QFETCH(QString, format);

  ChangeLog log;  // outlives the window, whose field ends its editing as it goes
  // A window with a second field to take the focus.
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  // The starting value given at construction is the minimum; the row's start value is pushed in
  // afterwards.
  auto* s = new VlSlider(&window, QStringLiteral("Blur Radius"), QStringLiteral("DRD"), minimum, maximum,
                         minimum, format, false);
  auto* other = new QLineEdit(&window);
  layout->addWidget(s);
  layout->addWidget(other);
  window.show();
  QApplication::setActiveWindow(&window);
  // Focus is given only to widgets of the active window, so the test waits for activation before
  // setting it.
  QVERIFY(QTest::qWaitForWindowActive(&window));
  s->setDoubleValue(start);
  s->valueEdit->setFocus();
  QTRY_VERIFY(s->valueEdit->hasFocus());
  // Attached only after the start value and focus are set, so only the edit's own reports are
  // logged.
  log.attach(s);

  // Selecting everything makes the typed text replace the shown value rather than be inserted into
  // it.
  s->valueEdit->selectAll();
  QTest::keyClicks(s->valueEdit, typed);
  QCOMPARE(log.values.size(), 0);  // typing alone changes nothing outside
  if (byFocus) {
    other->setFocus();
    QTRY_VERIFY(other->hasFocus());
  } else {
    // Return ends the edit while the field keeps its focus.
    QTest::keyClick(s->valueEdit, Qt::Key_Return);
  }

  QCOMPARE(s->value, value);
  QCOMPARE(s->valueEdit->text(), text);
  QCOMPARE(s->slider->value(), position);
  // Either exactly one report carrying the final value, or none at all.
  QCOMPARE(log.values, reported ? QList<double>{value} : QList<double>{});
}

// What the owner calls before it takes the values (OK): a typed text counts
// as if Return ended it, once; without typing nothing happens, and nothing
// is being typed once the text is back at the value shown, by the field's
// text undo (Ctrl+Z) or typed again: the value is the slider's own (1.234,
// shown as "1.23"), not the text read back.
void VlSliderTest::finishTyping_data() {
  QTest::addColumn<double>("start");
  QTest::addColumn<QString>("typed");
  QTest::addColumn<bool>("undone");  // Ctrl+Z after typing
  QTest::addColumn<bool>("typing");  // before finishTyping
  QTest::addColumn<double>("value");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QList<double>>("reported");

  QTest::newRow("nothing typed") << 1.0 << QString() << false << false << 1.0 << "1.00" << QList<double>{};
  QTest::newRow("a number") << 1.0 << "2.5" << false << true << 2.5 << "2.50" << QList<double>{2.5};
  QTest::newRow("over the maximum") << 1.0 << "9" << false << true << 6.0 << "6.00" << QList<double>{6.0};
  QTest::newRow("letters") << 1.0 << "x1" << false << true << 1.0 << "1.00" << QList<double>{};
  // The undo brings back "1.23", which no longer counts as typing, so finishTyping keeps 1.234
  // instead of parsing "1.23" into 1.23.
  QTest::newRow("typed, then undone")
      << 1.234 << "2.5" << true << false << 1.234 << "1.23" << QList<double>{};
  // Typing the text that is already shown counts as no typing either, and the value stays 1.234.
  QTest::newRow("the shown text typed again")
      << 1.234 << "1.23" << false << false << 1.234 << "1.23" << QList<double>{};
  // Typing after an undo counts as typing again, so 2.5 is taken and reported once.
  QTest::newRow("typed, undone, typed")
      << 1.234 << "2.5" << true << true << 2.5 << "2.50" << QList<double>{2.5};
}

// Runs on a 0..6 slider with two decimals, without a window, since finishTyping is called directly
// and no focus change is needed.
void VlSliderTest::finishTyping() {
  QFETCH(double, start);
  QFETCH(QString, typed);
  QFETCH(bool, undone);
  QFETCH(bool, typing);
  QFETCH(double, value);
  QFETCH(QString, text);
  QFETCH(QList<double>, reported);

  VlSlider s(nullptr, QStringLiteral("Blur Radius"), QStringLiteral("DRD"), 0, 6, 0, QStringLiteral("%5.2f"),
             false);
  s.setDoubleValue(start);
  // Kept so the test can check that the undo restores exactly this text.
  const QString shown = s.valueEdit->text();
  ChangeLog log;
  log.attach(&s);
  if (!typed.isEmpty()) {
    s.valueEdit->selectAll();
    QTest::keyClicks(s.valueEdit, typed);
  }
  if (undone) {
    // Before the undo, the typed text must count as typing.
    QVERIFY(s.isTyping());
    // Ctrl+Z goes to the QLineEdit's own undo; the row requires it to restore the whole shown
    // text.
    QTest::keyClick(s.valueEdit, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(s.valueEdit->text(), shown);
    // Typed again after the undo, the text is being typed once more.
    if (typing) {
      s.valueEdit->selectAll();
      QTest::keyClicks(s.valueEdit, typed);
    }
  }
  QCOMPARE(s.isTyping(), typing);
  s.finishTyping();
  QVERIFY(!s.isTyping());
  // The second call must change nothing, which is why reported never holds more than one value.
  s.finishTyping();  // the second time: nothing left to take
  QCOMPARE(s.value, value);
  QCOMPARE(s.valueEdit->text(), text);
  QCOMPARE(log.values, reported);
}

// Each row pushes one value in with setDoubleValue and checks the stored value, the text and the
// handle position.
void VlSliderTest::setDoubleValue_data() {
  QTest::addColumn<double>("minimum");
  QTest::addColumn<double>("maximum");
  QTest::addColumn<QString>("format");
  QTest::addColumn<double>("given");
  QTest::addColumn<double>("value");
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("position");

  QTest::newRow("0.29 truncates to 28") << 0.0 << 1.0 << "%5.2f" << 0.29 << 0.29 << "0.29" << 28;
  QTest::newRow("8.5 on 0..6") << 0.0 << 6.0 << "%5.2f" << 8.5 << 6.0 << "6.00" << 600;
  // −1 is below the range and is clamped up to the minimum, 0.6, shown as "0.60" at 60.
  QTest::newRow("below 0.6") << 0.6 << 2.0 << "%5.2f" << -1.0 << 0.6 << "0.60" << 60;
  QTest::newRow("0.8 shows two decimals") << 0.6 << 2.0 << "%5.2f" << 0.8 << 0.8 << "0.80" << 80;
  // A whole-number slider keeps the value it is given; its handle stands on
  // the whole number shown.
  QTest::newRow("whole numbers") << 0.0 << 10.0 << "%3.0f" << 7.9 << 7.9 << "7" << 700;
}

// A value pushed in by the owner updates the value, the field and the handle, yet must never come
// back to it as sliderChanged.
void VlSliderTest::setDoubleValue() {
  QFETCH(double, minimum);
  QFETCH(double, maximum);
  QFETCH(QString, format);
  QFETCH(double, given);
  QFETCH(double, value);
  QFETCH(QString, text);
  QFETCH(int, position);

  VlSlider s(nullptr, QStringLiteral("x"), QStringLiteral("DLM"), minimum, maximum, minimum, format, false);
  QSignalSpy changed(&s, &VlSlider::sliderChanged);
  s.setDoubleValue(given);

  QCOMPARE(s.value, value);
  QCOMPARE(s.valueEdit->text(), text);
  QCOMPARE(s.slider->value(), position);
  QCOMPARE(changed.count(), 0);
}

// The sliders run 0..10, so handle positions span 0..1000 and a position p means the value p /
// 100.
void VlSliderTest::dragging_data() {
  QTest::addColumn<QString>("format");
  QTest::addColumn<int>("position");
  QTest::addColumn<QString>("text");
  QTest::addColumn<double>("value");
  QTest::addColumn<int>("released");  // the handle after the release

  // A whole-number slider takes the whole number nearest to the handle.
  QTest::newRow("%3.0f at 250") << "%3.0f" << 250 << "3" << 3.0 << 300;
  QTest::newRow("%3.0f at 249") << "%3.0f" << 249 << "2" << 2.0 << 200;
  QTest::newRow("%3.0f at 795") << "%3.0f" << 795 << "8" << 8.0 << 800;
  QTest::newRow("%5.2f at 250") << "%5.2f" << 250 << "2.50" << 2.5 << 250;
  // With two decimals the position is taken as it is: 3 is 0.03, and the handle stays at 3.
  QTest::newRow("%5.2f at 3") << "%5.2f" << 3 << "0.03" << 0.03 << 3;
}

// setSliderDown and setSliderPosition stand in for a mouse drag; the field and value follow the
// handle while it is held, but the report waits for the release.
void VlSliderTest::dragging() {
  QFETCH(QString, format);
  QFETCH(int, position);
  QFETCH(QString, text);
  QFETCH(double, value);

  VlSlider s(nullptr, QStringLiteral("Blur Radius"), QStringLiteral("DRD"), 0, 10, 0, format, false);
  ChangeLog log;
  log.attach(&s);

  s.slider->setSliderDown(true);
  s.slider->setSliderPosition(position);
  QCOMPARE(s.valueEdit->text(), text);
  QCOMPARE(s.value, value);
  QCOMPARE(log.values.size(), 0);  // dragging alone reports nothing
  // The release reports once and, for whole numbers, moves the handle onto the chosen whole
  // number.
  s.slider->setSliderDown(false);
  QCOMPARE(log.values, QList<double>{value});
  QTEST(s.slider->value(), "released");
}

// Each row sends one key to the inner slider from a pushed-in start value and checks the position,
// the emitted count and whether the slider shows whole numbers.
void VlSliderTest::keys_data() {
  QTest::addColumn<int>("key");
  QTest::addColumn<QString>("text");
  QTest::addColumn<double>("start");
  QTest::addColumn<bool>("autoRepeat");
  QTest::addColumn<int>("position");  // the slider afterwards; the value is position / 100
  QTest::addColumn<int>("emitted");
  QTest::addColumn<bool>("whole");  // "%3.0f" on 0..10, else "%5.2f" on 0..6

  // Single and page steps of 1 and 10 hundredths, on 0..6.
  QTest::newRow("right") << int(Qt::Key_Right) << "" << 2.0 << false << 201 << 1 << false;
  QTest::newRow("left") << int(Qt::Key_Left) << "" << 2.0 << false << 199 << 1 << false;
  QTest::newRow("page up") << int(Qt::Key_PageUp) << "" << 2.0 << false << 210 << 1 << false;
  QTest::newRow("page down") << int(Qt::Key_PageDown) << "" << 2.0 << false << 190 << 1 << false;
  QTest::newRow("home") << int(Qt::Key_Home) << "" << 2.0 << false << 0 << 1 << false;
  QTest::newRow("end") << int(Qt::Key_End) << "" << 2.0 << false << 600 << 1 << false;
  // At the maximum the handle cannot move, but the key still reports once.
  QTest::newRow("right at the maximum") << int(Qt::Key_Right) << "" << 6.0 << false << 600 << 1 << false;
  // The bracket keys move by a page step, like PageUp and PageDown.
  QTest::newRow("]") << int(Qt::Key_BracketRight) << "]" << 2.0 << false << 210 << 1 << false;
  QTest::newRow("[") << int(Qt::Key_BracketLeft) << "[" << 2.0 << false << 190 << 1 << false;
  QTest::newRow("] at the maximum still reports")
      << int(Qt::Key_BracketRight) << "]" << 6.0 << false << 600 << 1 << false;
  QTest::newRow("[ near the minimum stops there")
      << int(Qt::Key_BracketLeft) << "[" << 0.05 << false << 0 << 1 << false;
  // A key arriving with autoRepeat set moves nothing and reports nothing.
  QTest::newRow("held ] repeats nothing")
      << int(Qt::Key_BracketRight) << "]" << 2.0 << true << 200 << 0 << false;
  QTest::newRow("held right repeats nothing") << int(Qt::Key_Right) << "" << 2.0 << true << 200 << 0 << false;
  QTest::newRow("held page up repeats nothing")
      << int(Qt::Key_PageUp) << "" << 2.0 << true << 200 << 0 << false;

  // Whole numbers: every key moves one whole unit, from the whole number
  // shown (a value between two, as a host may give, shows the lower one).
  QTest::newRow("whole: right") << int(Qt::Key_Right) << "" << 8.0 << false << 900 << 1 << true;
  QTest::newRow("whole: left") << int(Qt::Key_Left) << "" << 8.0 << false << 700 << 1 << true;
  QTest::newRow("whole: page up") << int(Qt::Key_PageUp) << "" << 4.0 << false << 500 << 1 << true;
  QTest::newRow("whole: page down") << int(Qt::Key_PageDown) << "" << 4.0 << false << 300 << 1 << true;
  QTest::newRow("whole: ]") << int(Qt::Key_BracketRight) << "]" << 4.0 << false << 500 << 1 << true;
  QTest::newRow("whole: [") << int(Qt::Key_BracketLeft) << "[" << 4.0 << false << 300 << 1 << true;
  // 7.95 is shown as 7, so Left goes to 6 and Right to 8, each one whole unit from the number
  // shown.
  QTest::newRow("whole: left from 7.95") << int(Qt::Key_Left) << "" << 7.95 << false << 600 << 1 << true;
  QTest::newRow("whole: right from 7.95") << int(Qt::Key_Right) << "" << 7.95 << false << 800 << 1 << true;
  QTest::newRow("whole: right at the maximum")
      << int(Qt::Key_Right) << "" << 10.0 << false << 1000 << 1 << true;
}

// The start value is pushed in before the log attaches, so only the key's own reports are counted.
void VlSliderTest::keys() {
  QFETCH(int, key);
  QFETCH(QString, text);
  QFETCH(double, start);
  QFETCH(bool, autoRepeat);
  QFETCH(int, position);
  QFETCH(int, emitted);
  QFETCH(bool, whole);

  VlSlider s(nullptr, QStringLiteral("Blur Radius"), QStringLiteral("DRD"), 0, whole ? 10 : 6, 0,
             whole ? QStringLiteral("%3.0f") : QStringLiteral("%5.2f"), false);
  s.setDoubleValue(start);
  ChangeLog log;
  log.attach(&s);

  // The key goes to the inner QSlider, not to the VlSlider around it.
  sendKey(s.slider, key, text, autoRepeat);

  QCOMPARE(s.slider->value(), position);
  QCOMPARE(s.value, position / 100.0);
  // For whole numbers the positions are multiples of 100, so the integer division gives the digits
  // shown; otherwise two decimals are shown.
  QCOMPARE(s.valueEdit->text(),
           whole ? QString::number(position / 100) : QString::number(position / 100.0, 'f', 2));
  // What the owner reads on the signal is the position the slider shows.
  QCOMPARE(log.values, QList<double>(emitted, position / 100.0));
}

// One wheel notch up, an angle delta of 120, is sent to the slider; the handle, the value and the
// signal count must all stay as they were.
void VlSliderTest::wheelIsEaten() {
  VlSlider s(nullptr, QStringLiteral("Blur Radius"), QStringLiteral("DRD"), 0, 6, 0, QStringLiteral("%5.2f"),
             false);
  s.setDoubleValue(2);
  QSignalSpy changed(&s, &VlSlider::sliderChanged);
  // The pixel delta is left empty, so only the angle delta carries the turn.
  QWheelEvent wheel(QPointF(10, 5), QPointF(10, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(s.slider, &wheel);
  QCOMPARE(s.slider->value(), 200);
  QCOMPARE(s.value, 2.0);
  QCOMPARE(changed.count(), 0);
}

// The default here is 0.2 and the minimum 0, so the test can tell a restored default from a reset
// to the minimum.
void VlSliderTest::doubleClickRestoresDefault() {
  VlSlider s(nullptr, QStringLiteral("Suppress Artifacts"), QStringLiteral("DLM"), 0, 1, 0.2,
             QStringLiteral("%5.2f"), false);
  s.setDoubleValue(0.9);
  ChangeLog log;
  log.attach(&s);
  // QTest clicks at the widget's centre, on the VlSlider itself rather than its inner slider.
  QTest::mouseDClick(&s, Qt::LeftButton);
  QCOMPARE(s.value, 0.2);
  QCOMPARE(s.slider->value(), 20);
  QCOMPARE(s.valueEdit->text(), QStringLiteral("0.20"));
  // Restoring the default counts as a change the owner must hear, once.
  QCOMPARE(log.values, QList<double>{0.2});
}

// Three sliders: one whose caption has a translation, one without, and one whose label the owner
// has overwritten.
void VlSliderTest::languageChangeKeepsCaptions() {
  QWidget panel;
  auto* layout = new QVBoxLayout(&panel);
  auto* radius = new VlSlider(&panel, QStringLiteral("Blur Radius"), QStringLiteral("DRD"), 0, 6, 0,
                              QStringLiteral("%5.2f"), false);
  auto* angle = new VlSlider(&panel, QStringLiteral("Motion Angle"), QStringLiteral("DDR"), 0, 180, 0,
                             QStringLiteral("%5.2f"), false);
  // Built with the caption "Motion Angle", but its label is then set directly, so a retranslation
  // must not bring back the constructor's caption.
  auto* softness = new VlSlider(&panel, QStringLiteral("Motion Angle"), QStringLiteral("DDR"), 0, 1, 0,
                                QStringLiteral("%5.2f"), false);
  softness->label->setText(QStringLiteral("Edge Softness"));  // set by the owner directly
  layout->addWidget(radius);
  layout->addWidget(angle);
  layout->addWidget(softness);

  // The translator also offers "VlSlider|TextLabel"; no label may end up showing that text.
  TestTranslator translator;
  QVERIFY(QCoreApplication::installTranslator(&translator));
  // The language change arrives as an event, so events are processed before the labels are read.
  QCoreApplication::processEvents();

  // The caption is looked up under MyMainWindow, the only context the translator answers for "Blur
  // Radius".
  QCOMPARE(radius->label->text(), QStringLiteral("Rayon du flou"));
  QCOMPARE(angle->label->text(), QStringLiteral("Motion Angle"));  // no translation: the source
  QCOMPARE(softness->label->text(), QStringLiteral("Edge Softness"));

  QVERIFY(QCoreApplication::removeTranslator(&translator));
  // Removing the translator is another language change, after which the caption returns to its
  // source text.
  QCoreApplication::processEvents();
  QCOMPARE(radius->label->text(), QStringLiteral("Blur Radius"));
  QCOMPARE(softness->label->text(), QStringLiteral("Edge Softness"));
}

// A checkable header button with an arrow opens and closes a group frame; each click must swap the
// arrow and the group's visibility together.
void VlSliderTest::headerArrows() {
  // Configured and wired as the main window does.
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* header = new VlHeaderButton(&window);
  auto* group = new QFrame(&window);
  header->setText(QStringLiteral("Deblur"));
  header->setCheckable(true);
  header->setArrowType(Qt::RightArrow);
  header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  header->setFixedSize(205, 28);
  group->hide();
  layout->addWidget(header);
  layout->addWidget(group);
  // clicked passes the new checked state, so the first click shows the group and the second hides
  // it.
  connect(header, &QToolButton::clicked, group, &QWidget::setVisible);
  connect(header, &QToolButton::clicked, header, &VlHeaderButton::doClicked);
  window.show();
  // The window must be exposed before mouse clicks on the header can reach it.
  QVERIFY(QTest::qWaitForWindowExposed(&window));

  QTest::mouseClick(header, Qt::LeftButton);
  // Open shows a down arrow.
  QCOMPARE(header->arrowType(), Qt::DownArrow);
  QVERIFY(group->isVisible());

  QTest::mouseClick(header, Qt::LeftButton);
  // Closed shows the right arrow again.
  QCOMPARE(header->arrowType(), Qt::RightArrow);
  QVERIFY(!group->isVisible());
}

QTEST_MAIN(VlSliderTest)
#include "vlslider_test.moc"
