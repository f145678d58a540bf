// The image model with the real engine: a blurred photograph previewed
// through the model comes back sharper, at decimation 1 and 2, 8-bit and
// 16-bit, and the progress display reaches its maximum; a preset thumbnail
// of a large blurred photograph is sharper than its crop; Generic's Blur
// Radius gives the engine's Gaussian the sigma the user's guide names.
#include <QFile>
#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <QtTest>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "enginepaths.h"
#include "fakewindow.h"
#include "imagedata.h"
#include "presetitem.h"
#include "tracelog.h"
#include "vlimproc.h"
#include "vlpresets.h"

namespace {

// R, G, B planes of a photograph as doubles in [0, 255].
struct Planes {
  int width = 0, height = 0;
  std::vector<double> v[3];
  double at(int c, int x, int y) const { return v[c][size_t(y) * width + x]; }
};

Planes loadPhoto(const QString& name) {
  QImage img(QStringLiteral(VL_TEST_DATA_DIR "/") + name);
  Planes p;
  if (img.isNull()) return p;
  img = img.convertToFormat(QImage::Format_RGB32);
  p.width = img.width(), p.height = img.height();
  for (auto& plane : p.v) plane.resize(size_t(p.width) * p.height);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const QRgb c = img.pixel(x, y);
      p.v[0][size_t(y) * p.width + x] = qRed(c);
      p.v[1][size_t(y) * p.width + x] = qGreen(c);
      p.v[2][size_t(y) * p.width + x] = qBlue(c);
    }
  return p;
}

// Direct convolution with a normalised Gaussian of standard deviation sigma
// (the editor's generic blur of radius sigma * sqrt(3)), edges replicated.
Planes gaussianBlur(const Planes& in, double sigma) {
  const int r = int(3 * sigma + 0.5);
  std::vector<double> k(size_t(2 * r + 1));
  double sum = 0;
  for (int i = -r; i <= r; ++i) sum += k[size_t(i + r)] = std::exp(-i * i / (2 * sigma * sigma));
  for (double& w : k) w /= sum;
  Planes out = in;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < in.height; ++y)
      for (int x = 0; x < in.width; ++x) {
        double acc = 0;
        for (int j = -r; j <= r; ++j)
          for (int i = -r; i <= r; ++i)
            acc += k[size_t(i + r)] * k[size_t(j + r)] *
                   in.at(c, std::clamp(x + i, 0, in.width - 1), std::clamp(y + j, 0, in.height - 1));
        out.v[c][size_t(y) * in.width + x] = acc;
      }
  return out;
}

// The photograph extended to width x height by mirroring it at its edges
// (period 2 x its size), so a large image keeps natural edges everywhere.
Planes mirrored(const Planes& in, int width, int height) {
  auto reflect = [](int i, int n) {
    i %= 2 * n;
    return i < n ? i : 2 * n - 1 - i;
  };
  Planes out;
  out.width = width, out.height = height;
  for (int c = 0; c < 3; ++c) {
    out.v[c].resize(size_t(width) * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        out.v[c][size_t(y) * width + x] = in.at(c, reflect(x, in.width), reflect(y, in.height));
  }
  return out;
}

// The same Gaussian as gaussianBlur, applied as two 1-D passes (a large
// image would take long with the 2-D sum).
Planes separableBlur(const Planes& in, double sigma) {
  const int r = int(3 * sigma + 0.5);
  std::vector<double> k(size_t(2 * r + 1));
  double sum = 0;
  for (int i = -r; i <= r; ++i) sum += k[size_t(i + r)] = std::exp(-i * i / (2 * sigma * sigma));
  for (double& w : k) w /= sum;
  Planes rows = in, out = in;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < in.height; ++y)
      for (int x = 0; x < in.width; ++x) {
        double acc = 0;
        for (int i = -r; i <= r; ++i) acc += k[size_t(i + r)] * in.at(c, std::clamp(x + i, 0, in.width - 1), y);
        rows.v[c][size_t(y) * in.width + x] = acc;
      }
    for (int y = 0; y < in.height; ++y)
      for (int x = 0; x < in.width; ++x) {
        double acc = 0;
        for (int j = -r; j <= r; ++j)
          acc += k[size_t(j + r)] * rows.at(c, x, std::clamp(y + j, 0, in.height - 1));
        out.v[c][size_t(y) * in.width + x] = acc;
      }
  }
  return out;
}

