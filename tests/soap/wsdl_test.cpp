/*
 * Checks how a WSDL document is loaded and how the endpoint, SOAP action and body namespace are
 * looked up in it by service, port and operation name. A document is loaded by the first lookup or
 * by EnsureLoaded and then held; the documents it imports are fetched anew by each lookup that
 * reaches them. FakeWeb stands in for the server, and its record of fetched locations shows what
 * was asked for, in what order and how often. Small builders assemble the documents, so a test
 * varies just the part it is about. Failures are compared by exact type and, mostly, by full
 * message.
 */
#include "soap/wsdl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "soap/errors.h"
#include "support/paths.h"

namespace trovik::soap {
namespace {

// Also the base for relative imports in the tests below: "a.wsdl" takes the place of
// "send.asmx?WSDL" behind the same host and port.
const std::string kLocation = "http://127.0.0.1:8088/send.asmx?WSDL";
// Raised by lookups in a document that loaded but whose root is not a WSDL definitions element.
const std::string kUnsupported = "Schnittstelle nicht unterstützt";

// The frame that a load failure puts around its cause. The location appears as it was configured,
// blanks included, and two spaces precede "Fehler".
std::string LoadFailure(const std::string& location, const std::string& cause) {
  return "WSDL-Datei/-Ort kann nicht geladen werden: " + location + ".  Fehler [" + cause + "]";
}

// The message FakeWeb gives to its 404 exception, which then turns up as the cause inside
// LoadFailure.
std::string NotFound(const std::string& location) { return "Not Found (404) - '" + location + "'"; }

// Serves documents from a table, like a web server answering GET, and records every location asked for.
struct FakeWeb {
  std::map<std::string, std::string> documents;
  // Holds failed requests too, in the order they were made.
  std::vector<std::string> fetched;

