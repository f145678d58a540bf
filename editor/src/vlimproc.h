// The engine binding: loads libvliaculon10.so by absolute path, resolves the
// four entry points the editor uses and keeps the two ICC profiles that every
// display conversion receives (the document's, borrowed, and the monitor's,
// owned and refreshed before each conversion by getMonitorProfile).
#pragma once

#include <QByteArray>
#include <QLibrary>
#include <QString>
#include <memory>

#include "monitorprofile.h"
#include "vliaculon10.h"

using VlAcCreateKernelFn = int (*)(int type, float a, float b, BlurKernel* k);
using VlAcDeblurSharpenFn = int (*)(ProgressCtrl* p, const DeblurImage* img, const BlurKernel* k,
                                    int useKernel, float hlLambda, float hlAlpha, float limitLevel,
                                    float sharpRadius, float sharpAmount, float sharpAmount2,
                                    float sharpThreshold, float contrastAmount, float contrastAmount2);
// The engine's signature; the export reads no argument after `edge`, so the
// editor passes none.
using VlAcBlurEstimateFn = int (*)(ProgressCtrl* p, const PSImage* img, BlurKernel* k, float edge);
using VlPSImageICC2QImageFn = int (*)(const IccProfiles* icc, const PSImage* src, unsigned char* dstBits,
                                      int dstRowBytes, int dstWidth, int dstHeight, float scale);

class VlImProc {
 public:
  // QCoreApplication::applicationDirPath() + "/../lib/libvliaculon10.so": the
  // lib/ folder beside the editor's bin/ folder.
  static QString defaultLibraryPath();

  // Loads the library at `libraryPath` (an absolute path; a relative one is
  // refused, so no search path is ever consulted) and resolves, stopping at
  // the first export that is missing: acCreateKernel, acDeblurSharpen,
  // acBlurEstimate, PSImageICC2QImage. Throws EditorAbort with
  // "cannot load image processing engine" or "Failed to get <name>
  // function!" (PSImageICC2QImage missing reads "Failed to get
  // PSImage2QImage function!"). The library is never unloaded.
  explicit VlImProc(const QString& libraryPath = defaultLibraryPath());
  ~VlImProc();
  VlImProc(const VlImProc&) = delete;
  VlImProc& operator=(const VlImProc&) = delete;

  // The profiles for a display conversion: {source, monitor}. A side without
  // bytes is null with size 0 (sRGB).
  IccProfiles profiles() const;

  // The document's profile, borrowed (the segment's or the image library's
  // bytes, which outlive the binding's use of them); null or size <= 0 means
  // none.
  void setSourceProfile(void* bytes, int size);
  const void* sourceProfile() const { return srcProfile_; }
  int sourceProfileSize() const { return srcProfileSize_; }

  // The monitor's profile, owned; an empty array means none. Replacing it
  // frees the earlier bytes.
  void setMonitorProfile(const QByteArray& bytes);
  const QByteArray& monitorProfile() const { return monitorProfile_; }
  int monitorProfileSize() const { return int(monitorProfile_.size()); }

  // Where getMonitorProfile reads the monitor's profile from. By default the
  // X11 root window when the application runs on xcb, otherwise nothing.
  void setMonitorProfileSource(std::unique_ptr<MonitorProfileSource> source);
  MonitorProfileSource* monitorProfileSource() const { return monitorSource_.get(); }

  QString libraryPath() const { return library_->fileName(); }

  // The resolved entry points (all set after a successful construction).
  VlAcCreateKernelFn acCreateKernel = nullptr;
  VlAcDeblurSharpenFn acDeblurSharpen = nullptr;
  VlAcBlurEstimateFn acBlurEstimate = nullptr;
  VlPSImageICC2QImageFn PSImageICC2QImage = nullptr;

 private:
  std::unique_ptr<QLibrary> library_;
  std::unique_ptr<MonitorProfileSource> monitorSource_;
  QByteArray monitorProfile_;
  void* srcProfile_ = nullptr;
  int srcProfileSize_ = 0;
};

// The binding of the run: main sets it after constructing it and clears it
// before deleting it; the model uses it by default.
VlImProc* vlImProcInstance();
void vlSetImProcInstance(VlImProc* binding);
