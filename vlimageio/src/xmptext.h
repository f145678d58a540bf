// An XMP packet's text as a writer left it, for what the library writes of
// it anew: the padding a packet carries to be edited in place, and the
// toolkit attribute (x:xmptk) naming the software that wrote it.
#pragma once

#include <string>

namespace vlio {

// Whether a character may stand in an XML name (ASCII letters and digits,
// '_', '-', '.', and ':' between a prefix and a name).
bool isXmlNameChar(char c);

// The packet without its padding: the white space before the trailer
// ("<?xpacket end=...?>", which stays), or at its end when it has none.
// Every other byte is kept.
std::string xmpWithoutPadding(const std::string& packet);

// The toolkit attribute of a packet's xmpmeta element, as its text holds it.
struct XmpToolkit {
  bool present = false;
  std::string value;  // between its quotes, entities as written
};
XmpToolkit xmpToolkit(const std::string& packet);

// `written` (a packet Exiv2 made, naming its own toolkit) with the toolkit
// attribute of the packet it was made from: that value, or no attribute
// when that packet had none.
std::string withXmpToolkit(std::string written, const XmpToolkit& toolkit);

}  // namespace vlio
