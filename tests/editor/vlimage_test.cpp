// The preview canvas: zoom limits and the kept view centre, placement and the
// reported view rectangle with its decimation step, hand-tool panning and
// the selection, driven through QTest mouse events.
#include "vlimage.h"

#include <QImage>
#include <QSignalSpy>
#include <QtTest>

#include "navview.h"

namespace {

// The rectangle from (0, 0) to (-1, -1) has width and height 0. The selection tests expect it both
// for a dropped selection and for the clearing setRoi that a press sends.
QRect emptyRect() { return QRect(QPoint(0, 0), QPoint(-1, -1)); }

// Records the rectangles of a signal with a QRect& argument, which
// QSignalSpy cannot store.
struct RectLog {
  QList<QRect> rects;
  QList<int> decs;
  // dec defaults to 0 so that setRoi, which passes only a rectangle, can share this logger; rects
  // and decs grow together, index for index.
  void operator()(QRect& rect, int dec = 0) {
    rects.append(rect);
    decs.append(dec);
  }
};

// A uniform mid-gray image: only its size matters to the zoom, placement and mouse tests.
QImage grayImage(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(QColor(128, 128, 128));
  return image;
}

// Places a canvas's image centred on the widget at `z` without going through
// setZoom, so that every path below starts with room to pan both ways.
void centreAt(VlImage& canvas, const QImage& image, double z) {
  canvas.setZoom(z);
  // The offsets are negative when the scaled image is larger than the widget: 1600 x 1200 at zoom
  // 1 in 400 x 300 gives offsetX -(1600 - 400) / 2 = -600 and offsetY -450.
  canvas.offsetX = -(qRound(image.width() * z) - canvas.width()) / 2;
  canvas.offsetY = -(qRound(image.height() * z) - canvas.height()) / 2;
  // The offsets were written directly, so clampView is called to bring them within whatever bounds
  // the canvas keeps.
  canvas.clampView();
}

}  // namespace

class VlImageTest : public QObject {
  Q_OBJECT

 private slots:
  void zoomAndPlacement_data();
  void zoomAndPlacement();
  void zoomKeepsCentrePoint();
  void resizeRaisesZoomToFit();
  void emptyImageNeverDivides();
  void handTool_data();
  void handTool();
  void selection_data();
  void selection();
  void navigatorPansCanvas();
  void painting();
};

// Columns: widget and image sizes, the zoom asked of setZoom, then the zoom, offset, view
// rectangle and decimation that result, and how many times viewRectChanged fired.
void VlImageTest::zoomAndPlacement_data() {
  QTest::addColumn<QSize>("widget");
  QTest::addColumn<QSize>("imageSize");
  QTest::addColumn<double>("requested");
  QTest::addColumn<double>("zoom");
  QTest::addColumn<QPoint>("offset");
  QTest::addColumn<QRect>("view");
  QTest::addColumn<int>("dec");
  QTest::addColumn<int>("emitted");

  // From zoom 1 at offset (0, 0): view centre (200, 150) stays at widget
  // (200, 150).
  QTest::newRow("5 gives 4") << QSize(400, 300) << QSize(800, 600) << 5.0 << 4.0 << QPoint(-600, -450)
                             << QRect(QPoint(150, 113), QPoint(250, 187)) << 1 << 2;
  // A request below the fit zoom, here 0.01, is raised to it: min(400 / 800, 300 / 600) = 0.5,
  // with the whole image in view and decimation 2.
  QTest::newRow("0.01 gives fit") << QSize(400, 300) << QSize(800, 600) << 0.01 << 0.5 << QPoint(0, 0)
                                  << QRect(QPoint(0, 0), QPoint(798, 598)) << 2 << 2;
  // Zero asks for the fit zoom outright; across the rows the decimation is 2 at 0.5, 3 at 0.3, 4
  // at 0.25, and 1 at 0.6, 1 and 4.
  QTest::newRow("0 gives fit") << QSize(400, 300) << QSize(800, 600) << 0.0 << 0.5 << QPoint(0, 0)
                               << QRect(QPoint(0, 0), QPoint(798, 598)) << 2 << 2;
  // 1.0005 differs from the current zoom 1 by less than 0.001, so nothing changes and no signal
  // fires.
  QTest::newRow("within 0.001 is no change")
      << QSize(400, 300) << QSize(800, 600) << 1.0005 << 1.0 << QPoint(0, 0)
      << QRect(QPoint(0, 0), QPoint(399, 299)) << 1 << 0;
  // The last widget pixel maps to the image point at its top-left corner,
  // 1000 - 1 / 0.3 rounded, so the rectangle ends at 997.
  QTest::newRow("fit 0.3 shows the image at dec 3")
      << QSize(300, 300) << QSize(1000, 1000) << 0.0 << 0.3 << QPoint(0, 0)
      << QRect(QPoint(0, 0), QPoint(997, 997)) << 3 << 2;
  QTest::newRow("fit 0.6 is dec 1") << QSize(600, 600) << QSize(1000, 1000) << 0.0 << 0.6 << QPoint(0, 0)
                                    << QRect(QPoint(0, 0), QPoint(998, 998)) << 1 << 2;
  // The fit is the smaller ratio, 500 / 2000 = 0.25 against 400 / 1000 = 0.4; the scaled height
  // 250 leaves 150 px, centred as offsetY 75.
  QTest::newRow("wide fit 0.25 is dec 4")
      << QSize(500, 400) << QSize(2000, 1000) << 0.0 << 0.25 << QPoint(0, 75)
      << QRect(QPoint(0, 0), QPoint(1996, 996)) << 4 << 2;
  // (501 - 100) / 2 and (301 - 50) / 2 in integers.
  QTest::newRow("odd gap centred") << QSize(501, 301) << QSize(100, 50) << 1.0 << 1.0 << QPoint(200, 125)
                                   << QRect(QPoint(0, 0), QPoint(99, 49)) << 1 << 0;
}

