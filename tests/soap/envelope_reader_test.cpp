/*
 * Feeds hand-written SOAP answers to the response decoder and checks the string, record or failure
 * that comes out. Most tests are tables run by RunTable, which looks the operation up, decodes
 * each body through both DecodeResponse and DecodeResponseTree, and compares the two outcomes with
 * each other and with the expected one. Decode makes that comparison possible by flattening return
 * values and exceptions alike into an Outcome. Tests that need more than a message, such as the
 * fault fields or the class of a record, call DecodeResponse directly.
 */
#include "soap/envelope_reader.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "service/contract.h"
#include "service/records.h"
#include "soap/errors.h"
#include "soap/xml_parse.h"

namespace trovik::soap {
namespace {

using namespace std::string_literals;

// Declares the soap, xsi and xsd prefixes for every body built on it, so table rows can write
// soap:Fault or xsi:nil without declaring them. There is no default namespace, so an unprefixed
// element such as Body belongs to no namespace at all.
constexpr const char* kEnvOpen =
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">";
constexpr const char* kEnvClose = "</soap:Envelope>";

// A response whose Envelope holds exactly the given nodes.
std::string Envelope(std::string_view inner) { return kEnvOpen + std::string(inner) + kEnvClose; }
// A response whose Body holds exactly the given nodes.
std::string Body(std::string_view inner) {
  return Envelope("<soap:Body>" + std::string(inner) + "</soap:Body>");
}

// Streams the name into the failure text, so a misspelt operation can be told from a wrong
// decoding result.
const OperationInfo& Op(std::string_view name) {
  const OperationInfo* op = service::FindOperation(name);
  EXPECT_NE(op, nullptr) << name;
  return *op;
}

// Result covers both a plain string and a record that was created, even one whose field is empty.
// NoRecord stands for a null record pointer, so the tables can tell "empty record" from "no
// record" although both carry an empty text.
enum class Kind { Result, NoRecord, Remotable, DomConvert, DomParse, XmlDoc, Other };

// The switch has no default label, so a compiler that warns about unhandled enumerators points
// here when a Kind is added.
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Result:
      return "result";
    case Kind::NoRecord:
      return "no record";
    case Kind::Remotable:
      return "ERemotableException";
    case Kind::DomConvert:
      return "ESOAPDomConvertError";
    case Kind::DomParse:
      return "EDOMParseError";
    case Kind::XmlDoc:
      return "EXMLDocError";
    case Kind::Other:
      return "other failure";
  }
  return "";
}

struct Outcome {
  Kind kind;
  // The result string, the record's one field, or the failure's message.
  std::string text;
};

// GoogleTest finds this operator by argument-dependent lookup and prints both sides of a failed
// comparison with it, for example "no record []" instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << KindName(o.kind) << " [" << o.text << "]";
}
// Kind and text must both agree, so the right message thrown as the wrong exception class still
// fails a row.
bool operator==(const Outcome& a, const Outcome& b) { return a.kind == b.kind && a.text == b.text; }

using Decoder = CallResult (*)(std::string_view, const OperationInfo&);

// Turns every way a decoder can end into a value that can be compared. The handlers are tried in
// order, so std::exception has to stay last; placed earlier it would swallow any specific class
// derived from it and report Other.
Outcome Decode(std::string_view body, const OperationInfo& op, Decoder decoder = DecodeResponse) {
  try {
    CallResult result = decoder(body, op);
    // A result that holds no string must hold a record pointer. If it held neither, std::get would
    // throw std::bad_variant_access, which ends up as Kind::Other below.
    if (auto* text = std::get_if<std::string>(&result)) return {Kind::Result, *text};
    auto& record = std::get<std::unique_ptr<TRemotable>>(result);
    if (!record) return {Kind::NoRecord, ""};
    auto fields = record->Fields();
    // Only one field is read, so a record class used in these tables must have exactly one. A
    // second field would go unchecked if this count were not tested.
    EXPECT_EQ(fields.size(), 1u);
    // The text is copied out through the field's pointer while result still owns the record.
    return {Kind::Result, *std::get<std::string*>(fields.at(0).ref)};
  } catch (const ERemotableException& e) {
    return {Kind::Remotable, e.Message()};
  } catch (const ESOAPDomConvertError& e) {
    return {Kind::DomConvert, e.Message()};
  } catch (const EDOMParseError& e) {
    return {Kind::DomParse, e.Message()};
  } catch (const EXMLDocError& e) {
    return {Kind::XmlDoc, e.Message()};
  } catch (const std::exception& e) {
    return {Kind::Other, e.what()};
  }
}

