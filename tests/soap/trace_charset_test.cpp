#include "soap/trace_charset.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace trovik::soap {
namespace {

TEST(TraceCharset, ABodyIsTracedInTheCharsetItDeclares) {
  struct Row {
    std::string name;
    std::string body;
    std::string content_type;
    std::optional<std::string> shown;  // nullopt: the bytes as they are
  };
  const std::string latin1_declared = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9t\xE9</a>";
  const Row rows[] = {
      // Where the charset is read: the XML declaration first, else the Content-Type.
      {"Latin-1 by the declaration", latin1_declared, "text/xml",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>été</a>"},
      {"Latin-1 by the Content-Type only",
       "Gr\xFC\xDF"
       "e\r\n",
       "text/xml; charset=ISO-8859-1", "Grüße\r\n"},
      {"the declaration wins over the Content-Type", latin1_declared, "text/xml; charset=utf-8",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>été</a>"},
      {"the declaration's UTF-8 wins over a Latin-1 Content-Type",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC3\xA9</a>", "text/xml; charset=ISO-8859-1",
       std::nullopt},
      {"Latin-1 by another name", "\xE9t\xE9", "text/xml; charset=latin1", "été"},
      {"Windows-1252", "\x80 \x93ok\x94", "text/html; charset=windows-1252", "€ “ok”"},
      {"KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", "text/xml; charset=KOI8-R", "Привет"},
      // Bytes that the charset does not define stay visible as U+FFFD, one each.
      {"undefined in Windows-1252",
       "a\x81"
       "b",
       "text/xml; charset=windows-1252",
       "a\uFFFD"
       "b"},
      {"8-bit bytes declared ASCII",
       "a\xE9"
       "b",
       "text/xml; charset=US-ASCII",
       "a\uFFFD"
       "b"},
      // A multi-byte charset that keeps ASCII as ASCII, and a sequence cut off at the end.
      {"Shift_JIS", "\x93\xFA\x96\x7B", "text/xml; charset=Shift_JIS", "日本"},
      {"cut at the end", "ok\x93", "text/xml; charset=Shift_JIS", "ok\uFFFD"},
      // A NUL passes, so that the trace ends its text there as it does for any body.
      {"NUL", std::string("a\0\xE9", 3), "text/xml; charset=ISO-8859-1", std::string("a\0é", 4)},
      // Traced as they are: UTF-8, nothing declared, a name unknown here, UTF-16 (whose bytes the
      // line-by-line trace cannot follow).
      {"UTF-8",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "text/xml; charset=UTF-8", std::nullopt},
      {"utf8", "x", "text/xml; charset=utf8", std::nullopt},
      {"nothing declared", "x\xE9", "text/xml", std::nullopt},
      {"no Content-Type", "x\xE9", "", std::nullopt},
      {"unknown", "x\xE9", "text/xml; charset=x-no-such-charset", std::nullopt},
      {"UTF-16 by the Content-Type", std::string("<\0a\0", 4), "text/xml; charset=UTF-16LE", std::nullopt},
      {"UTF-16 by the declaration", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>", "text/xml", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TraceBodyAsUtf8(row.body, row.content_type), row.shown);
  }
}

}  // namespace
}  // namespace trovik::soap