// The canvas is placed once before the connect, so the log counts only what setZoom emits.
void VlImageTest::zoomAndPlacement() {
  QFETCH(QSize, widget);
  QFETCH(QSize, imageSize);
  QFETCH(double, requested);
  QFETCH(double, zoom);
  QFETCH(QPoint, offset);
  QFETCH(QRect, view);
  QFETCH(int, dec);
  QFETCH(int, emitted);

  const QImage image = grayImage(imageSize.width(), imageSize.height());
  VlImage canvas(&image);
  canvas.resize(widget);
  canvas.clampView();  // what the first resize does
  RectLog log;
  QObject::connect(&canvas, &VlImage::viewRectChanged, [&log](QRect& r, int d) { log(r, d); });
  canvas.setZoom(requested);

  QCOMPARE(canvas.zoom, zoom);
  QCOMPARE(QPoint(canvas.offsetX, canvas.offsetY), offset);
  QCOMPARE(canvas.viewRect(), view);
  QCOMPARE(canvas.decimation(), dec);
  QCOMPARE(log.rects.size(), emitted);
  if (emitted > 0) {
    // Only the last emission is checked against the final view and decimation.
    QCOMPARE(log.rects.last(), view);
    QCOMPARE(log.decs.last(), dec);
  }
}

// The image point under the widget centre, (500, 400) at (250, 200), must map to the same widget
// point after the zoom doubles, in both directions of the mapping.
void VlImageTest::zoomKeepsCentrePoint() {
  const QImage image = grayImage(2000, 1600);
  VlImage canvas(&image);
  canvas.resize(500, 400);
  // Image point (500, 400) at the view centre, widget (250, 200).
  canvas.offsetX = -250;
  canvas.offsetY = -200;
  const QPoint before = canvas.imageToWidget(QPoint(500, 400));
  QCOMPARE(before, QPoint(250, 200));

  canvas.setZoom(2);

  QCOMPARE(canvas.zoom, 2.0);
  QCOMPARE(canvas.imageToWidget(QPoint(500, 400)), before);
  QCOMPARE(canvas.widgetToImage(before), QPoint(500, 400));
}

