#include "soap/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace trovik::soap {
namespace {

using namespace std::string_literals;

struct XmlTextCase {
  const char* name;
  std::string text;
  bool accepted;
};

void PrintTo(const XmlTextCase& c, std::ostream* out) { *out << c.name; }

class XmlTextTest : public testing::TestWithParam<XmlTextCase> {};

TEST_P(XmlTextTest, JudgesUtf8AndXmlCharacters) {
  EXPECT_EQ(IsXmlText(GetParam().text), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XmlTextTest,
    testing::Values(XmlTextCase{"empty", "", true}, XmlTextCase{"ascii", "Hello <&> world", true},
                    XmlTextCase{"tab_lf_cr", "a\tb\nc\rd", true},
                    XmlTextCase{"two_byte", "\xC3\xA6\xC3\xB8\xC3\xA5", true},
                    XmlTextCase{"three_byte_euro", "\xE2\x82\xAC", true},
                    XmlTextCase{"four_byte_emoji", "\xF0\x9F\x98\x80", true},
                    XmlTextCase{"last_bmp_char_fffd", "\xEF\xBF\xBD", true},
                    XmlTextCase{"last_code_point", "\xF4\x8F\xBF\xBF", true},
                    XmlTextCase{"nul", "a\0b"s, false}, XmlTextCase{"control_01", "\x01", false},
                    XmlTextCase{"control_1f", "x\x1Fy", false}, XmlTextCase{"fffe", "\xEF\xBF\xBE", false},
                    XmlTextCase{"ffff", "\xEF\xBF\xBF", false},
                    XmlTextCase{"surrogate_d800", "\xED\xA0\x80", false},
                    XmlTextCase{"surrogate_dfff", "\xED\xBF\xBF", false},
                    XmlTextCase{"overlong_slash", "\xC0\xAF", false},
                    XmlTextCase{"overlong_three_byte", "\xE0\x80\xAF", false},
                    XmlTextCase{"overlong_four_byte", "\xF0\x80\x80\xAF", false},
                    XmlTextCase{"beyond_10ffff", "\xF4\x90\x80\x80", false},
                    XmlTextCase{"lead_f8", "\xF8\x88\x80\x80\x80", false},
                    XmlTextCase{"stray_continuation", "a\x80", false},
                    XmlTextCase{"latin1_byte", "caf\xE9", false},
                    XmlTextCase{"truncated_at_end", "ok\xE2\x82", false},
                    XmlTextCase{"lead_then_ascii",
                                "\xC3"
                                "A",
                                false}),
    [](const testing::TestParamInfo<XmlTextCase>& info) { return std::string(info.param.name); });

// Long ASCII runs are judged eight bytes at a time: a byte that ends the run is found wherever it stands,
// in a word or in the tail after the last one.
TEST(Text, IsXmlTextJudgesEveryByteOfALongAsciiRun) {
  const std::pair<std::string, bool> inserts[] = {
      {"\x20", true}, {"\x7F", true},  {"\t", true},    {"\xC3\xA9", true}, {"\xE2\x82\xAC", true},
      {"\0"s, false}, {"\x01", false}, {"\x1F", false}, {"\x80", false},    {"\xFF", false},
  };
  for (const std::size_t size : {8, 15, 16, 23, 31}) {
    for (std::size_t at = 0; at <= size; ++at) {
      for (const auto& [insert, accepted] : inserts) {
        std::string text(size, '~');
        text.insert(at, insert);
        EXPECT_EQ(IsXmlText(text), accepted) << testing::PrintToString(text);
      }
    }
  }
}

// Long texts are searched sixteen bytes at a time: a character to replace is found wherever it stands, in
// a block or in the bytes after the last whole one, also after others that stand for themselves.
TEST(Text, XmlEscapesFindEveryCharacterOfALongText) {
  const std::tuple<std::string, std::string, std::string> inserts[] = {
      {"&", "&amp;", "&amp;"},  {"<", "&lt;", "&lt;"},
      {">", "&gt;", "&gt;"},    {"\"", "\"", "&quot;"},
      {"\r", "&#13;", "&#13;"}, {"\t", "\t", "&#9;"},
      {"\n", "\n", "&#10;"},    {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"'", "'", "'"},
  };
  for (const std::size_t size : {15, 16, 17, 40}) {
    for (std::size_t at = 0; at <= size; ++at) {
      for (const auto& [insert, as_text, as_attribute] : inserts) {
        // The character, then another one beyond the next block.
        std::string text(size, 'x');
        text.insert(at, insert);
        text += std::string(17, 'y') + insert + "z";
        const std::string head(size, 'x');
        const std::string tail = std::string(17, 'y');
        EXPECT_EQ(XmlText(text), head.substr(0, at) + as_text + head.substr(at) + tail + as_text + "z")
            << testing::PrintToString(text);
        EXPECT_EQ(XmlAttribute(text),
                  head.substr(0, at) + as_attribute + head.substr(at) + tail + as_attribute + "z")
            << testing::PrintToString(text);
      }
    }
  }
}

struct TrimCase {
  std::string text;
  std::string trimmed;
  std::string url_trimmed;
};

TEST(Text, TrimTakesBlanksAndTrimUrlAlsoControlsFromBothEnds) {
  const TrimCase cases[] = {
      {"", "", ""},
      {" \t\r\n", "", ""},
      {"value", "value", "value"},
      {" \t value \r\n", "value", "value"},
      {"in  side", "in  side", "in  side"},
      {"\r\nhttp://h/a b\n", "http://h/a b", "http://h/a b"},
      // Other control characters are no blanks, but a URL parser strips them.
      {"\x0B\x01value\x1F\x0C", "\x0B\x01value\x1F\x0C", "value"},
      {"\0value\0"s, "\0value\0"s, "value"},
      // DEL and non-ASCII bytes stay in both.
      {"\x7Fv\xC2\xA0", "\x7Fv\xC2\xA0", "\x7Fv\xC2\xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.text), c.trimmed) << testing::PrintToString(c.text);
    EXPECT_EQ(TrimUrl(c.text), c.url_trimmed) << testing::PrintToString(c.text);
  }
}

TEST(Text, LetterCaseFoldsAsciiLettersOnly) {
  struct Case {
    std::string_view text;
    std::string_view other;
    bool equal;
    bool starts_with;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true, true},
      {"Content-Type: text/xml", "CONTENT-TYPE:", false, true},
      {"utf-16le", "UTF-16", false, true},
      {"UTF", "UTF-8", false, false},
      {"", "", true, true},
      {"abc", "", false, true},
      {"\xC3\x84", "\xC3\xA4", false, false},  // no folding beyond ASCII
      {"[", "{", false, false},                // 0x5B and 0x7B differ by the case bit, yet are no letters
      {"@", "`", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsIgnoringCase(c.text, c.other), c.equal) << c.text << " / " << c.other;
    EXPECT_EQ(StartsWithIgnoringCase(c.text, c.other), c.starts_with) << c.text << " / " << c.other;
  }
}

TEST(Text, DecodeUtf8AtReadsOneCharacterOrOneBadByte) {
  struct Case {
    std::string text;
    std::size_t at;
    Utf8Char expected;
  };
  const Case cases[] = {
      {"a", 0, {U'a', 1, true}},
      {"x\xC3\xA4", 1, {U'\u00E4', 2, true}},
      {"\xE2\x82\xAC", 0, {U'\u20AC', 3, true}},
      {"\xF0\x9F\x98\x80!", 0, {U'\U0001F600', 4, true}},
      {"\xF4\x8F\xBF\xBF", 0, {U'\U0010FFFF', 4, true}},
      {"\xEF\xBF\xBE", 0, {0xFFFE, 3, true}},  // valid UTF-8, though no XML character
      // Each bad sequence reads as its first byte alone.
      {"\x80", 0, {0x80, 1, false}},
      {"\xC0\xAF", 0, {0xC0, 1, false}},
      {"\xE0\x80\xAF", 0, {0xE0, 1, false}},
      {"\xF0\x80\x80\xAF", 0, {0xF0, 1, false}},
      {"\xED\xA0\x80", 0, {0xED, 1, false}},
      {"\xF4\x90\x80\x80", 0, {0xF4, 1, false}},
      {"\xF8\x88\x80\x80\x80", 0, {0xF8, 1, false}},
      {"ok\xE2\x82", 2, {0xE2, 1, false}},
      {"\xC3"
       "A",
       0,
       {0xC3, 1, false}},
  };
  for (const auto& c : cases) {
    const Utf8Char got = DecodeUtf8At(c.text, c.at);
    EXPECT_EQ(got.code, c.expected.code) << testing::PrintToString(c.text);
    EXPECT_EQ(got.length, c.expected.length) << testing::PrintToString(c.text);
    EXPECT_EQ(got.valid, c.expected.valid) << testing::PrintToString(c.text);
  }
}

TEST(Text, IsUtf8TakesEveryValidSequenceAndNoBadByte) {
  const std::string ascii(20, 'a');  // past the printable run read a word at a time
  const std::vector<std::string> valid = {"", ascii, ascii + "Gr\xC3\xBC\xC3\x9F\xE2\x82\xAC\xF0\x9F\x98\x80",
                                          std::string("\x01\x00\x7F", 3)};
  for (const std::string& text : valid) EXPECT_TRUE(IsUtf8(text)) << text;
  const std::vector<std::string> bad = {
      ascii + "\x80",     ascii + "\xC0\xAF",         ascii + "\xED\xA0\x80",
      ascii + "\xE2\x82", ascii + "\xF4\x90\x80\x80", std::string("\xFF") + "ab"};
  for (const std::string& text : bad) EXPECT_FALSE(IsUtf8(text)) << text;
}

TEST(Text, QuotedStartTakesFortyCharactersOfTheFirstLineAsUtf8) {
  const std::string forty(40, 'a');
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"short", "Not Found", "Not Found"},
      {"forty", forty, forty},
      {"long", forty + std::string(90000, 'x'), forty},
      // Characters are counted, not bytes, and none is cut.
      {"two-byte letters", std::string(39, 'a') + "\xC3\xBC\xC3\xBC" + forty,
       std::string(39, 'a') + "\xC3\xBC"},
      {"four-byte at the end",
       std::string(39, 'a') + "\xF0\x9F\x98\x80"
                              "b",
       std::string(39, 'a') + "\xF0\x9F\x98\x80"},
      // Up to the first line end: LF, CR LF, a CR at the end; a CR inside a line is kept.
      {"LF", "one\ntwo", "one"},
      {"CR LF", "one\r\ntwo", "one"},
      {"CR at the end", "one\r", "one"},
      {"CR inside", "a\rb", "a\rb"},
      // What is not UTF-8 text, and a NUL, stand as U+FFFD, one each and counted as one.
      {"Latin-1 byte", "Nicht verf\xFCgbar", "Nicht verf" + replacement + "gbar"},
      {"cut sequence", "ok\xE2\x82", "ok" + replacement + replacement},
      {"NUL", "a\0b"s, "a" + replacement + "b"},
      {"forty bad bytes", std::string(41, '\xFF'),
       [&] {
         std::string out;
         for (int i = 0; i < 40; ++i) out += replacement;
         return out;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuotedStart(c.text), c.quoted);
  }
  EXPECT_EQ(QuotedStart("abcdef", 3), "abc");
}

TEST(Text, AppendUtf8WritesTheShortestFormThatDecodesBack) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'\0', "\0"s},
      {U'$', "$"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {U'\u00E4', "\xC3\xA4"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {U'\u20AC', "\xE2\x82\xAC"},
      {U'\uFFFD', "\xEF\xBF\xBD"},
      {U'\U00010000', "\xF0\x90\x80\x80"},
      {U'\U0010FFFF', "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [code, bytes] : cases) {
    std::string out = "<";
    AppendUtf8(out, code);
    EXPECT_EQ(out, "<" + bytes) << static_cast<std::uint32_t>(code);
    const Utf8Char back = DecodeUtf8At(out, 1);
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.code, code);
    EXPECT_EQ(back.length, bytes.size());
  }
}

TEST(Text, XmlEscapesKeepWhatAParserWouldChange) {
  struct Case {
    std::string text;
    std::string as_text;
    std::string as_attribute;
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain \xC3\xA4", "plain \xC3\xA4", "plain \xC3\xA4"},
      {"a&b<c>d", "a&amp;b&lt;c&gt;d", "a&amp;b&lt;c&gt;d"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
      {"say \"it's\"", "say \"it's\"", "say &quot;it's&quot;"},
      // CR always, since a parser turns CR LF into LF; tab and LF only in attributes, where a parser
      // turns them into spaces.
      {"1\r\n2\t3", "1&#13;\n2\t3", "1&#13;&#10;2&#9;3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XmlText(c.text), c.as_text) << testing::PrintToString(c.text);
    EXPECT_EQ(XmlAttribute(c.text), c.as_attribute) << testing::PrintToString(c.text);
    std::string appended = "x";
    AppendXmlText(appended, c.text);
    EXPECT_EQ(appended, "x" + c.as_text);
    appended = "x";
    AppendXmlAttribute(appended, c.text);
    EXPECT_EQ(appended, "x" + c.as_attribute);
  }
}

}  // namespace
}  // namespace trovik::soap
