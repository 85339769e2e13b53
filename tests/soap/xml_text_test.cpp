/*
 * Runs a table of strings through IsXmlText and compares its verdict with the expected one. The
 * table pairs the edges that pass with their nearest failing neighbours, such as U+FFFD with
 * U+FFFE and U+10FFFF with the sequence just past it. Each row becomes a separate test named after
 * its first field.
 */
#include "soap/xml_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace trovik::soap {
namespace {

using namespace std::string_literals;

struct XmlTextCase {
  const char* name;
  // Holds a std::string because a plain C string would end at the NUL in the "nul" row and test
  // only "a".
  std::string text;
  bool accepted;
};

// GoogleTest finds this by the argument's namespace and prints the row's name instead of raw
// bytes.
void PrintTo(const XmlTextCase& c, std::ostream* out) { *out << c.name; }

class XmlTextTest : public testing::TestWithParam<XmlTextCase> {};

TEST_P(XmlTextTest, JudgesUtf8AndXmlCharacters) {
  EXPECT_EQ(IsXmlText(GetParam().text), GetParam().accepted);
}

// The last row splits its literal because a hex escape takes in as many hex digits as follow, so
// "\xC3A" would be one oversized character.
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

}  // namespace
}  // namespace trovik::soap
