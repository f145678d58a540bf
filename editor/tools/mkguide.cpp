// Builds the user's guide PDF from its HTML source with Qt's own text
// document and PDF writer, so the build needs no document tool.
//
// Usage: mkguide SOURCE.html OUTPUT.pdf   (run with QT_QPA_PLATFORM=offscreen)
#include <QFile>
#include <QGuiApplication>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>
#include <cstdio>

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
  doc.setHtml(html);
  // print() lays the document out on the writer's pages and numbers them.
  doc.print(&writer);
  if (!QFile::exists(args.at(2))) {
    std::fprintf(stderr, "mkguide: cannot write %s\n", qPrintable(args.at(2)));
    return 1;
  }
  return 0;
}
