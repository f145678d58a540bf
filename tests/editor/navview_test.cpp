// The navigator: thumbnail scale and size, the marks it draws and the pan
// steps a drag emits; the image view around the canvas.
#include "navview.h"

#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <QtTest>

#include "imageview.h"
#include "vlimage.h"

class NavViewTest : public QObject {
  Q_OBJECT

 private slots:
  void thumbnailSize_data();
  void thumbnailSize();
  void emptyImage();
  void drag_data();
  void drag();
  void viewRectangleMark();
  void roiMark();
  void imageViewHoldsCanvas();
};

// The expected scale is the smaller of 240/width and 180/height; for example, 1000 × 2000 gives
// min(0.24, 0.09) = 0.09. The other side of the thumbnail comes out one pixel more than scale ×
// size, as with 3000 × 0.06 = 180 against 181.
void NavViewTest::thumbnailSize_data() {
  QTest::addColumn<QSize>("imageSize");
  QTest::addColumn<double>("scale");
  QTest::addColumn<QSize>("thumbnail");

  QTest::newRow("4000 x 3000") << QSize(4000, 3000) << 0.06 << QSize(240, 181);
  QTest::newRow("1000 x 2000") << QSize(1000, 2000) << 0.09 << QSize(91, 180);
  QTest::newRow("100 x 50 is enlarged") << QSize(100, 50) << 2.4 << QSize(240, 121);
  QTest::newRow("1 x 1") << QSize(1, 1) << 180.0 << QSize(181, 180);
}

// The view rectangle starts as the whole thumbnail, and the widget stays 240 × 180 whatever size
// the thumbnail has.
void NavViewTest::thumbnailSize() {
  QFETCH(QSize, imageSize);
  QFETCH(double, scale);
  QFETCH(QSize, thumbnail);

  QImage image(imageSize, QImage::Format_RGB32);
  image.fill(Qt::darkGray);
  NavView nav(&image);

  QCOMPARE(nav.scale, scale);
  QCOMPARE(nav.label->pixmap().size(), thumbnail);
  QCOMPARE(nav.viewRect, QRect(QPoint(0, 0), QPoint(thumbnail.width() - 1, thumbnail.height() - 1)));
  QCOMPARE(nav.objectName(), QStringLiteral("NavView"));
  QCOMPARE(nav.label->objectName(), QStringLiteral("navViewLabel"));
  QCOMPARE(nav.size(), QSize(240, 180));
}

