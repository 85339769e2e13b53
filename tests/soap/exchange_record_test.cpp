#include "soap/exchange_record.h"

#include <gtest/gtest.h>
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "service/contract.h"
#include "service/send_soap_proxy.h"
#include "soap/curl_command.h"
#include "soap/errors.h"
#include "soap/har_writer.h"
#include "soap/soap_client.h"
#include "soap/text.h"
#include "soap/trace_text.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "support/soap_gateway.h"
#include "support/temp_dir.h"

namespace trovik::soap {
namespace {

std::string Envelope(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
         body + "</soap:Body></soap:Envelope>";
}

const std::string kBalanceAnswer = Envelope("<r><QueryBalance2Result>1000</QueryBalance2Result></r>");

std::string XmlText(std::string_view text) {
  std::string out;
  AppendXmlText(out, text);
  return out;
}

// Everything a record holds, as one text to search.
std::string Everything(const ExchangeRecord& r) {
  std::string all = r.url + r.method + r.soap_action + r.request_line + r.request_body + r.status_line +
                    r.response_body + r.outcome_text + r.fault_code + r.fault_detail + VerboseText(r);
  all += r.request_head + r.response_head;
  for (const auto& h : r.RequestHeaders()) all += h.name + h.value;
  for (const auto& h : r.ResponseHeaders()) all += h.name + h.value;
  all += HarDocument(std::span(&r, 1), "t", "1");
  all += CurlCommand(CurlRequestOf(r));
  return all;
}

// A component on the gateway's WSDL that keeps every record it is given.
struct Recorded {
  explicit Recorded(const test::SoapGateway& gateway) : rio(Config(gateway)) {
    rio.OnExchange = [this](const ExchangeRecord& record) { records.push_back(record); };
  }
  static RIOConfig Config(const test::SoapGateway& gateway) {
    RIOConfig config = service::DefaultRIOConfig();
    config.wsdl_location = gateway.WsdlUrl();
    return config;
  }
  THTTPRIO rio;
  std::vector<ExchangeRecord> records;
};

TEST(ExchangeRecord, HoldsTheWsdlFetchAndEachPostWithHeadersTimesAndTheReusedConnection) {
  test::SoapGateway gateway;
  gateway.Answer(200, kBalanceAnswer);
  Recorded client(gateway);
  EXPECT_EQ(service::GetSendSoap(client.rio)->QueryBalance2("u", "p"), "1000");
  EXPECT_EQ(service::GetSendSoap(client.rio)->QueryBalance2("u", "p"), "1000");
  const auto& records = client.records;
  ASSERT_EQ(records.size(), 3u);
  const auto posts = gateway.Posts();
  ASSERT_EQ(posts.size(), 2u);

  const ExchangeRecord& wsdl = records[0];
  EXPECT_EQ(wsdl.kind, ExchangeKind::WsdlFetch);
  EXPECT_EQ(wsdl.operation, "QueryBalance2");
  EXPECT_EQ(wsdl.method, "GET");
  EXPECT_EQ(wsdl.request_line, "GET /send.asmx?WSDL HTTP/1.1");
  EXPECT_EQ(wsdl.status, 200);
  EXPECT_EQ(wsdl.outcome, ExchangeOutcome::Result);
  EXPECT_NE(wsdl.response_body.find("wsdl:definitions"), std::string::npos);

  for (std::size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ExchangeRecord& post = records[i];
    EXPECT_EQ(post.kind, ExchangeKind::Post);
    EXPECT_EQ(post.operation, "QueryBalance2");
    EXPECT_EQ(post.url, gateway.Endpoint());
    EXPECT_EQ(post.request_line, "POST /send.asmx HTTP/1.1");
    // The headers as sent: what the server received, in its order.
    const std::vector<HeaderField> request_headers = post.RequestHeaders();
    ASSERT_EQ(request_headers.size(), posts[i - 1].headers.size());
    for (std::size_t k = 0; k < request_headers.size(); ++k) {
      EXPECT_EQ(request_headers[k].name, posts[i - 1].headers[k].first);
      EXPECT_EQ(request_headers[k].value, posts[i - 1].headers[k].second);
    }
    // The head is the request's as the server received it: no header of it is masked.
    EXPECT_EQ(post.request_head, posts[i - 1].head);
    EXPECT_EQ(post.request_header_bytes, posts[i - 1].head.size());
    EXPECT_EQ(post.RequestHeader("SOAPAction"), posts[i - 1].Header("SOAPAction"));
    EXPECT_TRUE(post.RequestHeader("SOAPAction").ends_with("/QueryBalance2\""));
    EXPECT_EQ(post.request_body, MaskPasswords(posts[i - 1].body));
    EXPECT_EQ(post.request_body_bytes, posts[i - 1].body.size());
    EXPECT_EQ(post.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(post.ResponseHeader("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(post.ResponseHeader("Content-Length"), std::to_string(kBalanceAnswer.size()));
    EXPECT_EQ(post.response_body, kBalanceAnswer);
    EXPECT_EQ(post.response_body_bytes, kBalanceAnswer.size());
    EXPECT_EQ(post.response_body_wire_bytes, kBalanceAnswer.size());
    EXPECT_GT(post.response_header_bytes, post.status_line.size());
    EXPECT_EQ(post.remote_address, "127.0.0.1");
    EXPECT_EQ(post.remote_port, gateway.Port());
    EXPECT_GT(post.times.total_us, 0);
    EXPECT_GT(post.times.first_byte_us, 0);
    EXPECT_LE(post.times.first_byte_us, post.times.total_us);
    EXPECT_GE(post.times.name_lookup_us, 0);
    EXPECT_EQ(post.times.tls_us, -1);
    EXPECT_EQ(post.outcome, ExchangeOutcome::Result);
    EXPECT_EQ(post.outcome_text, "1000");
    EXPECT_TRUE(post.tls.version.empty());
  }
  EXPECT_FALSE(records[1].connection_reused);
  EXPECT_TRUE(records[2].connection_reused);
  EXPECT_EQ(records[1].local_port, records[2].local_port);
  EXPECT_GT(records[1].times.connect_us, 0);
  const std::string verbose = VerboseText(records[2]);
  EXPECT_NE(verbose.find("> POST /send.asmx HTTP/1.1\n"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("< HTTP/1.1 200 OK\n"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("* Re-using connection to 127.0.0.1"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("first byte "), std::string::npos) << verbose;
}

TEST(ExchangeRecord, HeaderBlocksAreSplitAndCredentialsAndCookiesMasked) {
  struct Case {
    std::string line;
    std::string name;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"Authorization: Basic YW5uYTpzZWNyZXQ=", "Authorization", "Basic ********"},
      {"authorization:secret", "authorization", "********"},
      {"Authorization: Basic\r\n YW5uYTpzZWNyZXQ=", "Authorization", "Basic ********"},
      {"Proxy-Authorization: Digest username=\"a\", response=\"f00\"", "Proxy-Authorization",
       "Digest ********"},
      {"Cookie: sid=abc; theme=dark", "Cookie", "sid=********; theme=********"},
      {"Set-Cookie: sid=abc; Path=/; HttpOnly", "Set-Cookie", "sid=********"},
      {"SET-COOKIE:\r\n\tsid=abc", "SET-COOKIE", "sid=********"},
      {"Content-Type: text/xml;\r\n charset=utf-8", "Content-Type", "text/xml; charset=utf-8"},
      {"SOAPAction: \"urn:x\"", "SOAPAction", "\"urn:x\""},
      // A name without a colon, its value on the lines that continue it.
      {"Cookie\r\n sid=abc", "Cookie", "sid=********"},
      {"cookie:sid=abc", "cookie", "sid=********"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string first;
    std::vector<HeaderField> fields;
    const std::string block = "HTTP/1.1 200 OK\r\nX-Before: 1\r\n" + c.line + "\r\nX-After: 2\r\n\r\n";
    ParseHeaderBlock(block + "body: no\r\n", first, fields);
    EXPECT_EQ(first, "HTTP/1.1 200 OK");
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[1].name, c.name);
    EXPECT_EQ(fields[1].value, c.value);
    // The block a record keeps splits into the same fields, and holds nothing a field does not.
    std::string masked;
    MaskHeaderBlock(block, masked);
    std::string masked_first;
    std::vector<HeaderField> masked_fields;
    ParseHeaderBlock(masked, masked_first, masked_fields);
    EXPECT_EQ(masked_first, first);
    EXPECT_EQ(masked_fields, fields);
    for (const std::string_view secret : {"YW5u", "abc", "dark", "f00", "secret", "Path", "HttpOnly"}) {
      EXPECT_EQ(masked.find(secret), std::string::npos) << secret;
    }
    EXPECT_TRUE(masked.ends_with("\r\nX-After: 2\r\n\r\n"));
  }
}

TEST(ExchangeRecord, UrlPasswordsAreMaskedInAnyText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"at http://anna:s3cret@gw:8080/x - URL:https://b:c@d",
       "at http://anna:********@gw:8080/x - URL:https://b:********@d"},
      {"http://anna@gw/x", "http://anna@gw/x"},
      {"'https://u:p:q@gw'", "'https://u:********@gw'"},
      {"http://gw/a:b@c", "http://gw/a:b@c"},
      {"no url", "no url"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(MaskUrlPasswords(text), masked) << text;
}

// Passwords of every kind the encoder escapes or carries as they are, sent in the body, in Basic
// credentials, echoed by the server in its answer and a cookie.
TEST(ExchangeRecord, NoPasswordEntersTheRecord) {
  const std::vector<std::string> passwords = {"p<&>\"'x", "line1\r\nline2",
                                              "Gr\xC3\xBC\xC3\x9F"
                                              "e\xE2\x82\xAC",
                                              "]]>&amp;$(x)`y`", "********x"};
  for (const std::string& password : passwords) {
    SCOPED_TRACE(password);
    test::SoapGateway gateway;
    gateway.Answer([&](const test::HttpRequest& request) {
      if (!request.Header("Authorization")) {
        return test::Reply{
            test::HttpAnswer(401, "Unauthorized", "text/html", "no",
                             {"WWW-Authenticate: Basic realm=\"gw\"",
                              "Set-Cookie: sid=" + password.substr(0, 1) + "secretcookie; Path=/"})};
      }
      return test::Reply{
          test::HttpAnswer(200, "OK", "text/xml; charset=utf-8",
                           Envelope("<r><QueryBalance2Result>1000</QueryBalance2Result><Password>" +
                                    XmlText(password) + "</Password></r>"),
                           {"Set-Cookie: token=secrettoken; HttpOnly"})};
    });
    Recorded client(gateway);
    client.rio.SetCredentialPrompt([&](AuthTarget, const std::string&) {
      return std::optional<Credentials>(Credentials{"anna", password});
    });
    try {
      service::GetSendSoap(client.rio)->QueryBalance2("u", password);
    } catch (const Exception&) {
      // The outcome does not matter here; the record does.
    }
    const auto posts = gateway.Posts();
    ASSERT_EQ(posts.size(), 2u);
    ASSERT_TRUE(posts[1].Header("Authorization"));
    ASSERT_EQ(client.records.size(), 2u);
    const ExchangeRecord& post = client.records[1];
    EXPECT_EQ(post.RequestHeader("Authorization"), "Basic ********");
    EXPECT_EQ(post.RequestHeader("Cookie"), "sid=********");
    EXPECT_EQ(post.ResponseHeader("Set-Cookie"), "token=********");
    EXPECT_TRUE(post.request_password_masked);
    for (const ExchangeRecord& record : client.records) {
      const std::string all = Everything(record);
      for (const std::string& secret :
           {password, XmlText(password), posts[1].Header("Authorization")->substr(6),
            std::string("secretcookie"), std::string("secrettoken")}) {
        EXPECT_EQ(all.find(secret), std::string::npos)
            << secret << "\n"
            << all.substr(all.find(secret) > 200 ? all.find(secret) - 200 : 0, 400);
      }
    }
  }
}

// An https server on 127.0.0.1 with a certificate of the given authority.
class TlsGateway {
 public:
  explicit TlsGateway(test::TestPki& pki)
      : issued_(pki.Issue("gw.example", "IP:127.0.0.1")),
        server_(issued_.certificate_file.c_str(), issued_.key_file.c_str()) {
    server_.Post("/send.asmx", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kBalanceAnswer, "text/xml");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TlsGateway() {
    server_.stop();
    thread_.join();
  }
  TlsGateway(const TlsGateway&) = delete;
  TlsGateway& operator=(const TlsGateway&) = delete;
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/send.asmx"; }
  int Port() const { return port_; }

 private:
  test::TestPki::Issued issued_;
  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
};

std::vector<ExchangeRecord> BalanceCalls(const std::string& url, const std::string& ca_file, int calls,
                                         std::string* failure = nullptr) {
  RIOConfig config;
  config.url = url;
  config.transport.ca_file = ca_file;
  THTTPRIO rio(config);
  std::vector<ExchangeRecord> records;
  rio.OnExchange = [&](const ExchangeRecord& record) { records.push_back(record); };
  for (int i = 0; i < calls; ++i) {
    try {
      service::GetSendSoap(rio)->QueryBalance2("u", "p");
    } catch (const Exception& e) {
      if (failure != nullptr) *failure = e.Message();
    }
  }
  return records;
}

// A component keeps its record's storage from one call to the next: nothing of an exchange stays in
// the record of the next one, whatever the next one reached.
TEST(ExchangeRecord, NothingOfOneExchangeStaysInTheNext) {
  const std::string fault = Envelope(
      "<soap:Fault><faultcode>soap:Server</faultcode><faultstring>boom</faultstring>"
      "<detail>first</detail></soap:Fault>");
  std::atomic<int> posts = 0;
  test::LoopbackServer server([&](const test::HttpRequest&) {
    const int n = ++posts;
    if (n == 1) {
      return test::Reply{
          "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml\r\nX-First: 1\r\n"
          "Set-Cookie: s=1\r\nContent-Length: " +
          std::to_string(fault.size()) + "\r\n\r\n" + fault};
    }
    if (n == 2) {
      return test::Reply{"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                         std::to_string(kBalanceAnswer.size()) + "\r\n\r\n" + kBalanceAnswer};
    }
    return test::Reply{"", test::AfterReply::Close};
  });
  const auto records = BalanceCalls(server.Url("/send.asmx"), {}, 3);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].outcome, ExchangeOutcome::Fault);
  EXPECT_EQ(records[0].fault_detail, "<detail>first</detail>");
  EXPECT_EQ(records[0].ResponseHeader("X-First"), "1");

  const ExchangeRecord& result = records[1];
  EXPECT_EQ(result.outcome, ExchangeOutcome::Result);
  EXPECT_EQ(result.outcome_text, "1000");
  EXPECT_TRUE(result.fault_code.empty());
  EXPECT_TRUE(result.fault_detail.empty());
  EXPECT_EQ(result.ResponseHeader("X-First"), "");
  EXPECT_EQ(result.ResponseHeader("Set-Cookie"), "");
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.response_body, kBalanceAnswer);

  const ExchangeRecord& failure = records[2];
  EXPECT_EQ(failure.outcome, ExchangeOutcome::Failure);
  EXPECT_TRUE(failure.status_line.empty());
  EXPECT_TRUE(failure.response_head.empty());
  EXPECT_TRUE(failure.response_body.empty());
  EXPECT_EQ(failure.status, 0);
  EXPECT_TRUE(failure.fault_code.empty());
  EXPECT_NE(failure.request_body.find("QueryBalance2"), std::string::npos);

  // Clear makes a record as new, every field of it.
  ExchangeRecord used = records[0];
  used.kind = ExchangeKind::WsdlFetch;
  used.tls = TlsDetails{"TLSv1.3", "c", "s", "i", "e"};
  used.Clear();
  EXPECT_TRUE(used == ExchangeRecord{});
}

// A chunked answer: its body counted as it came, framing included, and as decoded.
TEST(ExchangeRecord, CountsAChunkedBodyOnTheWireAndDecoded) {
  const std::string half = kBalanceAnswer.substr(0, 100);
  const std::string rest = kBalanceAnswer.substr(100);
  char sizes[64];
  std::snprintf(sizes, sizeof sizes, "%zx", rest.size());
  const std::string chunked = "64\r\n" + half + "\r\n" + sizes + "\r\n" + rest + "\r\n0\r\n\r\n";
  test::LoopbackServer server([&](const test::HttpRequest&) {
    return test::Reply{"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       chunked};
  });
  const auto records = BalanceCalls(server.Url("/send.asmx"), {}, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, ExchangeOutcome::Result) << records[0].outcome_text;
  EXPECT_EQ(records[0].response_body, kBalanceAnswer);
  EXPECT_EQ(records[0].response_body_bytes, kBalanceAnswer.size());
  EXPECT_EQ(records[0].response_body_wire_bytes, chunked.size());
}

TEST(ExchangeRecord, HoldsTheTlsVersionCipherAndCertificateAlsoOverAReusedConnection) {
  test::TestPki pki;
  TlsGateway gateway(pki);
  const auto records = BalanceCalls(gateway.Url(), pki.CaFile(), 2);
  ASSERT_EQ(records.size(), 2u);
  for (const ExchangeRecord& r : records) {
    EXPECT_EQ(r.outcome, ExchangeOutcome::Result) << r.outcome_text;
    EXPECT_TRUE(r.tls.version.starts_with("TLSv1.")) << r.tls.version;
    EXPECT_FALSE(r.tls.cipher.empty());
    EXPECT_NE(r.tls.subject.find("gw.example"), std::string::npos) << r.tls.subject;
    EXPECT_FALSE(r.tls.issuer.empty());
    EXPECT_FALSE(r.tls.expiry.empty());
  }
  EXPECT_GT(records[0].times.tls_us, 0);
  EXPECT_TRUE(records[1].connection_reused);
}

TEST(ExchangeRecord, AFailedHandshakeAndARefusedConnectionAreRecorded) {
  test::TestPki pki;
  test::TestPki own;
  TlsGateway stranger(pki);
  test::ClosedPort closed;
  struct Case {
    std::string url;
    int port;
    std::string ca_file;
    std::string recorded_url;
  };
  // A password in the URL is never sent, and does not enter the record either.
  const std::string with_password =
      "http://anna:s3cret@127.0.0.1:" + std::to_string(closed.Port()) + "/send.asmx";
  for (const Case& c : {Case{stranger.Url(), stranger.Port(), own.CaFile(), stranger.Url()},
                        Case{closed.Url("/send.asmx"), closed.Port(), {}, closed.Url("/send.asmx")},
                        Case{with_password, closed.Port(), {}, closed.Url("/send.asmx")}}) {
    SCOPED_TRACE(c.url);
    std::string message;
    const auto records = BalanceCalls(c.url, c.ca_file, 1, &message);
    ASSERT_FALSE(message.empty());
    ASSERT_EQ(records.size(), 1u);
    const ExchangeRecord& r = records[0];
    EXPECT_EQ(r.outcome, ExchangeOutcome::Failure);
    EXPECT_EQ(r.outcome_text, MaskUrlPasswords(message));
    EXPECT_EQ(Everything(r).find("s3cret"), std::string::npos);
    EXPECT_EQ(r.url, c.recorded_url);
    EXPECT_EQ(r.remote_address, "127.0.0.1");
    EXPECT_EQ(r.remote_port, c.port);
    EXPECT_TRUE(r.request_line.empty());
    EXPECT_TRUE(r.status_line.empty());
    EXPECT_GE(r.times.total_us, 0);
    EXPECT_NE(r.request_body.find("QueryBalance2"), std::string::npos);
    EXPECT_NE(VerboseText(r).find("* Failure: " + r.outcome_text), std::string::npos);
  }
}

const std::vector<std::string> kAdversarialPasswords = {"p<&>\"'x", "line1\r\nline2\n",
                                                        "Gr\xC3\xBC\xC3\x9F"
                                                        "e\xE2\x82\xAC",
                                                        "]]>&amp;$(x)`y`\\n%s", "********x"};

// The command, run by the shell with only the password and a PATH in its environment, makes curl send
// the request the client sent: the same body and the same headers in the same order.
TEST(CurlCommand, SendsTheBytesTheClientSent) {
  ASSERT_TRUE(test::OnPath("curl"));
  for (const std::string& password : kAdversarialPasswords) {
    SCOPED_TRACE(password);
    test::SoapGateway gateway;
    gateway.Answer(200, kBalanceAnswer);
    RIOConfig config;
    config.url = gateway.Endpoint();
    THTTPRIO rio(config);
    std::vector<ExchangeRecord> records;
    rio.OnExchange = [&](const ExchangeRecord& record) { records.push_back(record); };
    EXPECT_EQ(service::GetSendSoap(rio)->QueryBalance2("anna", password), "1000");
    ASSERT_EQ(records.size(), 1u);
    const std::string command = CurlCommand(CurlRequestOf(records[0]));
    EXPECT_EQ(command.find(XmlText(password)), std::string::npos) << command;
    const test::ProgramRun run =
        test::RunProgram({"/bin/sh", "-c", command}, {"TROVIK_PASSWORD=" + password, "PATH=/usr/bin:/bin"},
                         std::chrono::seconds(60));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, kBalanceAnswer);
    const auto posts = gateway.Posts();
    ASSERT_EQ(posts.size(), 2u) << command;
    EXPECT_EQ(posts[1].request_line, posts[0].request_line);
    EXPECT_EQ(posts[1].headers, posts[0].headers);
    EXPECT_EQ(posts[1].body, posts[0].body);
    EXPECT_NE(posts[1].body.find(XmlText(password)), std::string::npos);
  }
}

TEST(CurlCommand, QuotesEveryByteAndCarriesANul) {
  CurlRequest request;
  request.url = "http://127.0.0.1:1/a'b";
  request.headers = {{"SOAPAction", "\"it's\""}};
  request.body = std::string("<a>'\\\r\n$x\0y</a>", 15);
  EXPECT_EQ(CurlCommand(request),
            "{ printf '%s' '<a>'\\''\\\r\n$x'; printf '\\000'; printf '%s' 'y</a>'; } | curl --http1.1 "
            "-H 'SOAPAction: \"it'\\''s\"' --data-binary @- 'http://127.0.0.1:1/a'\\''b'\n");
}

// What developer tools read of a HAR 1.2 document, checked by Python's JSON parser: the document is
// JSON, each entry has the fields they need, and the times add up as HAR says.
constexpr const char* kHarCheck = R"(
import json, re, sys
har = json.load(open(sys.argv[1], encoding='utf-8'))
log = har['log']
assert log['version'] == '1.2', log['version']
assert log['creator']['name'] == 'trovik-test' and log['creator']['version'] == '9.9'
out = []
for e in log['entries']:
    assert re.fullmatch(r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d', e['startedDateTime']), e['startedDateTime']
    q, r, t = e['request'], e['response'], e['timings']
    for k in ('method', 'url', 'httpVersion', 'headers', 'queryString', 'cookies', 'headersSize', 'bodySize'):
        assert k in q, k
    for k in ('status', 'statusText', 'httpVersion', 'headers', 'cookies', 'content', 'redirectURL', 'headersSize', 'bodySize'):
        assert k in r, k
    assert 'size' in r['content'] and 'mimeType' in r['content'] and 'text' in r['content']
    assert e['cache'] == {}
    for k in ('blocked', 'dns', 'connect', 'ssl', 'send', 'wait', 'receive'):
        assert isinstance(t[k], (int, float)), k
    for k in ('send', 'wait', 'receive'):
        assert t[k] >= 0, k
    if t['ssl'] >= 0:
        assert t['connect'] >= t['ssl']
    total = sum(max(t[k], 0) for k in ('blocked', 'dns', 'connect', 'send', 'wait', 'receive'))
    assert abs(total - e['time']) < 0.01, (total, e['time'])
    if q['method'] == 'POST':
        assert q['postData']['mimeType'] == 'text/xml' and q['postData']['text'] == '<a>\u00e9</a>' or q['postData']['text'].startswith('<?xml')
    out.append('%s %s %s %s %s%s' % (q['method'], r['status'], q['queryString'], r['content'].get('encoding', ''), e.get('serverIPAddress', ''), ' ssl' if t['ssl'] > 0 else ''))
print('\n'.join(out))
)";

TEST(HarDocument, IsJsonWithTheFieldsDeveloperToolsRead) {
  test::SoapGateway gateway;
  gateway.Answer(200, kBalanceAnswer);
  Recorded client(gateway);
  EXPECT_EQ(service::GetSendSoap(client.rio)->QueryBalance2("u", "p"), "1000");
  std::vector<ExchangeRecord> records = client.records;
  // A failure, and an answer whose body and headers are no UTF-8.
  test::ClosedPort closed;
  const auto failed = BalanceCalls(closed.Url("/send.asmx"), {}, 1);
  records.insert(records.end(), failed.begin(), failed.end());
  test::TestPki pki;
  TlsGateway tls(pki);
  const auto over_tls = BalanceCalls(tls.Url(), pki.CaFile(), 1);
  records.insert(records.end(), over_tls.begin(), over_tls.end());
  ExchangeRecord odd = records[1];
  odd.response_body = "\xFF\xFE<a>\x80";
  odd.response_head.insert(odd.response_head.size() - 2, "X-\x01\"\\: \xE9t\xE9\r\n");
  odd.request_body = "<a>\xC3\xA9</a>";
  records.push_back(odd);

  const test::TempDir dir("har-test");
  const auto file = dir.Write("calls.har", HarDocument(records, "trovik-test", "9.9"));
  const test::ProgramRun run = test::RunProgram({"/usr/bin/python3", "-c", kHarCheck, file.string()},
                                                {"PATH=/usr/bin:/bin"}, std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "GET 200 [{'name': 'WSDL', 'value': ''}]  127.0.0.1\n"
            "POST 200 []  127.0.0.1\n"
            "POST 0 []  127.0.0.1\n"
            "POST 200 []  127.0.0.1 ssl\n"
            "POST 200 [] base64 127.0.0.1\n");
}

}  // namespace
}  // namespace trovik::soap
