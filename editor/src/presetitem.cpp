/*
 * Turns preset XML into list items and writes items back as XML. vlReadPresetBytes reads the file
 * with a size bound. readPresetData skips to the first start element whose name begins with the
 * product name and requires its Version to start with a digit of 1 or more. It makes each later
 * start element a preset, taking its values from a following Parameters element and passing them
 * through vlSanitizeParams. writePresetFile emits the same layout, with values times 1000.
 */
#include "presetitem.h"

#include <QFile>
#include <QIcon>
#include <QListWidget>
#include <QMessageBox>
#include <QPixmap>
#include <QSaveFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <cstdio>
#include <memory>
#include <vector>

#include "dialogseam.h"
#include "paramsanitizer.h"

// Starting from the defaults means a preset without a Parameters element still has a valid record.
PresetItem::PresetItem() : QListWidgetItem(nullptr, kItemType), params(vlDefaultParams()) {
  setIcon(QIcon(QStringLiteral(":/resources/document.png")));
}

// The item owns its thumbnail.
PresetItem::~PresetItem() { delete thumbnail; }

namespace {

void errorLine(const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  std::fprintf(stderr, "%s\n", bytes.constData());
  std::fflush(stderr);
}

// A digit character as its value; anything else (or nothing) is 0.
int digitAt(const QString& text, int i) {
  // Example: a Version of "1.0.0" gives 1, while "0.9", "v1" and "" give 0 and are refused.
  if (i >= text.size() || !text.at(i).isDigit()) return 0;
  return text.at(i).digitValue();
}

void showVersionBox() {
  QMessageBox box;
  box.setIconPixmap(QPixmap(QStringLiteral(":/resources/myApp_icon.png")));
  box.setText(
      QObject::tr("<p>Cannot import preset. \nThe preset format is not compatible with the plug-in."));
  vlExecMessageBox(box);
}

QString text(const QXmlStreamAttributes& a, const char* name) {
  return a.value(QLatin1String(name)).toString();
}
int integer(const QXmlStreamAttributes& a, const char* name) { return text(a, name).toInt(); }
// A scaled value: the file holds the parameter times 1000.
double scaled(const QXmlStreamAttributes& a, const char* name) { return text(a, name).toDouble() / 1000.0; }

void readParameters(const QXmlStreamAttributes& a, piParam& p) {
  // The blur type is stored as type x 1000; integer division truncates, so
  // 2999 reads as 2.
  p.DBT = integer(a, "Blur_Type") / 1000;
  // Blur_Radius="2500" reads as 2.5; a missing or non-numeric attribute reads as 0.
  p.DRD = scaled(a, "Blur_Radius");
  p.DDR = scaled(a, "Motion_Angle");
  p.DLM = scaled(a, "Supress_Artifacts");
  p.PSP = scaled(a, "Sharpen");
  p.PRD = scaled(a, "Sharpen_Radius");
  p.PDT = scaled(a, "Micro_Contrast");
}

PresetItem* newItemFrom(const QXmlStreamAttributes& a, const QString& itemPath) {
  auto* item = new PresetItem;
  item->name = text(a, "NAME");
  item->setText(item->name);
  item->author = text(a, "AUTHOR");
  item->authorId = text(a, "AuthorID");
  item->webUrl = text(a, "WEBURL");
  item->description = text(a, "DESCRIPTION");
  item->seqNum = integer(a, "SEQNUM");
  // Any nonzero Mod marks a user preset; the writer always stores 1.
  item->userPreset = integer(a, "Mod") != 0;
  item->thumbUrl = text(a, "THUMBURL");
  item->creationDate = text(a, "CreationDate");
  item->goodFor = text(a, "GoodFor");
  item->myRating = integer(a, "MyRating");
  item->sharedRating = integer(a, "SharedRating");
  item->category = text(a, "CATEGORY");
  item->filePath = itemPath;
  return item;
}

}  // namespace

// Every character outside ASCII letters, digits and underscore becomes an underscore, and a
// leading digit or an empty result gets one in front. "My preset 2" becomes "My_preset_2", "3D"
// becomes "_3D", and "" becomes "_".
QString vlPresetElementName(const QString& name) {
  QString out = name;
  for (QChar& c : out) {
    const char16_t u = c.unicode();
    const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_';
    if (!ok) c = QLatin1Char('_');
  }
  if (out.isEmpty() || out.at(0).isDigit()) out.prepend(QLatin1Char('_'));
  return out;
}

