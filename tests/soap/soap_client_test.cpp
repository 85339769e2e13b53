/*
 * Drives the SOAP client component over real loopback HTTP and judges it by what reaches the wire,
 * what the hooks see and which failure is raised. Most tests script the answers of an in-process
 * gateway, make calls through the contract proxy or by operation index, and then read back the
 * logged requests by position, since the order and number of GETs and POSTs show what was fetched,
 * held or reconnected. The later tests stall a server or a handshake on purpose, so that a cancel
 * or a time limit has something to end.
 */
#include "soap/soap_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "service/contract.h"
#include "service/send_soap_proxy.h"
#include "soap/errors.h"
#include "support/loopback_server.h"
#include "support/soap_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace trovik::soap {
namespace {

constexpr const char* kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
    "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>";
constexpr const char* kEnvelopeEnd = "</soap:Body></soap:Envelope>";

// The body goes in as markup and is not escaped, so callers can pass whole elements, a fault or a
// result alike.
std::string Envelope(const std::string& body) { return kEnvelopeStart + body + kEnvelopeEnd; }

// A gateway WSDL whose port points at the given endpoint.
std::string GatewayWsdl(const std::string& endpoint, const std::string& balance_action) {
  // The two operations differ on purpose. QueryBalance2 states a soapAction and an input
  // namespace, so a test can see values taken from the document; SendSimpleSMS states neither and
  // so drives the fallback to the contract's own. Adding either attribute to SendSimpleSMS would
  // defeat the fallback test and change the number of import lookups counted further down.
  const std::string ns(service::ServiceNamespace());
  return "<?xml version=\"1.0\"?>"
         "<wsdl:definitions xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\" "
         "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" xmlns:tns=\"" +
         ns + "\" targetNamespace=\"" + ns +
         "\">"
         "<wsdl:binding name=\"SendSoap\" type=\"tns:SendSoap\">"
         "<wsdl:operation name=\"QueryBalance2\"><soap:operation soapAction=\"" +
         balance_action +
         "\"/><wsdl:input><soap:body use=\"encoded\" "
         "namespace=\"urn:balance-ns\"/></wsdl:input></wsdl:operation>"
         "<wsdl:operation name=\"SendSimpleSMS\"><soap:operation/><wsdl:input><soap:body use=\"encoded\"/>"
         "</wsdl:input></wsdl:operation>"
         "</wsdl:binding>"
         "<wsdl:service name=\"Send\"><wsdl:port name=\"SendSoap\" binding=\"tns:SendSoap\">"
         "<soap:address location=\"" +
         endpoint + "\"/></wsdl:port></wsdl:service></wsdl:definitions>";
}

// The gateway's WSDL points at itself; a POST is answered with a balance of 123 until a test says otherwise.
class SoapClientTest : public ::testing::Test {
 protected:
  SoapClientTest() {
    // The endpoint comes from the running gateway, whose port is known only once it exists, so the
    // document is built here and not as a constant.
    gateway_.Serve("/send.asmx", GatewayWsdl(gateway_.Endpoint(), kBalanceAction));
    gateway_.Answer(200, Envelope("<r><QueryBalance2Result>123</QueryBalance2Result></r>"));
  }
  RIOConfig Config() const {
    // Starts from the contract's defaults and changes just the WSDL location, so calls made with
    // it fetch the document before they post. Tests that want no fetch build an RIOConfig with a
    // url instead.
    RIOConfig config = service::DefaultRIOConfig();
    config.wsdl_location = gateway_.WsdlUrl();
    return config;
  }
  // Calls QueryBalance2 through the contract proxy, as the window does.
  static std::string Balance(THTTPRIO& rio, const std::string& user = "u",
                             const std::string& password = "p") {
    return service::GetSendSoap(rio)->QueryBalance2(user, password);
  }

