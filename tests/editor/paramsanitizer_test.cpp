/*
 * Checks the editor's parameter helpers with data-driven rows. vlSanitizeParams clamps radii and
 * refuses bad blur types and non-finite values, and vlSanitizeOrDefault gives the same verdict.
 * vlKernelFits bounds a kernel's size, the step estimators map a blur radius to slider steps and
 * back, and vlRound rounds halves toward positive infinity.
 */
#include <QtTest>
#include <cmath>
#include <limits>

#include "paramsanitizer.h"
#include "vlround.h"

class ParamSanitizerTest : public QObject {
  Q_OBJECT
 private slots:
  // Rows expect DRD clamped into 0 to 6 and PRD raised to 0.6, so 0.1 gives 0.6. A blur type of 7
  // or -1, a NaN or an infinity refuses the whole set and leaves each field as given.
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
    // NaN never equals itself, so non-finite outputs are checked by class instead of by QCOMPARE.
    if (std::isnan(drdOut)) QVERIFY(std::isnan(p.DRD)); else QCOMPARE(p.DRD, drdOut);
    if (std::isinf(prdOut)) QVERIFY(std::isinf(p.PRD)); else QCOMPARE(p.PRD, prdOut);

    piParam q = p;
    QCOMPARE(vlSanitizeOrDefault(q), kept);
    // A refused set is expected back from vlSanitizeOrDefault with DLM at 0.2.
    if (!kept) QCOMPARE(q.DLM, 0.2);
  }
  // The rows agree with a limit of 65536 on width times height: 255 x 255 = 65025 and 1 x 65536
  // fit, 257 x 257 = 66049 does not, and a zero side fails.
  void kernelCapacity() {
    QVERIFY(vlKernelFits(255, 255));
    QVERIFY(vlKernelFits(1, 65536));
    QVERIFY(!vlKernelFits(257, 257));
    QVERIFY(!vlKernelFits(0, 5));
    QVERIFY(!vlKernelFits(70000, 1));
  }
  // Blur type 3's radius steps, both ways: the DRD a step gives (as the
  // radius slider computes it, k / 10 x 6, or typed as k x 0.6) is that step
  // again, and the slider shows it; a DRD between steps keeps its fraction.
  void estimateSteps_data() {
    QTest::addColumn<double>("drd");
    QTest::addColumn<int>("step");
    QTest::addColumn<double>("shown");
    for (int k = 0; k <= 10; ++k) {
      // The two computations can round to neighbouring doubles, and each must still give step k;
      // the 17 digits in the row name show which one failed.
      const double fromSlider = double(k) / 10 * 6;
      QTest::addRow("step %d from the slider (%.17g)", k, fromSlider) << fromSlider << k << double(k);
      QTest::addRow("step %d typed", k) << k * 0.6 << k << double(k);
    }
    // These two rows place the snapping tolerance between 1e-10 and 1e-8. Off a step the slider
    // value is DRD x 10 / 6, so 4.19 gives 6.983 and step 6.
    QTest::newRow("1e-10 below step 7") << 4.2 - 1e-10 << 7 << 7.0;
    QTest::newRow("1e-8 below step 7") << 4.2 - 1e-8 << 6 << (4.2 - 1e-8) * 10 / 6;
    QTest::newRow("4.19") << 4.19 << 6 << 4.19 * 10 / 6;
    QTest::newRow("1.0") << 1.0 << 1 << 1.0 * 10 / 6;
    QTest::newRow("0.5: no step") << 0.5 << 0 << 0.5 * 10 / 6;
    QTest::newRow("negative") << -3.0 << 0 << -5.0;
    QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << 0 << -1.0;
  }
  void estimateSteps() {
    QFETCH(double, drd);
    QFETCH(double, shown);
    QTEST(vlEstimateStep(drd), "step");
    const double value = vlEstimateSliderValue(drd);
    // Exact: the slider shows the whole part of its value.
    if (std::isnan(drd))
      QVERIFY(std::isnan(value));
    else
      QVERIFY2(value == shown, qPrintable(QStringLiteral("%1, not %2").arg(value, 0, 'g', 17).arg(shown, 0, 'g', 17)));
  }
  void roundsHalvesUp() {
    // Halves go toward positive infinity, unlike std::round, which gives -3 for -2.5 and -1 for
    // -0.5.
    QCOMPARE(vlRound(2.5), 3);
    QCOMPARE(vlRound(-2.5), -2);
    QCOMPARE(vlRound(-0.5), 0);
    QCOMPARE(vlRound(-0.51), -1);
  }
};

QTEST_MAIN(ParamSanitizerTest)
#include "paramsanitizer_test.moc"