void VlImageTest::resizeRaisesZoomToFit() {
  const QImage image = grayImage(800, 600);
  VlImage canvas(&image);
  canvas.resize(400, 300);
  canvas.setZoom(0);
  QCOMPARE(canvas.zoom, 0.5);

  // A larger widget lifts the zoom to the new fit (here capped at 1) ...
  canvas.resize(1000, 800);
  // A widget never shown only records a new size in resize(); the QResizeEvent that VlImage reacts
  // to is therefore sent by hand.
  QResizeEvent larger(QSize(1000, 800), QSize(400, 300));
  QCoreApplication::sendEvent(&canvas, &larger);
  // The fit for 800 x 600 in 1000 x 800 would be 1.25, yet the zoom stays at 1.0.
  QCOMPARE(canvas.zoom, 1.0);

  // At zoom 1 the image leaves 200 px spare on each axis, centred as offsets (1000 - 800) / 2 =
  // 100 and (800 - 600) / 2 = 100.
  QCOMPARE(QPoint(canvas.offsetX, canvas.offsetY), QPoint(100, 100));

  // ... and a smaller one keeps it, closing the gaps.
  canvas.resize(400, 300);
  QResizeEvent smaller(QSize(400, 300), QSize(1000, 800));
  QCoreApplication::sendEvent(&canvas, &smaller);
  QCOMPARE(canvas.zoom, 1.0);
  // Back at 400 x 300 the zoom stays 1 and the view is the image's top-left 400 x 300 pixels.
  QCOMPARE(canvas.viewRect(), QRect(QPoint(0, 0), QPoint(399, 299)));
}

// A null image, one of width 0 and one of height 0: fitZoom reports 1 instead of a ratio with a
// zero denominator, and setZoom takes 0 and then 2 with no cap from the image.
void VlImageTest::emptyImageNeverDivides() {
  const QImage images[] = {QImage(), QImage(0, 10, QImage::Format_ARGB32),
                           QImage(10, 0, QImage::Format_ARGB32)};
  for (const QImage& image : images) {
    VlImage canvas(&image);
    canvas.resize(400, 300);
    QCOMPARE(canvas.fitZoom(), 1.0);
    canvas.setZoom(0);
    canvas.setZoom(2);
    QCOMPARE(canvas.zoom, 2.0);
    QCOMPARE(canvas.decimation(), 1);
  }
  VlImage none(nullptr);
  none.resize(10, 10);
  none.setZoom(3);
  QCOMPARE(none.zoom, 3.0);
}

// Each path is a press at its first point, moves to the points between, and a release at the last;
// small counts smallMouseMovement signals.
void VlImageTest::handTool_data() {
  QTest::addColumn<double>("zoom");
  QTest::addColumn<QList<QPoint>>("path");  // press, moves, release
  QTest::addColumn<QPoint>("panned");       // change of the offset
  QTest::addColumn<int>("small");

  const QPoint s(200, 150);
  // A press and release at one point emits no small-movement signal, nor do drags ending 5 px or
  // more from the press; the rows with moves ending within 4 px emit one.
  QTest::newRow("click") << 1.0 << QList<QPoint>{s, s} << QPoint(0, 0) << 0;
  QTest::newRow("3 px drag and back") << 1.0 << QList<QPoint>{s, s + QPoint(3, 0), s, s} << QPoint(0, 0) << 1;
  QTest::newRow("10 px drag pans") << 1.0 << QList<QPoint>{s, s + QPoint(10, -6), s + QPoint(10, -6)}
                                   << QPoint(10, -6) << 0;
  QTest::newRow("1 px steps at zoom 4") << 4.0 << QList<QPoint>{s,
                                                                s + QPoint(1, 0),
                                                                s + QPoint(2, 0),
                                                                s + QPoint(3, 1),
                                                                s + QPoint(4, 1),
                                                                s + QPoint(4, 1)}
                                        << QPoint(0, 0) << 1;
  // -0.5 image pixels rounds half up to 0: no pan ...
  QTest::newRow("-1 px at zoom 2") << 2.0 << QList<QPoint>{s, s - QPoint(1, 1), s - QPoint(1, 1)}
                                   << QPoint(0, 0) << 1;
  // ... while +0.5 rounds to 1, which is 2 widget pixels.
  QTest::newRow("+1 px at zoom 2") << 2.0 << QList<QPoint>{s, s + QPoint(1, 0), s + QPoint(1, 0)}
                                   << QPoint(2, 0) << 1;
  QTest::newRow("drag ending 5 px away is not small")
      << 1.0 << QList<QPoint>{s, s + QPoint(5, 0), s + QPoint(5, 0)} << QPoint(5, 0) << 0;
}

