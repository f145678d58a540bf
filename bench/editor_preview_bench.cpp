// One live preview of the editor: a 1920 x 1080 visible region of the host
// image through the image model at decimation 1 (region copy, deblur with a
// 21 x 21 motion kernel, display conversion, view composition), with the
// editor's default parameters, then with micro contrast 0.5; 8-bit and
// 16-bit hosts; all threads. The pieces are timed alone as well, to show
// where the time goes. The engine is the built libvliaculon10.so, loaded
// the way the editor loads it.
#include <benchmark/benchmark.h>

#include <QLibrary>
#include <QString>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "benchmain.h"
#include "imagedata.h"
#include "paramsanitizer.h"
#include "vlimproc.h"
#include "windowhooks.h"

namespace {

constexpr int kImageW = 2400, kImageH = 1400;
const QRect kVisible(240, 160, 1920, 1080);

// The real engine, or (while it lacks acBlurEstimate, which the binding
// requires) the test library that forwards to it.
QString enginePath() {
  QLibrary real(QStringLiteral(VL_REAL_ENGINE_PATH));
  if (real.load() && real.resolve("acBlurEstimate")) return real.fileName();
  return QStringLiteral(VL_REAL_ENGINE_SHIM_PATH);
}

VlImProc& binding() {
  static VlImProc b(enginePath());
  return b;
}

class QuietWindow : public VlWindowHooks {
 public:
  void setProgressText(const QString&) override {}
  void showProgress(int, int) override {}
  piParam currentParams() const override { return vlDefaultParams(); }
  void setParams(const piParam&) override {}
  void applyPreset(QListWidgetItem*) override {}
  void setSpaceSwitch(bool) override {}
};

// A host image with photo-like structure: smooth shading, blocks with edges
// and fine noise, blurred along the diagonal the kernel models.
struct Scene {
  int psType;
  int rowBytes;
  std::vector<unsigned char> host;
  std::vector<uint32_t> display;
  QuietWindow window;
  std::unique_ptr<MyImageData> model;

  explicit Scene(int type) : psType(type) {
    const int bpp = type == 1 ? 3 : 6;
    rowBytes = kImageW * bpp;
    host.resize(size_t(rowBytes) * kImageH);
    display.assign(size_t(kImageW) * kImageH, 0xFF000000u);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 3.0f);
    for (int y = 0; y < kImageH; ++y)
      for (int x = 0; x < kImageW; ++x)
        for (int c = 0; c < 3; ++c) {
          float v = 60.0f + 100.0f * float(x + c * 200) / kImageW + 40.0f * float(y) / kImageH;
          if (((x + y) / 37 + (x - y + 4000) / 53) % 4 == 0) v += 50.0f;
          v = std::min(255.0f, std::max(0.0f, v + noise(rng)));
          unsigned char* p = host.data() + size_t(y) * rowBytes + size_t(x) * bpp;
          if (type == 1) {
            p[c] = uint8_t(v);
          } else {
            const uint16_t s = uint16_t(v * 128.0f);
            std::memcpy(p + 2 * c, &s, 2);
          }
        }
    model = std::make_unique<MyImageData>(&window, nullptr, &binding());
    model->setImage(kImageW, kImageH, reinterpret_cast<unsigned char*>(display.data()), kImageW * 4,
                    host.data(), rowBytes, type);
    // A 21 x 21 motion kernel (a diagonal line), used as an estimated one.
    std::vector<float> k(21 * 21, 0.0f);
    for (int i = 0; i < 21; ++i) k[size_t(i) * 21 + i] = 1.0f / 21.0f;
    model->setKeptKernel(21, 21, 10, 10, k.data());
    QRect visible = kVisible;
    model->setInRectDec(visible, 1);
  }
};

Scene& scene(int psType) {
  static Scene s8(1), s16(3);
  return psType == 1 ? s8 : s16;
}

piParam previewParams(double microContrast) {
  piParam p = vlDefaultParams();
  p.DBT = 3;  // the kept (estimated) kernel
  p.DRD = 6.0;
  p.PDT = microContrast;
  return p;
}

// The whole preview: args {psType, micro contrast x 10}.
void BM_Preview(benchmark::State& state) {
  Scene& s = scene(int(state.range(0)));
  piParam p = previewParams(state.range(1) / 10.0);
  for (auto _ : state) {
    s.model->doParamChanged(&p);
    benchmark::DoNotOptimize(s.model->viewImage()->constBits());
  }
}

// The pieces, each on the same region and buffers.
struct Pieces {
  int c = kVisible.width(), r = kVisible.height();
  int rowBytes;
  std::vector<unsigned char> copy, result;
  QImage processed;
  explicit Pieces(int psType) : rowBytes(vlRegionRowBytes(psType, kVisible.width())) {
    copy.resize(size_t(r) * rowBytes);
    result.resize(size_t(r + 1) * rowBytes);
    processed = QImage(c, r, QImage::Format_ARGB32);
  }
};

void BM_RegionCopy(benchmark::State& state) {
  Scene& s = scene(int(state.range(0)));
  Pieces pc(s.psType);
  for (auto _ : state)
    benchmark::DoNotOptimize(s.model->getInRectData(kVisible, 1, pc.copy.data(), pc.rowBytes));
}

void BM_Deblur(benchmark::State& state) {
  Scene& s = scene(int(state.range(0)));
  Pieces pc(s.psType);
  s.model->getInRectData(kVisible, 1, pc.copy.data(), pc.rowBytes);
  const piParam p = previewParams(state.range(1) / 10.0);
  for (auto _ : state)
    benchmark::DoNotOptimize(s.model->procImData(p, s.psType, pc.c, pc.r, pc.copy.data(), pc.rowBytes,
                                                 pc.result.data(), pc.rowBytes, 1, false));
}

void BM_Display(benchmark::State& state) {
  Scene& s = scene(int(state.range(0)));
  Pieces pc(s.psType);
  s.model->getInRectData(kVisible, 1, pc.result.data(), pc.rowBytes);
  const IccProfiles icc = binding().profiles();
  PSImage ps{s.psType, pc.result.data(), pc.rowBytes, pc.c, pc.r};
  for (auto _ : state)
    benchmark::DoNotOptimize(binding().PSImageICC2QImage(&icc, &ps, pc.processed.bits(),
                                                         int(pc.processed.bytesPerLine()), pc.c, pc.r, 1.0f));
}

void BM_Compose(benchmark::State& state) {
  Scene& s = scene(1);
  Pieces pc(1);
  pc.processed.fill(Qt::gray);
  for (auto _ : state) benchmark::DoNotOptimize(s.model->makeViewImage(kVisible, &pc.processed, false));
}

}  // namespace

BENCHMARK(BM_Preview)
    ->ArgsProduct({{1, 3}, {0, 5}})
    ->ArgNames({"psType", "pdt10"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_Deblur)
    ->ArgsProduct({{1, 3}, {0, 5}})
    ->ArgNames({"psType", "pdt10"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_RegionCopy)->Arg(1)->Arg(3)->ArgName("psType")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Display)->Arg(1)->Arg(3)->ArgName("psType")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Compose)->Unit(benchmark::kMillisecond)->UseRealTime();

VL_BENCHMARK_MAIN()