  // Has the same form as the contract's own action: namespace, slash, operation name. A test that
  // must tell the document's action from the contract's gives the WSDL another one, such as the
  // /FromImport action below.
  static inline const std::string kBalanceAction =
      std::string(service::ServiceNamespace()) + "/QueryBalance2";
  // googletest builds a new fixture for each test, so the request log starts empty and answers set
  // by one test do not leak into the next.
  test::SoapGateway gateway_;
};

TEST_F(SoapClientTest, FirstCallFetchesTheWsdlOnceAndTheSecondReusesTheConnection) {
  THTTPRIO rio(Config());
  EXPECT_EQ(Balance(rio), "123");
  EXPECT_EQ(Balance(rio), "123");
  const auto seen = gateway_.Requests();
  // One GET for the document and two POSTs. This is an ASSERT because the lines below index into
  // the list and would read past its end if it were shorter.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Method(), "GET");
  EXPECT_EQ(seen[1].Method(), "POST");
  EXPECT_EQ(seen[2].Method(), "POST");
  EXPECT_EQ(seen[1].connection, seen[2].connection);  // the same connection
  // SOAP 1.1 puts the action in double quotes, so the quotes are part of the expected header
  // value.
  EXPECT_EQ(seen[1].Header("SOAPAction"),
            "\"" + std::string(service::ServiceNamespace()) + "/QueryBalance2\"");
  // The operation namespace comes from the WSDL's input body.
  EXPECT_NE(seen[1].body.find("xmlns:NS1=\"urn:balance-ns\""), std::string::npos) << seen[1].body;
}

TEST_F(SoapClientTest, ActionAndNamespaceFallBackToTheContractsOwn) {
  THTTPRIO rio(Config());
  // The answer is still the balance envelope, with a QueryBalance2Result element inside. That the
  // call returns 123 shows that the result is not looked up by the operation's name, which lets
  // one canned answer serve several operations.
  EXPECT_EQ(service::GetSendSoap(rio)->SendSimpleSMS("u", "p", "+49", "hi"), "123");
  const auto seen = gateway_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Header("SOAPAction"),
            "\"" + std::string(service::ServiceNamespace()) + "/SendSimpleSMS\"");
  EXPECT_NE(seen[1].body.find("xmlns:NS1=\"" + std::string(service::ServiceNamespace()) + "\""),
            std::string::npos);
}

TEST_F(SoapClientTest, HooksSeeTheTrafficInOrderAndCannotChangeTheWire) {
  THTTPRIO rio(Config());
  std::vector<std::string> events;
  std::string hooked_request;
  rio.OnBeforeExecute = [&](std::string_view method, std::string& request) {
    events.push_back("before " + std::string(method));
    // The copy has to be taken before the next line overwrites the string, as it is compared with
    // the posted body at the end.
    hooked_request = request;
    request = "rewritten";  // discarded
  };
  rio.OnAfterExecute = [&](std::string_view method, MemoryStream& response) {
    events.push_back("after " + std::string(method));
    EXPECT_EQ(response.Position(), response.Size());
    char c;
    EXPECT_EQ(response.Read(&c, 1), 0u);  // at its end: reading without rewinding yields nothing
  };
  EXPECT_EQ(Balance(rio), "123");
  EXPECT_EQ(events, (std::vector<std::string>{"before QueryBalance2", "after QueryBalance2"}));
  const auto seen = gateway_.Requests();
  // The last request is the POST; the GET for the WSDL comes first and has no part in the
  // comparison.
  EXPECT_EQ(seen.back().body, hooked_request);
}

// A request hook that calls again through another port type makes the component look its actions up
// anew; the call under way still posts with its own.
TEST_F(SoapClientTest, ACallFromTheRequestHookLeavesTheCallUnderWayItsAction) {
  RIOConfig config;
  // With a url and no WSDL location, the actions come from the port types' tables, so the changed
  // action in the copied table below can be told from the contract's on the wire.
  config.url = gateway_.Endpoint();
  THTTPRIO rio(config);
  const PortTypeInfo& send_soap = service::SendSoapPortType();
  // The search has no bound: it relies on the contract having an operation called QueryBalance2.
  std::size_t index = 0;
  while (send_soap.operations[index].name != "QueryBalance2") ++index;
  // Works on a copy so that the shared contract table stays as it is. The copy keeps the order, so
  // the same index names QueryBalance2 in both port types.
  std::vector<OperationInfo> operations(send_soap.operations.begin(), send_soap.operations.end());
  operations[index].action = "urn:other-action";
  const PortTypeInfo other{"Other", send_soap.namespace_uri, operations};
  const std::string user = "u", password = "p";
  // Holds the addresses of the two strings, which therefore have to outlive both the outer and the
  // nested Invoke.
  const ArgRef args[] = {&user, &password};
  bool nested = false;
  rio.OnBeforeExecute = [&](std::string_view, std::string&) {
    // The nested call runs this hook again. The exchange returns false the first time and true
    // from then on, so the second entry leaves at once; without it the calls would nest without
    // end.
    if (std::exchange(nested, true)) return;
    EXPECT_EQ(std::get<std::string>(rio.Invoke(other, index, args)), "123");
  };
  EXPECT_EQ(std::get<std::string>(rio.Invoke(send_soap, index, args)), "123");
  const auto posts = gateway_.Posts();
  ASSERT_EQ(posts.size(), 2u);
  // The nested call finishes inside the outer call's hook, before the outer call has posted, so it
  // is the first POST although it was started second.
  EXPECT_EQ(posts[0].Header("SOAPAction"), "\"urn:other-action\"");
  EXPECT_EQ(posts[1].Header("SOAPAction"), "\"" + send_soap.operations[index].action + "\"");
}

