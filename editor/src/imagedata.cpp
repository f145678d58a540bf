#include "imagedata.h"

#include <QWidget>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "editorabort.h"
#include "enginebusy.h"
#include "monitorprofile.h"
#include "paramsanitizer.h"
#include "tracelog.h"

namespace {

// The engine reads only the leading fields; the editor appends the step,
// which it does not read.
struct DeblurImageStep {
  DeblurImage img;
  int32_t step;
};
struct PSImageStep {
  PSImage img;
  int32_t step;
};

// Largest single buffer the model allocates: far beyond any real preview,
// small enough that an absurd region is refused instead of attempted; never
// more than a size_t holds (a 32-bit build).
constexpr unsigned long long kMaxBufferBytes =
    std::min<unsigned long long>(1ULL << 40, std::numeric_limits<std::size_t>::max());

int bytesPerPixel(int psType) { return psType == 1 ? 3 : 6; }

// An upper bound of the side of the kernel acCreateKernel builds: exact for
// the Gaussian (2 * trunc(3a + 0.5) + 1), generous for the disk (radius a)
// and the motion line (length a).
double kernelSideBound(int type, float a) {
  if (!(a > 0.0f)) return 1.0;
  if (type == 0) return 2.0 * std::trunc(double(3.0f * a) + 0.5) + 1.0;
  if (type == 1) return 2.0 * std::ceil(double(a)) + 3.0;
  return 2.0 * std::ceil(double(a) * 0.5) + 3.0;
}

QWidget* windowWidget(QObject* parent) { return qobject_cast<QWidget*>(parent); }

// Clears a flag on every way out of a scope.
struct FlagReset {
  bool& flag;
  ~FlagReset() { flag = false; }
};

// The engine's edge softness for the motion-angle field of blur type 3.
float engineEdgeSoftness(double ddr) {
  const float edge = float(ddr / 180.0);
  return edge < 0.01f ? 0.0f : edge * 0.5f + 0.4f;
}

// The most estimates one run keeps (a kernel is at most 21 x 21 samples).
constexpr std::size_t kMaxEstimates = 200;

[[noreturn]] void regionFailure() {
  vlTrace(QStringLiteral("VA:DoProc() - getInRectData"), QStringLiteral("failure"));
  showErrorDialog(vlTraceLog(), 1005, QStringLiteral("GetInRectData failure"), QString());
  throw EditorAbort("getInRectData failure");
}

}  // namespace

void rgb8ToQImage(int width, int height, const unsigned char* src, int srcRowBytes, unsigned char* outBits,
                  int outBytesPerLine) {
  for (int y = 0; y < height; ++y) {
    const unsigned char* s = src + std::ptrdiff_t(y) * srcRowBytes;
    unsigned char* d = outBits + std::ptrdiff_t(y) * outBytesPerLine;
    for (int x = 0; x < width; ++x, s += 3, d += 4) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 255;
    }
  }
}

void rgb16ToQImage(int width, int height, const unsigned char* src, int srcRowBytes, unsigned char* outBits,
                   int outBytesPerLine) {
  auto to8 = [](const unsigned char* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<unsigned char>(v < 32640 ? v >> 7 : 255);
  };
  for (int y = 0; y < height; ++y) {
    const unsigned char* s = src + std::ptrdiff_t(y) * srcRowBytes;
    unsigned char* d = outBits + std::ptrdiff_t(y) * outBytesPerLine;
    for (int x = 0; x < width; ++x, s += 6, d += 4) {
      d[0] = to8(s + 4);
      d[1] = to8(s + 2);
      d[2] = to8(s);
      d[3] = 255;
    }
  }
}

void copyImageRect(const QImage& src, QImage& dst, const QRect& rect) {
  const int left = rect.left(), n = rect.width();
  if (n <= 0) return;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    std::memcpy(reinterpret_cast<uint32_t*>(dst.scanLine(y)) + left,
                reinterpret_cast<const uint32_t*>(src.constScanLine(y)) + left, std::size_t(n) * 4);
}

int vlRegionRowBytes(int psType, long long width) {
  if (width < 0) return 0;
  const long long per = psType == 1 ? 3 : 6;
  if (width > (LLONG_MAX / per) - 16) return 0;
  const long long rowBytes = (per * width / 16 + 1) * 16;
  return rowBytes > INT_MAX ? 0 : int(rowBytes);
}