  // The returned function keeps a pointer to this object, so the FakeWeb must stay in place for as
  // long as a WsdlDocument may fetch. In return, a document added or replaced later is seen by the
  // next fetch.
  DocumentFetcher Fetcher() {
    return [this](const std::string& location) {
      // Recorded before the table is searched, so a location that ends in a 404 counts as fetched.
      fetched.push_back(location);
      const auto found = documents.find(location);
      if (found == documents.end()) throw ESOAPHTTPException(NotFound(location), 404);
      return found->second;
    };
  }
  long Fetches(const std::string& location) const {
    return std::count(fetched.begin(), fetched.end(), location);
  }
};

// The message of the plain failure the call throws; fails the test when it throws nothing or something else.
template <typename Call>
std::string PlainFailure(Call&& call) {
  try {
    call();
  } catch (const Exception& e) {
    // typeid of a reference gives the dynamic type, so a derived exception such as
    // ESOAPHTTPException fails here although the catch clause accepts it. This is how the tests
    // see that a fetch failure has been turned into a plain one.
    EXPECT_EQ(typeid(e), typeid(Exception)) << e.Message();
    return e.Message();
  }
  // ADD_FAILURE does not leave the function, so a value must still be returned to the caller.
  ADD_FAILURE() << "no failure";
  return {};
}

// A WSDL definitions element with the WSDL, SOAP and SOAP 1.2 binding prefixes declared.
std::string Definitions(const std::string& body, const std::string& root_attributes =
                                                     R"(xmlns:tns="urn:gw" targetNamespace="urn:gw")") {
  // The root attributes are open to the caller because the target namespace and the prefixes
  // declared on the root decide whether a port finds its binding.
  return R"(<wsdl:definitions xmlns:wsdl="http://schemas.xmlsoap.org/wsdl/")"
         R"( xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/")"
         R"( xmlns:soap12="http://schemas.xmlsoap.org/wsdl/soap12/" )" +
         root_attributes + ">" + body + "</wsdl:definitions>";
}

// The names written into a small gateway document: one binding and one service with one port.
struct Names {
  // The defaults fit together, so a row overrides just the name it wants to break. The order of
  // the fields matters: designated initializers must follow it, as in the row that sets
  // port_attributes before binding_ref.
  std::string service = "Send";
  std::string port = "SendSoap";
  // Raw attribute text placed into the port's start tag, used to declare a prefix below the root.
  std::string port_attributes{};
  std::string binding_ref = "tns:SendSoap";
  std::string binding = "SendSoap";
  std::string operation = "QueryBalance2";
};

std::string Gateway(const Names& names, const std::string& endpoint = "http://127.0.0.1:9/send.asmx") {
  // The action and the body namespace are fixed and do not follow names.operation. A document
  // built for the operation "SendText" therefore still answers with "urn:gw/QueryBalance2".
  return R"(<wsdl:binding name=")" + names.binding + R"(" type="tns:SendSoap">)" +
         R"(<wsdl:operation name=")" + names.operation + R"(">)" +
         R"(<soap:operation soapAction="urn:gw/QueryBalance2"/>)" +
         R"(<wsdl:input><soap:body use="encoded" namespace="urn:gw:body"/></wsdl:input>)" +
         R"(</wsdl:operation></wsdl:binding>)" + R"(<wsdl:service name=")" + names.service + R"(">)" +
         R"(<wsdl:port name=")" + names.port + R"(" binding=")" + names.binding_ref + R"(" )" +
         names.port_attributes + ">" + R"(<soap:address location=")" + endpoint + R"("/>)" +
         "</wsdl:port></wsdl:service>";
}

// A service without any binding: enough for an endpoint, not for an action or a namespace.
const std::string kService =
    R"(<wsdl:service name="Send"><wsdl:port name="SendSoap" binding="tns:SendSoap">)"
    R"(<soap:address location="http://127.0.0.1:9/send.asmx"/></wsdl:port></wsdl:service>)";

// Runs the lookups on one complete document from the test data and shows that they all share a
// single fetch.
TEST(WsdlDocument, GatewayDocumentIsFetchedOnceAndAnswersEveryLookup) {
  FakeWeb web;
  web.documents[kLocation] = test::ReadDataFile("wsdl/send.wsdl");
  WsdlDocument wsdl(kLocation, web.Fetcher());
  // Construction fetches nothing; the lookup that follows does.
  EXPECT_FALSE(wsdl.IsLoaded());

  EXPECT_EQ(wsdl.Endpoint("Send", "SendSoap"), "http://127.0.0.1:8088/send.asmx");
  EXPECT_TRUE(wsdl.IsLoaded());
  // The port with only a SOAP 1.2 address has no endpoint, and its binding answers nothing either.
  EXPECT_EQ(wsdl.Endpoint("Send", "SendSoap12"), std::nullopt);
  EXPECT_EQ(wsdl.SoapAction("Send", "SendSoap12", "QueryBalance2"), "");
  EXPECT_EQ(wsdl.OperationNamespace("Send", "SendSoap12", "QueryBalance2"), "");

  struct Row {
    const char* operation;
    const char* action;
    const char* body_namespace;
  };
  // The rows cover operations that share a namespace, one with a namespace and action form of its
  // own, and one whose action and namespace both come back empty.
  for (const Row& row : {
           Row{"QueryBalance2", "http://gateway.trovik.example/SendSMS/QueryBalance2",
               "http://gateway.trovik.example/SendSMS"},
           Row{"SendSimpleSMS", "http://gateway.trovik.example/SendSMS/SendSimpleSMS",
               "http://gateway.trovik.example/SendSMS"},
           Row{"SendText", "urn:gateway-text#SendText", "urn:gateway-text"},
           Row{"GetCredits", "", ""},
       }) {
    SCOPED_TRACE(row.operation);
    EXPECT_EQ(wsdl.SoapAction("Send", "SendSoap", row.operation), row.action);
    EXPECT_EQ(wsdl.OperationNamespace("Send", "SendSoap", row.operation), row.body_namespace);
  }
  // Nine further lookups after the first one, successful or not, caused no second request.
  EXPECT_EQ(web.fetched, std::vector<std::string>{kLocation});
}

// The endpoint needs matching service and port names only. The action and the namespace also need
// the port's binding reference to resolve to a binding, which is why many rows find the first and
// not the others.
TEST(WsdlDocument, NamesMatchByLocalPartAndPrefixOrNamespace) {
  struct Row {
    const char* label;
    std::string root_attributes;
    Names names;
    // Whether Endpoint finds the port.
    bool endpoint;
    // Whether the action and the body namespace are found; the two go together in every row.
    bool action;
  };
  // The same text as the default of Definitions, spelled out because each row states its root
  // attributes.
  const std::string standard = R"(xmlns:tns="urn:gw" targetNamespace="urn:gw")";
  // Example: with gw declared as "urn:gw", "gw:SendSoap" resolves to the target namespace and
  // finds the binding; with gw declared as "urn:other" it does not, while the endpoint is still
  // found. Namespaces compare without regard to letter case, but service, port, binding and
  // operation names do not. Prefixes count only when the root declares them.
  const std::vector<Row> rows = {
      {"prefix as declared", standard, {}, true, true},
      {"binding named without prefix", standard, {.binding_ref = "SendSoap"}, true, true},
      {"other prefix for the target namespace",
       R"(xmlns:gw="urn:gw" targetNamespace="urn:gw")",
       {.binding_ref = "gw:SendSoap"},
       true,
       true},
      {"namespace differing in letter case",
       R"(xmlns:gw="URN:GW" targetNamespace="urn:gw")",
       {.binding_ref = "gw:SendSoap"},
       true,
       true},
      {"prefix for another namespace",
       R"(xmlns:gw="urn:other" targetNamespace="urn:gw")",
       {.binding_ref = "gw:SendSoap"},
       true,
       false},
      {"undeclared prefix", standard, {.binding_ref = "nope:SendSoap"}, true, false},
      {"prefix declared below the root only",
       R"(targetNamespace="urn:gw")",
       {.port_attributes = R"(xmlns:inner="urn:gw")", .binding_ref = "inner:SendSoap"},
       true,
       false},
      {"no target namespace", R"(xmlns:tns="urn:gw")", {}, true, false},
      {"binding local part in other case", standard, {.binding_ref = "tns:sendSoap"}, true, false},
      {"service in lower case", standard, {.service = "send"}, false, false},
      {"port in other case", standard, {.port = "Sendsoap"}, false, false},
      {"operation in other case", standard, {.operation = "queryBalance2"}, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeWeb web;
    // Only the document varies; the three lookups below ask for the same names in every row.
    web.documents[kLocation] = Definitions(Gateway(row.names), row.root_attributes);
    WsdlDocument wsdl(kLocation, web.Fetcher());
    EXPECT_EQ(wsdl.Endpoint("Send", "SendSoap").has_value(), row.endpoint);
    EXPECT_EQ(wsdl.SoapAction("Send", "SendSoap", "QueryBalance2"), row.action ? "urn:gw/QueryBalance2" : "");
    EXPECT_EQ(wsdl.OperationNamespace("Send", "SendSoap", "QueryBalance2"), row.action ? "urn:gw:body" : "");
  }
}

// The SOAP 1.1 elements of the first operation with the right name decide alone. What they lack
// stays empty: it is not taken from SOAP 1.2 elements, from the output message or from a later
// operation of that name.
TEST(WsdlDocument, ActionAndNamespaceComeFromTheSoapBindingOfTheFirstMatchingOperation) {
  struct Row {
    const char* label;
    std::string operations;
    const char* action;
    const char* body_namespace;
  };
  const std::vector<Row> rows = {
      {"soapAction without value",
       R"(<wsdl:operation name="QueryBalance2"><soap:operation soapAction=""/>)"
       R"(<wsdl:input><soap:body namespace="urn:n"/></wsdl:input></wsdl:operation>)",
       "", "urn:n"},
      {"no soapAction, body without namespace",
       R"(<wsdl:operation name="QueryBalance2"><soap:operation style="rpc"/>)"
       R"(<wsdl:input><soap:body use="encoded"/></wsdl:input></wsdl:operation>)",
       "", ""},
      {"SOAP 1.2 binding elements only",
       R"(<wsdl:operation name="QueryBalance2"><soap12:operation soapAction="urn:a"/>)"
       R"(<wsdl:input><soap12:body namespace="urn:n"/></wsdl:input></wsdl:operation>)",
       "", ""},
      {"namespace on the output body only",
       R"(<wsdl:operation name="QueryBalance2"><soap:operation soapAction="urn:a"/>)"
       R"(<wsdl:output><soap:body namespace="urn:n"/></wsdl:output></wsdl:operation>)",
       "urn:a", ""},
      {"first of two operations of that name",
       R"(<wsdl:operation name="QueryBalance2"><soap:operation soapAction="urn:first"/>)"
       R"(<wsdl:input><soap:body namespace="urn:first"/></wsdl:input></wsdl:operation>)"
       R"(<wsdl:operation name="QueryBalance2"><soap:operation soapAction="urn:second"/>)"
       R"(<wsdl:input><soap:body namespace="urn:second"/></wsdl:input></wsdl:operation>)",
       "urn:first", "urn:first"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeWeb web;
    // The binding has just the row's operations; kService supplies the port that refers to it.
    web.documents[kLocation] =
        Definitions(R"(<wsdl:binding name="SendSoap">)" + row.operations + "</wsdl:binding>" + kService);
    WsdlDocument wsdl(kLocation, web.Fetcher());
    EXPECT_EQ(wsdl.SoapAction("Send", "SendSoap", "QueryBalance2"), row.action);
    EXPECT_EQ(wsdl.OperationNamespace("Send", "SendSoap", "QueryBalance2"), row.body_namespace);
  }
}

// A port with the right name but no SOAP 1.1 address does not end the search. In the second row
// the first "SendSoap" port has a SOAP 1.2 address only, so the later port of the same name gives
// the endpoint.
TEST(WsdlDocument, EndpointIsTheFirstMatchingPortWithASoap11Address) {
  struct Row {
    const char* label;
    std::string ports;
    // nullopt: no matching port has a SOAP 1.1 address with a location.
    std::optional<std::string> endpoint;
  };
  const std::string soap12_only = R"(<wsdl:port name="SendSoap" binding="tns:SendSoap">)"
                                  R"(<soap12:address location="http://soap12/"/></wsdl:port>)";
  const std::vector<Row> rows = {
      {"SOAP 1.2 address only", soap12_only, std::nullopt},
      {"SOAP 1.1 address after a SOAP 1.2 one",
       soap12_only + R"(<wsdl:port name="SendSoap"><soap:address location="http://soap11/"/></wsdl:port>)",
       "http://soap11/"},
      {"two matching ports",
       R"(<wsdl:port name="SendSoap"><soap:address location="http://first/"/></wsdl:port>)"
       R"(<wsdl:port name="SendSoap"><soap:address location="http://second/"/></wsdl:port>)",
       "http://first/"},
      {"address without location", R"(<wsdl:port name="SendSoap"><soap:address/></wsdl:port>)", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeWeb web;
    // No binding is present and most ports name none, which shows that Endpoint does not need one.
    web.documents[kLocation] = Definitions(R"(<wsdl:service name="Send">)" + row.ports + "</wsdl:service>");
    WsdlDocument wsdl(kLocation, web.Fetcher());
    EXPECT_EQ(wsdl.Endpoint("Send", "SendSoap"), row.endpoint);
  }
}

// Such a document counts as loaded, unlike one that cannot be parsed, and the refusal comes from
// the lookups.
TEST(WsdlDocument, RootOtherThanWsdlDefinitionsIsHeldAndRefusesEveryLookup) {
  // The roots fail in different ways: another element altogether, the right name without a
  // namespace, the right name in the SOAP binding namespace, and the right namespace with another
  // element name.
  for (const std::string root : {
           "<html><body>Service unavailable</body></html>",
           R"(<definitions name="Send"/>)",
           R"(<definitions xmlns="http://schemas.xmlsoap.org/wsdl/soap/"/>)",
           R"(<wsdl:service xmlns:wsdl="http://schemas.xmlsoap.org/wsdl/" name="Send"/>)",
       }) {
    SCOPED_TRACE(root);
    FakeWeb web;
    web.documents[kLocation] = root;
    WsdlDocument wsdl(kLocation, web.Fetcher());
    // Must not throw: the root is judged when something is looked up.
    wsdl.EnsureLoaded();
    EXPECT_TRUE(wsdl.IsLoaded());
    // The second round shows that a refusal changes nothing: the same message comes again without
    // a new fetch.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(PlainFailure([&] { wsdl.OperationNamespace("Send", "SendSoap", "QueryBalance2"); }),
                kUnsupported);
      EXPECT_EQ(PlainFailure([&] { wsdl.SoapAction("Send", "SendSoap", "QueryBalance2"); }), kUnsupported);
      EXPECT_EQ(PlainFailure([&] { wsdl.Endpoint("Send", "SendSoap"); }), kUnsupported);
    }
    EXPECT_EQ(web.fetched.size(), 1u);
  }
}

// A load that fails leaves the object as if it had not been tried, so a server that recovers is
// picked up without building a new WsdlDocument.
TEST(WsdlDocument, FailedLoadKeepsNothingAndTheNextLookupFetchesAgain) {
  struct Row {
    const char* label;
    std::optional<std::string> body;  // nullopt: the server answers 404
    // The text expected between the brackets of the load failure.
    std::string cause;
  };
  for (const Row& row : {
           Row{"error status", std::nullopt, NotFound(kLocation)},
           Row{"empty body", std::string(), "Leeres Dokument"},
       }) {
    SCOPED_TRACE(row.label);
    // The message names the location as configured; the fetch goes to it trimmed.
    const std::string configured = "  " + kLocation + " ";
    FakeWeb web;
    if (row.body) web.documents[kLocation] = *row.body;
    WsdlDocument wsdl(configured, web.Fetcher());

    EXPECT_EQ(PlainFailure([&] { wsdl.Endpoint("Send", "SendSoap"); }), LoadFailure(configured, row.cause));
    EXPECT_FALSE(wsdl.IsLoaded());
    // EnsureLoaded tries again and fails in the same words as the lookup did.
    EXPECT_EQ(PlainFailure([&] { wsdl.EnsureLoaded(); }), LoadFailure(configured, row.cause));

    // The fetcher reads the table at each call, so the document is there for the third attempt.
    web.documents[kLocation] = Definitions(kService);
    EXPECT_EQ(wsdl.Endpoint("Send", "SendSoap"), "http://127.0.0.1:9/send.asmx");
    // One fetch for each attempt: the failed lookup, the failed EnsureLoaded and the lookup that
    // succeeded.
    EXPECT_EQ(web.fetched, std::vector<std::string>(3, kLocation));
  }
}

// The end tag on the third line closes an element that was never opened. The message must give
// that line's number and its text.
TEST(WsdlDocument, MalformedDocumentGivesTheParserMessageInTheLoadFailure) {
  FakeWeb web;
  web.documents[kLocation] =
      "<wsdl:definitions xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\">\n"
      "  <wsdl:service name=\"Send\">\n"
      "  </wsdl:port>\n"
      "</wsdl:definitions>\n";
  WsdlDocument wsdl(kLocation, web.Fetcher());
  const std::string message = PlainFailure([&] { wsdl.EnsureLoaded(); });
  const std::string frame = LoadFailure(kLocation, "");
  // The parser's own wording is left open: the frame is compared up to the closing bracket, and
  // the bracket is checked by itself.
  EXPECT_EQ(message.substr(0, frame.size() - 1), frame.substr(0, frame.size() - 1));
  EXPECT_EQ(message.back(), ']');
  EXPECT_NE(message.find("\r\nLinie: 3\r\n  </wsdl:port>"), std::string::npos) << message;
  EXPECT_FALSE(wsdl.IsLoaded());
}

TEST(WsdlDocument, ExternalEntitiesAreNotLoaded) {
  // Were the entity expanded, the service it holds would give the endpoint.
  const std::string entity = "file://" + test::DataDir() + "/wsdl/entity_service.xml";
  FakeWeb web;
  web.documents[kLocation] = R"(<?xml version="1.0"?><!DOCTYPE wsdl:definitions [<!ENTITY svc SYSTEM ")" +
                             entity + R"(">]>)" + Definitions("&svc;");
  WsdlDocument wsdl(kLocation, web.Fetcher());
  // Two outcomes are accepted: the reference is left unexpanded and no service is found, or the
  // document is refused as a load failure. An endpoint, or a failure with another message, fails
  // the test.
  try {
    EXPECT_EQ(wsdl.Endpoint("Send", "SendSoap"), std::nullopt);
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message().rfind("WSDL-Datei/-Ort kann nicht geladen werden: ", 0), 0u) << e.Message();
  }
}

