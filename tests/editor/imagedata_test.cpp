// The image model against the recording stub engine: the parameters and
// kernel the engine receives, the decimated region, blur estimation, engine
// and region failures, re-entry, undo and redo, and the host-to-display
// helpers.
#include "imagedata.h"

#include <QBuffer>
#include <QMessageBox>
#include <QSignalSpy>
#include <QtTest>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "dialogseam.h"
#include "editorabort.h"
#include "enginepaths.h"
#include "fakewindow.h"
#include "stubcontrol.h"
#include "tracelog.h"
#include "vlimproc.h"

namespace {

// A host image whose pixels encode their position, so a copied pixel tells
// where it came from. 8-bit: (x, y, x ^ y); 16-bit: (x * 64, y * 64 + 1,
// 32768 - x).
struct HostImage {
  int width, height, psType, rowBytes;
  std::vector<unsigned char> host;
  std::vector<uint32_t> display;

  HostImage(int w, int h, int type) : width(w), height(h), psType(type) {
    rowBytes = w * (type == 1 ? 3 : 6) + 5;  // deliberately not a multiple of 16
    host.assign(size_t(rowBytes) * (h + 1), 0xEE);
    display.assign(size_t(w) * h, 0xFF102030u);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        unsigned char* p = host.data() + size_t(y) * rowBytes + size_t(x) * (type == 1 ? 3 : 6);
        if (type == 1) {
          p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x ^ y);
        } else {
          const uint16_t v[3] = {uint16_t(x * 64), uint16_t(y * 64 + 1), uint16_t(32768 - x)};
          std::memcpy(p, v, sizeof v);
        }
      }
  }
  const unsigned char* pixel(int x, int y) const {
    return host.data() + size_t(y) * rowBytes + size_t(x) * (psType == 1 ? 3 : 6);
  }
};

piParam params(int dbt, double drd, double ddr = 0.0, double dlm = 0.2, double psp = 0.0, double prd = 0.8,
               double pdt = 0.0) {
  piParam p = vlDefaultParams();
  p.DBT = dbt, p.DRD = drd, p.DDR = ddr, p.DLM = dlm, p.PSP = psp, p.PRD = prd, p.PDT = pdt;
  return p;
}

// Records the rects of updateView (QSignalSpy cannot copy a QRect&).
struct UpdateRecorder {
  QList<QRect> rects;
  explicit UpdateRecorder(VlImageData* model) {
    QObject::connect(model, &VlImageData::updateView, model, [this](QRect& r) { rects << r; });
  }
  int count() const { return int(rects.size()); }
};

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

QByteArray traceText() {
  QBuffer* log = vlTraceLog();
  return log ? log->data() : QByteArray();
}

}  // namespace

class ImageDataTest : public QObject {
  Q_OBJECT

  std::unique_ptr<VlImProc> binding;
  std::unique_ptr<StubControl> stub;
  std::unique_ptr<FakeWindow> window;
  std::unique_ptr<HostImage> image;
  std::unique_ptr<MyImageData> model;
  QStringList boxTexts;

  // A model over a w x h host image of `psType`, showing `region` at `step`.
  void makeModel(int w, int h, int psType, QRect region, int step) {
    model.reset();
    image = std::make_unique<HostImage>(w, h, psType);
    window = std::make_unique<FakeWindow>();
    model = std::make_unique<MyImageData>(window.get(), nullptr, binding.get());
    model->setImage(w, h, reinterpret_cast<unsigned char*>(image->display.data()), w * 4, image->host.data(),
                    image->rowBytes, psType);
    model->setInRectDec(region, step);
  }

  void preview(const piParam& p) {
    piParam q = p;
    model->doParamChanged(&q);
  }

 private slots:
  void initTestCase() {
    vlTraceCreate();
    binding = std::make_unique<VlImProc>(vlStubEnginePath());
    stub = std::make_unique<StubControl>(vlStubEnginePath());
    QVERIFY(stub->ok());
    vlSetMessageBoxHook([this](QMessageBox& box) {
      boxTexts << box.text();
      return int(QMessageBox::Cancel);
    });
  }
  void init() {
    stub->reset();
    boxTexts.clear();
    makeModel(120, 70, 1, QRect(0, 0, 120, 70), 1);
  }
  void cleanupTestCase() {
    model.reset();
    vlSetMessageBoxHook(nullptr);
  }

