/*
 * Turns any bytes into text that can be shown. Printable ASCII and well-formed UTF-8 sequences of
 * non-control characters are copied unchanged. Every other byte becomes '?' or an escape, as
 * `shown` selects.
 */
#include "exchange/printable.h"

#include <cstdint>
#include <cstdio>

namespace vl {

namespace {

void appendBadByte(std::string& out, unsigned char c, BadByte shown) {
  if (shown == BadByte::Question) {
    out += '?';
    return;
  }
  // Bytes 7 to 13 have C escapes. Any other byte gets two hex digits, so byte 0x1B becomes \x1b.
  static const char* const kNamed[] = {"\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};
  if (c >= 7 && c <= 13) {
    out += kNamed[c - 7];
    return;
  }
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02x", unsigned(c));
  out += hex;
}

}  // namespace

std::string printableText(const std::string& text, BadByte shown) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += char(c);
      ++i;
      continue;
    }
    // Control bytes, 0x7F, lone continuation bytes and the lead bytes 0xC0, 0xC1 and 0xF5 up all
    // get n=0. When a sequence fails, only its lead byte is escaped and the bytes after it are
    // read again. For example, C3 A9 gives cp 0xE9 and both bytes are copied.
    const size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    uint32_t cp = n == 4 ? c & 0x07u : n == 3 ? c & 0x0Fu : c & 0x1Fu;
    bool ok = n != 0 && i + n <= text.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Overlong forms, surrogates, C1 controls and values beyond Unicode are
    // shown byte by byte.
    ok = ok && cp >= 0xA0 && !(n == 3 && cp < 0x800) && !(n == 4 && cp < 0x10000) &&
         !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
    if (ok) {
      out.append(text, i, n);
      i += n;
    } else {
      appendBadByte(out, c, shown);
      ++i;
    }
  }
  return out;
}

}  // namespace vl
