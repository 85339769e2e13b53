#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace trovik::test {

// One HTTP request as it arrived on the wire.
struct HttpRequest {
  // 1 for the first accepted connection, 2 for the next, and so on.
  int connection = 0;
  // Request line and header lines exactly as received, up to and including the blank line.
  std::string head;
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;
  // Decoded when it came chunked.
  std::string body;
  bool chunked = false;

  // The first header of that name, letter case ignored.
  std::optional<std::string> Header(std::string_view name) const;
  // "GET", "POST", ...: the request line up to its first blank.
  std::string_view Method() const;
  // The target's path without its query; for the absolute form a proxy is sent, without scheme and host.
  std::string Path() const;
};

enum class AfterReply {
  KeepOpen,
  // Closes the connection after the reply, without saying so in a header.
  Close,
  // Writes nothing more and holds the connection open until the client gives up or the server stops.
  Stall,
};

struct Reply {
  std::string bytes;
  AfterReply after = AfterReply::KeepOpen;
  // Waited before the first byte is written.
  std::chrono::milliseconds delay{0};
  // When set, the bytes go out one at a time with this much time between them.
  std::chrono::milliseconds pace{0};
};

// The path of a URL or of a request target, without query; "/" when it names none.
std::string UrlPath(std::string_view url);

// The standard reason phrase of a status code ("OK", "Not Found", ...); "Unknown" for one it does not know.
std::string_view ReasonPhrase(int status);

// The bytes of a complete answer with a Content-Length; extra header lines go without their CR LF.
std::string HttpAnswer(int status, std::string_view reason, std::string_view content_type,
                       std::string_view body, const std::vector<std::string>& extra_headers = {});

// Sends the bytes as they are over a new connection to 127.0.0.1:port and returns all that the server
// answers until it closes the connection (the request should ask it to) or stays silent for `silence`.
std::string RawExchange(int port, std::string_view bytes,
                        std::chrono::seconds silence = std::chrono::seconds(20));

// A plain HTTP server on 127.0.0.1 and a free port that records every request and answers with the bytes
// its responder returns; each connection is served on a thread of its own.
class LoopbackServer {
 public:
  using Responder = std::function<Reply(const HttpRequest&)>;

  explicit LoopbackServer(Responder responder);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string Url(std::string_view path_and_query = "/") const;
  int Connections() const;
  // Connections this server has closed after a reply (AfterReply::Close).
  int ClosedConnections() const { return closed_connections_; }
  std::vector<HttpRequest> Requests() const;
  // Closes the listening socket and every connection, and waits for the threads; called again, does nothing.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd, int connection);
  void Record(HttpRequest request);
  // Waits for that long unless the server stops first; false when it stops.
  bool Pause(std::chrono::milliseconds duration);
  void Send(int fd, const Reply& reply);

  Responder responder_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> closed_connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<int> connection_fds_;
  std::vector<std::thread> connection_threads_;
  std::vector<HttpRequest> requests_;
  std::thread accept_thread_;
};

// A port on 127.0.0.1 that nothing listens on: bound without listening for the object's life, so that
// no server takes it meanwhile, and a connection there is refused.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string Url(std::string_view path_and_query = "/") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A throw-away certificate authority in a temporary folder that goes with it.
class TestPki {
 public:
  struct Issued {
    std::string certificate_file;
    std::string key_file;
  };

  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // PEM file of the authority's certificate, to be trusted by a client.
  std::string CaFile() const;
  // A certificate signed by this authority, for a server or a client; subject_alt_name as
  // "IP:127.0.0.1" or "DNS:name".
  Issued Issue(const std::string& name, const std::string& subject_alt_name, bool expired = false);

 private:
  struct Authority;
  std::filesystem::path folder_;
  std::unique_ptr<Authority> authority_;
  long serial_ = 1;
};

}  // namespace trovik::test
