/*
 * Exercises the preset file reader and writer against files built in a temporary folder.
 * readPresetFile appends one PresetItem per preset under the named product element to a
 * QListWidget and returns how many it added, reporting failures on standard error or through a
 * message box. writePresetFile writes one item and returns false on failure. Builder helpers
 * assemble files from a header, a product element with an optional Version attribute, and preset
 * elements. StderrCapture collects the reader's messages, and init installs a hook that counts
 * message boxes instead of showing them.
 */
#include <unistd.h>

#include <QListWidget>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <cstdio>

#include "dialogseam.h"
#include "paramsanitizer.h"
#include "presetitem.h"

namespace {

// Collects what is written to standard error (file descriptor 2) while it
// lives.
class StderrCapture {
 public:
  // Flushing first keeps earlier buffered text out of the capture. Descriptor 2 is then saved with
  // dup and pointed at an unnamed temporary file, so anything written to it is collected.
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(2);
    file_ = std::tmpfile();
    dup2(fileno(file_), 2);
  }
  // Restoring in the destructor puts stderr back even when a failed check returns from the test
  // early.
  ~StderrCapture() { text(); }
  // The first call flushes, restores descriptor 2, closes the saved copy and reads the temporary
  // file from its start in 4096-byte chunks. Setting saved_ to -1 makes later calls return the
  // cached text.
  QString text() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
      std::rewind(file_);
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_ += QString::fromLocal8Bit(buf, int(n));
      std::fclose(file_);
    }
    return text_;
  }

 private:
  int saved_ = -1;
  FILE* file_ = nullptr;
  QString text_;
};

// Builds one preset: the element argument is the tag, NAME is the preset's name, and a
// self-closing Parameters child takes the given attribute text. SEQNUM 4 and Mod 0 read back as
// seqNum 4 and a non-user preset in threePresetsInOrder.
QByteArray presetElement(const QByteArray& element, const QByteArray& name, const QByteArray& parameters) {
  return "  <" + element + " NAME=\"" + name +
         "\" AUTHOR=\"a\" Mod=\"0\" SEQNUM=\"4\" GoodFor=\"People and Animals\">\n" + "   <Parameters " +
         parameters + "/>\n  </" + element + ">\n";
}

// The version argument is attribute text with its leading blank, or empty for a product element
// without Version.
QByteArray presetFile(const QByteArray& version, const QByteArray& presets) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><VemorLabs><VemorAculon" + version + ">\n" +
         presets + "</VemorAculon></VemorLabs></root>\n";
}

// Stored values are 1000 times the parameter, so these read back as blur type 1, radius 2.0 and
// sharpen radius 0.8.
const QByteArray kGoodParameters =
    "Blur_Type=\"1000\" Blur_Radius=\"2000\" Motion_Angle=\"0\" Supress_Artifacts=\"300\" Sharpen=\"100\" "
    "Sharpen_Radius=\"800\" Micro_Contrast=\"0\"";

// A piParam within every slider's limits, as the engine may receive it.
bool withinLimits(const piParam& p) {
  // Sanitizing a copy must keep it and change no byte, so any clamp or refusal the sanitizer would
  // make counts as outside the limits.
  piParam q = p;
  return vlSanitizeParams(q) && std::memcmp(&p, &q, sizeof p) == 0;
}

}  // namespace

class PresetFileTest : public QObject {
  Q_OBJECT
 private:
  // One folder serves every test of the run, and file names are reused, so each file is
  // overwritten.
  QTemporaryDir dir_;
  int boxes_ = 0;

  QString write(const QString& name, const QByteArray& data) {
    const QString path = dir_.filePath(name);
    QFile f(path);
    // qFatal ends the whole run, since no check means anything without the file.
    if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
    f.write(data);
    return path;
  }

 private slots:
  void init() {
    boxes_ = 0;
    // Answering Ok at once keeps modal boxes from blocking the run, and boxes_ counts them for the
    // versions rows.
    vlSetMessageBoxHook([this](QMessageBox&) {
      ++boxes_;
      return int(QMessageBox::Ok);
    });
  }

