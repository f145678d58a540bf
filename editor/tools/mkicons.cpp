// Draws the editor's pictures (editor/resources/*.png) with QPainter.
//
// The pictures sit on the dark theme of the editor (window rgb(50, 50, 50),
// light panels rgb(88, 88, 88)): light grey line work, one blue accent
// (the palette's highlight rgb(66, 128, 255)), green for OK and red for
// Cancel. Small icons are drawn on the pixel grid (strokes on half pixels) so
// that they stay crisp at their one size.
//
// Usage: mkicons OUTDIR           writes every picture into OUTDIR
//        mkicons --check DIR      exit 1 when a picture in DIR differs
//        mkicons --sheet FILE [NAMEPART]  a contact sheet (each picture at 1x and 4x
//                                 on the window and panel colours) to look at
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

const QColor kInk(226, 226, 226);     // line work
const QColor kInkDim(160, 160, 160);  // secondary line work
const QColor kAccent(66, 128, 255);   // the palette's highlight
const QColor kAccentLight(130, 172, 255);
const QColor kGreen(88, 196, 96);
const QColor kRed(232, 82, 72);
const QColor kPaper(236, 236, 236);

struct Picture {
  const char* name;
  int width;
  int height;
  std::function<void(QPainter&)> draw;
};

QPen pen(const QColor& c, qreal w) { return QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); }

// A closed arrow head at `tip` pointing in direction `angleDeg` (0 = right).
void arrowHead(QPainter& p, QPointF tip, qreal angleDeg, qreal len, qreal halfWidth, const QColor& c) {
  const qreal a = qDegreesToRadians(angleDeg);
  const QPointF dir(std::cos(a), std::sin(a));
  const QPointF normal(-dir.y(), dir.x());
  const QPointF base = tip - dir * len;
  QPolygonF head;
  head << tip << base + normal * halfWidth << base - normal * halfWidth;
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPolygon(head);
}

// A curved arrow for undo (left) and redo (right) within a 20 x 16 box.
void curvedArrow(QPainter& p, bool left, const QColor& c) {
  p.save();
  if (left) {
    p.translate(20, 0);
    p.scale(-1, 1);
  }
  QPainterPath path;
  path.moveTo(4.5, 13.5);
  path.cubicTo(3.0, 6.5, 8.0, 4.5, 13.0, 5.5);
  p.setPen(pen(c, 2.0));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
  arrowHead(p, QPointF(18.0, 6.0), 8, 6.0, 4.0, c);
  p.restore();
}

// A small camera body in the box (x, y, 14 x 11).
void camera(QPainter& p, qreal x, qreal y, const QColor& body) {
  p.setPen(Qt::NoPen);
  p.setBrush(body);
  p.drawRoundedRect(QRectF(x + 3.5, y + 0.5, 5, 2.5), 0.8, 0.8);  // prism
  p.drawRoundedRect(QRectF(x, y + 2, 14, 9), 1.8, 1.8);
  p.setBrush(QColor(50, 50, 50));
  p.drawEllipse(QPointF(x + 7, y + 6.5), 3.4, 3.4);
  p.setBrush(kAccent);
  p.drawEllipse(QPointF(x + 7, y + 6.5), 2.2, 2.2);
  p.setBrush(kAccentLight);
  p.drawEllipse(QPointF(x + 6.2, y + 5.7), 0.8, 0.8);
}

// A magnifier for the 22 x 22 zoom buttons; `mark` draws inside the lens.
void magnifier(QPainter& p, const std::function<void(QPainter&)>& mark) {
  p.setPen(pen(kInk, 2.0));
  p.setBrush(QColor(255, 255, 255, 28));
  p.drawEllipse(QPointF(9.5, 9.5), 6.5, 6.5);
  p.setPen(pen(kInk, 3.2));
  p.drawLine(QPointF(14.6, 14.6), QPointF(19.5, 19.5));
  mark(p);
}

