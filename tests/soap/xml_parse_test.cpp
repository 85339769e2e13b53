/*
 * Exercises the parsing of XML bytes into libxml2 trees, the helpers that read those trees, and
 * the XmlDocument and XmlElement types. Small builders assemble documents as strings, some of them
 * converted through iconv, and table-driven cases feed them to ParseXml. Where a failure is
 * expected, the message of the EDOMParseError usually passes from ParseFailure into Split, whose
 * parts are compared with what the case names. Effects outside the returned tree are watched from
 * the process itself: a redirected descriptor for standard error, a forked child with a capped
 * address space for memory, and a loopback server for network access.
 */
#include "soap/xml_parse.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iconv.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libxml/parserInternals.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>

#include "soap/errors.h"
#include "support/loopback_server.h"

namespace trovik::soap {
namespace {

using namespace std::string_literals;

xmlNode* Root(const XmlDocPtr& doc) { return xmlDocGetRootElement(doc.get()); }

// Returns the message of the EDOMParseError that the bytes provoke. Any other exception passes
// through to the test framework. If the parse succeeds, a failure is recorded and the empty string
// returned, which Split then reports as a second failure.
std::string ParseFailure(std::string_view bytes) {
  try {
    ParseXml(bytes);
  } catch (const EDOMParseError& e) {
    return e.Message();
  }
  ADD_FAILURE() << "parsed without failure: " << bytes;
  return {};
}

// Splits a parse failure into reason, line and line start, checking the frame on the way.
struct FailureParts {
  std::string reason;
  int line = 0;
  std::string start;
};
FailureParts Split(const std::string& message) {
  // The line-break-free classes make the match fail if the reason or the line start spills over a
  // line end. The last group may be empty, as it is for an empty body; the reason may not.
  static const std::regex frame("^([^\r\n]+)\r\nLinie: ([0-9]+)\r\n([^\r\n]*)$");
  std::smatch m;
  if (!std::regex_match(message, m, frame)) {
    ADD_FAILURE() << "not in the frame of a parse failure: " << message;
    return {};
  }
  // The matches refer into message, so the parts are copied out here while it is still alive.
  return {m[1], std::stoi(m[2]), m[3]};
}

TEST(ParseXml, DropsBlankTextAndKeepsEverythingElse) {
  auto doc =
      ParseXml("<?xml version=\"1.0\"?>\r\n<a>\r\n  <b> x </b>\t<!-- c --> <c><![CDATA[ ]]></c>\n</a>\n");
  xmlNode* a = Root(doc);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ChildrenMarkup(a), "<b> x </b><!-- c --><c><![CDATA[ ]]></c>");
  // With the blank text gone, the children of a are b, the comment and c, so two steps from b lead
  // to c. The space in c survives because it stands in a CDATA section.
  EXPECT_EQ(DirectText(a->children), " x ");
  EXPECT_EQ(DirectText(a->children->next->next), " ");
}

TEST(ParseXml, DetectsTheEncoding) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The s suffix keeps the embedded zero bytes; a conversion from a plain literal would end at the
  // first one.
  const std::string utf16le_bom = "\xFF\xFE<\0a\0>\0\xE4\0<\0/\0a\0>\0"s;
  // There is no byte-order mark, so the order has to come from the first bytes, 00 3C 00 3F. The
  // digits are written as \x31 and \x30 because a digit straight after \0 would be read as part of
  // the octal escape.
  const std::string utf16be_decl =
      "\0<\0?\0x\0m\0l\0 \0v\0e\0r\0s\0i\0o\0n\0=\0'\0\x31\0.\0\x30\0'\0?\0>\0<\0a\0>\0\xE4\0<\0/\0a\0>"s;
  const Case cases[] = {
      {"utf-8 without declaration", "<a>\xC3\xA4</a>"},
      {"utf-8 byte-order mark", "\xEF\xBB\xBF<a>\xC3\xA4</a>"},
      {"latin-1 declaration", "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE4</a>"},
      {"utf-16le byte-order mark", utf16le_bom},
      {"utf-16be by its declaration", utf16be_decl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseXml(c.bytes);
    // Whatever the input encoding, text and markup come out as UTF-8, so one expectation serves
    // all the cases.
    EXPECT_EQ(DirectText(Root(doc)), "\xC3\xA4");
    EXPECT_EQ(NodeMarkup(Root(doc)), "<a>\xC3\xA4</a>");
  }
}

TEST(ParseXml, FailsOnMalformedInputWithReasonLineAndLineStart) {
  struct Case {
    const char* name;
    std::string bytes;
    int line;
    std::string start;
  };
  std::string deep;
  // No tag is closed. Forty characters of this are thirteen whole tags and one "<", which is the
  // line start the last case expects.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  const Case cases[] = {
      {"empty body", "", 1, ""},
      {"white space only", " \r\n ", 2, " "},
      {"text only", "hello", 1, "hello"},
      {"truncated", "<a>\n<b>x</b", 2, "<b>x</b"},
      {"unclosed root", "<a><b/>", 1, "<a><b/>"},
      {"mismatched tags", "<a>\r\n<b></a></b>", 2, "<b></a></b>"},
      {"invalid utf-8", "<a>\n\xC3\x28</a>", 2, "\xEF\xBF\xBD(</a>"},
      {"overlong utf-8", "<a>\xC0\xBC</a>", 1, "<a>\xEF\xBF\xBD\xEF\xBF\xBD</a>"},
      {"nul in text", "<a>\nx\0y</a>"s, 2, "x\xEF\xBF\xBDy</a>"},
      {"nul after the root", "<a/>\0<b/>"s, 1, "<a/>\xEF\xBF\xBD<b/>"},
      {"nul in utf-16", "\xFF\xFE<\0a\0>\0x\0\0\0<\0/\0a\0>\0"s, 1, "<a>x\xEF\xBF\xBD</a>"},
      {"second root", "<a/>\n<b/>", 2, "<b/>"},
      {"undeclared element prefix", "<x:a/>", 1, "<x:a/>"},
      {"undeclared attribute prefix", "<a x:b='1'/>", 1, "<a x:b='1'/>"},
      {"duplicate attribute", "<a b='1' b='2'/>", 1, "<a b='1' b='2'/>"},
      {"undefined entity", "<a>&nope;</a>", 1, "<a>&nope;</a>"},
      {"deep nesting", deep, 1, deep.substr(0, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = Split(ParseFailure(c.bytes));
    // The wording of the reason is left open here; only its presence counts.
    EXPECT_FALSE(parts.reason.empty());
    EXPECT_EQ(parts.line, c.line);
    EXPECT_EQ(parts.start, c.start);
  }
}

TEST(ParseXml, LineStartIsFortyCharacters) {
  // 45 two-byte letters, then a fault on the same line.
  std::string line;
  for (int i = 0; i < 45; ++i) line += "\xC3\xA4";
  auto parts = Split(ParseFailure("<a>\n" + line + "</b>\n</a>"));
  EXPECT_EQ(parts.line, 2);
  // substr counts bytes: 80 bytes are 40 letters of two bytes. A cut after 40 bytes would leave
  // only 20 letters, and the comparison would fail.
  EXPECT_EQ(parts.start, line.substr(0, 80));
}

// n attributes named a0, a1, ... with the value v.
std::string Attributes(std::size_t n, const std::string& v = "1") {
  // The numbered names keep the attributes distinct, so that a document over the bound isn't
  // refused for a duplicate attribute instead.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += " a" + std::to_string(i) + "='" + v + "'";
  return out;
}

// Declares the prefixes from p<from> up to, but not including, p<from + n>. The start lets a
// nested element add new prefixes rather than redeclare outer ones: Prefixes(0, 32) outside and
// Prefixes(32, 32) inside put 64 in scope.
std::string Prefixes(std::size_t from, std::size_t n) {
  std::string out;
  for (std::size_t i = from; i < from + n; ++i)
    out += " xmlns:p" + std::to_string(i) + "='urn:p" + std::to_string(i) + "'";
  return out;
}

std::string Repeated(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Converts UTF-8 text with iconv, as a gateway in another encoding would send it.
std::string Encoded(const std::string& text, const char* to) {
  iconv_t cd = iconv_open(to, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "no converter to " << to;
    return {};
  }
  // iconv takes a pointer to non-const characters, hence the copy.
  std::string in = text;
  // Four bytes for each input byte plus some slack, so that one call to iconv can convert the
  // whole text without running out of room.
  std::string out(text.size() * 4 + 16, '\0');
  char* src = in.data();
  std::size_t src_left = in.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  EXPECT_NE(iconv(cd, &src, &src_left, &dst, &dst_left), static_cast<std::size_t>(-1));
  iconv_close(cd);
  // iconv lowers dst_left by what it writes, so the difference is the length of the result.
  out.resize(out.size() - dst_left);
  return out;
}

// A document type declaring n attributes of element a with a default each.
std::string AttributeList(std::size_t n) {
  // For n = 2 the result is <!DOCTYPE r [<!ATTLIST a b0 CDATA 'x' b1 CDATA 'x'>]>, one list
  // holding both declarations.
  std::string out = "<!DOCTYPE r [<!ATTLIST a";
  for (std::size_t i = 0; i < n; ++i) out += " b" + std::to_string(i) + " CDATA 'x'";
  return out + ">]>";
}

// A document type whose n attribute declarations stand in parameter entities, one each.
std::string DeclaredThroughEntities(std::size_t n) {
  std::string declarations;
  std::string references;
  // The entities are collected apart from the references, so that each one is declared before it
  // is used. For n = 1 the subset reads <!ENTITY % p0 "<!ATTLIST a b0 CDATA 'x'>">%p0; and the
  // attribute is declared only once p0 is expanded.
  for (std::size_t i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    declarations += "<!ENTITY % p" + k + " \"<!ATTLIST a b" + k + " CDATA 'x'>\">";
    references += "%p" + k + ";";
  }
  return "<!DOCTYPE r [" + declarations + references + "]><r/>";
}

// depth elements, each inside the one before.
std::string Nested(std::size_t depth) { return Repeated("<a>", depth) + Repeated("</a>", depth); }

// What libxml2 2.9 handles in time quadratic in the count, or with a node per reference, is bounded
// whatever the document's size; everything up to the bounds is parsed.
TEST(ParseXml, RefusesShapesBeyondTheBoundsAndParsesThoseWithin) {
  const std::string dtd = "<!DOCTYPE r [<!ENTITY e 'x'>]>";
  // The count is tested 100 to either side of the bound, not exactly at it; the documents also
  // contain the name r beside the numbered ones.
  const std::size_t names_below = kMaxDistinctNames - 100;
  const std::size_t names_above = kMaxDistinctNames + 100;
  const auto distinct = [](std::size_t n) {
    std::string out = "<r>";
    for (std::size_t i = 0; i < n; ++i) out += "<n" + std::to_string(i) + "/>";
    return out + "</r>";
  };
  struct Case {
    const char* name;
    std::string document;
    std::string reason;  // empty: parses
  };
  // These texts spell out the limits while the documents are built from the constants, so a
  // changed constant needs its text changed as well.
  const std::string attributes = "Too many attributes on one element (more than 128)";
  const std::string namespaces = "Too many namespaces in scope (more than 64)";
  const std::string references = "Too many entity references (more than 10000)";
  const std::string names = "Too many distinct names (more than 20000)";
  const std::string parameter_entity = "Parameter entity in the document type";
  // The cases come mostly in pairs, at the bound and just past it. Declarations count as
  // attributes: 128 - 10 + 11 = 129. Namespaces count along the open elements: 32 + 32 = 64 passes
  // and 32 + 33 = 65 fails, yet ten siblings with 60 each pass. Entity references add up over the
  // document, text and attribute values together: 10000 in text and one in an attribute fail, as
  // do 5001 elements with two each, 10002. The 200 attributes inside comments, CDATA and
  // instructions must not count, though 200 is above 128.
  const Case cases[] = {
      {"attributes at the bound", "<r" + Attributes(kMaxAttributesPerElement) + "/>", ""},
      {"one attribute more", "<r" + Attributes(kMaxAttributesPerElement + 1) + "/>", attributes},
      {"namespace declarations count as attributes",
       "<r" + Attributes(kMaxAttributesPerElement - 10) + Prefixes(0, 11) + "/>", attributes},
      {"attributes on a nested element",
       "<r>\n<s/>\n<s" + Attributes(kMaxAttributesPerElement + 1) + "/></r>", attributes},
      {"equals signs inside values",
       "<r a='" + std::string(1000, '=') + "' b=\"" + std::string(1000, '=') + "\"/>", ""},
      {"attribute-like text in comments, sections, instructions and the DTD",
       "<!DOCTYPE r [<!ENTITY t \"<a" + Attributes(200) + ">\"><!-- <a" + Attributes(200) + "> -->]>" +
           "<r><!--<a" + Attributes(200) + ">--><![CDATA[<a" + Attributes(200) + ">]]><?pi <a" +
           Attributes(200) + "> ?>" + Repeated("a=1 ", 200) + "</r>",
       ""},
      {"namespaces in scope at the bound", "<r" + Prefixes(0, 32) + "><s" + Prefixes(32, 32) + "/></r>", ""},
      {"one namespace more in scope", "<r" + Prefixes(0, 32) + "><s" + Prefixes(32, 33) + "/></r>",
       namespaces},
      {"namespaces side by side, not nested", "<r>" + Repeated("<s" + Prefixes(0, 60) + "/>", 10) + "</r>",
       ""},
      {"entity references at the bound", dtd + "<r>" + Repeated("&e;", kMaxEntityReferences) + "</r>", ""},
      {"one entity reference more", dtd + "<r>" + Repeated("&e;", kMaxEntityReferences) + "<s a='&e;'/></r>",
       references},
      {"references in attribute values count",
       dtd + "<r>" + Repeated("<s a='&e;&e;'/>", kMaxEntityReferences / 2 + 1) + "</r>", references},
      {"predefined entities and characters do not count",
       "<r a='" + Repeated("&amp;&#65;", kMaxEntityReferences) + "'>" +
           Repeated("&lt;&gt;&quot;&apos;&#x42;", kMaxEntityReferences) + "</r>",
       ""},
      {"attribute declarations at the bound",
       AttributeList(kMaxAttributeDeclarations) + "<r>" + Repeated("<a/>", 100) + "</r>", ""},
      {"one attribute declaration more", AttributeList(kMaxAttributeDeclarations + 1) + "<r/>",
       "Too many attribute declarations (more than 8)"},
      {"parameter entities holding declarations", DeclaredThroughEntities(1), parameter_entity},
      {"a parameter entity declared, never referenced", "<!DOCTYPE r [<!ENTITY % p 'x'>]><r/>",
       parameter_entity},
      {"an external parameter entity", "<!DOCTYPE r [<!ENTITY % p SYSTEM 'p.dtd'>]><r/>", parameter_entity},
      {"a reference to an undeclared parameter entity beside an external subset",
       "<!DOCTYPE r SYSTEM 'r.dtd' [%p;]><r/>", parameter_entity},
      {"nesting at the bound", Nested(kMaxDepth), ""},
      {"one level more", Nested(kMaxDepth + 1), "Too many levels of nesting (more than 256)"},
      {"a namespace declared by default", "<!DOCTYPE r [<!ATTLIST a xmlns:p CDATA 'urn:p'>]><r/>",
       "Namespace declaration by default in the document type"},
      {"a namespace attribute declared without default",
       "<!DOCTYPE r [<!ATTLIST a xmlns:p CDATA #IMPLIED>]><r><a/></r>", ""},
      {"distinct names below the bound", distinct(names_below), ""},
      {"distinct names above the bound", distinct(names_above), names},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reason.empty()) {
      // Catching the error here puts its message into the report and lets the remaining cases run.
      try {
        ParseXml(c.document);
      } catch (const EDOMParseError& e) {
        ADD_FAILURE() << e.Message();
      }
    } else {
      auto parts = Split(ParseFailure(c.document));
      EXPECT_EQ(parts.reason, c.reason);
    }
  }
}

TEST(ParseXml, BoundsFailureNamesTheLineOfTheElement) {
  const std::string line3 = "<s" + Attributes(kMaxAttributesPerElement + 1) + "/>";
  auto parts = Split(ParseFailure("<r>\n<s/>\n" + line3 + "\n</r>"));
  EXPECT_EQ(parts.reason, "Too many attributes on one element (more than 128)");
  EXPECT_EQ(parts.line, 3);
  // The line is plain ASCII, so here 40 characters are 40 bytes.
  EXPECT_EQ(parts.start, line3.substr(0, 40));
}

// The look before parsing reads the markup as libxml2 will decode it, whatever the encoding.
TEST(ParseXml, BoundsHoldInEveryEncoding) {
  // The %s stands for the encoding name, filled in before the text is converted, so that the
  // declaration itself is in the target encoding too.
  const std::string over =
      "<?xml version='1.0' encoding='%s'?>\n<r" + Attributes(kMaxAttributesPerElement + 1) + "/>";
  const std::string within =
      "<?xml version='1.0' encoding='%s'?>\n<r" + Attributes(kMaxAttributesPerElement) + "/>";
  // The text is taken by value, so the template stays intact for the next case. The deduced return
  // type is a plain string, a copy that outlives the parameter.
  const auto with = [](std::string text, const char* encoding) {
    return text.replace(text.find("%s"), 2, encoding);
  };
  struct Case {
    const char* name;
    const char* declared;
    const char* iconv_name;
  };
  const Case cases[] = {
      {"utf-16le", "UTF-16", "UTF-16LE"},
      {"utf-16be", "UTF-16", "UTF-16BE"},
      {"ebcdic", "IBM037", "IBM037"},
      {"latin-1", "ISO-8859-1", "ISO-8859-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing the document at the bound first shows that the encoding is decoded properly; the
    // refusal below then comes from the one extra attribute.
    EXPECT_NO_THROW(ParseXml(Encoded(with(within, c.declared), c.iconv_name)));
    auto parts = Split(ParseFailure(Encoded(with(over, c.declared), c.iconv_name)));
    EXPECT_EQ(parts.reason, "Too many attributes on one element (more than 128)");
    EXPECT_EQ(parts.line, 2);
  }
}

// libxml2 switches to a declared encoding right after the declaration's encoding value, wherever that
// ends: an odd byte count before it shifts every unit of UTF-16 by one byte.
TEST(ParseXml, BoundsHoldWhereTheDeclarationSwitchesTheEncoding) {
  struct Case {
    const char* name;
    std::string head;  // as bytes, up to the switch
    const char* iconv_name;
  };
  // Up to and including the closing quote the head is 39 bytes with one space before encoding and
  // 40 with two. What follows it therefore begins at an odd offset in one case and at an even one
  // in the other.
  const Case cases[] = {
      {"utf-16le after an odd count", "<?xml version=\"1.0\" encoding=\"UTF-16LE\"", "UTF-16LE"},
      {"utf-16le after an even count", "<?xml version=\"1.0\"  encoding=\"UTF-16LE\"", "UTF-16LE"},
      {"utf-16be after an odd count", "<?xml version=\"1.0\" encoding=\"UTF-16BE\"", "UTF-16BE"},
      {"utf-16be after an even count", "<?xml version=\"1.0\"  encoding=\"UTF-16BE\"", "UTF-16BE"},
  };
  const std::string dtd = "?>\n<!DOCTYPE r [<!ENTITY e 'x'>]>\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = [&c, &dtd](const std::string& rest) {
      return c.head + Encoded(dtd + rest, c.iconv_name);
    };
    EXPECT_NO_THROW(ParseXml(document("<r" + Attributes(kMaxAttributesPerElement) + "/>")));
    auto parts = Split(ParseFailure(document("<r" + Attributes(kMaxAttributesPerElement + 1) + "/>")));
    EXPECT_EQ(parts.reason, "Too many attributes on one element (more than 128)");
    EXPECT_EQ(parts.line, 3);
    // Entity references have a count of their own, so they are checked behind the switch as well
    // as the attributes.
    parts = Split(ParseFailure(document("<r>" + Repeated("&e;", kMaxEntityReferences + 1) + "</r>")));
    EXPECT_EQ(parts.reason, "Too many entity references (more than 10000)");
  }
}

// What fd 2 receives while fn runs.
template <typename Fn>
std::string StandardErrorOf(Fn&& fn) {
  // Text still buffered from before would otherwise be written into the capture.
  std::fflush(stderr);
  std::FILE* capture = std::tmpfile();
  if (capture == nullptr) {
    ADD_FAILURE() << "no temporary file";
    return {};
  }
  // The redirection works on the descriptor, not on the stream, so it also catches output that
  // goes to fd 2 without passing through stderr. The duplicate keeps the old target for restoring
  // it.
  const int saved = dup(2);
  dup2(fileno(capture), 2);
  // fn has to return normally, as the steps that put fd 2 back come after it; the caller catches
  // the parse error inside its lambda.
  fn();
  // This must come before fd 2 is restored, or text buffered during fn would go to the real
  // standard error.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  // The duplicated descriptor shares its file offset with the capture, which therefore stands at
  // the end of what was written.
  std::rewind(capture);
  // The int keeps the byte 0xFF distinct from EOF.
  for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
  std::fclose(capture);
  return text;
}

// libxml2 reports encoding errors, and some others, on no parser context, which it writes to standard
// error unless told otherwise; the client writes there nothing of its own.
TEST(ParseXml, WritesNothingToStandardError) {
  // Each document must fail. Among the reasons are a byte outside US-ASCII, lone surrogates in
  // UTF-16 (DC00 and D800), a two-byte UTF-8 sequence cut short, an unknown encoding name, a
  // parameter entity that refers to itself, and 301 levels of nesting against a bound of 256.
  const std::string documents[] = {
      "<?xml version='1.0' encoding='US-ASCII'?><r>\x80</r>",
      "<?xml version='1.0' encoding='ISO-2022-JP'?><r>\x1B$B\xFF\xFF</r>",
      "<?xml version=\"1.0\" encoding=\"UTF-16LE\"?\0>\0<\0r\0>\0\x00\xDC<\0/\0r\0>\0"s,
      "\xFF\xFE<\0r\0>\0\x00\xD8<\0/\0r\0>\0"s,
      "<?xml version='1.0' encoding='UTF-8'?><r>\xC3</r>",
      "<?xml version='1.0' encoding='no-such-encoding'?><r/>",
      "<!DOCTYPE r [<!ENTITY % p '&#37;p;'> %p;]><r/>",
      "<r>" + Repeated("<a>", 300) + "</r>",
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    // Stays empty if the document parses, and Split then records a failure, so an unexpected
    // success doesn't go unnoticed.
    std::string failure;
    const std::string written = StandardErrorOf([&] {
      try {
        ParseXml(document);
      } catch (const EDOMParseError& e) {
        failure = e.Message();
      }
    });
    EXPECT_EQ(written, "");
    EXPECT_FALSE(Split(failure).reason.empty());
  }
}

TEST(ParseXml, FailureQuotesItsLineInUtf16) {
  const std::string text = "<?xml version='1.0'?>\n<a>\n\xC3\xA4<b></c>\n</a>\n";
  for (const char* encoding : {"UTF-16LE", "UTF-16BE"}) {
    SCOPED_TRACE(encoding);
    // The mark is added by hand, because a converter named with a fixed byte order writes none.
    const std::string bom = std::string(encoding) == "UTF-16LE" ? "\xFF\xFE" : "\xFE\xFF";
    auto parts = Split(ParseFailure(bom + Encoded(text, encoding)));
    EXPECT_EQ(parts.line, 3);
    EXPECT_EQ(parts.start, "\xC3\xA4<b></c>");
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces a sanitizer by these macros, Clang by __has_feature. The latter is tested in a
// nested condition, since a preprocessor without it could not read the call.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The address space of this process in bytes.
std::size_t AddressSpace() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  // The first field of statm is the total program size in pages. If it can't be read, pages stays
  // 0 and so does the result.
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// How a parse of the document ends in a child process whose address space may grow by headroom bytes
// beyond the document: 0 for an EDOMParseError in the frame, 3 for another EDOMParseError, 1 for
// another failure, 2 for none.
int ParseWithHeadroom(const std::string& document, std::size_t headroom) {
  // The limit is set in a child because it would otherwise constrain the test process for the rest
  // of its run.
  const pid_t child = fork();
  if (child == 0) {
    // Measured after the fork, when the document is already in memory, so headroom counts only
    // what the parse adds.
    const rlimit limit{AddressSpace() + headroom, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &limit);
    int code = 2;
    try {
      ParseXml(document);
    } catch (const EDOMParseError& e) {
      // The same frame as in Split, matched again here because the child reports through its exit
      // code and not through test assertions.
      static const std::regex frame("^([^\r\n]+)\r\nLinie: ([0-9]+)\r\n([^\r\n]*)$");
      code = std::regex_match(e.Message(), frame) ? 0 : 3;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "escaped: %s\n", e.what());
      code = 1;
    } catch (...) {
      code = 1;
    }
    // _exit leaves out the exit handlers and the flushing of stream buffers inherited from the
    // parent, whose output could otherwise appear twice.
    _exit(code);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal, such as a crash, gives -1, which differs from every code above.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fault near the start of a long document is reported from the start of its line alone, and
// memory that runs out while parsing is a parse failure too, never an escaping std::bad_alloc.
TEST(ParseXml, FailureOfALargeDocumentNeedsLittleMoreThanTheDocument) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer reserves more address space than the limit allows";
  constexpr std::size_t kSize = 48 << 20;
  // The wrong end tag comes first and one line of 48 MiB of x follows. The headroom for it is 2 *
  // 48 + 16 = 112 MiB.
  std::string mismatched = "<r></s>\n";
  mismatched.resize(kSize, 'x');
  // libxml2 keeps a copy of the input; 48 MiB more leaves room for that and little else.
  EXPECT_EQ(ParseWithHeadroom(mismatched, 2 * kSize + (16 << 20)), 0);

  // Every five bytes of "<a/>x" make an element and a text node, about 20 million nodes in 48 MiB.
  // Such a tree can't fit into the headroom of 96 MiB, so memory runs out during the parse.
  std::string dense = "<r>";
  while (dense.size() < kSize) dense += "<a/>x";
  dense += "</r>";
  // Either libxml2 or the client runs out first; both end in the parse failure.
  EXPECT_THAT(ParseWithHeadroom(dense, 2 * kSize), testing::AnyOf(0, 3));
}

TEST(ParseXml, EntityExpansionIsBounded) {
  std::string laughs = "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY l0 'lol'>";
  // Each level refers ten times to the one below, so l1 stands for 10 times "lol" and l9 for 10^9
  // times, 3 GB of text from a document of a few hundred bytes.
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " '";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "'>";
  }
  laughs += "]>";
  // Content and attribute references; either the parser stops it, or nothing reads it expanded.
  const std::string bodies[] = {"<r>&l9;</r>", "<r a='&l9;'/>", "<r>&l3;<s a='&l9;'/></r>"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    XmlDocPtr doc;
    try {
      doc = ParseXml(laughs + body);
    } catch (const EDOMParseError&) {
      // A refusal is one accepted outcome; the other is a tree whose readers return little text,
      // as checked below.
      continue;
    }
    std::string everything = ChildrenMarkup(Root(doc)) + DirectText(Root(doc)) + NodeMarkup(Root(doc));
    // Goes down the first children only and ends at the first node that isn't an element, so it
    // doesn't follow an entity reference into the entity's declaration.
    for (xmlNode* n = Root(doc); n != nullptr; n = n->children) {
      everything += AttributeValue(n, "a").value_or("");
      if (n->type != XML_ELEMENT_NODE) break;
    }
    EXPECT_LT(everything.size(), 1000u);
  }
}

TEST(ParseXml, InternalEntityReferencesStayReferences) {
  auto doc = ParseXml("<!DOCTYPE r [<!ENTITY e 'x<b/>y'><!ENTITY t 'tt'>]><r a='1&t;2'>3&e;4&amp;&#65;</r>");
  xmlNode* r = Root(doc);
  // Only references to declared entities stay as written. The predefined &amp; becomes a character
  // that is escaped again in markup, and &#65; is simply A.
  EXPECT_EQ(ChildrenMarkup(r), "3&e;4&amp;A");
  EXPECT_EQ(AttributeValue(r, "a"), "1&t;2");
  EXPECT_EQ(NodeMarkup(r), "<r a=\"1&t;2\">3&e;4&amp;A</r>");
}

TEST(ParseXml, NeverLoadsExternalEntitiesOrDtds) {
  // The process id keeps test processes running at the same time off each other's file. The name
  // must not contain SECRET, as a failure message may quote the line with the URL.
  auto secret_path = std::filesystem::temp_directory_path() / ("xml_parse_test_" + std::to_string(getpid()));
  { std::ofstream(secret_path) << "SECRET-CONTENT"; }
  const std::string file_url = "file://" + secret_path.string();
  // Whatever asks gets the secret, so that a fetch would show in what the parse returns as well.
  test::LoopbackServer server([](const test::HttpRequest&) {
    return test::Reply{test::HttpAnswer(200, "OK", "text/xml", "SECRET")};
  });
  const std::string http_url = server.Url("/x");

  const std::string documents[] = {
      "<!DOCTYPE r [<!ENTITY x SYSTEM '" + file_url + "'>]><r>&x;</r>",
      "<!DOCTYPE r [<!ENTITY x SYSTEM '" + http_url + "'>]><r>&x;</r>",
      "<!DOCTYPE r [<!ENTITY x SYSTEM '" + file_url + "'>]><r a='&x;'/>",
      "<!DOCTYPE r SYSTEM '" + file_url + "'><r/>",
      "<!DOCTYPE r SYSTEM '" + http_url + "'><r/>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM '" + file_url + "'> %p;]><r/>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM '" + http_url + "'> %p;]><r/>",
      "<?xml-stylesheet href='" + http_url +
          "'?><r xmlns:xi='http://www.w3.org/2001/XInclude'><xi:include href='" + http_url + "'/></r>",
  };
  // Parsing and refusing are both accepted; what matters is that neither the tree nor the message
  // holds the content, and that no connection was made.
  for (const auto& document : documents) {
    SCOPED_TRACE(document);
    std::string seen;
    try {
      auto doc = ParseXml(document);
      seen = NodeMarkup(Root(doc)) + DirectText(Root(doc)) + AttributeValue(Root(doc), "a").value_or("");
    } catch (const EDOMParseError& e) {
      seen = e.Message();
    }
    EXPECT_EQ(seen.find("SECRET"), std::string::npos) << seen;
    // Catches a fetch whose result was thrown away, which the search in seen would miss.
    EXPECT_EQ(server.Connections(), 0);
  }
  // The loader libxml2 falls back on for anything it would fetch refuses every URL, also for a
  // context that does not forbid it.
  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxt*)> ctxt(xmlNewParserCtxt(), xmlFreeParserCtxt);
  xmlParserInput* input = xmlLoadExternalEntity(file_url.c_str(), nullptr, ctxt.get());
  EXPECT_EQ(input, nullptr);
  if (input != nullptr) xmlFreeInputStream(input);
  // The checks above are EXPECTs, which don't end the test when they fail, so the file is still
  // removed.
  std::filesystem::remove(secret_path);
}

TEST(ParseXmlHelpers, NamesNamespacesAndAttributes) {
  auto doc = ParseXml(
      "<p:a xmlns:p='urn:p' xmlns='urn:d' xmlns:q='urn:q' id='1' q:id='2'><b q:x='&lt;&#228;'/></p:a>");
  xmlNode* a = Root(doc);
  EXPECT_EQ(LocalName(a), "a");
  EXPECT_EQ(NamespaceUri(a), "urn:p");
  // b has no prefix and takes the default namespace. An attribute without a prefix has no
  // namespace, neither the default one nor its element's, which is why id is found without a URI
  // but not under urn:p.
  EXPECT_EQ(NamespaceUri(a->children), "urn:d");
  EXPECT_EQ(AttributeValue(a, "id"), "1");
  EXPECT_EQ(AttributeValue(a, "id", "urn:q"), "2");
  EXPECT_EQ(AttributeValue(a, "id", "urn:p"), std::nullopt);
  EXPECT_EQ(AttributeValue(a, "x"), std::nullopt);
  EXPECT_EQ(AttributeValue(a->children, "x", "urn:q"), "<\xC3\xA4");
  // The declarations in scope stand on the parent and are not repeated in the markup of b. The
  // character reference &#228; comes back as the letter itself, while the less-than sign is
  // escaped again.
  EXPECT_EQ(NodeMarkup(a->children), "<b q:x=\"&lt;\xC3\xA4\"/>");
}

// The interface other components read documents through, in the project's own types.
TEST(XmlDocument, WalksElementsOnlyAndOutlivesAMove) {
  XmlDocument moved = XmlDocument::Parse(
      "<!DOCTYPE r><r xmlns='urn:d' a='1'>t<!--c--><s xmlns:q='urn:q' q:b='2'>x<![CDATA[y]]><u/>z</s>\n"
      "<?p?><t/></r>");
  // The elements below are all taken from the moved-to document, so the tree must have moved along
  // intact.
  const XmlDocument doc = std::move(moved);
  const XmlElement r = doc.Root();
  ASSERT_TRUE(r);
  EXPECT_TRUE(doc.HasDocumentType());
  EXPECT_FALSE(XmlDocument::Parse("<r/>").HasDocumentType());
  EXPECT_EQ(r.LocalName(), "r");
  EXPECT_EQ(r.NamespaceUri(), "urn:d");
  EXPECT_EQ(r.Attribute("a"), "1");
  EXPECT_FALSE(r.Parent());
  // The first child node of r is the text t, followed by a comment; both are passed over.
  const XmlElement s = r.FirstChild();
  EXPECT_EQ(s.LocalName(), "s");
  EXPECT_EQ(s.Attribute("b", "urn:q"), "2");
  EXPECT_EQ(s.Attribute("b"), std::nullopt);
  // Joins the text on both sides of u with the CDATA content between, leaving out the element
  // itself.
  EXPECT_EQ(s.DirectText(), "xyz");
  EXPECT_EQ(s.FirstChild().LocalName(), "u");
  EXPECT_FALSE(s.FirstChild().FirstChild());
  EXPECT_FALSE(s.FirstChild().NextSibling());
  EXPECT_EQ(s.FirstChild().Parent(), s);
  // A line break and a processing instruction lie between s and t.
  EXPECT_EQ(s.NextSibling().LocalName(), "t");
  EXPECT_FALSE(s.NextSibling().NextSibling());
  EXPECT_EQ(s.NextSibling().Parent(), r);
  // The declaration of q stands on s and is written out; the default namespace inherited from r is
  // not.
  EXPECT_EQ(s.Markup(), "<s xmlns:q=\"urn:q\" q:b=\"2\">x<![CDATA[y]]><u/>z</s>");
  // A default-constructed element is the "no such element" value. It tests false and answers with
  // empty results, so a chain of steps through a missing element ends in emptiness.
  EXPECT_FALSE(XmlElement());
  EXPECT_EQ(XmlElement().LocalName(), "");
  EXPECT_FALSE(XmlElement().FirstChild());
}

}  // namespace
}  // namespace trovik::soap
