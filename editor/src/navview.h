// The navigator: a thumbnail of the whole source image (at most 240 x 180)
// with a red rectangle around the part the canvas shows and a white one
// around the region of interest. Dragging on it pans the canvas; releasing
// asks for the preview of the region reached.
#pragma once

#include <QFrame>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QSize>

class QImage;
class QLabel;

class NavView : public QFrame {
  Q_OBJECT

 public:
  // The thumbnail is made once, from `image` (the source display image). An
  // empty image (or none) gives a blank thumbnail at scale 1.
  explicit NavView(const QImage* image, QWidget* parent = nullptr);
  ~NavView() override;

  // Navigator pixels per image pixel.
  double scale = 1.0;
  QSize imageSize;
  // The canvas's visible region and the region of interest, in navigator
  // coordinates.
  QRect viewRect;
  QRect roiRect{QPoint(0, 0), QPoint(-1, -1)};
  QLabel* label = nullptr;

 signals:
  // The pan step in image pixels (negative when the pointer moves right).
  void moveOrig(QPoint& p);
  void panningCompleted();

 public slots:
  void displayImageRect(const QRect& rect_ic, int dec);
  void setRoi(const QRect& rect_ic);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void setupUi();
  void redraw();
  QRect toNavigator(const QRect& rect_ic) const;

  QPoint lastPos;
  bool dragging = false;
  QPixmap thumbnail;
};
