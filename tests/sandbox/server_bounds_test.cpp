// The sandbox's HTTP server against clients that misbehave, driven over loopback: connections that
// send nothing, idle or trickle, headers above the bounds, more connections than allowed, pipelined and
// split requests, Expect: 100-continue, and stopping while clients hold connections, in this process
// and as the program trovik-gateway. Each bound a test is about is set small; the others stay far away.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sandbox/accounts.h"
#include "sandbox/gateway.h"
#include "sandbox/request_reader.h"
#include "sandbox/server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tests/sandbox/server_requests.h"

namespace trovik::sandbox {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How long a test waits for an event before it counts as missing: only a guard against hanging.
constexpr Clock::duration kGuard = seconds(30);
// Stopping must not wait for a connection that idles: far above what a stop takes, and below the 30 s
// for which HTTP servers commonly keep an idle connection.
constexpr Clock::duration kStopGuard = seconds(20);

sockaddr_in Loopback(const std::string& address, int port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &out.sin_addr);
  return out;
}

std::size_t ContentLength(std::string head) {
  std::transform(head.begin(), head.end(), head.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  const std::size_t at = head.find("\r\ncontent-length:");
  return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
}

// A client's connection to 127.0.0.1:port from a loopback address of its own choosing (127.0.0.0/8), so
// that a test can be several clients. Every wait ends at a deadline.
class Connection {
 public:
  explicit Connection(int port, const std::string& from = "127.0.0.1")
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // connect() and send() give up after the guard too.
    const timeval guard{std::chrono::duration_cast<seconds>(kGuard).count(), 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    const int yes = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // The local port is chosen by connect(), which may take one that another connection left in
    // TIME_WAIT, and not by bind(), which may not: repeated runs would use them all up.
    setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
    const sockaddr_in local = Loopback(from, 0);
    const sockaddr_in server = Loopback("127.0.0.1", port);
    connected_ = bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                 connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
  }
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  Connection(Connection&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        connected_(other.connected_),
        closed_(other.closed_),
        buffer_(std::move(other.buffer_)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection& operator=(Connection&&) = delete;

  bool Connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Waits up to `wait` for the server to write or to close: true when it did.
  bool Readable(milliseconds wait) const {
    pollfd ready{fd_, POLLIN | POLLRDHUP, 0};
    return !buffer_.empty() || closed_ || poll(&ready, 1, static_cast<int>(wait.count())) > 0;
  }

  // Whether the server has neither written to the connection nor closed it.
  bool Quiet() const { return !Readable(milliseconds(0)); }

  // All the server writes until it closes the connection, or until the deadline (then Closed() is false).
  std::string UntilClosed(Clock::time_point deadline = Clock::now() + kGuard) {
    while (Fill(deadline)) {
    }
    return std::exchange(buffer_, {});
  }

  // The next answer (an interim one too), its body framed by its Content-Length; as much of it as came
  // when the connection closed or the deadline passed first.
  std::string NextAnswer(Clock::time_point deadline = Clock::now() + kGuard) {
    for (;;) {
      const std::size_t head_end = buffer_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t size = head_end + 4 + ContentLength(buffer_.substr(0, head_end + 2));
        if (buffer_.size() >= size) {
          std::string answer = buffer_.substr(0, size);
          buffer_.erase(0, size);
          return answer;
        }
      }
      if (!Fill(deadline)) return std::exchange(buffer_, {});
    }
  }

  // Whether the server closed the connection (or reset it).
  bool Closed() const { return closed_; }

 private:
  // Reads what arrives before the deadline; false when the connection is closed or the deadline passed.
  bool Fill(Clock::time_point deadline) {
    while (!closed_) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      pollfd ready{fd_, POLLIN, 0};
      if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) == 0) return false;
      char chunk[65536];
      const ssize_t got = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
      }
      if (got == 0 || (errno != EINTR && errno != EAGAIN)) closed_ = true;
    }
    return false;
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffer_;
};

// count connections, from 127.0.0.1 or each from an address of its own.
std::vector<Connection> Open(int port, int count, bool each_from_its_own_address = false) {
  std::vector<Connection> connections;
  for (int i = 0; i < count; ++i) {
    connections.emplace_back(port,
                             each_from_its_own_address ? "127.0.1." + std::to_string(i + 1) : "127.0.0.1");
    EXPECT_TRUE(connections.back().Connected()) << i;
  }
  return connections;
}