  // Every value is written times 1000 with six significant digits and read
  // back divided by 1000; the blur type is written as an integer.
  void valueRoundTrip_data() {
    QTest::addColumn<QString>("attribute");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("written");
    QTest::addColumn<double>("readBack");
    QTest::newRow("type 2") << "Blur_Type" << 2.0 << "2000" << 2.0;
    QTest::newRow("radius 2.35") << "Blur_Radius" << 2.35 << "2350" << 2.35;
    QTest::newRow("sharp radius 0.8") << "Sharpen_Radius" << 0.8 << "800" << 0.8;
    QTest::newRow("angle 180") << "Motion_Angle" << 180.0 << "180000" << 180.0;
    QTest::newRow("artifacts 0.2") << "Supress_Artifacts" << 0.2 << "200" << 0.2;
    // 0.1234567 times 1000 is 123.4567, which six significant digits write as 123.457, so 0.123457
    // is what reads back.
    QTest::newRow("six digits") << "Sharpen" << 0.1234567 << "123.457" << 0.123457;
    QTest::newRow("micro contrast 1") << "Micro_Contrast" << 1.0 << "1000" << 1.0;
  }
  void valueRoundTrip() {
    QFETCH(QString, attribute);
    QFETCH(double, value);
    QFETCH(QString, written);
    QFETCH(double, readBack);
    PresetItem item;
    item.name = QStringLiteral("Round Trip");
    piParam& p = item.params;
    // Only the named field is set; the rest keep the values PresetItem starts with.
    if (attribute == "Blur_Type") p.DBT = int(value);
    if (attribute == "Blur_Radius") p.DRD = value;
    if (attribute == "Motion_Angle") p.DDR = value;
    if (attribute == "Supress_Artifacts") p.DLM = value;
    if (attribute == "Sharpen") p.PSP = value;
    if (attribute == "Sharpen_Radius") p.PRD = value;
    if (attribute == "Micro_Contrast") p.PDT = value;
    const QString path = dir_.filePath("roundtrip.vpp");
    QVERIFY(writePresetFile(path, item));

    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&f);
    QString text;
    // Walks every token to the end of the file, keeping the raw text of the named attribute from
    // the Parameters element.
    while (xml.readNextStartElement() || !xml.atEnd()) {
      if (xml.isStartElement() && xml.name() == QLatin1String("Parameters"))
        text = xml.attributes().value(attribute).toString();
      if (xml.atEnd()) break;
    }
    QCOMPARE(text, written);

