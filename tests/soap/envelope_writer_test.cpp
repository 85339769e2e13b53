/*
 * Checks the text that BuildRequest produces, mostly by parsing it back with libxml2 and comparing
 * the result with expected rows. Parse turns a request into a document tree, Collect flattens that
 * tree into rows in document order, and Table, Subtree and Find hand the rows to the tests as text
 * or values. Where a parser would hide a difference, such as a raw carriage return or a
 * self-closing tag, the tests look at the request bytes themselves. Arguments reach the writer as
 * pointers, so the values behind them have to live until the request is built. Other tests expect
 * ESOAPArgumentError for text or arguments that the writer must refuse.
 */
#include "soap/envelope_writer.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/contract.h"
#include "service/records.h"
#include "soap/errors.h"
#include "soap/trace_text.h"
#include "soap/xml_ptr.h"

namespace trovik::soap {
namespace {

// The standard URIs, spelled out here so that a slip in the writer's own constants shows.
const std::string kEnv = "http://schemas.xmlsoap.org/soap/envelope/";
const std::string kEnc = "http://schemas.xmlsoap.org/soap/encoding/";
const std::string kXsd = "http://www.w3.org/2001/XMLSchema";
const std::string kXsi = "http://www.w3.org/2001/XMLSchema-instance";
// Differs from the service namespace, so the two cannot be mixed up unnoticed.
const std::string kOpNs = "urn:trovik-test:operations";

// Makes a std::string of the service namespace so that the expected rows can be put together with
// +.
std::string ServiceNs() { return std::string(service::ServiceNamespace()); }

// Built from the constants above when the program starts. Objects in one source file are
// initialized in the order of their definitions, so this has to stay below kEnv, kEnc, kXsd and
// kXsi, or it would be composed from strings not yet constructed. The order of the four
// declarations is part of the expectation.
const std::string kEnvelopeRow = "0 SOAP-ENV:Envelope{" + kEnv + "} xmlns:SOAP-ENV=\"" + kEnv +
                                 "\" xmlns:xsd=\"" + kXsd + "\" xmlns:xsi=\"" + kXsi +
                                 "\" xmlns:SOAP-ENC=\"" + kEnc + "\"";
// Expected for calls that write no record, including a wrapped call whose record is null.
const std::string kBodyRow = "1 SOAP-ENV:Body{" + kEnv + "} SOAP-ENV:encodingStyle=\"" + kEnc + "\"";
// The Body of a wrapped call also declares the prefix of the record's namespace.
std::string WrappedBodyRow() {
  // The declaration stands before encodingStyle because Collect lists an element's namespace
  // declarations ahead of its attributes, wherever they stand in the tag.
  return "1 SOAP-ENV:Body{" + kEnv + "} xmlns:NS2=\"" + ServiceNs() + "\" SOAP-ENV:encodingStyle=\"" + kEnc +
         "\"";
}
// Depth 2 follows from Envelope at 0 and Body at 1. The prefix is bound to kOpNs, so this fits
// only requests built with that namespace.
std::string OperationRow(const std::string& name) {
  return "2 NS1:" + name + "{" + kOpNs + "} xmlns:NS1=\"" + kOpNs + "\"";
}

// One element of a parsed request: its depth, its name (with the namespace it resolves to, if any),
// its namespace declarations and attributes in document order, and its direct text.
struct Row {
  int depth = 0;
  std::string name;
  std::string attributes;
  std::string text;

  // Gives one line such as 3 User xsi:type="xsd:string" "u". Without text the quoted part is left
  // out, so an empty element ends after its attributes. CR and LF are spelled as escapes to keep a
  // row on one line, but backslashes and quotes are not, so two different texts can give the same
  // row; tests of exact values compare the text field instead.
  std::string ToString() const {
    std::string row = std::to_string(depth) + " " + name + attributes;
    if (!text.empty()) {
      row += " \"";
      for (char c : text) {
        if (c == '\r') {
          row += "\\r";
        } else if (c == '\n') {
          row += "\\n";
        } else {
          row += c;
        }
      }
      row += '"';
    }
    return row;
  }
};

// libxml2 uses null for something absent, such as the prefix of a default namespace, and a
// std::string must not be constructed from a null pointer.
std::string Str(const xmlChar* text) {
  return text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
}

// Walks the tree depth first and adds an element's row before those of its children. The rows
// therefore stand in document order, and Subtree relies on that.
void Collect(const xmlNode* element, int depth, std::vector<Row>& rows) {
  Row row;
  row.depth = depth;
  // An element in a namespace shows both prefix and URI, so a wrong binding fails a comparison
  // even when the prefix is right. Parameters and record fields are expected without a namespace
  // and appear under their bare names.
  if (element->ns != nullptr) {
    row.name = (element->ns->prefix != nullptr ? Str(element->ns->prefix) + ":" : "") + Str(element->name) +
               "{" + Str(element->ns->href) + "}";
  } else {
    row.name = Str(element->name);
  }
  for (const xmlNs* ns = element->nsDef; ns != nullptr; ns = ns->next) {
    row.attributes += " xmlns:" + Str(ns->prefix) + "=\"" + Str(ns->href) + "\"";
  }
  for (const xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
    std::string name = attr->ns != nullptr ? Str(attr->ns->prefix) + ":" + Str(attr->name) : Str(attr->name);
    // The call returns a newly allocated string, or possibly null for an empty value, so it goes
    // into an owning pointer and then through Str. The last argument asks for entity references to
    // be replaced by their content.
    XmlCharPtr value(xmlNodeListGetString(element->doc, attr->children, 1));
    row.attributes += " " + name + "=\"" + Str(value.get()) + "\"";
  }
  // Kept as an index, not a reference: the recursive calls below append to the same vector and may
  // reallocate it.
  const std::size_t index = rows.size();
  rows.push_back(row);
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) {
      Collect(child, depth + 1, rows);
    } else if (child->type == XML_TEXT_NODE) {
      // Appended, because an element can hold several text nodes. Text of nested elements goes
      // into their own rows.
      rows[index].text += Str(child->content);
    } else {
      // Comments, CDATA sections and other node types leave this mark, so a request containing one
      // does not match the expected text.
      rows[index].text += "<unexpected node>";
    }
  }
}

