/*
 * Pins down the text functions behind the SOAP trace: password contents are masked, response bytes
 * are cut into CRLF lines, the charset a body declares is found, and a framed log block is built.
 * Most tests run a table of inputs and exact outputs, with SCOPED_TRACE naming the failing row.
 * The later tests compose the earlier pieces: a request text is a heading plus masked text, a
 * response text is a heading plus normalized lines, and a block wraps one log entry between
 * separator lines. A few tests feed very large inputs, where extra cost or buffer growth shows
 * that small rows would hide.
 */
#include "soap/trace_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace trovik::soap {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// The mask runs from the end of a start tag to its matching end tag, so nested markup goes with
// the secret. Without a matching end tag it stops at the next "<": in "<Password>pw<User>u</User>"
// only "pw" is replaced and the User element survives. An element without content gets no
// asterisks, so the trace still tells whether a password was given.
TEST(TraceText, MaskPasswordsReplacesEveryPasswordContentByEightAsterisks) {
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"<Password>secret</Password>", "<Password>********</Password>"},
      {"<password>secret</password>", "<password>********</password>"},
      {"<PASSWORD>secret</PASSWORD>", "<PASSWORD>********</PASSWORD>"},
      {"<PASS>secret</PASS>", "<PASS>********</PASS>"},
      {"<Password>x</Password>", "<Password>********</Password>"},
      {"<Password> </Password>", "<Password>********</Password>"},
      {"<Password>a&amp;b&lt;c</Password>", "<Password>********</Password>"},
      {"<Password xsi:type=\"xsd:string\">pw</Password>",
       "<Password xsi:type=\"xsd:string\">********</Password>"},
      {"<Password\n a='1' b=\"2\">pw</Password >", "<Password\n a='1' b=\"2\">********</Password >"},
      {"<Password a=\"x>y\">pw</Password>", "<Password a=\"x>y\">********</Password>"},
      {"<NS1:Password>pw</NS1:Password>", "<NS1:Password>********</NS1:Password>"},
      // Empty elements stay empty.
      {"<Password xsi:type=\"xsd:string\"/>", "<Password xsi:type=\"xsd:string\"/>"},
      {"<Password/>", "<Password/>"},
      {"<Password xsi:type=\"xsd:string\"></Password>", "<Password xsi:type=\"xsd:string\"></Password>"},
      // Several elements, the rest of the text untouched.
      {"<NS1:QueryBalance2 xmlns:NS1=\"urn:x\"><User xsi:type=\"xsd:string\">Password</User>"
       "<Password xsi:type=\"xsd:string\">pw1</Password></NS1:QueryBalance2>"
       "<x><PASS>pw2</PASS><password>pw3</password></x>",
       "<NS1:QueryBalance2 xmlns:NS1=\"urn:x\"><User xsi:type=\"xsd:string\">Password</User>"
       "<Password xsi:type=\"xsd:string\">********</Password></NS1:QueryBalance2>"
       "<x><PASS>********</PASS><password>********</password></x>"},
      // Everything between the start tag and the end tag goes.
      {"<Password><b>pw</b>more</Password>", "<Password>********</Password>"},
      // Other names are not touched.
      {"<PasswordX>pw</PasswordX>", "<PasswordX>pw</PasswordX>"},
      {"<PASSwd>pw</PASSwd>", "<PASSwd>pw</PASSwd>"},
      {"<Pass>pw</Pass>", "<Pass>pw</Pass>"},
      {"<xPassword>pw</xPassword>", "<xPassword>pw</xPassword>"},
      {"<Password:x>pw</Password:x>", "<Password:x>pw</Password:x>"},
      {"<a b=\"<Password>pw</Password>\"/>", "<a b=\"<Password>pw</Password>\"/>"},
      // Not well-formed: the secret still goes, nothing breaks.
      {"<Password>pw", "<Password>********"},
      {"<Password>pw<User>u</User>", "<Password>********<User>u</User>"},
      {"<Password>pw</PasswordX><User>u</User>", "<Password>********</PasswordX><User>u</User>"},
      {"<x:Password>pw</Password>", "<x:Password>********</Password>"},
      // A start tag without its end tag, then elements that have theirs.
      {"<a:Password>p1<b:Password>p2</b:Password><c:Password>p3</c:Password>",
       "<a:Password>********<b:Password>********</b:Password><c:Password>********</c:Password>"},
      {"<a b=\"x><Password>pw</Password>", "<a b=\"x><Password>********</Password>"},
      {"<Password a=\"x>pw</Password>", "<Password a=\"x>********</Password>"},
      {"<Password", "<Password"},
      {"<Password pw", "<Password pw"},
      {"<Password>", "<Password>"},
      {"</Password>pw", "</Password>pw"},
      {"<", "<"},
      {"", ""},
      {"<<<>>>", "<<<>>>"},
      {"<!-- <Password>pw</Password> -->", "<!-- <Password>********</Password> -->"},
  };
  for (const auto& c : cases) {
    // The input itself labels a failure, since the rows carry no names.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MaskPasswords(c.text), c.masked);
  }
}