  // piParam -> what acCreateKernel and acDeblurSharpen receive, bit for bit.
  void parameterMapping_data() {
    QTest::addColumn<int>("dbt");
    QTest::addColumn<double>("drd");
    QTest::addColumn<double>("ddr");
    QTest::addColumn<double>("dlm");
    QTest::addColumn<double>("psp");
    QTest::addColumn<double>("pdt");
    QTest::addColumn<bool>("kernelMade");
    QTest::addColumn<float>("a");
    QTest::addColumn<float>("b");
    QTest::addColumn<int>("usable");
    QTest::addColumn<float>("f0");
    QTest::addColumn<float>("f1");
    QTest::addColumn<float>("f2");
    QTest::addColumn<float>("f4");
    QTest::addColumn<float>("f7");
    QTest::addColumn<float>("f8");
    // DLM 0.2 (the editor's defaults): 4500, 0.9 and f2 = 0.15 x 1.7999999523 =
    // 0.2699999928 rounded to single precision, 0.26999998f (not 0.27f).
    QTest::newRow("defaults, type 0 radius 0") << 0 << 0.0 << 0.0 << 0.2 << 0.0 << 0.0 << true << 0.0f << 0.0f
                                               << 0 << 4500.0f << 0.9f << 0.26999998f << 1.0f << 0.0f << 0.0f;
    QTest::newRow("type 0 radius 3: a = 3/sqrt(3)")
        << 0 << 3.0 << 10.0 << 0.2 << 0.0 << 0.0 << true << 1.7320508f << 10.0f << 1 << 4500.0f << 0.9f
        << 0.26999998f << 1.0f << 0.0f << 0.0f;
    QTest::newRow("type 1 radius 2.5") << 1 << 2.5 << 0.0 << 0.2 << 0.0 << 0.0 << true << 2.5f << 0.0f << 1
                                       << 4500.0f << 0.9f << 0.26999998f << 1.0f << 0.0f << 0.0f;
    QTest::newRow("type 2: a = 2 x radius, b = angle")
        << 2 << 3.0 << 45.0 << 0.2 << 0.0 << 0.0 << true << 6.0f << 45.0f << 1 << 4500.0f << 0.9f
        << 0.26999998f << 1.0f << 0.0f << 0.0f;
    QTest::newRow("radius 0.05 made but unusable")
        << 1 << 0.05 << 0.0 << 0.2 << 0.0 << 0.0 << true << 0.05f << 0.0f << 0 << 4500.0f << 0.9f
        << 0.26999998f << 1.0f << 0.0f << 0.0f;
    QTest::newRow("radius 0.1 usable") << 1 << 0.1 << 0.0 << 0.2 << 0.0 << 0.0 << true << 0.1f << 0.0f << 1
                                       << 4500.0f << 0.9f << 0.26999998f << 1.0f << 0.0f << 0.0f;
    QTest::newRow("type 3 before estimation: kept 0 x 0")
        << 3 << 3.0 << 90.0 << 0.2 << 0.0 << 0.0 << false << 0.0f << 0.0f << 0 << 4500.0f << 0.9f
        << 0.26999998f << 1.0f << 0.0f << 0.0f;
    QTest::newRow("DLM 1: f2 capped at 1") << 1 << 2.0 << 0.0 << 1.0 << 0.0 << 0.0 << true << 2.0f << 0.0f
                                           << 1 << 500.0f << 0.1f << 1.0f << 1.0f << 0.0f << 0.0f;
    QTest::newRow("DLM 0.05: f2 0") << 1 << 2.0 << 0.0 << 0.05 << 0.0 << 0.0 << true << 2.0f << 0.0f << 1
                                    << 5250.0f << 1.05f << 0.0f << 1.0f << 0.0f << 0.0f;
    QTest::newRow("DLM 0: f2 below 0 becomes 0")
        << 1 << 2.0 << 0.0 << 0.0 << 0.0 << 0.0 << true << 2.0f << 0.0f << 1 << 5500.0f << 1.1f << 0.0f
        << 1.0f << 0.0f << 0.0f;
    QTest::newRow("sharpness 0.5, micro contrast 0.5")
        << 1 << 2.0 << 0.0 << 0.2 << 0.5 << 0.5 << true << 2.0f << 0.0f << 1 << 4500.0f << 0.9f << 0.26999998f
        << 2.0f << 0.1f << 0.09f;
    QTest::newRow("micro contrast 1") << 1 << 2.0 << 0.0 << 0.2 << 0.0 << 1.0 << true << 2.0f << 0.0f << 1
                                      << 4500.0f << 0.9f << 0.26999998f << 1.0f << 0.2f << 0.18f;
    QTest::newRow("radius 1e6 clamped to 6")
        << 0 << 1e6 << 0.0 << 0.2 << 0.0 << 0.0 << true << 3.4641016f << 0.0f << 1 << 4500.0f << 0.9f
        << 0.26999998f << 1.0f << 0.0f << 0.0f;
    QTest::newRow("angle 1000 clamped to 180")
        << 2 << 2.0 << 1000.0 << 0.2 << 0.0 << 0.0 << true << 4.0f << 180.0f << 1 << 4500.0f << 0.9f
        << 0.26999998f << 1.0f << 0.0f << 0.0f;
  }
  void parameterMapping() {
    QFETCH(int, dbt);
    QFETCH(double, drd);
    QFETCH(double, ddr);
    QFETCH(double, dlm);
    QFETCH(double, psp);
    QFETCH(double, pdt);
    QFETCH(bool, kernelMade);
    QFETCH(float, a);
    QFETCH(float, b);
    QFETCH(int, usable);
    QFETCH(float, f0);
    QFETCH(float, f1);
    QFETCH(float, f2);
    QFETCH(float, f4);
    QFETCH(float, f7);
    QFETCH(float, f8);
    preview(params(dbt, drd, ddr, dlm, psp, 0.8, pdt));
    const StubState& s = stub->state();
    QCOMPARE(s.deblurCalls, 1);
    QCOMPARE(s.createKernelCalls, kernelMade ? 1 : 0);
    if (kernelMade) {
      QCOMPARE(s.lastCreateKernel.type, dbt);
      QVERIFY2(sameBits(s.lastCreateKernel.a, a), qPrintable(QString::number(s.lastCreateKernel.a, 'g', 9)));
      QVERIFY(sameBits(s.lastCreateKernel.b, b));
      // The record reaches the engine zeroed, with a buffer of 65536 floats.
      QCOMPARE(s.lastCreateKernel.entry.width, 0);
      QCOMPARE(s.lastCreateKernel.entry.height, 0);
      QVERIFY(s.lastCreateKernel.entry.data != nullptr);
    }
    const StubDeblurCall& d = s.lastDeblur;
    QCOMPARE(d.useKernel, usable);
    const float expected[9] = {f0,     f1, f2, 0.8f, f4, float(2.0 * psp / double(0.8f + 0.5f) + 1.0),
                               0.001f, f7, f8};
    for (int i = 0; i < 9; ++i)
      QVERIFY2(sameBits(d.f[i], expected[i]), qPrintable(QStringLiteral("f%1 = %2, expected %3")
                                                             .arg(i)
                                                             .arg(double(d.f[i]), 0, 'g', 9)
                                                             .arg(double(expected[i]), 0, 'g', 9)));
    QVERIFY(d.hasCtrl);
    QCOMPARE(d.ctrl.span, 100000);
    QCOMPARE(d.ctrl.max, 100000);
    QCOMPARE(d.ctrl.cur, 0);
    QVERIFY(d.ctrl.cb != nullptr);
    QCOMPARE(d.ctrl.user, static_cast<void*>(static_cast<VlWindowHooks*>(window.get())));
  }