TEST_F(SoapClientTest, WhatTheResponseHookLeavesInTheStreamIsDecodedFromItsStart) {
  THTTPRIO rio(Config());
  rio.OnAfterExecute = [](std::string_view, MemoryStream& response) {
    // The stream still holds the gateway's envelope with 123 when the hook gets it. Clearing first
    // makes the new envelope the whole content, and the hook does not rewind after writing, so
    // decoding has to go back to the start by itself.
    response.Clear();
    response.Write(Envelope("<r><x>changed</x></r>"));
  };
  EXPECT_EQ(Balance(rio), "changed");
}

TEST_F(SoapClientTest, WhichHooksRunDependsOnWhereTheCallFails) {
  struct Case {
    const char* name;
    int status;
    std::string answer;
    std::vector<std::string> hooks;
    std::string message;
    bool connected_after;
  };
  // The cases fail at three different points. A 500 that carries a SOAP fault counts as a
  // response, so the after hook runs and the connection stays open. A 404 fails in the exchange
  // itself: no after hook, and the connection is closed. A broken body with status 200 arrives in
  // full, so the after hook runs and the connection survives, and only the decoding fails.
  const Case cases[] = {
      {"fault",
       500,
       Envelope(
           "<soap:Fault><faultcode>soap:Server</faultcode><faultstring>Server was unable to process request."
           "</faultstring></soap:Fault>"),
       {"before", "after"},
       "Server was unable to process request.",
       true},
      {"transport", 404, "gone", {"before"}, "Not Found (404) - '", false},
      {"undecodable", 200, "<broken", {"before", "after"}, "Linie", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.Answer(c.status, c.answer);
    // A new component per case, so that the connection state checked at the end comes from this
    // case's call alone.
    THTTPRIO rio(Config());
    std::vector<std::string> hooks;
    rio.OnBeforeExecute = [&](std::string_view, std::string&) { hooks.push_back("before"); };
    rio.OnAfterExecute = [&](std::string_view, MemoryStream&) { hooks.push_back("after"); };
    try {
      Balance(rio);
      ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
      // Compared as a fragment, because the rest of the text varies with the case, such as the URL
      // that follows the 404.
      EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
    }
    EXPECT_EQ(hooks, c.hooks);
    EXPECT_EQ(rio.IsConnected(), c.connected_after);
  }
}

TEST_F(SoapClientTest, AFailedExchangeClosesTheConnectionAndTheNextCallReconnects) {
  THTTPRIO rio(Config());
  EXPECT_EQ(Balance(rio), "123");
  gateway_.Answer(503, "busy");
  // The 503 body is no envelope, so this is an HTTP failure and not a fault, and it drops the
  // connection that the first call had opened.
  EXPECT_THROW(Balance(rio), ESOAPHTTPException);
  EXPECT_FALSE(rio.IsConnected());
  gateway_.Answer(200, Envelope("<r><x>456</x></r>"));
  EXPECT_EQ(Balance(rio), "456");
  const auto seen = gateway_.Requests();
  ASSERT_EQ(seen.size(), 4u);  // the WSDL was held: one GET in all
  // The log reads GET, POST (200), POST (503), POST (200). Positions 2 and 3 are the failed post
  // and the one after it, which has to arrive on a new connection.
  EXPECT_NE(seen[2].connection, seen[3].connection);
}

TEST_F(SoapClientTest, AFailedWsdlFetchRunsNoHookAndTheNextCallFetchesAgain) {
  // The document is the valid one; just the status is 404. The status alone must make the fetch
  // fail, even though the body could be read as a WSDL.
  gateway_.Serve("/send.asmx", GatewayWsdl(gateway_.Endpoint(), kBalanceAction), 404);
  RIOConfig config = Config();
  THTTPRIO rio(config);
  int hooks = 0;
  rio.OnBeforeExecute = [&](std::string_view, std::string&) { ++hooks; };
  // The second round shows that the failure is not remembered: the component asks for the document
  // again, which gives the second GET counted below.
  for (int i = 0; i < 2; ++i) {
    try {
      Balance(rio);
      ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
      // Searching backwards from position 0 can match nowhere else, so a result of 0 means that
      // the message starts with this text.
      EXPECT_EQ(e.Message().rfind(
                    "WSDL-Datei/-Ort kann nicht geladen werden: " + config.wsdl_location + ".  Fehler [", 0),
                0u)
          << e.Message();
      EXPECT_NE(e.Message().find("(404)"), std::string::npos) << e.Message();
    }
  }
  EXPECT_EQ(hooks, 0);
  EXPECT_FALSE(rio.IsWsdlLoaded());
  EXPECT_EQ(gateway_.Requests().size(), 2u);  // two GETs, no POST
}

TEST_F(SoapClientTest, EndpointAndConfigurationFailures) {
  {
    // The document loads, but its one service is called send in lower case and has no port, so
    // there is no endpoint to read for Send/SendSoap.
    gateway_.Serve(
        "/send.asmx",
        "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\"><service name=\"send\"/></definitions>");
    THTTPRIO rio(Config());
    try {
      Balance(rio);
      ADD_FAILURE() << "no failure";
    } catch (const ESOAPHTTPException& e) {
      EXPECT_EQ(e.Message(), "URL-Endpunkt für Service/Port 'Send'/'SendSoap' kann nicht von WSDL '" +
                                 gateway_.WsdlUrl() + "' gelesen werden");
      // The failure comes from the document's content and not from an HTTP answer, hence status 0.
      EXPECT_EQ(e.StatusCode(), 0);
    }
  }
  {
    // The address is found this time but has a scheme the client does not speak, so the call fails
    // on the URL before anything is posted.
    gateway_.Serve("/send.asmx", GatewayWsdl("ftp://127.0.0.1/send.asmx", "x"));
    THTTPRIO rio(Config());
    try {
      Balance(rio);
      ADD_FAILURE() << "no failure";
    } catch (const ESOAPHTTPException& e) {
      EXPECT_EQ(e.Message(),
                "Ungültige URL 'ftp://127.0.0.1/send.asmx' - unterstützt nur Schemata 'http' und 'https'");
    }
  }
  {
    // Neither a url nor a WSDL location is set. The braces matter: with RIOConfig() in their place
    // the line would declare a function called rio.
    THTTPRIO rio(RIOConfig{});
    EXPECT_THROW(Balance(rio), ESOAPHTTPException);
  }
}

TEST_F(SoapClientTest, AConfiguredUrlIsUsedWithoutTheWsdl) {
  RIOConfig config;
  config.url = gateway_.Endpoint();
  THTTPRIO rio(config);
  EXPECT_EQ(Balance(rio), "123");
  const auto seen = gateway_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method(), "POST");
  EXPECT_EQ(seen[0].Header("SOAPAction"),
            "\"" + std::string(service::ServiceNamespace()) + "/QueryBalance2\"");
}

