// A one-line label for a text that has shorter forms: it shows the longest
// form that fits its width, so that a narrow place shows a whole message
// instead of one cut at both ends, and its height never changes with the
// width.
#pragma once

#include <QLabel>
#include <QStringList>

class VlFitLabel : public QLabel {
 public:
  using QLabel::QLabel;

  // The forms of the text, longest first. The label shows the first one
  // whose whole width fits, else the last one shortened with an ellipsis.
  void setTexts(const QStringList& texts);
  const QStringList& texts() const { return texts_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fit();

  QStringList texts_;
};
