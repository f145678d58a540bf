// The editor's host mode without any user interface: the protocol with the
// plug-in that started it. The editor (and the test stand-in) supply the
// user-facing parts as callbacks.
//
// Order, as the plug-in relies on it:
//  1. open the parameter segment and take its lock;
//  2. open the image segment and take its lock; check its guard bytes and
//     that every size in the record fits the mappings;
//  3. open the profile segment (no lock); check the sample depth;
//  4. run the editing (callback);
//  5. check the guard bytes again; release the image lock; write the final
//     parameters (accepted) or the error text, then the status byte with
//     release order; release the parameter lock; remove the segments.
// A status is written only after everything it announces is in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "vlparams.h"

namespace vleditor {

// The image handed over by the plug-in, as mapped in this process.
struct HostImage {
  uint8_t* pixels = nullptr;  // rows top down; edited in place
  int32_t width = 0, height = 0, rowBytes = 0;
  int psType = 0;                // 1: RGB 8-bit, 3: RGB 16-bit (0..32768)
  const uint8_t* icc = nullptr;  // document profile or null
  int32_t iccSize = 0;
  size_t payloadSize = 0;     // bytes of the image segment's payload
  size_t iccPayloadSize = 0;  // bytes of the profile segment's payload
  ShmParamRecord* record = nullptr;
};

// Error codes of the editor's numbered error dialog that host mode shows.
enum : int {
  kErrMemVerify = 2005,        // guard bytes or sizes do not match
  kErrUnsupportedType = 2006,  // depthCode not 1 or 2
  kErrUnknownException = 2007  // anything but a C string raised while editing
};

struct HostCallbacks {
  // A "VQ-" trace line (text, detail). Optional.
  std::function<void(const char* text, const std::string& detail)> trace;
  // The numbered error dialog (code, title, detail); returns when closed.
  // Optional.
  std::function<void(int code, const char* title, const std::string& detail)> showError;
  // The editing: `interactive` is true when the window is to be shown
  // (runMode above 0), false to apply `initial` at once. Writes the result
  // into image.pixels and the final parameters into `final`; returns the
  // window's errorCode: 0 accepted, 1 cancelled, any other value an error.
  // May raise a C string (its text becomes the plug-in's error text).
  std::function<int(const HostImage& image, const piParam& initial, bool interactive, piParam& final)> run;
  // Called when there is no parameter segment to open (the editor was
  // started by hand, without the plug-in): the editor tells the user. No
  // status is written and no file is made. Optional.
  std::function<void()> noSession;
  // How long to keep trying for a segment lock that another process holds.
  int lockTimeoutMs = 10000;
};

// Runs host mode and gives main's exit code: 0 after a normal end (accepted,
// cancelled or an editing error reported through the status), -1 after a
// failure. Without a parameter segment (started by hand) or when a lock
// cannot be had in time, it returns -1 without writing a status.
int runHostMode(const HostCallbacks& callbacks);

// Writes the error text (cut to 257 characters, always terminated) and then
// the status with release order.
void writeStatus(ShmParamRecord* record, uint8_t status, const char* errorText = nullptr);

}  // namespace vleditor