// The action of a call without a WSDL document is the one the port type's own table gives: no other
// port type, nor anything registered elsewhere, stands in for it.
TEST_F(SoapClientTest, WithoutTheWsdlTheActionIsTheOperationsOwn) {
  // The second row is the one called. The first has a different action, so taking the wrong row
  // would show in the header, and the port type shares the name SendSoap with the contract, so a
  // lookup by name would show as well.
  const std::vector<OperationInfo> operations = {
      {"First", OperationStyle::Plain, {}, nullptr, nullptr, "urn:other/First"},
      {"QueryBalance2", OperationStyle::Plain, {}, nullptr, nullptr, "urn:other/Balance"},
  };
  const PortTypeInfo other{"SendSoap", "urn:other", operations};
  RIOConfig config;
  config.url = gateway_.Endpoint();
  THTTPRIO rio(config);
  EXPECT_EQ(std::get<std::string>(rio.Invoke(other, 1, {})), "123");
  const auto seen = gateway_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("SOAPAction"), "\"urn:other/Balance\"");
  // With no arguments passed, the operation element is written as an empty, self-closed one.
  EXPECT_NE(seen[0].body.find("<NS1:QueryBalance2 xmlns:NS1=\"urn:other\"/>"), std::string::npos)
      << seen[0].body;
}

// The held document never changes, so what a call reads from it is read once: later calls look
// nothing up again, which shows where a lookup would have to fetch an imported document again.
TEST_F(SoapClientTest, LookupsInTheHeldDocumentAreMadeOncePerOperation) {
  const std::string ns(service::ServiceNamespace());
  // The outer document has no binding and no service, just the import, so a lookup that is not
  // answered from held values has to go through the imported document and leaves a GET in the log.
  gateway_.Serve("/send.asmx",
                 "<wsdl:definitions xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\" targetNamespace=\"" + ns +
                     "\"><wsdl:import namespace=\"" + ns + "\" location=\"" + gateway_.Url("/imported.wsdl") +
                     "\"/></wsdl:definitions>");
  gateway_.Serve("/imported.wsdl", GatewayWsdl(gateway_.Endpoint(), ns + "/FromImport"));
  THTTPRIO rio(Config());
  for (int call = 0; call < 3; ++call) EXPECT_EQ(Balance(rio), "123");
  EXPECT_EQ(service::GetSendSoap(rio)->SendSimpleSMS("u", "p", "+49", "hi"), "123");
  EXPECT_EQ(service::GetSendSoap(rio)->SendSimpleSMS("u", "p", "+49", "hi"), "123");

  std::vector<std::string> trail;
  for (const auto& seen : gateway_.Requests()) {
    trail.push_back(std::string(seen.Method()) + " " + seen.Path());
    // Only the balance posts are checked here, because SendSimpleSMS finds no action or namespace
    // in the import and posts with the contract's.
    if (seen.Method() == "POST" && seen.body.find("QueryBalance2") != std::string::npos) {
      EXPECT_EQ(seen.Header("SOAPAction"), "\"" + ns + "/FromImport\"");
      EXPECT_NE(seen.body.find("xmlns:NS1=\"urn:balance-ns\""), std::string::npos);
    }
  }
  // QueryBalance2's first call reads namespace, endpoint and action through the import; SendSimpleSMS
  // finds neither namespace nor action there, so its first call walks the import twice.
  EXPECT_EQ(trail, (std::vector<std::string>{"GET /send.asmx", "GET /imported.wsdl", "GET /imported.wsdl",
                                             "GET /imported.wsdl", "POST /send.asmx", "POST /send.asmx",
                                             "POST /send.asmx", "GET /imported.wsdl", "GET /imported.wsdl",
                                             "POST /send.asmx", "POST /send.asmx"}));
}

