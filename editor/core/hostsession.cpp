#include "hostsession.h"

#include <sched.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "exchange/ipcsegment.h"

namespace vleditor {

namespace {

using Clock = std::chrono::steady_clock;

void trace(const HostCallbacks& cb, const char* text, const std::string& detail = std::string()) {
  if (cb.trace) cb.trace(text, detail);
}

std::string pointerText(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// The plug-in never holds these locks while the editor runs; only a second
// editor could. Retry without sleeping, but not for ever.
bool lockWithin(vl::IpcSegment& seg, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (seg.lock() == 0) return true;
    if (Clock::now() >= deadline) return false;
    sched_yield();
  }
}

// Every size that steers a read comes from another process: it must fit the
// mappings before any pixel is touched.
bool geometryFits(const ShmParamRecord& rec, size_t payload, size_t iccPayload) {
  const int64_t bytesPerSample = rec.depthCode == vlDepth16 ? 2 : 1;
  if (rec.width <= 0 || rec.height <= 0) return false;
  if (int64_t(rec.rowBytes) < int64_t(rec.width) * 3 * bytesPerSample) return false;
  if (uint64_t(int64_t(rec.rowBytes) * rec.height + VL_RGB_TAIL) != uint64_t(payload)) return false;
  if (rec.iccSize < 0 || size_t(rec.iccSize) > iccPayload) return false;
  return true;
}

void showError(const HostCallbacks& cb, int code, const char* title,
               const std::string& detail = std::string()) {
  if (cb.showError) cb.showError(code, title, detail);
}

}  // namespace

void writeStatus(ShmParamRecord* record, uint8_t status, const char* errorText) {
  if (errorText) {
    const size_t n = strnlen(errorText, VL_ERROR_TEXT_SIZE - 1);
    std::memcpy(record->errorText, errorText, n);
    record->errorText[n] = '\0';
  }
  // Release order: the plug-in's acquire load of the status then sees the
  // parameters and the text written before it.
  __atomic_store_n(&record->runStatus, status, __ATOMIC_RELEASE);
}

int runHostMode(const HostCallbacks& cb) {
  trace(cb, "VQ-Main(), get param from IPC");
  std::unique_ptr<vl::IpcSegment> param;
  try {
    param = vl::IpcSegment::openTyped(VL_SEG_PARAM);
  } catch (...) {
    // Started without a plug-in (or the segment is damaged): nothing to
    // report to, and no files are made.
    trace(cb, "VQ-Main(), get param from IPC - failed");
    if (cb.noSession) cb.noSession();
    return -1;
  }
  if (param->payloadSize() != sizeof(ShmParamRecord) || !lockWithin(*param, cb.lockTimeoutMs)) {
    trace(cb, "VQ-Main(), get param from IPC - failed");
    return -1;
  }
  auto* rec = reinterpret_cast<ShmParamRecord*>(param->data());
  trace(cb, "VQ-Main(), get param from IPC - end", pointerText(rec));

  std::unique_ptr<vl::IpcSegment> rgb, icc;
  bool rgbLocked = false;
  auto releaseImage = [&] {
    if (rgbLocked) rgb->unlock();
    rgbLocked = false;
  };
  // Ends with a status after a failure: the image lock goes first, the
  // parameter lock after the status.
  auto endWithStatus = [&](uint8_t status, const char* text) {
    releaseImage();
    writeStatus(rec, status, text);
    param->unlock();
    icc.reset();
    rgb.reset();
    param.reset();
  };

  try {
    trace(cb, "VQ-Main(), get image from IPC");
    rgb = vl::IpcSegment::openRaw(VL_SEG_RGB);
    if (!lockWithin(*rgb, cb.lockTimeoutMs)) {
      trace(cb, "VQ-Main(), get image from IPC - lock failed");
      param->unlock();
      return -1;
    }
    rgbLocked = true;
    auto* pixels = rgb->data();
    if (!rgb->guardOk()) {
      trace(cb, "VQ-Main(), memVerify(), rgb_p", pointerText(pixels));
      showError(cb, kErrMemVerify, "IPC Memory Verify Failed");
      endWithStatus(vlRunError, "IPC memory verify fail");
      return -1;
    }
    trace(cb, "VQ-Main(), get image from IPC - end", pointerText(pixels));
    trace(cb, "VQ-Main(), get color profile from IPC");
    icc = vl::IpcSegment::openRaw(VL_SEG_ICC);
    trace(cb, "VQ-Main(), get color profile from IPC - end", pointerText(icc->data()));

    // One copy of the record: the other process can change the shared
    // record at any moment, so the sizes that are checked must be the very
    // values that are used afterwards.
    ShmParamRecord head;
    std::memcpy(&head, rec, sizeof head);
    if (head.depthCode != vlDepth8 && head.depthCode != vlDepth16) {
      // This status goes before the dialog.
      releaseImage();
      writeStatus(rec, vlRunError, "Unsupported image type");
      showError(cb, kErrUnsupportedType, "Unsupported image type", std::to_string(head.depthCode));
      param->unlock();
      return -1;
    }
    if (!geometryFits(head, rgb->payloadSize(), icc->payloadSize())) {
      trace(cb, "VQ-Main(), memVerify(), rgb_p", pointerText(pixels));
      showError(cb, kErrMemVerify, "IPC Memory Verify Failed");
      endWithStatus(vlRunError, "IPC memory verify fail");
      return -1;
    }

    HostImage image;
    image.pixels = pixels;
    image.width = head.width;
    image.height = head.height;
    image.rowBytes = head.rowBytes;
    image.psType = head.depthCode == vlDepth8 ? 1 : 3;
    image.icc = head.iccSize > 0 ? icc->data() : nullptr;
    image.iccSize = head.iccSize > 0 ? head.iccSize : 0;
    image.payloadSize = rgb->payloadSize();
    image.iccPayloadSize = icc->payloadSize();
    image.record = rec;

    piParam initial = head.filterParams;
    if (head.runMode == vlRunModeDefaults) vlSetDefaultParams(&initial);
    piParam final = initial;
    const int errorCode = cb.run ? cb.run(image, initial, head.runMode > 0, final) : 1;

    if (!rgb->guardOk()) {
      trace(cb, "VQ-Main(), memVerify(), rgb_p", pointerText(pixels));
      showError(cb, kErrMemVerify, "IPC Memory Verify Failed after processing");
      endWithStatus(vlRunError, "IPC memory verify fail after processing");
      return -1;
    }
    releaseImage();
    trace(cb, "VQ-main(), errorCode", std::to_string(errorCode));
    if (errorCode == 0) {
      std::memcpy(&rec->filterParams, &final, sizeof final);
      writeStatus(rec, vlRunAccepted);
    } else if (errorCode == 1) {
      writeStatus(rec, vlRunCancelled);
    } else {
      writeStatus(rec, vlRunError, "unknown error from GUI");
    }
    param->unlock();
    trace(cb, "VQ-Main() Orvane4 - end");
    icc.reset();
    rgb.reset();
    param.reset();
    return 0;
  } catch (const char* text) {
    icc.reset();
    releaseImage();
    rgb.reset();
    endWithStatus(vlRunError, text ? text : "");
    return -1;
  } catch (...) {
    showError(cb, kErrUnknownException, "Unknown Exception from GUI");
    endWithStatus(vlRunError, "unknown throw from GUI");
    return -1;
  }
}

}  // namespace vleditor
