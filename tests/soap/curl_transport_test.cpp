#include "soap/curl_transport.h"

#include "service/contract.h"
#include "service/send_soap_proxy.h"
#include "soap/soap_client.h"
#include "support/loopback_server.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trovik::soap {
namespace {

using test::AfterReply;
using test::HttpAnswer;
using test::HttpRequest;
using test::LoopbackServer;
using test::Reply;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

constexpr char kAction[] = "http://gateway.trovik.example/SendSMS/QueryBalance2";
constexpr char kEnvelope[] =
    "<SOAP-ENV:Envelope><SOAP-ENV:Body><NS1:QueryBalance2/></SOAP-ENV:Body></SOAP-ENV:Envelope>";
constexpr char kAnswer[] =
    "<SOAP-ENV:Envelope><SOAP-ENV:Body><NS1:R>42</NS1:R></SOAP-ENV:Body></SOAP-ENV:Envelope>";
// Bytes already in the response stream, which a call must keep on success and on failure alike.
constexpr char kKept[] = "kept|";

// How a call ended: no failure, a transport failure with its status, or a plain failure.
struct Outcome {
  enum class Kind { Returned, Transport, Plain } kind = Kind::Returned;
  std::string message;
  int status = -1;
};

template <typename Call>
Outcome OutcomeOf(Call&& call) {
  try {
    call();
  } catch (const ESOAPHTTPException& failure) {
    return {Outcome::Kind::Transport, failure.Message(), failure.StatusCode()};
  } catch (const Exception& failure) {
    return {Outcome::Kind::Plain, failure.Message(), -1};
  }
  return {};
}

std::string TransportFailureTail(const std::string& url, const std::string& action) {
  return " - URL:" + url + " - SOAPAction:" + (action.empty() ? "\"\"" : action);
}

// A library failure: libcurl's text, without line breaks, then the URL and the action.
void ExpectLibraryFailure(const Outcome& outcome, const std::string& url, const std::string& action) {
  EXPECT_EQ(outcome.kind, Outcome::Kind::Transport) << outcome.message;
  EXPECT_EQ(outcome.status, 0);
  const std::string tail = TransportFailureTail(url, action);
  ASSERT_THAT(outcome.message, EndsWith(tail));
  const std::string text = outcome.message.substr(0, outcome.message.size() - tail.size());
  EXPECT_THAT(text, Not(IsEmpty()));
  EXPECT_THAT(text, Not(HasSubstr("\n")));
  EXPECT_THAT(text, Not(HasSubstr("\r")));
}

Reply XmlReply(std::string_view body = kAnswer, AfterReply after = AfterReply::KeepOpen) {
  return {HttpAnswer(200, "OK", "text/xml; charset=utf-8", body), after};
}

TransportSettings QuickSettings() {
  TransportSettings settings;
  settings.connect_timeout_seconds = 10;
  settings.stall_timeout_seconds = 10;
  return settings;
}

class CurlTransportTest : public testing::Test {
 protected:
  Answer PostTo(const std::string& url, std::string_view body = kEnvelope,
                const std::string& action = kAction) {
    response_ = kKept;
    return transport_.Post(SplitURL(url), action, body, response_);
  }
  Outcome RunPost(const std::string& url, std::string_view body = kEnvelope,
                  const std::string& action = kAction) {
    return OutcomeOf([&] { PostTo(url, body, action); });
  }

  CurlTransport transport_{QuickSettings()};
  std::string response_;
};

TEST(SplitURLTest, SplitsHttpAndHttpsUrls) {
  struct Case {
    std::string url;
    std::string scheme;
    std::string host;
    int port;
    std::string path_and_query;
  };
  const Case cases[] = {
      {"http://gw.example/send.asmx?WSDL", "http", "gw.example", 80, "/send.asmx?WSDL"},
      {"https://gw.example", "https", "gw.example", 443, "/"},
      {"HTTP://gw.example:8088/a/b?x=1&y=2", "http", "gw.example", 8088, "/a/b?x=1&y=2"},
      {"https://anna:secret@gw.example:8443/p#part", "https", "gw.example", 8443, "/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Endpoint endpoint = SplitURL(c.url);
    EXPECT_EQ(endpoint.url, c.url);
    EXPECT_EQ(endpoint.scheme, c.scheme);
    EXPECT_EQ(endpoint.host, c.host);
    EXPECT_EQ(endpoint.port, c.port);
    EXPECT_EQ(endpoint.path_and_query, c.path_and_query);
  }
}

TEST(SplitURLTest, RefusesOtherSchemesWithTheSchemeMessage) {
  const std::string urls[] = {"ftp://gw.example/send.asmx", "file:///send.wsdl",
                              "gw.example/send.asmx",       "",
                              "httpx://gw.example/",        std::string("http://gw.example/\0x", 20)};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const Outcome outcome = OutcomeOf([&] { SplitURL(url); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Transport);
    EXPECT_EQ(outcome.message, "Ungültige URL '" + url + "' - unterstützt nur Schemata 'http' und 'https'");
    EXPECT_EQ(outcome.status, 0);
  }
}

// An http URL that cannot be split names why, and nothing but the client's own failure escapes.
TEST(SplitURLTest, NamesTheReasonForAnHttpUrlThatCannotBeSplit) {
  struct Case {
    std::string url;
    std::string reason;
  };
  const Case cases[] = {
      {"http://127.0.0.1:99999/send.asmx", "Port number was not a decimal number between 0 and 65535"},
      {"HTTPS://gw.example:4294967297/", "Port number was not a decimal number between 0 and 65535"},
      {"https://gw.example:0/", "Port number was not a decimal number between 0 and 65535"},
      {"http://gw.example:12ab/", "Port number was not a decimal number between 0 and 65535"},
      {"http://", "No host part in the URL"},
      {"http://gw example/", "Bad hostname"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Outcome outcome = OutcomeOf([&] { SplitURL(c.url); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Transport);
    EXPECT_EQ(outcome.message, "Ungültige URL '" + c.url + "' - " + c.reason);
    EXPECT_EQ(outcome.status, 0);
  }
}

TEST(MissingConfigurationErrorTest, CarriesTheMessageAndStatusZero) {
  const ESOAPHTTPException failure = MissingConfigurationError();
  EXPECT_EQ(failure.Message(),
            "In der THTTPPRIO-Komponente wurde keine WSDL- oder URL-Eigenschaft gesetzt. Vor Aufruf des Web "
            "Service muss eine dieser Eigenschaften gesetzt sein");
  EXPECT_EQ(failure.StatusCode(), 0);
}

TEST_F(CurlTransportTest, SendsThePostWithExactlyTheExpectedHeaders) {
  LoopbackServer server([](const HttpRequest&) { return XmlReply(); });
  for (const std::string& action : {std::string(kAction), std::string()}) {
    SCOPED_TRACE(action);
    const Answer answer = PostTo(server.Url("/send.asmx?a=1"), kEnvelope, action);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "text/xml; charset=utf-8");
    EXPECT_EQ(answer.boundary, "");
    EXPECT_EQ(response_, std::string(kKept) + kAnswer);

    const HttpRequest request = server.Requests().back();
    EXPECT_EQ(request.request_line, "POST /send.asmx?a=1 HTTP/1.1");
    EXPECT_THAT(request.head, HasSubstr("\r\nSOAPAction: \"" + action + "\"\r\n"));
    EXPECT_THAT(request.head, HasSubstr("\r\nContent-Type: text/xml\r\n"));
    EXPECT_EQ(request.Header("User-Agent"), "Trovik SOAP 1.2");
    EXPECT_EQ(request.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(request.Header("Content-Length"), std::to_string(std::strlen(kEnvelope)));
    EXPECT_EQ(request.Header("Connection"), "Keep-Alive");
    for (const char* absent : {"Accept", "Expect", "Transfer-Encoding", "Accept-Encoding", "Authorization"}) {
      EXPECT_EQ(request.Header(absent), std::nullopt) << absent;
    }
    EXPECT_EQ(request.body, kEnvelope);
  }
}

TEST_F(CurlTransportTest, CredentialsWrittenIntoTheUrlAreNotSent) {
  LoopbackServer server([](const HttpRequest&) { return XmlReply(); });
  PostTo("http://anna:geheim@127.0.0.1:" + std::to_string(server.Port()) + "/send.asmx");
  const HttpRequest request = server.Requests().back();
  EXPECT_EQ(request.request_line, "POST /send.asmx HTTP/1.1");
  EXPECT_EQ(request.Header("Authorization"), std::nullopt);
  EXPECT_THAT(request.head, Not(HasSubstr("anna")));
}

TEST_F(CurlTransportTest, BodiesOfEverySizeArriveWholeWithTheirLengthAndNeverChunked) {
  LoopbackServer server([](const HttpRequest&) { return XmlReply(); });
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{32768}, std::size_t{32769}, std::size_t{200000}}) {
    SCOPED_TRACE(size);
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i % 251);
    PostTo(server.Url("/send.asmx"), body);
    const HttpRequest request = server.Requests().back();
    EXPECT_EQ(request.Header("Content-Length"), std::to_string(size));
    EXPECT_FALSE(request.chunked);
    EXPECT_EQ(request.Header("Expect"), std::nullopt);
    EXPECT_TRUE(request.body == body);
  }
}

TEST_F(CurlTransportTest, JudgesTheFinalStatus) {
  struct Case {
    int status;
    std::string reason;
    bool read;
    // What the message quotes of the reason, when not all of it.
    std::string shown = {};
  };
  const std::string forty(40, 'r');
  const Case cases[] = {
      {200, "OK", true},
      {299, "Fine", true},
      {500, "Internal Server Error", true},
      {300, "Choose", false},
      {401, "Unauthorized", false},
      {404, "Nicht da", false},
      {502, "Bad Gateway", false},
      // A long reason is cut to its first 40 characters, never inside one.
      {503, forty, false},
      {503, forty + std::string(90000, 'x'), false, forty},
      {503, std::string(39, 'a') + "\xC3\xBC\xC3\xBC" + forty, false, std::string(39, 'a') + "\xC3\xBC"},
      // A reason that is not UTF-8 is quoted as UTF-8 text all the same.
      {502, "Schlechtes Gateway \xFC", false, "Schlechtes Gateway \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackServer server([&](const HttpRequest&) {
      return Reply{
          HttpAnswer(c.status, c.reason, "text/xml", kAnswer, {"WWW-Authenticate: Basic realm=\"gw\""})};
    });
    const std::string url = server.Url("/send.asmx");
    const Outcome outcome = RunPost(url);
    if (c.read) {
      EXPECT_EQ(outcome.kind, Outcome::Kind::Returned) << outcome.message;
      EXPECT_EQ(response_, std::string(kKept) + kAnswer);
      EXPECT_TRUE(transport_.IsOpen());
    } else {
      EXPECT_EQ(outcome.kind, Outcome::Kind::Transport);
      EXPECT_EQ(outcome.message, (c.shown.empty() ? c.reason : c.shown) + " (" + std::to_string(c.status) +
                                     ") - '" + url + "'");
      EXPECT_EQ(outcome.status, c.status);
      EXPECT_EQ(response_, kKept);
      EXPECT_FALSE(transport_.IsOpen());
    }
    transport_.Close();
  }
}