// Polls for a condition that an event of the server makes true.
template <typename Condition>
bool WaitFor(Condition done, Clock::duration guard = kGuard) {
  const auto deadline = Clock::now() + guard;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// True when the server has accepted `count` connections and read every byte sent on them.
bool ServerReadAll(int port, std::size_t count) {
  const std::vector<int> fds = ServerSockets(port);
  return fds.size() == count && std::all_of(fds.begin(), fds.end(), [](int fd) {
           int unread = 0;
           return ioctl(fd, SIOCINQ, &unread) == 0 && unread == 0;
         });
}

// The demo account with 100 units behind a server whose bounds are far away until a test lowers one.
class ServerBounds : public ::testing::Test {
 protected:
  ServerBounds() : gateway_({{"demo", 100, HashPassword(kPassword, 1)}}) {
    options_.port = 0;
    options_.idle_time = options_.header_time = options_.body_time = seconds(60);
    options_.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
      logged_.notify_all();
    };
  }
  ~ServerBounds() override {
    if (stopper_.joinable()) stopper_.join();
    if (server_) server_->Stop();
  }

  void Start() {
    server_.emplace(gateway_, options_);
    server_->Start();
  }
  int Port() const { return server_->Port(); }

  // The log once it has `count` lines, or as it is when the guard passes first.
  std::vector<std::string> Log(std::size_t count) {
    std::unique_lock lock(mutex_);
    logged_.wait_for(lock, kGuard, [&] { return log_.size() >= count; });
    return log_;
  }

  // Calls Stop() on a thread of its own: whether it returned within the guard. (If not, the fixture
  // waits for it once the test's clients have closed their connections.)
  bool StopReturns() {
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> done = stopped->get_future();
    stopper_ = std::thread([this, stopped] {
      server_->Stop();
      stopped->set_value();
    });
    return done.wait_for(kStopGuard) == std::future_status::ready;
  }

  Gateway gateway_;
  ServerOptions options_;
  std::mutex mutex_;
  std::condition_variable logged_;
  std::vector<std::string> log_;
  std::optional<SandboxServer> server_;
  std::thread stopper_;
};

TEST_F(ServerBounds, SilentAndIdleConnectionsHoldUpNoOne) {
  Start();
  const auto deadline = Clock::now() + kGuard;
  auto silent = Open(Port(), 200);
  auto idle = Open(Port(), 200);
  for (auto& connection : idle) ASSERT_TRUE(connection.Send(SoapPost(QueryBalance("demo", kPassword))));
  for (std::size_t i = 0; i < idle.size(); ++i) {
    const std::string answer = idle[i].NextAnswer(deadline);
    ASSERT_EQ(StatusOf(answer), 200) << "kept-alive connection " << i << ": " << answer;
  }
  Connection late(Port());
  ASSERT_TRUE(late.Send(SoapPost(QueryBalance("demo", kPassword))));
  const std::string answer = late.NextAnswer(deadline);
  EXPECT_NE(answer.find(">100</QueryBalance2Result>"), std::string::npos) << answer;
  // All of them were still open meanwhile.
  for (std::size_t i = 0; i < silent.size(); ++i) EXPECT_TRUE(silent[i].Quiet()) << "silent " << i;
  for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_TRUE(idle[i].Quiet()) << "idle " << i;
}

TEST_F(ServerBounds, ClosesSilentAndIdleConnectionsAfterTheIdleTime) {
  options_.idle_time = milliseconds(300);
  Start();
  const auto opened = Clock::now();
  Connection silent(Port());
  Connection idle(Port());
  ASSERT_TRUE(idle.Send(SoapPost(QueryBalance("demo", kPassword))));
  ASSERT_EQ(StatusOf(idle.NextAnswer()), 200);
  // Nothing is written on either (no request began), and neither is closed before its time.
  EXPECT_EQ(silent.UntilClosed(), "");
  EXPECT_TRUE(silent.Closed());
  EXPECT_EQ(idle.UntilClosed(), "");
  EXPECT_TRUE(idle.Closed());
  EXPECT_GE(Clock::now() - opened, options_.idle_time);
}

struct Trickle {
  std::string name;
  milliseconds header_time;
  milliseconds body_time;
  bool body;  // the body trickles after a header sent at once, else the header
};

std::ostream& operator<<(std::ostream& os, const Trickle& t) { return os << t.name; }

class Trickling : public ServerBounds, public ::testing::WithParamInterface<Trickle> {};

