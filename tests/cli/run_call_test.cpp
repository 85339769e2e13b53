/*
 * Drives trovik-call by its command line and judges it by exit status, standard output and
 * standard error: 0 for success, 1 for a failed call, 2 for a usage error. The modes that work
 * without a gateway are checked from what they print, with TempFile supplying documents and values
 * and Request querying the printed envelope by XPath. The remaining tests use loopback gateways,
 * which need their answer set before the call and are then asked what reached them.
 * TROVIK_PASSWORD is state shared by the whole process, so tests set it through a ScopedEnv that
 * lives as long as the call needs it.
 */
#include "cli/run_call.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/gateway_fixture.h"
#include "service/contract.h"
#include "support/loopback_server.h"
#include "support/mutual_tls_gateway.h"
#include "support/soap_gateway.h"
#include "support/temp_dir.h"

namespace trovik::cli {
namespace {

using test::Call;
using test::Outcome;
using test::ScopedEnv;

// A temporary file that goes away with the test.
class TempFile {
 public:
  explicit TempFile(const std::string& content) : path_(dir_.Write("file", content).string()) {}
  const std::string& Path() const { return path_; }

 private:
  // Must stay ahead of path_: members are initialized in the order of declaration, and path_ gets
  // its value from a file written into this folder.
  test::TempDir dir_{"trovik-call-test"};
  std::string path_;
};

// Text of the first node an XPath expression selects in a request ("" and a failure when none).
class Request {
 public:
  // The text is parsed into a tree of its own, so the string need not outlive the constructor.
  // Malformed text gives a null document, which Parsed reports; NONET keeps the parser from
  // fetching anything over the network.
  explicit Request(const std::string& body)
      : doc_(xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr, XML_PARSE_NONET)) {}
  ~Request() { xmlFreeDoc(doc_); }
  bool Parsed() const { return doc_ != nullptr; }

  std::string Text(const std::string& xpath) const {
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc_);
    // The envelope's is the sole prefix known to the expressions. Elements and attributes of other
    // namespaces have to be picked by local-name().
    xmlXPathRegisterNs(ctx, BAD_CAST "e", BAD_CAST "http://schemas.xmlsoap.org/soap/envelope/");
    xmlXPathObjectPtr result = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx);
    std::string text = "<none>";
    // Expressions such as count() or namespace-uri() give a number or a string instead of nodes
    // and are turned into text: a count of three items becomes "3".
    if (result && result->type != XPATH_NODESET) {
      xmlChar* value = xmlXPathCastToString(result);
      text = reinterpret_cast<const char*>(value);
      xmlFree(value);
    } else if (result && result->nodesetval && result->nodesetval->nodeNr > 0) {
      // The first of the selected nodes counts and the others are ignored. libxml2 allocates the
      // content, so it is copied into the string before it is freed.
      xmlChar* content = xmlNodeGetContent(result->nodesetval->nodeTab[0]);
      text = content ? reinterpret_cast<const char*>(content) : "";
      xmlFree(content);
    }
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(ctx);
    return text;
  }

 private:
  xmlDocPtr doc_;
};

TEST(TrovikCall, ListShowsEveryOperationInContractOrderWithItsParameters) {
  const Outcome run = Call({"--list"});
  EXPECT_EQ(run.status, 0);
  std::istringstream lines(run.out);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  // Stops the test here if the count is off, because the fixed indexes below would then read past
  // the end or name other operations. They count from 0: all[16] is the seventeenth line.
  ASSERT_EQ(all.size(), 27u);
  EXPECT_EQ(all[16], "QueryBalance2(User: String, Password: String): String");
  EXPECT_EQ(all[8],
            "TROVIK(serial: String, password: String, caption: String, Msg: String, Sender: String, "
            "bRecipient: TByteDynArray, SendDate: TXSDateTime, SmsTyp: Integer): String");
  // An operation whose single parameter is a record shows the record's name and its fields in
  // braces, while the others list their parameters flat.
  EXPECT_EQ(all[26],
            "StornoOpenJob(parameters: StornoOpenJob {User: String, Password: String, JobId: Integer}): "
            "StornoOpenJobResponse");
  EXPECT_NE(all[7].find("Recipient: ArrayOfString,"), std::string::npos) << all[7];
}

