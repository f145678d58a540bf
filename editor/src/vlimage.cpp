#include "vlimage.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <algorithm>
#include <cstdlib>

#include "vlround.h"

namespace {

// A drag that ends closer than this to its start (on both axes) leaves the
// current preview valid.
constexpr int kSmallMovement = 5;
// Selections narrower or lower than this (image pixels) count as none.
constexpr int kMinSelection = 4;
constexpr double kMaxZoom = 4.0;
constexpr double kZoomTolerance = 0.001;

QRect emptyRect() { return QRect(QPoint(0, 0), QPoint(-1, -1)); }

}  // namespace

VlImage::VlImage(const QImage* image, QWidget* parent) : QFrame(parent), image(image) {
  setBackgroundRole(QPalette::Light);
  setAutoFillBackground(true);
  // A click on the picture takes the keyboard focus from a value field, so
  // that the window's keys and shortcuts (Ctrl+Z, "1", "+") work again.
  setFocusPolicy(Qt::ClickFocus);
}

int VlImage::imageWidth() const { return image ? image->width() : 0; }

int VlImage::imageHeight() const { return image ? image->height() : 0; }

double VlImage::fitZoom() const {
  const int iw = imageWidth();
  const int ih = imageHeight();
  if (iw <= 0 || ih <= 0) return 1.0;
  // A widget that has no area yet fits as one pixel, so that the zoom never
  // becomes 0 (every widget-to-image mapping divides by it).
  const double fx = double(std::max(width(), 1)) / iw;
  const double fy = double(std::max(height(), 1)) / ih;
  return std::min(std::min(fx, fy), 1.0);
}

int VlImage::decimation() const { return std::max(1, int(1.0 / zoom)); }

QPoint VlImage::imageToWidget(const QPoint& p) const {
  return QPoint(vlRound(p.x() * zoom) + offsetX, vlRound(p.y() * zoom) + offsetY);
}

QPoint VlImage::widgetToImage(const QPoint& p) const {
  return QPoint(vlRound(double(p.x() - offsetX) / zoom), vlRound(double(p.y() - offsetY) / zoom));
}

QRect VlImage::viewRect() const {
  const int a = std::max(offsetX, 0);
  const int f = std::min(width() - a, vlRound(imageWidth() * zoom));
  const int g = std::max(offsetY, 0);
  const int t = std::min(height() - g, vlRound(imageHeight() * zoom));
  return QRect(widgetToImage(QPoint(a, g)), widgetToImage(QPoint(a + f - 1, g + t - 1)));
}

void VlImage::emitViewRect() {
  QRect rect = viewRect();
  emit viewRectChanged(rect, decimation());
}

void VlImage::clampView() {
  const auto clampAxis = [](int& offset, int scaled, int widgetSize) {
    if (scaled < widgetSize) {
      offset = (widgetSize - scaled) / 2;
    } else {
      if (scaled + offset < widgetSize) offset = widgetSize - scaled;
      if (offset > 0) offset = 0;
    }
  };
  clampAxis(offsetX, vlRound(imageWidth() * zoom), width());
  clampAxis(offsetY, vlRound(imageHeight() * zoom), height());
  emitViewRect();
}

void VlImage::setZoom(double z) {
  if (!(zoom < z - kZoomTolerance) && !(zoom > z + kZoomTolerance)) return;
  const double fit = fitZoom();
  if (z <= fit) z = fit;
  if (z > kMaxZoom) z = kMaxZoom;

  // Keep the image point at the view centre where it is on the screen.
  const QRect r = viewRect();
  const QPoint centre(vlRound((r.left() + r.right()) * 0.5), vlRound((r.top() + r.bottom()) * 0.5));
  const QPoint w = imageToWidget(centre);
  const double k = z / zoom;
  offsetX = w.x() + vlRound((offsetX - w.x()) * k);
  offsetY = w.y() + vlRound((offsetY - w.y()) * k);
  zoom = z;
  clampView();
  update();
  emitViewRect();
}

void VlImage::updateView(const QRect& rect) {
  update(QRect(imageToWidget(rect.topLeft()), imageToWidget(rect.bottomRight())));
}

