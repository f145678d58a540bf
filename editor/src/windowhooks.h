// What the editor's parts need of their neighbours, as two small interfaces,
// so that the model, the presets panel and the update manager do not depend
// on the main window's class (and tests can stand in for it).
#pragma once

#include <QSize>
#include <QString>

#include "vlparams.h"

class QImage;
class QListWidgetItem;

// Implemented by MyMainWindow.
class VlWindowHooks {
 public:
  virtual ~VlWindowHooks() = default;
  // The text the progress display shows next (the window's progressText).
  virtual void setProgressText(const QString& text) = 0;
  // The progress display: the first call shows it, every call pumps the
  // event loop without user input, done >= total hides it.
  virtual void showProgress(int done, int total) = 0;
  // The window's current parameters.
  virtual piParam currentParams() const = 0;
  // Puts parameters into the window and its controls without emitting
  // anything (undo and redo).
  virtual void setParams(const piParam& params) = 0;
  // Applies a preset item's parameters and recomputes the preview.
  virtual void applyPreset(QListWidgetItem* item) = 0;
  // While false, the Space key does not switch to the unprocessed image.
  virtual void setSpaceSwitch(bool on) = 0;
};

// Implemented by VlImageData: the source image for preset thumbnails.
class VlThumbnailSource {
 public:
  virtual ~VlThumbnailSource() = default;
  // The host pixel layout: 3 = 16-bit RGB, otherwise 8-bit RGB.
  virtual int sourcePsType() const = 0;
  virtual QSize sourceSize() const = 0;
  // A new ARGB32 image (the caller owns it) of the w x h region centred in
  // the source, at step min(step, maxStep). Raises EditorAbort when the
  // region cannot be copied.
  virtual QImage* thumbnailImage(int w, int h, int maxStep, int step) = 0;
  // Processes a host-layout buffer with `params` without progress; both
  // buffers have `rowBytes` per row. Returns the engine's result (1 success).
  virtual int procThumbnail(const piParam& params, const unsigned char* src, unsigned char* dst, int width,
                            int height, int rowBytes, int step) = 0;
};
