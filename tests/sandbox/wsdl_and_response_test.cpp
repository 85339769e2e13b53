// The gateway's WSDL document and answers, read by the project's own client code: the WSDL lookups
// find every operation's endpoint, action and namespace, and the decoder gets every result back in each
// form the gateway answers in.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "sandbox/response_writer.h"
#include "sandbox/wsdl_document.h"
#include "service/contract.h"
#include "soap/envelope_reader.h"
#include "soap/errors.h"
#include "soap/wsdl.h"
#include "soap/xml_document.h"

namespace trovik::sandbox {
namespace {

// Nothing listens on this address: it is the text GenerateWsdl writes into the document as the
// service location. The lookup test below expects it back character for character.
constexpr std::string_view kEndpoint = "http://127.0.0.1:4711/send.asmx";

TEST(SandboxWsdl, NamesEndpointActionAndNamespaceOfEveryOperation) {
  const std::string wsdl = GenerateWsdl(kEndpoint);
  // The lambda takes the place of the HTTP fetch, hands over the generated text and counts its
  // calls. WsdlDocument must keep what it fetched.
  int fetches = 0;
  soap::WsdlDocument document("http://127.0.0.1:4711/send.asmx?WSDL", [&](const std::string&) {
    ++fetches;
    return wsdl;
  });
  EXPECT_EQ(document.Endpoint(service::kServiceName, service::kPortName), std::string(kEndpoint));
  for (const auto& op : service::Operations()) {
    EXPECT_EQ(document.SoapAction(service::kServiceName, service::kPortName, op.name),
              service::ActionURI(op.name))
        << op.name;
    EXPECT_EQ(document.OperationNamespace(service::kServiceName, service::kPortName, op.name),
              service::ServiceNamespace())
        << op.name;
  }
  // With 27 operations the test makes 1 + 2 * 27 = 55 lookups, and together they may cost one
  // fetch.
  EXPECT_EQ(fetches, 1);
}

// The document is parsed first, so it must be well-formed, and the searches then run on the markup
// the parser gives back. They compare plain text, so attribute order and quoting count as well as
// content.
TEST(SandboxWsdl, DescribesEveryRecordFieldAndEveryMessagePart) {
  const auto doc = soap::XmlDocument::Parse(GenerateWsdl(kEndpoint));
  const std::string text = doc.Root().Markup();
  for (const auto& cls : service::RecordClasses()) {
    EXPECT_NE(text.find("<s:complexType name=\"" + std::string(cls.name) + "\">"), std::string::npos)
        << cls.name;
  }
  for (const auto& op : service::Operations()) {
    EXPECT_NE(text.find("<wsdl:message name=\"" + std::string(op.name) + "SoapIn\">"), std::string::npos);
    EXPECT_NE(text.find("<wsdl:message name=\"" + std::string(op.name) + "SoapOut\">"), std::string::npos);
  }
  // Record fields but the credentials may be left out, dates also sent as nil.
  EXPECT_NE(text.find("<s:element name=\"User\" type=\"s:string\"/>"), std::string::npos);
  // The search text stops at the attribute name, so a minOccurs of whatever value on Password
  // fails the test.
  EXPECT_EQ(text.find("<s:element name=\"Password\" type=\"s:string\" minOccurs"), std::string::npos);
  EXPECT_NE(text.find("<s:element name=\"Trennzeichen\" type=\"s:string\" minOccurs=\"0\"/>"),
            std::string::npos);
  EXPECT_NE(text.find("<s:element name=\"SendDate\" type=\"s:dateTime\" minOccurs=\"0\" nillable=\"true\"/>"),
            std::string::npos);
  // Parameter parts name their schema types.
  EXPECT_NE(text.find("<wsdl:part name=\"SmsTyp\" type=\"s:int\"/>"), std::string::npos);
  EXPECT_NE(text.find("<wsdl:part name=\"bRecipient\" type=\"s:base64Binary\"/>"), std::string::npos);
  // An array needs a type of the document's own, hence the tns prefix where simple values use the
  // schema's s prefix.
  EXPECT_NE(text.find("<wsdl:part name=\"Recipient\" type=\"tns:ArrayOfString\"/>"), std::string::npos);
  EXPECT_NE(text.find("<wsdl:part name=\"parameters\" type=\"tns:StornoOpenJobResponse\"/>"),
            std::string::npos);
}

struct Form {
  std::string label;
  ResponseOptions options;
};

// Found by googletest through the namespace of Form; without it a failing case would print the
// parameter as raw bytes.
std::ostream& operator<<(std::ostream& os, const Form& f) { return os << f.label; }

class ResponseForms : public ::testing::TestWithParam<Form> {};

// Markup characters, a line break, letters beyond ASCII and one beyond ISO-8859-1.
constexpr std::string_view kResult = "OK <1001> & \"mehr\"\r\nGrüße €";

// The line break is the delicate part: XML parsers turn a literal CR LF into LF, so the CR comes
// back only if it was sent as a character reference. The euro sign needs the same in the Latin1
// forms, whose charset has no code for it.
TEST_P(ResponseForms, PlainResultReadsBackUnchanged) {
  const auto* op = service::FindOperation("QueryBalance2");
  const auto result = soap::DecodeResponse(WriteResponse(*op, kResult, GetParam().options), *op);
  EXPECT_EQ(std::get<std::string>(result), kResult);
}

TEST_P(ResponseForms, WrappedResultReadsBackIntoItsRecord) {
  const auto* op = service::FindOperation("SendSMS2");
  const auto result = soap::DecodeResponse(WriteResponse(*op, kResult, GetParam().options), *op);
  // This refers into result, which owns the record and must outlive it. std::get throws if the
  // decoder returned a plain string instead, which fails the test.
  const auto& record = std::get<std::unique_ptr<soap::TRemotable>>(result);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->ClassName(), "SendSMS2Response");
  auto fields = const_cast<soap::TRemotable&>(*record).Fields();
  // Fields() gives pointers to the record's members, so the comparison reads the decoded value in
  // place.
  EXPECT_EQ(*std::get<std::string*>(fields.at(0).ref), kResult);
}

// Two result forms times two charsets make four cases. Options left out of the braces keep their
// defaults. The label becomes part of the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Sandbox, ResponseForms,
                         ::testing::Values(Form{"InPlace", {}}, Form{"MultiRef", {ResultForm::MultiRef}},
                                           Form{"Latin1", {ResultForm::InPlace, BodyCharset::Latin1}},
                                           Form{"Latin1MultiRef",
                                                {ResultForm::MultiRef, BodyCharset::Latin1}}),
                         [](const auto& info) { return info.param.label; });