TEST_F(CurlTransportTest, FollowsRedirectionsWithinBounds) {
  const std::string long_body(40000, 'x');
  LoopbackServer other([](const HttpRequest&) { return XmlReply("<elsewhere/>"); });
  LoopbackServer server([&](const HttpRequest& request) {
    const std::string& line = request.request_line;
    auto redirect = [](int status, const std::string& location) {
      return Reply{HttpAnswer(status, "Moved", "text/html", "<p>moved</p>", {"Location: " + location})};
    };
    if (line.find(" /found ") != std::string::npos) return redirect(302, "/final");
    if (line.find(" /temporary ") != std::string::npos) return redirect(307, "/final");
    if (line.find(" /elsewhere ") != std::string::npos) return redirect(301, other.Url("/there"));
    if (line.find(" /gone ") != std::string::npos) return redirect(302, "/missing");
    if (line.find(" /loop ") != std::string::npos) return redirect(302, "/loop");
    if (line.find(" /ftp ") != std::string::npos) return redirect(302, "ftp://127.0.0.1/x");
    if (line.find(" /missing ") != std::string::npos)
      return Reply{HttpAnswer(404, "Not Found", "text/xml", "")};
    return XmlReply();
  });

  EXPECT_EQ(RunPost(server.Url("/found")).kind, Outcome::Kind::Returned);
  EXPECT_EQ(response_, std::string(kKept) + kAnswer);
  EXPECT_EQ(RunPost(server.Url("/elsewhere")).kind, Outcome::Kind::Returned);
  EXPECT_EQ(response_, std::string(kKept) + "<elsewhere/>");

  // 307 keeps the method, so the body has to be sent again, from memory or from the block reader.
  for (const std::string& body : {std::string(kEnvelope), long_body}) {
    SCOPED_TRACE(body.size());
    EXPECT_EQ(RunPost(server.Url("/temporary"), body).kind, Outcome::Kind::Returned);
    const HttpRequest last = server.Requests().back();
    EXPECT_EQ(last.request_line, "POST /final HTTP/1.1");
    EXPECT_TRUE(last.body == body);
  }

  // The status message names the endpoint, not where the redirection led.
  const Outcome gone = RunPost(server.Url("/gone"));
  EXPECT_EQ(gone.message, "Not Found (404) - '" + server.Url("/gone") + "'");

  for (const char* path : {"/loop", "/ftp"}) {
    SCOPED_TRACE(path);
    ExpectLibraryFailure(RunPost(server.Url(path)), server.Url(path), kAction);
    EXPECT_FALSE(transport_.IsOpen());
  }
}

TEST_F(CurlTransportTest, JudgesTheContentType) {
  struct Case {
    std::string content_type;
    bool accepted;
    std::string boundary;
    std::string start = {};
  };
  const Case cases[] = {
      {"text/xml; charset=utf-8", true, ""},
      {"", true, ""},
      {"text/html;charset=utf-8", true, ""},
      {"TEXT/HTML", false, ""},
      {"text/plain", false, ""},
      {"multipart/related; type=\"text/xml\"; boundary=MIME_boundary; start=\"<root>\"", true,
       "MIME_boundary", "<root>"},
      {"Multipart/Related; boundary=\"b 1\"", true, "b 1"},
      {"multipart/related; BOUNDARY=end; Start=soap-part", true, "end", "soap-part"},
      {"multipart/mixed; boundary=x; start=\"<root>\"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    LoopbackServer server(
        [&](const HttpRequest&) { return Reply{HttpAnswer(200, "OK", c.content_type, kAnswer)}; });
    Answer answer;
    const Outcome outcome = OutcomeOf([&] { answer = PostTo(server.Url("/send.asmx")); });
    if (c.accepted) {
      EXPECT_EQ(outcome.kind, Outcome::Kind::Returned) << outcome.message;
      EXPECT_EQ(answer.content_type, c.content_type);
      EXPECT_EQ(answer.boundary, c.boundary);
      EXPECT_EQ(answer.start, c.start);
      EXPECT_EQ(response_, std::string(kKept) + kAnswer);
    } else {
      EXPECT_EQ(outcome.kind, Outcome::Kind::Transport);
      EXPECT_EQ(outcome.message, "Empfang von Inhalt mit ungültigen Einstellungen für Inhaltstyp: " +
                                     c.content_type + " - SOAP erwartet \"text/xml\"");
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(response_, kKept);
      EXPECT_FALSE(transport_.IsOpen());
    }
    transport_.Close();
  }
}

// HTTP/1.1 deprecated line folding; a folded Content-Type is refused whatever it holds, so that a fold
// can never hide a type the check would refuse. The message shows the value with the fold as one blank.
TEST_F(CurlTransportTest, RefusesAFoldedContentType) {
  struct Case {
    std::string header_value;
    std::string shown;
  };
  const Case cases[] = {
      {"\r\n text/html", "text/html"},
      {"text/xml;\r\n\tcharset=utf-8", "text/xml; charset=utf-8"},
      {"multipart/related; type=\"text/xml\";\r\n boundary=b",
       "multipart/related; type=\"text/xml\"; boundary=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    LoopbackServer server(
        [&](const HttpRequest&) { return Reply{HttpAnswer(200, "OK", c.header_value, kAnswer)}; });
    const Outcome outcome = RunPost(server.Url("/send.asmx"));
    EXPECT_EQ(outcome.kind, Outcome::Kind::Transport);
    EXPECT_EQ(outcome.message, "Empfang von Inhalt mit ungültigen Einstellungen für Inhaltstyp: " + c.shown +
                                   " - SOAP erwartet \"text/xml\"");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(response_, kKept);
    EXPECT_FALSE(transport_.IsOpen());
  }
}

