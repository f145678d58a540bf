#include "vlpresets.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>

#include "dialogseam.h"
#include "paramsanitizer.h"
#include "presetitem.h"
#include "savepresetdialog.h"
#include "tracelog.h"
#include "windowhooks.h"

namespace {

class FakeWindow : public VlWindowHooks {
 public:
  void setProgressText(const QString& text) override { progressTexts << text; }
  void showProgress(int done, int total) override { progress << qMakePair(done, total); }
  piParam currentParams() const override { return params; }
  void setParams(const piParam&) override {}
  void applyPreset(QListWidgetItem* item) override { applied << item; }
  void setSpaceSwitch(bool on) override { spaceSwitch << on; }

  piParam params = vlDefaultParams();
  QStringList progressTexts;
  QList<QPair<int, int>> progress;
  QList<QListWidgetItem*> applied;
  QList<bool> spaceSwitch;
};

// The image model's side: a 240 x 180 gradient as the crop; the "engine"
// inverts 8-bit samples, or copies 16-bit ones, and returns `result`.
class FakeSource : public VlThumbnailSource {
 public:
  int sourcePsType() const override { return psType; }
  QSize sourceSize() const override { return size; }
  QImage* thumbnailImage(int w, int h, int maxStep, int step) override {
    imageArgs = {w, h, maxStep, step};
    auto* img = new QImage(crop());
    return img;
  }
  int procThumbnail(const piParam& params, const unsigned char* src, unsigned char* dst, int width,
                    int height, int rowBytes, int step) override {
    calls << params;
    procArgs = {width, height, rowBytes, step};
    firstInput = QByteArray(reinterpret_cast<const char*>(src), rowBytes);
    for (int i = 0; i < rowBytes * height; ++i)
      dst[i] = psType == 3 ? src[i] : static_cast<unsigned char>(255 - src[i]);
    return result;
  }
  static QImage crop() {
    QImage img(240, 180, QImage::Format_ARGB32);
    for (int y = 0; y < 180; ++y)
      for (int x = 0; x < 240; ++x) img.setPixel(x, y, qRgb(x, y, (x + y) % 256));
    return img;
  }

  int psType = 1;
  QSize size{1000, 700};
  int result = 1;
  QList<piParam> calls;
  QList<int> imageArgs, procArgs;
  QByteArray firstInput;
};

bool withinLimits(const piParam& p) {
  piParam q = p;
  return vlSanitizeParams(q) && std::memcmp(&p, &q, sizeof p) == 0;
}

QByteArray presetXml(const QByteArray& name, const QByteArray& mod, const QByteArray& parameters) {
  QByteArray element = name;
  element.replace(' ', '_');
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><VemorLabs><VemorAculon Version=\"1.0.0\">\n<" +
         element + " NAME=\"" + name + "\" Mod=\"" + mod + "\" DESCRIPTION=\"About " + name +
         "\"><Parameters " + parameters + "/></" + element + ">\n</VemorAculon></VemorLabs></root>\n";
}

const QByteArray kParams =
    "Blur_Type=\"1000\" Blur_Radius=\"2000\" Supress_Artifacts=\"100\" Sharpen_Radius=\"800\"";

// A file of several user presets: each (name, radius in thousandths).
QByteArray presetsXml(const QList<QPair<QByteArray, int>>& presets) {
  QByteArray body;
  for (const auto& p : presets) {
    QByteArray element = p.first;
    element.replace(' ', '_');
    body += "<" + element + " NAME=\"" + p.first +
            "\" Mod=\"1\"><Parameters Blur_Type=\"1000\" Blur_Radius=\"" + QByteArray::number(p.second) +
            "\"/></" + element + ">\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><VemorLabs><VemorAculon Version=\"1.0.0\">\n" +
         body + "</VemorAculon></VemorLabs></root>\n";
}

void writeFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
  f.write(data);
}

// Changes the user's "Mine.vpp" in `folder` (which holds "Mine", radius 2)
// on disk, as another editor or the user by hand would: "nothing",
// "texts" (its description), "values" (radius 5), "added" or "added first"
// (a second preset "Keep" after or before it), "replaced" (by `other`
// alone), "deleted", "unreadable" (over the size a preset file may have,
// which root cannot read either), "garbage" or "renamed". False for a
// change it does not know or cannot make.
bool changeMineOnDisk(const QString& folder, const QString& change, const QByteArray& other) {
  const QString file = folder + "/Mine.vpp";
  if (change == "nothing") return true;
  if (change == "texts") {
    QByteArray edited = presetsXml({{"Mine", 2000}});
    edited.replace("Mod=\"1\"", "Mod=\"1\" DESCRIPTION=\"Edited by hand\"");
    writeFile(file, edited);
  } else if (change == "added") {
    writeFile(file, presetsXml({{"Mine", 2000}, {"Keep", 5000}}));
  } else if (change == "added first") {
    writeFile(file, presetsXml({{"Keep", 5000}, {"Mine", 2000}}));
  } else if (change == "values") {
    writeFile(file, presetsXml({{"Mine", 5000}}));
  } else if (change == "replaced") {
    writeFile(file, presetsXml({{other, 5000}}));
  } else if (change == "deleted") {
    return QFile::remove(file);
  } else if (change == "unreadable") {
    writeFile(file, presetsXml({{"Mine", 2000}}) + QByteArray(kVlPresetFileMaxBytes, ' '));
  } else if (change == "garbage") {
    writeFile(file, "\x01\x02 not a preset file");
  } else if (change == "renamed") {
    return QFile::rename(file, folder + "/Moved.vpp");
  } else {
    return false;
  }
  return true;
}

// Calls `act` with the application's modal widget once it is a T, polling
// on a timer of its own (so that it also fires inside another modal loop).
// After 20 s without one it closes whatever modal widget is open and gives
// up, so that a test never waits on a dialog nobody answers. The timer goes
// with `owner` at the latest.
template <typename T>
void whenShown(QObject* owner, std::function<void(T*)> act) {
  auto* timer = new QTimer(owner);
  auto deadline = std::make_shared<QDeadlineTimer>(20000);
  QObject::connect(timer, &QTimer::timeout, [timer, act, deadline] {
    T* widget = qobject_cast<T*>(QApplication::activeModalWidget());
    if (!widget && !deadline->hasExpired()) return;
    timer->stop();
    timer->deleteLater();
    if (widget)
      act(widget);
    else if (QWidget* other = QApplication::activeModalWidget())
      other->close();
  });
  timer->start(20);
}

PresetItem* itemAt(const VlPresets& panel, int row) {
  return static_cast<PresetItem*>(panel.list()->item(row));
}

}  // namespace

class VlPresetsTest : public QObject {
  Q_OBJECT
 private:
  QTemporaryDir tmp_;
  QString predefined_;
  FakeWindow window_;
  FakeSource source_;
  std::deque<QString> names_;  // the save dialog's answers; a null string cancels
  std::deque<int> answers_;    // the message boxes' answers (Ok when empty)
  QStringList boxes_;
  int dialogs_ = 0;
  QString openAnswer_, saveAnswer_;
  int fileDialogs_ = 0;

  // A panel over the predefined folder (two presets, Mod "0") and the empty
  // user folder.
  std::unique_ptr<VlPresets> makePanel() {
    auto panel = std::make_unique<VlPresets>(nullptr, &window_, &source_);
    panel->loadPresets(predefined_, QStringLiteral("VemorAculon"));
    return panel;
  }

  // The user's preset "Mine" (radius 2) alone in Mine.vpp of the user's
  // folder, and a new panel with it chosen by a click.
  std::unique_ptr<VlPresets> panelWithMineChosen() {
    const QString folder = VlPresets::defaultUserFolder();
    QDir().mkpath(folder);
    writeFile(folder + "/Mine.vpp", presetsXml({{"Mine", 2000}}));
    auto panel = makePanel();
    clickRow(*panel, row(*panel, "Mine"));
    return panel;
  }
  int row(const VlPresets& panel, const QString& name, bool visible = true) {
    for (int i = 0; i < panel.list()->count(); ++i)
      if (itemAt(panel, i)->name == name && panel.list()->isRowHidden(i) != visible) return i;
    return -1;
  }
  // Message boxes: their texts into boxes_, answered from answers_.
  void installBoxHook() {
    vlSetMessageBoxHook([this](QMessageBox& box) {
      boxes_ << box.text();
      const int answer = answers_.empty() ? int(QMessageBox::Ok) : answers_.front();
      if (!answers_.empty()) answers_.pop_front();
      return answer;
    });
  }
  // File dialogs: counted and answered from openAnswer_ and saveAnswer_.
  void installFileDialogHook() {
    vlSetFileDialogHook([this](const QString& kind, const QString&, const QString&, const QString&) {
      ++fileDialogs_;
      return kind == "open" ? openAnswer_ : saveAnswer_;
    });
  }
  void clickRow(VlPresets& panel, int row) {
    QListWidget* list = panel.list();
    list->setCurrentRow(row);
    emit list->itemClicked(list->item(row));
  }

