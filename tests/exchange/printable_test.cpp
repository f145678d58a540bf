#include "exchange/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* name;
  std::string in;
  std::string escaped;   // BadByte::Escaped
  std::string question;  // BadByte::Question
};

// Each byte that does not start a well-formed sequence of a printable
// character is shown on its own; the bytes after it are looked at afresh.
const Case kCases[] = {
    {"asciiKept", "DRD_ doub 2.5", "DRD_ doub 2.5", "DRD_ doub 2.5"},
    {"twoByteKept", "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
    {"threeByteKept", "\xE2\x82\xAC 5", "\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
    {"fourByteKept", "\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E"},
    {"highestCodePointKept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"terminalEscape", "a\x1b[2Jb", "a\\x1b[2Jb", "a?[2Jb"},
    {"namedControls", "\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r", "???????"},
    {"nulAndDel", std::string("x\0y\x7f", 4), "x\\x00y\\x7f", "x?y?"},
    {"c1Control", "\xC2\x85\xC2\x9B", "\\xc2\\x85\\xc2\\x9b", "????"},
    // Bytes 0xF5 to 0xFF start no sequence at all, whatever follows them.
    {"f5ThenContinuations", "\xF5\x80\x80", "\\xf5\\x80\\x80", "???"},
    {"f5BeforeAWellFormedCharacter", "\xF5\xC3\xA9", "\\xf5\xC3\xA9", "?\xC3\xA9"},
    {"f7ThenContinuations", "\xF7\xBF\xBF\xBF", "\\xf7\\xbf\\xbf\\xbf", "????"},
    {"f8ThenContinuations", "\xF8\x88\x80\x80", "\\xf8\\x88\\x80\\x80", "????"},
    {"fcThenContinuations", "\xFC\x84\x80\x80\x80\x80", "\\xfc\\x84\\x80\\x80\\x80\\x80", "??????"},
    {"feThenContinuations", "\xFE\x80\x80", "\\xfe\\x80\\x80", "???"},
    {"ffThenContinuations", "\xFF\xBF\xBF", "\\xff\\xbf\\xbf", "???"},
    {"beyondUnicode", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "????"},
    // A lead whose sequence the string ends before.
    {"twoByteLeadAtTheEnd", "ab\xC3", "ab\\xc3", "ab?"},
    {"threeByteLeadCutShort", "ab\xE2\x82", "ab\\xe2\\x82", "ab??"},
    {"fourByteLeadCutShort", "ab\xF0\x9D\x84", "ab\\xf0\\x9d\\x84", "ab???"},
    {"f5LeadAtTheEnd", "ab\xF5", "ab\\xf5", "ab?"},
    {"leadBeforeAscii", "\xE2\x82z", "\\xe2\\x82z", "??z"},
    {"loneContinuation", "\x80x\xBF", "\\x80x\\xbf", "?x?"},
    // Over-long forms of '/' and of the euro sign, and a surrogate.
    {"overlongTwoBytes", "\xC0\xAF", "\\xc0\\xaf", "??"},
    {"overlongC1", "\xC1\xBF", "\\xc1\\xbf", "??"},
    {"overlongThreeBytes", "\xE0\x80\xAF", "\\xe0\\x80\\xaf", "???"},
    {"overlongFourBytes", "\xF0\x82\x82\xAC", "\\xf0\\x82\\x82\\xac", "????"},
    {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80", "???"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PrintableText : public ::testing::TestWithParam<Case> {};

TEST_P(PrintableText, ShowsEachBadByteAndKeepsTheRest) {
  const Case& c = GetParam();
  EXPECT_EQ(vl::printableText(c.in, vl::BadByte::Escaped), c.escaped);
  EXPECT_EQ(vl::printableText(c.in, vl::BadByte::Question), c.question);
}

INSTANTIATE_TEST_SUITE_P(Runs, PrintableText, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