TEST_F(SoapClientTest, ANamespaceFromTheWsdlIsPostedAsTheNamespaceItNames) {
  std::string wsdl = GatewayWsdl(gateway_.Endpoint(), "urn:action");
  const std::string plain = "namespace=\"urn:balance-ns\"";
  // If the text were missing, find would give npos and replace would throw std::out_of_range, so a
  // change to GatewayWsdl's wording stops this test instead of passing unnoticed.
  wsdl.replace(wsdl.find(plain), plain.size(), "namespace=\"urn:a&amp;b&lt;c\"");
  gateway_.Serve("/send.asmx", wsdl);
  THTTPRIO rio(Config());
  EXPECT_EQ(Balance(rio), "123");
  const auto seen = gateway_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // In the document the attribute stands for the namespace urn:a&b<c. Posting it correctly takes
  // one decoding and one escaping: leaving out the escaping would give a body that is not well
  // formed, and escaping the raw text again would give &amp;amp; in place of &amp;.
  EXPECT_NE(seen[1].body.find("<NS1:QueryBalance2 xmlns:NS1=\"urn:a&amp;b&lt;c\">"), std::string::npos)
      << seen[1].body;
}

// A gateway whose document names another namespace than it speaks: a namespace given in the settings
// rules the body, the records' types and every action, whatever the document says.
TEST_F(SoapClientTest, AConfiguredServiceNamespaceOverridesTheDocumentsNamespacesAndActions) {
  RIOConfig config = Config();
  // The served document states both an action and the namespace urn:balance-ns for QueryBalance2,
  // so this setting has something to override in each place.
  config.service_namespace = "urn:configured";
  THTTPRIO rio(config);
  EXPECT_EQ(Balance(rio), "123");
  service::SendSMS2 record;
  record.User = "u";
  try {
    service::GetSendSoap(rio)->SendSMS2(&record);
  } catch (const Exception&) {
    // The answer is the balance's; only what was posted matters here.
  }
  const auto seen = gateway_.Requests();
  // The exception above is swallowed, so this count is what proves that the record call got as far
  // as posting.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].Header("SOAPAction"), "\"urn:configured/QueryBalance2\"");
  EXPECT_NE(seen[1].body.find("<NS1:QueryBalance2 xmlns:NS1=\"urn:configured\">"), std::string::npos)
      << seen[1].body;
  EXPECT_EQ(seen[2].Header("SOAPAction"), "\"urn:configured/SendSMS2\"");
  EXPECT_NE(seen[2].body.find("urn:configured"), std::string::npos) << seen[2].body;
  // The record's type declarations carry a namespace of their own, so it is not enough to find the
  // configured one: the contract's must not appear anywhere in the body.
  EXPECT_EQ(seen[2].body.find(std::string(service::ServiceNamespace())), std::string::npos) << seen[2].body;
}

TEST_F(SoapClientTest, AnOperationThatThePortTypeDoesNotHaveFailsInTheFamily) {
  THTTPRIO rio(Config());
  const PortTypeInfo& port_type = service::SendSoapPortType();
  // The size is the first index past the end, the smallest one that must be refused.
  const std::size_t beyond = port_type.operations.size();
  EXPECT_THROW(rio.Invoke(port_type, beyond, {}), ESOAPArgumentError);
  EXPECT_THROW(rio.BuildRequestFor(port_type, beyond, {}), ESOAPArgumentError);
  // The index is checked before anything else happens on the network: not even the WSDL is
  // fetched.
  EXPECT_TRUE(gateway_.Requests().empty());
}

