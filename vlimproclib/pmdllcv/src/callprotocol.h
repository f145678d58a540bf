// The call protocol shared by the processing exports (acCreateKernel,
// acDeblurSharpen, acBlurEstimate): the message buffer behind getErrMsg, the
// busy flag that turns away a nested call, and the one guard that maps every
// exception to a result code.
//
// An export runs, in this order: clearErrMsg(); if (isBusy()) return 1; its
// argument checks that return before the flag is set; then
// runGuarded(work), which sets the flag, runs the work, clears the flag on
// every way out and returns the work's result or the mapped code.
#pragma once

#include <utility>

namespace vl {

constexpr int kErrMsgSize = 4096;

// Writes 0 into the first byte of the message buffer.
void clearErrMsg();
// Stores text cut to its first 4094 characters (a null text stores nothing).
void setErrMsg(const char* text);
// The message buffer itself, also when it is empty.
const char* errMsg();

bool isBusy();

// Result code of the exception being handled; call only inside a catch block.
// const char* -> text stored, -5; int n -> n - 1000; anything else -> -1000.
int mapCurrentException() noexcept;

namespace detail {
void setBusy(bool on);
}

// Sets the busy flag, runs work() (which returns the result code) and clears
// the flag again, whether work returns or throws.
template <class Work>
int runGuarded(Work&& work) noexcept {
  struct BusyScope {
    BusyScope() { detail::setBusy(true); }
    ~BusyScope() { detail::setBusy(false); }
  } scope;
  try {
    return std::forward<Work>(work)();
  } catch (...) {
    return mapCurrentException();
  }
}

}  // namespace vl