struct Case {
  const char* name;
  // A std::string rather than a C string, because some rows contain NUL bytes that must reach the
  // decoder.
  std::string body;
  Outcome expected;
};

// Rows are independent: the checks are all EXPECT, so one failing row does not hide the later
// ones, and the trace adds the row's name to each failure.
void RunTable(std::string_view operation, const std::vector<Case>& cases) {
  const OperationInfo& op = Op(operation);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = Decode(c.body, op);
    // Whichever way an answer is read, it reads as the whole tree of the document does.
    EXPECT_EQ(got, Decode(c.body, op, DecodeResponseTree));
    // For these rows the expected text is ignored, which is why the tables leave it empty. The
    // comparison of the two decoders above still covers the full message, so both have to word a
    // parse error identically.
    if (c.expected.kind == Kind::DomParse) {
      // The parser's wording is its own; the frame is checked in the parser's tests.
      EXPECT_EQ(got.kind, Kind::DomParse) << got;
      EXPECT_NE(got.text.find("\r\nLinie: "), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

// Shared by several frame errors: an Envelope with no children, a repeated Header and a repeated
// Body all give this same text.
const std::string kInvalid = "Ungültige SOAP-Antwort";

// The rows fix how the result element is picked. A lone child element is taken whatever its name;
// among several, the first called "result" or "return" in any case wins, so a, RESULT, Return
// gives "1". Simple text comes back with its references resolved, but content with CDATA or child
// elements comes back as markup, with attributes requoted in double quotes.
TEST(DecodeResponse, PlainResult) {
  // The href rows fix the lookup: a "#id" is sought in the response element, then the Body, then
  // the Envelope, so "inner" beats "outer". An href with no match, no "#" or no value leaves the
  // element's own text. Only one hop is taken: return points to a, whose own href to b is ignored,
  // giving "A".
  RunTable(
      "QueryBalance2",
      {
          {"single child, any name and namespace",
           Body("<m:QueryBalance2Response xmlns:m='urn:x'><m:QueryBalance2Result>123</m:QueryBalance2Result>"
                "</m:QueryBalance2Response>"),
           {Kind::Result, "123"}},
          {"default namespace, white space between elements",
           Body("\n  <QueryBalance2Response xmlns='urn:y'>\n    <QueryBalance2Result xsi:type='xsd:int'>"
                "123</QueryBalance2Result>\n  </QueryBalance2Response>\n"),
           {Kind::Result, "123"}},
          {"second of two children named return",
           Body("<r><Info>i</Info><return>ret</return></r>"),
           {Kind::Result, "ret"}},
          {"first Result or Return, any case",
           Body("<r><a/><RESULT>1</RESULT><Return>2</Return></r>"),
           {Kind::Result, "1"}},
          {"non-element children do not count",
           Body("<r>text<!--c--><x>only</x></r>"),
           {Kind::Result, "only"}},
          {"blanks kept", Body("<r><x>  a b  </x></r>"), {Kind::Result, "  a b  "}},
          {"white space only is dropped", Body("<r><x>   </x></r>"), {Kind::Result, ""}},
          {"references resolved",
           Body("<r><x>&lt;&amp;&#228;&#x20AC;</x></r>"),
           {Kind::Result, "<&\xC3\xA4\xE2\x82\xAC"}},
          {"CDATA gives its markup",
           Body("<r><x><![CDATA[a<b]]></x></r>"),
           {Kind::Result, "<![CDATA[a<b]]>"}},
          {"child elements give their markup",
           Body("<r><x>t<b c='1'>&lt;</b><e/></x></r>"),
           {Kind::Result, "t<b c=\"1\">&lt;</b><e/>"}},
          {"empty", Body("<r><x/></r>"), {Kind::Result, ""}},
          {"empty and nil", Body("<r><x xsi:nil='true'/></r>"), {Kind::Result, ""}},
          {"href into the Body", Body("<r><return href='#1'/></r><m id='1'>42</m>"), {Kind::Result, "42"}},
          {"href into the response element first",
           Body("<r><return href='#1'/><m id='1'>inner</m></r><m id='1'>outer</m>"),
           {Kind::Result, "inner"}},
          {"href into the Envelope",
           Envelope("<soap:Body><r><x href='#e'>own</x></r></soap:Body><m id='e'>env</m>"),
           {Kind::Result, "env"}},
          {"href that matches nothing",
           Body("<r><x href='#9'>own</x></r><m id='1'>42</m>"),
           {Kind::Result, "own"}},
          {"href without #", Body("<r><x href='1'>own</x></r><m id='1'>42</m>"), {Kind::Result, "own"}},
          {"empty href", Body("<r><x href=''>own</x></r><m id=''>42</m>"), {Kind::Result, "own"}},
          {"href to itself",
           Body("<r><return href='#s' id='s'>self</return><o/></r>"),
           {Kind::Result, "self"}},
          {"href ring is followed one hop",
           Body("<r><return href='#a'/></r><m id='a' href='#b'>A</m><m id='b' href='#a'>B</m>"),
           {Kind::Result, "A"}},
          {"internal entity stays a reference",
           "<!DOCTYPE e [<!ENTITY big 'bigger'>]>" + Body("<r><x>&big;</x></r>"),
           {Kind::Result, "&big;"}},
      });
}

// A missing Body, or a Body without elements, is an empty result for a plain operation and not a
// failure. A comment is enough to make the Envelope count as filled, whereas white space alone is
// rejected in FrameFailures.
TEST(DecodeResponse, FrameWithoutResult) {
  // Body and Fault are matched by exact case but in any namespace. A soap:body is therefore
  // skipped as an unknown element, and a lower-case fault is an ordinary response element whose
  // only child supplies the result "no".
  RunTable("QueryBalance2",
           {
               {"empty Body", Body(""), {Kind::Result, ""}},
               {"Body holding only text", Body("just text"), {Kind::Result, ""}},
               {"Header and no Body", Envelope("<soap:Header><h/></soap:Header>"), {Kind::Result, ""}},
               {"only a comment", Envelope("<!-- nothing -->"), {Kind::Result, ""}},
               {"unknown elements skipped, Body in any namespace",
                Envelope("<x:Extra xmlns:x='urn:x'/><Body><r><x>1</x></r></Body>"),
                {Kind::Result, "1"}},
               {"Header after the Body",
                Envelope("<soap:Body><r><x>1</x></r></soap:Body><soap:Header/>"),
                {Kind::Result, "1"}},
               {"Body names compared exactly", Envelope("<soap:body><r/></soap:body>"), {Kind::Result, ""}},
               {"Fault compared exactly",
                Body("<fault><faultstring>no</faultstring></fault>"),
                {Kind::Result, "no"}},
           });
}

// DomParse rows are rejected by the parser, DomConvert rows are well-formed XML of the wrong
// shape. The truncated row cuts 12 of the 16 characters of the closing Envelope tag, leaving
// "</so" at the end.
TEST(DecodeResponse, FrameFailures) {
  // The NUL rows need the s suffix, since a plain literal would end at the NUL. The text after the
  // Envelope would then vanish and the row would decode to "1". The root must match in namespace
  // and case, and the message joins the two with a colon, so a root without a namespace reads
  // ":Envelope". An element called exactly "return" or "result" is required among several
  // children; QueryBalance2Result does not qualify.
  RunTable(
      "QueryBalance2",
      {
          {"empty response", "", {Kind::DomParse, ""}},
          {"not XML", "HTTP error page", {Kind::DomParse, ""}},
          {"truncated",
           Body("<r><x>1</x></r>").substr(0, Body("<r><x>1</x></r>").size() - 12),
           {Kind::DomParse, ""}},
          {"undeclared prefix", Body("<p:r><x>1</x></p:r>"), {Kind::DomParse, ""}},
          {"NUL inside", Body("<r><x>1\0</x></r>"s), {Kind::DomParse, ""}},
          {"NUL after the Envelope", Body("<r><x>1</x></r>") + "\0<more/>"s, {Kind::DomParse, ""}},
          {"SOAP 1.2 envelope",
           "<e:Envelope xmlns:e='http://www.w3.org/2003/05/soap-envelope'><e:Body/></e:Envelope>",
           {Kind::DomConvert,
            "Dokumentelement http://schemas.xmlsoap.org/soap/envelope/:Envelope erwartet, "
            "http://www.w3.org/2003/05/soap-envelope:Envelope gefunden"}},
          {"no namespace",
           "<Envelope><Body/></Envelope>",
           {Kind::DomConvert,
            "Dokumentelement http://schemas.xmlsoap.org/soap/envelope/:Envelope erwartet, "
            ":Envelope gefunden"}},
          {"other case",
           "<s:envelope xmlns:s='http://schemas.xmlsoap.org/soap/envelope/'/>",
           {Kind::DomConvert,
            "Dokumentelement http://schemas.xmlsoap.org/soap/envelope/:Envelope erwartet, "
            "http://schemas.xmlsoap.org/soap/envelope/:envelope gefunden"}},
          {"Envelope without children", Envelope(""), {Kind::DomConvert, kInvalid}},
          {"Envelope with white space only", Envelope(" \r\n "), {Kind::DomConvert, kInvalid}},
          {"two Headers", Envelope("<soap:Header/><soap:Header/><soap:Body/>"), {Kind::DomConvert, kInvalid}},
          {"two Bodies",
           Envelope("<soap:Body><r><x>1</x></r></soap:Body><Body/>"),
           {Kind::DomConvert, kInvalid}},
          {"no return element among two",
           Body("<m:R xmlns:m='urn:m'><QueryBalance2Result>1</QueryBalance2Result><Info/></m:R>"),
           {Kind::DomConvert,
            "SOAP-Antwortpaket: Ergebniselement erwartet, \"<m:R xmlns:m=\"urn:m\"><QueryBalance2Result>1"
            "</QueryBalance2Result><Info/></m:R>\" gefunden"}},
          {"response element without element child",
           Body("<R>text</R>"),
           {Kind::DomConvert, "SOAP-Antwortpaket: Ergebniselement erwartet, \"<R>text</R>\" gefunden"}},
      });
}

// An entry is refused only if its unprefixed mustUnderstand attribute is "1" or "true" in any
// case. The value is not trimmed, so " 1" does not count, and the attribute name is
// case-sensitive. A refusal outranks a result already read from the Body, whichever of the two
// comes first.
TEST(DecodeResponse, HeaderEntries) {
  // The message carries the entry's local name, so h:Session and Session give the same text.
  const std::string failure = "SOAP-Header Session mit Attribut 'mustUnderstand' true wurde nicht behandelt";
  const std::string result = "<soap:Body><r><x>ok</x></r></soap:Body>";
  RunTable(
      "QueryBalance2",
      {
          {"mustUnderstand 1",
           Envelope("<soap:Header><h:Session xmlns:h='urn:h' mustUnderstand='1'/>"
                    "</soap:Header>" +
                    result),
           {Kind::Remotable, failure}},
          {"mustUnderstand TRUE",
           Envelope("<soap:Header><Session mustUnderstand='TRUE'/></soap:Header>" + result),
           {Kind::Remotable, failure}},
          {"Header after the Body is still handled",
           Envelope(result + "<soap:Header><Session mustUnderstand='true'/></soap:Header>"),
           {Kind::Remotable, failure}},
          {"prefixed mustUnderstand is not this attribute",
           Envelope("<soap:Header><Session soap:mustUnderstand='1'/></soap:Header>" + result),
           {Kind::Result, "ok"}},
          {"other values",
           Envelope("<soap:Header><a mustUnderstand='0'/><b mustUnderstand='false'/><c mustUnderstand=' 1'/>"
                    "<d mustunderstand='1'/></soap:Header>" +
                    result),
           {Kind::Result, "ok"}},
      });

  // The table compares only the message, so the remaining fault fields are checked here. The
  // Envelope has no Body, which shows that the Header alone is enough to raise the failure.
  try {
    DecodeResponse(Envelope("<soap:Header><Session mustUnderstand='1'/></soap:Header>"), Op("QueryBalance2"));
    ADD_FAILURE() << "no failure";
  } catch (const ERemotableException& e) {
    EXPECT_EQ(e.FaultCode(), "MustUnderstand");
    EXPECT_EQ(e.FaultActor(), "");
    EXPECT_EQ(e.FaultDetail(), "");
  }
}

// Children of Fault are matched by name in any case and any namespace, and the last of each name
// counts; earlier ones are not even validated. Unlike a plain result, CDATA is given here as bare
// text, "a<b". A Fault below another element is not a fault but an ordinary result.
TEST(DecodeResponse, FaultMessages) {
  // The code, string and actor elements must each hold a single text node. A comment, child
  // element or unexpanded entity reference replaces the remote fault with an EXMLDocError, even
  // when the bad element is not the message itself. The detail element is exempt.
  RunTable(
      "QueryBalance2",
      {
          {"faultstring",
           Body("<soap:Fault><faultcode>soap:Server</faultcode><faultstring>Server was unable "
                "to process request.</faultstring></soap:Fault>"),
           {Kind::Remotable, "Server was unable to process request."}},
          {"no faultstring",
           Body("<soap:Fault><faultcode>soap:Client</faultcode></soap:Fault>"),
           {Kind::Remotable, ""}},
          {"last one counts, names in any case, any namespace",
           Body("<Fault><faultstring>first</faultstring><x:FaultString xmlns:x='urn:x'>last</x:FaultString>"
                "</Fault>"),
           {Kind::Remotable, "last"}},
          {"CDATA text",
           Body("<Fault><faultstring><![CDATA[a<b]]></faultstring></Fault>"),
           {Kind::Remotable, "a<b"}},
          {"Fault in a wrapping element is a result", Body("<r><soap:Fault/></r>"), {Kind::Result, ""}},
          {"faultstring with an element",
           Body("<Fault><faultstring>a<b/></faultstring></Fault>"),
           {Kind::XmlDoc, "Element enthält keinen einzelnen Textknoten"}},
          {"faultcode with a comment",
           Body("<Fault><faultcode>a<!--c--></faultcode></Fault>"),
           {Kind::XmlDoc, "Element enthält keinen einzelnen Textknoten"}},
          {"faultactor with a reference",
           "<!DOCTYPE e [<!ENTITY a 'x'>]>" + Body("<Fault><faultactor>&a;</faultactor></Fault>"),
           {Kind::XmlDoc, "Element enthält keinen einzelnen Textknoten"}},
          {"an earlier bad faultstring does not count",
           Body("<Fault><faultstring><b/></faultstring><faultstring>ok</faultstring></Fault>"),
           {Kind::Remotable, "ok"}},
          {"detail may hold anything",
           Body("<Fault><faultstring>f</faultstring><detail><a/>t<!--c--></detail></Fault>"),
           {Kind::Remotable, "f"}},
      });
}

// Checks that each part of a fault lands in its own accessor. The code keeps its surrounding
// blanks.
TEST(DecodeResponse, FaultFields) {
  try {
    DecodeResponse(Body("<soap:Fault><faultcode> soap:Server </faultcode><faultstring>boom</faultstring>"
                        "<faultactor>http://actor/</faultactor><detail><e:Info xmlns:e='urn:e' n='1'>x &amp; "
                        "\xC3\xA4</e:Info></detail></soap:Fault>"),
                   Op("SendSMS2"));
    ADD_FAILURE() << "no failure";
  } catch (const ERemotableException& e) {
    EXPECT_EQ(e.Message(), "boom");
    EXPECT_EQ(e.FaultCode(), " soap:Server ");
    EXPECT_EQ(e.FaultActor(), "http://actor/");
    // The detail is the serialized element including its own tag: attributes use double quotes,
    // the ampersand is escaped again and the non-ASCII character stays as UTF-8 bytes.
    EXPECT_EQ(e.FaultDetail(),
              "<detail><e:Info xmlns:e=\"urn:e\" n=\"1\">x &amp; \xC3\xA4</e:Info></detail>");
  }
}

// A wrapped operation reads its record from the children of the return element, matching field
// names exactly. In the first row the lone SendSMS2Result is itself taken as the return element;
// it has no child of that name, so the record exists but its field stays empty.
TEST(DecodeResponse, ResponseRecord) {
  // No record results when the return element is missing, has no children, or carries nil or NULL
  // in the xsi namespace with "1" or "true" in any case; the flag also counts on the element an
  // href leads to. An unmatched href still yields an empty record. The whole Envelope is read
  // before anything is returned, so a second Body discards a record already built.
  RunTable(
      "SendSMS2",
      {
          {"result directly in the response element",
           Body("<SendSMS2Response><SendSMS2Result>OK</SendSMS2Result></SendSMS2Response>"),
           {Kind::Result, ""}},
          {"result inside the return element",
           Body("<SendSMS2Response><return><SendSMS2Result>OK</SendSMS2Result></return></SendSMS2Response>"),
           {Kind::Result, "OK"}},
          {"return element by href",
           Body("<NS1:SendSMS2Response xmlns:NS1='urn:s'><return href='#1'/></NS1:SendSMS2Response>"
                "<NS2:SendSMS2Response xmlns:NS2='urn:t' id='1'><SendSMS2Result xsi:type='xsd:string'>queued"
                "</SendSMS2Result></NS2:SendSMS2Response>"),
           {Kind::Result, "queued"}},
          {"field by href",
           Body("<r><return><SendSMS2Result href='#f'/></return></r><v id='f'>42</v>"),
           {Kind::Result, "42"}},
          {"field name in other case is not taken",
           Body("<r><return><sendsms2result>OK</sendsms2result></return></r>"),
           {Kind::Result, ""}},
          {"first matching child, any namespace",
           Body("<r><return><x:SendSMS2Result xmlns:x='urn:x'>1</x:SendSMS2Result><SendSMS2Result>2"
                "</SendSMS2Result></return></r>"),
           {Kind::Result, "1"}},
          {"field holding markup",
           Body("<r><return><SendSMS2Result><![CDATA[<a>]]></SendSMS2Result></return></r>"),
           {Kind::Result, "<![CDATA[<a>]]>"}},
          {"href that matches nothing gives an empty record",
           Body("<r><return href='#none'/></r>"),
           {Kind::Result, ""}},
          {"nil false",
           Body("<r><return xsi:nil='false'><SendSMS2Result>v</SendSMS2Result></return></r>"),
           {Kind::Result, "v"}},
          {"nil of another namespace",
           Body("<r><return xmlns:o='urn:o' o:nil='true'><SendSMS2Result>v</SendSMS2Result></return></r>"),
           {Kind::Result, "v"}},
          {"return element without children", Body("<r><return/></r>"), {Kind::NoRecord, ""}},
          {"response element without element child",
           Body("<SendSMS2Response>text</SendSMS2Response>"),
           {Kind::NoRecord, ""}},
          {"no return element", Body("<r><a>1</a><b>2</b></r>"), {Kind::NoRecord, ""}},
          {"nil true",
           Body("<r><return xsi:nil='true'><SendSMS2Result>v</SendSMS2Result></return></r>"),
           {Kind::NoRecord, ""}},
          {"NULL 1",
           Body("<r><return xsi:NULL='1'><SendSMS2Result>v</SendSMS2Result></return></r>"),
           {Kind::NoRecord, ""}},
          {"referred element nil",
           Body("<r><return href='#1'/></r><v id='1' xsi:nil='TRUE'><SendSMS2Result>v</SendSMS2Result></v>"),
           {Kind::NoRecord, ""}},
          {"empty Body", Body(""), {Kind::NoRecord, ""}},
          {"Envelope without Body", Envelope("<soap:Header/>"), {Kind::NoRecord, ""}},
          {"a fault still fails",
           Body("<soap:Fault><faultstring>no</faultstring></soap:Fault>"),
           {Kind::Remotable, "no"}},
          {"a later failure wins over the record",
           Envelope("<soap:Body><r><return><SendSMS2Result>v</SendSMS2Result></return></r></soap:Body>"
                    "<soap:Body/>"),
           {Kind::DomConvert, kInvalid}},
      });
}

// Decode sees only the generic field list, so this test checks the concrete class behind the
// pointer. The unknown Extra element must be ignored without disturbing the known field.
TEST(DecodeResponse, ResponseRecordClass) {
  CallResult result = DecodeResponse(
      Body("<r><return><SendSMS2Result>OK</SendSMS2Result><Extra>x</Extra></return></r>"), Op("SendSMS2"));
  // A reference into result, which keeps ownership; the response pointer below is valid only as
  // long as result lives.
  auto& record = std::get<std::unique_ptr<TRemotable>>(result);
  auto* response = dynamic_cast<service::SendSMS2Response*>(record.get());
  // Has to be ASSERT, since the next line dereferences the pointer and dynamic_cast gives null for
  // any other class.
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->SendSMS2Result, "OK");
}

// A wrapped operation that names no response record class is the contract's fault; the answer that
// meets it still fails within the client's family, naming the operation.
TEST(DecodeResponse, WrappedOperationWithoutRecordClassFailsInTheFamily) {
  // Filled by hand because Op only serves operations that FindOperation knows. Only name and style
  // are set, so no record class is attached.
  OperationInfo operation;
  operation.name = "Unregistered";
  operation.style = OperationStyle::Wrapped;
  try {
    DecodeResponse(Body("<r><return><x>1</x></return></r>"), operation);
    ADD_FAILURE() << "no failure";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "No response record class is registered for the operation Unregistered");
  }
}

// Each input either tries to pull in outside data or exceeds a size or nesting bound. Both
// decoders must answer with a parse error or leave the reference unexpanded.
TEST(DecodeResponse, HostileAnswers) {
  // The process id keeps test runs that share the temporary directory apart. The stream is a
  // temporary, so the file is flushed and closed before any decoding starts.
  auto secret_path =
      std::filesystem::temp_directory_path() / ("envelope_reader_test_" + std::to_string(getpid()));
  { std::ofstream(secret_path) << "SECRET-CONTENT"; }
  std::string laughs = "<!DOCTYPE soap:Envelope [<!ENTITY l0 'lol'>";
  // Each entity is ten references to the one before: l1 is ten times "lol", l2 a hundred times.
  // Full expansion of l9 would give 10^9 copies, about 3 GB, from a prologue of well under a
  // kilobyte.
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " '";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "'>";
  }
  laughs += "]>";
  std::string deep;
  // The tags are never closed, so the input is malformed in any case; the row shows that decoding
  // ends in a reported error at this depth.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  std::string many_attributes;
  // The loop bound is inclusive, giving one attribute more than the limit. The prefix and
  // reference loops below overshoot in the same way, so raising a limit needs no change here.
  for (std::size_t i = 0; i <= kMaxAttributesPerElement; ++i)
    many_attributes += " a" + std::to_string(i) + "='1'";
  std::string many_prefixes;
  for (std::size_t i = 0; i <= kMaxNamespacesInScope; ++i)
    many_prefixes += " xmlns:p" + std::to_string(i) + "='urn:p'";
  // The entity expands to a single character, so it is the number of references and not the
  // expanded size that goes over the limit.
  std::string references;
  for (std::size_t i = 0; i <= kMaxEntityReferences; ++i) references += "&e;";
  const std::string many_references =
      "<!DOCTYPE soap:Envelope [<!ENTITY e 'x'>]>" + Body("<r><x>" + references + "</x></r>");

  // The external entity must come back as the literal "&x;"; had the file been read, its content
  // would appear in the result instead.
  RunTable("QueryBalance2",
           {
               {"external entity",
                "<!DOCTYPE soap:Envelope [<!ENTITY x SYSTEM 'file://" + secret_path.string() + "'>]>" +
                    Body("<r><x>&x;</x></r>"),
                {Kind::Result, "&x;"}},
               {"billion laughs in the result", laughs + Body("<r><x>&l9;</x></r>"), {Kind::DomParse, ""}},
               {"billion laughs in an href", laughs + Body("<r><x href='&l9;'/></r>"), {Kind::DomParse, ""}},
               {"deep nesting", Body("<r><x>" + deep + "</x></r>"), {Kind::DomParse, ""}},
               {"invalid UTF-8", Body("<r><x>\xFF\xFE</x></r>"), {Kind::DomParse, ""}},
               {"too many attributes on the result",
                Body("<r><x" + many_attributes + ">1</x></r>"),
                {Kind::DomParse, ""}},
               {"too many namespaces in scope",
                Body("<r" + many_prefixes + "><x>1</x></r>"),
                {Kind::DomParse, ""}},
               {"too many entity references", many_references, {Kind::DomParse, ""}},
           });
  // Must follow RunTable, because the file has to exist while both decoders run; otherwise the
  // external entity row would pass without proving anything.
  std::filesystem::remove(secret_path);
}

}  // namespace
}  // namespace trovik::soap
