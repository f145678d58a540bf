/*
 * Loads the image-processing engine from an absolute path, resolves its four exports into function
 * pointers and throws an EditorAbort with a text when loading or any lookup fails. A single
 * process-wide binding pointer is kept apart from the object and set by the caller. The object
 * also holds the source and monitor ICC profiles and packs them into IccProfiles for engine calls.
 */
#include "vlimproc.h"

#include <QCoreApplication>
#include <QFileInfo>

#include "editorabort.h"
#include "monitorprofile.h"
#include "tracelog.h"

namespace {

// Function-local static: the one binding pointer that vlImProcInstance and vlSetImProcInstance
// share, null until set.
VlImProc*& instance() {
  static VlImProc* binding = nullptr;
  return binding;
}

// Resolves one export or throws its text.
template <typename Fn>
Fn resolve(QLibrary& library, const char* name, const char* missingText) {
  // QLibrary::resolve gives null for an absent symbol, which becomes the thrown text.
  auto fn = reinterpret_cast<Fn>(library.resolve(name));
  if (!fn) throw EditorAbort(missingText);
  return fn;
}

}  // namespace

VlImProc* vlImProcInstance() { return instance(); }
void vlSetImProcInstance(VlImProc* binding) { instance() = binding; }

QString VlImProc::defaultLibraryPath() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/../lib/libvliaculon10.so");
}

VlImProc::VlImProc(const QString& libraryPath) : monitorSource_(vlMakeMonitorProfileSource()) {
  vlTrace(QStringLiteral("VQ-VlImProc() - load library"), QStringLiteral("begin"));
  // A relative name would send dlopen through the search path (the working
  // folder, LD_LIBRARY_PATH), where a planted library could be picked up.
  if (!QFileInfo(libraryPath).isAbsolute()) throw EditorAbort("cannot load image processing engine");
  library_ = std::make_unique<QLibrary>(QFileInfo(libraryPath).absoluteFilePath());
  if (!library_->load()) {
    library_.reset();
    throw EditorAbort("cannot load image processing engine");
  }
  // The library stays loaded until the process ends: the QLibrary object is
  // deleted with the binding, but unload() is never called.
  acCreateKernel =
      resolve<VlAcCreateKernelFn>(*library_, "acCreateKernel", "Failed to get acCreateKernel function!");
  // The exports are resolved in this order, and the first missing one throws, so later ones are
  // not looked up.
  acDeblurSharpen =
      resolve<VlAcDeblurSharpenFn>(*library_, "acDeblurSharpen", "Failed to get acDeblurSharpen function!");
  acBlurEstimate =
      resolve<VlAcBlurEstimateFn>(*library_, "acBlurEstimate", "Failed to get acBlurEstimate function!");
  PSImageICC2QImage = resolve<VlPSImageICC2QImageFn>(*library_, "PSImageICC2QImage",
                                                     "Failed to get PSImage2QImage function!");
  vlTrace(QStringLiteral("VQ-VlImProc() - load library"), QStringLiteral("end"));
}

VlImProc::~VlImProc() = default;

// A profile that is not set leaves its pointer and size zero.
IccProfiles VlImProc::profiles() const {
  IccProfiles icc{};
  if (srcProfile_ && srcProfileSize_ > 0) {
    icc.srcProfile = srcProfile_;
    icc.srcProfileSize = srcProfileSize_;
  }
  if (!monitorProfile_.isEmpty()) {
    // The field takes a non-const pointer, but the bytes stay owned by monitorProfile_ and hold
    // only until the next setMonitorProfile.
    icc.dstProfile = const_cast<char*>(monitorProfile_.constData());
    icc.dstProfileSize = int(monitorProfile_.size());
  }
  return icc;
}

// Only the pointer is kept, so the caller must keep the bytes alive; null or a size of zero or
// less clears both fields.
void VlImProc::setSourceProfile(void* bytes, int size) {
  if (bytes && size > 0) {
    srcProfile_ = bytes;
    srcProfileSize_ = size;
  } else {
    srcProfile_ = nullptr;
    srcProfileSize_ = 0;
  }
}

void VlImProc::setMonitorProfile(const QByteArray& bytes) { monitorProfile_ = bytes; }

void VlImProc::setMonitorProfileSource(std::unique_ptr<MonitorProfileSource> source) {
  // A null source becomes a NullMonitorProfileSource, so this call never leaves monitorSource_
  // null.
  monitorSource_ = source ? std::move(source) : std::make_unique<NullMonitorProfileSource>();
}