// A small landscape (sky frame, sun, hills) in a 16 x 16 box.
void landscape(QPainter& p, const QColor& frame, const QColor& hill, const QColor& sun, bool blurred) {
  p.setPen(pen(frame, 1.0));
  p.setBrush(QColor(0, 0, 0, 60));
  p.drawRoundedRect(QRectF(1.5, 2.5, 13, 11), 1.5, 1.5);
  p.setClipRect(QRectF(2, 3, 12, 10));
  p.setPen(Qt::NoPen);
  if (blurred) {
    QRadialGradient g(QPointF(10.5, 6.0), 2.6);
    g.setColorAt(0.0, sun);
    g.setColorAt(0.6, QColor(sun.red(), sun.green(), sun.blue(), 150));
    g.setColorAt(1.0, QColor(sun.red(), sun.green(), sun.blue(), 0));
    p.setBrush(g);
    p.drawEllipse(QPointF(10.5, 6.0), 2.6, 2.6);
  } else {
    p.setBrush(sun);
    p.drawEllipse(QPointF(10.5, 6.0), 1.6, 1.6);
  }
  QPainterPath hills;
  hills.moveTo(1, 14);
  hills.lineTo(1, 11.5);
  hills.lineTo(5.5, 7.0);
  hills.lineTo(9.0, 10.5);
  hills.lineTo(11.0, 9.0);
  hills.lineTo(15, 12.5);
  hills.lineTo(15, 14);
  hills.closeSubpath();
  if (blurred) {
    QLinearGradient g(0, 7, 0, 14);
    g.setColorAt(0.0, QColor(hill.red(), hill.green(), hill.blue(), 130));
    g.setColorAt(0.35, hill);
    p.setBrush(g);
  } else {
    p.setBrush(hill);
  }
  p.drawPath(hills);
  p.setClipping(false);
}

// A sheet of paper with a folded corner in a 16 x 16 box.
void sheet(QPainter& p, const QColor& paper) {
  QPainterPath page;
  page.moveTo(3.5, 1.5);
  page.lineTo(9.5, 1.5);
  page.lineTo(13.5, 5.5);
  page.lineTo(13.5, 14.5);
  page.lineTo(3.5, 14.5);
  page.closeSubpath();
  p.setPen(pen(QColor(120, 120, 120), 1.0));
  p.setBrush(paper);
  p.drawPath(page);
  QPainterPath fold;
  fold.moveTo(9.5, 1.5);
  fold.lineTo(9.5, 5.5);
  fold.lineTo(13.5, 5.5);
  p.setBrush(QColor(190, 190, 190));
  p.drawPath(fold);
}

// A tray (open box) at the bottom of a 16 x 16 box.
void tray(QPainter& p) {
  QPainterPath t;
  t.moveTo(1.5, 9.5);
  t.lineTo(1.5, 14.5);
  t.lineTo(14.5, 14.5);
  t.lineTo(14.5, 9.5);
  p.setPen(pen(kInk, 1.6));
  p.setBrush(Qt::NoBrush);
  p.drawPath(t);
}