std::size_t vlBufferBytes(long long rows, long long rowBytes) {
  if (rows < 0 || rowBytes < 0) return 0;
  const unsigned long long r = static_cast<unsigned long long>(rows);
  const unsigned long long b = static_cast<unsigned long long>(rowBytes);
  if (r != 0 && b > kMaxBufferBytes / r) return 0;
  return static_cast<std::size_t>(r * b);
}

// ---- VlImageData -----------------------------------------------------------

VlImageData::VlImageData(VlWindowHooks* window, QObject* parent, VlImProc* binding)
    : QObject(parent), window_(window), binding_(binding), history_(std::make_unique<ParamHistory>()) {}

VlImageData::~VlImageData() = default;

piParam VlImageData::windowParams() const { return window_ ? window_->currentParams() : vlDefaultParams(); }

void VlImageData::setImage(int width, int height, unsigned char* displayBits, int displayBytesPerLine,
                           unsigned char* hostBuffer, int hostRowBytes, int psType) {
  processedImage_.reset();
  resultBuffer_.clear();
  resultBuffer_.shrink_to_fit();
  history_.reset();
  sourceImage_ =
      std::make_unique<QImage>(displayBits, width, height, displayBytesPerLine, QImage::Format_ARGB32);
  viewImage_ = std::make_unique<QImage>(width, height, QImage::Format_ARGB32);
  hostBuffer_ = hostBuffer;
  hostRowBytes_ = hostRowBytes;
  psType_ = psType;
  width_ = width;
  height_ = height;
  roi_ = sourceRect();
  makeViewImage(sourceRect(), nullptr, false);
  history_ = std::make_unique<ParamHistory>(ParamHistory::kDefaultLimit);
}

void VlImageData::setup() {
  if (!binding_ || !sourceImage_ || sourceImage_->isNull()) return;
  vlTrace(QStringLiteral("VQ-VlImageData::setup(), PS2QImage()"), QStringLiteral("begin"));
  getMonitorProfile(binding_, windowWidget(parent()));
  const IccProfiles icc = binding_->profiles();
  PSImageStep ps{{psType_, hostBuffer_, hostRowBytes_, width_, height_}, 1};
  binding_->PSImageICC2QImage(&icc, &ps.img, sourceImage_->bits(), int(sourceImage_->bytesPerLine()), width_,
                              height_, 1.0f);
  vlTrace(QStringLiteral("VQ-VlImageData::setup(), PS2QImage()"), QStringLiteral("end"));
}

bool VlImageData::getInRectData(const QRect& rect, int step, unsigned char* out, int outRowBytes) {
  const int x1 = rect.left(), y1 = rect.top(), x2 = rect.right(), y2 = rect.bottom();
  if (!hostBuffer_ || !out || step < 1) return false;
  if (x1 < 0 || y1 < 0 || x2 >= width_ || y2 >= height_ || x2 < x1 || y2 < y1) return false;
  const int c = (x2 - x1 + 1) / step, r = (y2 - y1 + 1) / step;
  const int bpp = bytesPerPixel(psType_);
  if (std::ptrdiff_t(c) * bpp > outRowBytes) return false;
  for (int i = 0; i < r; ++i) {
    const unsigned char* s = hostBuffer_ + std::ptrdiff_t(y1 + std::ptrdiff_t(i) * step) * hostRowBytes_ +
                             std::ptrdiff_t(x1) * bpp;
    unsigned char* d = out + std::ptrdiff_t(i) * outRowBytes;
    for (int j = 0; j < c; ++j, s += std::ptrdiff_t(step) * bpp, d += bpp) std::memcpy(d, s, bpp);
  }
  return true;
}

int VlImageData::procImData(const piParam&, int, int, int, const unsigned char*, int, unsigned char*, int,
                            int, bool) {
  return -1;
}