TEST_F(CurlTransportTest, ReusesTheConnectionAfterASuccessAndAfterASoapFault) {
  for (const int first_status : {200, 500}) {
    SCOPED_TRACE(first_status);
    int answered = 0;
    LoopbackServer server([&](const HttpRequest&) {
      return Reply{HttpAnswer(answered++ == 0 ? first_status : 200, "Whatever", "text/xml", kAnswer)};
    });
    EXPECT_FALSE(transport_.IsOpen());
    PostTo(server.Url("/send.asmx"));
    EXPECT_TRUE(transport_.IsOpen());
    PostTo(server.Url("/send.asmx"));
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(server.Requests().size(), 2u);
    transport_.Close();
  }
}

TEST_F(CurlTransportTest, ReconnectsWhenTheServerClosedTheConnection) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"announced", {HttpAnswer(200, "OK", "text/xml", kAnswer, {"Connection: close"}), AfterReply::Close}},
      {"silent", {HttpAnswer(200, "OK", "text/xml", kAnswer), AfterReply::Close}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const HttpRequest&) { return c.reply; });
    for (int call = 0; call < 3; ++call) {
      EXPECT_EQ(RunPost(server.Url("/send.asmx")).kind, Outcome::Kind::Returned);
      EXPECT_EQ(response_, std::string(kKept) + kAnswer);
      // The close must come before the next request is written: one that meets the request on its way
      // fails the call, since the server might have read the request (see the test below).
      for (int wait = 0; wait < 1000 && server.ClosedConnections() <= call; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_EQ(server.Connections(), 3);
    transport_.Close();
  }
}

TEST_F(CurlTransportTest, AFailureClosesTheConnectionAndTheNextCallOpensANewOne) {
  LoopbackServer server([&](const HttpRequest& request) {
    if (request.request_line.find("/missing") != std::string::npos) {
      return Reply{HttpAnswer(404, "Not Found", "text/xml", "")};
    }
    return XmlReply();
  });
  PostTo(server.Url("/send.asmx"));
  EXPECT_EQ(RunPost(server.Url("/missing")).status, 404);
  EXPECT_FALSE(transport_.IsOpen());
  PostTo(server.Url("/send.asmx"));
  EXPECT_TRUE(transport_.IsOpen());
  EXPECT_EQ(server.Connections(), 2);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].connection, 2);
}

TEST_F(CurlTransportTest, LibraryFailuresCarryTheLibraryTextTheUrlAndTheAction) {
  const test::ClosedPort closed;
  const std::string url = closed.Url("/send.asmx");
  for (const std::string& action : {std::string(kAction), std::string()}) {
    SCOPED_TRACE(action);
    ExpectLibraryFailure(RunPost(url, kEnvelope, action), url, action);
    EXPECT_EQ(response_, kKept);
    EXPECT_FALSE(transport_.IsOpen());
  }
}

TEST_F(CurlTransportTest, RefusesAnActionThatWouldBreakTheHeaderLine) {
  LoopbackServer server([](const HttpRequest&) { return XmlReply(); });
  const std::string action = "urn:a\r\nX-Injected: 1";
  const Outcome outcome = RunPost(server.Url("/send.asmx"), kEnvelope, action);
  EXPECT_EQ(outcome.kind, Outcome::Kind::Transport);
  EXPECT_THAT(outcome.message, EndsWith(TransportFailureTail(server.Url("/send.asmx"), action)));
  EXPECT_EQ(server.Requests().size(), 0u);
}

// A server that wants "anna:geheim" by Basic authentication and answers 401 otherwise.
Reply GuardedReply(const HttpRequest& request) {
  if (request.Header("Authorization") == "Basic YW5uYTpnZWhlaW0=") return XmlReply();
  return {HttpAnswer(401, "Unauthorized", "text/html", "<p>who are you</p>",
                     {"WWW-Authenticate: Basic realm=\"gw\""})};
}

TEST_F(CurlTransportTest, AConfirmedPromptSendsTheSameRequestAgainWithItsCredentials) {
  for (const std::string& body : {std::string(kEnvelope), std::string(50000, 'b')}) {
    SCOPED_TRACE(body.size());
    LoopbackServer server(&GuardedReply);
    std::vector<std::pair<AuthTarget, std::string>> prompts;
    transport_.SetCredentialPrompt([&](AuthTarget target, const std::string& url) {
      prompts.emplace_back(target, url);
      // The first answer is wrong, so the prompt must be offered again.
      return Credentials{"anna", prompts.size() == 1 ? "falsch" : "geheim"};
    });
    const std::string url = server.Url("/send.asmx");
    const Answer answer = PostTo(url, body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(response_, std::string(kKept) + kAnswer);
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0], std::make_pair(AuthTarget::Server, url));
    // One request per answer given: none is made only to learn that credentials are wanted again.
    ASSERT_EQ(server.Requests().size(), 3u);
    const HttpRequest last = server.Requests().back();
    EXPECT_EQ(last.Header("Authorization"), "Basic YW5uYTpnZWhlaW0=");
    EXPECT_TRUE(last.body == body);

    // While the connection stays open, the confirmed credentials go out with the next call's first request.
    PostTo(url, body);
    EXPECT_EQ(prompts.size(), 2u);
    EXPECT_EQ(response_, std::string(kKept) + kAnswer);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].Header("Authorization"), "Basic YW5uYTpnZWhlaW0=");
    EXPECT_TRUE(requests[3].body == body);
    transport_.Close();
  }
}

TEST_F(CurlTransportTest, ConfirmedCredentialsAreNeverOfferedToAnotherServer) {
  LoopbackServer guarded(&GuardedReply);
  LoopbackServer other([](const HttpRequest&) { return XmlReply(); });
  int prompts = 0;
  transport_.SetCredentialPrompt([&](AuthTarget, const std::string&) {
    ++prompts;
    return Credentials{"anna", "geheim"};
  });
  PostTo(guarded.Url("/send.asmx"));
  PostTo(other.Url("/send.asmx"));
  PostTo(guarded.Url("/send.asmx"));
  EXPECT_EQ(prompts, 2);
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].Header("Authorization"), std::nullopt);
}

// The endpoint redirects to another server, which asks for credentials: the prompt names the server
// that asked, and what is typed goes to that server alone, once per answer and on the next call too.
TEST_F(CurlTransportTest, CredentialsAskedForAfterARedirectionGoOnlyToTheServerThatAsked) {
  struct Case {
    int status;
    // libcurl goes on with GET after 301, 302 and 303, as browsers do, and keeps the POST after 307.
    std::string method_there;
  };
  for (const Case& c : {Case{307, "POST"}, Case{302, "GET"}}) {
    SCOPED_TRACE(c.status);
    LoopbackServer guarded(&GuardedReply);
    LoopbackServer endpoint([&](const HttpRequest&) {
      return Reply{HttpAnswer(c.status, "Moved", "text/html", "", {"Location: " + guarded.Url("/there")})};
    });
    std::vector<std::string> prompted;
    transport_.SetCredentialPrompt(
        [&](AuthTarget target, const std::string& url) -> std::optional<Credentials> {
          EXPECT_EQ(target, AuthTarget::Server);
          prompted.push_back(url);
          if (prompted.size() > 3) return std::nullopt;
          return Credentials{"anna", "geheim"};
        });
    const Outcome first = RunPost(endpoint.Url("/send.asmx"));
    EXPECT_EQ(first.kind, Outcome::Kind::Returned) << first.message;
    EXPECT_EQ(response_, std::string(kKept) + kAnswer);
    EXPECT_EQ(prompted, std::vector<std::string>{guarded.Url("/there")});
    ASSERT_EQ(guarded.Requests().size(), 2u);
    const HttpRequest answered = guarded.Requests().back();
    EXPECT_EQ(answered.Header("Authorization"), "Basic YW5uYTpnZWhlaW0=");
    EXPECT_EQ(answered.Method(), c.method_there);

    // The next call starts at the endpoint again; the held credentials still go only where they belong.
    const Outcome second = RunPost(endpoint.Url("/send.asmx"));
    EXPECT_EQ(second.kind, Outcome::Kind::Returned) << second.message;
    EXPECT_EQ(prompted.size(), 1u);
    EXPECT_EQ(guarded.Requests().back().Header("Authorization"), "Basic YW5uYTpnZWhlaW0=");
    for (const HttpRequest& request : endpoint.Requests()) {
      EXPECT_EQ(request.Header("Authorization"), std::nullopt);
      EXPECT_EQ(request.Method(), "POST");
    }
    transport_.Close();
  }
}