// A request parsed back the way a recipient reads it. References are replaced, as a recipient does:
// without that libxml2 keeps "&#38;" for a "&amp;" in a namespace declaration.
struct Parsed {
  // Owns the tree. The rows are copies and do not point into it, but a test that follows node
  // pointers has to keep the Parsed object alive.
  XmlDocPtr doc;
  std::vector<Row> rows;

  std::vector<std::string> Table() const {
    std::vector<std::string> table;
    for (const auto& row : rows) table.push_back(row.ToString());
    return table;
  }
  // The first element with this name and everything below it, as table rows.
  std::vector<std::string> Subtree(const std::string& name) const {
    // The name has to match the row's full name, including prefix and URI where the element has a
    // namespace. With no match the table stays empty, so a comparison with expected rows fails.
    std::vector<std::string> table;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].name != name) continue;
      table.push_back(rows[i].ToString());
      // In document order the descendants follow directly and are all deeper, so the first row
      // that is not deeper ends the subtree. For Recipient at depth 3 the items at depth 4 are
      // taken, and SMSText at depth 3 stops the loop.
      for (std::size_t j = i + 1; j < rows.size() && rows[j].depth > rows[i].depth; ++j) {
        table.push_back(rows[j].ToString());
      }
      break;
    }
    return table;
  }
  // Returns a copy, which allows calls on a temporary such as Parse(request).Find("Password"). A
  // missing element throws, and GoogleTest reports the exception as a failure of the running test.
  Row Find(const std::string& name) const {
    for (const auto& row : rows) {
      if (row.name == name) return row;
    }
    throw std::out_of_range("no element " + name);
  }
};