// PSNR in dB of `image`'s rect against the sharp photograph, whose pixel
// (x + dx, y + dy) lies under the image's pixel (x, y).
double psnrAt(const QImage& image, const Planes& sharp, const QRect& rect, int dx, int dy) {
  double se = 0;
  long n = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x) {
      const QRgb c = image.pixel(x, y);
      const double d[3] = {qRed(c) - sharp.at(0, x + dx, y + dy), qGreen(c) - sharp.at(1, x + dx, y + dy),
                           qBlue(c) - sharp.at(2, x + dx, y + dy)};
      for (double e : d) se += e * e, ++n;
    }
  return 10 * std::log10(255.0 * 255.0 / (se / n));
}

// PSNR in dB of the view image's rect against the sharp photograph.
double psnr(const QImage& view, const Planes& sharp, const QRect& rect) {
  double se = 0;
  long n = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x) {
      const QRgb c = view.pixel(x, y);
      const double d[3] = {qRed(c) - sharp.at(0, x, y), qGreen(c) - sharp.at(1, x, y),
                           qBlue(c) - sharp.at(2, x, y)};
      for (double e : d) se += e * e, ++n;
    }
  return 10 * std::log10(255.0 * 255.0 / (se / n));
}

// The photograph in host layout (1: 8-bit, 3: 16-bit RGB), rows packed.
std::vector<unsigned char> hostImage(const Planes& img, int psType) {
  const int bpp = psType == 1 ? 3 : 6;
  const int rowBytes = img.width * bpp;
  std::vector<unsigned char> host(size_t(rowBytes) * img.height);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      for (int c = 0; c < 3; ++c) {
        const double v = img.at(c, x, y);
        unsigned char* p = host.data() + size_t(y) * rowBytes + size_t(x) * bpp;
        if (psType == 1) {
          p[c] = uint8_t(std::lround(v));
        } else {
          const uint16_t s = uint16_t(std::lround(v * 32768.0 / 255.0));
          std::memcpy(p + 2 * c, &s, 2);
        }
      }
  return host;
}

// The engine's acCreateKernel, and what it made when the model last called
// it through recordingCreateKernel.
VlAcCreateKernelFn engineCreateKernel = nullptr;
struct MadeKernel {
  int type = -1, rc = 0, width = 0, height = 0, centreX = 0, centreY = 0;
  std::vector<float> samples;
};
MadeKernel lastKernel;
int recordingCreateKernel(int type, float a, float b, BlurKernel* k) {
  const int rc = engineCreateKernel(type, a, b, k);
  lastKernel = {type, rc, k->width, k->height, k->centreX, k->centreY, {}};
  if (rc == 1) lastKernel.samples.assign(k->data, k->data + size_t(k->width) * k->height);
  return rc;
}

// A model over its own copies of the host image and display bits.
struct ModelOver {
  std::vector<unsigned char> host;
  std::vector<uint32_t> display;
  FakeWindow window;
  MyImageData model;
  ModelOver(const Planes& img, int psType, VlImProc* binding)
      : host(hostImage(img, psType)),
        display(size_t(img.width) * img.height, 0xFF000000u),
        model(&window, nullptr, binding) {
    model.setImage(img.width, img.height, reinterpret_cast<unsigned char*>(display.data()), img.width * 4,
                   host.data(), img.width * (psType == 1 ? 3 : 6), psType);
    model.setup();
  }
  QImage preview(const QRect& region, int step, piParam p) {
    QRect r = region;
    model.setInRectDec(r, step);
    model.doParamChanged(&p);
    return model.viewImage()->copy(region);
  }
};

}  // namespace

class ImageDataEngineTest : public QObject {
  Q_OBJECT
  std::unique_ptr<VlImProc> binding;
  Planes sharp, blurred;

 private slots:
  void initTestCase() {
    vlTraceCreate();
    binding = std::make_unique<VlImProc>(vlRealEnginePath());
    sharp = loadPhoto(QStringLiteral("astronaut_256.ppm"));
    QCOMPARE(sharp.width, 256);
    blurred = gaussianBlur(sharp, std::sqrt(3.0));
  }