bool vlReadPresetBytes(const QString& path, QByteArray* data, QString* reason) {
  auto fail = [&](const QString& why) {
    errorLine(QStringLiteral("Error: Cannot read file %1: %2").arg(path, why));
    // Each failure prints the path and reason on stderr and hands the reason back when asked for.
    if (reason) *reason = why;
    return false;
  };
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return fail(file.errorString());
  // Read one byte more than allowed, so a file that reports no size (a pipe,
  // a device) is bounded too.
  *data = file.read(kVlPresetFileMaxBytes + 1);
  if (file.error() != QFileDevice::NoError) return fail(file.errorString());
  if (data->size() > kVlPresetFileMaxBytes) return fail(QStringLiteral("the file is larger than 1 MiB"));
  return true;
}

int readPresetFile(QListWidget* list, const QString& productName, const QString& path,
                   const QString& itemPath) {
  QByteArray data;
  // Reasons are only printed here. An empty itemPath makes the items refer to the file read.
  if (!vlReadPresetBytes(path, &data)) return 0;
  return readPresetData(list, productName, data, path, itemPath.isEmpty() ? path : itemPath);
}

int readPresetData(QListWidget* list, const QString& productName, const QByteArray& data, const QString& path,
                   const QString& itemPath, QString* reason) {
  if (reason) reason->clear();
  // QXmlStreamReader resolves no external entity and limits the expansion of
  // internal ones, so a hostile DTD ends in a parse error.
  QXmlStreamReader xml(data);
  bool product = false;
  // Wrapper elements before the product element are skipped. Without a product element, `product`
  // stays false and no preset is read.
  while (!xml.atEnd() && !product) {
    xml.readNext();
    product = xml.isStartElement() && xml.name().startsWith(productName);
  }
  std::vector<PresetItem*> items;
  bool tooMany = false;
  if (product) {
    const QString version = xml.attributes().value(QLatin1String("Version")).toString();
    // The version box is shown and 0 returned, with `reason` left empty.
    if (digitAt(version, 0) < 1) {
      showVersionBox();
      return 0;
    }
    while (!xml.atEnd()) {
      xml.readNext();
      if (!xml.isStartElement()) continue;
      // Reaching the limit rejects the whole file rather than keeping its first presets.
      if (static_cast<int>(items.size()) >= kVlPresetFileMaxPresets) {
        tooMany = true;
        break;
      }
      std::unique_ptr<PresetItem> item(newItemFrom(xml.attributes(), itemPath));
      // A preset's values come from a Parameters element met before the
      // first end element; without one it keeps the defaults.
      while (!xml.atEnd()) {
        xml.readNext();
        // Parameters is an empty element, so its own end element stops this loop. The preset's end
        // element is later passed over by the outer loop.
        if (xml.isEndElement()) break;
        if (xml.isStartElement() && xml.name() == QLatin1String("Parameters"))
          readParameters(xml.attributes(), item->params);
      }
      // A preset that cannot be made valid is dropped alone (the unique_ptr deletes it); only the
      // first such name goes into `reason`.
      if (!vlSanitizeParams(item->params)) {
        errorLine(
            QStringLiteral("Error: Skipped preset \"%1\" of file %2: its parameters cannot be made valid")
                .arg(item->name, path));
        if (reason && reason->isEmpty())
          *reason = QStringLiteral("the values of the preset \"%1\" cannot be made valid").arg(item->name);
        continue;
      }
      items.push_back(item.release());
    }
  }
  if (tooMany) {
    // Nothing has been added to the list yet, so it is left as it was.
    for (PresetItem* item : items) delete item;
    const QString why = QStringLiteral("more than %1 presets").arg(kVlPresetFileMaxPresets);
    errorLine(QStringLiteral("Error: Cannot read file %1: %2").arg(path, why));
    if (reason) *reason = why;
    return 0;
  }
  // Presets completed before a parse error still reach the list and the count.
  if (xml.hasError()) {
    errorLine(QStringLiteral("Error: Failed to parse file %1: %2").arg(path, xml.errorString()));
    if (reason)
      *reason = QStringLiteral("line %1, column %2: %3")
                    .arg(xml.lineNumber())
                    .arg(xml.columnNumber())
                    .arg(xml.errorString());
  } else if (!product && reason) {
    *reason = QStringLiteral("it holds no %1 presets").arg(productName);
  }
  // The list takes ownership of each added item.
  for (PresetItem* item : items) list->addItem(item);
  return static_cast<int>(items.size());
}