TEST_F(CurlTransportTest, ACancelledPromptAbortsTheCall) {
  LoopbackServer server(&GuardedReply);
  transport_.SetCredentialPrompt([](AuthTarget, const std::string&) { return std::nullopt; });
  const Outcome outcome = RunPost(server.Url("/send.asmx"));
  EXPECT_EQ(outcome.kind, Outcome::Kind::Plain);
  EXPECT_EQ(outcome.message, "Operation abgebrochen");
  EXPECT_EQ(response_, kKept);
  EXPECT_FALSE(transport_.IsOpen());
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Points libcurl's proxy variables at a loopback proxy for the life of the fixture.
class CurlTransportProxyTest : public CurlTransportTest {
 protected:
  ~CurlTransportProxyTest() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void UseProxy(int port) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::setenv("https_proxy", proxy.c_str(), 1);
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(CurlTransportProxyTest, AProxyAskingForCredentialsIsOfferedToThePrompt) {
  // The proxy wants "proxy:pw"; a granted tunnel is then refused, which the client sees as a library failure.
  LoopbackServer proxy([](const HttpRequest& request) {
    const bool tunnel = request.request_line.starts_with("CONNECT ");
    if (request.Header("Proxy-Authorization") != "Basic cHJveHk6cHc=") {
      return Reply{HttpAnswer(407, "Proxy Authentication Required", "text/html", "",
                              {"Proxy-Authenticate: Basic realm=\"proxy\""})};
    }
    if (tunnel) return Reply{HttpAnswer(403, "Forbidden", "", ""), AfterReply::Close};
    return XmlReply();
  });
  UseProxy(proxy.Port());

  struct Case {
    std::string url;
    std::string first_line;
  };
  const Case cases[] = {
      {"http://gateway.invalid/send.asmx", "POST http://gateway.invalid/send.asmx HTTP/1.1"},
      {"https://gateway.invalid/send.asmx", "CONNECT gateway.invalid:443 HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    transport_.SetCredentialPrompt({});
    const Outcome unprompted = RunPost(c.url);
    EXPECT_EQ(unprompted.message, "Proxy Authentication Required (407) - '" + c.url + "'");
    EXPECT_EQ(unprompted.status, 407);

    std::vector<AuthTarget> prompts;
    transport_.SetCredentialPrompt([&](AuthTarget target, const std::string&) {
      prompts.push_back(target);
      return Credentials{"proxy", "pw"};
    });
    const Outcome prompted = RunPost(c.url);
    EXPECT_EQ(prompts, std::vector<AuthTarget>{AuthTarget::Proxy});
    const HttpRequest last = proxy.Requests().back();
    EXPECT_EQ(last.request_line, c.first_line);
    EXPECT_EQ(last.Header("Proxy-Authorization"), "Basic cHJveHk6cHc=");
    if (c.url.starts_with("https")) {
      ExpectLibraryFailure(prompted, c.url, kAction);
    } else {
      EXPECT_EQ(prompted.kind, Outcome::Kind::Returned) << prompted.message;
      EXPECT_EQ(response_, std::string(kKept) + kAnswer);
    }
    transport_.Close();
  }
}

// An https server on 127.0.0.1 with a certificate of the given authority: /send.asmx answers, /moved
// answers 307 towards moved_to. Given a client authority, it serves only clients with a certificate of
// that authority.
class TlsServer {
 public:
  explicit TlsServer(const test::TestPki::Issued& issued, std::string moved_to = {},
                     const std::string& client_ca_file = {})
      : server_(issued.certificate_file.c_str(), issued.key_file.c_str(),
                client_ca_file.empty() ? nullptr : client_ca_file.c_str()),
        moved_to_(std::move(moved_to)) {
    server_.set_keep_alive_timeout(1);
    const auto answer = [this](const httplib::Request&, httplib::Response& response) {
      ++requests_;
      response.set_content(kAnswer, "text/xml; charset=utf-8");
    };
    const auto move = [this](const httplib::Request&, httplib::Response& response) {
      ++requests_;
      response.status = 307;
      response.set_header("Location", moved_to_);
      response.set_content("<p>moved</p>", "text/html");
    };
    server_.Post("/send.asmx", answer);
    server_.Get("/send.asmx", answer);
    server_.Post("/moved", move);
    server_.Get("/moved", move);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }
  bool IsValid() const { return server_.is_valid() && port_ > 0; }
  std::string Url(std::string_view path = "/send.asmx") const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int Requests() const { return requests_; }

 private:
  httplib::SSLServer server_;
  std::string moved_to_;
  std::atomic<int> requests_{0};
  int port_ = -1;
  std::thread thread_;
};

TEST(CurlTransportTlsTest, VerifiesTheServerCertificate) {
  test::TestPki pki;
  test::TestPki stranger;
  struct Case {
    const char* name;
    test::TestPki::Issued issued;
    bool verified;
  };
  const Case cases[] = {
      {"trusted", pki.Issue("server", "IP:127.0.0.1"), true},
      {"other host", pki.Issue("other-host", "DNS:gateway.example"), false},
      {"expired", pki.Issue("expired", "IP:127.0.0.1", true), false},
      {"untrusted authority", stranger.Issue("stranger", "IP:127.0.0.1"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(c.issued);
    ASSERT_TRUE(server.IsValid());
    TransportSettings settings = QuickSettings();
    settings.ca_file = pki.CaFile();
    CurlTransport transport(settings);
    std::string response;
    const Outcome outcome =
        OutcomeOf([&] { transport.Post(SplitURL(server.Url()), kAction, kEnvelope, response); });
    if (c.verified) {
      EXPECT_EQ(outcome.kind, Outcome::Kind::Returned) << outcome.message;
      EXPECT_EQ(response, kAnswer);
    } else {
      ExpectLibraryFailure(outcome, server.Url(), kAction);
      EXPECT_THAT(outcome.message, HasSubstr("certificate"));
      EXPECT_FALSE(transport.IsOpen());
    }
    transport.Close();
  }
}

// A gateway that asks for a client certificate serves the transport that offers one of the authority
// it trusts, and no other.
TEST(CurlTransportTlsTest, OffersTheClientCertificateTheServerAsksFor) {
  test::TestPki pki;
  test::TestPki stranger;
  TlsServer server(pki.Issue("server", "IP:127.0.0.1"), {}, pki.CaFile());
  ASSERT_TRUE(server.IsValid());
  const test::TestPki::Issued client = pki.Issue("client", "DNS:client.example");
  const test::TestPki::Issued unknown = stranger.Issue("unknown", "DNS:client.example");
  struct Case {
    const char* name;
    std::string cert_file;
    std::string key_file;
    bool served;
  };
  const Case cases[] = {
      {"none", "", "", false},
      {"of another authority", unknown.certificate_file, unknown.key_file, false},
      {"of the trusted authority", client.certificate_file, client.key_file, true},
      {"without its key", client.certificate_file, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportSettings settings = QuickSettings();
    settings.ca_file = pki.CaFile();
    settings.cert_file = c.cert_file;
    settings.key_file = c.key_file;
    CurlTransport transport(settings);
    std::string response;
    const int before = server.Requests();
    const Outcome outcome =
        OutcomeOf([&] { transport.Post(SplitURL(server.Url()), kAction, kEnvelope, response); });
    if (c.served) {
      EXPECT_EQ(outcome.kind, Outcome::Kind::Returned) << outcome.message;
      EXPECT_EQ(response, kAnswer);
    } else {
      ExpectLibraryFailure(outcome, server.Url(), kAction);
      EXPECT_EQ(server.Requests(), before);
    }
    transport.Close();
  }
}

TEST(CurlTransportStallTest, AServerThatStopsSendingFailsTheCallAfterTheStallBound) {
  TransportSettings settings = QuickSettings();
  settings.stall_timeout_seconds = 1;
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"never answers", {"", AfterReply::Stall}},
      {"stalls in the body",
       {HttpAnswer(200, "OK", "text/xml", std::string(1000, 'x')).substr(0, 120), AfterReply::Stall}},
  };
  // The cases wait side by side: each takes several seconds (see the README on the silence bound).
  struct Run {
    std::unique_ptr<LoopbackServer> server;
    std::unique_ptr<CurlTransport> transport;
    std::string response;
    std::future<Outcome> call;
  };
  std::vector<Run> runs(std::size(cases));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Run& run = runs[i];
    run.server = std::make_unique<LoopbackServer>([&c = cases[i]](const HttpRequest&) { return c.reply; });
    run.transport = std::make_unique<CurlTransport>(settings);
    run.call = std::async(std::launch::async, [&run] {
      return OutcomeOf([&] {
        run.transport->Post(SplitURL(run.server->Url("/send.asmx")), kAction, kEnvelope, run.response);
      });
    });
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Run& run = runs[i];
    // Bounds the test's own wait: a call still running then is released by stopping the server.
    if (run.call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      run.server->Stop();
      ADD_FAILURE() << "the call was still running";
    }
    ExpectLibraryFailure(run.call.get(), run.server->Url("/send.asmx"), kAction);
    EXPECT_EQ(run.response, "");
    EXPECT_FALSE(run.transport->IsOpen());
  }
}

TEST(FetchDocumentTest, GetsTheDocumentOverAConnectionOfItsOwn) {
  LoopbackServer server(
      [](const HttpRequest&) { return Reply{HttpAnswer(200, "OK", "text/xml", "<definitions/>")}; });
  const std::string url = server.Url("/send.asmx?WSDL");
  EXPECT_EQ(FetchDocument("  " + url + " ", QuickSettings()), "<definitions/>");
  EXPECT_EQ(FetchDocument(url, QuickSettings()), "<definitions/>");
  EXPECT_EQ(server.Connections(), 2);

  const HttpRequest request = server.Requests().front();
  EXPECT_EQ(request.request_line, "GET /send.asmx?WSDL HTTP/1.1");
  EXPECT_EQ(request.Header("Accept"), "*/*");
  EXPECT_EQ(request.Header("User-Agent"), "Trovik SOAP 1.2");
  EXPECT_EQ(request.Header("SOAPAction"), std::nullopt);
  EXPECT_EQ(request.Header("Content-Type"), std::nullopt);
  EXPECT_EQ(request.body, "");
}

TEST(FetchDocumentTest, ReadsStatus500AndAnyContentTypeAndRefusesOtherErrorStatuses) {
  struct Case {
    int status;
    std::string reason;
    std::string content_type;
    bool read;
    std::string shown = {};
  };
  const Case cases[] = {
      {500, "Internal Server Error", "text/xml", true},
      {200, "OK", "text/html", true},
      {200, "OK", "text/plain", true},
      {404, "Not Found", "text/html", false},
      {401, "Unauthorized", "text/html", false},
      {404, std::string(90000, 'n'), "text/html", false, std::string(40, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackServer server([&](const HttpRequest&) {
      return Reply{HttpAnswer(c.status, c.reason, c.content_type, "<definitions/>",
                              {"WWW-Authenticate: Basic realm=\"gw\""})};
    });
    const std::string url = server.Url("/send.asmx?WSDL");
    std::string document;
    const Outcome outcome = OutcomeOf([&] { document = FetchDocument(" " + url + "  ", QuickSettings()); });
    if (c.read) {
      EXPECT_EQ(outcome.kind, Outcome::Kind::Returned) << outcome.message;
      EXPECT_EQ(document, "<definitions/>");
    } else {
      EXPECT_EQ(outcome.kind, Outcome::Kind::Transport);
      EXPECT_EQ(outcome.message, (c.shown.empty() ? c.reason : c.shown) + " (" + std::to_string(c.status) +
                                     ") - '" + url + "'");
      EXPECT_EQ(outcome.status, c.status);
    }
  }
}

TEST(FetchDocumentTest, LibraryFailureNamesTheTrimmedLocationAndAnEmptyAction) {
  const test::ClosedPort closed;
  const std::string url = closed.Url("/send.asmx?WSDL");
  ExpectLibraryFailure(OutcomeOf([&] { FetchDocument(" " + url + " ", QuickSettings()); }), url, "");
}

// The server reads a whole request and closes the connection without a word: it may have acted on it.
TEST_F(CurlTransportTest, APostTheServerMayHaveReceivedIsNeverSentAgainUnasked) {
  for (const std::size_t size : {std::strlen(kEnvelope), std::size_t{40000}}) {
    SCOPED_TRACE(size);
    const std::string body(size, 's');
    // The first request on each connection is answered; the second is read and left unanswered.
    LoopbackServer server([&](const HttpRequest& request) {
      const auto before = server.Requests();
      const auto on_connection = std::count_if(before.begin(), before.end(), [&](const HttpRequest& seen) {
        return seen.connection == request.connection;
      });
      return on_connection == 1 ? XmlReply() : Reply{"", AfterReply::Close};
    });
    const std::string url = server.Url("/send.asmx");
    EXPECT_EQ(RunPost(url, body).kind, Outcome::Kind::Returned);

    const Outcome unanswered = RunPost(url, body);
    ExpectLibraryFailure(unanswered, url, kAction);
    EXPECT_EQ(unanswered.message,
              "Server returned nothing (no headers, no data)" + TransportFailureTail(url, kAction));
    EXPECT_EQ(response_, kKept);
    EXPECT_FALSE(transport_.IsOpen());
    EXPECT_EQ(server.Requests().size(), 2u);

    // The next call is the caller's own decision, on a new connection.
    EXPECT_EQ(RunPost(url, body).kind, Outcome::Kind::Returned);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2].connection, requests[1].connection);
    transport_.Close();
  }
}

TEST_F(CurlTransportTest, CookiesTheServerSetsAreSentBackForTheTransportsLife) {
  LoopbackServer server([](const HttpRequest& request) {
    if (request.request_line.find(" /login ") != std::string::npos) {
      return Reply{HttpAnswer(200, "OK", "text/xml", kAnswer, {"Set-Cookie: session=s1; Path=/"})};
    }
    if (request.request_line.find(" /missing ") != std::string::npos) {
      return Reply{HttpAnswer(404, "Not Found", "text/xml", "")};
    }
    return XmlReply();
  });
  PostTo(server.Url("/send.asmx"));
  PostTo(server.Url("/login"));
  PostTo(server.Url("/send.asmx"));
  // A failed exchange closes the connection; the cookie outlives it.
  EXPECT_EQ(RunPost(server.Url("/missing")).status, 404);
  PostTo(server.Url("/send.asmx"));

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].Header("Cookie"), std::nullopt);
  EXPECT_EQ(requests[1].Header("Cookie"), std::nullopt);
  EXPECT_EQ(requests[2].Header("Cookie"), "session=s1");
  EXPECT_EQ(requests[3].Header("Cookie"), "session=s1");
  EXPECT_EQ(requests[4].Header("Cookie"), "session=s1");
  EXPECT_EQ(requests[4].connection, 2);

  // Another component has a jar of its own.
  CurlTransport other(QuickSettings());
  std::string response;
  other.Post(SplitURL(server.Url("/send.asmx")), kAction, kEnvelope, response);
  EXPECT_EQ(server.Requests().back().Header("Cookie"), std::nullopt);
}

// The names in a request's Cookie header.
std::vector<std::string> CookieNames(const HttpRequest& request) {
  std::vector<std::string> names;
  const std::string header = request.Header("Cookie").value_or("");
  for (std::size_t at = 0; at < header.size();) {
    const std::size_t end = std::min(header.find("; ", at), header.size());
    const std::string pair = header.substr(at, end - at);
    names.push_back(pair.substr(0, pair.find('=')));
    at = end + 2;
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Names(const std::string& prefix, int from, int to) {
  std::vector<std::string> names;
  for (int i = from; i < to; ++i) names.push_back(prefix + std::to_string(i));
  return names;
}

// Answers "/set/<prefix>/<count>" with that many new cookies named <prefix>0, <prefix>1, ...
Reply CookieSettingReply(const HttpRequest& request) {
  std::vector<std::string> headers;
  const std::string path = request.Path();
  if (path.starts_with("/set/")) {
    const std::size_t slash = path.find('/', 5);
    const std::string prefix = path.substr(5, slash - 5);
    for (const std::string& name : Names(prefix, 0, std::stoi(path.substr(slash + 1)))) {
      headers.push_back("Set-Cookie: " + name + "=" + std::string(100, 'v') + "; Path=/");
    }
  }
  return {HttpAnswer(200, "OK", "text/xml", kAnswer, headers)};
}

// A server setting new cookies on every answer fills the jar only so far: past 50 cookies for a host,
// the oldest of that host go first.
TEST_F(CurlTransportTest, TheCookieJarKeepsTheNewestFiftyCookiesOfAHost) {
  LoopbackServer server(&CookieSettingReply);
  for (const char* prefix : {"a", "b", "c"}) PostTo(server.Url(std::string("/set/") + prefix + "/20"));
  PostTo(server.Url("/send.asmx"));
  std::vector<std::string> expected = Names("a", 10, 20);
  for (const char* prefix : {"b", "c"}) {
    const std::vector<std::string> names = Names(prefix, 0, 20);
    expected.insert(expected.end(), names.begin(), names.end());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(CookieNames(server.Requests().back()), expected);
  // A cookie set again keeps the age of the one it replaces: a10 is still the oldest and goes first.
  PostTo(server.Url("/set/a/11"));
  PostTo(server.Url("/send.asmx"));
  expected = Names("a", 0, 10);
  for (const char* prefix : {"b", "c"}) {
    const std::vector<std::string> names = Names(prefix, 0, 20);
    expected.insert(expected.end(), names.begin(), names.end());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(CookieNames(server.Requests().back()), expected);
}

TEST(CurlTransportCookieTest, TheCookieJarIsBoundedPerHostAndInTotal) {
  const TransportSettings defaults;
  EXPECT_EQ(defaults.max_cookies_per_host, 50u);
  EXPECT_EQ(defaults.max_cookies, 3000u);

  TransportSettings settings = QuickSettings();
  settings.max_cookies_per_host = 4;
  settings.max_cookies = 6;
  LoopbackServer server(&CookieSettingReply);
  // Two hosts of the one server: cookies are kept by host name, whatever the port.
  const std::string by_address = server.Url();
  const std::string by_name = "http://localhost:" + std::to_string(server.Port());
  CurlTransport transport(settings);
  std::string response;
  const auto post = [&](const std::string& url) {
    transport.Post(SplitURL(url), kAction, kEnvelope, response);
  };
  post(by_address + "set/a/5");
  post(by_name + "/set/b/4");
  post(by_address + "send.asmx");
  // Five for one host are one too many, and eight in all two more: the oldest go.
  EXPECT_EQ(CookieNames(server.Requests().back()), Names("a", 3, 5));
  post(by_name + "/send.asmx");
  EXPECT_EQ(CookieNames(server.Requests().back()), Names("b", 0, 4));
}

// The bytes of an answer whose body has no announced length and ends when the server closes.
Reply UnannouncedReply(const std::string& body) {
  return {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n" + body, AfterReply::Close};
}

Reply ChunkedReply(const std::string& body) {
  std::string bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 100) {
    const std::string chunk = body.substr(at, 100);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    bytes += size + chunk + "\r\n";
  }
  return {bytes + "0\r\n\r\n"};
}

// A Content-Length far over the limit followed by a few bytes and silence: the refusal must not wait.
Reply HugeAnnouncedReply() {
  return {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 1073741824\r\n\r\n<a>",
          AfterReply::Stall};
}

struct SizeCase {
  const char* name;
  std::function<Reply()> reply;
  bool accepted;
};

std::vector<SizeCase> SizeCases(std::size_t limit) {
  const std::string exact(limit, 'e');
  const std::string over(limit + 1, 'o');
  return {
      {"announced, at the limit", [=] { return Reply{HttpAnswer(200, "OK", "text/xml", exact)}; }, true},
      {"announced, one over", [=] { return Reply{HttpAnswer(200, "OK", "text/xml", over)}; }, false},
      {"announced far over, never sent", [] { return HugeAnnouncedReply(); }, false},
      {"unannounced, at the limit", [=] { return UnannouncedReply(exact); }, true},
      {"unannounced, one over", [=] { return UnannouncedReply(over); }, false},
      {"chunked, at the limit", [=] { return ChunkedReply(exact); }, true},
      {"chunked, one over", [=] { return ChunkedReply(over); }, false},
  };
}

TransportSettings SmallAnswerSettings() {
  TransportSettings settings = QuickSettings();
  settings.max_answer_bytes = 1000;
  return settings;
}

TEST(CurlTransportSizeTest, AnAnswerOverTheLimitIsRefusedWithTheLimitsMessage) {
  const TransportSettings settings = SmallAnswerSettings();
  for (const SizeCase& c : SizeCases(settings.max_answer_bytes)) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const HttpRequest&) { return c.reply(); });
    const std::string url = server.Url("/send.asmx");
    CurlTransport transport(settings);
    std::string response = kKept;
    const Outcome outcome = OutcomeOf([&] { transport.Post(SplitURL(url), kAction, kEnvelope, response); });
    if (c.accepted) {
      EXPECT_EQ(outcome.kind, Outcome::Kind::Returned) << outcome.message;
      EXPECT_EQ(response.size(), std::strlen(kKept) + settings.max_answer_bytes);
    } else {
      EXPECT_EQ(outcome.kind, Outcome::Kind::Transport);
      EXPECT_EQ(outcome.message, "Antwort zu groß: mehr als 1000 Bytes" + TransportFailureTail(url, kAction));
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(response, kKept);
      EXPECT_FALSE(transport.IsOpen());
    }
  }
}

TEST(FetchDocumentTest, ADocumentOverTheLimitIsRefusedWithTheLimitsMessage) {
  const TransportSettings settings = SmallAnswerSettings();
  for (const SizeCase& c : SizeCases(settings.max_answer_bytes)) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const HttpRequest&) { return c.reply(); });
    const std::string url = server.Url("/send.asmx?WSDL");
    std::string document;
    const Outcome outcome = OutcomeOf([&] { document = FetchDocument(url, settings); });
    if (c.accepted) {
      EXPECT_EQ(outcome.kind, Outcome::Kind::Returned) << outcome.message;
      EXPECT_EQ(document.size(), settings.max_answer_bytes);
    } else {
      EXPECT_EQ(outcome.kind, Outcome::Kind::Transport);
      EXPECT_EQ(outcome.message, "Antwort zu groß: mehr als 1000 Bytes" + TransportFailureTail(url, ""));
      EXPECT_EQ(outcome.status, 0);
    }
  }
}

