#include "vlslider.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "vlround.h"

namespace {

// The slider counts hundredths of the parameter.
constexpr double kSteps = 100.0;
// "[" and "]" move by a tenth of a parameter unit, the arrow keys by a
// hundredth and PageUp and PageDown by a tenth; under a whole-number format
// each moves one whole unit.
constexpr int kBracketStep = 10;
constexpr int kSingleStep = 1;
constexpr int kPageStep = 10;
constexpr int kWholeStep = 100;

void setPointSize(QWidget* widget, int size) {
  QFont font = widget->font();
  font.setPointSize(size);
  widget->setFont(font);
}

// The keys a QSlider turns into actions.
bool isSliderKey(int key) {
  switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
      return true;
    default:
      return false;
  }
}

}  // namespace

VlSlider::VlSlider(QWidget* parent, const QString& labelText, const QString& key, double minimum,
                   double maximum, double defaultValue, const QString& format, bool tracking)
    : QWidget(parent),
      minimum(minimum),
      maximum(maximum),
      value(defaultValue),
      defaultValue(defaultValue),
      format(format),
      tracking(tracking),
      integerDisplay(isIntegerFormat(format)),
      keyName(key),
      shownValue(defaultValue),
      captionSource(labelText),
      captionContext("MyMainWindow"),
      captionShown(labelText) {
  if (objectName().isEmpty()) setObjectName(QStringLiteral("VlSlider"));

  slider = new QSlider(Qt::Horizontal, this);
  slider->setRange(int(minimum * kSteps), int(maximum * kSteps));
  slider->setTracking(tracking);
  setFormat(format);

  label = new QLabel(labelText, this);
  setPointSize(label, 8);
  label->setBuddy(slider);

  valueEdit = new QLineEdit(this);
  // Room for the longest value, "180.00" (the format's two decimals on the
  // angle's range), in the field's font.
  valueEdit->setMaxLength(6);
  setPointSize(valueEdit, 8);
  valueEdit->setMaximumWidth(
      std::max(36, valueEdit->fontMetrics().horizontalAdvance(QStringLiteral("180.00")) + 6));
  valueEdit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  valueEdit->setFrame(false);
  valueEdit->setFocusPolicy(Qt::StrongFocus);

  auto* row = new QHBoxLayout;
  row->addWidget(label);
  row->addStretch();
  row->addWidget(valueEdit);
  auto* column = new QVBoxLayout;
  column->setSpacing(1);
  column->setContentsMargins(0, 0, 0, 0);
  column->addLayout(row);
  column->addWidget(slider);
  setLayout(column);

  connect(slider, &QSlider::sliderMoved, this, &VlSlider::setValue);
  connect(slider, &QSlider::sliderReleased, this, &VlSlider::doSliderReleased);
  connect(slider, &QSlider::actionTriggered, this, &VlSlider::doActionTriggered);
  connect(valueEdit, &QLineEdit::textEdited, this, &VlSlider::doValueChanged);
  connect(valueEdit, &QLineEdit::editingFinished, this, &VlSlider::doEditFinished);
  slider->installEventFilter(this);
  valueEdit->installEventFilter(this);
}

VlSlider::~VlSlider() = default;

bool VlSlider::isIntegerFormat(const QString& format) { return format.size() > 3 && format.at(3) == u'0'; }

QString VlSlider::key() const { return keyName; }

void VlSlider::setFormat(const QString& newFormat) {
  format = newFormat;
  integerDisplay = isIntegerFormat(format);
  slider->setSingleStep(integerDisplay ? kWholeStep : kSingleStep);
  slider->setPageStep(integerDisplay ? kWholeStep : kPageStep);
}

double VlSlider::taken(double v) const { return integerDisplay ? double(vlRound(v)) : v; }

void VlSlider::setCaption(const QString& sourceText, const char* context) {
  captionSource = sourceText;
  captionContext = context;
  captionShown = QCoreApplication::translate(context, sourceText.toUtf8().constData());
  label->setText(captionShown);
}

void VlSlider::showValue() {
  shownValue = value;
  typing = false;
  shownText = integerDisplay ? QString::number(int(value)) : QString::number(value, 'f', 2);
  valueEdit->setText(shownText);
}

bool VlSlider::readNumber(const QString& text, double* number) {
  bool ok = false;
  const double v = text.toDouble(&ok);
  if (!ok || !std::isfinite(v)) return false;
  *number = v;
  return true;
}

void VlSlider::setValue(int position) {
  value = qBound(minimum, taken(position / kSteps), maximum);
  showValue();
}

void VlSlider::setDoubleValue(double v) {
  value = qBound(minimum, v, maximum);
  // Under a whole-number format the handle stands on the whole number the
  // field shows, so that a key moves one unit from there.
  slider->setValue(int((integerDisplay ? std::trunc(value) : value) * kSteps));
  showValue();
}