bool writePresetFile(const QString& path, const PresetItem& item) {
  return writePresetFile(path, QList<const PresetItem*>{&item});
}

bool writePresetFile(const QString& path, const QList<const PresetItem*>& items) {
  QSaveFile file(path);
  // QSaveFile writes to a temporary file, and the file at `path` changes only when commit()
  // succeeds.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
    errorLine(QStringLiteral("Error: Cannot write file %1: %2").arg(path, file.errorString()));
    return false;
  }
  QXmlStreamWriter xml(&file);
  xml.setAutoFormatting(true);
  xml.writeStartDocument();
  xml.writeStartElement(QStringLiteral("root"));
  xml.writeStartElement(QStringLiteral("VemorLabs"));
  xml.writeStartElement(QStringLiteral("VemorAculon"));
  // "1.0.0" passes the reader's first-digit version check.
  xml.writeAttribute(QStringLiteral("Version"), QStringLiteral("%1.%2.%3").arg(1).arg(0).arg(0));
  for (const PresetItem* preset : items) {
    const PresetItem& item = *preset;
    // The element name is sanitized, but the NAME attribute keeps the name as typed, and the
    // reader takes the name from NAME.
    xml.writeStartElement(vlPresetElementName(item.name));
    xml.writeAttribute(QStringLiteral("NAME"), item.name);
    xml.writeAttribute(QStringLiteral("AUTHOR"), item.author);
    xml.writeAttribute(QStringLiteral("AuthorID"), item.authorId);
    xml.writeAttribute(QStringLiteral("WEBURL"), item.webUrl);
    xml.writeAttribute(QStringLiteral("DESCRIPTION"), item.description);
    xml.writeAttribute(QStringLiteral("SEQNUM"), QString::number(item.seqNum));
    // Whatever the item was, the file it is written to is the user's.
    xml.writeAttribute(QStringLiteral("Mod"), QStringLiteral("1"));
    xml.writeAttribute(QStringLiteral("THUMBURL"), QString());
    xml.writeAttribute(QStringLiteral("CreationDate"), item.creationDate);
    xml.writeAttribute(QStringLiteral("GoodFor"), item.goodFor);
    xml.writeAttribute(QStringLiteral("AlsoGoodFor"), item.alsoGoodFor);
    xml.writeAttribute(QStringLiteral("MyRating"), QString::number(item.myRating));
    xml.writeAttribute(QStringLiteral("SharedRating"), QString::number(item.sharedRating));
    xml.writeAttribute(QStringLiteral("CATEGORY"), item.category);
    const piParam& p = item.params;
    // Values keep six significant digits: 12.3456789 is written as "12345.7" and reads back as
    // 12.3457.
    const auto value = [](double v) { return QString::number(v * 1000.0, 'g', 6); };
    xml.writeEmptyElement(QStringLiteral("Parameters"));
    xml.writeAttribute(QStringLiteral("Blur_Type"), QString::number(p.DBT * 1000));
    xml.writeAttribute(QStringLiteral("Blur_Radius"), value(p.DRD));
    xml.writeAttribute(QStringLiteral("Motion_Angle"), value(p.DDR));
    xml.writeAttribute(QStringLiteral("Supress_Artifacts"), value(p.DLM));
    xml.writeAttribute(QStringLiteral("Sharpen"), value(p.PSP));
    xml.writeAttribute(QStringLiteral("Sharpen_Radius"), value(p.PRD));
    xml.writeAttribute(QStringLiteral("Micro_Contrast"), value(p.PDT));
    xml.writeEndElement();  // the preset
  }
  xml.writeEndElement();  // the product element
  // Closes the elements still open, the two wrappers around the product element.
  xml.writeEndDocument();
  if (xml.hasError() || !file.commit()) {
    errorLine(QStringLiteral("Error: Cannot write file %1: %2").arg(path, file.errorString()));
    return false;
  }
  return true;
}