// What the gateways dialog's test shows: the endpoint and namespace a call would use, or the failure
// the call would raise, from the document fetched as a call fetches it.
TEST_F(SoapClientTest, DescribeServiceTellsTheEndpointAndNamespaceACallWouldUse) {
  const std::string endpoint = gateway_.Endpoint();
  // The contract's first operation names a namespace of its own.
  std::string first_namespace = GatewayWsdl(endpoint, "x");
  // Inserted after the other operations in the binding. The expected urn:first thus shows that the
  // description goes by the contract's first operation and not by the first namespace in the
  // document, which is urn:balance-ns.
  first_namespace.insert(first_namespace.find("</wsdl:binding>"),
                         "<wsdl:operation name=\"SendSimpleSMS2\"><wsdl:input><soap:body use=\"literal\" "
                         "namespace=\"urn:first\"/></wsdl:input></wsdl:operation>");
  const std::string unknown_service =
      "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\"><service name=\"Other\"/></definitions>";
  const struct {
    const char* name;
    std::string document;
    int status;
    std::string configured_namespace;
    // Holds the expected endpoint when the description succeeds, or the beginning of the failure
    // message when it does not; the next field tells which.
    std::string endpoint_or_failure;
    std::string service_namespace;
  } cases[] = {
      {"the document's namespace", first_namespace, 200, "", endpoint, "urn:first"},
      {"a configured namespace", first_namespace, 200, "urn:configured", endpoint, "urn:configured"},
      {"no namespace in the document", GatewayWsdl(endpoint, "x"), 200, "", endpoint,
       std::string(service::ServiceNamespace())},
      {"no endpoint", unknown_service, 200, "",
       "URL-Endpunkt für Service/Port 'Send'/'SendSoap' kann nicht von WSDL '" + gateway_.WsdlUrl() +
           "' gelesen werden",
       ""},
      {"no document", "gone", 404, "", "WSDL-Datei/-Ort kann nicht geladen werden: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.Serve("/send.asmx", c.document, c.status);
    RIOConfig config = Config();
    config.service_namespace = c.configured_namespace;
    THTTPRIO rio(config);
    // An empty expected namespace marks a case that has to fail. Successful cases have one to
    // name, if need be the contract's own.
    if (c.service_namespace.empty()) {
      try {
        rio.DescribeService(service::SendSoapPortType());
        ADD_FAILURE() << "no failure";
      } catch (const Exception& e) {
        // Compared from the start only, since the text for the missing document goes on with the
        // location and the HTTP failure.
        EXPECT_EQ(e.Message().rfind(c.endpoint_or_failure, 0), 0u) << e.Message();
      }
      continue;
    }
    const ServiceDescription found = rio.DescribeService(service::SendSoapPortType());
    EXPECT_EQ(found.service, "Send");
    EXPECT_EQ(found.port, "SendSoap");
    EXPECT_EQ(found.endpoint, c.endpoint_or_failure);
    EXPECT_EQ(found.service_namespace, c.service_namespace);
    // Fetched as a call fetches it: the component holds the document for its calls.
    EXPECT_TRUE(rio.IsWsdlLoaded());
  }
}

// A gateway that never answers the fetch holds the description no longer than a call's bound.
TEST(DescribeService, AFetchThatGetsNoAnswerEndsAtTheTransferBound) {
  test::LoopbackServer silent([](const test::HttpRequest&) {
    // No bytes at all are sent and the connection is held open, so the client sees neither an
    // answer nor an end.
    return test::Reply{"", test::AfterReply::Stall};
  });
  RIOConfig config = service::DefaultRIOConfig();
  config.wsdl_location = silent.Url("/send.asmx?WSDL");
  // With the stall timeout at 0, the one-second transfer limit is what has to end the fetch.
  config.transport.stall_timeout_seconds = 0;
  config.transport.transfer_timeout_seconds = 1;
  THTTPRIO rio(config);
  try {
    rio.DescribeService(service::SendSoapPortType());
    ADD_FAILURE() << "no failure";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message().rfind("WSDL-Datei/-Ort kann nicht geladen werden: ", 0), 0u) << e.Message();
  }
}

TEST(MultipartEnvelope, TheFirstPartIsTheEnvelope) {
  const std::string body =
      "--b1\r\nContent-Type: text/xml\r\n\r\n<Envelope/>\r\n--b1\r\nContent-Type: "
      "image/png\r\n\r\nPNG\r\n--b1--\r\n";
  // The line break before the next boundary belongs to the delimiter and not to the part, so it is
  // not in the result. A body without the boundary, as in the next check, comes back unchanged.
  EXPECT_EQ(ExtractMultipartEnvelope(body, "b1"), "<Envelope/>");
  EXPECT_EQ(ExtractMultipartEnvelope("<plain/>", "b1"), "<plain/>");
}

// ---- Cancel ----------------------------------------------------------------------------------------