  void previewIsSharper_data() {
    QTest::addColumn<int>("psType");
    QTest::addColumn<int>("step");
    QTest::newRow("8-bit, step 1") << 1 << 1;
    QTest::newRow("8-bit, step 2") << 1 << 2;
    QTest::newRow("16-bit, step 1") << 3 << 1;
    QTest::newRow("16-bit, step 2") << 3 << 2;
  }
  void previewIsSharper() {
    QFETCH(int, psType);
    QFETCH(int, step);
    ModelOver m(blurred, psType, binding.get());
    FakeWindow& window = m.window;
    MyImageData& model = m.model;
    QRect visible(24, 16, 200, 224);
    model.setInRectDec(visible, step);
    // Measured away from the region's edges, where the deconvolution has
    // no neighbours to work with.
    const QRect measured = visible.adjusted(12, 12, -12, -12);

    // The same path without deblurring (radius 0: no usable kernel, no
    // sharpening, no contrast) is the reference for what the model shows of
    // the blurred photograph at this step.
    piParam plain = vlDefaultParams();
    model.doParamChanged(&plain);
    const double before = psnr(*model.viewImage(), sharp, measured);

    piParam p = vlDefaultParams();
    p.DBT = 0;
    p.DRD = 3.0;  // a Gaussian of sigma 3 / sqrt(3)
    p.DLM = 0.2;
    window.progress.clear();
    model.doParamChanged(&p);
    const double after = psnr(*model.viewImage(), sharp, measured);
    qInfo("PSNR %s: blurred %.2f dB, previewed %.2f dB", QTest::currentDataTag(), before, after);
    QVERIFY2(after > before + (step == 1 ? 2.0 : 0.5),
             qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(after)));