void VlImageTest::handTool() {
  QFETCH(double, zoom);
  QFETCH(QList<QPoint>, path);
  QFETCH(QPoint, panned);
  QFETCH(int, small);

  const QImage image = grayImage(1600, 1200);
  VlImage canvas(&image);
  canvas.resize(400, 300);
  // The canvas is shown and exposed before the QTest mouse events are sent to it.
  canvas.show();
  QVERIFY(QTest::qWaitForWindowExposed(&canvas));
  canvas.tool = 4;
  centreAt(canvas, image, zoom);
  // Recorded after centreAt, so panned is the change made by the mouse path alone.
  const QPoint start(canvas.offsetX, canvas.offsetY);

  QSignalSpy pressed(&canvas, &VlImage::mousePressedOnImage);
  QSignalSpy smallSpy(&canvas, &VlImage::smallMouseMovement);
  QTest::mousePress(&canvas, Qt::LeftButton, Qt::NoModifier, path.first());
  // Only the entries between the first and last are moves, so a two-point path sends none.
  for (int i = 1; i + 1 < path.size(); ++i) QTest::mouseMove(&canvas, path.at(i));
  QTest::mouseRelease(&canvas, Qt::LeftButton, Qt::NoModifier, path.last());

  QCOMPARE(QPoint(canvas.offsetX, canvas.offsetY) - start, panned);
  QCOMPARE(smallSpy.count(), small);
  // The press emits mousePressedOnImage(true) and the release mousePressedOnImage(false), whatever
  // the path.
  QCOMPARE(pressed.count(), 2);
  QCOMPARE(pressed.at(0).at(0).toBool(), true);
  QCOMPARE(pressed.at(1).at(0).toBool(), false);
}

void VlImageTest::selection_data() {
  QTest::addColumn<QPoint>("from");
  QTest::addColumn<QPoint>("to");
  QTest::addColumn<QRect>("selected");

  // Image pixel = widget pixel + 600 (x), + 450 (y) at zoom 1.
  QTest::newRow("3 px wide is none") << QPoint(100, 100) << QPoint(102, 120) << emptyRect();
  QTest::newRow("3 px high is none") << QPoint(100, 100) << QPoint(130, 102) << emptyRect();
  // 100..103 inclusive is 4 px a side, shifted by (600, 450) to (700, 550)-(703, 553); the 3 px
  // rows, 100..102, are dropped.
  QTest::newRow("4 x 4 is kept") << QPoint(100, 100) << QPoint(103, 103)
                                 << QRect(QPoint(700, 550), QPoint(703, 553));
  // A rectangle drawn from bottom-right to top-left is stored normalised, with left and top at the
  // smaller corner.
  QTest::newRow("drawn up and left") << QPoint(120, 110) << QPoint(100, 100)
                                     << QRect(QPoint(700, 550), QPoint(720, 560));
}

void VlImageTest::selection() {
  QFETCH(QPoint, from);
  QFETCH(QPoint, to);
  QFETCH(QRect, selected);

  const QImage image = grayImage(1600, 1200);
  VlImage canvas(&image);
  canvas.resize(400, 300);
  canvas.show();
  QVERIFY(QTest::qWaitForWindowExposed(&canvas));
  canvas.tool = 3;
  centreAt(canvas, image, 1.0);

  RectLog roi;
  QObject::connect(&canvas, &VlImage::setRoi, [&roi](QRect& r) { roi(r); });
  QSignalSpy pressed(&canvas, &VlImage::mousePressedOnImage);
  QTest::mousePress(&canvas, Qt::LeftButton, Qt::NoModifier, from);
  QTest::mouseMove(&canvas, to);
  QTest::mouseRelease(&canvas, Qt::LeftButton, Qt::NoModifier, to);

  QCOMPARE(canvas.selection, selected);
  // The press clears, the move sets.
  QCOMPARE(roi.rects, (QList<QRect>{emptyRect(), selected}));
  // Unlike in handTool, the press here emits no mousePressedOnImage.
  QCOMPARE(pressed.count(), 0);
}

