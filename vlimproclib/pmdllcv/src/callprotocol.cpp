#include "callprotocol.h"

#include <atomic>
#include <cstring>

namespace vl {

namespace {
char g_errMsg[kErrMsgSize];
// One byte, tested and set on the calling thread only; atomic so that a
// stray call from another thread is at least not a data race.
std::atomic<unsigned char> g_busy{0};
}  // namespace

void clearErrMsg() { g_errMsg[0] = 0; }

void setErrMsg(const char* text) {
  if (!text) return;
  size_t n = std::strlen(text);
  if (n >= kErrMsgSize - 1) n = kErrMsgSize - 2;
  std::memcpy(g_errMsg, text, n);
  g_errMsg[n] = 0;
}

const char* errMsg() { return g_errMsg; }

bool isBusy() { return g_busy.load(std::memory_order_relaxed) != 0; }

void detail::setBusy(bool on) { g_busy.store(on ? 1 : 0, std::memory_order_relaxed); }

int mapCurrentException() noexcept {
  try {
    throw;
  } catch (const char* text) {
    setErrMsg(text);
    return -5;
  } catch (int n) {
    return n - 1000;
  } catch (...) {
    return -1000;
  }
}

}  // namespace vl