TEST(CurlTransportSizeTest, TheDefaultLimitIsTheBoundOfEveryDocument) {
  EXPECT_EQ(TransportSettings{}.max_answer_bytes, kDefaultMaxDocumentBytes);
  EXPECT_EQ(AnswerTooLargeText(8388608), "Antwort zu groß: mehr als 8388608 Bytes");
}

// A server that sends its answer one byte every 0.8 s never looks silent; the transfer bound ends it.
TEST(CurlTransportBoundTest, AnAnswerTrickledByteByByteFailsWithinTheTransferBound) {
  TransportSettings settings = QuickSettings();
  settings.transfer_timeout_seconds = 2;
  settings.stall_timeout_seconds = 10;
  const auto trickle = [](const HttpRequest&) {
    Reply reply{HttpAnswer(200, "OK", "text/xml", std::string(200, 't'))};
    reply.pace = std::chrono::milliseconds(800);
    return reply;
  };
  LoopbackServer post_server(trickle);
  LoopbackServer fetch_server(trickle);
  const std::string post_url = post_server.Url("/send.asmx");
  const std::string fetch_url = fetch_server.Url("/send.asmx?WSDL");
  CurlTransport transport(settings);
  std::string response;
  auto post = std::async(std::launch::async, [&] {
    return OutcomeOf([&] { transport.Post(SplitURL(post_url), kAction, kEnvelope, response); });
  });
  auto fetch =
      std::async(std::launch::async, [&] { return OutcomeOf([&] { FetchDocument(fetch_url, settings); }); });
  // Bounds the test's own wait; the trickle would last close to three minutes.
  for (auto* call : {&post, &fetch}) {
    if (call->wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      post_server.Stop();
      fetch_server.Stop();
      ADD_FAILURE() << "a call was still running";
    }
  }
  const Outcome posted = post.get();
  ExpectLibraryFailure(posted, post_url, kAction);
  EXPECT_THAT(posted.message, HasSubstr("timed out"));
  EXPECT_FALSE(transport.IsOpen());
  const Outcome fetched = fetch.get();
  ExpectLibraryFailure(fetched, fetch_url, "");
  EXPECT_THAT(fetched.message, HasSubstr("timed out"));
}

