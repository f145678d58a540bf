// The parameter history through the model's historyRequest: command
// sequences against the lists, the status bits and the current state.
#include <QSignalSpy>
#include <QtTest>

#include "fakewindow.h"
#include "imagedata.h"

class ParamHistoryTest : public QObject {
  Q_OBJECT
 private slots:
  // Each 'R' records a new state (DRD = number of records so far), 'K'
  // records the current state again (a change that changed nothing), 'U'
  // undoes, 'D' redoes, 'S' only asks for the status.
  void sequences_data() {
    QTest::addColumn<QString>("commands");
    QTest::addColumn<int>("undoSize");
    QTest::addColumn<int>("redoSize");
    QTest::addColumn<int>("bits");
    QTest::addColumn<double>("current");
    QTest::newRow("R") << "R" << 1 << 0 << 0 << 1.0;
    QTest::newRow("R R") << "RR" << 2 << 0 << 1 << 2.0;
    QTest::newRow("R R U") << "RRU" << 1 << 1 << 2 << 1.0;
    QTest::newRow("U with one entry") << "RU" << 1 << 0 << 0 << 1.0;
    QTest::newRow("R R U R: redo cleared") << "RRUR" << 2 << 0 << 1 << 3.0;
    QTest::newRow("R R R U U") << "RRRUU" << 1 << 2 << 2 << 1.0;
    QTest::newRow("R R R U U D") << "RRRUUD" << 2 << 1 << 3 << 2.0;
    QTest::newRow("D without redo") << "RRD" << 2 << 0 << 1 << 2.0;
    QTest::newRow("status only") << "RRUS" << 1 << 1 << 2 << 1.0;
    QTest::newRow("R R K: no empty step") << "RRK" << 2 << 0 << 1 << 2.0;
    QTest::newRow("R K K U: back to the start") << "RKKRU" << 1 << 1 << 2 << 1.0;
    QTest::newRow("R R U K: redo kept") << "RRUK" << 1 << 1 << 2 << 1.0;
  }
  void sequences() {
    QFETCH(QString, commands);
    QFETCH(int, undoSize);
    QFETCH(int, redoSize);
    QFETCH(int, bits);
    QFETCH(double, current);
    FakeWindow window;
    VlImageData model(&window);
    QSignalSpy status(&model, &VlImageData::historyStatusChange);
    int records = 0;
    for (QChar c : commands) {
      if (c == 'R') window.params.DRD = ++records;
      if (c == 'K') window.params = model.history()->current();
      model.historyRequest(c == 'R' || c == 'K' ? 1 : c == 'U' ? 2 : c == 'D' ? 3 : 0);
    }
    QCOMPARE(status.count(), commands.size());
    QCOMPARE(status.last().at(0).toInt(), bits);
    QCOMPARE(model.history()->undoSize(), undoSize);
    QCOMPARE(model.history()->redoSize(), redoSize);
    QCOMPARE(model.history()->current().DRD, current);
  }

  // At the limit a new state is dropped, the oldest stay, redo is emptied.
  void limit() {
    FakeWindow window;
    VlImageData model(&window);
    for (int i = 1; i <= 1000; ++i) {
      window.params.DRD = i * 0.001;
      model.historyRequest(1);
    }
    model.historyRequest(2);
    QCOMPARE(model.history()->undoSize(), 999);
    QCOMPARE(model.history()->redoSize(), 1);
    window.params.DRD = 5.0;
    model.historyRequest(1);  // redo emptied, appended (999 < 1000)
    QCOMPARE(model.history()->undoSize(), 1000);
    window.params.DRD = 6.0;
    QSignalSpy status(&model, &VlImageData::historyStatusChange);
    model.historyRequest(1);  // full: dropped
    QCOMPARE(model.history()->undoSize(), 1000);
    QCOMPARE(model.history()->redoSize(), 0);
    QCOMPARE(model.history()->current().DRD, 5.0);
    QCOMPARE(status.last().at(0).toInt(), 1);
    // The undo steps back through the oldest entries.
    model.historyRequest(2);
    QCOMPARE(model.history()->current().DRD, 0.999);
  }

  // Undo hands the restored state to the window; the first record of a new
  // image starts a new history.
  void undoShowsAndNewImageResets() {
    FakeWindow window;
    VlImageData model(&window);
    window.params.DRD = 1.0;
    model.historyRequest(1);
    window.params.DRD = 2.0;
    model.historyRequest(1);
    model.historyRequest(2);
    QCOMPARE(window.shown.size(), size_t(1));
    QCOMPARE(window.shown.back().DRD, 1.0);
    uint32_t px[4] = {};
    unsigned char host[32] = {};
    model.setImage(2, 2, reinterpret_cast<unsigned char*>(px), 8, host, 16, 1);
    QCOMPARE(model.history()->undoSize(), 0);
    QCOMPARE(model.history()->redoSize(), 0);
  }
};

QTEST_MAIN(ParamHistoryTest)
#include "paramhistory_test.moc"
