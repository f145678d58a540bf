/*
 * Shows the first given form of the text whose width fits the label, refitting whenever the list
 * changes or the label is resized.
 */
#include "fitlabel.h"

#include <QFontMetrics>

namespace {
const QString kBlankLine = QStringLiteral(" ");
}

VlFitLabel::VlFitLabel(QWidget* parent) : QLabel(kBlankLine, parent) {}

void VlFitLabel::setTexts(const QStringList& texts) {
  // An equal list skips the refit.
  if (texts == texts_) return;
  texts_ = texts;
  fit();
}

void VlFitLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  fit();
}

void VlFitLabel::fit() {
  if (texts_.isEmpty()) {
    setText(kBlankLine);
    return;
  }
  const QFontMetrics metrics(font());
  // The usable width is the contents rect less the margin on each side.
  const int room = contentsRect().width() - 2 * margin();
  for (const QString& text : texts_) {
    if (metrics.horizontalAdvance(text) <= room) {
      setText(text);
      return;
    }
  }
  // When no form fits, the last one is cut at the right with an ellipsis.
  setText(metrics.elidedText(texts_.last(), Qt::ElideRight, room));
}
