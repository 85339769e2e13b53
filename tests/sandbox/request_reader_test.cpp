// The gateway's request reader: what SOAP 1.1 encoding lets a client send, and what a hostile request
// must not get past it.

#include "sandbox/request_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/contract.h"
#include "service/records.h"
#include "soap/envelope_writer.h"

namespace trovik::sandbox {
namespace {

using soap::ArgRef;

// Feeds SOAP request text to ReadRequest and checks either the values it returns or the fault it
// throws. Some requests are written by the project's own BuildRequest, to show that writer and
// reader agree; the others are handwritten bodies, most of them wrapped by Envelope, whose
// prefixes differ from the writer's. Two tables drive the parameterized tests: accepted bodies are
// wrapped by the test itself, while refused requests are stored as complete text, so that they can
// also break the envelope. Separate tests cover arrays, shared items and the limit on how far
// references may expand.
std::string Ns() { return std::string(service::ServiceNamespace()); }

// A request envelope around a Body, with the prefixes a client other than ours might choose.
std::string Envelope(const std::string& body, const std::string& header = {}) {
  // The XML declaration and its newline are 22 characters long. The ExternalEntity case cuts them
  // off with substr(22) to put a document type there, so a change to this line needs a change to
  // that number.
  return "<?xml version=\"1.0\"?>\n"
         "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\""
         " xmlns:enc=\"http://schemas.xmlsoap.org/soap/encoding/\""
         " xmlns:s=\"http://www.w3.org/2001/XMLSchema\" xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\""
         " xmlns:v1=\"http://www.w3.org/1999/XMLSchema-instance\" xmlns:m=\"" +
         Ns() + "\">" + header +
         "<env:Body env:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">" + body +
         "</env:Body></env:Envelope>";
}

// Copies the shared texts into plain strings, so that a whole array can be compared and printed in
// one expectation.
std::vector<std::string> Items(const InputValue& value) { return {value.items.begin(), value.items.end()}; }

TEST(RequestReader, ReadsWhatTheProjectsOwnClientWrites) {
  // The values hold what a writer must escape: & and < in the user, and in the password the
  // sequence ]]>, which XML forbids in plain character data.
  const std::string user = "Müller & <Söhne>";
  const std::string password = "p]]>w";
  // The arguments are pointers in parameter order, so both strings must outlive the BuildRequest
  // call.
  const std::vector<ArgRef> args = {&user, &password};
  const auto* op = service::FindOperation("QueryBalance2");
  const SoapRequest request = ReadRequest(soap::BuildRequest(*op, args, Ns()));
  // Compares pointers, not names: the reader must return the very entry that FindOperation gives.
  ASSERT_EQ(request.operation, op);
  EXPECT_EQ(request.Text("User"), user);
  EXPECT_EQ(request.Text("Password"), password);
}

TEST(RequestReader, ReadsAWrappedRecordByReferenceWithEveryValueKind) {
  service::SendSMS2 record;
  record.User = "u";
  // The empty string in the middle must keep its place; dropping it would shift 0171 to the second
  // position.
  record.Recipient = {"0170", "", "0171"};
  // An XML parser turns a literal CR LF into a single LF, so the CR survives only if it is written
  // as a character reference.
  record.SMSText = "Zeile 1\r\nZeile 2";
  // This is the lowest 32-bit integer. It is written as a subtraction because 2147483648 does not
  // fit an int, so negating it would not give an int constant.
  record.SmsTyp = -2147483647 - 1;
  record.SendDate = std::make_unique<soap::TXSDateTime>();
  record.SendDate->SetText("2004-05-06T07:08:09.5+02:00");
  const std::vector<ArgRef> args = {static_cast<const soap::TRemotable*>(&record)};
  const SoapRequest request =
      ReadRequest(soap::BuildRequest(*service::FindOperation("SendSMS2"), args, Ns()));
  EXPECT_EQ(request.Text("User"), "u");
  // Stops the test here if the field is missing, since the next line dereferences the pointer.
  ASSERT_NE(request.Find("Recipient"), nullptr);
  EXPECT_EQ(Items(*request.Find("Recipient")), (std::vector<std::string>{"0170", "", "0171"}));
  EXPECT_EQ(request.Text("SMSText"), "Zeile 1\r\nZeile 2");
  EXPECT_EQ(request.Find("SmsTyp")->integer, -2147483647 - 1);
  EXPECT_EQ(request.Text("SendDate"), "2004-05-06T07:08:09.5+02:00");
}

TEST(RequestReader, ReadsBytesAndANilDateOfAPlainOperation) {
  const std::string s = "x";
  const std::int32_t typ = 18;
  // The zero byte is not allowed in XML text, even as a character reference, so these bytes can
  // only arrive encoded. Eight bytes are not a multiple of three, so their base64 form also ends
  // in padding.
  const soap::TByteDynArray bytes = {0x00, 0xFF, '\r', '\n', 0x7F, 'a', 'b', 'c'};
  // One string fills the first five parameters. The cast gives the null pointer its date type, and
  // the value must arrive marked as nil.
  const std::vector<ArgRef> args = {
      &s, &s, &s, &s, &s, &bytes, static_cast<const soap::TXSDateTime*>(nullptr), &typ};
  const SoapRequest request = ReadRequest(soap::BuildRequest(*service::FindOperation("TROVIK"), args, Ns()));
  EXPECT_EQ(request.Find("bRecipient")->bytes, (std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
  EXPECT_TRUE(request.Find("SendDate")->nil);
  EXPECT_EQ(request.Find("SmsTyp")->integer, 18);
}

// One request that must be read. The body is only the content of the SOAP Body, and texts lists
// just the parameters to compare; others are not checked.
struct Accepted {
  std::string label;
  std::string body;
  std::string operation;
  std::vector<std::pair<std::string, std::string>> texts;
};

// Lets GoogleTest print a case by its label when it fails.
std::ostream& operator<<(std::ostream& os, const Accepted& c) { return os << c.label; }

class AcceptedRequest : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedRequest, GivesTheValues) {
  const auto& c = GetParam();
  const SoapRequest request = ReadRequest(Envelope(c.body));
  EXPECT_EQ(request.operation->name, c.operation);
  for (const auto& [name, text] : c.texts) EXPECT_EQ(request.Text(name), text) << name;
}

// The label also becomes the test name, so it must be unique and made of letters and digits. In
// RecordFieldsByReference the value takes two hops: parameters leads to #r, whose User leads to #u
// with the text "deep". In RootMarkedAmongIndependentElements the second call wins, although the
// first comes earlier, because it carries the root mark. Nil values read as empty text, even when
// the element has content such as "ignored".
INSTANTIATE_TEST_SUITE_P(
    Forms, AcceptedRequest,
    ::testing::Values(
        Accepted{"Untyped",
                 "<m:QueryBalance2><User>anna</User><Password>pw</Password></m:QueryBalance2>",
                 "QueryBalance2",
                 {{"User", "anna"}, {"Password", "pw"}}},
        Accepted{"DefaultNamespaceAndOtherOrder",
                 "<QueryBalance2 xmlns=\"" + Ns() +
                     "\"><Password xmlns=\"\">pw</Password><User xmlns=\"\">anna</User></QueryBalance2>",
                 "QueryBalance2",
                 {{"User", "anna"}, {"Password", "pw"}}},
        Accepted{"ParameterByReferenceBeforeTheCall",
                 "<multiRef id=\"a\" i:type=\"s:string\">anna</multiRef>"
                 "<m:QueryBalance2><User href=\"#a\"/><Password>pw</Password></m:QueryBalance2>",
                 "QueryBalance2",
                 {{"User", "anna"}, {"Password", "pw"}}},
        Accepted{
            "InlineRecordTypedAsPhpWritesIt",
            "<m:SendSimpleSMS2><parameters i:type=\"m:SendSimpleSMS2\"><User i:type=\"s:string\">u</User>"
            "<Password i:type=\"s:string\">p</Password><Recipient i:type=\"s:string\">0170</Recipient>"
            "<SMSText i:type=\"s:string\">Hallo &amp; tschüss</SMSText></parameters></m:SendSimpleSMS2>",
            "SendSimpleSMS2",
            {{"User", "u"}, {"Recipient", "0170"}, {"SMSText", "Hallo & tschüss"}}},
        Accepted{"RecordFieldsByReference",
                 "<m:QueryBalance><parameters href=\"#r\"/></m:QueryBalance>"
                 "<m:QueryBalance id=\"r\"><User href=\"#u\"/><Password>p</Password></m:QueryBalance>"
                 "<x id=\"u\">deep</x>",
                 "QueryBalance",
                 {{"User", "deep"}, {"Password", "p"}}},
        Accepted{"RootMarkedAmongIndependentElements",
                 "<m:QueryBalance2 id=\"x\"><User>no</User></m:QueryBalance2>"
                 "<m:QueryBalance2 enc:root=\"1\" id=\"y\"><User>yes</User></m:QueryBalance2>",
                 "QueryBalance2",
                 {{"User", "yes"}}},
        Accepted{"NilIn1999Namespace",
                 "<m:QueryBalance2><User v1:null=\"1\">ignored</User></m:QueryBalance2>",
                 "QueryBalance2",
                 {{"User", ""}}},
        Accepted{"CdataAndCharacterReferences",
                 "<m:QueryBalance2><User><![CDATA[a<b]]>&#x41;</User></m:QueryBalance2>",
                 "QueryBalance2",
                 {{"User", "a<bA"}}},
        Accepted{"NilRecord",
                 "<m:QueryBalance><parameters i:nil=\"true\"/></m:QueryBalance>",
                 "QueryBalance",
                 {{"User", ""}}}),
    [](const auto& info) { return info.param.label; });

TEST(RequestReader, ReadsArrayItemsByReferenceAndIntegersWithBlanks) {
  // The first item gets its text from an element after the call, the second is nil and becomes an
  // empty string, and " +18 " must lose its blanks and sign to give 18.
  const auto request = ReadRequest(
      Envelope("<m:SendSMS><Recipient enc:arrayType=\"s:string[2]\" i:type=\"enc:Array\"><item href=\"#n\"/>"
               "<item i:nil=\"1\"/></Recipient><SmsTyp> +18 </SmsTyp></m:SendSMS><n id=\"n\">0170</n>"));
  EXPECT_EQ(Items(*request.Find("Recipient")), (std::vector<std::string>{"0170", ""}));
  EXPECT_EQ(request.Find("SmsTyp")->integer, 18);
  // A parameter that was not sent is still found, with present false, so callers can tell it from
  // an unknown name, for which they need the null check.
  EXPECT_TRUE(request.Find("SendDate") != nullptr && !request.Find("SendDate")->present);
}

TEST(RequestReader, ItemsReferringToOneValueShareItsText) {
  const auto request = ReadRequest(
      Envelope("<m:SendSMS><Recipient enc:arrayType=\"s:string[3]\" i:type=\"enc:Array\"><item href=\"#n\"/>"
               "<item>0171</item><item href=\"#n\"/></Recipient></m:SendSMS><n id=\"n\">0170</n>"));
  // Equal text alone would not prove sharing, so items 0 and 2, which refer to the same element,
  // are also checked for common storage, with item 1 as the counterexample.
  const SharedTexts& items = request.Find("Recipient")->items;
  EXPECT_EQ(Items(*request.Find("Recipient")), (std::vector<std::string>{"0170", "0171", "0170"}));
  EXPECT_TRUE(items.Shared(0, 2));
  EXPECT_FALSE(items.Shared(0, 1));
}

// One large text and many array items that all refer to it: the request is small, what it stands for
// is not. Refused before the references are turned into values, so memory stays near the body's size.
TEST(RequestReader, RefusesReferencesThatExpandFarBeyondTheBody) {
  // The text size times the number of references is what the values would take: 204,800 bytes
  // times 40 is about 8 million, and 983,040 times 2000 is almost 2 billion. Each reference adds
  // only 17 bytes to the body.
  struct Case {
    std::size_t text_bytes;
    int references;
  };
  for (const Case c : {Case{200 * 1024, 40}, Case{960 * 1024, 2000}}) {
    std::string items;
    for (int i = 0; i < c.references; ++i) items += "<item href=\"#t\"/>";
    const std::string body =
        Envelope("<m:SendSMS><Recipient i:type=\"enc:Array\">" + items +
                 "</Recipient></m:SendSMS><t id=\"t\">" + std::string(c.text_bytes, '0') + "</t>");
    try {
      ReadRequest(body);
      // Records the failure without leaving the test, so the second case still runs.
      ADD_FAILURE() << c.references << " references to " << c.text_bytes << " bytes accepted";
    } catch (const RequestError& e) {
      EXPECT_EQ(e.FaultCode(), "SOAP-ENV:Client");
      // The message shows that the expansion limit refused the request, not the limit on the
      // body's size.
      EXPECT_NE(std::string(e.what()).find("expand to more than"), std::string::npos) << e.what();
    }
  }
}

TEST(RequestReader, AcceptsReferencesWithinTheBound) {
  // A value shared by a few accessors of a small request stays well within the allowance.
  const auto request = ReadRequest(
      Envelope("<m:QueryBalance2><User href=\"#a\"/><Password href=\"#a\"/></m:QueryBalance2><a id=\"a\">" +
               std::string(1000, 'a') + "</a>"));
  EXPECT_EQ(request.Text("User"), std::string(1000, 'a'));
  EXPECT_EQ(request.Text("Password"), std::string(1000, 'a'));
}

// Builds a chain of references that does end. Chain(2) leads from User to r0, r1 and r2, and r2
// holds the text "end".
std::string Chain(int hops) {
  std::string body = "<m:QueryBalance2><User href=\"#r0\"/></m:QueryBalance2>";
  for (int i = 0; i < hops; ++i) {
    body += "<r id=\"r" + std::to_string(i) + "\" href=\"#r" + std::to_string(i + 1) + "\"/>";
  }
  // The last element has text and no href, so a long chain is refused for its length alone, though
  // with the same message as a real circle.
  return body + "<r id=\"r" + std::to_string(hops) + "\">end</r>";
}

// One request that must be refused. The body is the whole request text, and message_part is a
// piece of the error message that tells this refusal from others with the same fault code.
struct Refused {
  std::string label;
  std::string body;
  std::string fault_code;
  std::string message_part;
};

std::ostream& operator<<(std::ostream& os, const Refused& c) { return os << c.label; }

class RefusedRequest : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedRequest, FailsWithTheFault) {
  const auto& c = GetParam();
  ReaderLimits limits;
  // A limit of 65,536 bytes lets the TooLarge case exceed it with just 70,000 characters, while
  // the other cases stay well below and fail for their own reasons.
  limits.max_bytes = 64 * 1024;
  try {
    ReadRequest(c.body, limits);
    // Reached only when nothing was thrown. An exception of another type is not caught below and
    // fails the test as well.
    FAIL() << "accepted";
  } catch (const RequestError& e) {
    EXPECT_EQ(e.FaultCode(), c.fault_code);
    EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
  }
}

// Builds well-formed nesting, so that only the depth can be at fault. Nested(40) inside Envelope
// reaches level 44: Envelope, Body, the call and User, then 40 elements.
std::string Nested(int depth) {
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) {
    open += "<d>";
    close += "</d>";
  }
  return "<m:QueryBalance2><User>" + open + close + "</User></m:QueryBalance2>";
}

// Each case should break one rule only, so that the expected message proves which check refused
// it. The integer 2147483648 is one above the 32-bit maximum. The base64 text AB*= has a proper
// length of four, so only the star is wrong. In ReferenceCycle, a leads to b and b back to a, so
// following the references would never end.
INSTANTIATE_TEST_SUITE_P(
    Hostile, RefusedRequest,
    ::testing::Values(
        Refused{"NotXml", "QueryBalance2 anna pw", "SOAP-ENV:Client", "not well-formed"},
        Refused{"Empty", "", "SOAP-ENV:Client", "not well-formed"},
        Refused{"ExternalEntity",
                "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
                    Envelope("<m:QueryBalance2><User>&x;</User></m:QueryBalance2>").substr(22),
                "SOAP-ENV:Client", "document type"},
        Refused{"Soap12Envelope",
                "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body/></e:Envelope>",
                "SOAP-ENV:VersionMismatch", "SOAP 1.1"},
        Refused{"NotAnEnvelope", "<html><body/></html>", "SOAP-ENV:Client", "not a SOAP Envelope"},
        Refused{"NoBody",
                "<env:Envelope "
                "xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Header/></env:Envelope>",
                "SOAP-ENV:Client", "no Body"},
        Refused{"EmptyBody", Envelope(""), "SOAP-ENV:Client", "no operation element"},
        Refused{"UnknownOperation", Envelope("<m:DropAllTables/>"), "SOAP-ENV:Client", "unknown operation"},
        Refused{"OperationInAnotherNamespace", Envelope("<QueryBalance2 xmlns=\"urn:other\"/>"),
                "SOAP-ENV:Client", "expected in namespace"},
        Refused{
            "MustUnderstandHeader",
            Envelope("<m:QueryBalance2/>",
                     "<env:Header><t:Tx xmlns:t=\"urn:t\" env:mustUnderstand=\"1\">5</t:Tx></env:Header>"),
            "SOAP-ENV:MustUnderstand", "Tx"},
        Refused{"ReferenceCycle",
                Envelope("<m:QueryBalance2><User href=\"#a\"/></m:QueryBalance2><a id=\"a\" href=\"#b\"/>"
                         "<b id=\"b\" href=\"#a\"/>"),
                "SOAP-ENV:Client", "circle"},
        Refused{"LongReferenceChain", Envelope(Chain(40)), "SOAP-ENV:Client", "circle"},
        Refused{"DanglingReference", Envelope("<m:QueryBalance2><User href=\"#nowhere\"/></m:QueryBalance2>"),
                "SOAP-ENV:Client", "names no element"},
        Refused{"ReferenceOutOfTheMessage",
                Envelope("<m:QueryBalance2><User href=\"http://127.0.0.1:1/x\"/></m:QueryBalance2>"),
                "SOAP-ENV:Client", "does not point into the message"},
        Refused{"DuplicateId", Envelope("<m:QueryBalance2/><a id=\"1\"/><b id=\"1\"/>"), "SOAP-ENV:Client",
                "occurs twice"},
        Refused{"IntegerOutOfRange",
                Envelope("<m:StornoOpenJob><parameters><JobId>2147483648</JobId>"
                         "</parameters></m:StornoOpenJob>"),
                "SOAP-ENV:Client", "JobId is not a 32-bit integer"},
        Refused{"BadBase64", Envelope("<m:TROVIK><bRecipient>AB*=</bRecipient></m:TROVIK>"),
                "SOAP-ENV:Client", "bRecipient is not base64"},
        Refused{"TooDeep", Envelope(Nested(40)), "SOAP-ENV:Client", "nested too deeply"},
        Refused{"TooLarge",
                Envelope("<m:QueryBalance2><User>" + std::string(70000, 'a') + "</User></m:QueryBalance2>"),
                "SOAP-ENV:Client", "larger than"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace trovik::sandbox