    QVERIFY(!window.progress.empty());
    bool reachedMax = false;
    for (const auto& [done, total] : window.progress) reachedMax |= total > 0 && done == total;
    QVERIFY(reachedMax);
    QCOMPARE(window.progress.back().second, 100000);
  }

  // The presets panel's thumbnail of a 1200 x 900 photograph: a 240 x 180
  // crop from the middle at full resolution, deblurred with the preset's
  // full-size kernel, is sharper than the blurred crop.
  void presetThumbnailIsSharper() {
    const int w = 1200, h = 900, rowBytes = w * 3;
    const Planes large = mirrored(loadPhoto(QStringLiteral("astronaut_512.ppm")), w, h);
    QCOMPARE(large.width, w);
    const Planes blurredLarge = separableBlur(large, std::sqrt(3.0));
    std::vector<unsigned char> host(size_t(rowBytes) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c)
          host[size_t(y) * rowBytes + size_t(x) * 3 + c] = uint8_t(std::lround(blurredLarge.at(c, x, y)));
    std::vector<uint32_t> display(size_t(w) * h, 0xFF000000u);
    FakeWindow window;
    MyImageData model(&window, nullptr, binding.get());
    model.setImage(w, h, reinterpret_cast<unsigned char*>(display.data()), w * 4, host.data(), rowBytes, 1);
    model.setup();

    VlPresets panel(model.sourceImage(), &window, &model);
    auto* preset = new PresetItem;
    preset->name = QStringLiteral("Generic 3");
    preset->params = vlDefaultParams();
    preset->params.DBT = 0;
    preset->params.DRD = 3.0;  // the blur above: a Gaussian of sigma 3 / sqrt(3)
    preset->params.DLM = 0.2;
    panel.list()->addItem(preset);
    panel.makeThumbnails(false);
    QVERIFY(preset->thumbnail);
    const QImage thumb = preset->thumbnail->toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(thumb.size(), QSize(240, 180));

    // The crop's place in the image; measured away from its edges, where
    // the deconvolution has no neighbours to work with.
    const int x0 = (w - 240) / 2, y0 = (h - 180) / 2;
    const QRect measured = QRect(0, 0, 240, 180).adjusted(12, 12, -12, -12);
    QImage blurredCrop(240, 180, QImage::Format_ARGB32);
    for (int y = 0; y < 180; ++y)
      for (int x = 0; x < 240; ++x) {
        const unsigned char* p = host.data() + size_t(y + y0) * rowBytes + size_t(x + x0) * 3;
        blurredCrop.setPixel(x, y, qRgb(p[0], p[1], p[2]));
      }
    const double before = psnrAt(blurredCrop, large, measured, x0, y0);
    const double after = psnrAt(thumb, large, measured, x0, y0);
    qInfo("PSNR thumbnail: blurred crop %.2f dB, thumbnail %.2f dB", before, after);
    // The same margin as the step-1 preview above: a thumbnail deblurred
    // with a kernel divided by the decimation (5 here) stays within a few
    // hundredths of a dB of the blurred crop.
    QVERIFY2(after > before + 2.0, qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(after)));
  }

  // Generic's Blur Radius r is a Gaussian of standard deviation r / sqrt(3),
  // as the user's guide and the README say: the kernel that the model has the
  // engine make for a preview has the second moment (r / sqrt(3))^2 along
  // each axis, none across, and its centre of mass on its centre sample.
  // The kernel ends about 3 sigma out, which leaves a few per cent of the moment
  // off; a radius read as sigma would give 3 times the moment.
  void genericBlurRadiusIsSigmaTimesRootThree_data() {
    QTest::addColumn<double>("radius");
    QTest::newRow("1.5") << 1.5;
    QTest::newRow("2.6") << 2.6;
    QTest::newRow("3") << 3.0;
    QTest::newRow("6") << 6.0;
  }
  void genericBlurRadiusIsSigmaTimesRootThree() {
    QFETCH(double, radius);
    ModelOver m(sharp, 1, binding.get());
    piParam p = vlDefaultParams();
    p.DBT = 0;
    p.DRD = radius;
    engineCreateKernel = binding->acCreateKernel;
    binding->acCreateKernel = &recordingCreateKernel;
    lastKernel = MadeKernel();
    m.preview(QRect(0, 0, 64, 64), 1, p);
    binding->acCreateKernel = engineCreateKernel;
    QCOMPARE(lastKernel.type, 0);
    QCOMPARE(lastKernel.rc, 1);
    QVERIFY(!lastKernel.samples.empty());

    double sum = 0, mx = 0, my = 0, mxx = 0, myy = 0, mxy = 0;
    for (int y = 0; y < lastKernel.height; ++y)
      for (int x = 0; x < lastKernel.width; ++x) {
        const double k = lastKernel.samples[size_t(y) * lastKernel.width + x];
        const double dx = x - lastKernel.centreX, dy = y - lastKernel.centreY;
        sum += k, mx += k * dx, my += k * dy, mxx += k * dx * dx, myy += k * dy * dy, mxy += k * dx * dy;
      }
    const double sigma2 = radius * radius / 3.0;
    qInfo("DRD %g: second moments %.4f and %.4f against (r / sqrt 3)^2 = %.4f", radius, mxx, myy, sigma2);
    QVERIFY(std::abs(sum - 1.0) < 1e-5);
    QVERIFY(std::abs(mx) < 1e-5 && std::abs(my) < 1e-5);
    QVERIFY(std::abs(mxy) < 1e-5);
    for (double moment : {mxx, myy})
      QVERIFY2(moment > 0.95 * sigma2 && moment < 1.01 * sigma2,
               qPrintable(QStringLiteral("%1 against %2").arg(moment).arg(sigma2)));
  }

  // One model keeps its region buffers from preview to preview; each preview
  // of a sequence that grows, shrinks and moves the region, changes the step
  // and the parameters shows exactly what a fresh model shows for it.
  void previewsInSequenceMatchFreshModels_data() {
    QTest::addColumn<int>("psType");
    QTest::newRow("8-bit") << 1;
    QTest::newRow("16-bit") << 3;
  }
  void previewsInSequenceMatchFreshModels() {
    QFETCH(int, psType);
    piParam deblur = vlDefaultParams();
    deblur.DBT = 0;
    deblur.DRD = 3.0;
    piParam contrast = deblur;
    contrast.PDT = 0.5;
    contrast.DBT = 2;
    contrast.DDR = 30.0;
    struct Step {
      QRect region;
      int step;
      piParam params;
    } steps[] = {
        {QRect(24, 16, 120, 100), 1, deblur},
        {QRect(0, 0, 256, 256), 2, deblur},
        {QRect(40, 60, 90, 70), 1, contrast},
        {QRect(24, 16, 120, 100), 1, deblur},
    };
    ModelOver kept(blurred, psType, binding.get());
    for (const Step& st : steps) {
      const QImage got = kept.preview(st.region, st.step, st.params);
      ModelOver fresh(blurred, psType, binding.get());
      QCOMPARE(got, fresh.preview(st.region, st.step, st.params));
    }
  }
};

QTEST_MAIN(ImageDataEngineTest)
#include "imagedata_engine_test.moc"