  // f2 between 0.75 and 1 takes the halved excess; f5 divides by PRD + 0.5
  // summed in single precision.
  void suppressArtifactsKnee() {
    preview(params(1, 2.0, 0.0, 0.5, 0.3, 1.3, 0.0));
    const StubDeblurCall& d = stub->state().lastDeblur;
    const float k = float((0.5 - 0.05) * 1.7999999523162842);
    QVERIFY(k > 0.75f && k < 1.0f);
    QVERIFY(sameBits(d.f[2], (k - 0.75f) * 0.5f + 0.75f));
    QVERIFY(sameBits(d.f[3], 1.3f));
    QVERIFY(sameBits(d.f[5], float(0.6 / double(1.3f + 0.5f) + 1.0)));
  }

  // At decimation d the kernel is made d times smaller (the decimated
  // region's blur is); the kept kernel of type 3 is used as it is.
  void kernelScaledByStep_data() {
    QTest::addColumn<int>("dbt");
    QTest::addColumn<int>("step");
    QTest::addColumn<float>("a");
    QTest::newRow("type 2 at step 3") << 2 << 3 << 2.0f;
    QTest::newRow("type 1 at step 2") << 1 << 2 << 1.5f;
    QTest::newRow("type 0 at step 2") << 0 << 2 << float(double(1.7320508f) / 2);
    QTest::newRow("type 0 at step 1") << 0 << 1 << 1.7320508f;
  }
  void kernelScaledByStep() {
    QFETCH(int, dbt);
    QFETCH(int, step);
    QFETCH(float, a);
    makeModel(120, 70, 1, QRect(0, 0, 120, 70), step);
    preview(params(dbt, 3.0, 30.0));
    QVERIFY2(sameBits(stub->state().lastCreateKernel.a, a),
             qPrintable(QString::number(stub->state().lastCreateKernel.a, 'g', 9)));
    QVERIFY(sameBits(stub->state().lastCreateKernel.b, 30.0f));
    QCOMPARE(stub->state().lastDeblur.useKernel, 1);
  }

  // Parameters that cannot be made valid never reach the engine.
  void refusedParameters_data() {
    QTest::addColumn<int>("dbt");
    QTest::addColumn<double>("drd");
    QTest::addColumn<double>("dlm");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("NaN radius") << 0 << nan << 0.2;
    QTest::newRow("infinite suppress artifacts") << 1 << 2.0 << std::numeric_limits<double>::infinity();
    QTest::newRow("blur type 7") << 7 << 2.0 << 0.2;
    QTest::newRow("blur type -1") << -1 << 2.0 << 0.2;
  }
  void refusedParameters() {
    QFETCH(int, dbt);
    QFETCH(double, drd);
    QFETCH(double, dlm);
    const piParam p = params(dbt, drd, 0.0, dlm);
    preview(p);
    QCOMPARE(stub->state().deblurCalls, 0);
    QCOMPARE(stub->state().createKernelCalls, 0);
    QVERIFY(boxTexts.isEmpty());
    // The processing of OK and the thumbnails refuse them too.
    std::vector<unsigned char> src(16 * 64, 0), dst(16 * 64, 0);
    QCOMPARE(model->procImData(p, 1, 4, 4, src.data(), 64, dst.data(), 64, 1, false), VL_EINVAL);
    QCOMPARE(model->procThumbnail(p, src.data(), dst.data(), 4, 4, 64, 1), VL_EINVAL);
    QCOMPARE(stub->state().deblurCalls, 0);
    // Estimation too.
    piParam q = p;
    q.DBT = 3;
    model->doEstimateBlur(q);
    if (dbt >= 0 && dbt <= 3) QCOMPARE(stub->state().estimateCalls, 0);
    // And a refused record is not recorded in the history.
    window->params = p;
    model->historyRequest(1);
    QCOMPARE(model->history()->undoSize(), 0);
  }

  // A kernel the engine refuses is unusable, never read with stale sizes.
  void refusedKernelIsUnusable() {
    stub->setResult("acCreateKernel", -3);
    preview(params(1, 3.0));
    QCOMPARE(stub->state().createKernelCalls, 1);
    QCOMPARE(stub->state().lastDeblur.useKernel, 0);
    QCOMPARE(stub->state().lastDeblur.kernel.width, 0);
    QCOMPARE(stub->state().lastDeblur.kernel.height, 0);
  }