// One byte every 50 ms would take 15 s to finish the part.
TEST_P(Trickling, IsAnswered408AndClosedBeforeThePartIsComplete) {
  const auto& t = GetParam();
  options_.header_time = t.header_time;
  options_.body_time = t.body_time;
  Start();
  const std::string body = SendSimpleSms(kPassword);
  const std::string request = SoapPost(body, "X-Padding: " + std::string(200, 'p') + "\r\n");
  const std::size_t header_size = request.size() - body.size();
  const std::size_t end = t.body ? request.size() : header_size;
  std::size_t sent = t.body ? header_size : 0;
  Connection connection(Port());
  ASSERT_TRUE(connection.Send(request.substr(0, sent)));
  const auto deadline = Clock::now() + kGuard;
  while (sent < end && !connection.Readable(milliseconds(50)) && Clock::now() < deadline) {
    connection.Send(request.substr(sent++, 1));
  }
  const std::string answer = connection.UntilClosed(deadline);
  EXPECT_LT(sent, end);
  EXPECT_EQ(StatusOf(answer), 408) << answer;
  EXPECT_TRUE(connection.Closed());
  EXPECT_EQ(gateway_.Balance("demo"), 100);
}

INSTANTIATE_TEST_SUITE_P(ServerBounds, Trickling,
                         ::testing::Values(Trickle{"header", milliseconds(300), seconds(60), false},
                                           Trickle{"body", seconds(60), milliseconds(300), true}),
                         [](const auto& info) { return info.param.name; });

struct HeaderSize {
  std::string name;
  std::size_t fields;
  std::size_t bytes;  // from the request line to the blank line, both included; 0: as the fields make it
  int status;
};

std::ostream& operator<<(std::ostream& os, const HeaderSize& h) { return os << h.name; }

class HeaderBounds : public ServerBounds, public ::testing::WithParamInterface<HeaderSize> {};

constexpr std::size_t kMaxHeaderBytes = 2048;
constexpr std::size_t kMaxHeaderFields = 20;

// A SendSimpleSMS request on a kept-alive connection whose header has that many fields (at least 4) and
// that many bytes.
std::string RequestWithHeader(std::size_t fields, std::size_t bytes, const std::string& body) {
  std::string head =
      "POST /send.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n";
  for (std::size_t i = 3; i < fields; ++i) head += "X-Field-" + std::to_string(i) + ": x\r\n";
  if (bytes > 0) head.insert(head.size() - 2, std::string(bytes - head.size() - 2, 'x'));
  return head + "\r\n" + body;
}

TEST_P(HeaderBounds, RefusesAHeaderAboveEitherBoundWith431Uncharged) {
  const auto& h = GetParam();
  options_.max_header_bytes = kMaxHeaderBytes;
  options_.max_header_fields = kMaxHeaderFields;
  Start();
  const std::string body = SendSimpleSms(kPassword);
  const std::string request = RequestWithHeader(h.fields, h.bytes, body);
  ASSERT_EQ(request.find("\r\n\r\n") + 4, h.bytes > 0 ? h.bytes : request.size() - body.size());
  Connection connection(Port());
  connection.Send(request);
  if (h.status == 200) {
    const std::string answer = connection.NextAnswer();
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_NE(answer.find("OK 1001"), std::string::npos) << answer;
    EXPECT_TRUE(connection.Quiet());
    EXPECT_EQ(gateway_.Balance("demo"), 99);
  } else {
    const std::string answer = connection.UntilClosed();
    EXPECT_EQ(StatusOf(answer), h.status) << answer;
    EXPECT_TRUE(connection.Closed());
    EXPECT_EQ(gateway_.Balance("demo"), 100);
  }
}

INSTANTIATE_TEST_SUITE_P(ServerBounds, HeaderBounds,
                         ::testing::Values(HeaderSize{"fields_at_the_bound", kMaxHeaderFields, 0, 200},
                                           HeaderSize{"one_field_more", kMaxHeaderFields + 1, 0, 431},
                                           HeaderSize{"bytes_at_the_bound", 5, kMaxHeaderBytes, 200},
                                           HeaderSize{"one_byte_more", 5, kMaxHeaderBytes + 1, 431}),
                         [](const auto& info) { return info.param.name; });

struct Crowd {
  std::string name;
  int per_client;
  int total;
  bool held_from_own_addresses;  // else all from 127.0.0.1
  bool held_inside_a_request;    // the request line sent, the header unfinished; else nothing sent
  std::string newcomer;          // its address
  int status;                    // of the newcomer's request
  bool oldest_closed;
};

std::ostream& operator<<(std::ostream& os, const Crowd& c) { return os << c.name; }

class ConnectionBounds : public ServerBounds, public ::testing::WithParamInterface<Crowd> {};

constexpr int kHeld = 8;

