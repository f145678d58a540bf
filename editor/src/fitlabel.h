// A one-line label for a text that has shorter forms: it shows the longest
// form that fits its width, so that a narrow place shows a whole message
// instead of one cut at both ends, and its height never changes with the
// width. Without a text it holds a blank line, so that its room is the
// height of a line of text either way (an empty label is a pixel lower at
// some font sizes), and a layout that keeps its room while it is hidden
// keeps what its text will take.
#pragma once

#include <QLabel>
#include <QStringList>

class VlFitLabel : public QLabel {
 public:
  explicit VlFitLabel(QWidget* parent = nullptr);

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
