#include "soap/xml_parse.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libxml/parserInternals.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>

#include "soap/errors.h"

namespace trovik::soap {
namespace {

using namespace std::string_literals;

xmlNode* Root(const XmlDocPtr& doc) { return xmlDocGetRootElement(doc.get()); }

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
  static const std::regex frame("^([^\r\n]+)\r\nLinie: ([0-9]+)\r\n([^\r\n]*)$");
  std::smatch m;
  if (!std::regex_match(message, m, frame)) {
    ADD_FAILURE() << "not in the frame of a parse failure: " << message;
    return {};
  }
  return {m[1], std::stoi(m[2]), m[3]};
}

TEST(ParseXml, DropsBlankTextAndKeepsEverythingElse) {
  auto doc =
      ParseXml("<?xml version=\"1.0\"?>\r\n<a>\r\n  <b> x </b>\t<!-- c --> <c><![CDATA[ ]]></c>\n</a>\n");
  xmlNode* a = Root(doc);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ChildrenMarkup(a), "<b> x </b><!-- c --><c><![CDATA[ ]]></c>");
  EXPECT_EQ(DirectText(a->children), " x ");
  EXPECT_EQ(DirectText(a->children->next->next), " ");
}

TEST(ParseXml, DetectsTheEncoding) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string utf16le_bom = "\xFF\xFE<\0a\0>\0\xE4\0<\0/\0a\0>\0"s;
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
  EXPECT_EQ(parts.start, line.substr(0, 80));
}

TEST(ParseXml, EntityExpansionIsBounded) {
  std::string laughs = "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY l0 'lol'>";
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
      continue;
    }
    std::string everything = ChildrenMarkup(Root(doc)) + DirectText(Root(doc)) + NodeMarkup(Root(doc));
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
  EXPECT_EQ(ChildrenMarkup(r), "3&e;4&amp;A");
  EXPECT_EQ(AttributeValue(r, "a"), "1&t;2");
  EXPECT_EQ(NodeMarkup(r), "<r a=\"1&t;2\">3&e;4&amp;A</r>");
}

// A loopback listener that counts the connections made to it; nothing is ever answered.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  int Port() const { return port_; }
  // Whether a connection is waiting; a completed handshake is queued by the kernel before it returns.
  bool Connected() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ParseXml, NeverLoadsExternalEntitiesOrDtds) {
  auto secret_path = std::filesystem::temp_directory_path() / ("xml_parse_test_" + std::to_string(getpid()));
  { std::ofstream(secret_path) << "SECRET-CONTENT"; }
  const std::string file_url = "file://" + secret_path.string();
  Listener listener;
  const std::string http_url = "http://127.0.0.1:" + std::to_string(listener.Port()) + "/x";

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
    EXPECT_FALSE(listener.Connected());
  }
  // The loader libxml2 falls back on for anything it would fetch refuses every URL, also for a
  // context that does not forbid it.
  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxt*)> ctxt(xmlNewParserCtxt(), xmlFreeParserCtxt);
  xmlParserInput* input = xmlLoadExternalEntity(file_url.c_str(), nullptr, ctxt.get());
  EXPECT_EQ(input, nullptr);
  if (input != nullptr) xmlFreeInputStream(input);
  std::filesystem::remove(secret_path);
}

TEST(ParseXmlHelpers, NamesNamespacesAndAttributes) {
  auto doc = ParseXml(
      "<p:a xmlns:p='urn:p' xmlns='urn:d' xmlns:q='urn:q' id='1' q:id='2'><b q:x='&lt;&#228;'/></p:a>");
  xmlNode* a = Root(doc);
  EXPECT_EQ(LocalName(a), "a");
  EXPECT_EQ(NamespaceUri(a), "urn:p");
  EXPECT_EQ(NamespaceUri(a->children), "urn:d");
  EXPECT_EQ(AttributeValue(a, "id"), "1");
  EXPECT_EQ(AttributeValue(a, "id", "urn:q"), "2");
  EXPECT_EQ(AttributeValue(a, "id", "urn:p"), std::nullopt);
  EXPECT_EQ(AttributeValue(a, "x"), std::nullopt);
  EXPECT_EQ(AttributeValue(a->children, "x", "urn:q"), "<\xC3\xA4");
  EXPECT_EQ(NodeMarkup(a->children), "<b q:x=\"&lt;\xC3\xA4\"/>");
}

}  // namespace
}  // namespace trovik::soap