std::vector<Picture> pictures() {
  std::vector<Picture> list;

  list.push_back({"Original.png", 16, 16, [](QPainter& p) {
                    landscape(p, kInkDim, QColor(150, 150, 150), QColor(200, 200, 200), true);
                  }});
  list.push_back(
      {"Preview.png", 16, 16, [](QPainter& p) { landscape(p, kInk, kAccent, QColor(255, 214, 90), false); }});

  list.push_back({"ok.png", 16, 16, [](QPainter& p) {
                    QPainterPath tick;
                    tick.moveTo(2.5, 8.5);
                    tick.lineTo(6.5, 12.5);
                    tick.lineTo(13.5, 3.5);
                    p.setPen(pen(kGreen, 2.6));
                    p.setBrush(Qt::NoBrush);
                    p.drawPath(tick);
                  }});
  list.push_back({"cancel.png", 16, 16, [](QPainter& p) {
                    p.setPen(pen(kRed, 2.6));
                    p.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
                    p.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
                  }});

  list.push_back({"menu.png", 16, 16, [](QPainter& p) {
                    p.setPen(Qt::NoPen);
                    p.setBrush(kInk);
                    for (int i = 0; i < 3; ++i) p.drawRoundedRect(QRectF(2, 3 + i * 4.5, 12, 2), 1, 1);
                  }});

  list.push_back({"calculator.png", 16, 16, [](QPainter& p) {
                    p.setPen(pen(kInk, 1.0));
                    p.setBrush(QColor(70, 70, 70));
                    p.drawRoundedRect(QRectF(2.5, 0.5, 11, 15), 1.5, 1.5);
                    p.setPen(Qt::NoPen);
                    p.setBrush(QColor(150, 210, 150));
                    p.drawRect(QRectF(4, 2, 8, 3.5));  // display
                    for (int r = 0; r < 3; ++r)
                      for (int c = 0; c < 3; ++c) {
                        p.setBrush(r == 2 && c == 2 ? kAccent : kInk);
                        p.drawRect(QRectF(4 + c * 3, 7 + r * 2.7, 2, 1.8));
                      }
                  }});

  list.push_back({"resetall.png", 16, 16, [](QPainter& p) {
                    p.setPen(pen(kInk, 1.8));
                    p.setBrush(Qt::NoBrush);
                    // From the top counter-clockwise round to the upper right,
                    // with the head at the top pointing the way it turns.
                    p.drawArc(QRectF(2.5, 2.5, 11, 11), 100 * 16, 280 * 16);
                    arrowHead(p, QPointF(4.0, 2.6), 180, 4.6, 3.0, kInk);
                  }});

  list.push_back({"undo.png", 20, 16, [](QPainter& p) { curvedArrow(p, true, kInk); }});
  list.push_back({"redo.png", 20, 16, [](QPainter& p) { curvedArrow(p, false, kInk); }});

  list.push_back({"camera.png", 20, 16, [](QPainter& p) { camera(p, 3, 2.5, kInk); }});
  list.push_back({"camera_undo.png", 20, 16, [](QPainter& p) {
                    camera(p, 6, 2.5, kInk);
                    p.setPen(pen(kAccentLight, 1.8));
                    p.drawLine(QPointF(1.5, 12.5), QPointF(6.0, 12.5));
                    arrowHead(p, QPointF(0.2, 12.5), 180, 3.6, 3.0, kAccentLight);
                  }});
  list.push_back({"camera_redo.png", 20, 16, [](QPainter& p) {
                    camera(p, 0, 2.5, kInk);
                    p.setPen(pen(kAccentLight, 1.8));
                    p.drawLine(QPointF(14.0, 12.5), QPointF(18.5, 12.5));
                    arrowHead(p, QPointF(19.8, 12.5), 0, 3.6, 3.0, kAccentLight);
                  }});

  list.push_back({"zoomin.png", 22, 22, [](QPainter& p) {
                    magnifier(p, [](QPainter& q) {
                      q.setPen(pen(kInk, 1.8));
                      q.drawLine(QPointF(6.5, 9.5), QPointF(12.5, 9.5));
                      q.drawLine(QPointF(9.5, 6.5), QPointF(9.5, 12.5));
                    });
                  }});
  list.push_back({"zoomout.png", 22, 22, [](QPainter& p) {
                    magnifier(p, [](QPainter& q) {
                      q.setPen(pen(kInk, 1.8));
                      q.drawLine(QPointF(6.5, 9.5), QPointF(12.5, 9.5));
                    });
                  }});
  list.push_back({"zoom11.png", 22, 22, [](QPainter& p) {
                    magnifier(p, [](QPainter& q) {
                      // "1:1": two ones with their flags and a colon.
                      q.setPen(pen(kInk, 1.3));
                      q.drawLine(QPointF(6.8, 7.0), QPointF(6.8, 12.3));
                      q.drawLine(QPointF(5.4, 8.2), QPointF(6.8, 7.0));
                      q.drawLine(QPointF(12.4, 7.0), QPointF(12.4, 12.3));
                      q.drawLine(QPointF(11.0, 8.2), QPointF(12.4, 7.0));
                      q.setPen(Qt::NoPen);
                      q.setBrush(kInk);
                      q.drawEllipse(QPointF(9.4, 8.6), 0.75, 0.75);
                      q.drawEllipse(QPointF(9.4, 11.3), 0.75, 0.75);
                    });
                  }});

  list.push_back({"document.png", 16, 16, [](QPainter& p) {
                    sheet(p, kPaper);
                    p.setPen(pen(kAccent, 1.0));
                    for (int i = 0; i < 3; ++i)
                      p.drawLine(QPointF(5.5, 8.5 + i * 2), QPointF(11.5, 8.5 + i * 2));
                  }});

  list.push_back({"presetAdd.png", 16, 16, [](QPainter& p) {
                    sheet(p, kPaper);
                    p.setPen(Qt::NoPen);
                    p.setBrush(kGreen);
                    p.drawEllipse(QPointF(11, 11), 4.5, 4.5);
                    p.setPen(pen(Qt::white, 1.6));
                    p.drawLine(QPointF(8.6, 11), QPointF(13.4, 11));
                    p.drawLine(QPointF(11, 8.6), QPointF(11, 13.4));
                  }});
  list.push_back({"presetDelete.png", 16, 16, [](QPainter& p) {
                    sheet(p, kPaper);
                    p.setPen(Qt::NoPen);
                    p.setBrush(kRed);
                    p.drawEllipse(QPointF(11, 11), 4.5, 4.5);
                    p.setPen(pen(Qt::white, 1.6));
                    p.drawLine(QPointF(8.6, 11), QPointF(13.4, 11));
                  }});
  list.push_back({"presetImport.png", 16, 16, [](QPainter& p) {
                    tray(p);
                    p.setPen(pen(kAccentLight, 2.0));
                    p.drawLine(QPointF(8, 1.0), QPointF(8, 7.5));
                    arrowHead(p, QPointF(8, 12.0), 90, 5.0, 4.0, kAccentLight);
                  }});
  list.push_back({"presetExport.png", 16, 16, [](QPainter& p) {
                    tray(p);
                    p.setPen(pen(kAccentLight, 2.0));
                    p.drawLine(QPointF(8, 12.0), QPointF(8, 5.5));
                    arrowHead(p, QPointF(8, 0.5), -90, 5.0, 4.0, kAccentLight);
                  }});

  // The application icon: a blue lens whose aperture blades open onto a
  // sharp white "V", on a dark rounded tile.
  list.push_back({"myApp_icon.png", 64, 64, [](QPainter& p) {
                    QLinearGradient tile(0, 0, 0, 64);
                    tile.setColorAt(0, QColor(74, 74, 74));
                    tile.setColorAt(1, QColor(38, 38, 38));
                    p.setPen(QPen(QColor(20, 20, 20), 1.0));
                    p.setBrush(tile);
                    p.drawRoundedRect(QRectF(2.5, 2.5, 59, 59), 12, 12);
                    QRadialGradient lens(QPointF(26, 24), 30);
                    lens.setColorAt(0.0, kAccentLight);
                    lens.setColorAt(0.7, kAccent);
                    lens.setColorAt(1.0, QColor(30, 70, 170));
                    p.setPen(QPen(QColor(210, 210, 210), 2.5));
                    p.setBrush(lens);
                    p.drawEllipse(QPointF(32, 32), 23, 23);
                    // aperture blades
                    p.setPen(QPen(QColor(255, 255, 255, 70), 1.4));
                    for (int i = 0; i < 6; ++i) {
                      const qreal a = qDegreesToRadians(i * 60.0 + 15);
                      const qreal b = qDegreesToRadians(i * 60.0 + 75);
                      p.drawLine(QPointF(32 + 21 * std::cos(a), 32 + 21 * std::sin(a)),
                                 QPointF(32 + 9 * std::cos(b), 32 + 9 * std::sin(b)));
                    }
                    QPainterPath v;
                    v.moveTo(21, 20);
                    v.lineTo(32, 45);
                    v.lineTo(43, 20);
                    p.setPen(QPen(Qt::white, 5.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                    p.setBrush(Qt::NoBrush);
                    p.drawPath(v);
                  }});

  // The logo: a small lens mark and the maker's name, 60 x 24.
  list.push_back(
      {"vllogo.png", 60, 24, [](QPainter& p) {
         QRadialGradient lens(QPointF(7, 10), 8);
         lens.setColorAt(0.0, kAccentLight);
         lens.setColorAt(1.0, kAccent);
         p.setPen(QPen(QColor(210, 210, 210), 1.0));
         p.setBrush(lens);
         p.drawEllipse(QPointF(8, 12), 7, 7);
         QPainterPath v;
         v.moveTo(4.9, 8.8);
         v.lineTo(8.0, 15.6);
         v.lineTo(11.1, 8.8);
         p.setPen(QPen(Qt::white, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
         p.setBrush(Qt::NoBrush);
         p.drawPath(v);
         // The name is set in the condensed face and fitted to the
         // 43 pixels right of the mark.
         QFont f(QStringLiteral("DejaVu Sans Condensed"));
         f.setPixelSize(12);
         f.setBold(true);
         p.setFont(f);
         p.setPen(kInk);
         p.drawText(QRectF(17, 1, 43, 13), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("VEMOR"));
         f.setPixelSize(8);
         f.setBold(true);
         f.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
         p.setFont(f);
         p.setPen(kAccentLight);
         p.drawText(QRectF(17.5, 13, 43, 10), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("ACULON"));
       }});
  return list;
}

QImage render(const Picture& pic) {
  QImage img(pic.width, pic.height, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  pic.draw(p);
  p.end();
  return img.convertToFormat(QImage::Format_ARGB32);
}

// Every picture at its size and enlarged four times, on the window colour
// and on the light panel colour, with its name.
QImage contactSheet(const QString& only) {
  std::vector<Picture> list;
  for (const Picture& pic : pictures())
    if (only.isEmpty() || QString::fromLatin1(pic.name).contains(only)) list.push_back(pic);
  int height = 8;
  for (const Picture& pic : list) height += std::max(4 * pic.height, 24) + 12;
  QImage sheet(900, height, QImage::Format_ARGB32);
  sheet.fill(QColor(50, 50, 50));
  QPainter p(&sheet);
  p.setPen(kInk);
  int y = 8;
  for (const Picture& pic : list) {
    const QImage img = render(pic);
    const int h = std::max(4 * pic.height, 24);
    p.drawText(QRect(8, y, 150, 24), Qt::AlignLeft | Qt::AlignVCenter, QString::fromLatin1(pic.name));
    p.drawImage(170, y, img);
    p.fillRect(QRect(250, y - 4, 90, 4 * pic.height + 8), QColor(88, 88, 88));
    p.drawImage(260, y, img);
    p.drawImage(350, y, img.scaled(img.size() * 4));
    p.fillRect(QRect(350 + 4 * 64 + 20, y - 4, 4 * 64 + 20, 4 * pic.height + 8), QColor(88, 88, 88));
    p.drawImage(350 + 4 * 64 + 30, y, img.scaled(img.size() * 4));
    y += h + 12;
  }
  return sheet;
}

// Qt's raster engine picks its blending routines by the processor's vector
// extensions, so an antialiased edge pixel may come out a level or two apart
// on another machine. A changed drawing moves whole strokes; the check allows
// the small rounding drift and nothing more.
bool sameDrawing(const QImage& storedFile, const QImage& drawn) {
  const QImage a = storedFile.convertToFormat(QImage::Format_ARGB32);
  const QImage b = drawn.convertToFormat(QImage::Format_ARGB32);
  if (a.size() != b.size()) return false;
  constexpr int kLevels = 2;
  for (int y = 0; y < a.height(); ++y) {
    const QRgb* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const QRgb* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      if (std::abs(qRed(ra[x]) - qRed(rb[x])) > kLevels ||
          std::abs(qGreen(ra[x]) - qGreen(rb[x])) > kLevels ||
          std::abs(qBlue(ra[x]) - qBlue(rb[x])) > kLevels ||
          std::abs(qAlpha(ra[x]) - qAlpha(rb[x])) > kLevels)
        return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  const bool check = args.size() == 3 && args.at(1) == QLatin1String("--check");
  if (args.size() >= 3 && args.at(1) == QLatin1String("--sheet"))
    return contactSheet(args.value(3)).save(args.at(2)) ? 0 : 1;
  if (!(args.size() == 2 || check)) {
    std::fprintf(stderr, "usage: mkicons OUTDIR | mkicons --check DIR | mkicons --sheet FILE\n");
    return 64;
  }
  const QDir dir(args.last());
  if (!check && !QDir().mkpath(dir.path())) {
    std::fprintf(stderr, "mkicons: cannot make %s\n", qPrintable(dir.path()));
    return 1;
  }
  int differing = 0;
  for (const Picture& pic : pictures()) {
    const QImage img = render(pic);
    const QString path = dir.filePath(QString::fromLatin1(pic.name));
    if (check) {
      if (!sameDrawing(QImage(path), img)) {
        std::fprintf(stderr, "mkicons: %s differs from its drawing\n", qPrintable(path));
        ++differing;
      }
    } else if (!img.save(path, "PNG")) {
      std::fprintf(stderr, "mkicons: cannot write %s\n", qPrintable(path));
      return 1;
    }
  }
  return differing ? 1 : 0;
}
