// The editor's image model. VlImageData holds the host-layout image (the
// shared-memory payload or the image library's buffer), its display images
// (source, view, processed), the region the canvas shows with its
// decimation step, and the parameter history. MyImageData adds what calls the
// engine: the preview, the processing of OK, blur estimation and preset
// thumbnails. Everything runs on the GUI thread; the engine is called
// synchronously and its progress callback keeps the window painting.
#pragma once

#include <QImage>
#include <QObject>
#include <QRect>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "paramhistory.h"
#include "vlimproc.h"
#include "vlparams.h"
#include "windowhooks.h"

// Host pixels into ARGB32 rows: each pixel becomes the bytes B, G, R, 255.
// rgb16ToQImage reads 16-bit samples (host range 0..32768): v < 32640 gives
// v >> 7, anything above 255.
void rgb8ToQImage(int width, int height, const unsigned char* src, int srcRowBytes, unsigned char* outBits,
                  int outBytesPerLine);
void rgb16ToQImage(int width, int height, const unsigned char* src, int srcRowBytes, unsigned char* outBits,
                   int outBytesPerLine);

// Copies the 32-bit pixels of `rect` from `src` into the same place of `dst`;
// both images are 32-bit and at least as large as the rect.
void copyImageRect(const QImage& src, QImage& dst, const QRect& rect);

// Row bytes of a host-layout region buffer `width` pixels wide:
// (3 * width / 16 + 1) * 16 for psType 1, (6 * width / 16 + 1) * 16
// otherwise. Returns 0 when the result does not fit an int (or width < 0).
int vlRegionRowBytes(int psType, long long width);

// rows * rowBytes when it fits size_t and the editor's allocation ceiling,
// else 0.
std::size_t vlBufferBytes(long long rows, long long rowBytes);

class VlImageData : public QObject, public VlThumbnailSource {
  Q_OBJECT
 public:
  // `window` receives progress and parameter updates (not owned; may be null
  // in tests that need neither), `parent` is the main window, `binding` the
  // engine binding (not owned).
  explicit VlImageData(VlWindowHooks* window, QObject* parent = nullptr,
                       VlImProc* binding = vlImProcInstance());
  ~VlImageData() override;

  virtual bool isReady() { return true; }

  // Binds the model to an image: the display bits (ARGB32, wrapped, not
  // owned) and the host-layout buffer (edited in place by OK, not owned).
  // Releases earlier images and history; region of interest = whole image;
  // composes the view image; starts a new history.
  void setImage(int width, int height, unsigned char* displayBits, int displayBytesPerLine,
                unsigned char* hostBuffer, int hostRowBytes, int psType);
  // Converts the whole host image into the source image through the engine's
  // display conversion with the current profiles.
  void setup();

  // Copies the rect (x1, y1)-(x2, y2) at decimation `step` into `out`, rows
  // `outRowBytes` apart: output pixel (j, i) is host pixel (x1 + j * step,
  // y1 + i * step), (x2 - x1 + 1) / step by (y2 - y1 + 1) / step pixels.
  // False, copying nothing, unless the rect lies inside the image and step
  // >= 1.
  bool getInRectData(const QRect& rect, int step, unsigned char* out, int outRowBytes);

  // The engine's deblur of a host-layout buffer with `params`; returns the
  // engine's result (1 success). The base model has no engine: -1.
  virtual int procImData(const piParam& params, int psType, int width, int height, const unsigned char* src,
                         int srcRowBytes, unsigned char* dst, int dstRowBytes, int step, bool progress);

  // VlThumbnailSource. The base thumbnail is the source image scaled by
  // 1/step (aspect ratio kept, smooth).
  int sourcePsType() const override { return psType_; }
  QSize sourceSize() const override { return QSize(width_, height_); }
  QImage* thumbnailImage(int w, int h, int maxStep, int step) override;
  int procThumbnail(const piParam& params, const unsigned char* src, unsigned char* dst, int width,
                    int height, int rowBytes, int step) override;

  // Composes `rect` of the view image: the source image, and in mode 1 with
  // a processed image that image over the rect. False without a source image.
  bool makeViewImage(const QRect& rect, const QImage* processed, bool adjust);

  // Undo and redo of the history: recompute with the restored state and hand
  // it to the window. The history status is emitted by historyRequest.
  void undo();
  void redo();

  // The engine's progress callback: `user` is the VlWindowHooks*; shows the
  // progress and returns 1 (never stops the engine).
  static int progressCallback(int done, int total, void* user);