// Where a stalled exchange is when it is cancelled, and who cancels it.
enum class Stalls { BeforeTheFirstByte, InTheBody, InTheWsdlFetch };
// OtherThread cancels while the calling thread is inside the call; WaitHook cancels from a hook
// that the component runs during its own call, so Cancel has to work from both places.
enum class Canceller { OtherThread, WaitHook };
struct CancelCase {
  // Becomes part of the generated test's name, so it has to be unique and made of letters, digits
  // and underscores.
  const char* name;
  Stalls stalls;
  Canceller canceller;
};

class CallCancel : public ::testing::TestWithParam<CancelCase> {};

std::string Balance(THTTPRIO& rio) { return service::GetSendSoap(rio)->QueryBalance2("u", "p"); }

// A gateway that stalls the first request of the kind the case names, once that request has arrived
// whole, and answers every later request at once.
TEST_P(CallCancel, EndsTheCallWithTheCancelFailureAndTheNextCallConnectsAfresh) {
  const CancelCase c = GetParam();
  const std::string ok = Envelope("<r><QueryBalance2Result>5</QueryBalance2Result></r>");
  const std::string balance_action = std::string(service::ServiceNamespace()) + "/QueryBalance2";
  // Lets exactly one request stall: exchange returns false to the first that asks, even if
  // requests are handled on different threads. It also protects the promise, whose set_value
  // throws when called twice.
  std::atomic<bool> stalled_once{false};
  std::promise<void> arrived;
  std::shared_future<void> arrival = arrived.get_future().share();
  // Says the same as the promise, in a form the wait hook can poll without blocking the call it
  // runs in.
  std::atomic<bool> arrived_flag{false};
  // Captured by reference while still empty, because the port is known only after the server has
  // started. It is filled before the component makes its first request, so the handler reads the
  // finished value.
  std::string endpoint;
  test::LoopbackServer server([&](const test::HttpRequest& request) {
    const bool is_get = request.Method() == "GET";
    // In the cases that stall a POST, the document is delivered at once and does not use up the
    // one stall.
    if (is_get && c.stalls != Stalls::InTheWsdlFetch)
      return test::Reply{test::HttpAnswer(200, "OK", "text/xml", GatewayWsdl(endpoint, balance_action))};
    if (!stalled_once.exchange(true)) {
      arrived_flag = true;
      arrived.set_value();
      std::string bytes;
      // The head announces the full length but 10 bytes follow, so the client has a status and
      // part of a body and waits for the rest. In the other two cases the bytes stay empty and it
      // waits for the first one.
      if (c.stalls == Stalls::InTheBody) {
        // The head and the first bytes of a longer body.
        bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(ok.size()) +
                "\r\n\r\n" + ok.substr(0, 10);
      }
      return test::Reply{bytes, test::AfterReply::Stall};
    }
    if (is_get)
      return test::Reply{test::HttpAnswer(200, "OK", "text/xml", GatewayWsdl(endpoint, balance_action))};
    return test::Reply{test::HttpAnswer(200, "OK", "text/xml", ok)};
  });
  endpoint = server.Url("/send.asmx");
  RIOConfig config = service::DefaultRIOConfig();
  config.wsdl_location = server.Url("/send.asmx?WSDL");
  THTTPRIO rio(config);
  std::vector<ExchangeRecord> records;
  rio.OnExchange = [&records](const ExchangeRecord& record) { records.push_back(record); };
  std::atomic<bool> cancelled{false};
  std::thread canceller;
  if (c.canceller == Canceller::WaitHook) {
    rio.SetWaitHook([&] {
      // Waits for the arrival so that the cancel hits the intended phase. The hook stays installed
      // for the second call too, and the check of cancelled keeps it from ending that one as well.
      if (arrived_flag && !cancelled) cancelled = rio.Cancel();
    });
  } else {
    canceller = std::thread([&] {
      // The time limit lets the thread finish, and the join below return, if the request does not
      // arrive.
      if (arrival.wait_for(std::chrono::seconds(60)) == std::future_status::ready) cancelled = rio.Cancel();
    });
  }
  try {
    Balance(rio);
    ADD_FAILURE() << "no failure";
  } catch (const ECallCancelled& e) {
    EXPECT_EQ(e.Message(), "Operation abgebrochen");
  } catch (const Exception& e) {
    ADD_FAILURE() << "another failure: " << e.Message();
  }
  // The thread uses locals of this test, so it has to end before they go, and destroying a
  // joinable thread would terminate the program. Joining here also makes its result ready for the
  // next line.
  if (canceller.joinable()) canceller.join();
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(rio.IsConnected());
  ASSERT_FALSE(records.empty());
  // The last record is looked at because a cancelled POST follows the record of a WSDL fetch that
  // succeeded.
  EXPECT_EQ(records.back().kind,
            c.stalls == Stalls::InTheWsdlFetch ? ExchangeKind::WsdlFetch : ExchangeKind::Post);
  EXPECT_EQ(records.back().outcome, ExchangeOutcome::Failure);
  EXPECT_EQ(records.back().outcome_text, "Operation abgebrochen");

  // A Cancel between calls is not kept for the next one.
  EXPECT_FALSE(rio.Cancel());
  EXPECT_EQ(Balance(rio), "5");
  const auto seen = server.Requests();
  ASSERT_GE(seen.size(), 2u);
  // The last two requests are the cancelled POST and the new one. Where the fetch was cancelled
  // they are the repeated GET and the POST, which are expected on different connections too.
  EXPECT_NE(seen[seen.size() - 2].connection, seen.back().connection);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, CallCancel,
    ::testing::Values(CancelCase{"FirstByteFromOtherThread", Stalls::BeforeTheFirstByte,
                                 Canceller::OtherThread},
                      CancelCase{"FirstByteFromWaitHook", Stalls::BeforeTheFirstByte, Canceller::WaitHook},
                      CancelCase{"BodyFromOtherThread", Stalls::InTheBody, Canceller::OtherThread},
                      CancelCase{"BodyFromWaitHook", Stalls::InTheBody, Canceller::WaitHook},
                      CancelCase{"WsdlFetchFromOtherThread", Stalls::InTheWsdlFetch, Canceller::OtherThread},
                      CancelCase{"WsdlFetchFromWaitHook", Stalls::InTheWsdlFetch, Canceller::WaitHook}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

// A server whose accept queue is full: a connection to it stays unanswered in its handshake.
class UnansweredConnect {
 public:
  UnansweredConnect() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port is left at 0, so the system picks a free one and getsockname reads it back.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // On a failure the constructor leaves the port at 0 without throwing, and the test asserts on
    // that. A failed socket call ends here as well, since bind refuses a descriptor of -1.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listen_fd_, 0) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // Connections that fill the queue: never accepted.
    for (int i = 0; i < 2; ++i) {
      // Non-blocking, so that connect returns at once even when the queue is full. Linux lets one
      // connection more than the backlog into the queue, so with a backlog of 0 the first filler
      // takes the place and the second makes sure.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
      // The descriptors stay open as long as the object, as closing them would undo the fillers'
      // part in keeping the queue full.
      fillers_.push_back(fd);
    }
  }
  ~UnansweredConnect() {
    for (const int fd : fillers_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  // A copy would close the same descriptors a second time.
  UnansweredConnect(const UnansweredConnect&) = delete;
  UnansweredConnect& operator=(const UnansweredConnect&) = delete;
  int Port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(CancelledCall, EndsAConnectThatGetsNoAnswer) {
  const UnansweredConnect unanswered;
  ASSERT_NE(unanswered.Port(), 0);
  RIOConfig config = service::DefaultRIOConfig();
  // A url and no WSDL fetch, so the connect that hangs is the one for the POST and a single
  // exchange is recorded.
  config.url = "http://127.0.0.1:" + std::to_string(unanswered.Port()) + "/send.asmx";
  THTTPRIO rio(config);
  std::vector<ExchangeRecord> records;
  rio.OnExchange = [&records](const ExchangeRecord& record) { records.push_back(record); };
  // Cancelled at the hook's first call, while the connection is being set up.
  rio.SetWaitHook([&rio] { rio.Cancel(); });
  EXPECT_THROW(Balance(rio), ECallCancelled);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome_text, "Operation abgebrochen");
  // No response line was received, so there is no HTTP status to report.
  EXPECT_EQ(records[0].status, 0);
  // No connection was made: the cancel came during the handshake.
  EXPECT_EQ(records[0].times.connect_us, -1);
}

TEST(CancelledCall, ACredentialPromptCancelledRaisesTheSameFailure) {
  test::LoopbackServer server([](const test::HttpRequest&) {
    return test::Reply{
        test::HttpAnswer(401, "Unauthorized", "text/html", "no", {"WWW-Authenticate: Basic realm=\"g\""})};
  });
  RIOConfig config = service::DefaultRIOConfig();
  config.url = server.Url("/send.asmx");
  THTTPRIO rio(config);
  // An empty optional is the prompt's way of saying that the user cancelled. The Basic challenge
  // in the 401 is what makes the component ask.
  rio.SetCredentialPrompt([](AuthTarget, const std::string&) { return std::optional<Credentials>(); });
  try {
    Balance(rio);
    ADD_FAILURE() << "no failure";
  } catch (const ECallCancelled& e) {
    EXPECT_EQ(e.Message(), "Operation abgebrochen");
  }
}

}  // namespace
}  // namespace trovik::soap