TEST(WsdlDocument, OnlyHttpAndHttpsLocationsAreFetched) {
  struct Row {
    const char* location;
    const char* fetched;  // nullptr: read as a local file
  };
  for (const Row& row : {
           Row{"http://127.0.0.1:1/a?WSDL", "http://127.0.0.1:1/a?WSDL"},
           Row{"HTTPS://127.0.0.1:1/a", "HTTPS://127.0.0.1:1/a"},
           Row{" \thttp://127.0.0.1:1/a \r\n", "http://127.0.0.1:1/a"},
           Row{"http:/127.0.0.1/missing.wsdl", nullptr},
           Row{"httpx://127.0.0.1/missing.wsdl", nullptr},
           Row{"ftp://127.0.0.1/missing.wsdl", nullptr},
           Row{"file:///missing.wsdl", nullptr},
       }) {
    SCOPED_TRACE(row.location);
    FakeWeb web;
    // FakeWeb has no documents, so every row fails; the message tells which way was taken.
    WsdlDocument wsdl(row.location, web.Fetcher());
    const std::string message = PlainFailure([&] { wsdl.EnsureLoaded(); });
    if (row.fetched) {
      EXPECT_EQ(web.fetched, std::vector<std::string>{row.fetched});
      // The frame shows the location as configured, the cause the trimmed one that was fetched.
      EXPECT_EQ(message, LoadFailure(row.location, NotFound(row.fetched)));
    } else {
      EXPECT_TRUE(web.fetched.empty());
      // "Datei" opens the cause of a failed file read, whereas a fetch would have reported the
      // 404.
      EXPECT_NE(message.find("Fehler [Datei "), std::string::npos) << message;
    }
  }
}

