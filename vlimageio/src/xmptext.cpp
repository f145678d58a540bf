#include "xmptext.h"

#include <cctype>

namespace vlio {

namespace {

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the toolkit attribute lies in the start tag of the xmpmeta element
// (any prefix): from the white space before its name to after its closing
// quote, and its value.
struct Attribute {
  size_t begin = 0, valueBegin = 0, valueEnd = 0, end = 0;
  char quote = '"';
};

bool findToolkit(const std::string& text, Attribute& found) {
  // The first tag named xmpmeta, with or without a prefix; each name is
  // read once, so a hostile packet of many names costs no more than its size.
  size_t pos = std::string::npos;
  for (size_t open = text.find('<'); open != std::string::npos; open = text.find('<', open + 1)) {
    size_t end = open + 1;
    while (end < text.size() && isXmlNameChar(text[end])) ++end;
    const std::string name = text.substr(open + 1, end - open - 1);
    if (name == "xmpmeta" || (name.size() > 8 && name.compare(name.size() - 8, 8, ":xmpmeta") == 0)) {
      pos = end;
      break;
    }
  }
  if (pos == std::string::npos) return false;
  auto skipSpace = [&text, &pos] {
    while (pos < text.size() && isXmlSpace(text[pos])) ++pos;
  };
  for (;;) {
    const size_t begin = pos;
    skipSpace();
    const size_t name = pos;
    while (pos < text.size() && isXmlNameChar(text[pos])) ++pos;
    if (pos == name) return false;  // the tag's end, or text this does not read
    const std::string attribute = text.substr(name, pos - name);
    skipSpace();
    if (pos >= text.size() || text[pos] != '=') return false;
    ++pos;
    skipSpace();
    if (pos >= text.size() || (text[pos] != '"' && text[pos] != '\'')) return false;
    const size_t close = text.find(text[pos], pos + 1);
    if (close == std::string::npos) return false;
    if (attribute == "xmptk" ||
        (attribute.size() > 6 && attribute.compare(attribute.size() - 6, 6, ":xmptk") == 0)) {
      found = {begin, pos + 1, close, close + 1, text[pos]};
      return true;
    }
    pos = close + 1;
  }
}

}  // namespace

bool isXmlNameChar(char c) {
  return std::isalnum((unsigned char)c) || c == '_' || c == '-' || c == '.' || c == ':';
}

std::string xmpWithoutPadding(const std::string& packet) {
  size_t end = packet.rfind("<?xpacket end=");
  if (end == std::string::npos) end = packet.size();
  size_t start = end;
  while (start > 0 && isXmlSpace(packet[start - 1])) --start;
  return packet.substr(0, start) + packet.substr(end);
}

XmpToolkit xmpToolkit(const std::string& packet) {
  XmpToolkit out;
  Attribute a;
  if (findToolkit(packet, a)) {
    out.present = true;
    out.value = packet.substr(a.valueBegin, a.valueEnd - a.valueBegin);
  }
  return out;
}

std::string withXmpToolkit(std::string written, const XmpToolkit& toolkit) {
  Attribute a;
  if (!findToolkit(written, a)) return written;
  if (!toolkit.present) return written.erase(a.begin, a.end - a.begin);
  // The value keeps its entities; only the quote the new text closes it
  // with must become one.
  std::string value;
  for (char c : toolkit.value) {
    if (c == a.quote) {
      value += c == '"' ? "&quot;" : "&apos;";
    } else {
      value += c;
    }
  }
  return written.replace(a.valueBegin, a.valueEnd - a.valueBegin, value);
}

}  // namespace vlio