// A null image, or one with a zero side, falls back to scale 1.0. A 10 px drag to the right then
// emits one step of (-10, 0): one image pixel per navigator pixel, in the opposite direction.
void NavViewTest::emptyImage() {
  const QImage images[] = {QImage(), QImage(0, 30, QImage::Format_RGB32),
                           QImage(30, 0, QImage::Format_RGB32)};
  for (const QImage& image : images) {
    NavView nav(&image);
    QCOMPARE(nav.scale, 1.0);
    QList<QPoint> moves;
    connect(&nav, &NavView::moveOrig, [&moves](QPoint& p) { moves.append(p); });
    nav.show();
    QVERIFY(QTest::qWaitForWindowExposed(&nav));
    QTest::mousePress(&nav, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    QTest::mouseMove(&nav, QPoint(60, 50));
    QTest::mouseRelease(&nav, Qt::LeftButton, Qt::NoModifier, QPoint(60, 50));
    QCOMPARE(moves, QList<QPoint>{QPoint(-10, 0)});
  }
}

// Steps point against the mouse. With 1 / 0.06 per pixel, 12 px right gives -200 and 3 px up gives
// 50, while the 1 px left truncates to 16. A bare press and release moves nothing, so no step is
// emitted.
void NavViewTest::drag_data() {
  QTest::addColumn<QList<QPoint>>("path");  // press, moves, release
  QTest::addColumn<QList<QPoint>>("steps");

  const QPoint s(100, 90);
  QTest::newRow("12 px right") << QList<QPoint>{s, s + QPoint(12, 0), s + QPoint(12, 0)}
                               << QList<QPoint>{QPoint(-200, 0)};
  QTest::newRow("press and release") << QList<QPoint>{s, s} << QList<QPoint>{};
  // 1 / 0.06 = 16.67 image pixels per navigator pixel, truncated.
  QTest::newRow("up and left in steps")
      << QList<QPoint>{s, s - QPoint(1, 0), s - QPoint(1, 3), s - QPoint(1, 3)}
      << QList<QPoint>{QPoint(16, 0), QPoint(0, 50)};
}

// Each intermediate move emits one moveOrig step; panningCompleted fires only once the left button
// is released.
void NavViewTest::drag() {
  QFETCH(QList<QPoint>, path);
  QFETCH(QList<QPoint>, steps);

  QImage image(4000, 3000, QImage::Format_RGB32);
  image.fill(Qt::darkGray);
  NavView nav(&image);
  nav.show();
  QVERIFY(QTest::qWaitForWindowExposed(&nav));
  // QSignalSpy cannot store a QPoint& argument.
  QList<QPoint> moves;
  connect(&nav, &NavView::moveOrig, [&moves](QPoint& p) { moves.append(p); });
  QSignalSpy completed(&nav, &NavView::panningCompleted);

  QTest::mousePress(&nav, Qt::LeftButton, Qt::NoModifier, path.first());
  // Only the points between the first and the last are sent as moves, so the release point adds no
  // step.
  for (int i = 1; i + 1 < path.size(); ++i) QTest::mouseMove(&nav, path.at(i));
  QCOMPARE(completed.count(), 0);
  QTest::mouseRelease(&nav, Qt::LeftButton, Qt::NoModifier, path.last());

  QCOMPARE(moves, steps);
  QCOMPARE(completed.count(), 1);

  // A right-button drag does nothing.
  QTest::mousePress(&nav, Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
  QTest::mouseMove(&nav, QPoint(40, 10));
  QTest::mouseRelease(&nav, Qt::RightButton, Qt::NoModifier, QPoint(40, 10));
  QCOMPARE(moves, steps);
  QCOMPARE(completed.count(), 1);
}

// The view frame is drawn in red one pixel inside the rectangle's edge, and the inside is left
// unpainted.
void NavViewTest::viewRectangleMark() {
  QImage image(4000, 3000, QImage::Format_RGB32);
  image.fill(Qt::darkGray);
  NavView nav(&image);
  const QColor red(Qt::red);

  // The whole image: one pixel inside the thumbnail's edge.
  QImage shown = nav.label->pixmap().toImage();
  QCOMPARE(shown.pixelColor(1, 1), red);
  QCOMPARE(shown.pixelColor(120, 90), QColor(Qt::darkGray));

  // Image (1000, 500)-(1999, 1499) is (60, 30)-(119, 89) in the navigator.
  nav.displayImageRect(QRect(1000, 500, 1000, 1000), 1);
  // 1000 × 0.06 = 60 and 500 × 0.06 = 30; the far corner (1999, 1499) × 0.06 = (119.94, 89.94)
  // truncates to (119, 89).
  QCOMPARE(nav.viewRect, QRect(QPoint(60, 30), QPoint(119, 89)));
  shown = nav.label->pixmap().toImage();
  QCOMPARE(shown.pixelColor(61, 31), red);
  QCOMPARE(shown.pixelColor(118, 88), red);
  QCOMPARE(shown.pixelColor(90, 60), QColor(Qt::darkGray));
  // Redrawing starts from a clean thumbnail, so the frame of the whole image is gone.
  QCOMPARE(shown.pixelColor(1, 1), QColor(Qt::darkGray));
}

void NavViewTest::roiMark() {
  QImage image(4000, 3000, QImage::Format_RGB32);
  image.fill(Qt::darkGray);
  NavView nav(&image);
  nav.displayImageRect(QRect(2000, 1500, 1000, 1000), 1);

  // The region maps like the view rectangle: 500 × 0.06 = 30, and 1499 × 0.06 = 89.94 and 999 ×
  // 0.06 = 59.94 truncate to 89 and 59.
  nav.setRoi(QRect(500, 500, 1000, 500));  // (30, 30)-(89, 59)
  QCOMPARE(nav.roiRect, QRect(QPoint(30, 30), QPoint(89, 59)));
  QImage shown = nav.label->pixmap().toImage();
  QCOMPARE(shown.pixelColor(30, 30), QColor(Qt::white));
  QCOMPARE(shown.pixelColor(60, 45), QColor(Qt::darkGray));

  // An empty region of interest leaves no mark, not even at the corner.
  nav.setRoi(QRect(QPoint(0, 0), QPoint(-1, -1)));
  QVERIFY(nav.roiRect.isEmpty());
  shown = nav.label->pixmap().toImage();
  QCOMPARE(shown.pixelColor(30, 30), QColor(Qt::darkGray));
  QCOMPARE(shown.pixelColor(0, 0), QColor(Qt::darkGray));
}

// The canvas is a VlImage child named previewImage_p and is also held in previewImage_p. Resized
// to 500 × 500, the view gives the canvas its whole area.
void NavViewTest::imageViewHoldsCanvas() {
  QImage image(800, 600, QImage::Format_ARGB32);
  image.fill(Qt::darkGray);
  ImageView view(&image);
  QCOMPARE(view.objectName(), QStringLiteral("ImageView"));
  QCOMPARE(view.minimumSize(), QSize(460, 490));
  VlImage* canvas = view.findChild<VlImage*>(QStringLiteral("previewImage_p"));
  QVERIFY(canvas);
  QCOMPARE(view.previewImage_p, canvas);
  QCOMPARE(canvas->minimumSize(), QSize(460, 469));

  view.resize(500, 500);
  view.show();
  QVERIFY(QTest::qWaitForWindowExposed(&view));
  QCOMPARE(canvas->size(), QSize(500, 500));
}

QTEST_MAIN(NavViewTest)
#include "navview_test.moc"