TEST(CurlTransportBoundTest, TheDefaultsKeepAFetchAPostAndACredentialRoundWithinTwoMinutes) {
  const TransportSettings settings;
  EXPECT_GT(settings.transfer_timeout_seconds, 0);
  EXPECT_LT(3 * settings.transfer_timeout_seconds, 120);
  EXPECT_LE(settings.connect_timeout_seconds, settings.transfer_timeout_seconds);
}

TEST(CurlTransportWaitTest, TheWaitHookIsCalledWhileASlowAnswerIsAwaited) {
  const auto slow = [](const HttpRequest&) {
    Reply reply = XmlReply();
    reply.delay = std::chrono::milliseconds(600);
    return reply;
  };
  LoopbackServer server(slow);
  CurlTransport transport(QuickSettings());
  std::vector<std::chrono::steady_clock::time_point> post_calls;
  transport.SetWaitHook([&] { post_calls.push_back(std::chrono::steady_clock::now()); });
  std::string response;
  const auto started = std::chrono::steady_clock::now();
  transport.Post(SplitURL(server.Url("/send.asmx")), kAction, kEnvelope, response);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(response, kAnswer);
  EXPECT_GE(post_calls.size(), 4u);
  // Never more often than every 50 ms.
  EXPECT_LE(post_calls.size(), static_cast<std::size_t>(elapsed / std::chrono::milliseconds(50)) + 1);
  for (std::size_t i = 1; i < post_calls.size(); ++i) {
    EXPECT_GE(post_calls[i] - post_calls[i - 1], std::chrono::milliseconds(50));
  }
  // The connection is kept as well when the hook drives the transfer.
  response.clear();
  transport.Post(SplitURL(server.Url("/send.asmx")), kAction, kEnvelope, response);
  EXPECT_EQ(response, kAnswer);
  EXPECT_EQ(server.Connections(), 1);

  int fetch_calls = 0;
  EXPECT_EQ(FetchDocument(server.Url("/send.asmx?WSDL"), QuickSettings(), [&] { ++fetch_calls; }), kAnswer);
  EXPECT_GE(fetch_calls, 4);
}