TEST_P(ConnectionBounds, MakeRoomByClosingTheLongestIdleOrRefuseWith503) {
  const auto& c = GetParam();
  options_.max_connections_per_client = c.per_client;
  options_.max_connections = c.total;
  Start();
  const std::string request = SoapPost(QueryBalance("demo", kPassword));
  const std::size_t begun = c.held_inside_a_request ? request.find("\r\n") + 2 : 0;
  auto held = Open(Port(), kHeld, c.held_from_own_addresses);
  for (auto& connection : held) ASSERT_TRUE(connection.Send(request.substr(0, begun)));
  ASSERT_TRUE(WaitFor([&] { return ServerReadAll(Port(), kHeld); }))
      << ServerSockets(Port()).size() << " connections";

  Connection newcomer(Port(), c.newcomer);
  ASSERT_TRUE(newcomer.Connected());
  newcomer.Send(SoapPost(QueryBalance("demo", kPassword), "Connection: close\r\n"));
  const std::string answer = newcomer.UntilClosed();
  EXPECT_EQ(StatusOf(answer), c.status) << answer;
  EXPECT_TRUE(newcomer.Closed());
  if (c.oldest_closed) {
    EXPECT_EQ(held.front().UntilClosed(), "");
    EXPECT_TRUE(held.front().Closed());
  }
  for (std::size_t i = c.oldest_closed ? 1 : 0; i < held.size(); ++i) EXPECT_TRUE(held[i].Quiet()) << i;
  // The connections held are served still.
  ASSERT_TRUE(held.back().Send(request.substr(begun)));
  EXPECT_EQ(StatusOf(held.back().NextAnswer()), 200);
}

INSTANTIATE_TEST_SUITE_P(
    ServerBounds, ConnectionBounds,
    ::testing::Values(Crowd{"per_client_idle", kHeld, 10000, false, false, "127.0.0.1", 200, true},
                      Crowd{"per_client_inside_requests", kHeld, 10000, false, true, "127.0.0.1", 503, false},
                      Crowd{"per_client_another_client", kHeld, 10000, false, true, "127.0.0.2", 200, false},
                      Crowd{"in_all_idle", 1024, kHeld, true, false, "127.0.0.2", 200, true},
                      Crowd{"in_all_inside_requests", 1024, kHeld, true, true, "127.0.0.2", 503, false}),
    [](const auto& info) { return info.param.name; });

struct Writes {
  std::string name;
  // The first so many of: QueryBalance2, SendSimpleSMS, QueryBalance2.
  std::size_t requests;
  // They go out in parts, each ending after the next of these texts; the server has read each part
  // before the next is written.
  std::vector<std::string> cuts;
};

std::ostream& operator<<(std::ostream& os, const Writes& w) { return os << w.name; }

class RequestWrites : public ServerBounds, public ::testing::WithParamInterface<Writes> {};