  // What the window, the canvas and the tests read.
  QImage* viewImage() { return viewImage_.get(); }
  QImage* sourceImage() { return sourceImage_.get(); }
  const QImage* processedImage() const { return processedImage_.get(); }
  QRect roi() const { return roi_; }
  QRect processRegion() const { return processRegion_; }
  int decimation() const { return step_; }
  int mode() const { return mode_; }
  bool isStale() const { return stale_; }
  bool isBusy() const { return busy_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int psType() const { return psType_; }
  unsigned char* hostBuffer() const { return hostBuffer_; }
  int hostRowBytes() const { return hostRowBytes_; }
  ParamHistory* history() const { return history_.get(); }
  VlImProc* binding() const { return binding_; }
  VlWindowHooks* window() const { return window_; }

 signals:
  void updateView(QRect& rect);
  void historyStatusChange(int bits);
  // The process region or its decimation changed (the view was moved,
  // zoomed or resized, a side panel shown or hidden): whatever belongs to the
  // view, such as a blur estimate, may no longer belong to it.
  void processRegionChanged();

 public slots:
  void setRoi(QRect& rect);
  virtual void modeChange(QRect& rect, int mode);
  void compute(int cmd);
  void historyRequest(int cmd);
  void requestUpdate(QRect& rect);
  virtual void doParamChanged(piParam* params);
  void setInRectDec(QRect& rect, int step);
  void doPreviewModeChanged(QRect& rect, int mode, int brightness);
  void setNeedsUpd();

 protected:
  QRect sourceRect() const { return QRect(0, 0, width_, height_); }
  piParam windowParams() const;
  // The one place the process region and its decimation change; emits
  // processRegionChanged when they did.
  void setProcessRegion(const QRect& region, int step);
  // The view-adjustment predicate: no adjustment is ever made.
  virtual bool needsViewAdjustment() const { return false; }

  VlWindowHooks* window_;
  VlImProc* binding_;
  std::unique_ptr<QImage> sourceImage_;
  std::unique_ptr<QImage> viewImage_;
  std::unique_ptr<QImage> processedImage_;
  unsigned char* hostBuffer_ = nullptr;
  int hostRowBytes_ = 0;
  int psType_ = 1;
  int width_ = 0;
  int height_ = 0;
  QRect roi_;
  int mode_ = 1;
  QRect processRegion_;
  int step_ = 1;
  bool stale_ = true;
  bool busy_ = false;
  std::unique_ptr<ParamHistory> history_;
  std::vector<unsigned char> resultBuffer_;
  int resultRowBytes_ = 0;
};

// procFinal's result when it was called while other engine work runs.
constexpr int kVlFinalRefused = -2;

class MyImageData : public VlImageData {
  Q_OBJECT
 public:
  explicit MyImageData(VlWindowHooks* window, QObject* parent = nullptr,
                       VlImProc* binding = vlImProcInstance());
  ~MyImageData() override;

  int procImData(const piParam& params, int psType, int width, int height, const unsigned char* src,
                 int srcRowBytes, unsigned char* dst, int dstRowBytes, int step, bool progress) override;
  QImage* thumbnailImage(int w, int h, int maxStep, int step) override;

  // The processing of OK: procImData at step 1 with progress, while the
  // model counts as busy, so no preview starts during it; a preview asked
  // for meanwhile is dropped. Called while other engine work runs (from its
  // progress), it gives kVlFinalRefused without calling the engine, which
  // would turn the call away with its "done" and write nothing.
  int procFinal(const piParam& params, int psType, int width, int height, const unsigned char* src,
                int srcRowBytes, unsigned char* dst, int dstRowBytes);

  // True while a preview request turned away during busy work waits to run.
  bool hasPendingRequest() const { return pending_; }

  // What an Estimate Blur came to.
  enum class Estimate {
    Made,      // a kernel that deblurs
    NoEdges,   // the region has no edges to estimate a blur from
    NoRadius,  // the radius gives no kernel size (below 0.6)
    TooSmall,  // the region is too small for the kernel of the radius (estimateSizeProblem says why)
    Failed,    // the engine's estimation failed
    None       // nothing estimated: not blur type 3, busy, no region
  };
  // Estimates the kept kernel from the process region (blur type 3 only),
  // then recomputes the preview. Makes no history entry.
  Estimate doEstimateBlur(const piParam& params);
  // Why the last doEstimateBlur gave TooSmall, as vlEstimateSizeProblem
  // says it ("the part of the image in the preview is too small for ...").
  const std::string& estimateSizeProblem() const { return estimateSizeProblem_; }

  // For a silent run of blur type 3: when no usable kernel is kept, estimates
  // one as doEstimateBlur does, on the region a window at 100 % shows first
  // (the image centre, at most 1024 x 1024 pixels, decimation 1). Gives ""
  // when a usable kernel is kept afterwards, else the reason (the radius
  // gives no kernel, the estimation failed, the region has no edges to
  // estimate a blur from) as the message for the host.
  std::string estimateForSilentRun(const piParam& params);