void VlImage::updateOrigPositionWithOffset(const QPoint& offset) {
  offsetX += vlRound(offset.x() * zoom);
  offsetY += vlRound(offset.y() * zoom);
  clampView();
  update();
}

void VlImage::setAutoComp(bool bAuto) { autoComp = bAuto; }

void VlImage::setSelection(const QRect& rect) {
  const QRect oldOnScreen(imageToWidget(selection.topLeft()), imageToWidget(selection.bottomRight()));
  const QRect region = oldOnScreen.united(rect).adjusted(-8, -8, 8, 8);

  QRect sel = QRect(widgetToImage(rect.topLeft()), widgetToImage(rect.bottomRight()))
                  .intersected(QRect(0, 0, imageWidth(), imageHeight()));
  if (sel.width() < kMinSelection || sel.height() < kMinSelection) sel = emptyRect();
  selection = sel;
  emit setRoi(selection);
  update(region);
}

void VlImage::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const QPoint pos = event->position().toPoint();
  switch (tool) {
    case 1:
      lineStart = pos;
      break;
    case 2: {
      QPoint at = widgetToImage(pos);
      emit drawAlphaFlood(at, m_tmValue);
      break;
    }
    case 3:
      setSelection(emptyRect());
      break;
    case 4:
      pressPos = pos;
      emit mousePressedOnImage(true);
      break;
    default:
      break;
  }
  lastPos = pos;
}

void VlImage::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton)) return;
  const QPoint pos = event->position().toPoint();
  switch (tool) {
    case 1: {
      QPoint p0 = widgetToImage(lineStart);
      QPoint p1 = widgetToImage(pos);
      emit drawAlphaLine(p0, p1, lineWidth, m_tmValue);
      lineStart = pos;
      break;
    }
    case 3:
      // lastPos stays at the press point while the selection is dragged.
      setSelection(QRect(QPoint(std::min(lastPos.x(), pos.x()), std::min(lastPos.y(), pos.y())),
                         QPoint(std::max(lastPos.x(), pos.x()), std::max(lastPos.y(), pos.y()))));
      break;
    case 4: {
      moved = true;
      // Whole image pixels only: a step of less than half an image pixel is
      // dropped (lastPos still advances).
      const QPoint delta(vlRound((pos.x() - lastPos.x()) / zoom), vlRound((pos.y() - lastPos.y()) / zoom));
      updateOrigPositionWithOffset(delta);
      lastPos = pos;
      break;
    }
    default:
      break;
  }
}

void VlImage::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const QPoint pos = event->position().toPoint();
  if (tool == 4) {
    if (moved) {
      lastPos = pos;
      if (std::abs(pos.x() - pressPos.x()) < kSmallMovement &&
          std::abs(pos.y() - pressPos.y()) < kSmallMovement)
        emit smallMouseMovement();
      moved = false;
    }
    emit mousePressedOnImage(false);
  }
  lastPos = pos;
}

void VlImage::paintEvent(QPaintEvent* event) {
  if (!image || image->isNull()) return;
  const QRect e = event->rect();
  const QRectF target(e.left(), e.top(), e.width(), e.height());
  const double left = (e.left() - offsetX) / zoom;
  const double top = (e.top() - offsetY) / zoom;
  const QRectF source(left, top, (e.left() + e.width() - offsetX) / zoom - left,
                      (e.top() + e.height() - offsetY) / zoom - top);

  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, *image, source);

  if (selection.width() > kMinSelection - 1 && selection.height() > kMinSelection - 1) {
    const QRect onScreen(imageToWidget(selection.topLeft()), imageToWidget(selection.bottomRight()));
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Qt::black, 1, Qt::SolidLine));
    painter.drawRect(onScreen);
    // White dashes over the black line: the marching outline.
    QPen dashes(Qt::white, 1, Qt::CustomDashLine);
    dashes.setDashPattern({6, 5});
    painter.setPen(dashes);
    painter.drawRect(onScreen);
  }
}

void VlImage::resizeEvent(QResizeEvent* event) {
  // The image is never shown smaller than the fit zoom.
  const double fit = fitZoom();
  if (fit > zoom) setZoom(fit);
  clampView();
  update();
  QFrame::resizeEvent(event);
}