  // A 100 x 50 region at step 3 is processed as 33 x 16 and shown scaled by
  // 100 / 33.
  void decimation_data() {
    QTest::addColumn<int>("psType");
    QTest::addColumn<int>("rowBytes");
    QTest::newRow("8-bit") << 1 << 112;
    QTest::newRow("16-bit") << 3 << 208;
  }
  void decimation() {
    QFETCH(int, psType);
    QFETCH(int, rowBytes);
    const QRect region(7, 5, 100, 50);
    makeModel(120, 70, psType, region, 3);
    UpdateRecorder updates(model.get());
    preview(params(1, 2.0));

    const StubDeblurCall& d = stub->state().lastDeblur;
    QCOMPARE(d.img.psType, psType);
    QCOMPARE(d.img.width, 33);
    QCOMPARE(d.img.height, 16);
    QCOMPARE(d.img.srcRowBytes, rowBytes);
    QCOMPARE(d.img.dstRowBytes, rowBytes);
    QCOMPARE(d.step, 3);
    QCOMPARE(d.srcCopyBytes, qint64(16) * rowBytes);
    const int bpp = psType == 1 ? 3 : 6;
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 33; ++j)
        QVERIFY2(std::memcmp(d.srcCopy + size_t(i) * rowBytes + size_t(j) * bpp,
                             image->pixel(7 + 3 * j, 5 + 3 * i), bpp) == 0,
                 qPrintable(QStringLiteral("output pixel (%1, %2)").arg(j).arg(i)));

    const StubDisplayCall& v = stub->state().lastDisplay;
    QCOMPARE(stub->state().displayCalls, 1);
    QCOMPARE(v.img.psType, psType);
    QCOMPARE(v.img.width, 33);
    QCOMPARE(v.img.height, 16);
    QCOMPARE(v.img.rowBytes, rowBytes);
    QCOMPARE(v.step, 1);
    QCOMPARE(v.dstWidth, 100);
    QCOMPARE(v.dstHeight, 50);
    QVERIFY(sameBits(v.scale, 100.0f / 33.0f));
    QVERIFY(std::fabs(v.scale - 3.030303f) < 1e-6f);
    QCOMPARE(v.dstRowBytes, 400);
    // The display conversion reads the engine's result, the copied region.
    QVERIFY(std::memcmp(v.srcCopy, d.srcCopy, size_t(16) * rowBytes) == 0);