 private slots:
  void initTestCase() {
    vlTraceCreate();
    predefined_ = tmp_.filePath("install/Presets");
    QDir().mkpath(predefined_);
    writeFile(predefined_ + "/defocus.vpp", presetXml("Slight Defocus", "0", kParams));
    writeFile(predefined_ + "/shake.vpp",
              presetXml("Camera Shake", "0", "Blur_Type=\"2000\" Blur_Radius=\"3000\""));
    vlSetDialogHook([this](QDialog& dialog) {
      ++dialogs_;
      auto& save = dynamic_cast<VlSavePresetDialog&>(dialog);
      const QString name = names_.empty() ? QString() : names_.front();
      if (!names_.empty()) names_.pop_front();
      if (name.isNull()) return int(QDialog::Rejected);
      // Typed as a user would, through the validator.
      QTest::keyClicks(save.findChild<QLineEdit*>("presetNameEdit"), name);
      save.findChild<QLineEdit*>("createdByEdit")->setText("  Ann   Example ");
      save.okClicked();
      return save.result();
    });
    installBoxHook();
    installFileDialogHook();
  }

  void init() {
    QDir(VlPresets::defaultUserFolder()).removeRecursively();
    QSettings("VemorLabs", "vemoraculon").clear();
    window_ = FakeWindow();
    source_ = FakeSource();
    names_.clear();
    answers_.clear();
    boxes_.clear();
    dialogs_ = 0;
    fileDialogs_ = 0;
  }

  void loadsBothFolders() {
    QDir().mkpath(VlPresets::defaultUserFolder());
    writeFile(VlPresets::defaultUserFolder() + "/mine.vpp", presetXml("Mine", "1", kParams));
    auto panel = makePanel();
    QCOMPARE(panel->list()->count(), 3);
    QCOMPARE(panel->presetFolder(), predefined_);
    QCOMPARE(panel->userFolder(), VlPresets::defaultUserFolder());
    QStringList files = panel->presetFiles();
    files.sort();
    QCOMPARE(files, (QStringList{"defocus.vpp", "mine.vpp", "shake.vpp"}));
    QCOMPARE(itemAt(*panel, 2)->name, QStringLiteral("Mine"));  // the user's come after the predefined
    QVERIFY(itemAt(*panel, 2)->userPreset);
    QVERIFY(!itemAt(*panel, 0)->userPreset);
  }

  // Save flows: names answered by the dialog one after the other, the
  // answer to the overwrite question, and what must come out.
  void saveFlows_data() {
    QTest::addColumn<bool>("earlier");       // "Mine" saved before, with radius 1
    QTest::addColumn<QStringList>("names");  // null: Cancel
    QTest::addColumn<int>("answer");         // to the overwrite question
    QTest::addColumn<QStringList>("boxStarts");
    QTest::addColumn<QString>("file");  // expected file, empty: none
    QTest::addColumn<double>("fileRadius");
    QTest::addColumn<int>("hiddenRows");
    const QString null;
    QTest::newRow("new preset") << false << QStringList{"Soft Portrait"} << 0 << QStringList{}
                                << "Soft_Portrait.vpp" << 2.5 << 0;
    QTest::newRow("blank name reopens")
        << false << QStringList{"   ", "Fine"} << 0 << QStringList{"<p>The preset name is empty."}
        << "Fine.vpp" << 2.5 << 0;
    QTest::newRow("predefined name reopens")
        << false << QStringList{"Slight Defocus", "Mine"} << 0
        << QStringList{"<p>The preset name you entered is a predefined preset."} << "Mine.vpp" << 2.5 << 0;
    QTest::newRow("overwrite yes") << true << QStringList{"Mine"} << int(QMessageBox::Yes)
                                   << QStringList{"<p>The preset name already exists."} << "Mine.vpp" << 2.5
                                   << 1;
    QTest::newRow("overwrite no") << true << QStringList{"Mine"} << int(QMessageBox::No)
                                  << QStringList{"<p>The preset name already exists."} << "Mine.vpp" << 1.0
                                  << 0;
    QTest::newRow("cancel") << false << QStringList{null} << 0 << QStringList{} << "" << 0.0 << 0;
  }
  void saveFlows() {
    QFETCH(bool, earlier);
    QFETCH(QStringList, names);
    QFETCH(int, answer);
    QFETCH(QStringList, boxStarts);
    QFETCH(QString, file);
    QFETCH(double, fileRadius);
    QFETCH(int, hiddenRows);
    auto panel = makePanel();
    if (earlier) {
      window_.params.DRD = 1.0;
      names_ = {"Mine"};
      panel->doSavePreset();
    }
    const int before = panel->list()->count();
    window_.params = {1, {}, 2.5, 0.0, 0.3, 0.2, 1.0, 0.1};
    for (const QString& n : names) names_.push_back(n);
    answers_ = {answer};
    dialogs_ = 0;
    boxes_.clear();
    window_.spaceSwitch.clear();
    panel->doSavePreset();

    QCOMPARE(dialogs_, names.size());
    QCOMPARE(boxes_.size(), boxStarts.size());
    for (int i = 0; i < boxStarts.size(); ++i)
      QVERIFY2(boxes_[i].startsWith(boxStarts[i]), qPrintable(boxes_[i]));
    // The Space switch is off exactly while each dialog is open.
    QCOMPARE(window_.spaceSwitch.size(), 2 * names.size());
    for (int i = 0; i < window_.spaceSwitch.size(); ++i) QCOMPARE(window_.spaceSwitch[i], i % 2 == 1);

    const QStringList files = QDir(VlPresets::defaultUserFolder()).entryList({"*.vpp"}, QDir::Files);
    if (file.isEmpty()) {
      QVERIFY(files.isEmpty());
      QCOMPARE(panel->list()->count(), before);
      return;
    }
    QCOMPARE(files, QStringList{file});
    QListWidget readBack;
    QCOMPARE(readPresetFile(&readBack, "VemorAculon", VlPresets::defaultUserFolder() + "/" + file), 1);
    QCOMPARE(static_cast<PresetItem*>(readBack.item(0))->params.DRD, fileRadius);
    int hidden = 0;
    for (int i = 0; i < panel->list()->count(); ++i) hidden += panel->list()->isRowHidden(i);
    QCOMPARE(hidden, hiddenRows);
    if (fileRadius == 2.5) {
      const int r = row(*panel, static_cast<PresetItem*>(readBack.item(0))->name);
      QVERIFY(r >= 0);
      PresetItem* item = itemAt(*panel, r);
      QVERIFY(item->userPreset);
      QCOMPARE(item->author, QStringLiteral("Ann Example"));
      QCOMPARE(item->category, QStringLiteral("MyVemor"));
      QCOMPARE(item->myRating, 1);
      QCOMPARE(item->creationDate, QDate::currentDate().toString(Qt::ISODate));
      QCOMPARE(item->filePath, VlPresets::defaultUserFolder() + "/" + file);
      QCOMPARE(std::memcmp(&item->params, &window_.params, sizeof(piParam)), 0);
      // The new item takes the old one's place; the old one stays, hidden,
      // right after it.
      if (hiddenRows) QCOMPARE(row(*panel, item->name, false), r + 1);
    }
  }

