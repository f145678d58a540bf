#include "navview.h"

#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>

namespace {

constexpr int kNavWidth = 240;
constexpr int kNavHeight = 180;

}  // namespace

NavView::NavView(const QImage* image, QWidget* parent) : QFrame(parent) {
  // As on the canvas: a click takes the keyboard focus from a value field.
  setFocusPolicy(Qt::ClickFocus);
  imageSize = image ? image->size() : QSize();
  const int w = imageSize.width();
  const int h = imageSize.height();
  int thumbWidth = kNavWidth;
  int thumbHeight = kNavHeight;
  if (w > 0 && h > 0) {
    const double s1 = double(kNavWidth) / w;
    const double s2 = double(kNavHeight) / h;
    if (s1 > s2) {
      scale = s2;
      thumbWidth = int(w * s2 + 1);
    } else {
      scale = s1;
      thumbHeight = int(h * s1 + 1);
    }
    thumbnail = QPixmap(thumbWidth, thumbHeight);
    QPainter painter(&thumbnail);
    // Unsmoothed scaling, as the painter does by default.
    painter.drawImage(QRect(0, 0, thumbWidth, thumbHeight), *image);
  } else {
    thumbnail = QPixmap(thumbWidth, thumbHeight);
    thumbnail.fill(Qt::transparent);
  }
  setupUi();
  viewRect = QRect(QPoint(0, 0), QPoint(thumbWidth - 1, thumbHeight - 1));
  redraw();
}

NavView::~NavView() = default;

void NavView::setupUi() {
  if (objectName().isEmpty()) setObjectName(QStringLiteral("NavView"));
  resize(kNavWidth, kNavHeight);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setMinimumSize(kNavWidth, kNavHeight);
  setFrameShape(QFrame::StyledPanel);
  setFrameShadow(QFrame::Sunken);
  label = new QLabel(this);
  label->setObjectName(QStringLiteral("navViewLabel"));
  label->setGeometry(QRect(0, 0, kNavWidth, kNavHeight));
  label->setMinimumSize(138, 130);
  label->setAlignment(Qt::AlignCenter);
}

QRect NavView::toNavigator(const QRect& rect_ic) const {
  // Each coordinate scaled and truncated toward zero.
  return QRect(QPoint(int(rect_ic.left() * scale), int(rect_ic.top() * scale)),
               QPoint(int(rect_ic.right() * scale), int(rect_ic.bottom() * scale)));
}

void NavView::displayImageRect(const QRect& rect_ic, int /*dec*/) {
  viewRect = toNavigator(rect_ic);
  redraw();
}

void NavView::setRoi(const QRect& rect_ic) {
  // An empty region stays empty rather than becoming a dot at the corner.
  roiRect = rect_ic.isEmpty() ? QRect(QPoint(0, 0), QPoint(-1, -1)) : toNavigator(rect_ic);
  redraw();
}

void NavView::redraw() {
  QPixmap marked = thumbnail;
  QPainter painter(&marked);
  painter.setBrush(Qt::NoBrush);
  if (!roiRect.isEmpty()) {
    painter.setPen(QPen(Qt::white, 1, Qt::SolidLine));
    painter.drawRect(roiRect);
  }
  // The view region, one pixel inside its edge.
  painter.setPen(QPen(Qt::red, 2));
  painter.drawRect(QRect(QPoint(viewRect.left() + 1, viewRect.top() + 1),
                         QPoint(viewRect.right() - 1, viewRect.bottom() - 1)));
  painter.end();
  label->clear();
  label->setPixmap(marked);
}

void NavView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  dragging = true;
  lastPos = event->position().toPoint();
}

void NavView::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton) || !dragging) return;
  const QPoint pos = event->position().toPoint();
  // Relative to the pointer's movement; moving right moves the image left
  // under the canvas, so the view region follows the pointer.
  QPoint step(int((lastPos.x() - pos.x()) / scale), int((lastPos.y() - pos.y()) / scale));
  emit moveOrig(step);
  lastPos = pos;
}

void NavView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !dragging) return;
  dragging = false;
  emit panningCompleted();
}
