#include <QtTest>
#include <cmath>
#include <limits>

#include "paramsanitizer.h"
#include "vlround.h"

class ParamSanitizerTest : public QObject {
  Q_OBJECT
 private slots:
  void clampsAndRefuses_data() {
    QTest::addColumn<int>("dbt");
    QTest::addColumn<double>("drd");
    QTest::addColumn<double>("prd");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<double>("drdOut");
    QTest::addColumn<double>("prdOut");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("defaults") << 0 << 0.0 << 0.8 << true << 0.0 << 0.8;
    QTest::newRow("radius 1e6 clamped") << 1 << 1e6 << 0.8 << true << 6.0 << 0.8;
    QTest::newRow("negative radius") << 2 << -3.0 << 0.8 << true << 0.0 << 0.8;
    QTest::newRow("sharp radius below") << 0 << 1.0 << 0.1 << true << 1.0 << 0.6;
    QTest::newRow("type 7 refused") << 7 << 1.0 << 0.8 << false << 1.0 << 0.8;
    QTest::newRow("type -1 refused") << -1 << 1.0 << 0.8 << false << 1.0 << 0.8;
    QTest::newRow("NaN refused") << 0 << nan << 0.8 << false << nan << 0.8;
    QTest::newRow("inf refused") << 0 << 1.0 << inf << false << 1.0 << inf;
  }
  void clampsAndRefuses() {
    QFETCH(int, dbt);
    QFETCH(double, drd);
    QFETCH(double, prd);
    QFETCH(bool, kept);
    QFETCH(double, drdOut);
    QFETCH(double, prdOut);
    piParam p = vlDefaultParams();
    p.DBT = dbt;
    p.DRD = drd;
    p.PRD = prd;
    QCOMPARE(vlSanitizeParams(p), kept);
    QCOMPARE(p.DBT, dbt);
    if (std::isnan(drdOut)) QVERIFY(std::isnan(p.DRD)); else QCOMPARE(p.DRD, drdOut);
    if (std::isinf(prdOut)) QVERIFY(std::isinf(p.PRD)); else QCOMPARE(p.PRD, prdOut);

    piParam q = p;
    QCOMPARE(vlSanitizeOrDefault(q), kept);
    if (!kept) QCOMPARE(q.DLM, 0.2);
  }
  void kernelCapacity() {
    QVERIFY(vlKernelFits(255, 255));
    QVERIFY(vlKernelFits(1, 65536));
    QVERIFY(!vlKernelFits(257, 257));
    QVERIFY(!vlKernelFits(0, 5));
    QVERIFY(!vlKernelFits(70000, 1));
  }
  void roundsHalvesUp() {
    QCOMPARE(vlRound(2.5), 3);
    QCOMPARE(vlRound(-2.5), -2);
    QCOMPARE(vlRound(-0.5), 0);
    QCOMPARE(vlRound(-0.51), -1);
  }
};

QTEST_MAIN(ParamSanitizerTest)
#include "paramsanitizer_test.moc"
