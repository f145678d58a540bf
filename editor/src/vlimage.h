// The preview canvas: shows the model's view image at a zoom between the fit
// zoom and 4, panned by a whole-pixel offset, and reports the visible part of
// the image with the decimation step that suits the zoom, so that the model
// computes previews only for what the screen can show.
#pragma once

#include <QFrame>
#include <QPoint>
#include <QRect>

class QImage;

class VlImage : public QFrame {
  Q_OBJECT

 public:
  // `image` is the model's view image (ARGB32, the source image's size); the
  // canvas shows it without owning it. A null or empty image shows nothing.
  explicit VlImage(const QImage* image, QWidget* parent = nullptr);

  // min(width / image width, height / image height), at most 1. An empty
  // image (or none) has nothing to fit: 1.
  double fitZoom() const;
  // z <= fit zoom gives the fit zoom, z > 4 gives 4; a z within 0.001 of the
  // current zoom does nothing. Keeps the image point at the view centre in
  // place (the clamp may still move it), repaints and emits viewRectChanged.
  void setZoom(double z);
  // The visible part of the image in image coordinates.
  QRect viewRect() const;
  // Centres an image smaller than the widget, leaves no gap otherwise, and
  // emits viewRectChanged.
  void clampView();
  QPoint imageToWidget(const QPoint& p) const;
  QPoint widgetToImage(const QPoint& p) const;
  // `rect` in widget coordinates; a result narrower or lower than 4 image
  // pixels clears the selection. Emits setRoi.
  void setSelection(const QRect& rect);
  // max(1, trunc(1 / zoom)): every dec-th pixel is enough at this zoom.
  int decimation() const;

  // 1 line painting, 2 flood painting, 3 selection, 4 hand. The window writes
  // it directly.
  int tool = 1;
  // Display pixels per image pixel; the window reads it.
  double zoom = 1.0;
  // Widget position of the image's pixel (0, 0).
  int offsetX = 0;
  int offsetY = 0;
  // Region of interest in image coordinates; empty is (0, 0) to (-1, -1).
  QRect selection{QPoint(0, 0), QPoint(-1, -1)};

 signals:
  void drawAlphaFlood(QPoint& pos, int m_tmValue);
  void drawAlphaLine(QPoint& p0, QPoint& p1, int width, int c);
  void viewRectChanged(QRect& rect, int dec);
  void setRoi(QRect& rect);
  void viewChanged();
  void mousePressedOnImage(bool pressed);
  void smallMouseMovement();

 public slots:
  // Repaints the widget area of `rect` (image coordinates).
  void updateView(const QRect& rect);
  // Pans by `offset` image pixels.
  void updateOrigPositionWithOffset(const QPoint& offset);
  void setAutoComp(bool bAuto);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  int imageWidth() const;
  int imageHeight() const;
  void emitViewRect();

  int lineWidth = 1;
  int m_tmValue = 0;
  int autoComp = 0;
  bool moved = false;
  QPoint lastPos;
  QPoint lineStart;
  QPoint pressPos;
  const QImage* image;
};