  void importFlows_data() {
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("items");
    QTest::addColumn<QString>("box");
    QTest::newRow("new file") << "portrait.vpp" << presetXml("Imported", "1", kParams) << 1 << "";
    QTest::newRow("name found at start")
        << "shake.vpp" << presetXml("Other", "1", kParams) << 0 << "<p>The preset file already exists.";
    QTest::newRow("version refused") << "old.vpp"
                                     << QByteArray(
                                            "<root><VemorAculon Version=\"0.9\"><P NAME=\"P\"/></VemorAculon>"
                                            "</root>")
                                     << 0 << "<p>Cannot import preset.";
    // A file that is not read whole is not imported; the box names it and
    // says why.
    QTest::newRow("no presets") << "empty.vpp" << QByteArray("<root/>") << 0
                                << "Cannot import the preset file " + QDir::toNativeSeparators(
                                       tmp_.filePath("outside/empty.vpp")) + ":\nit holds no VemorAculon presets";
    QTest::newRow("malformed") << "cut.vpp"
                               << QByteArray("<root><VemorAculon Version=\"1.0.0\"><P NAME=\"P\"><Parameters "
                                             "Blur_Type=\"1000\"/></P><Q NAME=")
                               << 0
                               << "Cannot import the preset file " +
                                      QDir::toNativeSeparators(tmp_.filePath("outside/cut.vpp")) + ":\nline 1, column ";
    QTest::newRow("hostile only") << "bad.vpp" << presetXml("Bad", "1", "Blur_Type=\"9000\"") << 0
                                  << "Cannot import the preset file " +
                                         QDir::toNativeSeparators(tmp_.filePath("outside/bad.vpp")) +
                                         ":\nthe values of the preset \"Bad\" cannot be made valid";
  }
  void importFlows() {
    QFETCH(QString, fileName);
    QFETCH(QByteArray, data);
    QFETCH(int, items);
    QFETCH(QString, box);
    auto panel = makePanel();
    const int before = panel->list()->count();
    QDir().mkpath(tmp_.filePath("outside"));
    openAnswer_ = tmp_.filePath("outside/" + fileName);
    writeFile(openAnswer_, data);
    panel->doImportPreset();
    QCOMPARE(panel->list()->count(), before + items);
    if (box.isEmpty())
      QVERIFY2(boxes_.isEmpty(), qPrintable(boxes_.join("|")));
    else
      QVERIFY2(boxes_.size() == 1 && boxes_[0].startsWith(box), qPrintable(boxes_.join("|")));
    const QString copy = VlPresets::defaultUserFolder() + "/" + fileName;
    QCOMPARE(QFileInfo::exists(copy), items > 0);
    if (!items) return;
    QFile f(copy);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), data);
    QCOMPARE(itemAt(*panel, before)->filePath, copy);
  }

  // The second import of the same file would overwrite the first copy (and
  // a file imported from the user folder is its own target): refused.
  void importTwice() {
    auto panel = makePanel();
    openAnswer_ = tmp_.filePath("twice.vpp");
    writeFile(openAnswer_, presetXml("Twice", "1", kParams));
    panel->doImportPreset();
    const int after = panel->list()->count();
    writeFile(openAnswer_, presetXml("Changed", "1", kParams));
    panel->doImportPreset();
    QCOMPARE(panel->list()->count(), after);
    QCOMPARE(boxes_, QStringList{"<p>The preset file already exists."});
    QListWidget readBack;
    QCOMPARE(readPresetFile(&readBack, "VemorAculon", VlPresets::defaultUserFolder() + "/twice.vpp"), 1);
    QCOMPARE(static_cast<PresetItem*>(readBack.item(0))->name, QStringLiteral("Twice"));

    openAnswer_ = VlPresets::defaultUserFolder() + "/twice.vpp";
    panel->doImportPreset();
    QCOMPARE(panel->list()->count(), after);
    QCOMPARE(boxes_.size(), 2);
    QCOMPARE(readPresetFile(&readBack, "VemorAculon", openAnswer_), 1);  // the source is intact

    openAnswer_.clear();  // a cancelled dialog does nothing
    panel->doImportPreset();
    QCOMPARE(panel->list()->count(), after);
  }

  // The user's presets as the next start lists them: "name radius" of every
  // preset of the user folder, sorted, and the folder's files.
  QStringList userPresetsAfterRestart(QStringList* files = nullptr) {
    VlPresets panel(nullptr, &window_, &source_);
    panel.loadPresets(predefined_, QStringLiteral("VemorAculon"));
    QStringList presets;
    for (int i = 0; i < panel.list()->count(); ++i)
      if (itemAt(panel, i)->filePath.startsWith(VlPresets::defaultUserFolder()))
        presets << QStringLiteral("%1 %2").arg(itemAt(panel, i)->name).arg(itemAt(panel, i)->params.DRD);
    presets.sort();
    if (files) {
      *files = QDir(VlPresets::defaultUserFolder()).entryList({"*.vpp"}, QDir::Files, QDir::Name);
    }
    return presets;
  }
  // What becomes of the user's preset `name` (in `file`) after editor B
  // listed it: "save": editor A saves over it with radius 3; "delete": A
  // deletes it; "delete here": B deletes it (chosen in B); "remove": its file
  // goes; "nothing".
  void changePreset(const QString& other, const QString& name, const QString& file, VlPresets& a,
                    VlPresets& b) {
    if (other == "save") {
      answers_ = {int(QMessageBox::Yes)};
      window_.params = vlDefaultParams();
      window_.params.DBT = 1;
      window_.params.DRD = 3.0;
      names_ = {name};
      a.doSavePreset();
    } else if (other == "delete") {
      clickRow(a, row(a, name));
      a.doDeletePreset();
    } else if (other == "delete here") {
      b.doDeletePreset();
    } else if (other == "remove") {
      QVERIFY(QFile::remove(file));
    }
  }
  // The names of the shown rows that are current or selected (highlighted):
  // one at most.
  static QStringList highlighted(const VlPresets& panel) {
    QStringList names;
    for (int i = 0; i < panel.list()->count(); ++i) {
      QListWidgetItem* item = panel.list()->item(i);
      if (!panel.list()->isRowHidden(i) && (item->isSelected() || panel.list()->currentItem() == item))
        names << itemAt(panel, i)->name;
    }
    return names;
  }
  // The names of the shown rows, sorted.
  static QStringList shownNames(const VlPresets& panel) {
    QStringList names;
    for (int i = 0; i < panel.list()->count(); ++i)
      if (!panel.list()->isRowHidden(i)) names << itemAt(panel, i)->name;
    names.sort();
    return names;
  }

  // Overwriting a preset writes it into the file that holds it (its other
  // presets kept), and a new preset never goes over another preset's file:
  // after a restart every name is there once, with the saved values.
  void saveIntoExistingFiles_data() {
    QTest::addColumn<QString>("file");         // in the user folder before the save
    QTest::addColumn<QByteArray>("contents");  // of that file
    QTest::addColumn<int>("answers");          // boxes answered Yes
    QTest::addColumn<QStringList>("presets");  // after a restart: "name radius"
    QTest::addColumn<QStringList>("files");
    QTest::newRow("overwrite in an imported file")
        << "bad_values.vpp" << presetsXml({{"Bad Values", 1000}}) << 1 << QStringList{"Bad Values 2.5"}
        << QStringList{"bad_values.vpp"};
    QTest::newRow("overwrite in a file of two")
        << "pair.vpp" << presetsXml({{"Other", 3000}, {"Bad Values", 1000}}) << 1
        << QStringList{"Bad Values 2.5", "Other 3"} << QStringList{"pair.vpp"};
    QTest::newRow("new name, its file taken")
        << "Bad_Values.vpp" << presetsXml({{"Other", 3000}}) << 0 << QStringList{"Bad Values 2.5", "Other 3"}
        << QStringList{"Bad_Values.vpp", "Bad_Values_2.vpp"};
  }
  void saveIntoExistingFiles() {
    QFETCH(QString, file);
    QFETCH(QByteArray, contents);
    QFETCH(int, answers);
    QDir().mkpath(VlPresets::defaultUserFolder());
    writeFile(VlPresets::defaultUserFolder() + "/" + file, contents);
    auto panel = makePanel();
    window_.params = {1, {}, 2.5, 0.0, 0.3, 0.2, 1.0, 0.1};
    names_ = {"Bad Values"};
    for (int i = 0; i < answers; ++i) answers_.push_back(int(QMessageBox::Yes));
    panel->doSavePreset();
    QCOMPARE(boxes_.size(), answers);
    const QStringList shown = shownNames(*panel);
    QCOMPARE(shown.size(), QSet<QString>(shown.begin(), shown.end()).size());
    QStringList files;
    QTEST(userPresetsAfterRestart(&files), "presets");
    QTEST(files, "files");
  }

  // Importing a preset whose name is listed already asks: replace the
  // user's preset, keep both (the new one renamed), or cancel. No two shown
  // presets ever share a name, now or after a restart, and deleting one of
  // them removes its own file only.
  void importOfAListedName_data() {
    QTest::addColumn<QByteArray>("imported");  // outside/new.vpp
    QTest::addColumn<int>("answer");           // to the question; 0: no question expected
    QTest::addColumn<QString>("question");     // the question's text
    QTest::addColumn<QStringList>("presets");  // after a restart: "name radius"
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("deleted");  // then deleted in the panel
    QTest::addColumn<QStringList>("filesAfterDelete");
    const QString mineExists = QStringLiteral("A preset named \"Mine\" exists already.");
    QTest::newRow("replace") << presetsXml({{"Mine", 2000}}) << int(QMessageBox::Yes) << mineExists
                             << QStringList{"Mine 2"} << QStringList{"new.vpp"} << "Mine" << QStringList{};
    QTest::newRow("keep both") << presetsXml({{"Mine", 2000}}) << int(QMessageBox::No) << mineExists
                               << QStringList{"Mine (2) 2", "Mine 1"} << QStringList{"mine.vpp", "new.vpp"}
                               << "Mine (2)" << QStringList{"mine.vpp"};
    QTest::newRow("keep both, the old one deleted")
        << presetsXml({{"Mine", 2000}}) << int(QMessageBox::No) << mineExists
        << QStringList{"Mine (2) 2", "Mine 1"} << QStringList{"mine.vpp", "new.vpp"} << "Mine"
        << QStringList{"new.vpp"};
    QTest::newRow("cancel") << presetsXml({{"Mine", 2000}}) << int(QMessageBox::Cancel) << mineExists
                            << QStringList{"Mine 1"} << QStringList{"mine.vpp"} << ""
                            << QStringList{"mine.vpp"};
    QTest::newRow("a predefined name is kept")
        << presetsXml({{"Slight Defocus", 2000}}) << int(QMessageBox::No)
        << "A preset named \"Slight Defocus\" exists already."
        << QStringList{"Mine 1", "Slight Defocus (2) 2"} << QStringList{"mine.vpp", "new.vpp"}
        << "Slight Defocus (2)" << QStringList{"mine.vpp"};
    QTest::newRow("one name twice in the file")
        << presetsXml({{"Twin", 2000}, {"Twin", 3000}}) << 0 << ""
        << QStringList{"Mine 1", "Twin (2) 3", "Twin 2"} << QStringList{"mine.vpp", "new.vpp"} << "Twin"
        << QStringList{"mine.vpp", "new.vpp"};
    QTest::newRow("replace one of two, the file's other kept")
        << presetsXml({{"Mine", 2000}, {"Fresh", 3000}}) << int(QMessageBox::Yes) << mineExists
        << QStringList{"Fresh 3", "Mine 2"} << QStringList{"new.vpp"} << "Fresh" << QStringList{"new.vpp"};
  }
  void importOfAListedName() {
    QFETCH(QByteArray, imported);
    QFETCH(int, answer);
    QFETCH(QString, deleted);
    QDir().mkpath(VlPresets::defaultUserFolder());
    writeFile(VlPresets::defaultUserFolder() + "/mine.vpp", presetsXml({{"Mine", 1000}}));
    auto panel = makePanel();
    QDir().mkpath(tmp_.filePath("outside"));
    openAnswer_ = tmp_.filePath("outside/new.vpp");
    writeFile(openAnswer_, imported);
    if (answer) answers_ = {answer};
    panel->doImportPreset();
    if (answer) {
      QCOMPARE(boxes_.size(), 1);
      QTEST(boxes_.first(), "question");
    } else {
      QVERIFY2(boxes_.isEmpty(), qPrintable(boxes_.join("|")));
    }
    const QStringList shown = shownNames(*panel);
    QCOMPARE(shown.size(), QSet<QString>(shown.begin(), shown.end()).size());
    QStringList files;
    QTEST(userPresetsAfterRestart(&files), "presets");
    QTEST(files, "files");

    if (deleted.isEmpty()) return;
    int r = -1;
    for (int i = 0; i < panel->list()->count(); ++i)
      if (!panel->list()->isRowHidden(i) && itemAt(*panel, i)->name == deleted) r = i;
    QVERIFY(r >= 0);
    clickRow(*panel, r);
    panel->doDeletePreset();
    QCOMPARE(boxes_.size(), answer ? 1 : 0);
    userPresetsAfterRestart(&files);
    QTEST(files, "filesAfterDelete");
  }

  // A name from an imported file is shown as it is written, never taken as
  // markup: the question reads <b>Mine</b>, not a bold Mine.
  void importQuestionShowsNamesAsText() {
    QDir().mkpath(VlPresets::defaultUserFolder());
    QByteArray file = presetsXml({{"P", 1000}});
    file.replace("NAME=\"P\"", "NAME=\"&lt;b&gt;Mine&lt;/b&gt;\"");
    writeFile(VlPresets::defaultUserFolder() + "/mine.vpp", file);
    auto panel = makePanel();
    QDir().mkpath(tmp_.filePath("outside"));
    openAnswer_ = tmp_.filePath("outside/markup.vpp");
    writeFile(openAnswer_, file);
    QStringList shown;
    vlSetMessageBoxHook([&shown](QMessageBox& box) {
      for (QLabel* label : box.findChildren<QLabel*>()) {
        if (label->text().isEmpty() || !label->pixmap().isNull()) continue;
        const bool rich = label->textFormat() == Qt::RichText ||
                          (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
        QTextDocument doc;
        if (rich)
          doc.setHtml(label->text());
        else
          doc.setPlainText(label->text());
        shown << doc.toPlainText();
      }
      return int(QMessageBox::Cancel);
    });
    panel->doImportPreset();
    installBoxHook();
    QCOMPARE(shown.size(), 2);
    QCOMPARE(shown[0], QStringLiteral("A preset named \"<b>Mine</b>\" exists already."));
    QVERIFY2(shown[1].endsWith(QStringLiteral("as \"<b>Mine</b> (2)\"?")), qPrintable(shown[1]));
  }

  // Deleting one preset of a file that holds several keeps the others in it;
  // the file goes with its last preset.
  void deleteFromAFileOfSeveral() {
    QDir().mkpath(VlPresets::defaultUserFolder());
    const QString pair = VlPresets::defaultUserFolder() + "/pair.vpp";
    writeFile(pair, presetsXml({{"First", 1000}, {"Second", 3000}}));
    auto panel = makePanel();
    clickRow(*panel, row(*panel, "First"));
    panel->doDeletePreset();
    QVERIFY(boxes_.isEmpty());
    QCOMPARE(userPresetsAfterRestart(), QStringList{"Second 3"});
    clickRow(*panel, row(*panel, "Second"));
    panel->doDeletePreset();
    QVERIFY(boxes_.isEmpty());
    QVERIFY(!QFileInfo::exists(pair));
    QCOMPARE(shownNames(*panel), (QStringList{"Camera Shake", "Slight Defocus"}));
  }

  // Two editors open at once, B acting on "Shared" after A listed its
  // presets, then A saving "Shared": A's check sees the folder as it is on
  // disk, so a preset of that name is never there twice.
  void twoEditorsSaveOneName_data() {
    QTest::addColumn<bool>("listedAtStart");  // "Shared" (radius 1) there before both started
    QTest::addColumn<QString>("other");       // what B does: "save" (radius 3) or "delete"
    QTest::addColumn<int>("answer");          // A's answer to the overwrite question
    QTest::addColumn<int>("questions");
    QTest::addColumn<QStringList>("presets");  // after a restart: "name radius"
    QTest::addColumn<QStringList>("files");
    QTest::newRow("B saved, A overwrites") << false << "save" << int(QMessageBox::Yes) << 1
                                           << QStringList{"Shared 2.5"} << QStringList{"Shared.vpp"};
    QTest::newRow("B saved, A keeps it") << false << "save" << int(QMessageBox::No) << 1
                                         << QStringList{"Shared 3"} << QStringList{"Shared.vpp"};
    QTest::newRow("B overwrote, A overwrites") << true << "save" << int(QMessageBox::Yes) << 1
                                               << QStringList{"Shared 2.5"} << QStringList{"Shared.vpp"};
    QTest::newRow("B deleted, A saves anew") << true << "delete" << 0 << 0 << QStringList{"Shared 2.5"}
                                             << QStringList{"Shared.vpp"};
  }
  void twoEditorsSaveOneName() {
    QFETCH(bool, listedAtStart);
    QFETCH(QString, other);
    QFETCH(int, answer);
    if (listedAtStart) {
      QDir().mkpath(VlPresets::defaultUserFolder());
      writeFile(VlPresets::defaultUserFolder() + "/Shared.vpp", presetsXml({{"Shared", 1000}}));
    }
    auto a = makePanel();
    auto b = makePanel();
    if (listedAtStart) clickRow(*a, row(*a, "Shared"));
    answers_ = {int(QMessageBox::Yes)};  // B overwrites a listed "Shared"
    if (other == "save") {
      window_.params.DRD = 3.0;
      names_ = {"Shared"};
      b->doSavePreset();
    } else {
      clickRow(*b, row(*b, "Shared"));
      b->doDeletePreset();
    }
    boxes_.clear();
    answers_ = {answer};
    window_.params = {1, {}, 2.5, 0.0, 0.3, 0.2, 1.0, 0.1};
    names_ = {"Shared"};
    a->doSavePreset();
    QTEST(int(boxes_.size()), "questions");
    for (const QString& box : boxes_) QVERIFY2(box.startsWith("<p>The preset name already exists."), qPrintable(box));
    // A lists the name once, with what the folder holds; a chosen "Shared"
    // that another editor overwrote stays chosen in its new form.
    QCOMPARE(shownNames(*a).count("Shared"), 1);
    if (listedAtStart && other == "save") {
      QVERIFY(a->list()->currentItem());
      QVERIFY(!a->list()->isRowHidden(a->list()->currentRow()));
    }
    QStringList files;
    QTEST(userPresetsAfterRestart(&files), "presets");
    QTEST(files, "files");
  }

  // Editor B lists "Shared" (radius 1.5); then editor A (or the user's file
  // manager) changes the folder, and "Shared" is chosen in B, by a click or
  // by the keys: B applies the preset as its file holds it now, or says that
  // it is gone and lists the folder as it is.
  void appliedAsItsFileIsNow_data() {
    QTest::addColumn<QString>("other");  // what happened after B listed "Shared"
    QTest::addColumn<bool>("byKey");
    QTest::addColumn<double>("applied");  // the radius B applies; 0: none
    QTest::addColumn<QStringList>("shown");
    const QStringList predefined{"Camera Shake", "Slight Defocus"};
    const QStringList all{"Camera Shake", "Shared", "Slight Defocus"};
    QTest::newRow("unchanged") << "nothing" << false << 1.5 << all;
    QTest::newRow("A saved over it") << "save" << false << 3.0 << all;
    QTest::newRow("A saved over it, keys") << "save" << true << 3.0 << all;
    QTest::newRow("A deleted it") << "delete" << false << 0.0 << predefined;
    QTest::newRow("file removed") << "remove" << false << 0.0 << predefined;
    QTest::newRow("file removed, keys") << "remove" << true << 0.0 << predefined;
  }
  void appliedAsItsFileIsNow() {
    QFETCH(QString, other);
    QFETCH(bool, byKey);
    QFETCH(double, applied);
    const QString file = VlPresets::defaultUserFolder() + "/Shared.vpp";
    QDir().mkpath(VlPresets::defaultUserFolder());
    writeFile(file, presetsXml({{"Shared", 1500}}));
    auto b = makePanel();
    auto a = makePanel();
    changePreset(other, "Shared", file, *a, *b);
    boxes_.clear();
    window_.applied.clear();

    const int shared = row(*b, "Shared");
    if (byKey) {
      b->show();
      QVERIFY(QTest::qWaitForWindowExposed(b.get()));
      b->list()->setCurrentRow(shared);
      QTest::keyRelease(b.get(), Qt::Key_Down);
    } else {
      clickRow(*b, shared);
    }
    if (applied > 0) {
      QCOMPARE(window_.applied.size(), 1);
      auto* item = dynamic_cast<PresetItem*>(window_.applied.first());
      QVERIFY(item);
      QCOMPARE(item->params.DRD, applied);
      QCOMPARE(b->list()->currentItem(), window_.applied.first());
      QVERIFY(!b->list()->isRowHidden(b->list()->row(item)));
      QVERIFY(boxes_.isEmpty());
    } else {
      QVERIFY(window_.applied.isEmpty());
      QCOMPARE(boxes_.size(), 1);
      QVERIFY2(boxes_.first().startsWith("The preset \"Shared\" is gone: its file "),
               qPrintable(boxes_.first()));
      QVERIFY(!b->findChild<QPushButton*>("deleteButton")->isEnabled());
      QVERIFY(!b->findChild<QPushButton*>("exportButton")->isEnabled());
    }
    QTEST(shownNames(*b), "shown");
  }

  // Export writes the chosen preset as its file holds it when it is written.
  // The user's "Shared Test" (radius 4) is chosen in editor B; then B deletes
  // it, or editor A (or the file manager) changes the folder, before Export
  // is pressed or while its file dialog is open: Export is enabled only
  // while a preset that exists is chosen, a preset saved over is written in
  // its new form, and one that is gone is said so (nothing written) and the
  // list shows the folder. Afterwards the preset stays chosen (both buttons
  // enabled) only when its values are unchanged; otherwise nothing is chosen
  // (both disabled). Export never applies a preset.
  void exportWritesThePresetAsItsFileIsNow_data() {
    QTest::addColumn<QString>("other");
    QTest::addColumn<bool>("duringDialog");  // the change made while the file dialog is open
    QTest::addColumn<bool>("enabled");       // Export, before it is pressed
    QTest::addColumn<double>("written");     // the radius exported; 0: nothing
    QTest::addColumn<bool>("goneBox");
    QTest::addColumn<bool>("chosenAfter");
    QTest::newRow("unchanged") << "nothing" << false << true << 4.0 << false << true;
    QTest::newRow("A saved over it") << "save" << false << true << 3.0 << false << false;
    QTest::newRow("edited by hand") << "edit" << false << true << 4.0 << false << true;
    QTest::newRow("B deleted it") << "delete here" << false << false << 0.0 << false << false;
    QTest::newRow("A deleted it") << "delete" << false << true << 0.0 << true << false;
    QTest::newRow("file removed") << "remove" << false << true << 0.0 << true << false;
    QTest::newRow("unchanged, dialog open") << "nothing" << true << true << 4.0 << false << true;
    QTest::newRow("A saved over it, dialog open") << "save" << true << true << 3.0 << false << false;
    QTest::newRow("edited by hand, dialog open") << "edit" << true << true << 4.0 << false << true;
    QTest::newRow("A deleted it, dialog open") << "delete" << true << true << 0.0 << true << false;
    QTest::newRow("file removed, dialog open") << "remove" << true << true << 0.0 << true << false;
  }
  void exportWritesThePresetAsItsFileIsNow() {
    QFETCH(QString, other);
    QFETCH(bool, duringDialog);
    QFETCH(double, written);
    QFETCH(bool, goneBox);
    QFETCH(bool, chosenAfter);
    const QString file = VlPresets::defaultUserFolder() + "/Shared_Test.vpp";
    QDir().mkpath(VlPresets::defaultUserFolder());
    writeFile(file, presetsXml({{"Shared Test", 4000}}));
    auto b = makePanel();
    auto a = makePanel();
    clickRow(*b, row(*b, "Shared Test"));
    // Editor A's click (before a delete) is the only other apply.
    int appliedBefore = window_.applied.size();
    QListWidget atWrite;  // the file as Export should write it
    const auto change = [&] {
      if (other == "edit") {
        // Edited by hand: only fields no editor writes differ.
        QByteArray edited = presetsXml({{"Shared Test", 4000}});
        edited.replace("Mod=\"1\"", "Mod=\"1\" SEQNUM=\"7\" AuthorID=\"ann-7\" CATEGORY=\"Mine\"");
        writeFile(file, edited);
      }
      changePreset(other, "Shared Test", file, *a, *b);
      readPresetFile(&atWrite, "VemorAculon", file);
      boxes_.clear();
      appliedBefore = window_.applied.size();
    };
    if (!duringDialog) change();
    auto* exportButton = b->findChild<QPushButton*>("exportButton");
    auto* deleteButton = b->findChild<QPushButton*>("deleteButton");
    QTEST(exportButton->isEnabled(), "enabled");

    QTemporaryDir out;
    saveAnswer_ = out.filePath("exported.vpp");
    if (duringDialog) {
      vlSetFileDialogHook([&](const QString&, const QString&, const QString&, const QString&) {
        ++fileDialogs_;
        change();
        return saveAnswer_;
      });
    }
    b->doExportPreset();
    installFileDialogHook();
    QCOMPARE(fileDialogs_, written > 0 || duringDialog ? 1 : 0);
    QCOMPARE(QFileInfo::exists(saveAnswer_), written > 0);
    if (written > 0) {
      QListWidget readBack;
      QCOMPARE(readPresetFile(&readBack, "VemorAculon", saveAnswer_), 1);
      const auto* exported = static_cast<PresetItem*>(readBack.item(0));
      QCOMPARE(exported->params.DRD, written);
      // Every field as the file held it when the export was written.
      const auto fields = [](const PresetItem& p) {
        return QStringList{p.name,
                           p.author,
                           p.authorId,
                           p.webUrl,
                           p.description,
                           QString::number(p.seqNum),
                           p.creationDate,
                           p.goodFor,
                           QString::number(p.myRating),
                           QString::number(p.sharedRating),
                           p.category};
      };
      QCOMPARE(fields(*exported), fields(*static_cast<PresetItem*>(atWrite.item(0))));
    } else {
      QCOMPARE(shownNames(*b), (QStringList{"Camera Shake", "Slight Defocus"}));
    }
    QCOMPARE(boxes_.size(), goneBox ? 1 : 0);
    if (goneBox)
      QVERIFY2(boxes_.first().startsWith("The preset \"Shared Test\" is gone: its file "),
               qPrintable(boxes_.first()));
    // One state after the export: chosen with both buttons, or nothing chosen.
    QCOMPARE(highlighted(*b), chosenAfter ? QStringList{"Shared Test"} : QStringList{});
    QCOMPARE(exportButton->isEnabled(), chosenAfter);
    QCOMPARE(deleteButton->isEnabled(), chosenAfter);
    QCOMPARE(window_.applied.size(), appliedBefore);
  }

  // The user's "Mine" (radius 2, in Mine.vpp) is chosen by a click; then its
  // file changes on disk and the panel reads the folder again on Export, on
  // saving another preset or on importing another file. Afterwards "Mine"
  // is either still chosen, with both buttons enabled, because the file
  // still holds its values (only its texts may differ), or nothing is chosen
  // and both buttons are disabled. The window keeps what the click applied
  // either way; Export writes the preset as the file holds it, or says it is
  // gone.
  void chosenPresetChangedOnDisk_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("trigger");  // "export", "save" or "import"
    QTest::addColumn<bool>("chosenAfter");
    QTest::addColumn<bool>("listed");     // a "Mine" shown after the trigger
    QTest::addColumn<double>("written");  // by Export: the radius; 0: nothing, a box
    const struct {
      const char* change;
      bool chosen, listed;
      double written;
    } changes[] = {{"nothing", true, true, 2.0},   {"texts", true, true, 2.0},
                   {"values", false, true, 5.0},   {"replaced", false, false, 0.0},
                   {"deleted", false, false, 0.0}, {"unreadable", false, false, 0.0},
                   {"garbage", false, false, 0.0}, {"renamed", false, true, 0.0}};
    for (const char* trigger : {"export", "save", "import"})
      for (const auto& c : changes)
        QTest::addRow("%s, %s", c.change, trigger)
            << c.change << trigger << c.chosen << c.listed << c.written;
  }
  void chosenPresetChangedOnDisk() {
    QFETCH(QString, change);
    QFETCH(QString, trigger);
    QFETCH(bool, chosenAfter);
    QFETCH(double, written);
    const QString folder = VlPresets::defaultUserFolder();
    auto panel = panelWithMineChosen();
    QCOMPARE(window_.applied.size(), 1);

    QVERIFY(changeMineOnDisk(folder, change, "Other"));

    QTemporaryDir out;
    if (trigger == "export") {
      saveAnswer_ = out.filePath("exported.vpp");
      panel->doExportPreset();
      QCOMPARE(QFileInfo::exists(saveAnswer_), written > 0);
      if (written > 0) {
        QListWidget readBack;
        QCOMPARE(readPresetFile(&readBack, "VemorAculon", saveAnswer_), 1);
        QCOMPARE(static_cast<PresetItem*>(readBack.item(0))->params.DRD, written);
        QCOMPARE(static_cast<PresetItem*>(readBack.item(0))->description,
                 change == "texts" ? QStringLiteral("Edited by hand") : QString());
        QVERIFY(boxes_.isEmpty());
      } else {
        QCOMPARE(boxes_.size(), 1);
        QVERIFY2(boxes_.first().startsWith("The preset \"Mine\" is gone: its file "),
                 qPrintable(boxes_.first()));
      }
    } else if (trigger == "save") {
      names_ = {"Second"};
      panel->doSavePreset();
      QVERIFY(row(*panel, "Second") >= 0);
      QVERIFY(boxes_.isEmpty());
    } else {
      openAnswer_ = out.filePath("incoming.vpp");
      writeFile(openAnswer_, presetsXml({{"Incoming", 1000}}));
      panel->doImportPreset();
      QVERIFY(row(*panel, "Incoming") >= 0);
      QVERIFY(boxes_.isEmpty());
    }

    QCOMPARE(highlighted(*panel), chosenAfter ? QStringList{"Mine"} : QStringList{});
    QCOMPARE(panel->findChild<QPushButton*>("exportButton")->isEnabled(), chosenAfter);
    QCOMPARE(panel->findChild<QPushButton*>("deleteButton")->isEnabled(), chosenAfter);
    QCOMPARE(window_.applied.size(), 1);
    QTEST(shownNames(*panel).contains("Mine"), "listed");
    QVERIFY(shownNames(*panel).count("Mine") <= 1);
  }

  // Delete acts on the chosen preset as its file holds it when Delete is
  // pressed. The user's "Mine" (radius 2, in Mine.vpp) is chosen by a click;
  // then the file changes outside the editor. Delete removes "Mine" as the
  // file holds it now and keeps every other preset of the file (the file
  // goes only with its last preset); a "Mine" whose values changed is no
  // longer chosen and nothing is deleted; a "Mine" that is gone is said so
  // and nothing is deleted. Afterwards nothing is chosen, the window keeps
  // what the click applied, and the list shows what a new start would.
  void deleteRemovesThePresetAsItsFileIsNow_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("goneBox");
    QTest::addColumn<bool>("deleted");           // "Mine" left its file
    QTest::addColumn<QStringList>("fileAfter");  // Mine.vpp's presets after a delete; none: no file
    QTest::newRow("unchanged") << "nothing" << false << true << QStringList{};
    QTest::newRow("texts edited") << "texts" << false << true << QStringList{};
    QTest::newRow("a second preset added") << "added" << false << true << QStringList{"Keep 5"};
    QTest::newRow("a second preset put first") << "added first" << false << true << QStringList{"Keep 5"};
    QTest::newRow("values changed") << "values" << false << false << QStringList{};
    QTest::newRow("replaced by another preset") << "replaced" << true << false << QStringList{};
    QTest::newRow("file deleted") << "deleted" << true << false << QStringList{};
    QTest::newRow("file unreadable") << "unreadable" << true << false << QStringList{};
    QTest::newRow("file garbage") << "garbage" << true << false << QStringList{};
    QTest::newRow("file renamed") << "renamed" << true << false << QStringList{};
  }
  void deleteRemovesThePresetAsItsFileIsNow() {
    QFETCH(QString, change);
    QFETCH(bool, goneBox);
    QFETCH(bool, deleted);
    QFETCH(QStringList, fileAfter);
    const QString folder = VlPresets::defaultUserFolder();
    const QString file = folder + "/Mine.vpp";
    auto panel = panelWithMineChosen();
    QCOMPARE(window_.applied.size(), 1);
    auto* deleteButton = panel->findChild<QPushButton*>("deleteButton");
    QVERIFY(deleteButton->isEnabled());

    QVERIFY(changeMineOnDisk(folder, change, "Keep"));
    // The folder as the change left it: each file's bytes.
    const auto folderBytes = [&folder] {
      QMap<QString, QByteArray> bytes;
      for (const QString& name : QDir(folder).entryList(QDir::Files)) {
        QFile f(folder + "/" + name);
        if (f.open(QIODevice::ReadOnly)) bytes[name] = f.readAll();
      }
      return bytes;
    };
    const QMap<QString, QByteArray> before = folderBytes();

    deleteButton->click();

    QCOMPARE(boxes_.size(), goneBox ? 1 : 0);
    if (goneBox)
      QVERIFY2(boxes_.first().startsWith("The preset \"Mine\" is gone: its file "),
               qPrintable(boxes_.first()));
    if (deleted) {
      QCOMPARE(QFileInfo::exists(file), !fileAfter.isEmpty());
      if (!fileAfter.isEmpty()) {
        QListWidget readBack;
        QCOMPARE(readPresetFile(&readBack, "VemorAculon", file), fileAfter.size());
        QStringList presets;
        for (int i = 0; i < readBack.count(); ++i) {
          const auto* p = static_cast<PresetItem*>(readBack.item(i));
          presets << QStringLiteral("%1 %2").arg(p->name).arg(p->params.DRD);
        }
        QCOMPARE(presets, fileAfter);
      }
    } else {
      QCOMPARE(folderBytes(), before);
    }
    QCOMPARE(highlighted(*panel), QStringList{});
    QVERIFY(!deleteButton->isEnabled());
    QVERIFY(!panel->findChild<QPushButton*>("exportButton")->isEnabled());
    QCOMPARE(window_.applied.size(), 1);
    // The list shows what the folder holds, as a new start lists it.
    auto restarted = makePanel();
    QCOMPARE(shownNames(*panel), shownNames(*restarted));
  }

  // A preset file that was gone or could not be read is listed again once
  // it is back as it was, with the very bytes it had when first read.
  void presetFileComesBack_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("deleted") << "deleted";
    QTest::newRow("unreadable") << "unreadable";
    QTest::newRow("garbage") << "garbage";
  }
  void presetFileComesBack() {
    QFETCH(QString, change);
    const QString file = VlPresets::defaultUserFolder() + "/Mine.vpp";
    QDir().mkpath(VlPresets::defaultUserFolder());
    const QByteArray original = presetsXml({{"Mine", 2000}});
    writeFile(file, original);
    auto panel = makePanel();
    if (change == "deleted")
      QVERIFY(QFile::remove(file));
    else if (change == "unreadable")
      writeFile(file, original + QByteArray(kVlPresetFileMaxBytes, ' '));
    else
      writeFile(file, "\x01\x02 not a preset file");
    names_ = {"Second"};
    panel->doSavePreset();  // reads the folder again
    QVERIFY(!shownNames(*panel).contains("Mine"));
    writeFile(file, original);
    names_ = {"Third"};
    panel->doSavePreset();
    QCOMPARE(shownNames(*panel).count("Mine"), 1);
    clickRow(*panel, row(*panel, "Mine"));
    QCOMPARE(static_cast<PresetItem*>(window_.applied.last())->params.DRD, 2.0);
    QVERIFY(boxes_.isEmpty());
  }

  // Export with the file dialog answered: a name without an extension gets
  // ".vpp", a name that has one is written as it is.
  void exportPreset() {
    auto panel = makePanel();
    auto* exportButton = panel->findChild<QPushButton*>("exportButton");
    QVERIFY(!exportButton->isEnabled());
    panel->doExportPreset();  // nothing current: nothing asked, nothing written
    QCOMPARE(fileDialogs_, 0);

    panel->list()->setCurrentRow(row(*panel, "Slight Defocus"));
    QVERIFY(exportButton->isEnabled());
    const struct {
      const char* answer;
      const char* written;
    } cases[] = {{"a.vpp", "a.vpp"}, {"b", "b.vpp"}};
    for (const auto& c : cases) {
      saveAnswer_ = tmp_.filePath(c.answer);
      exportButton->click();
      QListWidget readBack;
      QVERIFY2(readPresetFile(&readBack, "VemorAculon", tmp_.filePath(c.written)) == 1, c.answer);
      // Written as the user's, whatever it was.
      QVERIFY2(static_cast<PresetItem*>(readBack.item(0))->userPreset, c.answer);
      QVERIFY2(!QFileInfo::exists(tmp_.filePath(c.written) + ".vpp"), c.answer);
    }
    QCOMPARE(fileDialogs_, 2);

    saveAnswer_.clear();
    exportButton->click();
    QCOMPARE(fileDialogs_, 3);
  }

  // Export through the real file dialog, typed into as a user would: the
  // dialog asks about replacing the very file that is then written, also
  // for a name typed without ".vpp".
  void exportAsksAboutTheFileItWrites_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("existing");  // in the folder before; empty: none
    QTest::addColumn<int>("answer");        // to the replace question
    QTest::addColumn<QString>("question");  // empty: none expected
    QTest::addColumn<QStringList>("files");  // the folder's files after
    QTest::addColumn<QString>("written");    // empty: nothing written
    const QString replace = QStringLiteral("%1 already exists.\nDo you want to replace it?");
    QTest::newRow("no extension, file exists, replaced")
        << "foo_bar_export" << "foo_bar_export.vpp" << int(QMessageBox::Yes) << replace.arg("foo_bar_export.vpp")
        << QStringList{"foo_bar_export.vpp"} << "foo_bar_export.vpp";
    QTest::newRow("existing file picked, replaced")
        << "foo2.vpp" << "foo2.vpp" << int(QMessageBox::Yes) << replace.arg("foo2.vpp") << QStringList{"foo2.vpp"}
        << "foo2.vpp";
    QTest::newRow("replace refused") << "foo_bar_export" << "foo_bar_export.vpp" << int(QMessageBox::No)
                                     << replace.arg("foo_bar_export.vpp") << QStringList{"foo_bar_export.vpp"}
                                     << "";
    QTest::newRow("new name") << "fresh" << "" << 0 << "" << QStringList{"fresh.vpp"} << "fresh.vpp";
  }
  void exportAsksAboutTheFileItWrites() {
    QFETCH(QString, typed);
    QFETCH(QString, existing);
    QFETCH(int, answer);
    QFETCH(QStringList, files);
    QFETCH(QString, written);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QByteArray old = "not a preset yet\n";
    if (!existing.isEmpty()) writeFile(folder.filePath(existing), old);
    auto panel = makePanel();
    panel->list()->setCurrentRow(row(*panel, "Slight Defocus"));

    vlSetFileDialogHook(nullptr);
    QStringList questions;
    QObject watchers;
    whenShown<QFileDialog>(&watchers, [&](QFileDialog* dialog) {
      dialog->findChild<QLineEdit*>("fileNameEdit")->setText(folder.filePath(typed));
      whenShown<QMessageBox>(&watchers, [&](QMessageBox* box) {
        questions << box->text();
        if (!QTest::qWaitForWindowExposed(box)) qWarning("the question was not shown on the screen");
        QCoreApplication::processEvents();
        // The question as the user sees it, kept beside the test's files.
        const QString tag = QString::fromLatin1(QTest::currentDataTag())
                                .replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("-"));
        QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral("export-replace-%1.png").arg(tag));
        box->button(QMessageBox::StandardButton(answer))->click();
        // A refused replace leaves the dialog open: the user cancels it.
        if (answer != QMessageBox::Yes) whenShown<QFileDialog>(&watchers, [](QFileDialog* d) { d->reject(); });
      });
      static_cast<QDialog*>(dialog)->accept();  // the dialog's Save
    });
    panel->doExportPreset();
    installFileDialogHook();

    QFETCH(QString, question);
    QCOMPARE(questions, question.isEmpty() ? QStringList{} : QStringList{question});
    QTEST(QDir(folder.path()).entryList(QDir::Files, QDir::Name), "files");
    if (written.isEmpty()) {
      QFile f(folder.filePath(existing));
      QVERIFY(f.open(QIODevice::ReadOnly));
      QCOMPARE(f.readAll(), old);
      return;
    }
    QListWidget readBack;
    QCOMPARE(readPresetFile(&readBack, "VemorAculon", folder.filePath(written)), 1);
    QCOMPARE(static_cast<PresetItem*>(readBack.item(0))->name, QStringLiteral("Slight Defocus"));
  }

  void deleteEnabling() {
    QDir().mkpath(VlPresets::defaultUserFolder());
    const QString mine = VlPresets::defaultUserFolder() + "/mine.vpp";
    const QString other = VlPresets::defaultUserFolder() + "/other.vpp";
    writeFile(mine, presetXml("Mine", "1", kParams));
    writeFile(other, presetXml("Other", "1", kParams));
    auto panel = makePanel();
    auto* deleteButton = panel->findChild<QPushButton*>("deleteButton");
    QVERIFY(!deleteButton->isEnabled());

    const struct {
      const char* name;
      bool enabled;
    } clicks[] = {{"Slight Defocus", false}, {"Mine", true}, {"Camera Shake", false}, {"Mine", true}};
    for (const auto& c : clicks) {
      clickRow(*panel, row(*panel, c.name));
      QCOMPARE(deleteButton->isEnabled(), c.enabled);
      QCOMPARE(static_cast<PresetItem*>(window_.applied.last())->name, QString(c.name));
    }
    deleteButton->click();
    QVERIFY(!QFileInfo::exists(mine));
    QVERIFY(!deleteButton->isEnabled());
    QVERIFY(panel->list()->isRowHidden(row(*panel, "Mine", false)));
    QVERIFY(boxes_.isEmpty());

    // The deleted preset is no longer chosen: a second Delete does nothing.
    panel->doDeletePreset();
    QVERIFY(boxes_.isEmpty());
    // A file removed outside the editor since the list was read: the preset
    // is gone, which a box says; nothing is chosen to delete afterwards.
    clickRow(*panel, row(*panel, "Other"));
    QVERIFY(QFile::remove(other));
    panel->doDeletePreset();
    QCOMPARE(boxes_.size(), 1);
    QVERIFY2(boxes_.first().startsWith("The preset \"Other\" is gone: its file "),
             qPrintable(boxes_.first()));
    QVERIFY(!deleteButton->isEnabled());
    panel->list()->setCurrentRow(row(*panel, "Slight Defocus"));
    panel->doDeletePreset();
    QCOMPARE(boxes_.last(),
             QStringLiteral("<h3>Delete Preset Failed</h3><p>You cannot delete a predefined preset."));
    QVERIFY(QFileInfo::exists(predefined_ + "/defocus.vpp"));
    // The slot's note goes to the trace log (and not to standard output).
    QVERIFY(vlTraceLog()->data().contains("VQ-Presets::doDeletePreset() - called\n"));
  }

  // Keys: releasing Up or Down applies the current preset; Return applies it
  // only while the panel has the focus.
  void keys() {
    QDir().mkpath(VlPresets::defaultUserFolder());
    writeFile(VlPresets::defaultUserFolder() + "/mine.vpp", presetXml("Mine", "1", kParams));
    auto panel = makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    const int mineRow = row(*panel, "Mine");
    panel->list()->setCurrentRow(mineRow);
    QTest::keyRelease(panel.get(), Qt::Key_Down);
    QCOMPARE(window_.applied.size(), 1);
    QCOMPARE(window_.applied.last(), panel->list()->item(mineRow));
    QVERIFY(panel->findChild<QPushButton*>("deleteButton")->isEnabled());
    QCOMPARE(panel->list()->item(mineRow)->background().color(), QColor(150, 150, 150));

    panel->list()->setFocus();
    QTest::keyClick(panel.get(), Qt::Key_Return);  // the panel itself lacks the focus
    QCOMPARE(window_.applied.size(), 1);
    panel->setFocusPolicy(Qt::StrongFocus);
    panel->setFocus();
    QTRY_VERIFY(panel->hasFocus());
    QTest::keyClick(panel.get(), Qt::Key_Return);
    QCOMPARE(window_.applied.size(), 2);
  }

  // The thumbnail switch: off at start builds nothing; on builds every
  // thumbnail with progress; off and on again builds nothing new.
  void thumbnailSwitch() {
    QSettings("VemorLabs", "vemoraculon").setValue("THUMBVIEW_ON", false);
    auto panel = makePanel();
    auto* toggle = panel->findChild<QPushButton*>("thumbToggle");
    QCOMPARE(toggle->text(), QStringLiteral("Show"));
    QVERIFY(panel->findChild<PresetThumb*>("thumbView")->isHidden());
    panel->makeThumbnails(true);
    QVERIFY(source_.calls.isEmpty());

    QSignalSpy done(panel.get(), &VlPresets::preProcDone);
    toggle->click();
    const int n = panel->list()->count();
    QCOMPARE(source_.calls.size(), n);
    QCOMPARE(toggle->text(), QStringLiteral("Hide"));
    QVERIFY(!panel->findChild<PresetThumb*>("thumbView")->isHidden());
    QVERIFY(QSettings("VemorLabs", "vemoraculon").value("THUMBVIEW_ON").toBool());
    QList<QPair<int, int>> expected;
    for (int i = 0; i < n; ++i) expected << qMakePair(i, n);
    expected << qMakePair(n, n);
    QCOMPARE(window_.progress, expected);
    QCOMPARE(window_.progressTexts.last(), QStringLiteral("Generating preset thumbnails ..."));
    QCOMPARE(done.count(), 1);
    for (int i = 0; i < n; ++i) {
      QVERIFY(itemAt(*panel, i)->thumbnail);
      QCOMPARE(itemAt(*panel, i)->toolTip(), itemAt(*panel, i)->description);
    }
    // The decimation max(700 / 180, 1000 / 240) = 4 is offered to the model,
    // which crops 240 x 180 at step 1 (maxStep); the engine is told the
    // crop's step, 1, so it deblurs with the full-size kernel.
    QCOMPARE(source_.imageArgs, (QList<int>{240, 180, 1, 4}));
    QCOMPARE(source_.procArgs, (QList<int>{240, 180, 720, 1}));

    toggle->click();
    QCOMPARE(toggle->text(), QStringLiteral("Show"));
    QVERIFY(!QSettings("VemorLabs", "vemoraculon").value("THUMBVIEW_ON").toBool());
    toggle->click();
    QCOMPARE(source_.calls.size(), n);
    QCOMPARE(window_.progress.size(), expected.size());

    // Hovering shows the entered preset's thumbnail and colours the rows.
    panel->doPresetEntered(panel->list()->item(1));
    QCOMPARE(panel->findChild<QLabel*>("m_thumbViewLabel_p")->pixmap().toImage(),
             itemAt(*panel, 1)->thumbnail->toImage());
    QCOMPARE(panel->list()->item(0)->background().color(), QColor(88, 88, 88));
    QCOMPARE(panel->list()->item(1)->background().color(), QColor(150, 150, 150));

    // A save adds one thumbnail without progress.
    names_ = {"Saved"};
    panel->doSavePreset();
    QCOMPARE(source_.calls.size(), n + 1);
    QCOMPARE(window_.progress.size(), expected.size());
  }

  // Pixels to the engine and back: R, G, B from bytes 2, 1, 0, 16-bit
  // samples v << 7 and back; a failed run leaves the unprocessed crop.
  void thumbnailPixels_data() {
    QTest::addColumn<int>("psType");
    QTest::addColumn<int>("result");
    QTest::newRow("8-bit inverted") << 1 << 1;
    QTest::newRow("16-bit copied") << 3 << 1;
    QTest::newRow("engine failure") << 1 << 0;
  }
  void thumbnailPixels() {
    QFETCH(int, psType);
    QFETCH(int, result);
    source_.psType = psType;
    source_.result = result;
    auto panel = makePanel();
    panel->makeThumbnails(false);
    const QImage crop = FakeSource::crop();
    const int px = 7;  // pixel (7, 0): R 7, G 0, B 7
    if (psType == 3) {
      QCOMPARE(source_.procArgs[2], 6 * 240);
      uint16_t s[3];
      std::memcpy(s, source_.firstInput.constData() + 6 * px, 6);
      QCOMPARE(int(s[0]), 7 << 7);
      QCOMPARE(int(s[1]), 0);
      QCOMPARE(int(s[2]), 7 << 7);
    } else {
      QCOMPARE(source_.firstInput.mid(3 * px, 3), QByteArray("\x07\x00\x07", 3));
    }
    for (int i = 0; i < panel->list()->count(); ++i) {
      const QImage thumb = itemAt(*panel, i)->thumbnail->toImage().convertToFormat(QImage::Format_ARGB32);
      QCOMPARE(thumb.size(), QSize(240, 180));
      for (const QPoint p : {QPoint(0, 0), QPoint(px, 0), QPoint(239, 179), QPoint(100, 50)}) {
        const QRgb c = crop.pixel(p);
        const QRgb expected =
            result != 1 || psType == 3 ? c : qRgb(255 - qRed(c), 255 - qGreen(c), 255 - qBlue(c));
        QCOMPARE(thumb.pixel(p), expected);
      }
    }
  }

  // Whatever the preset files hold, only valid values reach the engine, and
  // the panel carries on.
  void hostileFolder() {
    const QString folder = tmp_.filePath("hostile");
    QDir().mkpath(folder);
    writeFile(folder + "/nan.vpp", presetXml("Nan", "0", "Blur_Type=\"1000\" Blur_Radius=\"nan\""));
    writeFile(folder + "/huge.vpp", presetXml("Huge", "0", "Blur_Type=\"1000\" Blur_Radius=\"1e9\""));
    writeFile(folder + "/type9.vpp", presetXml("Nine", "0", "Blur_Type=\"9000\""));
    writeFile(folder + "/angle.vpp", presetXml("Angle", "0", "Blur_Type=\"2000\" Motion_Angle=\"-1e300\""));
    writeFile(folder + "/big.vpp", presetXml("Big", "0", kParams) + QByteArray(2 * 1024 * 1024, ' '));
    writeFile(folder + "/good.vpp", presetXml("Good", "0", kParams));
    VlPresets panel(nullptr, &window_, &source_);
    QCOMPARE(panel.loadPresets(folder, "VemorAculon"), 3);
    panel.makeThumbnails(true);
    QCOMPARE(source_.calls.size(), 3);
    for (const piParam& p : source_.calls) QVERIFY(withinLimits(p));
  }

  // The install step copies the predefined presets beside the registry's
  // InstallPath, and the panel lists them, all predefined, with thumbnails.
  void installedPresets() {
    const QString installDir = tmp_.filePath("fresh install");
    QProcess install;
    install.start(QStringLiteral(VL_SOURCE_DIR "/scripts/install.sh"),
                  {"--install-dir", installDir, "--tool", QStringLiteral(VL_REGTOOL)});
    QVERIFY(install.waitForFinished(60000));
    QVERIFY2(install.exitCode() == 0, install.readAllStandardError().constData());
    QProcess get;
    get.start(QStringLiteral(VL_REGTOOL),
              {"get", "SOFTWARE\\Wow6432Node\\Vemor Labs\\Vemor Aculon\\InstallPath", ""});
    QVERIFY(get.waitForFinished(10000));
    const QString installPath = QString::fromUtf8(get.readAllStandardOutput()).trimmed();
    QCOMPARE(installPath, installDir + "/");

    const QStringList shipped =
        QDir(QStringLiteral(VL_SOURCE_DIR "/editor/presets")).entryList({"*.vpp"}, QDir::Files, QDir::Name);
    QVERIFY(shipped.size() >= 5);
    QStringList installed = QDir(installPath + "Presets").entryList({"*.vpp"}, QDir::Files, QDir::Name);
    QCOMPARE(installed, shipped);

    auto panel = std::make_unique<VlPresets>(nullptr, &window_, &source_);
    QCOMPARE(panel->loadPresets(installPath + "Presets", "VemorAculon"), shipped.size());
    panel->makeThumbnails(true);
    QSet<QString> names;
    for (int i = 0; i < panel->list()->count(); ++i) {
      PresetItem* item = itemAt(*panel, i);
      QVERIFY(!item->userPreset);
      QVERIFY(item->thumbnail);
      QVERIFY(!item->description.isEmpty());
      QVERIFY(withinLimits(item->params));
      names << item->name;
    }
    QCOMPARE(names.size(), shipped.size());
    QVERIFY(names.contains("Slight Camera Shake"));
    QVERIFY(names.contains("Soft Portrait"));
    QVERIFY(names.contains("Landscape Detail"));
  }
};

QTEST_MAIN(VlPresetsTest)
#include "vlpresets_test.moc"