// Eight asterisks stand for one character and for a million alike, so the trace does not tell how
// long the secret is.
TEST(TraceText, MaskPasswordsHidesTheLengthOfAnyPassword) {
  EXPECT_EQ(MaskPasswords("<Password>" + std::string(1'000'000, 'p') + "</Password>"),
            "<Password>********</Password>");
}

// No time is measured here: quadratic work would show as a test that hardly ends, not as a failed
// expectation. Each text holds many openings that never find their end, which is where a scan
// could run through the rest of the text again and again.
TEST(TraceText, MaskPasswordsStaysLinearOnHugeMalformedTexts) {
  std::string many_start_tags;
  // Every prefix is different and no end tag exists, so each mask must stop at the next "<". The
  // text is almost 1.9 million characters long; searching it to the end from each of the 100,000
  // tags would be far too slow.
  for (int i = 0; i < 100'000; ++i) many_start_tags += "<a" + std::to_string(i) + ":Password>pw";
  std::string expected;
  for (int i = 0; i < 100'000; ++i) expected += "<a" + std::to_string(i) + ":Password>********";
  EXPECT_EQ(MaskPasswords(many_start_tags), expected);

  // Brackets that never become a tag come back unchanged.
  const std::string open_brackets(1'000'000, '<');
  EXPECT_EQ(MaskPasswords(open_brackets), open_brackets);
  // The one double quote is never closed, so all that follows it could be read as a single
  // attribute value.
  const std::string open_quotes = std::string(200'000, '<') + "a\"" + std::string(200'000, '<');
  EXPECT_EQ(MaskPasswords(open_quotes), open_quotes);
  // There is no ">" in this text: the quotes of neighbouring pieces pair up and the start tag
  // stays unfinished, so there is no content to mask.
  std::string unterminated;
  for (int i = 0; i < 100'000; ++i) unterminated += "<Password a=\"";
  EXPECT_EQ(MaskPasswords(unterminated), unterminated);
}

// CR LF counts as one break, a lone CR or a lone LF as one each, read from the left: "\n\r" is two
// breaks, and "\r\r\n" is a CR followed by a CR LF, also two. A last line without a break gets
// one. A NUL ends the text, and a line begun before it is still finished with CR LF.
TEST(TraceText, ResponseTraceLinesEndsEveryLineWithCrLf) {
  const struct {
    // Views made with the sv suffix keep their full length, so the bytes after a NUL reach the
    // function; a plain C string would end before them.
    std::string_view bytes;
    std::string_view lines;
  } cases[] = {
      {""sv, ""sv},
      {"a"sv, "a\r\n"sv},
      {"a\r\nb"sv, "a\r\nb\r\n"sv},
      {"a\rb"sv, "a\r\nb\r\n"sv},
      {"a\nb"sv, "a\r\nb\r\n"sv},
      {"a\n\rb"sv, "a\r\n\r\nb\r\n"sv},
      {"a\r\rb"sv, "a\r\n\r\nb\r\n"sv},
      {"a\n\nb"sv, "a\r\n\r\nb\r\n"sv},
      {"a\r\r\nb"sv, "a\r\n\r\nb\r\n"sv},
      {"a\r\n"sv, "a\r\n"sv},
      {"a\r"sv, "a\r\n"sv},
      {"a\n"sv, "a\r\n"sv},
      {"a\n\r"sv, "a\r\n\r\n"sv},
      {"a\r\n\r\n"sv, "a\r\n\r\n"sv},
      {"\n"sv, "\r\n"sv},
      {"\r\n"sv, "\r\n"sv},
      {"a\0b\nc"sv, "a\r\n"sv},
      {"a\nb\0\nc"sv, "a\r\nb\r\n"sv},
      {"\0abc"sv, ""sv},
      {"\xC3\xBC\xFF\n\x01"sv, "\xC3\xBC\xFF\r\n\x01\r\n"sv},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control characters, so line breaks and NULs stay readable in the
    // failure label.
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(ResponseTraceLines(c.bytes), c.lines);
  }
}

// One million bytes go in and 1.2 million come out: each of the 200,000 lines grows by one byte
// when its LF becomes CR LF.
TEST(TraceText, ResponseTraceLinesHandlesHugeInput) {
  std::string bytes;
  std::string expected;
  for (int i = 0; i < 200'000; ++i) {
    bytes += "line\n";
    expected += "line\r\n";
  }
  EXPECT_EQ(ResponseTraceLines(bytes), expected);
}

// The order of precedence is byte order mark, XML declaration, Content-Type parameter. A declared
// name is returned as it is spelled, without its quotes and with its letter case kept. An encoding
// value that is cut off before its closing quote yields no name.
TEST(TraceText, TheDeclaredCharsetIsTheXmlDeclarationsElseTheContentTypes) {
  const struct {
    std::string_view body;
    std::string_view content_type;
    std::string_view charset;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "text/xml; charset=utf-8", "ISO-8859-1"},
      {"<?xml version='1.0' encoding = 'windows-1252' ?><a/>", "text/xml", "windows-1252"},
      {"<?xml version=\"1.0\"?><a/>", "text/xml; charset=ISO-8859-15", "ISO-8859-15"},
      {"<a/>", "text/html; charset=\"iso-8859-1\"", "iso-8859-1"},
      {"<a/>", "text/xml; CHARSET=koi8-r; x=1", "koi8-r"},
      {"<a/>", "text/xml", ""},
      {"<a/>", "", ""},
      // Only a declaration at the very start is one; "encoding" outside it is text.
      {" <?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "", ""},
      {"<?xml version=\"1.0\"?><encoding>x</encoding>", "", ""},
      {"<?xmlfoo encoding=\"ISO-8859-1\"?>", "", ""},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1", "", ""},
      // A UTF-8 byte order mark outranks what is declared.
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "text/xml; charset=latin1", "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " | " + std::string(c.content_type));
    EXPECT_EQ(DeclaredCharset(c.body, c.content_type), c.charset);
  }
}

// Both lines are compared with literal runs here because the block tests below build their
// expected text from the same constants and would not notice a change in them.
TEST(TraceText, SeparatorLinesHoldFiftyTwoCharacters) {
  EXPECT_EQ(kTraceOpen, std::string(52, '+'));
  EXPECT_EQ(kTraceClose, std::string(52, '-'));
}

TEST(TraceText, TraceTextsCarryTheirHeadingLine) {
  // A request keeps its own line breaks and gains none at the end; only the password changes.
  EXPECT_EQ(RequestTraceText("<a/>\r\n<Password>pw</Password>"),
            "SOAP-Request\r\n<a/>\r\n<Password>********</Password>");
  // A response goes through the line splitting, so its LF becomes CR LF and its last line gets a
  // break.
  EXPECT_EQ(ResponseTraceText("<r/>\n<s/>"), "SOAP-Response\r\n<r/>\r\n<s/>\r\n");
  EXPECT_EQ(ResponseTraceText(""), "SOAP-Response\r\n");
  // The s suffix keeps the bytes after the NUL in the argument, so it is the function that cuts
  // them off.
  EXPECT_EQ(ResponseTraceText("ok\0junk"s), "SOAP-Response\r\nok\r\n");
}

// The comparison is exact in letter case and looks at the part after the last colon: "a:b:PASS"
// passes on "PASS", while "Password:x" fails on "x".
TEST(TraceText, PasswordElementNamesAreTheFourNamesWithOrWithoutAPrefix) {
  for (std::string_view name : {"Password", "password", "PASSWORD", "PASS", "NS1:Password", "a:b:PASS"}) {
    EXPECT_TRUE(IsPasswordElementName(name)) << name;
  }
  for (std::string_view name : {"", "Pass", "pass", "PassWord", "Passwort", "PASSWD", "Password:x",
                                "xPassword", "Password ", "User"}) {
    EXPECT_FALSE(IsPasswordElementName(name)) << name;
  }
}

// The text goes in untouched, inner line breaks included, and one CR LF follows it.
TEST(TraceText, ALogEntryIsTheStampTheSeparatorTheTextAndCrLf) {
  EXPECT_EQ(LogEntry("14:05:09", "123"), "14:05:09 : 123\r\n");
  EXPECT_EQ(LogEntry("2:05:09 PM", "a\r\nb"), "2:05:09 PM : a\r\nb\r\n");
  EXPECT_EQ(LogEntry("", ""), " : \r\n");
}

TEST(TraceText, ATraceBlockFramesOneEntryBetweenTheSeparatorLines) {
  const std::string open = std::string(kTraceOpen) + "\r\n";
  const std::string close = std::string(kTraceClose) + "\r\n";
  EXPECT_EQ(TraceBlock("14:05:09", RequestTraceText("<Password>pw</Password>")),
            open + "14:05:09 : SOAP-Request\r\n<Password>********</Password>\r\n" + close);
  // A text that ends with a line break leaves an empty line before the closing line.
  EXPECT_EQ(TraceBlock("t", "x\r\n"), open + "t : x\r\n\r\n" + close);
}

// ResponseTraceBlock goes from raw bytes to the finished block in one call and must match the
// two-step way byte for byte. The rows mix kinds of breaks, use breaks alone, and place a NUL
// inside and at the very start.
TEST(TraceText, AResponseTraceBlockIsTheBlockOfTheResponseText) {
  const std::string cases[] = {"",
                               "<r/>",
                               "<r/>\n",
                               "a\r\nb\rc\nd",
                               "a\n\rb",
                               "\r\n\r\n",
                               "\n\n\n",
                               "ok\0junk"s,
                               "\0"s,
                               "a\r",
                               std::string(5000, 'x') + "\n" + std::string(3, '\r') + "end"};
  for (const auto& bytes : cases) {
    const std::string block = ResponseTraceBlock("14:05:09", bytes);
    EXPECT_EQ(block, TraceBlock("14:05:09", ResponseTraceText(bytes))) << bytes;
  }
  // Spelled out once, so that an error shared by both ways would still show. The heading's CR LF
  // and the entry's own one leave an empty line before the closing line.
  EXPECT_EQ(ResponseTraceBlock("t", ""),
            std::string(kTraceOpen) + "\r\nt : SOAP-Response\r\n\r\n" + std::string(kTraceClose) + "\r\n");
}

TEST(TraceText, AResponseTraceBlockIsSizedBeforeItIsFilled) {
  // Many short lines, the case an estimate gets wrong: the block is reserved once at its exact size, so
  // it never grows (and copies itself) while it is filled.
  std::string bytes;
  // Three steps add up to an empty line and a line "a": the CR of the first step joins the LF of
  // the second into a single break. Counting those two as separate lines would reserve too much.
  for (int i = 0; i < 20000; ++i) bytes += i % 3 == 0 ? "\r" : i % 3 == 1 ? "\n" : "a\r\n";
  const std::string block = ResponseTraceBlock("12:00:00", bytes);
  // Equality relies on reserve allocating exactly what it is asked for; the language standard also
  // permits more.
  EXPECT_EQ(block.capacity(), block.size());
  EXPECT_EQ(ResponseTraceLines(bytes).capacity(), ResponseTraceLines(bytes).size());
}

}  // namespace
}  // namespace trovik::soap
