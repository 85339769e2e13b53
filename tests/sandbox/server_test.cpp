// The sandbox's HTTP side, in this process: the WSDL document, keep-alive without Nagle delay, the
// presets chosen by header, faults for unreadable requests, the requests refused
// (another Host than loopback, a body not text/xml) and the request log, one escaped line each.

#include "sandbox/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/accounts.h"
#include "sandbox/gateway.h"
#include "service/contract.h"
#include "support/loopback_server.h"
#include "tests/sandbox/server_requests.h"

namespace trovik::sandbox {
namespace {

using test::RawExchange;

// True when every byte of the line is printable: no control character can end the line early or
// reach a terminal.
bool Printable(const std::string& line) {
  return std::none_of(line.begin(), line.end(), [](char c) {
    // char may be signed: without the cast a UTF-8 byte such as 0xC3 would compare as -61 and
    // count as a control character.
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, since the log keeps an umlaut as its raw UTF-8 bytes. That a C1
    // control (0xC2 0x9B) is escaped is therefore pinned by the expected text of its cases, not
    // here.
    return byte < 0x20 || byte == 0x7F;
  });
}

// A fresh gateway and a running server for each test: one account, demo, with 100 units, so a test
// can tell from the balance whether a send was executed (99) or refused (100). The log lines are
// collected in memory.
class SandboxServerTest : public ::testing::Test {
 protected:
  // The hash gets the count 1 to keep logins quick; the hashing test further down uses 3'000'000
  // to make one slow. Options() runs while server_ is being built, when mutex_ and log_ already
  // exist.
  SandboxServerTest() : gateway_({{"demo", 100, HashPassword(kPassword, 1)}}), server_(gateway_, Options()) {
    server_.Start();
  }
  // The body of a destructor runs before the members go, so the server is stopped while the log
  // callback can still use mutex_ and log_.
  ~SandboxServerTest() override { server_.Stop(); }

  ServerOptions Options() {
    ServerOptions options;
    // Port 0 lets the system pick a free port, so tests do not collide; server_.Port() tells which
    // one it became.
    options.port = 0;
    // Must stay well below the client's read timeout of 10 seconds, or the stall preset would end
    // in a timeout instead of its late answer.
    options.stall_seconds = 1;
    options.huge_bytes = 1000;
    // Called on the server's threads while the test's own thread may read, hence the lock. It
    // captures this, so the fixture has to outlive the running server.
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    };
    return options;
  }

  // A new client, and so a new connection, per call. The read timeout turns a server that never
  // answers into a failed test rather than a hanging one.
  httplib::Client Client() {
    httplib::Client client("127.0.0.1", server_.Port());
    client.set_read_timeout(10, 0);
    return client;
  }

