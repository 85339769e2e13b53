#include "app/trace_charset.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace trovik::app {
namespace {

TEST(TraceCharset, ABodyIsShownInTheCharsetItDeclares) {
  struct Row {
    std::string name;
    std::string body;
    std::string charset;
    std::optional<std::string> shown;  // nullopt: the bytes as they are
  };
  const Row rows[] = {
      {"Latin-1",
       "Gr\xFC\xDF"
       "e\r\n",
       "ISO-8859-1", "Grüße\r\n"},
      {"Latin-1 by another name", "\xE9t\xE9", "latin1", "été"},
      {"Windows-1252", "\x80 \x93ok\x94", "windows-1252", "€ “ok”"},
      {"KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", "KOI8-R", "Привет"},
      // Bytes that the charset does not define stay visible as U+FFFD, one each.
      {"undefined in Windows-1252",
       "a\x81"
       "b",
       "windows-1252",
       "a\uFFFD"
       "b"},
      {"8-bit bytes declared ASCII",
       "a\xE9"
       "b",
       "US-ASCII",
       "a\uFFFD"
       "b"},
      // A multi-byte charset that keeps ASCII as ASCII, and a sequence cut off at the end.
      {"Shift_JIS", "\x93\xFA\x96\x7B", "Shift_JIS", "日本"},
      {"cut at the end", "ok\x93", "Shift_JIS", "ok\uFFFD"},
      // A NUL passes, so that the trace ends its text there as it does for any body.
      {"NUL", std::string("a\0\xE9", 3), "ISO-8859-1", std::string("a\0é", 4)},
      // Shown as they are: UTF-8, nothing declared, a name unknown here, UTF-16 (whose bytes the
      // line-by-line trace cannot follow).
      {"UTF-8",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "UTF-8", std::nullopt},
      {"utf8", "x", "utf8", std::nullopt},
      {"nothing declared", "x", "", std::nullopt},
      {"unknown", "x\xE9", "x-no-such-charset", std::nullopt},
      {"UTF-16", std::string("<\0a\0", 4), "UTF-16LE", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TraceBodyAsUtf8(row.body, row.charset), row.shown);
  }
}

}  // namespace
}  // namespace trovik::app