Parsed Parse(const std::string& request) {
  Parsed parsed;
  // The length is passed explicitly, so the input is not cut at a NUL byte. NONET forbids network
  // access, and the two NO flags silence libxml2's own messages, since a failure already shows as
  // a null document. Recovery is not switched on, so malformed input is not repaired.
  parsed.doc.reset(
      xmlReadMemory(request.data(), static_cast<int>(request.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOENT));
  if (parsed.doc == nullptr) throw std::runtime_error("request is not well-formed:\n" + request);
  Collect(xmlDocGetRootElement(parsed.doc.get()), 0, parsed.rows);
  return parsed;
}

// Turns an unknown name into an exception, so a misspelt operation fails its test with a clear
// message instead of dereferencing null.
const OperationInfo& Op(std::string_view name) {
  const OperationInfo* op = service::FindOperation(name);
  if (op == nullptr) throw std::out_of_range("no operation " + std::string(name));
  return *op;
}

// Fixes the namespace to kOpNs, the one OperationRow expects. Tests of other namespaces call
// BuildRequest directly.
std::string Build(std::string_view operation, std::vector<ArgRef> args) {
  return BuildRequest(Op(operation), args, kOpNs);
}

// Passes the addresses of its parameters. Strings made from literals at the call site live until
// the end of the calling expression, which is long enough because the request is returned by
// value.
std::string QueryBalance2(const std::string& user, const std::string& password) {
  return Build("QueryBalance2", {&user, &password});
}

// Compares the whole table, so an additional element, attribute or declaration fails as well as a
// missing one.
TEST(BuildRequestTest, QueryBalance2HoldsExactlyTheFrameAndTwoTypedStrings) {
  const std::string request = QueryBalance2("u", "p");
  const Parsed parsed = Parse(request);

  EXPECT_EQ(parsed.Table(), (std::vector<std::string>{
                                kEnvelopeRow,
                                kBodyRow,
                                OperationRow("QueryBalance2"),
                                "3 User xsi:type=\"xsd:string\" \"u\"",
                                "3 Password xsi:type=\"xsd:string\" \"p\"",
                            }));
  // libxml2 tells a declaration without standalone (-2) from none at all (-1).
  EXPECT_EQ(parsed.doc->standalone, -2);
  EXPECT_EQ(Str(parsed.doc->version), "1.0");
  // XML without an encoding declaration or byte order mark is read as UTF-8, the encoding in which
  // the values are written.
  EXPECT_EQ(parsed.doc->encoding, nullptr) << "no encoding declaration";
}

// Builds a different request between two equal ones. If prefixes or numbers carried over from one
// call to the next, the first and last texts would differ.
TEST(BuildRequestTest, EveryRequestStartsItsPrefixesAndNumbersAfresh) {
  const std::string user = "u";
  const std::string first = QueryBalance2("u", "p");
  const std::string other = Build("GetNewRecivedSMS2", {&user, &user});
  const std::string again = QueryBalance2("u", "p");

  // Row 2 is the operation element, after Envelope and Body.
  EXPECT_EQ(Parse(other).rows.at(2).ToString(), OperationRow("GetNewRecivedSMS2"));
  EXPECT_EQ(first, again);
}

TEST(BuildRequestTest, StringValuesReadBackExactly) {
  struct Case {
    const char* what;
    std::string value;
  };
  // The literal with German letters is split in two because a hexadecimal escape takes in all hex
  // digits that follow: the e of the next word would otherwise become part of the last escape.
  const Case cases[] = {
      {"empty, still typed and never nil", ""},
      {"markup characters", "a&b<c>d]]>&amp;"},
      {"quotes", "\"it's\""},
      {"German letters",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xC3\x84rger"},
      {"CR LF, lone CR, lone LF", "line1\r\nline2\rline3\nend"},
      {"surrounding blanks and a tab", "  in\tside  "},
      {"references written as text", "&#13;&lt;&#x41;"},
      {"four-byte UTF-8 and the last code point", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string request = QueryBalance2("u", c.value);
    const Row password = Parse(request).Find("Password");
    // Comparing the complete attribute text also rules out a nil attribute beside the type, which
    // matters for the empty value.
    EXPECT_EQ(password.attributes, " xsi:type=\"xsd:string\"");
    EXPECT_EQ(password.text, c.value);
    // A raw CR would reach the recipient as LF; it has to travel as a character reference.
    EXPECT_EQ(request.find('\r'), std::string::npos);
  }
}

// Searches the raw request, because a parser returns the same text for a numeric character
// reference as for the two bytes C3 A4.
TEST(BuildRequestTest, NonAsciiTravelsAsItsUtf8Bytes) {
  const std::string request = QueryBalance2("u", "\xC3\xA4");
  EXPECT_NE(request.find(">\xC3\xA4</Password>"), std::string::npos) << request;
}

// SendSMS carries a string array, an integer and a date-time as plain parameters.
struct SendSMSArgs {
  // Defaults for a complete call, so that a test sets only the value it is about. A null send_date
  // is written as nil.
  std::string user = "u";
  std::string password = "p";
  std::string caption = "c";
  std::string sender = "s";
  ArrayOfString2 recipient{"0170"};
  std::string text = "t";
  std::int32_t sms_type = 18;
  const TXSDateTime* send_date = nullptr;

  std::string Build() const {
    // Qualified because the member function of the same name hides the free one. The arguments
    // stand in the operation's parameter order, and the pointers refer to this object's own
    // members, so they stay valid during the call.
    return trovik::soap::Build(
        "SendSMS", {&user, &password, &caption, &sender, &recipient, &text, &sms_type, send_date});
  }
};

// The bytes themselves, not only what a parser reads from them: the gateways in use were tested against
// exactly this form.
TEST(BuildRequestTest, RequestBytesAreExactlyTheWireForm) {
  // Ends inside the Body start tag, without closing it: a call with a record inserts its xmlns:NS2
  // declaration between this piece and the encodingStyle attribute.
  const std::string frame = "<?xml version=\"1.0\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + kEnv +
                            "\" xmlns:xsd=\"" + kXsd + "\" xmlns:xsi=\"" + kXsi + "\" xmlns:SOAP-ENC=\"" +
                            kEnc + "\"><SOAP-ENV:Body";
  const std::string style = " SOAP-ENV:encodingStyle=\"" + kEnc + "\">";
  const std::string end = "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";

  // Shows the escaping in text: ampersand and both angle brackets become entities, including the
  // bracket that ends "]]>", and CR becomes a numeric reference. LF, both kinds of quotes, the tab
  // and the UTF-8 bytes stay as they are.
  EXPECT_EQ(QueryBalance2("u", "a&b<c>d]]>\r\n\"'\t\xC3\xA4"),
            frame + style + "<NS1:QueryBalance2 xmlns:NS1=\"" + kOpNs +
                "\"><User xsi:type=\"xsd:string\">u</User><Password xsi:type=\"xsd:string\">"
                "a&amp;b&lt;c&gt;d]]&gt;&#13;\n\"'\t\xC3\xA4</Password></NS1:QueryBalance2>" +
                end);
  // Empty strings are written as self-closing elements. A parser cannot tell these from a start
  // tag followed by an end tag, so only the byte comparison fixes this form.
  EXPECT_EQ(QueryBalance2("", ""), frame + style + "<NS1:QueryBalance2 xmlns:NS1=\"" + kOpNs +
                                       "\"><User xsi:type=\"xsd:string\"/><Password "
                                       "xsi:type=\"xsd:string\"/></NS1:QueryBalance2>" +
                                       end);

  // Caption and Sender are left unset and the second recipient is empty, which shows that an empty
  // field keeps its type attribute while an array item has none, with or without text.
  service::SendSMS2 record;
  record.User = "u";
  record.Password = "p";
  record.Recipient = {"0170", ""};
  record.SMSText = "x\r\ny";
  record.SmsTyp = 18;
  record.SendDate = std::make_unique<TXSDateTime>();
  record.SendDate->SetText("2004-05-06T07:08:09.000+02:00");
  EXPECT_EQ(Build("SendSMS2", {static_cast<const TRemotable*>(&record)}),
            frame + " xmlns:NS2=\"" + ServiceNs() + "\"" + style + "<NS1:SendSMS2 xmlns:NS1=\"" + kOpNs +
                "\"><parameters href=\"#1\"/></NS1:SendSMS2><NS2:SendSMS2 id=\"1\"><User "
                "xsi:type=\"xsd:string\">u</User><Password xsi:type=\"xsd:string\">p</Password><Caption "
                "xsi:type=\"xsd:string\"/><Sender xsi:type=\"xsd:string\"/><Recipient "
                "xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[2]\"><item>0170</item><item/>"
                "</Recipient><SMSText xsi:type=\"xsd:string\">x&#13;\ny</SMSText><SmsTyp "
                "xsi:type=\"xsd:int\">18</SmsTyp><SendDate "
                "xsi:type=\"xsd:dateTime\">2004-05-06T07:08:09.000+02:00</SendDate></NS2:SendSMS2>" +
                end);
}

// A namespace read from the WSDL is the attribute's parsed value; written back, it has to be escaped,
// or it is not well-formed or names another namespace.
TEST(BuildRequestTest, OperationNamespacesAreWrittenEscaped) {
  // The third value already looks like an escaped ampersand. It has to be escaped once more, or it
  // would read back as a shorter namespace. The last one holds both kinds of quotes, so choosing
  // the other quote for the attribute would not be enough.
  const std::string namespaces[] = {
      "urn:a&b", "urn:a<b>c", "urn:&amp;", "urn:\"quoted\"", "urn:it's", "urn:both\"and'",
  };
  const std::string user = "u";
  for (const auto& ns : namespaces) {
    SCOPED_TRACE(ns);
    const std::string request = BuildRequest(Op("QueryBalance2"), std::vector<ArgRef>{&user, &user}, ns);
    const Parsed parsed = Parse(request);
    // Goes from Envelope to Body to the operation by first children. This works only because no
    // whitespace is written between these elements; otherwise the first child would be a text
    // node.
    const xmlNode* operation = xmlDocGetRootElement(parsed.doc.get())->children->children;
    ASSERT_NE(operation->ns, nullptr);
    EXPECT_EQ(Str(operation->ns->href), ns);
    EXPECT_EQ(Str(operation->name), "QueryBalance2");
  }
}

// Fields pairs each field's name with a pointer to the member, so the list is usable only while
// the record lives.
struct EscapedNsRecord final : TRemotable {
  std::string Name;
  std::string_view ClassName() const override { return "EscapedNs"; }
  std::vector<Field> Fields() override { return {{"Name", &Name}}; }
};
const std::string kEscapedNs = "urn:n&s<\"x\">&amp;";
// Defined after kEscapedNs because its initialization reads that string.
const RecordClass kEscapedNsClass{
    "EscapedNs", kEscapedNs, [] { return std::unique_ptr<TRemotable>(std::make_unique<EscapedNsRecord>()); }};

// The record stands in a plain operation, where its element carries an xsi:type attribute, unlike
// the record of a wrapped call. The Subtree lookup contains the namespace as parsed, so wrong
// escaping leaves the table empty and fails the comparison.
TEST(BuildRequestTest, RecordNamespacesAreWrittenEscaped) {
  const OperationInfo op{"Escaped", OperationStyle::Plain, {{"Value", ValueType::Record, &kEscapedNsClass}}};
  EscapedNsRecord record;
  record.Name = "n";
  const std::vector<ArgRef> args = {static_cast<const TRemotable*>(&record)};
  const Parsed parsed = Parse(BuildRequest(op, args, kOpNs));
  EXPECT_EQ(parsed.Subtree("NS2:EscapedNs{" + kEscapedNs + "}"),
            (std::vector<std::string>{
                "2 NS2:EscapedNs{" + kEscapedNs + "} id=\"1\" xsi:type=\"NS2:EscapedNs\"",
                "3 Name xsi:type=\"xsd:string\" \"n\"",
            }));
}

// Whatever bytes a string holds, the writer either refuses them or returns a request that a parser
// reads back with exactly those bytes: it never returns anything that is not well-formed.
TEST(BuildRequestTest, ArbitraryBytesAreRefusedOrReadBackExactly) {
  // Mixes markup characters, control characters and fragments of UTF-8. Some combine into valid
  // sequences, such as C3 A4 or E2 82 AC, others into truncated, overlong or surrogate ones, while
  // C0 and FF are invalid wherever they stand.
  const unsigned char alphabet[] = {'a',  'Z',  ' ',  '&',  '<',  '>',  '"',  '\'', ';',  '#',
                                    '\r', '\n', '\t', 0x00, 0x01, 0x1F, 0x7F, 0x80, 0xBF, 0xC0,
                                    0xC2, 0xC3, 0xA4, 0xE2, 0x82, 0xAC, 0xED, 0xA0, 0xEF, 0xBE,
                                    0xF0, 0x9F, 0x98, 0xF4, 0x8F, 0x90, 0xFF};
  // The fixed seed makes a failure repeatable. The standard prescribes the output of mt19937 but
  // not that of the distribution classes, so the remainder operator below keeps the sequence the
  // same with other standard libraries.
  std::mt19937 random(20261222);
  int refused = 0;
  int written = 0;
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 9 bytes. Short values leave a fair share without an invalid byte.
    std::string value(random() % 10, '\0');
    for (char& c : value) c = static_cast<char>(alphabet[random() % sizeof alphabet]);
    std::string request;
    try {
      request = QueryBalance2("u", value);
    } catch (const ESOAPArgumentError&) {
      // Only this exception counts as a refusal. Another type leaves the loop and fails the test.
      ++refused;
      continue;
    }
    ++written;
    Parsed parsed;
    // Parse throws when the request is not well-formed. The assertion ends the test at the first
    // bad value and prints the request.
    ASSERT_NO_THROW(parsed = Parse(request)) << request;
    ASSERT_EQ(parsed.Find("Password").text, value) << request;
  }
  // Both outcomes occur, so the property was tried on both sides.
  EXPECT_GT(refused, 100);
  EXPECT_GT(written, 100);
}

// Text that is not valid UTF-8, or holds a character XML 1.0 cannot carry, would make the request
// unreadable for the gateway: the call fails before anything is sent, naming where the value stands.
TEST(BuildRequestTest, TextXmlCannotCarryIsRefusedNamingItsPlace) {
  using namespace std::string_literals;
  // The s suffix keeps the length of each literal, so the text with a NUL goes on after it. The
  // overlong pair C0 AF encodes the slash, 2F, in two bytes; ED A0 80 stands for the surrogate
  // D800, EF BF BE for FFFE, and F4 90 80 80 for 110000, one past the last code point.
  const std::string bad_texts[] = {
      "cut \xC3"s,          "lone continuation \x80"s,     "\xFF byte"s,
      "overlong \xC0\xAF"s, "surrogate \xED\xA0\x80"s,     "control \x01"s,
      "NUL \0 inside"s,     "non-character \xEF\xBF\xBE"s, "beyond U+10FFFF \xF4\x90\x80\x80"s,
  };
  for (const auto& bad : bad_texts) {
    SCOPED_TRACE(bad);
    // Takes the build step as a function so that the exception is raised inside the try block. An
    // exception of another type passes through and fails the test.
    const auto expect_refused = [](const std::function<std::string()>& build, const std::string& place) {
      try {
        const std::string request = build();
        ADD_FAILURE() << "built " << request;
      } catch (const ESOAPArgumentError& e) {
        // With start position 0, rfind can match only at the beginning, so this checks that the
        // message starts with the place followed by a colon and a space.
        EXPECT_EQ(e.Message().rfind(place + ": ", 0), 0u) << e.Message();
      }
    };
    expect_refused([&] { return QueryBalance2("u", bad); }, "Password");

    SendSMSArgs send;
    // The first item is valid, so the message has to name the faulty item and not just the array.
    // Indexes count from zero, which makes the second one Recipient[1].
    send.recipient = {"0170", "01" + bad};
    expect_refused([&] { return send.Build(); }, "Recipient[1]");

    service::SendSMS2 record;
    record.SMSText = bad;
    // For a field inside a record the place is a path: the parameter's name, a dot, then the
    // field's name.
    expect_refused([&] { return Build("SendSMS2", {static_cast<const TRemotable*>(&record)}); },
                   "parameters.SMSText");
  }
  const std::string user = "u";
  // The operation's namespace goes through the same kind of check as the values.
  EXPECT_THROW(BuildRequest(Op("QueryBalance2"), std::vector<ArgRef>{&user, &user}, "urn:\xFF"),
               ESOAPArgumentError);
}

// A plain call writes its values directly below the operation, so there is no href or id, and the
// Body row is the one without NS2.
TEST(BuildRequestTest, SendSMSWritesItsParametersInPlace) {
  TXSDateTime date;
  date.SetText("2004-05-06T07:08:09.000+02:00");
  SendSMSArgs args;
  args.recipient = {"0170", "0171"};
  args.send_date = &date;

  EXPECT_EQ(Parse(args.Build()).Table(),
            (std::vector<std::string>{
                kEnvelopeRow,
                kBodyRow,
                OperationRow("SendSMS"),
                "3 User xsi:type=\"xsd:string\" \"u\"",
                "3 Password xsi:type=\"xsd:string\" \"p\"",
                "3 Caption xsi:type=\"xsd:string\" \"c\"",
                "3 Sender xsi:type=\"xsd:string\" \"s\"",
                "3 Recipient xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[2]\"",
                "4 item \"0170\"",
                "4 item \"0171\"",
                "3 SMSText xsi:type=\"xsd:string\" \"t\"",
                "3 SmsTyp xsi:type=\"xsd:int\" \"18\"",
                "3 SendDate xsi:type=\"xsd:dateTime\" \"2004-05-06T07:08:09.000+02:00\"",
            }));
}

TEST(BuildRequestTest, IntegersAreTypedDecimals) {
  struct Case {
    std::int32_t value;
    const char* text;
  };
  // The smallest value has no positive counterpart in 32 bits, so a conversion that negates first
  // and then writes the digits would overflow on it.
  const Case cases[] = {
      {-5, "-5"},
      {0, "0"},
      {std::numeric_limits<std::int32_t>::min(), "-2147483648"},
      {std::numeric_limits<std::int32_t>::max(), "2147483647"},
  };
  for (const auto& c : cases) {
    SendSMSArgs args;
    args.sms_type = c.value;
    EXPECT_EQ(Parse(args.Build()).Find("SmsTyp").ToString(),
              std::string("3 SmsTyp xsi:type=\"xsd:int\" \"") + c.text + "\"");
  }
}

TEST(BuildRequestTest, DateTimesAreNilUntypedOrTheirTextAsStored) {
  // A date-time that exists but was never given a text differs from a null pointer: it is written
  // as a typed element without text, while null gives the nil attribute and no type.
  TXSDateTime never_set;
  TXSDateTime precise;
  // Seven fractional digits and, below, month 13 and hour 25 come back unchanged: the stored text
  // is neither rounded nor checked against the calendar on its way into the request.
  precise.SetText("2004-05-06T07:08:09.1234567+02:00");
  TXSDateTime out_of_range;
  out_of_range.SetText("2004-13-45T25:61:61");
  struct Case {
    const TXSDateTime* value;
    const char* row;
  };
  const Case cases[] = {
      {nullptr, "3 SendDate xsi:nil=\"true\""},
      {&never_set, "3 SendDate xsi:type=\"xsd:dateTime\""},
      {&precise, "3 SendDate xsi:type=\"xsd:dateTime\" \"2004-05-06T07:08:09.1234567+02:00\""},
      {&out_of_range, "3 SendDate xsi:type=\"xsd:dateTime\" \"2004-13-45T25:61:61\""},
  };
  for (const auto& c : cases) {
    SendSMSArgs args;
    args.send_date = c.value;
    EXPECT_EQ(Parse(args.Build()).Find("SendDate").ToString(), c.row);
  }
}

TEST(BuildRequestTest, StringArraysCountTheirItems) {
  struct Case {
    ArrayOfString2 items;
    std::vector<std::string> rows;
  };
  // The number in brackets counts all items, empty ones included: the third case says 3 although
  // its middle item has no text. An empty array is still typed, with 0, and not nil.
  const Case cases[] = {
      {{"a", "b", "c"},
       {"3 Recipient xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[3]\"", "4 item \"a\"",
        "4 item \"b\"", "4 item \"c\""}},
      {{}, {"3 Recipient xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[0]\""}},
      {{"x", "", "y & z"},
       {"3 Recipient xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[3]\"", "4 item \"x\"",
        "4 item", "4 item \"y & z\""}},
  };
  for (const auto& c : cases) {
    SendSMSArgs args;
    args.recipient = c.items;
    EXPECT_EQ(Parse(args.Build()).Subtree("Recipient"), c.rows);
  }
}

TEST(BuildRequestTest, ByteArraysAreBase64InLinesOf76) {
  struct Case {
    TByteDynArray bytes;
    std::string text;
  };
  // Zero bytes encode to the letter A, and 57 bytes give 57 / 3 * 4 = 76 characters, exactly one
  // full line.
  const std::string line(76, 'A');
  // A full line gets its CR LF even when nothing follows, as with 57 bytes. Byte 58 starts a
  // second line, AA==, which is not full and ends without a break. In the last case 00 00 01 gives
  // AAAB and the remaining 02 gives Ag==.
  const Case cases[] = {
      {TByteDynArray(57, 0), line + "\r\n"},
      {TByteDynArray(58, 0), line + "\r\n" + "AA=="},
      {{}, ""},
      {{0x00, 0x00, 0x01, 0x02}, "AAABAg=="},
  };
  for (const auto& c : cases) {
    const std::string s = "s";
    const std::int32_t type = 0;
    // The cast tells the argument which kind of value is missing; a bare nullptr has no such type.
    const std::string request =
        Build("TROVIK", {&s, &s, &s, &s, &s, &c.bytes, static_cast<const TXSDateTime*>(nullptr), &type});
    const Row row = Parse(request).Find("bRecipient");
    EXPECT_EQ(row.attributes, " xsi:type=\"xsd:base64Binary\"");
    EXPECT_EQ(row.text, c.text);
    // The line breaks of the encoded text contain CR, so they too have to travel as character
    // references. Read back, they are CR LF again.
    EXPECT_EQ(request.find('\r'), std::string::npos);
  }
}

TEST(BuildRequestTest, TROVIKWritesItsParametersInPlace) {
  const std::string serial = "1", password = "p", caption = "c", msg = "m", sender = "s";
  // The digits are passed as bytes and appear in base64: 30 31 37 gives MDE3 and the last 30 gives
  // MA==.
  const TByteDynArray recipient{'0', '1', '7', '0'};
  const std::int32_t type = 3;

  EXPECT_EQ(Parse(Build("TROVIK", {&serial, &password, &caption, &msg, &sender, &recipient,
                                   static_cast<const TXSDateTime*>(nullptr), &type}))
                .Table(),
            (std::vector<std::string>{
                kEnvelopeRow,
                kBodyRow,
                OperationRow("TROVIK"),
                "3 serial xsi:type=\"xsd:string\" \"1\"",
                "3 password xsi:type=\"xsd:string\" \"p\"",
                "3 caption xsi:type=\"xsd:string\" \"c\"",
                "3 Msg xsi:type=\"xsd:string\" \"m\"",
                "3 Sender xsi:type=\"xsd:string\" \"s\"",
                "3 bRecipient xsi:type=\"xsd:base64Binary\" \"MDE3MA==\"",
                "3 SendDate xsi:nil=\"true\"",
                "3 SmsTyp xsi:type=\"xsd:int\" \"3\"",
            }));
}

// The parameter holds only an href. The record itself is a second child of Body, at depth 2 beside
// the operation, and its id matches that href.
TEST(BuildRequestTest, SendSMS2WritesItsRecordByReferenceEveryTimeAsNumberOne) {
  service::SendSMS2 record;
  record.User = "u";
  record.Password = "p";
  record.Caption = "c";
  record.Sender = "s";
  record.Recipient = {"0170", "0171"};
  record.SMSText = "t";
  record.SmsTyp = 18;
  record.SendDate = std::make_unique<TXSDateTime>();
  record.SendDate->SetText("2004-05-06T07:08:09.000+02:00");
  const std::vector<std::string> expected = {
      kEnvelopeRow,
      WrappedBodyRow(),
      OperationRow("SendSMS2"),
      "3 parameters href=\"#1\"",
      "2 NS2:SendSMS2{" + ServiceNs() + "} id=\"1\"",
      "3 User xsi:type=\"xsd:string\" \"u\"",
      "3 Password xsi:type=\"xsd:string\" \"p\"",
      "3 Caption xsi:type=\"xsd:string\" \"c\"",
      "3 Sender xsi:type=\"xsd:string\" \"s\"",
      "3 Recipient xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[2]\"",
      "4 item \"0170\"",
      "4 item \"0171\"",
      "3 SMSText xsi:type=\"xsd:string\" \"t\"",
      "3 SmsTyp xsi:type=\"xsd:int\" \"18\"",
      "3 SendDate xsi:type=\"xsd:dateTime\" \"2004-05-06T07:08:09.000+02:00\"",
  };

  // The same record is written twice to show that the number comes from the request and not from
  // the record: both calls have to use 1.
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    const std::string request = Build("SendSMS2", {static_cast<const TRemotable*>(&record)});
    EXPECT_EQ(Parse(request).Table(), expected);
    // The array type names only its items, never the contract's array types.
    EXPECT_EQ(request.find("ArrayOfString"), std::string::npos);
    EXPECT_EQ(request.find("encodedTypes"), std::string::npos);
  }
  // Clearing the pointer turns the field into nil. The element stays in the request.
  record.SendDate.reset();
  EXPECT_EQ(Parse(Build("SendSMS2", {static_cast<const TRemotable*>(&record)})).Find("SendDate").ToString(),
            "3 SendDate xsi:nil=\"true\"");
}

// Without a record there is nothing to refer to, so the parameter has no href, and Body neither
// declares NS2 nor holds a second element.
TEST(BuildRequestTest, WrappedCallWithoutRecordWritesNilParameters) {
  EXPECT_EQ(Parse(Build("SendSMS2", {static_cast<const TRemotable*>(nullptr)})).Table(),
            (std::vector<std::string>{
                kEnvelopeRow,
                kBodyRow,
                OperationRow("SendSMS2"),
                "3 parameters xsi:nil=\"true\"",
            }));
}

TEST(BuildRequestTest, StornoOpenJobWritesJobIdLastAsInteger) {
  service::StornoOpenJob record;
  // Password is left unset and still appears, typed and without text.
  record.User = "u";
  record.JobId = 4711;

  EXPECT_EQ(Parse(Build("StornoOpenJob", {static_cast<const TRemotable*>(&record)}))
                .Subtree("NS2:StornoOpenJob{" + ServiceNs() + "}"),
            (std::vector<std::string>{
                "2 NS2:StornoOpenJob{" + ServiceNs() + "} id=\"1\"",
                "3 User xsi:type=\"xsd:string\" \"u\"",
                "3 Password xsi:type=\"xsd:string\"",
                "3 JobId xsi:type=\"xsd:int\" \"4711\"",
            }));
}

// One value of each type for the arguments of any operation of the contract; a record parameter gets
// a new record of its class, its text and list fields filled when fill_records is set.
struct SampleValues {
  std::string text;
  std::int32_t number = 0;
  const TXSDateTime* when = nullptr;
  TByteDynArray bytes;
  ArrayOfString items;
  bool fill_records = false;

  // Goes through the operation's parameters in order and adds a pointer of the matching type for
  // each. The pointers refer to this object and to the record handed back through the second
  // parameter, so both have to outlive the arguments. There is a single owner for a record, which
  // limits this to operations with at most one record parameter.
  std::vector<ArgRef> ArgsFor(const OperationInfo& op, std::unique_ptr<TRemotable>& record) const {
    std::vector<ArgRef> args;
    for (const auto& param : op.params) {
      switch (param.type) {
        case ValueType::String:
          args.emplace_back(&text);
          break;
        case ValueType::Integer:
          args.emplace_back(&number);
          break;
        case ValueType::DateTime:
          args.emplace_back(when);
          break;
        case ValueType::ByteArray:
          args.emplace_back(&bytes);
          break;
        case ValueType::StringArray:
          args.emplace_back(&items);
          break;
        case ValueType::Record:
          // The class comes from the operation's request entry, so an operation with a record
          // parameter needs one.
          record = op.request->create();
          // Without fill_records the loop runs over an empty list and the record stays as created.
          // The fields hold pointers into the record, so assigning through them changes the record
          // itself; integers, date-times and byte arrays keep their initial values.
          for (const Field& field : fill_records ? record->Fields() : std::vector<Field>()) {
            if (auto* value = std::get_if<std::string*>(&field.ref)) **value = text;
            if (auto* value = std::get_if<ArrayOfString*>(&field.ref)) **value = items;
          }
          args.emplace_back(static_cast<const TRemotable*>(record.get()));
          break;
      }
    }
    return args;
  }
};

// Every operation of the contract, with empty values: well-formed, NS1, a reference element for a
// wrapped one, and none of the contract's array type names.
TEST(BuildRequestTest, EveryOperationOfTheContractBuilds) {
  const SampleValues empty;
  for (const auto& op : service::Operations()) {
    SCOPED_TRACE(std::string(op.name));
    std::unique_ptr<TRemotable> record;
    const std::vector<ArgRef> args = empty.ArgsFor(op, record);
    const std::string request = BuildRequest(op, args, kOpNs);
    const Parsed parsed = Parse(request);
    EXPECT_EQ(parsed.rows.at(2).ToString(), OperationRow(std::string(op.name)));
    if (op.style == OperationStyle::Wrapped) {
      // The at(0) call throws when no record element with this name and namespace exists. The
      // exact row also shows that the record of a wrapped call carries no xsi:type.
      EXPECT_EQ(parsed.Subtree("NS2:" + std::string(op.name) + "{" + ServiceNs() + "}").at(0),
                "2 NS2:" + std::string(op.name) + "{" + ServiceNs() + "} id=\"1\"");
    }
    EXPECT_EQ(request.find("ArrayOfString"), std::string::npos);
    EXPECT_EQ(request.find("encodedTypes"), std::string::npos);
  }
}

// Where the writer says each password element's content stands is where masking the text finds it,
// for every operation of the contract, with values that look like markup and password elements (a
// record's fields included), and with empty ones.
TEST(BuildRequestTest, PasswordRangesAreWhereMaskingFindsThem) {
  TXSDateTime when;
  when.SetText("2026-12-26T10:00:00Z");
  for (const std::string text : {"", "pw<Password>x</Password>&\"'>]]>", "Password"}) {
    SCOPED_TRACE(text);
    // The values follow the member order of SampleValues. The text that looks like a password
    // element goes into strings, list items and record fields alike, and once escaped it must not
    // be taken for a real element.
    const SampleValues values{text, 7, &when, {1, 2, 3}, {text, "<PASS>y</PASS>"}, true};
    std::size_t masked_operations = 0;
    for (const auto& op : service::Operations()) {
      SCOPED_TRACE(std::string(op.name));
      std::unique_ptr<TRemotable> record;
      const std::vector<ArgRef> args = values.ArgsFor(op, record);
      std::vector<std::pair<std::size_t, std::size_t>> ranges;
      const std::string request = BuildRequest(op, args, kOpNs, {}, &ranges);
      EXPECT_EQ(ranges, PasswordContentRanges(request));
      // Adds one for each operation with at least one range. Without this count the comparison
      // above would also pass if both sides found nothing.
      masked_operations += !ranges.empty();
    }
    // Every operation but the few without an account carries a password.
    if (!text.empty()) {
      EXPECT_GT(masked_operations, service::Operations().size() / 2);
    }
  }
}

// A record class of this test only: its records without the literal-parameter option, with a
// date-time field, so reference numbering and the record's type attribute show.
struct NoteRecord final : TRemotable {
  std::string Name;
  // Fields passes the address of this pointer, not of the date-time, so a record without one can
  // be described too and is written as nil.
  std::unique_ptr<TXSDateTime> When;
  std::string_view ClassName() const override { return "Note"; }
  std::vector<Field> Fields() override { return {{"Name", &Name}, {"When", &When}}; }
};
// Has no RecordClass of its own, so it serves as a record that fits none of the operations.
struct StrayRecord final : TRemotable {
  std::string_view ClassName() const override { return "Stray"; }
  std::vector<Field> Fields() override { return {}; }
};
const std::string kNoteNs = "urn:trovik-test:notes";
const RecordClass kNoteClass{"Note", kNoteNs,
                             [] { return std::unique_ptr<TRemotable>(std::make_unique<NoteRecord>()); }};

// FirstAgain passes the same object as First. It gets the same reference, and the record is
// written once. Date-times use up a number even when nil, but show no id, so the gap between 2 and
// 4 is the only trace of the first record's field.
TEST(BuildRequestTest, RecordsAndDateTimesTakeNumbersInWritingOrder) {
  const OperationInfo op{"Notes",
                         OperationStyle::Plain,
                         {{"At", ValueType::DateTime},
                          {"First", ValueType::Record, &kNoteClass},
                          {"Second", ValueType::Record, &kNoteClass},
                          {"FirstAgain", ValueType::Record, &kNoteClass}}};
  NoteRecord first;
  first.Name = "one";
  NoteRecord second;
  second.Name = "two";
  // Set but without a text, so this field is expected typed and empty, while the same field of the
  // first record is nil.
  second.When = std::make_unique<TXSDateTime>();

  // At takes 1, the first record 2 before its date-time field takes 3, the second record 4.
  const std::vector<ArgRef> args = {
      static_cast<const TXSDateTime*>(nullptr), static_cast<const TRemotable*>(&first),
      static_cast<const TRemotable*>(&second), static_cast<const TRemotable*>(&first)};
  EXPECT_EQ(Parse(BuildRequest(op, args, kOpNs)).Table(),
            (std::vector<std::string>{
                kEnvelopeRow,
                "1 SOAP-ENV:Body{" + kEnv + "} xmlns:NS2=\"" + kNoteNs + "\" SOAP-ENV:encodingStyle=\"" +
                    kEnc + "\"",
                OperationRow("Notes"),
                "3 At xsi:nil=\"true\"",
                "3 First href=\"#2\"",
                "3 Second href=\"#4\"",
                "3 FirstAgain href=\"#2\"",
                "2 NS2:Note{" + kNoteNs + "} id=\"2\" xsi:type=\"NS2:Note\"",
                "3 Name xsi:type=\"xsd:string\" \"one\"",
                "3 When xsi:nil=\"true\"",
                "2 NS2:Note{" + kNoteNs + "} id=\"4\" xsi:type=\"NS2:Note\"",
                "3 Name xsi:type=\"xsd:string\" \"two\"",
                "3 When xsi:type=\"xsd:dateTime\"",
            }));
}

TEST(BuildRequestTest, ArgumentsThatDoNotFitTheOperationAreRejected) {
  const std::string text = "x";
  const std::int32_t number = 1;
  const service::StornoOpenJob wrong_record;
  const StrayRecord stray;
  // The record class is left out of the parameter, so the writer has nothing to compare the
  // argument with and has to refuse it.
  const OperationInfo names_no_class{"Any", OperationStyle::Plain, {{"Value", ValueType::Record}}};
  const OperationInfo takes_notes{
      "Notes", OperationStyle::Plain, {{"Value", ValueType::Record, &kNoteClass}}};
  struct Case {
    const char* what;
    // Held by reference, so the two operations made for this test are named objects declared
    // before the table.
    const OperationInfo& op;
    std::vector<ArgRef> args;
    std::string ns;
  };
  // Each case departs from a fitting call in one respect. A null string is refused here, whereas a
  // null date-time or a null record of a wrapped call is written as nil.
  const Case cases[] = {
      {"too few", Op("QueryBalance2"), {&text}, kOpNs},
      {"too many", Op("QueryBalance2"), {&text, &text, &text}, kOpNs},
      {"integer for a string", Op("QueryBalance2"), {&text, &number}, kOpNs},
      {"no string at all", Op("QueryBalance2"), {&text, static_cast<const std::string*>(nullptr)}, kOpNs},
      {"another operation's record", Op("SendSMS2"), {static_cast<const TRemotable*>(&wrong_record)}, kOpNs},
      {"a parameter without a record class", names_no_class, {static_cast<const TRemotable*>(&stray)}, kOpNs},
      {"a record of another class", takes_notes, {static_cast<const TRemotable*>(&stray)}, kOpNs},
      {"empty operation namespace", Op("QueryBalance2"), {&text, &text}, ""},
  };
  for (const auto& c : cases) {
    // A failure of the client's own family, which every caller of a call catches.
    EXPECT_THROW(BuildRequest(c.op, c.args, c.ns), ESOAPArgumentError) << c.what;
  }
}

}  // namespace
}  // namespace trovik::soap
