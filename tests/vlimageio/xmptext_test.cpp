// The text of XMP packets the library writes anew: made by Exiv2 from a
// source's values (split into extended XMP for a JPEG, or a main packet and
// its extension joined), they keep the source's toolkit attribute. Checked
// on the packets' text, each also parsed by Exiv2.
#include "jpegsegments.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // Exiv2 0.27's std::auto_ptr
#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>
#include <string>

namespace {

// The packets Exiv2 makes anew (a packet split into extended XMP, and a
// main packet and extension it joins when their text cannot be) name the
// source's toolkit as the source's text writes it, whatever the element's
// prefix, quoted for the new text; a source without one gives none. Each
// packet made still parses.
TEST(VlImageIOXmpText, XmpMadeAnewNamesTheSourcesToolkit) {
  // A description of 97 000 bytes: larger than a JPEG segment.
  std::string text;
  while (text.size() < 97000) text += "A long description of the photograph. ";
  struct Case {
    const char* name;
    std::string xmpmeta;  // the source's start tag of its xmpmeta element
    std::string toolkit;  // the attribute the packets made hold, or "" for none
  };
  const Case cases[] = {
      {"single quotes", "<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='Some Editor 1.0'>",
       "x:xmptk=\"Some Editor 1.0\""},
      {"quotes and an entity in the value",
       "<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='Editor \"Pro\" &amp; more'>",
       "x:xmptk=\"Editor &quot;Pro&quot; &amp; more\""},
      {"another prefix, the toolkit not first",
       "<meta:xmpmeta xmlns:meta=\"adobe:ns:meta/\"\n  meta:xmptk = \"Other 2\" >", "x:xmptk=\"Other 2\""},
      {"no toolkit", "<x:xmpmeta xmlns:x='adobe:ns:meta/'>", ""},
  };
  auto closing = [](const std::string& xmpmeta) {
    return xmpmeta.compare(0, 6, "<meta:") == 0 ? "</meta:xmpmeta>" : "</x:xmpmeta>";
  };
  auto expectToolkit = [](const std::string& packet, const std::string& toolkit) {
    Exiv2::XmpData data;
    EXPECT_EQ(Exiv2::XmpParser::decode(data, packet), 0);
    if (toolkit.empty()) {
      EXPECT_EQ(packet.find("xmptk"), std::string::npos) << packet.substr(0, 200);
    } else {
      EXPECT_NE(packet.find(toolkit), std::string::npos) << packet.substr(0, 200);
    }
  };
  const std::string rdf = "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string packet = c.xmpmeta + rdf +
                               "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>"
                               "<dc:description><rdf:Alt><rdf:li xml:lang='x-default'>" +
                               text + "</rdf:li></rdf:Alt></dc:description></rdf:Description></rdf:RDF>" +
                               closing(c.xmpmeta);
    std::string mainXmp, extension, guid;
    ASSERT_NO_THROW(vlio::splitXmp(packet, mainXmp, extension, guid));
    ASSERT_FALSE(extension.empty());
    expectToolkit(mainXmp, c.toolkit);
    expectToolkit(extension, c.toolkit);
    // A GUID written as an element whose end tag has a space before its
    // '>': the text is not joined, the packet is made anew.
    const std::string oddMain = c.xmpmeta + rdf +
                                "<rdf:Description rdf:about='' xmlns:xmpNote='http://ns.adobe.com/xmp/note/'>"
                                "<xmpNote:HasExtendedXMP>" +
                                guid + "</xmpNote:HasExtendedXMP ></rdf:Description></rdf:RDF>" +
                                closing(c.xmpmeta);
    const std::string joined = vlio::joinExtendedXmp(oddMain, extension);
    EXPECT_EQ(joined.find("HasExtendedXMP"), std::string::npos);
    expectToolkit(joined, c.toolkit);
  }
}

}  // namespace

#pragma GCC diagnostic pop