TEST(TrovikCall, PrintRequestMasksThePasswordTakenFromTheEnvironment) {
  ScopedEnv password("TROVIK_PASSWORD", "s3cret");
  const Outcome run = Call({"--print-request", "QueryBalance2", "User=anna"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Searched in the whole output, not just in the password element, so a copy of the secret
  // anywhere else would be caught too.
  EXPECT_EQ(run.out.find("s3cret"), std::string::npos);
  Request request(run.out);
  ASSERT_TRUE(request.Parsed()) << run.out;
  EXPECT_EQ(request.Text("/e:Envelope/e:Body/*[local-name()='QueryBalance2']/User"), "anna");
  // Eight asterisks for a password of six characters, and the next test expects eight for "abc" as
  // well: the mask does not give away the length.
  EXPECT_EQ(request.Text("/e:Envelope/e:Body/*[local-name()='QueryBalance2']/Password"), "********");
  // No WSDL is named, so the operation's namespace is the one of the built-in contract.
  EXPECT_EQ(request.Text("namespace-uri(/e:Envelope/e:Body/*)"), service::ServiceNamespace());
}

TEST(TrovikCall, PrintRequestMasksEveryPasswordNameButKeepsAnEmptyOneEmpty) {
  ScopedEnv password("TROVIK_PASSWORD", "");
  const Outcome empty = Call({"--print-request", "SendSimpleSMS4", "USER=u"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(Request(empty.out).Text("//PASS"), "");

  // This password comes from the command line, and its parameter is spelled in another way than in
  // the case above. The ID beside it must come through unmasked.
  const Outcome given = Call({"--print-request", "SendSimpleSMS3", "PASSWORD=abc", "ID=7"});
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(Request(given.out).Text("//PASSWORD"), "********");
  EXPECT_EQ(Request(given.out).Text("//ID"), "7");
}

TEST(TrovikCall, ValuesComeFromTheCommandLineAndFromFiles) {
  TempFile text("line one\nline two\n");
  // The length is passed because the first byte is a NUL, at which a plain C string would end. The
  // 0xFF byte shows that the content is not treated as text.
  TempFile bytes(std::string("\x00\x01\xff\n", 4));
  // NAME:=FILE takes the value from a file, NAME=VALUE takes it as written. The SmsTyp given is
  // the smallest 32-bit integer, so the lower bound itself is accepted.
  const Outcome run =
      Call({"--print-request", "TROVIK", "serial=S", "Msg:=" + text.Path(), "bRecipient:=" + bytes.Path(),
            "SmsTyp=-2147483648", "SendDate=2004-05-06T07:08:09Z"});
  ASSERT_EQ(run.status, 0) << run.err;
  Request request(run.out);
  EXPECT_EQ(request.Text("//Msg"), "line one\nline two");  // one trailing line end dropped
  // Worked out: the bytes 00 01 FF become "AAH/" and the line end 0A becomes "Cg==". If the
  // trailing line end were dropped as it is for a string, "AAH/" alone would be left.
  EXPECT_EQ(request.Text("//bRecipient"), "AAH/Cg==");     // the raw bytes, their line end included
  EXPECT_EQ(request.Text("//SmsTyp"), "-2147483648");
  EXPECT_EQ(request.Text("//SendDate"), "2004-05-06T07:08:09Z");
}

TEST(TrovikCall, StringArrayItemsAndDateTimeForms) {
  // Repeating an array parameter appends an item each time. The empty one in the middle counts as
  // an item, which is why there are three and "+493" is the third.
  const Outcome run =
      Call({"--print-request", "SendSMS2", "Recipient=+491", "Recipient=", "Recipient=+493", "SendDate="});
  ASSERT_EQ(run.status, 0) << run.err;
  Request request(run.out);
  EXPECT_EQ(request.Text("count(//Recipient/item)"), "3");
  EXPECT_EQ(request.Text("//Recipient/item[3]"), "+493");
  EXPECT_EQ(request.Text("//SendDate/@*[local-name()='type']"), "xsd:dateTime");  // set, text never given

  // Without SendDate and Recipient on the command line, the date is marked nil and the array is
  // sent with length 0. Above, "SendDate=" with nothing behind it counted as given and kept its
  // type.
  const Outcome nil = Call({"--print-request", "SendSMS", "User=u"});
  ASSERT_EQ(nil.status, 0) << nil.err;
  Request nil_request(nil.out);
  EXPECT_EQ(nil_request.Text("//SendDate/@*[local-name()='nil']"), "true");
  EXPECT_EQ(nil_request.Text("//Recipient/@*[local-name()='arrayType']"), "xsd:string[0]");
}

TEST(TrovikCall, PrintRequestTakesTheOperationNamespaceFromANamedWsdl) {
  // The document's target namespace and the one on soap:body differ, so the result shows which was
  // used: the namespace bound to the operation, not the document's.
  TempFile wsdl(
      "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
      "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" "
      "xmlns:tns=\"urn:gw\" targetNamespace=\"urn:gw\">"
      "<binding name=\"SendSoap\"><operation name=\"QueryBalance2\"><input><soap:body "
      "namespace=\"urn:from-wsdl\"/>"
      "</input></operation></binding>"
      "<service name=\"Send\"><port name=\"SendSoap\" binding=\"tns:SendSoap\"/></service></definitions>");
  const Outcome run = Call({"--wsdl", wsdl.Path(), "--print-request", "QueryBalance2", "User=u"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Request(run.out).Text("namespace-uri(/e:Envelope/e:Body/*)"), "urn:from-wsdl");
}

// A gateway of another namespace: its records are typed in the namespace its WSDL document defines
// its types in, else in the document's own.
TEST(TrovikCall, PrintRequestTypesRecordsInTheNamespaceOfANamedWsdl) {
  const std::string open =
      "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" xmlns:tns=\"urn:gw\" targetNamespace=\"urn:gw\">";
  // The operation is bound to urn:gw in both cases. In the first, urn:gw-types can therefore come
  // from nothing but the schema placed between the two halves.
  const std::string rest =
      "<binding name=\"SendSoap\"><operation name=\"SendSMS2\"><input><soap:body namespace=\"urn:gw\"/>"
      "</input></operation></binding>"
      "<service name=\"Send\"><port name=\"SendSoap\" binding=\"tns:SendSoap\"/></service></definitions>";
  struct Case {
    const char* name;
    std::string types;
    std::string expected;
  };
  const Case cases[] = {
      {"types of their own",
       "<types><xs:schema targetNamespace=\"urn:gw-types\"><xs:complexType name=\"SendSMS2\"/>"
       "</xs:schema></types>",
       "urn:gw-types"},
      {"no types", "", "urn:gw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile wsdl(open + c.types + rest);
    const Outcome run = Call({"--wsdl", wsdl.Path(), "--print-request", "SendSMS2", "User=u", "Password=p",
                              "Recipient=1", "SMSText=x"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Request request(run.out);
    // The record is a child of the body of its own, marked with id 1; the operation element beside
    // it is not what is tested here.
    EXPECT_EQ(request.Text("namespace-uri(/e:Envelope/e:Body/*[@id='1'])"), c.expected) << run.out;
  }
}

TEST(TrovikCall, UsageErrorsExitWithTwoAndSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    const char* password = nullptr;  // TROVIK_PASSWORD, unset when null
  };
  // The number 2147483648 is one more than the largest 32-bit integer and must be refused, not
  // wrapped round to a negative one. The date without seconds is refused at its time part, which
  // is why the message quotes 07:08 alone.
  const Case cases[] = {
      {{}, "no operation given"},
      {{"NoSuchOperation"}, "unknown operation NoSuchOperation"},
      {{"QueryBalance2", "Nobody=x"}, "has no parameter Nobody"},
      {{"QueryBalance2", "User"}, "is not NAME=VALUE"},
      {{"QueryBalance2", "User=a", "User=b"}, "more than once"},
      {{"SendSMS", "SmsTyp=12x"}, "is not a 32-bit integer"},
      {{"SendSMS", "SmsTyp=2147483648"}, "is not a 32-bit integer"},
      {{"SendSMS", "SendDate=2004-05-06T07:08"}, "Ungültiger Zeit-String: 07:08"},
      {{"SendSMS2", "parameters=x"}, "has no parameter parameters"},
      {{"--print-request", "QueryBalance2", "User:=/nonexistent/file"}, "cannot read"},
      {{"--decode", "only-a-file"}, "--decode takes FILE and OPERATION"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--cafile", "/nonexistent/ca.pem", "QueryBalance2"}, "--cafile: cannot read /nonexistent/ca.pem"},
      {{"--cert"}, "--cert needs a FILE"},
      {{"--key", "/nonexistent/client.key", "QueryBalance2"}, "--key: cannot read"},
  };
  TempFile binary(std::string("ab\0cd", 5));
  // Twenty characters of a valid date-time, a NUL and "tail" make 25. A check that stopped at the
  // NUL would find a good date and let the rest go unnoticed.
  TempFile date_with_nul(std::string("2004-05-06T07:08:09Z\0tail", 25));
  const std::string folder = std::filesystem::temp_directory_path().string();
  const std::string not_xml = "must be UTF-8 text of characters XML can carry";
  // The strings cover different ways to be unfit for XML: E9 alone is not UTF-8, EF BF BF is
  // well-formed UTF-8 for U+FFFF, which XML excludes, ED A0 80 encodes half of a surrogate pair,
  // and 01 and 1B are control characters.
  const Case file_cases[] = {
      {{"QueryBalance2", "User:=" + binary.Path()}, "a string cannot hold a NUL byte"},
      {{"SendSMS", "Recipient:=" + binary.Path()}, "a string cannot hold a NUL byte"},
      {{"SendSMS", "SendDate:=" + date_with_nul.Path()},
       "parameter SendDate: a date-time cannot hold a NUL byte"},
      {{"SendSMS2", "SendDate:=" + date_with_nul.Path()},
       "parameter SendDate: a date-time cannot hold a NUL byte"},
      {{"QueryBalance2", "User:=" + folder}, "it is a folder"},
      {{"--cert", folder, "QueryBalance2"}, "--cert: cannot read " + folder + ": it is a folder"},
      {{"--key", binary.Path(), "QueryBalance2"}, "--key goes with --cert"},
      // Text the request could not carry as well-formed XML.
      {{"QueryBalance2", "User=caf\xE9"}, "parameter User: a string " + not_xml},
      {{"QueryBalance2", "User=ab\x01"}, "parameter User: a string " + not_xml},
      {{"SendSMS", "Recipient=ok", "Recipient=\xEF\xBF\xBF"}, "parameter Recipient: a string " + not_xml},
      {{"SendSimpleSMS2", "SMSText=\xED\xA0\x80"}, "parameter SMSText: a string " + not_xml},
      {{"SendSMS2", "SendDate=2004-05-06T07:08:09Z\x1B"}, "parameter SendDate: a date-time " + not_xml},
      // A password that is not given comes from the environment and is held to the same rule.
      {{"QueryBalance2", "User=u"},
       "parameter Password (from TROVIK_PASSWORD): a string " + not_xml,
       "caf\xE9"},
      {{"StornoOpenJob", "User=u", "JobId=1"},
       "parameter Password (from TROVIK_PASSWORD): a string " + not_xml,
       "ab\x01"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(file_cases), std::end(file_cases));
  // A gateway that answers: a missed usage check would fetch its WSDL document.
  test::SoapGateway gateway;
  // Each case sets or clears the password for itself, so a TROVIK_PASSWORD in the environment of
  // the test run cannot change the outcome.
  for (const auto& c : all) {
    SCOPED_TRACE(c.message);
    ScopedEnv password("TROVIK_PASSWORD", c.password);
    // The location goes in front, so the case's arguments stay at the end: a lone "--cert" really
    // has nothing behind it, and the empty case leaves no operation.
    std::vector<std::string> args = {"--wsdl", gateway.WsdlUrl()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = Call(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    // The gateway is shared by all cases and the count is not reset, so it must still be 0 after
    // each of them; the trace names the first case that made a connection.
    EXPECT_EQ(gateway.Server().Connections(), 0);
  }
}

TEST(TrovikCall, DecodePrintsResultsAsACallDoes) {
  // The prefix soap is declared here, and the body of the fault case relies on it.
  const std::string envelope_start =
      "<?xml version=\"1.0\"?><soap:Envelope "
      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>";
  const std::string envelope_end = "</soap:Body></soap:Envelope>";
  struct Case {
    std::string operation;
    std::string body;
    int status;
    std::string out;
    std::string err;
  };
  // A plain result is printed as its value alone, a record as NAME=VALUE lines. A record answer
  // with nothing in it prints nothing and still succeeds. A fault goes to standard error with
  // status 1, just as a failed call would report it.
  const Case cases[] = {
      {"QueryBalance2", "<r><QueryBalance2Result>123</QueryBalance2Result></r>", 0, "123\n", ""},
      {"SendSMS2", "<r><return><SendSMS2Result>OK</SendSMS2Result></return></r>", 0, "SendSMS2Result=OK\n",
       ""},
      {"SendSMS2", "<r/>", 0, "", ""},
      {"QueryBalance2",
       "<soap:Fault><faultcode>soap:Server</faultcode><faultstring>kaputt</faultstring></soap:Fault>", 1, "",
       "General Error -kaputt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TempFile file(envelope_start + c.body + envelope_end);
    const Outcome run = Call({"--decode", file.Path(), c.operation});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(TrovikCall, AFailedCallReportsGeneralErrorAndExitsWithOne) {
  // Nothing listens there: the WSDL fetch fails before anything is posted.
  const test::ClosedPort closed;
  const std::string wsdl = closed.Url("/send.asmx?WSDL");
  const Outcome run = Call({"--wsdl", wsdl, "QueryBalance2", "User=u"});
  EXPECT_EQ(run.status, 1);
  // The comparison is for a prefix and ends at the opening bracket, because the error number and
  // text that follow depend on the system.
  EXPECT_EQ(
      run.err.rfind("General Error -WSDL-Datei/-Ort kann nicht geladen werden: " + wsdl + ".  Fehler [", 0),
      0u)
      << run.err;
  EXPECT_EQ(run.out, "");

  // A password in the location is not repeated.
  std::string with_password = wsdl;
  with_password.insert(7, "u:Pa55-in-url@");
  const Outcome masked = Call({"--wsdl", with_password, "QueryBalance2", "User=u"});
  EXPECT_EQ(masked.status, 1);
  EXPECT_EQ(masked.err.find("Pa55-in-url"), std::string::npos) << masked.err;
}

TEST(TrovikCall, WhateverTheWsdlNamesEndsTheCallWithAFailureOfTheClientsFamily) {
  // Endpoints and namespaces a broken gateway may name; each must end in "General Error -" and status 1,
  // never in an exception from the standard library.
  const test::ClosedPort closed;
  // The first port is too large for a 32-bit integer, the second fits one but exceeds 65535, and
  // the third is negative. Then come an IPv6 address without its closing bracket, another scheme
  // and an empty location. The last is well formed and fails only when connecting.
  const std::string endpoints[] = {"http://127.0.0.1:99999999999/send.asmx",
                                   "http://127.0.0.1:99999/send.asmx",
                                   "http://127.0.0.1:-1/send.asmx",
                                   "http://[::1/send.asmx",
                                   "ftp://127.0.0.1/send.asmx",
                                   "",
                                   closed.Url("/send.asmx")};
  ScopedEnv password("TROVIK_PASSWORD", "p");
  for (const auto& endpoint : endpoints) {
    SCOPED_TRACE(endpoint);
    // The document is read from a file, so loading it needs no network and the failure has to come
    // from the endpoint it names.
    TempFile wsdl(
        "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
        "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" xmlns:tns=\"urn:gw\" "
        "targetNamespace=\"urn:gw\">"
        "<binding name=\"SendSoap\"><operation name=\"QueryBalance2\"><input><soap:body namespace=\"\"/>"
        "</input></operation></binding><service name=\"Send\"><port name=\"SendSoap\" "
        "binding=\"tns:SendSoap\">"
        "<soap:address location=\"" +
        endpoint + "\"/></port></service></definitions>");
    const Outcome run = Call({"--wsdl", wsdl.Path(), "QueryBalance2", "User=u"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("General Error -", 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// A WSDL document at the gateway's endpoint path that names that endpoint.
void ServeWsdlOfItsOwnEndpoint(test::SoapGateway& gateway) {
  // The document has no binding element, so it gives an endpoint but no namespace for the
  // operation. It must be served before the call, which fetches it first.
  gateway.Serve(
      "/send.asmx",
      "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
      "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\">"
      "<service name=\"Send\"><port name=\"SendSoap\" binding=\"SendSoap\"><soap:address location=\"" +
          gateway.Endpoint() + "\"/></port></service></definitions>");
}

TEST(TrovikCall, TraceShowsBothMessagesFramedStampedAndMasked) {
  test::SoapGateway gateway;
  ServeWsdlOfItsOwnEndpoint(gateway);
  gateway.Answer(
      200,
      "<?xml version=\"1.0\"?>\n<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
      "<soap:Body><r><x>42</x></r></soap:Body></soap:Envelope>",
      "text/xml");
  ScopedEnv password("TROVIK_PASSWORD", "topsecret");
  const Outcome run = Call({"--wsdl", gateway.WsdlUrl(), "--trace", "QueryBalance2", "User=anna"});

  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "42\n");
  const auto posts = gateway.Posts();
  ASSERT_EQ(posts.size(), 1u);
  const std::string& posted = posts[0].body;
  // Checked at the gateway as well as in the trace: masking the message before it is sent, instead
  // of the copy that is shown, would fail here.
  EXPECT_NE(posted.find(">topsecret<"), std::string::npos);  // the gateway gets the real password
  EXPECT_EQ(run.err.find("topsecret"), std::string::npos);   // the trace never shows it
  std::vector<std::string> lines;
  std::istringstream err(run.err);
  for (std::string line; std::getline(err, line);) lines.push_back(line);
  // Guards the fixed positions used below, which count from both ends of the output.
  ASSERT_GE(lines.size(), 8u) << run.err;
  const std::string plus(52, '+'), minus(52, '-');
  EXPECT_EQ(lines[0], plus);
  EXPECT_TRUE(lines[1].ends_with(" : SOAP-Request")) << lines[1];
  // Eight characters of time, three of separator and twelve of title make 23. The length pins the
  // form of the time without depending on the clock.
  EXPECT_EQ(lines[1].size(), std::string("hh:mm:ss : SOAP-Request").size());
  EXPECT_NE(run.err.find("<Password xsi:type=\"xsd:string\">********</Password>"), std::string::npos)
      << run.err;
  // The response's own line ends are kept, each line on a line of its own, then an empty line.
  const auto response = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.ends_with(" : SOAP-Response"); });
  ASSERT_NE(response, lines.end());
  // The two lines ahead of the title are the rule that closes the request and the rule that opens
  // the response. They exist because the request's own frame comes first.
  EXPECT_EQ(*(response - 2), minus);
  EXPECT_EQ(*(response - 1), plus);
  EXPECT_EQ(*(response + 1), "<?xml version=\"1.0\"?>");
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines.back(), minus);
  // Standard error must hold plain line feeds, both in the frames and in the messages.
  EXPECT_EQ(run.err.find('\r'), std::string::npos);
}

TEST(TrovikCall, ReachesAGatewayThatAsksForAClientCertificate) {
  test::TestPki pki;
  test::MutualTlsGateway gateway(pki.Issue("gateway", "IP:127.0.0.1"), pki.CaFile());
  ASSERT_TRUE(gateway.IsValid());
  const test::TestPki::Issued client = pki.Issue("client", "DNS:client.example");
  ScopedEnv password("TROVIK_PASSWORD", "pw");
  const std::vector<std::string> call = {"QueryBalance2", "User=anna"};
  const std::vector<std::string> wsdl = {"--wsdl", gateway.Endpoint() + "?WSDL", "--cafile", pki.CaFile()};

  // Puts the options between the location and the operation, so the two calls below differ in
  // nothing but the client certificate.
  auto with = [&](std::vector<std::string> options) {
    std::vector<std::string> args = wsdl;
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), call.begin(), call.end());
    return Call(args);
  };
  const Outcome served = with({"--cert", client.certificate_file, "--key", client.key_file});
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, "42\n");
  // The same command without certificate and key. The CA file is still given, so what fails is the
  // gateway's demand for a client certificate.
  const Outcome refused = with({});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_EQ(refused.err.rfind("General Error -", 0), 0u) << refused.err;
  EXPECT_EQ(refused.out, "");
}

// The trace shows an answer in the charset it declares, as the window's log does: the XML declaration
// first, else the Content-Type.
TEST(TrovikCall, TraceShowsALatin1AnswerInItsCharset) {
  const std::string envelope_open =
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><r><x>";
  const std::string envelope_close = "</x></r></soap:Body></soap:Envelope>";
  // In the first case the two sources contradict each other, and reading the answer as UTF-8 would
  // spoil it, so the declaration has to win. The second has no declaration and leaves the
  // Content-Type to decide.
  const struct {
    const char* name;
    std::string declaration;
    std::string content_type;
  } cases[] = {
      {"by the declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "text/xml; charset=utf-8"},
      {"by the Content-Type", "", "text/xml; charset=ISO-8859-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SoapGateway gateway;
    ServeWsdlOfItsOwnEndpoint(gateway);
    // The literal is split before the "e" because a hex escape takes every hex digit that follows:
    // "\xDFe" would be read as one escape, DFE, and not as the byte DF and a letter.
    gateway.Answer(200,
                   c.declaration + envelope_open +
                       "Gr\xFC\xDF"
                       "e" +
                       envelope_close,
                   c.content_type);
    ScopedEnv password("TROVIK_PASSWORD", "pw");
    const Outcome run = Call({"--wsdl", gateway.WsdlUrl(), "--trace", "QueryBalance2", "User=anna"});

    // The trace is UTF-8: FC becomes C3 BC and DF becomes C3 9F. The declaration is shown as it
    // was received, still naming ISO-8859-1.
    EXPECT_NE(
        run.err.find(" : SOAP-Response\n" + c.declaration + envelope_open + "Grüße" + envelope_close + "\n"),
        std::string::npos)
        << run.err;
    // The raw Latin-1 bytes must not turn up anywhere else in the output either.
    EXPECT_EQ(run.err.find("\xFC\xDF"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace trovik::cli