// The window may end a waiting call from its hook, for instance when it is being closed.
TEST(CurlTransportWaitTest, AFailureThrownByTheWaitHookEndsTheCallAndClosesTheConnection) {
  LoopbackServer server([](const HttpRequest&) {
    Reply reply = XmlReply();
    reply.delay = std::chrono::milliseconds(300);
    return reply;
  });
  const Endpoint endpoint = SplitURL(server.Url("/send.asmx"));
  CurlTransport transport(QuickSettings());
  transport.SetWaitHook([] { throw Exception("Operation abgebrochen"); });
  std::string response = kKept;
  const Outcome outcome = OutcomeOf([&] { transport.Post(endpoint, kAction, kEnvelope, response); });
  EXPECT_EQ(outcome.kind, Outcome::Kind::Plain);
  EXPECT_EQ(outcome.message, "Operation abgebrochen");
  EXPECT_EQ(response, kKept);
  EXPECT_FALSE(transport.IsOpen());

  transport.SetWaitHook({});
  response.clear();
  transport.Post(endpoint, kAction, kEnvelope, response);
  EXPECT_EQ(response, kAnswer);
}

TEST(CurlTransportWaitTest, AWaitHookThatStartsAnotherCallIsRefused) {
  LoopbackServer server([](const HttpRequest&) {
    Reply reply = XmlReply();
    reply.delay = std::chrono::milliseconds(200);
    return reply;
  });
  const Endpoint endpoint = SplitURL(server.Url("/send.asmx"));
  CurlTransport transport(QuickSettings());
  std::optional<Outcome> inner;
  transport.SetWaitHook([&] {
    if (inner) return;
    std::string response;
    inner = OutcomeOf([&] { transport.Post(endpoint, kAction, kEnvelope, response); });
  });
  std::string response;
  transport.Post(endpoint, kAction, kEnvelope, response);
  EXPECT_EQ(response, kAnswer);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->kind, Outcome::Kind::Transport);
  EXPECT_EQ(inner->message, "Ein Aufruf der Komponente läuft bereits");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(CurlTransportTlsTest, AnHttpsRequestIsNeverRedirectedToCleartext) {
  test::TestPki pki;
  LoopbackServer cleartext([](const HttpRequest&) { return XmlReply(); });
  TlsServer server(pki.Issue("server", "IP:127.0.0.1"), cleartext.Url("/send.asmx"));
  ASSERT_TRUE(server.IsValid());
  TransportSettings settings = QuickSettings();
  settings.ca_file = pki.CaFile();

  CurlTransport transport(settings);
  std::string response;
  const std::string moved = server.Url("/moved");
  const Outcome posted = OutcomeOf([&] { transport.Post(SplitURL(moved), kAction, kEnvelope, response); });
  EXPECT_EQ(posted.kind, Outcome::Kind::Transport);
  EXPECT_EQ(posted.message,
            "Weiterleitung von https auf http abgelehnt" + TransportFailureTail(moved, kAction));
  EXPECT_EQ(posted.status, 0);
  EXPECT_FALSE(transport.IsOpen());

  const Outcome fetched = OutcomeOf([&] { FetchDocument(moved + "?WSDL", settings); });
  EXPECT_EQ(fetched.kind, Outcome::Kind::Transport);
  EXPECT_EQ(fetched.message,
            "Weiterleitung von https auf http abgelehnt" + TransportFailureTail(moved + "?WSDL", ""));

  EXPECT_EQ(server.Requests(), 2);
  EXPECT_EQ(cleartext.Requests().size(), 0u);
  EXPECT_EQ(cleartext.Connections(), 0);
}

TEST(CurlTransportTlsTest, RedirectionsFromHttpsToHttpsAndFromHttpToHttpsAreFollowed) {
  test::TestPki pki;
  const auto issued = pki.Issue("server", "IP:127.0.0.1");
  TlsServer target(issued);
  ASSERT_TRUE(target.IsValid());
  TlsServer server(issued, target.Url("/send.asmx"));
  ASSERT_TRUE(server.IsValid());
  LoopbackServer cleartext([&](const HttpRequest&) {
    return Reply{
        HttpAnswer(307, "Temporary Redirect", "text/html", "", {"Location: " + target.Url("/send.asmx")})};
  });
  TransportSettings settings = QuickSettings();
  settings.ca_file = pki.CaFile();
  for (const std::string& url : {server.Url("/moved"), cleartext.Url("/send.asmx")}) {
    SCOPED_TRACE(url);
    CurlTransport transport(settings);
    std::string response;
    EXPECT_EQ(transport.Post(SplitURL(url), kAction, kEnvelope, response).status, 200);
    EXPECT_EQ(response, kAnswer);
    EXPECT_EQ(FetchDocument(url, settings), kAnswer);
  }
  EXPECT_EQ(target.Requests(), 4);
}