  // Returns a copy made under the lock, so a test can walk through the lines while the server may
  // still add to them. Tests call it straight after an answer, which relies on a request being
  // logged before its answer goes out.
  std::vector<std::string> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  Gateway gateway_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the gateway,
  // the mutex and the log exist for as long as the server that uses them.
  SandboxServer server_;
};

TEST_F(SandboxServerTest, ServesTheWsdlNamingItsOwnEndpoint) {
  auto client = Client();
  for (const char* target : {"/send.asmx?WSDL", "/send.asmx?wsdl"}) {
    auto res = client.Get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/xml; charset=utf-8");
    // The address has to carry the port chosen at start, since a client generated from the WSDL
    // sends its requests there.
    EXPECT_NE(res->body.find("<soap:address location=\"" + server_.EndpointUrl() + "\"/>"),
              std::string::npos);
  }
  // The absolute form a client sends to its HTTP proxy.
  auto absolute = client.Get("http://127.0.0.1:8088/send.asmx?WSDL");
  // The connection itself still goes to server_.Port(); 8088 stands only in the request line, and
  // the 200 shows that it need not be the server's own port.
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->status, 200);
  auto other = client.Get("/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST_F(SandboxServerTest, KeepsOneConnectionWithoutNagleDelay) {
  auto client = Client();
  client.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Post("/send.asmx", QueryBalance("demo", kPassword), "text/xml");
    ASSERT_TRUE(res);
    // A balance query costs nothing, so all three rounds read the same 100.
    EXPECT_NE(res->body.find(">100</QueryBalance2Result>"), std::string::npos) << res->body;
  }
  // Client and server share this process, so its descriptors hold both ends. The client's end has
  // another local port and the listening socket has no peer, which leaves just the accepted
  // connection.
  const auto sockets = ServerSockets(server_.Port());
  ASSERT_EQ(sockets.size(), 1u);
  // Nagle's algorithm is set per socket and delays the sending side, so the option is read from
  // the server's end. Starting at 0 makes the check fail unless getsockopt reports it as set.
  int nodelay = 0;
  socklen_t size = sizeof nodelay;
  ASSERT_EQ(getsockopt(sockets[0], IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
  EXPECT_NE(nodelay, 0);
}

TEST_F(SandboxServerTest, LogsOneLinePerRequestAndNeverThePassword) {
  auto client = Client();
  client.Post("/send.asmx", QueryBalance("demo", kPassword), "text/xml");
  // The wrong password contains "Geheim" as well, so the loop below also catches a rejected
  // password that is written to the log.
  client.Post("/send.asmx", QueryBalance("demo", "wrong-Geheim"), "text/xml");
  client.Post("/send.asmx", "<not xml", "text/xml");
  client.Get("/send.asmx?WSDL");
  const auto log = Log();
  // ASSERT rather than EXPECT, because the lines are indexed next.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[0].find("POST /send.asmx 200 QueryBalance2 user=demo -> 100"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("-> ERROR: wrong user or password"), std::string::npos) << log[1];
  EXPECT_NE(log[2].find("500"), std::string::npos) << log[2];
  for (const auto& line : log) {
    // Looks for the leading part of the password only: it has no character that XML escaping
    // changes, so it would be found in either form.
    EXPECT_EQ(line.find("Geheim"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

// One case of the log test. Its name becomes part of the test's name, where GoogleTest takes only
// letters, digits and underscores.
struct LoggedRequest {
  std::string name;
  // Complete header lines, each with its CRLF, put after the Host and Content-Type lines.
  std::string headers;
  // Inserted without escaping, so that a reference such as &#10; reaches the server's XML parser
  // and becomes a real line break there.
  std::string user_xml;
  std::string expected;  // in the log line
};

// GoogleTest prints a parameter through this operator; without it a failure would show the struct
// as a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const LoggedRequest& r) { return os << r.name; }

class LogFieldEscaping : public SandboxServerTest, public ::testing::WithParamInterface<LoggedRequest> {};

TEST_P(LogFieldEscaping, WritesOneLineOfPrintableBytesPerRequest) {
  const auto& r = GetParam();
  // Sent as raw bytes over a plain socket, so that the control characters in a header go out just
  // as the case gives them.
  const std::string answer =
      RawExchange(server_.Port(), RawRequest("POST", "/send.asmx",
                                             "Host: 127.0.0.1\r\nContent-Type: text/xml\r\n" + r.headers,
                                             QueryBalanceOfUserXml(r.user_xml, kPassword)));
  // Only some status is asked for: one case is refused with 400, and what the others are answered
  // is not the point here.
  EXPECT_NE(StatusOf(answer), 0) << answer;
  const auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(Printable(log[0])) << log[0];
  // The forged text has a plain blank between its words. Blanks inside a value are logged as \x20,
  // so this string can appear only if a value was written unescaped.
  EXPECT_EQ(log[0].find("trovik-gateway stopped"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find(r.expected), std::string::npos) << log[0];
}

// In the first case the text after "preset-" in the user name is also the preset's name, so the
// same line breaks have to be escaped in two fields. A backslash becomes \x5c, which keeps a typed
// "\x0a" distinct from an escaped line break. The trailing blank in the expected texts shows that
// the field ends there. Literals are split after \x9B because a following digit would be read as
// part of the hex escape.
INSTANTIATE_TEST_SUITE_P(Sandbox, LogFieldEscaping,
                         ::testing::Values(LoggedRequest{"preset_account_with_line_breaks", "",
                                                         "preset-x&#10;trovik-gateway stopped&#10;",
                                                         "user=preset-x\\x0atrovik-gateway\\x20stopped\\x0a "
                                                         "preset=x\\x0atrovik-gateway\\x20stopped\\x0a "},
                                           LoggedRequest{"user_with_tab_blank_backslash_and_delete", "",
                                                         "a&#9;[2J b\\c&#127;",
                                                         "user=a\\x09[2J\\x20b\\x5cc\\x7f "},
                                           LoggedRequest{"user_with_c1_control_and_umlaut", "",
                                                         "\xC2\x9B"
                                                         "2J\xC3\xBC",
                                                         "user=\\xc2\\x9b2J\xC3\xBC "},
                                           LoggedRequest{"preset_header_with_c1_control",
                                                         "X-Trovik-Preset: \xC2\x9B"
                                                         "31m\r\n",
                                                         "demo", "preset=\\xc2\\x9b31m "},
                                           // Control characters in a header are no HTTP: refused unread.
                                           LoggedRequest{"preset_header_with_terminal_escapes",
                                                         "X-Trovik-Preset: \x1b]0;owned\x07\x1b[31m\r\n",
                                                         "demo", " 400 - user=- -> refused"}),
                         [](const auto& info) { return info.param.name; });

// One case of the Content-Type test: the same send each time, with only its declared type and,
// once, its wrapping changed.
struct BodyType {
  std::string name;
  std::string header;  // the Content-Type line, or none
  int status;
  // Has to go with a header that declares boundary=b, since the body is built with the delimiter
  // "--b".
  bool as_form_field = false;  // the request as the field of a multipart form, boundary "b"
};

std::ostream& operator<<(std::ostream& os, const BodyType& b) { return os << b.name; }

class BodyContentType : public SandboxServerTest, public ::testing::WithParamInterface<BodyType> {};

// What a web page can post cross-site without the browser asking first (text/plain, a form, multipart)
// must not be executed, nor anything else but text/xml.
TEST_P(BodyContentType, ExecutesOnlyTextXml) {
  const auto& b = GetParam();
  // The wrapped request is a complete and valid send, so a server that unpacked the form field
  // would charge the account and fail the balance check.
  const std::string body = b.as_form_field ? "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n" +
                                                 SendSimpleSms(kPassword) + "\r\n--b--\r\n"
                                           : SendSimpleSms(kPassword);
  const std::string answer =
      RawExchange(server_.Port(), RawRequest("POST", "/send.asmx", "Host: 127.0.0.1\r\n" + b.header, body));
  EXPECT_EQ(StatusOf(answer), b.status) << answer;
  // Asks the gateway directly instead of relying on the answer: a request could be refused with
  // 415 and still have been charged. One send costs one unit, 100 - 1 = 99.
  EXPECT_EQ(gateway_.Balance("demo"), b.status == 200 ? 99 : 100);
  const auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  // The blanks around the number make it match as a field of its own and not as part of a longer
  // one.
  EXPECT_NE(log[0].find(" " + std::to_string(b.status) + " "), std::string::npos) << log[0];
}

// Accepted are the bare type, parameters after it, and any letter case. "text/xmlx" guards against
// comparing only the beginning, and SOAP 1.2's own type is refused along with the types a web form
// can send.
INSTANTIATE_TEST_SUITE_P(
    Sandbox, BodyContentType,
    ::testing::Values(BodyType{"text_xml", "Content-Type: text/xml\r\n", 200},
                      BodyType{"text_xml_charset", "Content-Type: text/xml; charset=utf-8\r\n", 200},
                      BodyType{"text_xml_upper_case", "Content-Type: TEXT/XML;Charset=\"UTF-8\"\r\n", 200},
                      BodyType{"missing", "", 415},
                      BodyType{"text_plain", "Content-Type: text/plain\r\n", 415},
                      BodyType{"form", "Content-Type: application/x-www-form-urlencoded\r\n", 415},
                      BodyType{"multipart", "Content-Type: multipart/form-data; boundary=b\r\n", 415, true},
                      BodyType{"soap12", "Content-Type: application/soap+xml; charset=utf-8\r\n", 415},
                      BodyType{"text_xml_prefix", "Content-Type: text/xmlx\r\n", 415}),
    [](const auto& info) { return info.param.name; });

// One case of the Host test. The target may be a path or a whole URL, as the host named in either
// place counts.
struct HostCase {
  std::string name;
  std::string target;
  std::string headers;  // the Host line(s), or none
  std::string version;
  bool accepted;
};

std::ostream& operator<<(std::ostream& os, const HostCase& h) { return os << h.name; }

class HostHeader : public SandboxServerTest, public ::testing::WithParamInterface<HostCase> {};

// A page elsewhere whose DNS name was rebound to 127.0.0.1 reaches the sandbox under its own name.
TEST_P(HostHeader, AnswersOnlyRequestsNamingTheLoopbackInterface) {
  const auto& h = GetParam();
  // Each case makes two requests, a read and a charged send, each on its own connection, so a
  // check that covered only one of the methods would show.
  const std::string wsdl =
      RawExchange(server_.Port(), RawRequest("GET", h.target + "?WSDL", h.headers, "", h.version));
  // The Content-Type is the accepted one and the password is right, which leaves the Host as the
  // only ground for refusal.
  const std::string send =
      RawExchange(server_.Port(), RawRequest("POST", h.target, h.headers + "Content-Type: text/xml\r\n",
                                             SendSimpleSms(kPassword), h.version));
  if (h.accepted) {
    EXPECT_NE(wsdl.find("<wsdl:definitions"), std::string::npos) << wsdl.substr(0, 500);
    // Job numbers start at 1001 in a fresh gateway, so this is its first accepted send; the WSDL
    // request took no number.
    EXPECT_NE(send.find("OK 1001"), std::string::npos) << send;
    EXPECT_EQ(gateway_.Balance("demo"), 99);
  } else {
    EXPECT_EQ(StatusOf(wsdl), 421) << wsdl;
    // The refusal must not carry any of the document along with its 421.
    EXPECT_EQ(wsdl.find("<wsdl:"), std::string::npos) << wsdl;
    EXPECT_EQ(StatusOf(send), 421) << send;
    EXPECT_EQ(gateway_.Balance("demo"), 100);
  }
  const auto log = Log();
  // Refused requests are logged too: one line for the WSDL, one for the send.
  ASSERT_EQ(log.size(), 2u);
  for (const auto& line : log) {
    EXPECT_TRUE(Printable(line)) << line;
    EXPECT_NE(line.find(h.accepted ? " 200 " : " 421 "), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, HostHeader,
    ::testing::Values(
        HostCase{"loopback_address", "/send.asmx", "Host: 127.0.0.1\r\n", "HTTP/1.1", true},
        HostCase{"loopback_address_and_port", "/send.asmx", "Host: 127.0.0.1:8088\r\n", "HTTP/1.1", true},
        HostCase{"localhost_upper_case", "/send.asmx", "Host: LocalHost:1\r\n", "HTTP/1.1", true},
        HostCase{"ipv6_loopback", "/send.asmx", "Host: [::1]\r\n", "HTTP/1.1", true},
        HostCase{"ipv6_loopback_and_port", "/send.asmx", "Host: [::1]:8088\r\n", "HTTP/1.1", true},
        HostCase{"absolute_target_naming_loopback", "http://localhost:8088/send.asmx", "Host: localhost\r\n",
                 "HTTP/1.1", true},
        HostCase{"none_in_http_1_0", "/send.asmx", "", "HTTP/1.0", true},
        HostCase{"none_in_http_1_1", "/send.asmx", "", "HTTP/1.1", false},
        HostCase{"empty", "/send.asmx", "Host: \r\n", "HTTP/1.1", false},
        HostCase{"rebound_name", "/send.asmx", "Host: attacker.example:8088\r\n", "HTTP/1.1", false},
        HostCase{"loopback_as_subdomain", "/send.asmx", "Host: 127.0.0.1.attacker.example\r\n", "HTTP/1.1",
                 false},
        HostCase{"localhost_as_subdomain", "/send.asmx", "Host: localhost.attacker.example\r\n", "HTTP/1.1",
                 false},
        HostCase{"other_loopback_address", "/send.asmx", "Host: 127.0.0.2\r\n", "HTTP/1.1", false},
        HostCase{"port_not_a_number", "/send.asmx", "Host: localhost:80x\r\n", "HTTP/1.1", false},
        HostCase{"ipv6_without_brackets", "/send.asmx", "Host: ::1\r\n", "HTTP/1.1", false},
        HostCase{"two_hosts", "/send.asmx", "Host: 127.0.0.1\r\nHost: attacker.example\r\n", "HTTP/1.1",
                 false},
        HostCase{"c1_control_character", "/send.asmx",
                 "Host: attacker\xC2\x9B"
                 "2J.example\r\n",
                 "HTTP/1.1", false},
        HostCase{"absolute_target_naming_another_host", "http://attacker.example/send.asmx",
                 "Host: 127.0.0.1\r\n", "HTTP/1.1", false}),
    [](const auto& info) { return info.param.name; });

// The body is well-formed XML, but it has a document type that names an external DTD and is no
// SOAP envelope. SOAP 1.1 over HTTP sends faults with status 500, even where the fault code blames
// the client.
TEST_F(SandboxServerTest, AnswersAnUnreadableRequestWithAFaultAnd500) {
  auto client = Client();
  auto res =
      client.Post("/send.asmx", "<?xml version=\"1.0\"?><!DOCTYPE x SYSTEM \"http://127.0.0.1:1/x.dtd\"><x/>",
                  "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_NE(res->body.find("<faultcode>SOAP-ENV:Client</faultcode>"), std::string::npos) << res->body;
}

TEST_F(SandboxServerTest, RefusesABodyAboveTheLimitUnread) {
  auto client = Client();
  // 4 MiB and one byte, 4194305 in all, announced by Content-Length, so the size is known before
  // the body arrives.
  auto res = client.Post("/send.asmx", std::string(4 * 1024 * 1024 + 1, ' '), "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
}

// Chunked, the body is bounded alike: 413 one byte above the limit, read whole at the limit.
TEST_F(SandboxServerTest, BoundsAChunkedBodyAsOneWithItsLength) {
  // The limit itself makes 64 full chunks of 65536 bytes; one byte more adds a 65th chunk holding
  // a single blank.
  for (const std::size_t bytes : {std::size_t{4 * 1024 * 1024}, std::size_t{4 * 1024 * 1024 + 1}}) {
    // A request padded with blanks after its envelope, sent in chunks of 64 KiB.
    std::string body = QueryBalance("demo", kPassword);
    // XML allows white space after the root element, so the padded request stays valid and can be
    // answered with 200 at the limit. The envelope has to be shorter than the wanted size, as the
    // subtraction is unsigned.
    body.append(bytes - body.size(), ' ');
    std::string chunked;
    for (std::size_t at = 0; at < body.size(); at += 65536) {
      const std::string chunk = body.substr(at, 65536);
      char size[16];
      // Chunk sizes are written in hexadecimal: 65536 becomes "10000" and CRLF, which fits the
      // buffer with its terminating zero.
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      chunked += size + chunk + "\r\n";
    }
    // The chunk of size zero ends the body; without it the server would go on waiting for more.
    chunked += "0\r\n\r\n";
    const std::string answer =
        RawExchange(server_.Port(),
                    "POST /send.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                    "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                        chunked);
    EXPECT_EQ(StatusOf(answer), bytes > 4 * 1024 * 1024 ? 413 : 200)
        << bytes << ": " << answer.substr(0, 500);
  }
}

// One preset and the answer it must give. The name serves both as the header's value and as the
// test's name, so it has to suit both.
struct HeaderPreset {
  std::string name;
  int status;
  std::string content_type;
  std::string body_part;
};

std::ostream& operator<<(std::ostream& os, const HeaderPreset& p) { return os << p.name; }

class PresetByHeader : public SandboxServerTest, public ::testing::WithParamInterface<HeaderPreset> {};

TEST_P(PresetByHeader, ShapesTheAnswerToARealAccountsRequest) {
  const auto& p = GetParam();
  auto client = Client();
  // Account and password are valid, so whatever differs from a plain balance of 100 comes from the
  // header.
  auto res =
      client.Post("/send.asmx", {{"X-Trovik-Preset", p.name}}, QueryBalance("demo", kPassword), "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, p.status);
  EXPECT_EQ(res->get_header_value("Content-Type"), p.content_type);
  EXPECT_NE(res->body.find(p.body_part), std::string::npos) << res->body.substr(0, 2000);
}

// "stall" ends in the ordinary answer, only later. "MustUnderstand" is written in mixed case and
// is still recognised, while an unknown name is answered with a fault instead of being ignored.
INSTANTIATE_TEST_SUITE_P(
    Sandbox, PresetByHeader,
    ::testing::Values(HeaderPreset{"stall", 200, "text/xml; charset=utf-8", ">100</QueryBalance2Result>"},
                      HeaderPreset{"fault", 500, "text/xml; charset=utf-8",
                                   "<faultstring>Server was unable to process request."},
                      HeaderPreset{"auth", 401, "text/html", "401"},
                      HeaderPreset{"notfound", 404, "text/html", "404"},
                      HeaderPreset{"html", 200, "text/html", "<h1>Service Unavailable</h1>"},
                      HeaderPreset{"malformed", 200, "text/xml; charset=utf-8", "<Result>12"},
                      HeaderPreset{"latin1", 200, "text/xml; charset=ISO-8859-1", "encoding=\"ISO-8859-1\""},
                      HeaderPreset{"huge", 200, "text/xml; charset=utf-8", ">100 0123456789"},
                      HeaderPreset{"MustUnderstand", 200, "text/xml; charset=utf-8",
                                   "SOAP-ENV:mustUnderstand=\"1\""},
                      HeaderPreset{"multiref", 200, "text/xml; charset=utf-8",
                                   "<multiRef id=\"id1\" xsi:type=\"xsd:string\">100<"},
                      HeaderPreset{"nosuchpreset", 500, "text/xml; charset=utf-8", "no preset named"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SandboxServerTest, AuthPresetSendsABasicChallenge) {
  auto client = Client();
  auto res =
      client.Post("/send.asmx", {{"X-Trovik-Preset", "auth"}}, QueryBalance("demo", kPassword), "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Basic realm=\"trovik-gateway\"");
}

TEST_F(SandboxServerTest, ClosePresetEndsTheConnectionWithoutAnAnswer) {
  auto client = Client();
  auto res =
      client.Post("/send.asmx", {{"X-Trovik-Preset", "close"}}, QueryBalance("demo", kPassword), "text/xml");
  // The client's result converts to false when no response was received, which tells a dropped
  // connection from an error status.
  EXPECT_FALSE(res);
  // The server goes on serving.
  auto next = Client().Post("/send.asmx", QueryBalance("demo", kPassword), "text/xml");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(SandboxServerTest, ConcurrentSendsLoseNoPartOfTheBalance) {
  const std::string send =
      "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body>"
      "<m:SendSimpleSMS xmlns:m=\"" +
      std::string(service::ServiceNamespace()) + "\"><User>demo</User><Password>" + Escaped(kPassword) +
      "</Password><Recipient>0170</Recipient><SMSText>x</SMSText></m:SendSimpleSMS></e:Body></e:Envelope>";
  std::mutex results_mutex;
  std::vector<std::string> jobs;
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    // Six threads with a client each send five times: 30 sends at one unit leave 100 - 30 = 70,
    // and the job numbers run from 1001 to 1030.
    clients.emplace_back([&] {
      auto client = Client();
      client.set_keep_alive(true);
      for (int i = 0; i < 5; ++i) {
        auto res = client.Post("/send.asmx", send, "text/xml");
        // Taken only after the answer is in, so the lock guards the list without lining up the
        // requests themselves.
        std::lock_guard lock(results_mutex);
        jobs.push_back(res ? res->body.substr(res->body.find("OK "), 7) : "no answer");
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(gateway_.Balance("demo"), 70);
  // The numbers all have four digits, so sorting them as text orders them by value and puts
  // duplicates side by side. A "no answer" sorts behind every "OK" and would show up at the back.
  std::sort(jobs.begin(), jobs.end());
  EXPECT_EQ(std::adjacent_find(jobs.begin(), jobs.end()), jobs.end()) << "a job number given twice";
  EXPECT_EQ(jobs.front(), "OK 1001");
  EXPECT_EQ(jobs.back(), "OK 1030");
}

// A password hash (a first or a wrong login) runs away from the event loops: on a server of one loop, a
// login already verified is answered while a long hash is still running.
TEST(SandboxServerHashing, HoldsUpNoLoginAlreadyVerified) {
  Gateway gateway(
      {{"demo", 100, HashPassword(kPassword, 1)}, {"slow", 100, HashPassword(kPassword, 3'000'000)}});
  ServerOptions options;
  options.port = 0;
  // With a single event loop, a hash computed on it would block every other connection, which is
  // what this test would notice.
  options.threads = 1;
  SandboxServer server(gateway, options);
  server.Start();
  const auto balance = [&](std::string_view user, std::string_view password) {
    return RawRequest("POST", "/send.asmx", "Host: 127.0.0.1\r\nContent-Type: text/xml\r\n",
                      QueryBalance(user, password));
  };
  // The first login of demo has its hash computed here, so that the later one counts as already
  // verified.
  ASSERT_NE(RawExchange(server.Port(), balance("demo", kPassword)).find(">100<"), std::string::npos);

  // A plain socket, because the test must send this request and go on without waiting for its
  // answer.
  const int slow = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(slow, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server.Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string wrong = balance("slow", "wrong");
  // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a SIGPIPE
  // that ends the whole test program.
  ASSERT_EQ(send(slow, wrong.data(), wrong.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wrong.size()));

  EXPECT_NE(RawExchange(server.Port(), balance("demo", kPassword)).find(">100<"), std::string::npos);
  pollfd ready{slow, POLLIN, 0};
  // A timeout of 0 only looks: the result 0 means that nothing has arrived yet. The hash must take
  // longer than the exchange above for this to hold, hence the high count for the slow account.
  EXPECT_EQ(poll(&ready, 1, 0), 0) << "the wrong login was answered first: its hash held up the loop";
  std::string answer;
  char buffer[4096];
  // Reads until the server closes, which the request asked for with "Connection: close"; an error
  // ends the loop as well.
  for (ssize_t got = 0; (got = recv(slow, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
  close(slow);
  EXPECT_NE(answer.find("ERROR: wrong user or password"), std::string::npos) << answer;
  server.Stop();
}

// An exception escaping a handler (here the log's first line) is answered as a SOAP Server fault, with
// no header naming it, and logged as one line.
TEST(SandboxServerException, IsAnsweredWithAServerFaultAndLoggedOnce) {
  Gateway gateway({{"demo", 100, HashPassword(kPassword, 1)}});
  ServerOptions options;
  options.port = 0;
  // The callback refers to these locals, so they are declared before the server and outlive it.
  std::mutex mutex;
  std::vector<std::string> lines;
  bool thrown = false;
  options.log = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    if (!thrown) {
      thrown = true;
      // Thrown before the line is stored and only on the first call, so the second attempt, which
      // reports the failure, gets through.
      throw std::runtime_error("the log is full");
    }
    lines.push_back(line);
  };
  SandboxServer server(gateway, options);
  server.Start();
  const std::string answer = RawExchange(
      server.Port(), RawRequest("POST", "/send.asmx", "Host: 127.0.0.1\r\nContent-Type: text/xml\r\n",
                                QueryBalance("demo", kPassword)));
  // Stopped before the checks, since they read the lines without taking the mutex.
  server.Stop();
  EXPECT_EQ(StatusOf(answer), 500) << answer;
  EXPECT_EQ(answer.find("EXCEPTION_WHAT"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Content-Type: text/xml; charset=utf-8"), std::string::npos) << answer;
  EXPECT_NE(answer.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos) << answer;
  // One line, not two: the first was lost to the exception, and only the one for the fault was
  // kept.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find(" 500 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("the log is full"), std::string::npos) << lines[0];
}

// The huge preset needs no password: two of its answers may be in flight, a third is refused at once,
// and none is longer than the bound.
TEST(SandboxServerHuge, AnswersTwoAtATimeAndRefusesAThirdAtOnce) {
  // No accounts at all: the user name "preset-huge" selects the preset by itself, and the password
  // is not looked at.
  Gateway gateway({});
  ServerOptions options;
  options.port = 0;
  // Far more than the sockets buffer, so that an answer nobody reads stays in flight.
  options.huge_bytes = 32 * 1024 * 1024;
  std::mutex mutex;
  std::condition_variable logged;
  int lines = 0;
  // Counts instead of storing, and wakes the test, which has to know when both answers have been
  // made.
  options.log = [&](const std::string&) {
    std::lock_guard lock(mutex);
    ++lines;
    logged.notify_all();
  };
  SandboxServer server(gateway, options);
  server.Start();
  const std::string request =
      RawRequest("POST", "/send.asmx", "Host: 127.0.0.1\r\nContent-Type: text/xml\r\n",
                 QueryBalance("preset-huge", "any"));
  std::vector<int> unread;
  for (int i = 0; i < kMaxHugeAnswersInFlight; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Kept open and unread, so that the server cannot finish writing and the answer keeps its
    // place.
    unread.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server.Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  {
    // Each huge answer is logged once it is made, before it is written.
    std::unique_lock lock(mutex);
    // Without this wait the third request could overtake one of the first two and be given a
    // place. The predicate also covers lines logged before the wait began.
    ASSERT_TRUE(
        logged.wait_for(lock, std::chrono::seconds(60), [&] { return lines == kMaxHugeAnswersInFlight; }));
  }
  const std::string third = RawExchange(server.Port(), request);
  EXPECT_EQ(StatusOf(third), 503) << third.substr(0, 300);
  EXPECT_NE(third.find("Retry-After: 1"), std::string::npos) << third.substr(0, 300);

  // Reading each answer to its end lets the server finish writing it, which is what frees the
  // place for the last request.
  for (int fd : unread) {
    std::string answer;
    char buffer[65536];
    for (ssize_t got = 0; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
    close(fd);
    EXPECT_EQ(StatusOf(answer), 200);
    // The filler alone has the configured size and the envelope comes on top of it, so a truncated
    // answer would fall short.
    EXPECT_GT(answer.size(), options.huge_bytes);
  }
  // Both answers written, their places are free again.
  EXPECT_EQ(StatusOf(RawExchange(server.Port(), request)), 200);
  server.Stop();

  // One byte above the bound is refused by the constructor already, before a port is opened.
  options.huge_bytes = kMaxHugeBytes + 1;
  EXPECT_THROW(SandboxServer(gateway, options), std::invalid_argument);
}

TEST_F(SandboxServerTest, SecondServerOnTheSamePortFailsToStart) {
  Gateway other({});
  ServerOptions options;
  // The port the fixture's server is listening on at this moment, so it is certain to be taken.
  options.port = server_.Port();
  SandboxServer second(other, options);
  // Building the second server succeeds; the port is claimed only in Start, and the failure has to
  // reach the caller as an exception.
  EXPECT_THROW(second.Start(), std::runtime_error);
}

}  // namespace
}  // namespace trovik::sandbox