void VlSlider::doSliderReleased() {
  // The handle settles on the whole number a drag ended nearest to.
  if (integerDisplay) slider->setValue(int(value * kSteps));
  emit sliderChanged(this);
}

void VlSlider::doSliderPressed() {}

void VlSlider::doValueChanged(const QString& valStr) {
  // Back at the text shown (the field's own undo, or the same text typed
  // again), nothing is being typed: the value is the slider's own again, not
  // the text read back, and the undo and redo keys are the window's again.
  if (valStr == shownText) {
    typing = false;
    value = shownValue;
    return;
  }
  typing = true;
  // Letters, a lone "-" or an emptied field are no value: the slider keeps
  // the one it shows until a number stands in the field.
  if (!readNumber(valStr, &value)) value = shownValue;
}

void VlSlider::finishTyping() {
  if (typing) doEditFinished();
}

void VlSlider::doEditFinished() {
  double typed;
  if (!readNumber(valueEdit->text(), &typed)) {
    // A text that is no number changes nothing: the field shows the slider's
    // value again and no change is reported.
    value = shownValue;
    showValue();
    return;
  }
  value = taken(value);
  if (value > maximum) value = maximum;
  if (minimum > value) value = minimum;
  // The field shows what was taken, in the slider's format ("3.00" after
  // "3", "6.00" after "7" on 0..6), as a drag or an undo would show it.
  showValue();
  slider->setValue(int(value * kSteps));
  emit sliderChanged(this);
}

void VlSlider::doActionTriggered(int action) {
  switch (action) {
    case QAbstractSlider::SliderSingleStepAdd:
    case QAbstractSlider::SliderSingleStepSub:
    case QAbstractSlider::SliderPageStepAdd:
    case QAbstractSlider::SliderPageStepSub:
      // While the action is handled, value() still holds the old value;
      // the position is what the slider shows after the action.
      setValue(slider->sliderPosition());
      emit sliderChanged(this);
      break;
    case QAbstractSlider::SliderToMinimum:
      setValue(int(minimum * kSteps));
      emit sliderChanged(this);
      break;
    case QAbstractSlider::SliderToMaximum:
      setValue(int(maximum * kSteps));
      emit sliderChanged(this);
      break;
    default:
      break;
  }
}

void VlSlider::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key != Qt::Key_BracketLeft && key != Qt::Key_BracketRight) {
    QWidget::keyPressEvent(event);
    return;
  }
  // A held key moves the slider once, so the preview is not recomputed over
  // and over.
  if (event->isAutoRepeat()) return;
  const int size = integerDisplay ? kWholeStep : kBracketStep;
  const int step = key == Qt::Key_BracketLeft ? -size : size;
  slider->setValue(slider->value() + step);
  setValue(slider->value());
  emit sliderChanged(this);
}

void VlSlider::mouseDoubleClickEvent(QMouseEvent* /*event*/) {
  setDoubleValue(defaultValue);
  emit sliderChanged(this);
}

bool VlSlider::eventFilter(QObject* watched, QEvent* event) {
  if (watched == valueEdit && event->type() == QEvent::ShortcutOverride && !typing) {
    // A line edit claims the undo and redo keys for its text whether or not
    // it has anything to undo. Once a typed value is taken, or nothing was
    // typed, or the text is back at the value shown (the text's own undo
    // went back that far), the keys belong to the window's Undo and Redo;
    // while a value is being typed they stay the text's. Left unclaimed
    // here, the key event goes on to the window's shortcuts.
    auto* keyEvent = static_cast<QKeyEvent*>(event);
    if (keyEvent->matches(QKeySequence::Undo) || keyEvent->matches(QKeySequence::Redo)) {
      keyEvent->ignore();
      return true;
    }
  }
  if (watched == slider) {
    // The wheel never moves a parameter slider.
    if (event->type() == QEvent::Wheel) return true;
    // Nor does a held key step it again and again.
    if (event->type() == QEvent::KeyPress) {
      auto* keyEvent = static_cast<QKeyEvent*>(event);
      if (keyEvent->isAutoRepeat() && isSliderKey(keyEvent->key())) return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void VlSlider::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::LanguageChange) return;
  // Only a caption that this slider put there can be translated again.
  if (label->text() != captionShown) return;
  captionShown = QCoreApplication::translate(captionContext.constData(), captionSource.toUtf8().constData());
  label->setText(captionShown);
}

VlHeaderButton::VlHeaderButton(QWidget* parent) : QToolButton(parent) {}

void VlHeaderButton::doClicked(bool checked) { setArrowType(checked ? Qt::DownArrow : Qt::RightArrow); }
