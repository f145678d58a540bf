// Builds the user's guide PDF from its HTML source with Qt's own text
// document and PDF writer, so the build needs no document tool.
//
// Usage: mkguide SOURCE.html OUTPUT.pdf   (run with QT_QPA_PLATFORM=offscreen)
#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QUrl>
#include <QGuiApplication>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>
#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The picture of the motion angle: streaks at 0, 45, 90 and 135 degrees
// from one centre, counter-clockwise from the horizontal, with the arc that
// shows the direction of turning.
QImage anglePicture() {
  const int w = 600, h = 340, cx = w / 2, cy = 290, len = 230;
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(22);
  p.setFont(font);
  p.setPen(QPen(QColor(160, 160, 160), 2, Qt::DashLine));
  p.drawLine(cx - len, cy, cx + len, cy);
  const QColor blue(42, 98, 212);
  for (int degrees : {0, 45, 90, 135}) {
    const double a = degrees * M_PI / 180.0;
    // Screen rows run downward: a counter-clockwise angle lifts the end.
    const QPointF end(cx + len * std::cos(a), cy - len * std::sin(a));
    p.setPen(QPen(blue, 6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(cx, cy), end);
    const QPointF label(cx + (len + 28) * std::cos(a), cy - (len + 28) * std::sin(a) + 8);
    p.setPen(Qt::black);
    const QString text = QString::number(degrees) + QChar(0x00B0);
    const double tw = p.fontMetrics().horizontalAdvance(text);
    p.drawText(QPointF(std::min(std::max(label.x() - tw / 2, 2.0), w - tw - 2), std::max(label.y(), 24.0)), text);
  }
  // The turning direction: an arc from 0 towards 90 with an arrow head.
  p.setPen(QPen(QColor(200, 60, 40), 3));
  const QRectF arc(cx - 90, cy - 90, 180, 180);
  p.drawArc(arc, 0, 80 * 16);
  const double a = 80 * M_PI / 180.0;
  const QPointF tip(cx + 90 * std::cos(a), cy - 90 * std::sin(a));
  p.drawLine(tip, tip + QPointF(14, 2));
  p.drawLine(tip, tip + QPointF(6, 13));
  p.end();
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: mkguide SOURCE.html OUTPUT.pdf\n");
    return 64;
  }
  QFile source(args.at(1));
  if (!source.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "mkguide: cannot read %s: %s\n", qPrintable(args.at(1)),
                 qPrintable(source.errorString()));
    return 1;
  }
  const QString html = QString::fromUtf8(source.readAll());

  QPdfWriter writer(args.at(2));
  writer.setTitle(QStringLiteral("Vemor Aculon User's Guide"));
  writer.setCreator(QStringLiteral("Vemor Labs"));
  writer.setResolution(300);
  writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(20, 18, 20, 18),
                                   QPageLayout::Millimeter));

  QTextDocument doc;
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPointSizeF(10.5);
  doc.setDefaultFont(font);
  doc.setDefaultStyleSheet(
      QStringLiteral("h1 { color: #2a62d4; } h2 { color: #2a62d4; margin-top: 14px; } h3 { margin-top: 8px; }"
                     "th { background-color: #e4e9f5; } pre { font-family: 'DejaVu Sans Mono'; }"));
  doc.addResource(QTextDocument::ImageResource, QUrl(QStringLiteral("angle.png")), anglePicture());
  doc.setHtml(html);
  // print() lays the document out on the writer's pages and numbers them.
  doc.print(&writer);
  if (!QFile::exists(args.at(2))) {
    std::fprintf(stderr, "mkguide: cannot write %s\n", qPrintable(args.at(2)));
    return 1;
  }
  return 0;
}
