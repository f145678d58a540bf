// The C exports. Callers (the editor, the substitute host) catch a raised
// C string and nothing else, so every failure becomes one.
#include <exception>
#include <new>
#include <string>

#include "fileimage.h"
#include "record.h"

namespace {

// The last message of this thread. It grows to the whole message: a path of
// up to PATH_MAX bytes and the cause after it are never cut.
thread_local std::string tMessage;

// Runs work; any exception becomes "<what> "<path>": <cause>." thrown as a
// C string held in a per-thread string.
template <class Work>
int guarded(const char* what, const char* path, Work work) {
  const char* cause = nullptr;
  std::string text;
  try {
    if (!path) throw vlio::Error("no file path given");
    work();
    return 0;
  } catch (const std::bad_alloc&) {
    cause = "not enough memory";
  } catch (const std::exception& e) {
    text = e.what();
    cause = text.c_str();
  } catch (...) {
    cause = "unexpected internal error";
  }
  try {
    tMessage = std::string(what) + " \"" + (path ? path : "") + "\": " + cause + ".";
  } catch (const std::bad_alloc&) {
    throw what;  // no memory for the message either: the constant text alone
  }
  throw static_cast<const char*>(tMessage.c_str());
}

}  // namespace

extern "C" VLIIO_API int vlImageLoad(const char* path, ImageIoRecord* record, char** argv, int flags) {
  (void)argv;
  return guarded("Cannot load image file", path, [&] {
    if (!record) throw vlio::Error("no image record given");
    vlio::loadRecord(path, record, flags);
  });
}

extern "C" VLIIO_API int vlImageSave(const char* path, const ImageIoRecord* record, int flags) {
  return guarded("Cannot save image file", path, [&] {
    if (!record) throw vlio::Error("no image record given");
    vlio::saveRecord(path, record, vlio::Backend::Default,
                     flags & (VLIIO_SAVE_CHECK | VLIIO_SAVE_SAME_FORMAT));
  });
}

extern "C" VLIIO_API int vlImageEncode(int fd, const char* name, const ImageIoRecord* record, int flags) {
  return guarded("Cannot save image file", name, [&] {
    if (!record) throw vlio::Error("no image record given");
    if (fd < 0) throw vlio::Error("no file to write into");
    vlio::encodeRecordTo(fd, name, record, flags & VLIIO_SAVE_SAME_FORMAT);
  });
}