    QListWidget list;
    QCOMPARE(readPresetFile(&list, "VemorAculon", path), 1);
    const piParam& r = static_cast<PresetItem*>(list.item(0))->params;
    // The blur type is an int and widens to double for the shared comparison.
    const double got = attribute == "Blur_Type"           ? r.DBT
                       : attribute == "Blur_Radius"       ? r.DRD
                       : attribute == "Motion_Angle"      ? r.DDR
                       : attribute == "Supress_Artifacts" ? r.DLM
                       : attribute == "Sharpen"           ? r.PSP
                       : attribute == "Sharpen_Radius"    ? r.PRD
                                                          : r.PDT;
    // Six significant digits survive: compare at that precision.
    QVERIFY2(std::fabs(got - readBack) <= 1e-9 * std::max(1.0, std::fabs(readBack)),
             qPrintable(QString::number(got, 'g', 17)));
  }

  void blurTypeTruncates_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<int>("type");
    // The stored value over 1000 is truncated: 2999 gives type 2 and 999 gives type 0. Without the
    // attribute the type stays 0.
    QTest::newRow("2999") << QByteArray("2999") << 2;
    QTest::newRow("3000") << QByteArray("3000") << 3;
    QTest::newRow("999") << QByteArray("999") << 0;
    QTest::newRow("missing") << QByteArray() << 0;
  }
  void blurTypeTruncates() {
    QFETCH(QByteArray, stored);
    QFETCH(int, type);
    const QByteArray attr = stored.isNull() ? QByteArray() : "Blur_Type=\"" + stored + "\" ";
    const QString path =
        write("type.vpp",
              presetFile(" Version=\"1.0.0\"", presetElement("T", "T", attr + "Sharpen_Radius=\"800\"")));
    QListWidget list;
    QCOMPARE(readPresetFile(&list, "VemorAculon", path), 1);
    QCOMPARE(static_cast<PresetItem*>(list.item(0))->params.DBT, type);
  }

  // Layout, indentation and attribute order against a file kept in the
  // repository; Mod is "1" and THUMBURL empty whatever the item holds.
  void goldenFile() {
    PresetItem item;
    item.name = QStringLiteral("Soft Portrait");
    item.author = QStringLiteral("Ann Example");
    item.authorId = QStringLiteral("id-7");
    item.webUrl = QStringLiteral("https://example.org/ann");
    item.description = QStringLiteral("Gentle \"deblur\" <for> faces & skin");
    item.seqNum = 3;
    item.userPreset = false;
    item.thumbUrl = QStringLiteral("https://example.org/thumb.png");
    item.creationDate = QStringLiteral("2026-12-14");
    item.goodFor = QStringLiteral("People and Animals");
    item.alsoGoodFor = QStringLiteral("Flowers and Plants, Black and White");
    item.myRating = 1;
    item.sharedRating = 1;
    item.category = QStringLiteral("MyVemor");
    item.params = {2, {}, 2.35, 180.0, 0.2, 0.0, 0.8, 0.0};
    const QString path = dir_.filePath("golden.vpp");
    QVERIFY(writePresetFile(path, item));
    QFile out(path), golden(QStringLiteral(VL_TEST_DATA_DIR "/presets/soft_portrait_golden.vpp"));
    QVERIFY(out.open(QIODevice::ReadOnly));
    QVERIFY(golden.open(QIODevice::ReadOnly));
    // The output must match the kept file exactly once both are decoded as UTF-8, so any change to
    // the writer's layout also needs the golden file changed.
    QCOMPARE(QString::fromUtf8(out.readAll()), QString::fromUtf8(golden.readAll()));

    QListWidget list;
    QCOMPARE(readPresetFile(&list, "VemorAculon", path), 1);
    auto* back = static_cast<PresetItem*>(list.item(0));
    QCOMPARE(back->name, item.name);
    QCOMPARE(back->text(), item.name);
    // Quotes, angle brackets and the ampersand in the description survive the write and the read.
    QCOMPARE(back->description, item.description);
    // Read back, the item is a user preset although userPreset was false, and its file path is the
    // path read.
    QVERIFY(back->userPreset);
    QVERIFY(back->thumbUrl.isEmpty());
    QVERIFY(back->alsoGoodFor.isEmpty());
    QCOMPARE(back->seqNum, 3);
    QCOMPARE(back->goodFor, item.goodFor);
    QCOMPARE(back->filePath, path);
    QCOMPARE(back->type(), 32);
  }

  // Element names keep to [A-Za-z_][A-Za-z0-9_]*, so any name gives a file
  // that reads back with its real name.
  void elementNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("element");
    QTest::newRow("one blank") << "Soft Portrait"
                               << "Soft_Portrait";
    QTest::newRow("two blanks") << "A  b"
                                << "A__b";
    QTest::newRow("digit and markup") << "1 <x>"
                                      << "_1__x_";
    QTest::newRow("empty") << ""
                           << "_";
    QTest::newRow("non-ASCII") << QString::fromUtf8("Fl\u00f6te/..") << "Fl_te___";
  }
  void elementNames() {
    QFETCH(QString, name);
    QFETCH(QString, element);
    // Each character outside the rule becomes _, and _ is prefixed when the name starts with a
    // digit or is empty. So "1 <x>" gives _1__x_, and each non-ASCII QChar counts once.
    QCOMPARE(vlPresetElementName(name), element);
    PresetItem item;
    item.name = name;
    const QString path = dir_.filePath("names.vpp");
    QVERIFY(writePresetFile(path, item));
    QListWidget list;
    QCOMPARE(readPresetFile(&list, "VemorAculon", path), 1);
    // The real name comes back from the NAME attribute, not from the element name.
    QCOMPARE(static_cast<PresetItem*>(list.item(0))->name, name);
  }

  void versions_data() {
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<int>("items");
    QTest::newRow("1.0.0") << QByteArray(" Version=\"1.0.0\"") << 1;
    QTest::newRow("2.5") << QByteArray(" Version=\"2.5\"") << 1;
    // Rows accept 1.0.0 and 2.5 but refuse 0.9, .1 and a missing Version. A refused file adds no
    // item and raises exactly one message box.
    QTest::newRow("0.9") << QByteArray(" Version=\"0.9\"") << 0;
    QTest::newRow(".1") << QByteArray(" Version=\".1\"") << 0;
    QTest::newRow("missing") << QByteArray() << 0;
  }
  void versions() {
    QFETCH(QByteArray, version);
    QFETCH(int, items);
    const QString path = write("version.vpp", presetFile(version, presetElement("P", "P", kGoodParameters)));
    QListWidget list;
    QCOMPARE(readPresetFile(&list, "VemorAculon", path), items);
    QCOMPARE(list.count(), items);
    QCOMPARE(boxes_, items ? 0 : 1);
  }

  void threePresetsInOrder() {
    const QString path = write(
        "three.vpp", presetFile(" Version=\"1.0.0\"", presetElement("A", "First", kGoodParameters) +
                                                          presetElement("B", "Second", kGoodParameters) +
                                                          presetElement("C", "Third", kGoodParameters)));
    QListWidget list;
    // The first call adds nothing, so the three items at indices 0 to 2 come from the second call.
    QCOMPARE(readPresetFile(&list, "VemorAculonPro", path), 0);  // no product element of that name
    QCOMPARE(readPresetFile(&list, "VemorAcu", path), 3);        // a prefix of the element's name
    const QStringList names = {"First", "Second", "Third"};
    // Items keep the file's order, and each records the file it came from.
    for (int i = 0; i < 3; ++i) {
      auto* item = static_cast<PresetItem*>(list.item(i));
      QCOMPARE(item->name, names[i]);
      QCOMPARE(item->filePath, path);
      QCOMPARE(item->params.DBT, 1);
      QCOMPARE(item->params.DRD, 2.0);
      QCOMPARE(item->seqNum, 4);
      QVERIFY(!item->userPreset);
    }
  }

  // A Parameters element after another child is a preset of its own; a
  // preset without Parameters keeps the default values.
  void parametersPlacement() {
    const QByteArray body =
        "<A NAME=\"Late\"><Note/><Parameters Blur_Type=\"2000\" Sharpen_Radius=\"900\"/></A>\n"
        "<B NAME=\"Bare\"/>\n";
    const QString path = write("placement.vpp", presetFile(" Version=\"1.0.0\"", body));
    QListWidget list;
    // Three items result: Late, a nameless one made from the late Parameters element, and Bare.
    QCOMPARE(readPresetFile(&list, "VemorAculon", path), 3);
    auto* late = static_cast<PresetItem*>(list.item(0));
    auto* own = static_cast<PresetItem*>(list.item(1));
    auto* bare = static_cast<PresetItem*>(list.item(2));
    QCOMPARE(late->name, QStringLiteral("Late"));
    // Late's Parameters is not its first child, so Late keeps blur type 0 instead of reading 2000.
    QCOMPARE(late->params.DBT, 0);
    QVERIFY(own->name.isEmpty());
    QCOMPARE(bare->name, QStringLiteral("Bare"));
    QCOMPARE(bare->params.PRD, 0.8);
  }

  void brokenAfterFirstPreset() {
    const QByteArray data = presetFile(" Version=\"1.0.0\"", presetElement("A", "First", kGoodParameters) +
                                                                 "  <B NAME=\"Second\" <broken\n");
    const QString path = write("broken.vpp", data);
    QListWidget list;
    StderrCapture err;
    // The preset parsed before the broken markup stays in the list; the message names the file and
    // then the parser's error.
    QCOMPARE(readPresetFile(&list, "VemorAculon", path), 1);
    QCOMPARE(list.count(), 1);
    QVERIFY2(err.text().startsWith("Error: Failed to parse file " + path + ": "), qPrintable(err.text()));
  }

  void missingFile() {
    QListWidget list;
    StderrCapture err;
    QCOMPARE(readPresetFile(&list, "VemorAculon", dir_.filePath("none.vpp")), 0);
    QVERIFY2(err.text().startsWith("Error: Cannot read file " + dir_.filePath("none.vpp") + ": "),
             qPrintable(err.text()));
  }

  void writeFailure() {
    PresetItem item;
    StderrCapture err;
    const QString path = dir_.filePath("no/such/folder/x.vpp");
    // Missing parent folders are not created, so the write fails and reports on stderr.
    QVERIFY(!writePresetFile(path, item));
    QVERIFY2(err.text().startsWith("Error: Cannot write file " + path + ": "), qPrintable(err.text()));
  }

  // Outside files: whatever they hold, only values within the sliders'
  // limits come out, and oversized or expanding files are refused quickly.
  void hostileFiles_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("items");
    QTest::addColumn<QString>("message");
    const QByteArray v = " Version=\"1.0.0\"";
    const QByteArray good = presetElement("Good", "Good", kGoodParameters);
    // A preset with a non-finite value is skipped with a message naming it, while the good preset
    // after it is kept.
    QTest::newRow("NaN radius") << presetFile(
                                       v, presetElement("N", "N", "Blur_Type=\"1000\" Blur_Radius=\"nan\"") +
                                              good)
                                << 1 << "Error: Skipped preset \"N\"";
    QTest::newRow("infinite sharpness") << presetFile(v, presetElement("I", "I", "Sharpen=\"inf\"") + good)
                                        << 1 << "Error: Skipped preset \"I\"";
    // 1e9 / 1000 is radius 1e6, clamped to 6, and -5 / 1000 is sharpen radius -0.005, raised to
    // 0.6. Clamping prints nothing.
    QTest::newRow("radius 1e6 clamped")
        << presetFile(v,
                      presetElement("R", "R", "Blur_Type=\"1000\" Blur_Radius=\"1e9\" Sharpen_Radius=\"-5\""))
        << 1 << "";
    QTest::newRow("blur type 9") << presetFile(v, good + presetElement("T", "T", "Blur_Type=\"9000\"")) << 1
                                 << "Error: Skipped preset \"T\"";
    QTest::newRow("negative blur type") << presetFile(v, presetElement("T", "T", "Blur_Type=\"-1000\"")) << 0
                                        << "Error: Skipped preset \"T\"";
    // Two MiB of trailing blanks push a valid file past the 1 MiB limit, so even its good preset
    // is refused.
    QByteArray big = presetFile(v, good);
    big.append(QByteArray(2 * 1024 * 1024, ' '));
    QTest::newRow("2 MiB") << big << 0 << "the file is larger than 1 MiB";
    QByteArray many;
    for (int i = 0; i < 1001; ++i) many += "<P" + QByteArray::number(i) + "/>";
    QTest::newRow("1001 presets") << presetFile(v, many) << 0 << "more than 1000 presets";
    // Nine entity levels, each ten references to the one below, would expand NAME to 10^9 copies
    // of lol. The reader must instead fail to parse, within the time bound in hostileFiles.
    QByteArray laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE root [\n<!ENTITY lol \"lol\">\n";
    laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n";
    for (int i = 2; i <= 9; ++i) {
      const QByteArray prev = "&lol" + QByteArray::number(i - 1) + ";";
      laughs += "<!ENTITY lol" + QByteArray::number(i) + " \"" + prev.repeated(10) + "\">\n";
    }
    laughs +=
        "]>\n<root><VemorLabs><VemorAculon Version=\"1.0.0\"><P NAME=\"&lol9;\"><Parameters/></P>"
        "</VemorAculon></VemorLabs></root>\n";
    QTest::newRow("billion laughs") << laughs << 0 << "Error: Failed to parse file";
    // An entity declared with a SYSTEM identifier must make the parse fail, leaving no item.
    QTest::newRow("external entity")
        << QByteArray(
               "<?xml version=\"1.0\"?>\n<!DOCTYPE root [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n"
               "<root><VemorAculon Version=\"1.0.0\"><P NAME=\"&x;\"/></VemorAculon></root>\n")
        << 0 << "Error: Failed to parse file";
    // The explicit size 9 keeps the leading NUL byte in the array.
    QTest::newRow("not XML") << QByteArray("\x00\x01garbage", 9) << 0 << "Error: Failed to parse file";
  }
  void hostileFiles() {
    QFETCH(QByteArray, data);
    QFETCH(int, items);
    QFETCH(QString, message);
    const QString path = write("hostile.vpp", data);
    QListWidget list;
    // The clock starts before the capture and the read, so the 5 second bound covers the whole
    // refusal.
    QElapsedTimer timer;
    timer.start();
    StderrCapture err;
    QCOMPARE(readPresetFile(&list, "VemorAculon", path), items);
    const QString text = err.text();
    QVERIFY(timer.elapsed() < 5000);
    QCOMPARE(list.count(), items);
    if (message.isEmpty())
      QVERIFY2(text.isEmpty(), qPrintable(text));
    else
      QVERIFY2(text.contains(message), qPrintable(text));
    for (int i = 0; i < list.count(); ++i) {
      const piParam& p = static_cast<PresetItem*>(list.item(i))->params;
      QVERIFY(withinLimits(p));
      // Besides passing the sanitizer unchanged, every kept item must have a radius of at most 6
      // and a sharpen radius of at least 0.6.
      QVERIFY(p.DRD <= 6.0 && p.PRD >= 0.6);
    }
  }
};

QTEST_MAIN(PresetFileTest)
#include "presetfile_test.moc"
