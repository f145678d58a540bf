// Paths of the engine libraries the editor's tests bind (absolute, set by
// tests/editor/support/CMakeLists.txt).
#pragma once

#include <QLibrary>
#include <QString>

// The recording stub with every entry point, and its variants without some.
inline QString vlStubEnginePath() { return QStringLiteral(VL_STUB_ENGINE_PATH); }
inline QString vlStubEngineNoCreateKernelPath() {
  return QStringLiteral(VL_STUB_ENGINE_NO_CREATE_KERNEL_PATH);
}
inline QString vlStubEngineNoDeblurPath() { return QStringLiteral(VL_STUB_ENGINE_NO_DEBLUR_PATH); }
// Without acBlurEstimate and without PSImageICC2QImage.
inline QString vlStubEngineNoEstimatePath() { return QStringLiteral(VL_STUB_ENGINE_NO_ESTIMATE_PATH); }
inline QString vlStubEngineNoDisplayPath() { return QStringLiteral(VL_STUB_ENGINE_NO_DISPLAY_PATH); }

// The real engine; while it does not export acBlurEstimate, the forwarding
// library that adds it (so that the binding succeeds) and passes everything
// else to the real engine.
inline QString vlRealEnginePath() {
  QLibrary real(QStringLiteral(VL_REAL_ENGINE_PATH));
  if (real.load() && real.resolve("acBlurEstimate")) return real.fileName();
  return QStringLiteral(VL_REAL_ENGINE_SHIM_PATH);
}