void VlImageTest::navigatorPansCanvas() {
  // The 400 x 300 view covers only part of a 4000 x 3000 image, leaving room to move right.
  const QImage image = grayImage(4000, 3000);
  VlImage canvas(&image);
  canvas.resize(400, 300);
  centreAt(canvas, image, 1.0);
  NavView nav(&image);
  // The two connections close a loop: a navigator drag moves the canvas, and the canvas's new view
  // rectangle is drawn back in the navigator.
  connect(&nav, &NavView::moveOrig, &canvas, &VlImage::updateOrigPositionWithOffset);
  connect(&canvas, &VlImage::viewRectChanged, &nav, &NavView::displayImageRect);
  nav.show();
  QVERIFY(QTest::qWaitForWindowExposed(&nav));
  const int startX = canvas.offsetX;
  const QRect startView = canvas.viewRect();

  QTest::mousePress(&nav, Qt::LeftButton, Qt::NoModifier, QPoint(100, 90));
  QTest::mouseMove(&nav, QPoint(112, 90));
  QTest::mouseRelease(&nav, Qt::LeftButton, Qt::NoModifier, QPoint(112, 90));

  // 12 navigator pixels at scale 0.06 are 200 image pixels to the right.
  QCOMPARE(canvas.offsetX, startX - 200);
  QCOMPARE(canvas.viewRect(), startView.translated(200, 0));
  // The navigator's rectangle is the start view scaled down, truncated by int(), plus the 12
  // dragged pixels, so it followed the canvas through viewRectChanged.
  QCOMPARE(nav.viewRect.left(), int(startView.left() * nav.scale) + 12);
}

void VlImageTest::painting() {
  // Four quadrants of 100 x 100 image pixels.
  QImage image(200, 200, QImage::Format_ARGB32);
  image.fill(Qt::red);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x)
      if ((x >= 100) != (y >= 100)) image.setPixelColor(x, y, Qt::blue);
  VlImage canvas(&image);
  canvas.resize(300, 300);
  // Zoom 2 with offset -100 puts image (50, 50) at widget (0, 0), so widget (x, y) shows image (50
  // + x / 2, 50 + y / 2) and the 300 px widget covers image 50..199.
  canvas.setZoom(2);
  canvas.offsetX = -100;  // image (50, 50) at widget (0, 0)
  canvas.offsetY = -100;
  canvas.clampView();
  // In image pixels; (60 - 50) x 2 = 20 and (139 - 50) x 2 = 178 put the outline at widget (20,
  // 20)-(178, 178).
  canvas.selection = QRect(QPoint(60, 60), QPoint(139, 139));

  // grab() renders the widget into a pixmap although it is never shown.
  const QImage shown = canvas.grab().toImage();
  QCOMPARE(shown.size(), QSize(300, 300));
  // Away from the quadrant edges and the selection outline.
  QCOMPARE(shown.pixelColor(50, 50), QColor(Qt::red));    // image (75, 75)
  QCOMPARE(shown.pixelColor(250, 50), QColor(Qt::blue));  // image (175, 75)
  QCOMPARE(shown.pixelColor(250, 250), QColor(Qt::red));  // image (175, 175)
  QCOMPARE(shown.pixelColor(50, 250), QColor(Qt::blue));  // image (75, 175)
  // The selection, widget (20, 20)-(178, 178), is outlined in alternating
  // white dashes and black gaps of 6 and 5 pixels.
  int white = 0;
  int black = 0;
  // Starting at x 21 skips the corner at 20; 110 pixels are ten periods of 6 white and 5 black,
  // hence 60 and 50.
  for (int x = 21; x < 21 + 11 * 10; ++x) {
    const QColor c = shown.pixelColor(x, 20);
    if (c == QColor(Qt::white))
      ++white;
    else if (c == QColor(Qt::black))
      ++black;
  }
  QCOMPARE(white, 60);
  QCOMPARE(black, 50);
}

// QTEST_MAIN supplies main(), creating the application object and running the private slots of
// VlImageTest.
QTEST_MAIN(VlImageTest)
#include "vlimage_test.moc"