  // True when the kept kernel deblurs: it is at least 1 x 1 and not the
  // single sample the engine estimates for a region without edges.
  bool hasDeblurKernel() const;

  // A kernel belongs to the values it was estimated with: the kernel size
  // the radius gives, the edge softness, and the view (the process region
  // and its decimation). Every estimate is kept with them.
  //
  // Makes the kept kernel the one estimated with `params` on the present
  // view, when there was such an estimate (not while engine work runs).
  // True when the kept kernel now is that estimate and deblurs.
  bool selectEstimateFor(const piParam& params);
  // True when there is an estimate for `params` on the present view (kept
  // or earlier).
  bool hasEstimateFor(const piParam& params) const;
  // True when the kept kernel is not the estimate made with `params` on the
  // present view: none is kept (never estimated, or the last estimation gave
  // none), or it was estimated with other values or on another view. Under
  // blur type 3 OK then estimates again.
  bool estimateIsStale(const piParam& params) const;
  // The kept kernel: 65536 floats, 0 x 0 until an estimation fills it.
  const BlurKernel& keptKernel() const { return keptKernel_; }
  // Puts a known kernel in place of an estimated one (tests and benchmarks).
  // False, leaving the kept kernel as it was, when it does not fit the
  // buffer or its centre lies outside it.
  bool setKeptKernel(int width, int height, int centreX, int centreY, const float* samples);

 signals:
  // A preview (with the requests that waited for it) or a blur estimation
  // has ended and the engine is free again.
  void idle();

 public slots:
  void doParamChanged(piParam* params) override;

 private:
  // The preview of the process region with `params`; a request made while
  // the model is busy is remembered and run once the running work ends.
  void doProc(const piParam& params);
  // One preview computation.
  void runPreview(const piParam& params);

  // The process region at the current step: w x h source pixels (clipped to
  // the image) give c x r output pixels in rows of rowBytes bytes. c or r is
  // 0 for a region thinner than the step.
  struct Decimated {
    QRect region;
    int step, w, h, c, r, rowBytes;
  };
  // Raises the region-copy failure for a step below 1 or impossible sizes.
  Decimated decimatedRegion() const;
  // The region's pixels, copied at the step into a new buffer of r rows;
  // raises the region-copy failure when they cannot be had.
  std::vector<unsigned char> copyDecimated(const Decimated& d);
  // The same into `buffer`, resized to r rows and otherwise reused.
  void copyDecimatedInto(const Decimated& d, std::vector<unsigned char>& buffer);

  // What an estimate was made with: the kernel's half size, the engine's
  // edge softness, the region and its decimation.
  struct EstimateKey {
    int n = 0;
    float edge = 0.0f;
    QRect region;
    int step = 0;
    bool operator==(const EstimateKey& o) const {
      return n == o.n && edge == o.edge && region == o.region && step == o.step;
    }
  };
  // An estimate made earlier, with its kernel.
  struct Estimated {
    EstimateKey key;
    int width, height, centreX, centreY;
    std::vector<float> samples;
  };
  // The key `params` give on the present view.
  EstimateKey keyFor(const piParam& params) const;
  // Keeps the kept kernel as the estimate made with `key`.
  void noteEstimate(const EstimateKey& key);
  const Estimated* findEstimate(const EstimateKey& key) const;
  void forgetEstimate(const EstimateKey& key);

  std::vector<float> keptSamples_;
  BlurKernel keptKernel_{};
  // The kept kernel's values; unset for no kernel or one put in place.
  bool keptKeyValid_ = false;
  EstimateKey keptKey_;
  // The estimates of this run, oldest first.
  std::vector<Estimated> estimates_;
  std::string estimateSizeProblem_;
  // Marks the kept kernel unusable (0 x 0).
  void clearKeptKernel();
  // True when the kept kernel is a single non-zero sample: the engine's
  // estimate for a region without edges.
  bool keptKernelIsImpulse() const;
  // Estimates the kept kernel, 2n + 1 samples square, on the region `img`
  // with the edge softness that the motion-angle field `ddr` gives; clears it
  // unless the engine's result is 1, which it returns. `where` names the
  // caller in the trace.
  int estimateKeptKernel(PSImage& img, int n, double ddr, const QString& where);
  // A preview request turned away while busy, and its parameters.
  bool pending_ = false;
  piParam pendingParams_{};
  // The preview's copy of the region, kept from one preview to the next.
  std::vector<unsigned char> previewCopy_;
};
