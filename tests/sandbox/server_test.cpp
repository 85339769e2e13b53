// The sandbox's HTTP side, in this process: the WSDL document, keep-alive without Nagle delay, the
// presets chosen by header, faults for unreadable requests, the request log.

#include "sandbox/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/accounts.h"
#include "sandbox/gateway.h"
#include "service/contract.h"

namespace trovik::sandbox {
namespace {

constexpr std::string_view kPassword = "Geheim&<Pa55>";

std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : std::string(1, c);
  return out;
}

std::string QueryBalance(std::string_view user, std::string_view password) {
  return "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body>"
         "<m:QueryBalance2 xmlns:m=\"" +
         std::string(service::ServiceNamespace()) + "\"><User>" + Escaped(user) + "</User><Password>" +
         Escaped(password) + "</Password></m:QueryBalance2></e:Body></e:Envelope>";
}

// Connected TCP sockets of this process whose local port is the given one: the server's ends of its
// connections.
std::vector<int> ServerSockets(int port) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    std::from_chars(name.data(), name.data() + name.size(), fd);
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0) {
      fds.push_back(fd);
    }
  }
  return fds;
}

class SandboxServerTest : public ::testing::Test {
 protected:
  SandboxServerTest() : gateway_({{"demo", 100, HashPassword(kPassword, 1)}}), server_(gateway_, Options()) {
    server_.Start();
  }
  ~SandboxServerTest() override { server_.Stop(); }

  ServerOptions Options() {
    ServerOptions options;
    options.port = 0;
    options.stall_seconds = 1;
    options.huge_bytes = 1000;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    };
    return options;
  }

  httplib::Client Client() {
    httplib::Client client("127.0.0.1", server_.Port());
    client.set_read_timeout(10, 0);
    return client;
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  Gateway gateway_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  SandboxServer server_;
};

TEST_F(SandboxServerTest, ServesTheWsdlNamingItsOwnEndpoint) {
  auto client = Client();
  for (const char* target : {"/send.asmx?WSDL", "/send.asmx?wsdl"}) {
    auto res = client.Get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_NE(res->body.find("<soap:address location=\"" + server_.EndpointUrl() + "\"/>"),
              std::string::npos);
  }
  // The absolute form a client sends to its HTTP proxy.
  auto absolute = client.Get("http://127.0.0.1:8088/send.asmx?WSDL");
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
    EXPECT_NE(res->body.find(">100</QueryBalance2Result>"), std::string::npos) << res->body;
  }
  const auto sockets = ServerSockets(server_.Port());
  ASSERT_EQ(sockets.size(), 1u);
  int nodelay = 0;
  socklen_t size = sizeof nodelay;
  ASSERT_EQ(getsockopt(sockets[0], IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
  EXPECT_NE(nodelay, 0);
}

TEST_F(SandboxServerTest, LogsOneLinePerRequestAndNeverThePassword) {
  auto client = Client();
  client.Post("/send.asmx", QueryBalance("demo", kPassword), "text/xml");
  client.Post("/send.asmx", QueryBalance("demo", "wrong-Geheim"), "text/xml");
  client.Post("/send.asmx", "<not xml", "text/xml");
  client.Get("/send.asmx?WSDL");
  const auto log = Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[0].find("POST /send.asmx 200 QueryBalance2 user=demo -> 100"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("-> ERROR: wrong user or password"), std::string::npos) << log[1];
  EXPECT_NE(log[2].find("500"), std::string::npos) << log[2];
  for (const auto& line : log) {
    EXPECT_EQ(line.find("Geheim"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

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
  auto res = client.Post("/send.asmx", std::string(4 * 1024 * 1024 + 1, ' '), "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
}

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
  auto res =
      client.Post("/send.asmx", {{"X-Trovik-Preset", p.name}}, QueryBalance("demo", kPassword), "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, p.status);
  EXPECT_EQ(res->get_header_value("Content-Type"), p.content_type);
  EXPECT_NE(res->body.find(p.body_part), std::string::npos) << res->body.substr(0, 2000);
}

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
    clients.emplace_back([&] {
      auto client = Client();
      client.set_keep_alive(true);
      for (int i = 0; i < 5; ++i) {
        auto res = client.Post("/send.asmx", send, "text/xml");
        std::lock_guard lock(results_mutex);
        jobs.push_back(res ? res->body.substr(res->body.find("OK "), 7) : "no answer");
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(gateway_.Balance("demo"), 70);
  std::sort(jobs.begin(), jobs.end());
  EXPECT_EQ(std::adjacent_find(jobs.begin(), jobs.end()), jobs.end()) << "a job number given twice";
  EXPECT_EQ(jobs.front(), "OK 1001");
  EXPECT_EQ(jobs.back(), "OK 1030");
}

TEST(SandboxServerStop, EndsAStallInProgress) {
  Gateway gateway({{"demo", 1, HashPassword(kPassword, 1)}});
  ServerOptions options;
  options.port = 0;
  options.stall_seconds = 600;
  SandboxServer server(gateway, options);
  server.Start();
  std::thread stalled([&] {
    httplib::Client client("127.0.0.1", server.Port());
    client.Post("/send.asmx", {{"X-Trovik-Preset", "stall"}}, QueryBalance("demo", kPassword), "text/xml");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  server.Stop();
  stalled.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(SandboxServerTest, SecondServerOnTheSamePortFailsToStart) {
  Gateway other({});
  ServerOptions options;
  options.port = server_.Port();
  SandboxServer second(other, options);
  EXPECT_THROW(second.Start(), std::runtime_error);
}

}  // namespace
}  // namespace trovik::sandbox