// Both files give the same answers, and blanks around a path are trimmed as they are around a URL.
TEST(WsdlDocument, LocalFileIsReadWithoutFetching) {
  FakeWeb web;
  for (const std::string name : {"wsdl/send.wsdl", "wsdl/import_root.wsdl"}) {
    SCOPED_TRACE(name);
    WsdlDocument wsdl(" " + test::DataDir() + "/" + name + " ", web.Fetcher());
    EXPECT_EQ(wsdl.Endpoint("Send", "SendSoap"), "http://127.0.0.1:8088/send.asmx");
    EXPECT_EQ(wsdl.SoapAction("Send", "SendSoap", "SendText"), "urn:gateway-text#SendText");
  }
  EXPECT_TRUE(web.fetched.empty());
}

// A relative path is shown in full, based on the working directory, so the message tells where the
// file was looked for.
TEST(WsdlDocument, UnreadableFileNamesItsFullPathAndTheSystemError) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  struct Row {
    std::string location;
    std::string full_path;
    int error;
  };
  // The second row names a directory: it exists, but reading it as a file gives EISDIR instead of
  // ENOENT.
  for (const Row& row : {
           Row{"no-such-folder/send.wsdl", (cwd / "no-such-folder/send.wsdl").string(), ENOENT},
           Row{test::DataDir() + "/wsdl",
               (std::filesystem::absolute(test::DataDir()) / "wsdl").lexically_normal(), EISDIR},
       }) {
    SCOPED_TRACE(row.location);
    const std::string cause =
        "Datei " + row.full_path + " kann nicht geöffnet werden. " + std::string(std::strerror(row.error));
    // ReadLocalDocument throws the bare cause; the WsdlDocument below puts the load failure frame
    // around the same text.
    EXPECT_EQ(PlainFailure([&] { ReadLocalDocument(row.location); }), cause);
    FakeWeb web;
    WsdlDocument wsdl(row.location, web.Fetcher());
    EXPECT_EQ(PlainFailure([&] { wsdl.EnsureLoaded(); }), LoadFailure(row.location, cause));
  }
}

