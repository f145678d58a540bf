// Text from another process or a file made safe to show on a terminal or in
// a box: well-formed UTF-8 of printable characters stays; control characters
// (terminal escapes among them), DEL, C1 controls and bytes that are not
// well-formed UTF-8 (overlong forms, surrogates, values beyond Unicode) are
// replaced byte by byte.
#pragma once

#include <string>

namespace vl {

enum class BadByte {
  Question,  // each such byte becomes '?'
  Escaped,   // each becomes a C escape: "\r", "\t", ... or "\x1b"
};

std::string printableText(const std::string& text, BadByte shown);

}  // namespace vl
