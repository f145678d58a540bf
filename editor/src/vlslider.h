// The parameter panel's controls: VlSlider, a caption and a value field above
// a horizontal slider that counts hundredths of the parameter, and
// VlHeaderButton, the checkable header of a parameter group whose arrow shows
// whether the group is open.
#pragma once

#include <QString>
#include <QToolButton>
#include <QWidget>

class QLabel;
class QLineEdit;
class QSlider;

class VlSlider : public QWidget {
  Q_OBJECT

 public:
  // `labelText` is the caption as shown; it is also the source text that a
  // language change translates again (context "MyMainWindow"). `format` is
  // "%5.2f" (two decimals) or "%3.0f" (whole numbers). `tracking` goes to
  // the inner slider.
  VlSlider(QWidget* parent, const QString& labelText, const QString& key, double minimum, double maximum,
           double defaultValue, const QString& format, bool tracking);
  ~VlSlider() override;

  // Clamps `v` to [minimum, maximum], moves the slider to trunc(v * 100)
  // (under a whole-number format to the whole number shown) and shows the
  // value. Emits nothing.
  void setDoubleValue(double v);
  // Stores the format; the text already shown is not reformatted. Under a
  // whole-number format ("%3.0f") the value moves in whole numbers: a drag,
  // a typed number and the keys (arrows, PageUp and PageDown, "[" and "]")
  // give whole values only, each key one unit.
  void setFormat(const QString& format);
  // The parameter key ("DRD", "DDR", "DLM", "PDT", "PSP", "PRD").
  QString key() const;
  // Shows `sourceText` translated in `context` as the caption, now and after
  // every language change. A caption put on the label directly is kept as it
  // is by a language change.
  void setCaption(const QString& sourceText, const char* context = "MyMainWindow");
  // True while the field holds typed text that was not yet taken (no Return,
  // the focus still in the field) and that differs from the text shown for
  // the value: a text brought back to that by the field's own undo, or typed
  // again, is no typing. Only while typing do the undo and redo keys (Ctrl+Z,
  // Ctrl+Shift+Z) edit the field's text; otherwise the field leaves them to
  // the window's shortcuts.
  bool isTyping() const { return typing; }
  // Takes typed text as the end of typing does (doEditFinished); does
  // nothing when nothing is being typed.
  void finishTyping();

  QSlider* slider = nullptr;
  QLabel* label = nullptr;
  QLineEdit* valueEdit = nullptr;
  // Limits, value and default in parameter units; the owner writes the
  // limits and the default directly (and the inner slider's range with them).
  double minimum;
  double maximum;
  double value;
  double defaultValue;
  QString format;
  bool tracking;
  bool integerDisplay;

 signals:
  // A finished change: release, end of typing, a slider action, "[" or "]",
  // or a double click.
  void sliderChanged(VlSlider* slider);

 public slots:
  // value = position / 100, clamped; shows it. Emits nothing.
  void setValue(int position);
  void doSliderReleased();
  void doActionTriggered(int action);
  // Typing: the text read as a number, unclamped; a text that is no number
  // leaves the value the slider shows.
  void doValueChanged(const QString& valStr);
  void doSliderPressed();
  void doEditFinished();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void showValue();
  // `v` rounded to a whole number under a whole-number format, else itself.
  double taken(double v) const;
  static bool isIntegerFormat(const QString& format);

  // The text read as a finite number; false for any other text.
  static bool readNumber(const QString& text, double* number);

  QString keyName;
  // The value the field showed last: what a text that is no number gives
  // back.
  double shownValue;
  // The text showValue put in the field for it.
  QString shownText;
  bool typing = false;
  QString captionSource;
  QByteArray captionContext;
  QString captionShown;
};

class VlHeaderButton : public QToolButton {
  Q_OBJECT

 public:
  explicit VlHeaderButton(QWidget* parent = nullptr);

 public slots:
  // Down arrow while the group is open, right arrow while it is closed.
  void doClicked(bool checked);
};