TEST(SandboxResponse, MustUnderstandHeaderFailsTheClientsCall) {
  const auto* op = service::FindOperation("QueryBalance2");
  ResponseOptions options;
  options.must_understand_header = true;
  try {
    soap::DecodeResponse(WriteResponse(*op, "1", options), *op);
    // Reached when nothing was thrown; without it a decoder that accepts the answer would pass
    // unnoticed.
    FAIL() << "decoded";
  } catch (const soap::ERemotableException& e) {
    EXPECT_EQ(e.Message(), "SOAP-Header Session mit Attribut 'mustUnderstand' true wurde nicht behandelt");
  }
}

TEST(SandboxResponse, FaultCarriesCodeAndEscapedText) {
  try {
    // Unescaped, the <b> would open an element that is never closed and the answer would not
    // parse. Getting the same text back shows that the writer escapes and the reader unescapes
    // exactly once.
    soap::DecodeResponse(WriteFault("SOAP-ENV:Client", "a <b> & c"),
                         *service::FindOperation("QueryBalance2"));
    FAIL() << "decoded";
  } catch (const soap::ERemotableException& e) {
    EXPECT_EQ(e.Message(), "a <b> & c");
    EXPECT_EQ(e.FaultCode(), "SOAP-ENV:Client");
  }
}

}  // namespace
}  // namespace trovik::sandbox