    // The view shows the processed region over it, the source elsewhere.
    QCOMPARE(updates.count(), 1);
    QCOMPARE(updates.rects.value(0), region);
    QCOMPARE(model->processedImage()->size(), QSize(100, 50));
    const QImage& view = *model->viewImage();
    const auto expect = [&](int x, int y) {
      const unsigned char* p = image->pixel(x, y);
      if (psType == 1) return qRgb(p[0], p[1], p[2]);
      uint16_t s[3];
      std::memcpy(s, p, sizeof s);
      return qRgb(std::min(255, s[0] >> 7), std::min(255, s[1] >> 7), std::min(255, s[2] >> 7));
    };
    QCOMPARE(view.pixel(7, 5), expect(7, 5));
    // The stub scales by nearest neighbour: view offset (31, 13) / 3.0303 is
    // output pixel (10, 4), host pixel (7 + 30, 5 + 12).
    QCOMPARE(view.pixel(7 + 31, 5 + 13), expect(7 + 30, 5 + 12));
    QCOMPARE(view.pixel(2, 2), 0xFF102030u);
    QCOMPARE(view.pixel(110, 60), 0xFF102030u);
    QVERIFY(!model->isStale());
    QVERIFY(!model->isBusy());
  }

  // No whole output column or row: no preview, no error.
  void regionThinnerThanStep() {
    makeModel(60, 2, 1, QRect(0, 0, 60, 2), 3);
    UpdateRecorder updates(model.get());
    preview(params(1, 2.0));
    QCOMPARE(stub->state().deblurCalls, 0);
    QCOMPARE(stub->state().displayCalls, 0);
    QVERIFY(boxTexts.isEmpty());
    QCOMPARE(updates.count(), 0);
    QVERIFY(!model->isBusy());
  }

  // Blur estimation: n = int(DRD * 10 / 6), a (2n+1)^2 kernel centred at
  // (n, n); edge 0 below 0.01, else edge * 0.5 + 0.4.
  void estimation_data() {
    QTest::addColumn<double>("drd");
    QTest::addColumn<double>("ddr");
    QTest::addColumn<bool>("called");
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("centre");
    QTest::addColumn<float>("edge");
    QTest::newRow("radius 0.5: no estimation") << 0.5 << 90.0 << false << 0 << 0 << 0.0f;
    QTest::newRow("radius 0.6: n = 1") << 0.6 << 0.0 << true << 3 << 1 << 0.0f;
    QTest::newRow("radius 3, angle 0") << 3.0 << 0.0 << true << 11 << 5 << 0.0f;
    QTest::newRow("radius 3, angle 90") << 3.0 << 90.0 << true << 11 << 5 << 0.65f;
    QTest::newRow("angle 1: edge below 0.01") << 3.0 << 1.0 << true << 11 << 5 << 0.0f;
    QTest::newRow("radius 6, angle 180") << 6.0 << 180.0 << true << 21 << 10 << 0.9f;
    QTest::newRow("radius 1e6 clamped to 6") << 1e6 << 90.0 << true << 21 << 10 << 0.65f;
  }
  void estimation() {
    QFETCH(double, drd);
    QFETCH(double, ddr);
    QFETCH(bool, called);
    QFETCH(int, side);
    QFETCH(int, centre);
    QFETCH(float, edge);
    // A region large enough for the largest kernel (77 x 77 after the
    // decimation by 2).
    makeModel(240, 180, 1, QRect(10, 10, 180, 160), 2);
    const int historyBefore = model->history()->undoSize();
    model->doEstimateBlur(params(3, drd, ddr));
    const StubState& s = stub->state();
    QCOMPARE(s.estimateCalls, called ? 1 : 0);
    QCOMPARE(window->progressTexts.value(0), QStringLiteral("Estimating blur ..."));
    if (called) {
      const StubEstimateCall& e = s.lastEstimate;
      QCOMPARE(e.kernelEntry.width, side);
      QCOMPARE(e.kernelEntry.height, side);
      QCOMPARE(e.kernelEntry.centreX, centre);
      QCOMPARE(e.kernelEntry.centreY, centre);
      QVERIFY(sameBits(e.edge, edge));
      QCOMPARE(e.img.width, 90);
      QCOMPARE(e.img.height, 80);
      QCOMPARE(e.img.rowBytes, vlRegionRowBytes(1, 90));
      QCOMPARE(e.step, 2);
      QCOMPARE(e.ctrl.span, 10000000);
      QCOMPARE(e.ctrl.max, 10000000);
    }
    QCOMPARE(model->keptKernel().width, side);
    QCOMPARE(model->keptKernel().height, side);
    QCOMPARE(model->keptKernel().centreX, centre);
    // The estimation is followed by a preview with the kept kernel.
    QCOMPARE(s.deblurCalls, 1);
    QCOMPARE(s.createKernelCalls, 0);
    QCOMPARE(s.lastDeblur.useKernel, called ? 1 : 0);
    QCOMPARE(s.lastDeblur.kernel.width, side);
    if (called) QCOMPARE(s.lastDeblur.kernelSum, 1.0f);
    QCOMPARE(model->history()->undoSize(), historyBefore);
  }

  // Every radius step as the radius slider turns it into DRD (k / 10 x 6,
  // 4.1999999999999993 for step 7) sizes the kernel of step k, in Estimate
  // Blur and in a silent run's estimation alike.
  void estimationSteps_data() {
    QTest::addColumn<int>("step");
    for (int k = 0; k <= 10; ++k) QTest::addRow("step %d", k) << k;
  }
  void estimationSteps() {
    QFETCH(int, step);
    const piParam p = params(3, double(step) / 10 * 6);
    const int side = step < 1 ? 0 : 2 * step + 1;
    makeModel(120, 80, 1, QRect(0, 0, 120, 80), 1);  // large enough for step 10 (77 x 77)
    model->doEstimateBlur(p);
    QCOMPARE(stub->state().estimateCalls, step < 1 ? 0 : 1);
    if (step >= 1) QCOMPARE(stub->state().lastEstimate.kernelEntry.width, side);
    QCOMPARE(model->keptKernel().width, side);

    stub->reset();
    makeModel(120, 80, 1, QRect(0, 0, 120, 80), 1);
    const std::string why = model->estimateForSilentRun(p);
    QCOMPARE(why.empty(), step >= 1);
    QCOMPARE(stub->state().estimateCalls, step < 1 ? 0 : 1);
    if (step >= 1) QCOMPARE(stub->state().lastEstimate.kernelEntry.height, side);
    QCOMPARE(model->keptKernel().height, side);
  }

  void estimationOnlyForTypeThree() {
    model->doEstimateBlur(params(1, 3.0, 90.0));
    QCOMPARE(stub->state().estimateCalls, 0);
    QCOMPARE(stub->state().deblurCalls, 0);
  }

  // A failed estimation leaves no usable kernel.
  void failedEstimationIsUnusable() {
    model->doEstimateBlur(params(3, 3.0));
    QCOMPARE(model->keptKernel().width, 11);
    stub->setResult("acBlurEstimate", -5);
    model->doEstimateBlur(params(3, 3.0));
    QCOMPARE(model->keptKernel().width, 0);
    QCOMPARE(stub->state().lastDeblur.useKernel, 0);
  }

  // What an estimation came to: a kernel that deblurs, the engine's answer
  // for a region without edges (the kernel that changes nothing), or no
  // kernel at all. A silent run ends with the reason in the last two cases.
  void estimationOutcome_data() {
    QTest::addColumn<int>("engineResult");
    QTest::addColumn<bool>("impulse");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("silentReason");  // its start; empty: none
    QTest::newRow("blur found") << 1 << false << int(MyImageData::Estimate::Made) << "";
    QTest::newRow("no edges")
        << 1 << true << int(MyImageData::Estimate::NoEdges)
        << "Error: blur type 3 (Unknown/Estimate) could not estimate a blur: the centre of "
           "the image has no edges";
    QTest::newRow("engine failure") << -5 << false << int(MyImageData::Estimate::Failed)
                                    << "Error: the blur estimation of blur type 3 (Unknown/Estimate) failed "
                                       "(engine result -5).";
  }
  void estimationOutcome() {
    QFETCH(int, engineResult);
    QFETCH(bool, impulse);
    QFETCH(QString, silentReason);
    stub->setResult("acBlurEstimate", engineResult);
    stub->setEstimateImpulse(impulse);
    QTEST(int(model->doEstimateBlur(params(3, 3.0))), "outcome");
    // A silent run keeps no kernel from before: a new model estimates.
    makeModel(120, 70, 1, QRect(0, 0, 120, 70), 1);
    const QString why = QString::fromStdString(model->estimateForSilentRun(params(3, 3.0)));
    if (silentReason.isEmpty())
      QVERIFY2(why.isEmpty(), qPrintable(why));
    else
      QVERIFY2(why.startsWith(silentReason), qPrintable(why));
  }

  // An engine failure shows error 1000 + result and ends the editor.
  void engineFailure_data() {
    QTest::addColumn<int>("rc");
    QTest::addColumn<QString>("text");
    QTest::newRow("-3") << -3 << QStringLiteral("Proc Engine Error - Error Code: 997");
    QTest::newRow("stopped (0)") << 0 << QStringLiteral("Proc Engine Error - Error Code: 1000");
    QTest::newRow("-898") << -898 << QStringLiteral("Proc Engine Error - Error Code: 102");
  }
  void engineFailure() {
    QFETCH(int, rc);
    QFETCH(QString, text);
    stub->setResult("acDeblurSharpen", rc);
    QString raised;
    try {
      preview(params(1, 2.0));
    } catch (const EditorAbort& e) {
      raised = QString::fromUtf8(e.what());
    }
    QCOMPARE(boxTexts, QStringList{text});
    QCOMPARE(raised, QStringLiteral("Proc Engine Error"));
    QCOMPARE(stub->state().displayCalls, 0);
    QVERIFY(!model->isBusy());
  }

  // A region outside the image shows error 1005 and ends the editor.
  void regionFailure() {
    makeModel(120, 70, 1, QRect(0, 0, 120, 70), 1);
    QRect region(50, 20, 100, 100);  // clipped to the image: fine
    model->setInRectDec(region, 1);
    preview(params(1, 2.0));
    QCOMPARE(stub->state().deblurCalls, 1);
    QCOMPARE(stub->state().lastDeblur.img.width, 70);

    QRect full(0, 0, 120, 70);
    model->setInRectDec(full, 0);  // a step below 1
    QString raised;
    try {
      preview(params(1, 2.0));
    } catch (const EditorAbort& e) {
      raised = QString::fromUtf8(e.what());
    }
    QCOMPARE(boxTexts, QStringList{QStringLiteral("GetInRectData failure - Error Code: 1005")});
    QCOMPARE(raised, QStringLiteral("getInRectData failure"));
    QVERIFY(traceText().contains("VA:DoProc() - getInRectData - failure\n"));
    QCOMPARE(stub->state().deblurCalls, 1);
  }

  void getInRectDataBounds() {
    std::vector<unsigned char> out(64 * 16, 0);
    QVERIFY(model->getInRectData(QRect(0, 0, 120, 70), 8, out.data(), 64));
    QVERIFY(!model->getInRectData(QRect(0, 0, 121, 70), 8, out.data(), 64));
    QVERIFY(!model->getInRectData(QRect(0, 0, 120, 71), 8, out.data(), 64));
    QVERIFY(!model->getInRectData(QRect(-1, 0, 10, 10), 1, out.data(), 64));
    QVERIFY(!model->getInRectData(QRect(0, 0, 10, 10), 0, out.data(), 64));
    QVERIFY(!model->getInRectData(QRect(0, 0, 30, 10), 1, out.data(), 64));  // 90 bytes per row > 64
  }

  // Requests raised from inside the progress callback (a resize served
  // there changes the region; its timer then asks for a preview) cannot
  // reach the engine, which would turn them away: they wait, and once the
  // running preview ends one preview runs for the region as it is then,
  // with the latest parameters.
  void reentryRemembered() {
    UpdateRecorder updates(model.get());
    int calls = 0;
    const QRect tall(30, 0, 40, 70);
    window->onProgress = [&](int, int) {
      if (++calls > 2) return;
      QRect r = tall;
      model->setInRectDec(r, 1);
      preview(params(1, calls == 1 ? 3.0 : 4.0));
    };
    preview(params(1, 2.0));
    window->onProgress = nullptr;
    QVERIFY(traceText().contains("VQ-MyImageData::doProc(), end - reentry blocked\n"));
    QCOMPARE(window->progressTexts.value(0), QStringLiteral("processing..."));
    QCOMPARE(stub->state().deblurCalls, 2);
    QCOMPARE(stub->state().lastCreateKernel.a, 4.0f);
    QCOMPARE(stub->state().lastDeblur.img.width, 40);
    QCOMPARE(stub->state().lastDeblur.img.height, 70);
    QVERIFY(!model->hasPendingRequest());
    // The first preview showed the region it was made for, the second the
    // new one.
    QCOMPARE(updates.rects, (QList<QRect>{QRect(0, 0, 120, 70), tall}));
    QVERIFY(!model->isBusy());
  }

  // A request raised while the blur estimation runs is served by the
  // preview that follows the estimation, with the request's parameters.
  void reentryDuringEstimation() {
    bool asked = false;
    window->onProgress = [&](int, int) {
      if (asked) return;
      asked = true;
      preview(params(3, 3.0, 90.0, 0.4));
    };
    piParam p = params(3, 3.0, 90.0);
    model->doEstimateBlur(p);
    window->onProgress = nullptr;
    QVERIFY(asked);
    QCOMPARE(stub->state().estimateCalls, 1);
    QCOMPARE(stub->state().deblurCalls, 1);
    QVERIFY(sameBits(stub->state().lastDeblur.f[1], float(1.1 - 0.4)));
    QVERIFY(!model->hasPendingRequest());
  }

  // OK's processing counts as busy: a preview asked for from its progress
  // callback never reaches the engine (which would turn it away and leave
  // the preview's buffer unwritten), and is not run afterwards.
  void finalProcessingBlocksPreviews() {
    window->onProgress = [&](int, int) { preview(params(1, 4.0)); };
    std::vector<unsigned char> copy(image->host);
    const int rc = model->procFinal(params(1, 2.0), 1, 120, 70, copy.data(), image->rowBytes,
                                    image->host.data(), image->rowBytes);
    window->onProgress = nullptr;
    QCOMPARE(rc, 1);
    QCOMPARE(stub->state().deblurCalls, 1);
    QCOMPARE(stub->state().lastDeblur.img.width, 120);
    QCOMPARE(stub->state().lastDeblur.step, 1);
    QVERIFY(stub->state().lastDeblur.hasCtrl);
    QVERIFY(stub->state().lastDeblur.ctrl.cb);
    QVERIFY(!model->hasPendingRequest());
    QVERIFY(!model->isBusy());
    // Afterwards previews run again.
    preview(params(1, 4.0));
    QCOMPARE(stub->state().deblurCalls, 2);
  }

  // OK's processing asked for from a preview's progress callback (a timer or
  // a signal served there) would reach the engine inside the preview's call;
  // the engine turns such a call away with its "done" and writes nothing. It
  // is refused without an engine call, never reported as done, and the
  // running preview stays busy to its end.
  void finalProcessingDuringAPreviewIsRefused() {
    std::vector<unsigned char> copy(image->host);
    int rc = 1;
    bool asked = false, busyAfter = false;
    window->onProgress = [&](int, int) {
      if (asked) return;
      asked = true;
      rc = model->procFinal(params(1, 2.0), 1, 120, 70, copy.data(), image->rowBytes, image->host.data(),
                            image->rowBytes);
      busyAfter = model->isBusy();
    };
    preview(params(1, 1.0));
    window->onProgress = nullptr;
    QVERIFY(asked);
    QCOMPARE(rc, kVlFinalRefused);
    QVERIFY(busyAfter);
    QCOMPARE(stub->state().refusedCalls, 0);
    QCOMPARE(stub->state().deblurCalls, 1);
    QVERIFY(!model->isBusy());
  }

  // Undo and redo recompute with the restored record and show it.
  void undoRecomputesAndShows() {
    QSignalSpy status(model.get(), &VlImageData::historyStatusChange);
    window->params = params(1, 1.0);
    model->historyRequest(1);
    window->params = params(1, 2.0);
    model->historyRequest(1);
    QCOMPARE(status.last().at(0).toInt(), 1);
    model->historyRequest(2);
    QCOMPARE(status.last().at(0).toInt(), 2);
    QCOMPARE(stub->state().deblurCalls, 1);
    QCOMPARE(stub->state().lastCreateKernel.a, 1.0f);
    QCOMPARE(window->shown.size(), size_t(1));
    QCOMPARE(window->shown.back().DRD, 1.0);
    model->historyRequest(3);
    QCOMPARE(status.last().at(0).toInt(), 1);
    QCOMPARE(stub->state().deblurCalls, 2);
    QCOMPARE(stub->state().lastCreateKernel.a, 2.0f);
    QCOMPARE(window->shown.back().DRD, 2.0);
  }

  // Stale flag and mode changes.
  void modeChanges() {
    QRect region(0, 0, 60, 30);
    QRect view(0, 0, 60, 30);
    model->setInRectDec(region, 1);
    window->params = params(1, 2.0);
    preview(window->params);
    QCOMPARE(stub->state().deblurCalls, 1);
    QVERIFY(!model->isStale());

    UpdateRecorder updates(model.get());
    model->modeChange(view, 0);  // original: the source shown
    QCOMPARE(updates.count(), 1);
    QCOMPARE(model->viewImage()->pixel(3, 3), 0xFF102030u);
    model->modeChange(view, 0);  // the same mode again: nothing
    QCOMPARE(updates.count(), 1);
    model->modeChange(view, 1);  // not stale: the kept preview, no engine call
    QCOMPARE(stub->state().deblurCalls, 1);
    QCOMPARE(updates.count(), 2);
    QCOMPARE(model->viewImage()->pixel(3, 3), qRgb(3, 3, 0));

    model->modeChange(view, 0);
    QRect moved(10, 10, 60, 30);
    model->setInRectDec(moved, 1);  // in mode 0: stale
    QVERIFY(model->isStale());
    model->setNeedsUpd();  // a click without a drag keeps the preview
    QVERIFY(!model->isStale());
    model->setInRectDec(moved, 1);
    model->modeChange(view, 1);  // stale: recompute
    QCOMPARE(stub->state().deblurCalls, 2);
    QCOMPARE(stub->state().lastDeblur.img.width, 60);

    // In mode 1 a region change is not stale; requestUpdate recomputes.
    QRect other(20, 20, 40, 20);
    model->setInRectDec(other, 1);
    QVERIFY(!model->isStale());
    model->requestUpdate(other);
    QCOMPARE(stub->state().deblurCalls, 3);
    QCOMPARE(stub->state().lastDeblur.img.width, 40);
    QRect whole;
    model->requestUpdate(whole);  // the null rect: the whole image
    QCOMPARE(model->processRegion(), QRect(0, 0, 120, 70));
    QCOMPARE(stub->state().lastDeblur.img.width, 120);
  }

  // The display conversion of setup and of each preview receives the
  // document's profile and the monitor's (refreshed each time).
  void profilesReachDisplayConversion() {
    QByteArray doc(300, 'd');
    binding->setSourceProfile(doc.data(), int(doc.size()));
    struct Source : MonitorProfileSource {
      QByteArray bytes;
      QByteArray profileBytes(int) override { return bytes; }
    };
    auto source = std::make_unique<Source>();
    Source* raw = source.get();
    raw->bytes = QByteArray(200, '\0');
    raw->bytes[3] = char(200);
    raw->bytes.replace(36, 4, "acsp");
    binding->setMonitorProfileSource(std::move(source));

    model->setup();
    const StubDisplayCall& v = stub->state().lastDisplay;
    QCOMPARE(v.icc.srcProfile, static_cast<void*>(doc.data()));
    QCOMPARE(v.icc.srcProfileSize, 300);
    QCOMPARE(v.icc.dstProfileSize, 200);
    QCOMPARE(v.img.width, 120);
    QCOMPARE(v.scale, 1.0f);
    QCOMPARE(model->sourceImage()->pixel(5, 7), qRgb(5, 7, 5 ^ 7));

    raw->bytes.replace(36, 4, "xxxx");  // no longer a profile
    QRect region(0, 0, 20, 20);
    model->setInRectDec(region, 1);
    preview(params(1, 2.0));
    QCOMPARE(stub->state().lastDisplay.icc.dstProfileSize, 0);
    QVERIFY(stub->state().lastDisplay.icc.dstProfile == nullptr);
    QCOMPARE(stub->state().lastDisplay.icc.srcProfileSize, 300);

    binding->setSourceProfile(nullptr, 0);
    binding->setMonitorProfileSource(nullptr);
  }

  // 16-bit samples: v >> 7 below 32640, else 255.
  void hostToDisplay() {
    const uint16_t row[6] = {32639, 32640, 128, 32768, 0, 65535};
    uint32_t out[2] = {0, 0};
    rgb16ToQImage(2, 1, reinterpret_cast<const unsigned char*>(row), 12,
                  reinterpret_cast<unsigned char*>(out), 8);
    QCOMPARE(out[0], qRgb(254, 255, 1));
    QCOMPARE(out[1], qRgb(255, 0, 255));
    const unsigned char row8[6] = {1, 2, 3, 250, 251, 252};
    rgb8ToQImage(2, 1, row8, 6, reinterpret_cast<unsigned char*>(out), 8);
    QCOMPARE(out[0], qRgb(1, 2, 3));
    QCOMPARE(out[1], qRgb(250, 251, 252));
  }

  // Region buffer sizes: row bytes by the layout rule, refused when they
  // would overflow.
  void bufferSizes() {
    QCOMPARE(vlRegionRowBytes(1, 33), 112);
    QCOMPARE(vlRegionRowBytes(3, 33), 208);
    QCOMPARE(vlRegionRowBytes(1, 0), 16);
    QCOMPARE(vlRegionRowBytes(1, 16), 64);
    QCOMPARE(vlRegionRowBytes(3, 400000000), 0);  // 2.4e9 bytes: not an int
    QCOMPARE(vlRegionRowBytes(1, -1), 0);
    QCOMPARE(vlBufferBytes(17, 112), size_t(1904));
    QCOMPARE(vlBufferBytes(1LL << 31, 1LL << 31), size_t(0));
    QCOMPARE(vlBufferBytes(-1, 16), size_t(0));
    // 4 GiB and more: a size only a 64-bit size_t holds (a 32-bit build
    // refuses it instead of wrapping to a small buffer).
    const unsigned long long big = 65536ULL * 65537ULL;
    QCOMPARE(vlBufferBytes(65536, 65537), sizeof(size_t) == 8 ? size_t(big) : size_t(0));
    QCOMPARE(vlBufferBytes(65537, 65536), sizeof(size_t) == 8 ? size_t(big) : size_t(0));
  }

  // Thumbnails: the w x h region centred in the image at min(step, maxStep);
  // beyond a small image the thumbnail is black.
  void thumbnails() {
    std::unique_ptr<QImage> t(model->thumbnailImage(20, 10, 4, 3));
    QCOMPARE(t->size(), QSize(20, 10));
    // Region 60 x 30 at (30, 20), step 3.
    QCOMPARE(t->pixel(0, 0), qRgb(30, 20, 30 ^ 20));
    QCOMPARE(t->pixel(19, 9), qRgb(30 + 57, 20 + 27, (30 + 57) ^ (20 + 27)));

    makeModel(10, 6, 3, QRect(0, 0, 10, 6), 1);
    std::unique_ptr<QImage> small(model->thumbnailImage(8, 8, 2, 1));
    QCOMPARE(small->pixel(0, 0), qRgb(0, 0, 255));
    QCOMPARE(small->pixel(6, 5), qRgb((7 * 64) >> 7, (5 * 64 + 1) >> 7, 255));  // region from x = 1
    QCOMPARE(small->pixel(0, 6), qRgb(0, 0, 0));
    QCOMPARE(small->pixel(7, 7), qRgb(0, 0, 0));

    bool raised = false;
    try {
      std::unique_ptr<QImage> none(model->thumbnailImage(8, 8, 0, 3));
    } catch (const EditorAbort& e) {
      raised = QString::fromUtf8(e.what()) == QStringLiteral("getInRectData failure");
    }
    QVERIFY(raised);
    QVERIFY(boxTexts.isEmpty());

    // Thumbnails are processed without progress.
    std::vector<unsigned char> src(size_t(vlRegionRowBytes(3, 8)) * 8, 0), dst(src.size(), 0);
    QCOMPARE(model->procThumbnail(params(1, 2.0), src.data(), dst.data(), 8, 8, vlRegionRowBytes(3, 8), 1),
             1);
    QCOMPARE(stub->state().lastDeblur.img.psType, 3);
    QVERIFY(stub->state().lastDeblur.ctrl.cb == nullptr);
  }
};

QTEST_MAIN(ImageDataTest)
#include "imagedata_test.moc"