TEST_F(CurlTransportProxyTest, AWsdlFetchThroughAProxyThatRefusesTheTunnelGivesTheStatusMessage) {
  LoopbackServer proxy([](const HttpRequest&) {
    return Reply{HttpAnswer(407, "Proxy Authentication Required", "text/html", "",
                            {"Proxy-Authenticate: Basic realm=\"proxy\""})};
  });
  UseProxy(proxy.Port());
  for (const std::string url :
       {"https://gateway.invalid/send.asmx?WSDL", "http://gateway.invalid/send.asmx?WSDL"}) {
    SCOPED_TRACE(url);
    const Outcome outcome = OutcomeOf([&] { FetchDocument(" " + url, QuickSettings()); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Transport);
    EXPECT_EQ(outcome.message, "Proxy Authentication Required (407) - '" + url + "'");
    EXPECT_EQ(outcome.status, 407);
  }
}

// The component hands its wait hook to both of its transfers: the WSDL fetch and the exchange.
TEST(THTTPRIOWaitTest, TheWaitHookRunsWhileTheWsdlFetchAndThePostAwaitTheirAnswers) {
  LoopbackServer server([&](const HttpRequest& request) {
    const std::string endpoint = server.Url("/send.asmx");
    Reply reply;
    if (request.request_line.starts_with("GET ")) {
      reply.bytes = HttpAnswer(200, "OK", "text/xml",
                               "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
                               "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\"><service "
                               "name=\"Send\"><port name=\"SendSoap\" "
                               "binding=\"SendSoap\"><soap:address location=\"" +
                                   endpoint + "\"/></port></service></definitions>");
    } else {
      reply.bytes = HttpAnswer(200, "OK", "text/xml",
                               "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body><r>"
                               "<QueryBalance2Result>77</QueryBalance2Result></r></e:Body></e:Envelope>");
    }
    reply.delay = std::chrono::milliseconds(400);
    return reply;
  });
  RIOConfig config = service::DefaultRIOConfig();
  config.wsdl_location = server.Url("/send.asmx?WSDL");
  config.transport = QuickSettings();
  THTTPRIO rio(config);
  // Which request was waiting, by how many the server had seen when the hook ran.
  std::vector<std::size_t> waiting_on;
  rio.SetWaitHook([&] { waiting_on.push_back(server.Requests().size()); });
  EXPECT_EQ(service::GetSendSoap(rio)->QueryBalance2("u", "p"), "77");
  EXPECT_GE(std::count(waiting_on.begin(), waiting_on.end(), 1u), 3);
  EXPECT_GE(std::count(waiting_on.begin(), waiting_on.end(), 2u), 3);
}

// Every fetch of the WSDL document and of the documents it imports stays within one transfer bound, all
// together: a chain of imports each well inside the bound, which fetched one bound each would end in
// success, fails with the time-out once the chain as a whole has used the bound up.
TEST(THTTPRIOBoundTest, TheWsdlDocumentAndItsImportsShareOneTransferBound) {
  constexpr int kImports = 4;
  const std::string wsdl_ns = "http://schemas.xmlsoap.org/wsdl/";
  LoopbackServer server([&](const HttpRequest& request) {
    const std::string path = request.Path();
    if (request.Method() == "POST")
      return XmlReply(
          "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body><r>"
          "<QueryBalance2Result>77</QueryBalance2Result></r></e:Body></e:Envelope>");
    // /send.asmx?WSDL imports /import1.wsdl, which imports /import2.wsdl, ...; the last holds the port.
    const int index = path == "/send.asmx" ? 0 : std::atoi(path.c_str() + std::strlen("/import"));
    std::string inner = index < kImports
                            ? "<import namespace=\"urn:gw\" location=\"" +
                                  server.Url("/import" + std::to_string(index + 1) + ".wsdl") + "\"/>"
                            : "<service name=\"Send\"><port name=\"SendSoap\" binding=\"SendSoap\">"
                              "<soap:address location=\"" +
                                  server.Url("/send.asmx") + "\"/></port></service>";
    Reply reply{HttpAnswer(200, "OK", "text/xml",
                           "<definitions xmlns=\"" + wsdl_ns +
                               "\" xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\">" + inner +
                               "</definitions>")};
    // Each import takes 0.7 s: well inside the 2 s bound, but the chain takes more than it.
    if (index > 0) reply.delay = std::chrono::milliseconds(700);
    return reply;
  });
  RIOConfig config = service::DefaultRIOConfig();
  config.wsdl_location = server.Url("/send.asmx?WSDL");
  config.transport = QuickSettings();
  config.transport.transfer_timeout_seconds = 2;
  THTTPRIO rio(config);
  const Outcome outcome = OutcomeOf([&] { service::GetSendSoap(rio)->QueryBalance2("u", "p"); });
  EXPECT_EQ(outcome.kind, Outcome::Kind::Plain);
  EXPECT_THAT(outcome.message,
              testing::StartsWith("WSDL-Datei/-Ort kann nicht geladen werden: " + server.Url("/")));
  EXPECT_THAT(outcome.message, testing::AnyOf(HasSubstr("timed out"), HasSubstr("Timeout was reached")));
  for (const HttpRequest& request : server.Requests()) EXPECT_EQ(request.Method(), "GET");
}

// A proxy that opens every CONNECT tunnel to one port on 127.0.0.1 and relays the bytes. Once told to,
// it reads the next bytes the client sends through its first tunnel, drops them and closes both sides:
// a server that read a request and went away without answering, seen through a proxy.
class DroppingTunnelProxy {
 public:
  explicit DroppingTunnelProxy(int target_port) : target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
      throw std::runtime_error("proxy: bind/listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~DroppingTunnelProxy() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(listen_fd_);
    for (std::thread& thread : tunnels_) thread.join();
  }
  int Port() const { return port_; }
  int Tunnels() const { return tunnel_count_; }
  void DropNextRequest() { drop_next_ = true; }

 private:
  void AcceptLoop() {
    for (;;) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      if (stopping_) {
        ::close(client);
        return;
      }
      const int number = ++tunnel_count_;
      tunnels_.emplace_back([this, client, number] { Relay(client, number); });
    }
  }

  void Relay(int client, int number) {
    std::string head;
    char buffer[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return Close(client, -1);
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(target_port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return Close(client, server);
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(client, established.data(), established.size(), MSG_NOSIGNAL);
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stopping_) {
      if (::poll(fds, 2, 100) < 0) break;
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        if (number == 1 && drop_next_) break;
        ::send(server, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
      }
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        ::send(client, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
      }
    }
    Close(client, server);
  }

  static void Close(int client, int server) {
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    if (server >= 0) {
      ::shutdown(server, SHUT_RDWR);
      ::close(server);
    }
  }

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> drop_next_{false};
  std::atomic<int> tunnel_count_{0};
  std::thread accept_thread_;
  std::vector<std::thread> tunnels_;
};

// The proxy's answer to the tunnel of a new connection is no answer to the request sent before it.
TEST_F(CurlTransportProxyTest, APostThroughATunnelIsNotSentAgainWhenTheTunnelBreaksUnanswered) {
  test::TestPki pki;
  TlsServer gateway(pki.Issue("server", "IP:127.0.0.1"));
  ASSERT_TRUE(gateway.IsValid());
  const int gateway_port = std::stoi(gateway.Url().substr(std::strlen("https://127.0.0.1:")));
  DroppingTunnelProxy proxy(gateway_port);
  UseProxy(proxy.Port());
  TransportSettings settings = QuickSettings();
  settings.ca_file = pki.CaFile();
  CurlTransport transport(settings);
  const std::string url = gateway.Url();
  std::string response;
  transport.Post(SplitURL(url), kAction, kEnvelope, response);
  EXPECT_EQ(response, kAnswer);
  EXPECT_EQ(gateway.Requests(), 1);

  proxy.DropNextRequest();
  response.clear();
  const Outcome unanswered = OutcomeOf([&] { transport.Post(SplitURL(url), kAction, kEnvelope, response); });
  ExpectLibraryFailure(unanswered, url, kAction);
  EXPECT_EQ(response, "");
  EXPECT_EQ(gateway.Requests(), 1);
}

}  // namespace
}  // namespace trovik::soap