// A file of its own in the temporary folder, removed again at the end of the test.
struct TempFile {
  explicit TempFile(const std::string& content) {
    // The process id keeps test processes running side by side apart, and the counter keeps apart
    // the files of one process.
    path = (std::filesystem::temp_directory_path() /
            ("wsdl_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".wsdl"))
               .string();
    // The unnamed stream is closed at the end of this statement, so the content is complete on
    // disk before a test reads the file. Binary mode writes the bytes unchanged, which the tests
    // of exact sizes need.
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::string path;
  static inline int counter = 0;
};

// A WSDL document of exactly size bytes, padded at the end with a comment.
std::string DocumentOfSize(std::size_t size, const std::string& body = Gateway({})) {
  std::string document = Definitions(body);
  const std::string padding_frame = "<!---->";
  // The comment marks alone take 7 characters, so size must be at least the document's length plus
  // 7; the unsigned subtraction below would wrap around otherwise. A document of 1000 characters
  // padded to 4096 gets 3089 spaces.
  EXPECT_LE(document.size() + padding_frame.size(), size);
  return document + "<!--" + std::string(size - document.size() - padding_frame.size(), ' ') + "-->";
}

// The limit is inclusive: a file of 4096 bytes is read and answers, one of 4097 is refused.
TEST(WsdlDocument, LocalFileOverTheLimitIsRefusedBeforeItIsRead) {
  constexpr std::size_t kLimit = 4096;
  const TempFile at_limit(DocumentOfSize(kLimit));
  const TempFile over_limit(DocumentOfSize(kLimit + 1));
  FakeWeb web;
  WsdlDocument fits(at_limit.path, web.Fetcher(), kLimit);
  EXPECT_EQ(fits.Endpoint("Send", "SendSoap"), "http://127.0.0.1:9/send.asmx");

  const std::string cause = "Datei " + over_limit.path + " ist zu groß: mehr als 4096 Bytes";
  // The limit belongs to ReadLocalDocument as well, and its message is the cause that the document
  // reports below.
  EXPECT_EQ(PlainFailure([&] { ReadLocalDocument(over_limit.path, kLimit); }), cause);
  WsdlDocument too_large(over_limit.path, web.Fetcher(), kLimit);
  EXPECT_EQ(PlainFailure([&] { too_large.EnsureLoaded(); }), LoadFailure(over_limit.path, cause));
  EXPECT_FALSE(too_large.IsLoaded());
  EXPECT_TRUE(web.fetched.empty());
}

TEST(WsdlDocument, FileWithoutEndIsReadOnlyUpToTheLimit) {
  // A device has no size to look at first; reading stops one byte past the bound.
  constexpr std::size_t kLimit = 1 << 20;
  FakeWeb web;
  WsdlDocument endless("/dev/zero", web.Fetcher(), kLimit);
  EXPECT_EQ(PlainFailure([&] { endless.EnsureLoaded(); }),
            LoadFailure("/dev/zero", "Datei /dev/zero ist zu groß: mehr als 1048576 Bytes"));
}

// The same limit applies to a fetched body, but the cause names no file; the location stands in
// the frame only.
TEST(WsdlDocument, FetchedDocumentOverTheLimitIsRefused) {
  constexpr std::size_t kLimit = 4096;
  FakeWeb web;
  web.documents[kLocation] = DocumentOfSize(kLimit + 1);
  WsdlDocument wsdl(kLocation, web.Fetcher(), kLimit);
  EXPECT_EQ(PlainFailure([&] { wsdl.EnsureLoaded(); }),
            LoadFailure(kLocation, "Dokument zu groß: mehr als 4096 Bytes"));
  EXPECT_FALSE(wsdl.IsLoaded());
}

// Two bounds hold for imports: the limit for each document, and the same number of bytes for all
// the imports of one lookup together.
TEST(WsdlDocument, ImportsAreBoundEachAndTogether) {
  constexpr std::size_t kLimit = 4096;
  const std::string a = "http://127.0.0.1:8088/a.wsdl";
  const std::string b = "http://127.0.0.1:8088/b.wsdl";
  const std::string c = "http://127.0.0.1:8088/c.wsdl";
  FakeWeb web;
  web.documents[kLocation] =
      Definitions(R"(<wsdl:import location="a.wsdl"/><wsdl:import location="b.wsdl"/>)");
  // Each fits on its own, the two of them do not; the one over the limit is refused without the others.
  web.documents[a] = DocumentOfSize(kLimit * 6 / 10, "");
  // 4096 * 6 / 10 is 2457 bytes; two of them make 4914, over the limit of 4096. This is the
  // document that holds the service, so the search has to go past the first import to reach it.
  web.documents[b] = DocumentOfSize(kLimit * 6 / 10);
  WsdlDocument together(kLocation, web.Fetcher(), kLimit);
  const std::string too_much = "Importierte Dokumente zu groß: zusammen mehr als 4096 Bytes";
  // The failure names the import that went over the budget, not the document that asked for it.
  EXPECT_EQ(PlainFailure([&] { together.Endpoint("Send", "SendSoap"); }), LoadFailure(b, too_much));
  EXPECT_EQ(web.fetched, (std::vector<std::string>{kLocation, a, b}));
  // The budget belongs to one lookup: the next one has it whole again.
  web.documents[kLocation] = Definitions(R"(<wsdl:import location="b.wsdl"/>)");
  // A new object is needed, because the earlier one still holds the root document that imports
  // both.
  WsdlDocument one(kLocation, web.Fetcher(), kLimit);
  EXPECT_EQ(one.Endpoint("Send", "SendSoap"), "http://127.0.0.1:9/send.asmx");
  // Fetches the import a second time. If the 2457 bytes of the first lookup still counted, this
  // one would fail.
  EXPECT_EQ(one.Endpoint("Send", "SendSoap"), "http://127.0.0.1:9/send.asmx");

  web.documents[kLocation] = Definitions(R"(<wsdl:import location="c.wsdl"/>)");
  web.documents[c] = DocumentOfSize(kLimit + 1);
  WsdlDocument single(kLocation, web.Fetcher(), kLimit);
  EXPECT_EQ(PlainFailure([&] { single.Endpoint("Send", "SendSoap"); }),
            LoadFailure(c, "Dokument zu groß: mehr als 4096 Bytes"));
}

// The held document keeps only what the lookups read; whatever else it holds, around and inside
// the elements read, changes no answer of any later lookup.
TEST(WsdlDocument, HeldDocumentAnswersAsParsedWhateverElseItHolds) {
  // The extension holds a service named "Send" without ports. It must not be taken for the real
  // one, so a service counts only where it stands directly below the root.
  const std::string junk = R"(<!-- note --><wsdl:documentation>text <b/></wsdl:documentation>)"
                           R"(<x:extension xmlns:x="urn:x"><wsdl:service name="Send"/></x:extension>)";
  // The junk is put before, between and inside the elements that the lookups read, and types,
  // messages and an output body are added as well.
  const std::string gateway =
      "<wsdl:types><xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'/></wsdl:types>"
      "<wsdl:message name='m'><wsdl:part name='p'/></wsdl:message>" +
      junk + R"(<wsdl:binding name="SendSoap" type="tns:SendSoap">)" + junk +
      R"(<soap:binding transport="http://schemas.xmlsoap.org/soap/http"/>)"
      R"(<wsdl:operation name="QueryBalance2">)" +
      junk + R"(<soap:operation soapAction="urn:gw/QueryBalance2">)" + junk +
      R"(</soap:operation>)"
      R"(<wsdl:input>)" +
      junk + R"(<soap:body use="encoded" namespace="urn:gw:body">)" + junk +
      R"(</soap:body></wsdl:input><wsdl:output><soap:body namespace="urn:out"/></wsdl:output>)"
      R"(</wsdl:operation></wsdl:binding>)" +
      junk + R"(<wsdl:service name="Send">)" + junk +
      R"(<wsdl:port name="SendSoap" binding="tns:SendSoap">)" + junk +
      R"(<soap12:address location="http://soap12/"/><soap:address location="http://127.0.0.1:9/send.asmx">)" +
      junk + R"(</soap:address></wsdl:port></wsdl:service>)" + junk +
      R"(<wsdl:import location="other.wsdl">)" + junk + "</wsdl:import>";
  const std::string other = "http://127.0.0.1:8088/other.wsdl";
  FakeWeb web;
  web.documents[kLocation] = Definitions(gateway);
  web.documents[other] = Definitions(Gateway({.operation = "SendText"}, "http://other/"));
  WsdlDocument wsdl(kLocation, web.Fetcher());
  // The second round works on the document as it was held after the first one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(wsdl.Endpoint("Send", "SendSoap"), "http://127.0.0.1:9/send.asmx");
    EXPECT_EQ(wsdl.SoapAction("Send", "SendSoap", "QueryBalance2"), "urn:gw/QueryBalance2");
    EXPECT_EQ(wsdl.OperationNamespace("Send", "SendSoap", "QueryBalance2"), "urn:gw:body");
    // Found only in the import, which the held document still names.
    EXPECT_EQ(wsdl.SoapAction("Send", "SendSoap", "SendText"), "urn:gw/QueryBalance2");
  }
  EXPECT_EQ(web.Fetches(kLocation), 1);
  // Only the "SendText" lookup needs the import, once in each round; the other lookups are
  // answered by the held document.
  EXPECT_EQ(web.Fetches(other), 2);
}

// Imports are tried in document order until one answers, and none is kept. The counts at the end
// follow from that.
TEST(WsdlDocument, ImportsAreSearchedInOrderAndFetchedByEveryLookupThatReachesThem) {
  const std::string schema = "http://127.0.0.1:8088/types.xsd";
  const std::string second = "http://127.0.0.1:8088/second.wsdl";
  const std::string third = "http://127.0.0.1:8088/wsdl/third.wsdl";
  FakeWeb web;
  web.documents[kLocation] =
      Definitions(R"(<wsdl:import location="types.xsd"/><wsdl:import location="second.wsdl"/>)"
                  R"(<wsdl:import namespace="urn:gw" location="http://127.0.0.1:8088/wsdl/third.wsdl"/>)");
  // As an import, a root other than definitions is passed over; as the main document it would
  // refuse the lookup.
  web.documents[schema] = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"/>)";
  // The second document has the port but no binding; the third has both.
  web.documents[second] =
      Definitions(R"(<wsdl:service name="Send"><wsdl:port name="SendSoap" binding="tns:SendSoap">)"
                  R"(<soap:address location="http://second/"/></wsdl:port></wsdl:service>)");
  web.documents[third] = Definitions(Gateway({}, "http://third/"));
  WsdlDocument wsdl(kLocation, web.Fetcher());

  EXPECT_EQ(wsdl.Endpoint("Send", "SendSoap"), "http://second/");
  // The third document is not requested, since the second already gave the endpoint.
  EXPECT_EQ(web.fetched, (std::vector<std::string>{kLocation, schema, second}));

  // The second document knows the port but cannot resolve its binding, so this search goes on to
  // the third.
  EXPECT_EQ(wsdl.SoapAction("Send", "SendSoap", "QueryBalance2"), "urn:gw/QueryBalance2");
  EXPECT_EQ(wsdl.Endpoint("Send", "SendSoap"), "http://second/");
  EXPECT_EQ(web.Fetches(kLocation), 1);
  // Each of the three lookups passes through the second document; only the one for the action goes
  // on to the third.
  EXPECT_EQ(web.Fetches(second), 3);
  EXPECT_EQ(web.Fetches(third), 1);
}

// The import is not in the table, so fetching it would end in a 404 and fail the lookup.
TEST(WsdlDocument, DocumentThatAnswersItselfFetchesNoImport) {
  FakeWeb web;
  web.documents[kLocation] = Definitions(R"(<wsdl:import location="other.wsdl"/>)" + Gateway({}));
  WsdlDocument wsdl(kLocation, web.Fetcher());
  EXPECT_TRUE(wsdl.Endpoint("Send", "SendSoap").has_value());
  EXPECT_EQ(wsdl.SoapAction("Send", "SendSoap", "QueryBalance2"), "urn:gw/QueryBalance2");
  EXPECT_EQ(web.fetched, std::vector<std::string>{kLocation});
}

// Two separate brakes are shown: a location already visited in a lookup is not fetched again, and
// a chain of ever new locations is cut off at a bound.
TEST(WsdlDocument, ImportCyclesAndEndlessChainsEnd) {
  const std::string a = "http://127.0.0.1:8088/a.wsdl";
  FakeWeb web;
  web.documents[kLocation] =
      Definitions(R"(<wsdl:import location="send.asmx?WSDL"/><wsdl:import location="a.wsdl"/>)");
  // The first import leads back to the root document, the other two back to this one; "./a.wsdl"
  // and "a.wsdl" resolve to the same location.
  web.documents[a] = Definitions(R"(<wsdl:import location="http://127.0.0.1:8088/send.asmx?WSDL"/>)"
                                 R"(<wsdl:import location="./a.wsdl"/><wsdl:import location="a.wsdl"/>)");
  WsdlDocument cyclic(kLocation, web.Fetcher());
  EXPECT_EQ(cyclic.Endpoint("Send", "SendSoap"), std::nullopt);
  EXPECT_EQ(web.fetched, (std::vector<std::string>{kLocation, a}));

  // Every document names a new one.
  int served = 0;
  // Document 0 imports "1", that one imports "2" and so on, each resolved to a new location, so
  // remembering the visited ones would not end the search.
  WsdlDocument chain("http://127.0.0.1:8088/chain/0", [&served](const std::string&) {
    ++served;
    return Definitions(R"(<wsdl:import location=")" + std::to_string(served) + R"("/>)");
  });
  EXPECT_EQ(chain.Endpoint("Send", "SendSoap"), std::nullopt);
  // The exact bound is left open; what matters is that the chain ends soon and gives no endpoint
  // instead of a failure.
  EXPECT_LT(served, 100);
}

// An import that cannot be fetched is an error, not a missing answer: without it nobody can tell
// whether the name exists.
TEST(WsdlDocument, ImportThatCannotBeLoadedFailsTheLookup) {
  const std::string missing = "http://127.0.0.1:8088/missing.wsdl";
  FakeWeb web;
  web.documents[kLocation] = Definitions(R"(<wsdl:import location="missing.wsdl"/>)");
  WsdlDocument wsdl(kLocation, web.Fetcher());
  EXPECT_EQ(PlainFailure([&] { wsdl.Endpoint("Send", "SendSoap"); }),
            LoadFailure(missing, NotFound(missing)));
  // The main document was loaded and stays held; the failure concerns the import alone.
  EXPECT_TRUE(wsdl.IsLoaded());
  // The failed import is tried again by the next lookup, which fails with the same message.
  EXPECT_EQ(PlainFailure([&] { wsdl.SoapAction("Send", "SendSoap", "QueryBalance2"); }),
            LoadFailure(missing, NotFound(missing)));
  EXPECT_EQ(web.Fetches(kLocation), 1);
}

// The file named here answers these very names when it is opened as a local document, so an
// endpoint would prove that it had been read. The import is skipped and does not fail the lookup.
TEST(WsdlDocument, RemoteDocumentCannotImportLocalFiles) {
  FakeWeb web;
  web.documents[kLocation] =
      Definitions(R"(<wsdl:import location="file://)" + test::DataDir() + R"(/wsdl/send.wsdl"/>)");
  WsdlDocument wsdl(kLocation, web.Fetcher());
  EXPECT_EQ(wsdl.Endpoint("Send", "SendSoap"), std::nullopt);
  // The file location was not handed to the fetcher either.
  EXPECT_EQ(web.fetched, std::vector<std::string>{kLocation});
}

}  // namespace
}  // namespace trovik::soap