QImage* VlImageData::thumbnailImage(int, int, int, int step) {
  if (!sourceImage_) return new QImage;
  const int d = std::max(step, 1);
  return new QImage(
      sourceImage_->scaled(width_ / d, height_ / d, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

int VlImageData::procThumbnail(const piParam& params, const unsigned char* src, unsigned char* dst, int width,
                               int height, int rowBytes, int step) {
  return procImData(params, psType_, width, height, src, rowBytes, dst, rowBytes, step, false);
}

bool VlImageData::makeViewImage(const QRect& rect, const QImage* processed, bool adjust) {
  if (!sourceImage_ || sourceImage_->isNull() || !viewImage_ || viewImage_->isNull()) return false;
  vlTrace(QStringLiteral("VQ-VlImageData::makeViewImage()"), QStringLiteral("begin"));
  const QRect r = rect.normalized() & sourceRect();
  vlTrace(QStringLiteral("VQ-VlImageData::makeViewImage(), rect"),
          QStringLiteral("%1, %2, %3, %4").arg(r.left()).arg(r.top()).arg(r.width()).arg(r.height()));
  if (!r.isEmpty()) {
    copyImageRect(*sourceImage_, *viewImage_, r);
    if (mode_ == 1 && processed && !processed->isNull()) {
      // The processed image covers the region it was made for; never read
      // past it when the rect is larger.
      const int rows = std::min(processed->height(), r.height());
      const int cols = std::min(processed->width(), r.width());
      for (int i = 0; i < rows; ++i)
        std::memcpy(reinterpret_cast<uint32_t*>(viewImage_->scanLine(r.top() + i)) + r.left(),
                    processed->constScanLine(i), std::size_t(cols) * 4);
    }
    (void)adjust;  // the view-adjustment predicate is always false
  }
  vlTrace(QStringLiteral("VQ-VlImageData::makeViewImage()"), QStringLiteral("end"));
  return true;
}

void VlImageData::undo() {
  if (!history_ || !history_->undo()) return;
  piParam p = history_->current();
  doParamChanged(&p);
  if (window_) window_->setParams(history_->current());
}

void VlImageData::redo() {
  if (!history_ || !history_->redo()) return;
  piParam p = history_->current();
  doParamChanged(&p);
  if (window_) window_->setParams(history_->current());
}

int VlImageData::progressCallback(int done, int total, void* user) {
  if (user) static_cast<VlWindowHooks*>(user)->showProgress(done, total);
  return 1;
}

void VlImageData::setRoi(QRect& rect) { roi_ = rect & sourceRect(); }

void VlImageData::modeChange(QRect& rect, int mode) {
  if (mode == mode_) return;
  mode_ = mode;
  if (!makeViewImage(rect, nullptr, needsViewAdjustment())) return;
  if (mode_ == 1 && stale_) {
    piParam p = windowParams();
    doParamChanged(&p);
    return;
  }
  if (mode_ == 1) makeViewImage(rect, processedImage_.get(), needsViewAdjustment());
  emit updateView(rect);
}

void VlImageData::compute(int) {}

void VlImageData::historyRequest(int cmd) {
  if (!history_) history_ = std::make_unique<ParamHistory>();
  switch (cmd) {
    case 1: {
      piParam p = windowParams();
      if (vlSanitizeParams(p))
        history_->record(p);
      else
        vlTrace(QStringLiteral("VQ-VlImageData::historyRequest(), params"), QStringLiteral("refused"));
      break;
    }
    case 2:
      undo();
      break;
    case 3:
      redo();
      break;
    default:
      break;
  }
  emit historyStatusChange(history_->status());
}

void VlImageData::requestUpdate(QRect& rect) {
  QRect r = rect.isNull() ? sourceRect() : rect;
  if (!makeViewImage(r, nullptr, needsViewAdjustment())) return;
  if (mode_ == 1) {
    setProcessRegion(r & sourceRect(), step_);
    piParam p = windowParams();
    doParamChanged(&p);
  }
  emit updateView(r);
}

void VlImageData::doParamChanged(piParam*) {}

void VlImageData::setInRectDec(QRect& rect, int step) {
  setProcessRegion(rect & sourceRect(), step);
  if (mode_ == 0) stale_ = true;
}

void VlImageData::setProcessRegion(const QRect& region, int step) {
  if (region == processRegion_ && step == step_) return;
  processRegion_ = region;
  step_ = step;
  emit processRegionChanged();
}

void VlImageData::doPreviewModeChanged(QRect& rect, int, int) {
  if (makeViewImage(rect, processedImage_.get(), true)) emit updateView(rect);
}

void VlImageData::setNeedsUpd() { stale_ = false; }

// ---- MyImageData -----------------------------------------------------------

MyImageData::MyImageData(VlWindowHooks* window, QObject* parent, VlImProc* binding)
    : VlImageData(window, parent, binding), keptSamples_(kVlKernelCapacity, 0.0f) {
  keptKernel_.data = keptSamples_.data();
}

MyImageData::~MyImageData() = default;

int MyImageData::procImData(const piParam& params, int psType, int width, int height,
                            const unsigned char* src, int srcRowBytes, unsigned char* dst, int dstRowBytes,
                            int step, bool progress) {
  vlTrace(QStringLiteral("VQ-MyImageData::procImData()"), QStringLiteral("begin"));
  piParam p = params;
  if (!binding_ || !vlSanitizeParams(p)) {
    vlTrace(QStringLiteral("VQ-MyImageData::procImData() - end, rc"), VL_EINVAL);
    return VL_EINVAL;
  }

  DeblurImageStep image{{psType, src, srcRowBytes, dst, dstRowBytes, width, height}, step};
  ProgressCtrl control{100000, 100000, progress ? &VlImageData::progressCallback : nullptr, window_, 0};

  // The kernel: the kept (estimated) one for type 3, else a new one. Both
  // records start zeroed, so a kernel the engine did not write is 0 x 0.
  std::vector<float> samples;
  BlurKernel created{};
  const BlurKernel* kernel = &keptKernel_;
  int usable = 0;
  if (p.DBT == 3) {
    usable = keptKernel_.width >= 1 && keptKernel_.height >= 1;
  } else {
    samples.assign(kVlKernelCapacity, 0.0f);
    created.data = samples.data();
    float a = float(p.DRD);
    if (p.DBT == 0) a = float(p.DRD / std::sqrt(3.0));
    if (p.DBT == 2) a = float(double(float(p.DRD)) * 2.0);
    // A region decimated by `step` carries a blur `step` times smaller than
    // the image: the full-size kernel would over-sharpen every zoomed-out
    // preview (and thumbnail) far beyond what OK produces at step 1.
    if (step > 1) a = float(double(a) / step);
    const float b = float(p.DDR);
    const double side = kernelSideBound(p.DBT, a);
    if (vlKernelFits((long long)side, (long long)side)) {
      const int rc = binding_->acCreateKernel(p.DBT, a, b, &created);
      usable = rc == 1 && !(p.DRD < 0.1) && created.width >= 1 && created.height >= 1;
      if (rc != 1) created = BlurKernel{0, 0, 0, 0, samples.data()};
    } else {
      vlTrace(QStringLiteral("VQ-MyImageData::procImData(), kernel too large"), side);
    }
    kernel = &created;
  }

  const double dlm = p.DLM;
  const float f0 = float((1.1 - dlm) * 5000.0);
  const float f1 = float(1.1 - dlm);
  float f2 = float((dlm - 0.05) * 1.7999999523162842);
  if (f2 < 0.0f) {
    f2 = 0.0f;
  } else {
    if (f2 > 0.75f) f2 = (f2 - 0.75f) * 0.5f + 0.75f;
    if (f2 > 1.0f) f2 = 1.0f;
  }
  const float f3 = float(p.PRD);
  const float f4 = float(2.0 * p.PSP + 1.0);
  const float f5 = float(2.0 * p.PSP / double(float(p.PRD) + 0.5f) + 1.0);
  const float f6 = 0.001f;
  const float f7 = float(p.PDT * 0.20000000298023224);
  const float f8 = float(p.PDT * 0.18000000715255737);

  int rc;
  {
    // The progress display serves events during the call; the update check
    // keeps its boxes until the engine is idle.
    VlEngineBusyScope busy;
    rc = binding_->acDeblurSharpen(&control, &image.img, kernel, usable, f0, f1, f2, f3, f4, f5, f6, f7, f8);
  }
  vlTrace(QStringLiteral("VQ-MyImageData::procImData() - end, rc"), rc);
  return rc;
}

bool MyImageData::setKeptKernel(int width, int height, int centreX, int centreY, const float* samples) {
  if (!samples || !vlKernelFits(width, height) || centreX < 0 || centreX >= width || centreY < 0 ||
      centreY >= height)
    return false;
  std::copy(samples, samples + size_t(width) * height, keptSamples_.begin());
  keptKernel_ = BlurKernel{width, height, centreX, centreY, keptSamples_.data()};
  // Not an estimate: it belongs to no values.
  keptKeyValid_ = false;
  return true;
}

void MyImageData::doParamChanged(piParam* params) {
  if (!params) return;
  piParam p = *params;
  if (!vlSanitizeParams(p)) {
    vlTrace(QStringLiteral("VQ-MyImageData::doProc(), params"), QStringLiteral("refused"));
    return;
  }
  doProc(p);
}

void MyImageData::doProc(const piParam& params) {
  vlTrace(QStringLiteral("VQ-MyImageData::doProc()"), QStringLiteral("begin"));
  if (window_) window_->setProgressText(QStringLiteral("processing..."));
  if (busy_) {
    // The engine turns a nested call away, so the request waits: a resize
    // served from the progress callback changes the region, and the resize
    // timer's one request is all that would recompute it.
    pending_ = true;
    pendingParams_ = params;
    vlTrace(QStringLiteral("VQ-MyImageData::doProc(), end"), QStringLiteral("reentry blocked"));
    return;
  }
  runPreview(params);
  // A request turned away while the preview ran is run once now, for the
  // region as it is now.
  if (pending_) {
    pending_ = false;
    const piParam next = pendingParams_;
    vlTrace(QStringLiteral("VQ-MyImageData::doProc()"), QStringLiteral("remembered request"));
    doProc(next);
  }
  if (!busy_) emit idle();
}

int MyImageData::procFinal(const piParam& params, int psType, int width, int height, const unsigned char* src,
                           int srcRowBytes, unsigned char* dst, int dstRowBytes) {
  // No preview may start from the progress callback (the resize timer's
  // may fire): the engine would turn it away, write nothing, and the empty
  // buffer would be shown. One asked for meanwhile is forgotten, as the
  // window closes.
  if (busy_ || vlEngineBusy()) {
    vlTrace(QStringLiteral("VQ-MyImageData::procFinal()"), QStringLiteral("refused, the engine is busy"));
    return kVlFinalRefused;
  }
  int rc;
  {
    busy_ = true;
    FlagReset busyReset{busy_};
    rc = procImData(params, psType, width, height, src, srcRowBytes, dst, dstRowBytes, 1, true);
  }
  pending_ = false;
  return rc;
}

void MyImageData::runPreview(const piParam& params) {
  // Under blur type 3 the preview deblurs with the estimate made with these
  // values on this view, when there is one (a snapshot, an undo).
  if (params.DBT == 3) selectEstimateFor(params);
  busy_ = true;
  FlagReset busyReset{busy_};

  const Decimated d = decimatedRegion();
  const QRect region = d.region;
  const int step = d.step, w = d.w, h = d.h, c = d.c, r = d.r, rowBytes = d.rowBytes;
  if (c < 1 || r < 1) {
    // A region thinner than the step has no whole output pixel: nothing to
    // preview (the engine would refuse the empty image).
    vlTrace(QStringLiteral("VQ-MyImageData::doProc(), end"), QStringLiteral("empty region"));
    return;
  }
  const std::size_t resultBytes = vlBufferBytes((long long)r + 1, rowBytes);
  if (resultBytes == 0) regionFailure();

  int rc = 0;
  try {
    // The region copy and the result buffer stay allocated from one preview
    // to the next, uncleared: the engine writes every pixel that the display
    // conversion reads. A 16-bit region of a screen's size is large enough
    // that the allocator returned both to the system after every preview,
    // and the next one faulted all their pages in again (and zeroed them
    // twice) on top of the engine call.
    resultBuffer_.resize(resultBytes);
    copyDecimatedInto(d, previewCopy_);
    resultRowBytes_ = rowBytes;
    rc = procImData(params, psType_, c, r, previewCopy_.data(), rowBytes, resultBuffer_.data(), rowBytes, step,
                    true);
  } catch (const std::bad_alloc&) {
    resultBuffer_.clear();
    regionFailure();
  }

  if (rc != 1) {
    resultBuffer_.clear();
    showErrorDialog(vlTraceLog(), 1000 + rc, QStringLiteral("Proc Engine Error"), QString());
    throw EditorAbort("Proc Engine Error");
  }

  processedImage_ = std::make_unique<QImage>(w, h, QImage::Format_ARGB32);
  processedImage_->fill(Qt::black);
  vlTrace(QStringLiteral("VQ-MyImageData::doProc(), PSImage2QImage()"), QStringLiteral("begin"));
  getMonitorProfile(binding_, windowWidget(parent()));
  const IccProfiles icc = binding_->profiles();
  PSImageStep ps{{psType_, resultBuffer_.data(), rowBytes, c, r}, 1};
  const float scale = std::min(float(w) / float(c), float(h) / float(r));
  binding_->PSImageICC2QImage(&icc, &ps.img, processedImage_->bits(), int(processedImage_->bytesPerLine()), w,
                              h, scale);
  vlTrace(QStringLiteral("VQ-MyImageData::doProc(), PSImage2QImage()"), QStringLiteral("end"));
  makeViewImage(region, processedImage_.get(), needsViewAdjustment());
  stale_ = false;
  QRect updated = region;
  emit updateView(updated);
  vlTrace(QStringLiteral("VQ-MyImageData::doProc()"), QStringLiteral("end"));
}

MyImageData::Decimated MyImageData::decimatedRegion() const {
  Decimated d;
  d.region = processRegion_;
  d.step = step_;
  if (d.step < 1) regionFailure();
  d.w = std::min(width_, d.region.width());
  d.h = std::min(height_, d.region.height());
  d.c = d.w / d.step;
  d.r = d.h / d.step;
  d.rowBytes = d.c >= 1 && d.r >= 1 ? vlRegionRowBytes(psType_, d.c) : 0;
  if (d.c >= 1 && d.r >= 1 && d.rowBytes == 0) regionFailure();
  return d;
}

std::vector<unsigned char> MyImageData::copyDecimated(const Decimated& d) {
  std::vector<unsigned char> buffer;
  copyDecimatedInto(d, buffer);
  return buffer;
}

void MyImageData::copyDecimatedInto(const Decimated& d, std::vector<unsigned char>& buffer) {
  const std::size_t bytes = vlBufferBytes(d.r, d.rowBytes);
  if (bytes == 0) regionFailure();
  try {
    buffer.resize(bytes);
  } catch (const std::bad_alloc&) {
    regionFailure();
  }
  if (!getInRectData(d.region, d.step, buffer.data(), d.rowBytes)) regionFailure();
}

void MyImageData::clearKeptKernel() {
  keptKernel_.width = keptKernel_.height = keptKernel_.centreX = keptKernel_.centreY = 0;
  keptKeyValid_ = false;
}

MyImageData::EstimateKey MyImageData::keyFor(const piParam& params) const {
  EstimateKey key;
  key.n = vlEstimateStep(params.DRD);
  key.edge = engineEdgeSoftness(params.DDR);
  key.region = processRegion_;
  key.step = step_;
  return key;
}

void MyImageData::noteEstimate(const EstimateKey& key) {
  keptKey_ = key;
  keptKeyValid_ = true;
  forgetEstimate(key);
  if (estimates_.size() >= kMaxEstimates) estimates_.erase(estimates_.begin());
  const std::size_t samples = std::size_t(keptKernel_.width) * std::size_t(keptKernel_.height);
  estimates_.push_back(Estimated{key, keptKernel_.width, keptKernel_.height, keptKernel_.centreX,
                                 keptKernel_.centreY,
                                 std::vector<float>(keptSamples_.begin(), keptSamples_.begin() + samples)});
}

void MyImageData::forgetEstimate(const EstimateKey& key) {
  estimates_.erase(std::remove_if(estimates_.begin(), estimates_.end(),
                                  [&key](const Estimated& e) { return e.key == key; }),
                   estimates_.end());
}

const MyImageData::Estimated* MyImageData::findEstimate(const EstimateKey& key) const {
  for (const Estimated& e : estimates_)
    if (e.key == key) return &e;
  return nullptr;
}

bool MyImageData::selectEstimateFor(const piParam& params) {
  const EstimateKey key = keyFor(params);
  const bool kept = keptKeyValid_ && keptKey_ == key;
  // The engine may be reading the kept kernel: it stays as it is.
  if (!kept && !busy_) {
    if (const Estimated* e = findEstimate(key)) {
      std::copy(e->samples.begin(), e->samples.end(), keptSamples_.begin());
      keptKernel_ = BlurKernel{e->width, e->height, e->centreX, e->centreY, keptSamples_.data()};
      keptKey_ = key;
      keptKeyValid_ = true;
    }
  }
  return keptKeyValid_ && keptKey_ == key && hasDeblurKernel();
}

bool MyImageData::hasEstimateFor(const piParam& params) const {
  const EstimateKey key = keyFor(params);
  return (keptKeyValid_ && keptKey_ == key) || findEstimate(key);
}

bool MyImageData::estimateIsStale(const piParam& params) const {
  return !(keptKeyValid_ && keptKey_ == keyFor(params));
}

int MyImageData::estimateKeptKernel(PSImage& img, int n, double ddr, const QString& where) {
  ProgressCtrl control{10000000, 10000000, &VlImageData::progressCallback, window_, 0};
  keptKernel_.width = keptKernel_.height = 2 * n + 1;
  keptKernel_.centreX = keptKernel_.centreY = n;
  // The motion-angle field of blur type 3 is the edge softness.
  const float edge = engineEdgeSoftness(ddr);
  int rc;
  {
    VlEngineBusyScope busy;
    rc = binding_->acBlurEstimate(&control, &img, &keptKernel_, edge);
  }
  vlTrace(where + QStringLiteral(", rc"), rc);
  // A kernel the engine did not make is not used.
  if (rc != 1) clearKeptKernel();
  return rc;
}

bool MyImageData::keptKernelIsImpulse() const {
  // The engine answers a region without edges (no pixel with enough edge
  // detail for its fit, so no positive kernel sample) with the kernel that
  // changes nothing: one sample of 1. A real blur spreads over several.
  const long long samples = (long long)keptKernel_.width * keptKernel_.height;
  if (samples < 1) return false;
  long long nonZero = 0;
  for (long long i = 0; i < samples && nonZero < 2; ++i) nonZero += keptKernel_.data[i] != 0.0f;
  return nonZero == 1;
}

bool MyImageData::hasDeblurKernel() const {
  return keptKernel_.width >= 1 && keptKernel_.height >= 1 && !keptKernelIsImpulse();
}

MyImageData::Estimate MyImageData::doEstimateBlur(const piParam& params) {
  piParam p = params;
  if (!vlSanitizeParams(p) || p.DBT != 3 || !binding_) return Estimate::None;
  vlTrace(QStringLiteral("VQ-MyImageData::doEstimateBlur()"), QStringLiteral("begin"));
  if (window_) window_->setProgressText(QStringLiteral("Estimating blur ..."));
  if (busy_) {
    vlTrace(QStringLiteral("VQ-MyImageData::doEstimateBlur(), end"), QStringLiteral("reentry blocked"));
    return Estimate::None;
  }
  Estimate outcome = Estimate::None;
  {
    // A preview requested while the estimation runs is dropped like one
    // requested during a preview: the engine would turn it away and leave
    // its result unwritten.
    busy_ = true;
    FlagReset busyReset{busy_};
    const Decimated d = decimatedRegion();
    const int n = vlEstimateStep(p.DRD);
    const EstimateKey key{n, engineEdgeSoftness(p.DDR), d.region, d.step};
    estimateSizeProblem_ = vlEstimateSizeProblem("the part of the image in the preview", p.DRD, d.c, d.r,
                                                 /*inSteps=*/true);
    if (d.c >= 1 && d.r >= 1) {
      std::vector<unsigned char> buffer = copyDecimated(d);
      PSImageStep ps{{psType_, buffer.data(), d.rowBytes, d.c, d.r}, d.step};
      const int side = 2 * n + 1;
      if (n < 1 || !vlKernelFits(side, side)) {
        clearKeptKernel();
        outcome = Estimate::NoRadius;
      } else if (!estimateSizeProblem_.empty()) {
        outcome = Estimate::TooSmall;
      } else if (estimateKeptKernel(ps.img, n, p.DDR, QStringLiteral("VQ-MyImageData::doEstimateBlur()")) ==
                 1) {
        noteEstimate(key);
        outcome = keptKernelIsImpulse() ? Estimate::NoEdges : Estimate::Made;
      } else {
        // The failed estimate stands for these values: an earlier kernel
        // for them is not brought back by the next preview.
        forgetEstimate(key);
        outcome = Estimate::Failed;
      }
    } else if (n < 1) {
      clearKeptKernel();
      outcome = Estimate::NoRadius;
    }
  }
  vlTrace(QStringLiteral("VQ-MyImageData::doEstimateBlur()"), QStringLiteral("end"));
  // The preview with the new kernel also serves a request turned away while
  // the estimation ran (with its newer parameters, when it has them).
  piParam next = pending_ ? pendingParams_ : p;
  pending_ = false;
  doParamChanged(&next);
  return outcome;
}

std::string MyImageData::estimateForSilentRun(const piParam& params) {
  if (keptKernel_.width >= 1 && keptKernel_.height >= 1) return std::string();
  piParam p = params;
  if (!vlSanitizeParams(p) || !binding_) return "Error: the parameters cannot be used.";
  const int n = vlEstimateStep(p.DRD);
  const int side = 2 * n + 1;
  char why[256];
  if (n < 1 || !vlKernelFits(side, side)) {
    std::snprintf(why, sizeof why,
                  "Error: blur type 3 (Unknown/Estimate) estimates the blur with a kernel whose size comes "
                  "from the blur radius; the radius %.2f gives none (it must be at least 0.6).",
                  p.DRD);
    return why;
  }
  // The centre of the image, as a window at 100 % first shows it.
  const int w = std::min(width_, 1024), h = std::min(height_, 1024);
  const std::string tooSmall = vlEstimateSizeProblem("the image", p.DRD, w, h);
  if (!tooSmall.empty())
    return "Error: blur type 3 (Unknown/Estimate) cannot estimate the blur: " + tooSmall + ".";
  const QRect region((width_ - w) / 2, (height_ - h) / 2, w, h);
  const int rowBytes = vlRegionRowBytes(psType_, w);
  const std::size_t bytes = vlBufferBytes(h, rowBytes);
  std::vector<unsigned char> buffer;
  try {
    if (bytes > 0) buffer.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    buffer.clear();
  }
  if (buffer.empty() || !getInRectData(region, 1, buffer.data(), rowBytes))
    return "Error: the image region for the blur estimation cannot be read.";
  vlTrace(QStringLiteral("VQ-MyImageData::estimateForSilentRun()"), QStringLiteral("begin"));
  if (window_) window_->setProgressText(QStringLiteral("Estimating blur ..."));
  PSImageStep ps{{psType_, buffer.data(), rowBytes, w, h}, 1};
  const int rc = estimateKeptKernel(ps.img, n, p.DDR, QStringLiteral("VQ-MyImageData::estimateForSilentRun()"));
  // The region estimated on is the view OK compares the kernel's values with.
  setProcessRegion(region, 1);
  if (rc == 1) noteEstimate(EstimateKey{n, engineEdgeSoftness(p.DDR), region, 1});
  if (rc != 1) {
    std::snprintf(why, sizeof why,
                  "Error: the blur estimation of blur type 3 (Unknown/Estimate) failed (engine result %d).",
                  rc);
    return why;
  }
  if (keptKernelIsImpulse())
    return "Error: blur type 3 (Unknown/Estimate) could not estimate a blur: the centre of the image has no "
           "edges to estimate it from (a flat area such as sky). Choose another blur type, or estimate the "
           "blur in the editor window on an area with edges.";
  return std::string();
}

QImage* MyImageData::thumbnailImage(int w, int h, int maxStep, int step) {
  const int d = std::min(step, maxStep);
  if (d < 1 || w < 1 || h < 1) {
    vlTrace(QStringLiteral("VA:DoProc() - getInRectData"), QStringLiteral("failure"));
    throw EditorAbort("getInRectData failure");
  }
  const long long rw = (long long)w * d, rh = (long long)h * d;
  const long long x = std::max(0LL, (width_ - rw) / 2), y = std::max(0LL, (height_ - rh) / 2);
  const QRect rect =
      QRect(int(x), int(y), int(std::min<long long>(rw, width_)), int(std::min<long long>(rh, height_))) &
      sourceRect();
  const int rowBytes = vlRegionRowBytes(psType_, w);
  const std::size_t bytes = vlBufferBytes(h, rowBytes);
  std::vector<unsigned char> buffer;
  if (rowBytes > 0 && bytes > 0) buffer.assign(bytes, 0);
  if (buffer.empty() || !getInRectData(rect, d, buffer.data(), rowBytes)) {
    vlTrace(QStringLiteral("VA:DoProc() - getInRectData"), QStringLiteral("failure"));
    throw EditorAbort("getInRectData failure");
  }
  // The region may be smaller than the thumbnail: the rest stays black.
  auto* image = new QImage(w, h, QImage::Format_ARGB32);
  image->fill(Qt::black);
  const int c = std::min(w, rect.width() / d), r = std::min(h, rect.height() / d);
  if (psType_ == 1)
    rgb8ToQImage(c, r, buffer.data(), rowBytes, image->bits(), int(image->bytesPerLine()));
  else
    rgb16ToQImage(c, r, buffer.data(), rowBytes, image->bits(), int(image->bytesPerLine()));
  return image;
}