TEST_P(RequestWrites, AreAnsweredInOrderAndLoggedOnceEach) {
  struct Exchange {
    std::string request;
    std::string result;
    std::string logged;
  };
  const std::vector<Exchange> exchanges = {
      {SoapPost(QueryBalance("demo", kPassword)), ">100</QueryBalance2Result>",
       "QueryBalance2 user=demo -> 100"},
      {SoapPost(SendSimpleSms(kPassword)), "OK 1001", "SendSimpleSMS user=demo -> OK 1001"},
      {SoapPost(QueryBalance("demo", kPassword)), ">99</QueryBalance2Result>",
       "QueryBalance2 user=demo -> 99"}};
  const auto& w = GetParam();
  Start();
  std::string stream;
  for (std::size_t i = 0; i < w.requests; ++i) stream += exchanges[i].request;
  Connection connection(Port());
  std::size_t at = 0;
  for (const std::string& cut : w.cuts) {
    const std::size_t found = stream.find(cut, at);
    ASSERT_NE(found, std::string::npos) << cut;
    const std::size_t end = found + cut.size();
    ASSERT_TRUE(connection.Send(stream.substr(at, end - at)));
    at = end;
    ASSERT_TRUE(WaitFor([&] { return ServerReadAll(Port(), 1); })) << "after " << cut;
  }
  ASSERT_TRUE(connection.Send(stream.substr(at)));
  for (std::size_t i = 0; i < w.requests; ++i) {
    const std::string answer = connection.NextAnswer();
    EXPECT_EQ(StatusOf(answer), 200) << i << ": " << answer;
    EXPECT_NE(answer.find(exchanges[i].result), std::string::npos) << i << ": " << answer;
  }
  const std::vector<std::string> log = Log(w.requests);
  ASSERT_EQ(log.size(), w.requests);
  for (std::size_t i = 0; i < w.requests; ++i) {
    EXPECT_NE(log[i].find(exchanges[i].logged), std::string::npos) << log[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    ServerBounds, RequestWrites,
    ::testing::Values(
        Writes{"three_in_one_write", 3, {}},
        Writes{"one_ending_and_the_next_beginning", 3, {"</e:Envelope>POST /se", "Content-Length: "}},
        Writes{"inside_the_request_line", 1, {"POST /send"}},
        Writes{"inside_a_field_name_and_its_value", 1, {"Content-Ty", "text/"}},
        Writes{"between_the_blank_lines_cr_and_lf", 1, {"\r\n\r"}},
        Writes{"inside_the_body", 1, {"<User>de"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServerBounds, StopClosesAnIdleConnectionWithoutWaitingForIt) {
  Start();
  Connection idle(Port());
  ASSERT_TRUE(idle.Send(SoapPost(QueryBalance("demo", kPassword))));
  ASSERT_EQ(StatusOf(idle.NextAnswer()), 200);
  EXPECT_TRUE(StopReturns());
  EXPECT_EQ(idle.UntilClosed(), "");
  EXPECT_TRUE(idle.Closed());
}

TEST_F(ServerBounds, StopFinishesTheAnswerInFlightThenRefusesConnections) {
  options_.stall_seconds = 600;
  Start();
  const int port = Port();
  Connection stalled(port);
  ASSERT_TRUE(stalled.Send(SoapPost(QueryBalance("demo", kPassword), "X-Trovik-Preset: stall\r\n")));
  ASSERT_TRUE(WaitFor([&] { return ServerReadAll(port, 1); }));
  EXPECT_TRUE(StopReturns());
  const std::string answer = stalled.NextAnswer();
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_NE(answer.find(">100</QueryBalance2Result>"), std::string::npos) << answer;
  EXPECT_FALSE(Connection(port).Connected());
}

TEST_F(ServerBounds, AnswersExpectContinueWith100ThenWithTheAnswer) {
  Start();
  const std::string body = SendSimpleSms(kPassword);
  const std::string request = SoapPost(body, "Expect: 100-continue\r\n");
  Connection connection(Port());
  ASSERT_TRUE(connection.Send(request.substr(0, request.size() - body.size())));
  const std::string interim = connection.NextAnswer();
  EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
  ASSERT_TRUE(connection.Send(body));
  const std::string answer = connection.NextAnswer();
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_NE(answer.find("OK 1001"), std::string::npos) << answer;
  EXPECT_EQ(gateway_.Balance("demo"), 99);
}

TEST_F(ServerBounds, RefusesABodyAboveTheLimitWithout100Continue) {
  Start();
  Connection connection(Port());
  ASSERT_TRUE(connection.Send(
      "POST /send.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(ReaderLimits{}.max_bytes + 1) + "\r\n\r\n"));
  const std::string answer = connection.UntilClosed();
  EXPECT_EQ(StatusOf(answer), 413) << answer;
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
  EXPECT_TRUE(connection.Closed());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class GatewaySignal : public ::testing::TestWithParam<int> {};

TEST_P(GatewaySignal, EndsTheProgramWhileAClientHoldsAConnection) {
  const test::TempDir dir("trovik-gateway-signal");
  const std::filesystem::path out = dir.Path() / "gateway.out";
  struct Program {
    pid_t pid;
    bool ended = false;
    ~Program() {
      if (ended) return;
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } program{test::SpawnInGroup({TROVIK_GATEWAY_EXE, "--port", "0"}, {}, out)};
  int port = 0;
  const std::regex listening(R"(listening on http://127\.0\.0\.1:([0-9]+)/)");
  ASSERT_TRUE(WaitFor([&] {
    std::smatch match;
    const std::string text = ReadFile(out);
    if (std::regex_search(text, match, listening)) port = std::stoi(match[1]);
    return port != 0;
  })) << ReadFile(out);
  Connection client(port);
  ASSERT_TRUE(client.Send(KeptAliveRequest("GET", "/send.asmx?WSDL", "Host: 127.0.0.1\r\n", "")));
  ASSERT_EQ(StatusOf(client.NextAnswer()), 200);

  ASSERT_EQ(kill(program.pid, GetParam()), 0);
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return waitpid(program.pid, &status, WNOHANG) == program.pid; }, kStopGuard))
      << "still running:\n"
      << ReadFile(out);
  program.ended = true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(ReadFile(out).find("trovik-gateway stopped\n"), std::string::npos) << ReadFile(out);
  EXPECT_EQ(client.UntilClosed(), "");
  EXPECT_TRUE(client.Closed());
}

INSTANTIATE_TEST_SUITE_P(ServerBounds, GatewaySignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "sigterm" : "sigint"; });

}  // namespace
}  // namespace trovik::sandbox
