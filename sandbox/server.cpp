#include "server.h"

#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

#include "sandbox/dispatch.h"
#include "soap/text.h"

namespace trovik::sandbox {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The status line and the fields of an answer, ahead of its body.
std::string AnswerHead(const HttpAnswer& answer, bool keep_alive, bool http_1_0) {
  std::string head = http_1_0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(answer.status);
  head += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(answer.status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& [name, value] : answer.fields) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(answer.body ? answer.body->size() : 0) + "\r\n";
  if (!keep_alive) {
    head += "Connection: close\r\n";
  } else if (http_1_0) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

bool ExpectsContinue(const http::request_parser<http::string_body>& parser) {
  const auto& header = parser.get();
  const auto expect = header.find(http::field::expect);
  if (expect == header.end() || header.version() < 11) return false;
  std::string value(expect->value());
  for (char& c : value) c = soap::AsciiLower(c);
  return value == "100-continue";
}

// As many threads as cores, at most four: the sandbox runs beside the test suites that call it.
int DefaultThreads() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2U, 4U)); }

// As many descriptors as the hard limit allows (at most 65,536): a connection takes one.
int RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 65536);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur > 65536 ? 65536 : static_cast<int>(limit.rlim_cur);
}

}  // namespace

struct SandboxServer::Impl {
  class Connection;

  Impl(Gateway& gateway, ServerOptions o)
      : options(std::move(o)),
        dispatcher(gateway, options, limits),
        loops(MakeLoops()),
        acceptor(*loops.front()),
        accept_pause(*loops.front()),
        grace(*loops.front()) {}

  std::vector<std::unique_ptr<asio::io_context>> MakeLoops() const {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    const int count = options.threads > 0 ? options.threads : DefaultThreads();
    for (int i = 0; i < count; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    return loops;
  }

  void Accept();
  void Admit(tcp::socket socket);
  void BeginStop();

  ServerOptions options;
  ReaderLimits limits;
  Dispatcher dispatcher;
  // One event loop a thread, each with its share of the connections, which it reads, handles and
  // answers: a request that takes long to handle holds up only the connections of its loop. The
  // acceptor, its timers and the bookkeeping of stopping are on the first loop.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::vector<std::thread> threads;
  // Where requests that need a password hash are handled (a first or a wrong login).
  asio::thread_pool hashing{2};
  std::size_t next_loop = 0;
  tcp::acceptor acceptor;
  asio::steady_timer accept_pause;
  asio::steady_timer grace;
  int connection_bound = 0;
  std::atomic<bool> stopping{false};

  // Every open connection, and those waiting for a request, oldest wait first, in all and by address.
  std::mutex state_mutex;
  std::unordered_set<std::shared_ptr<Connection>> open;
  std::map<asio::ip::address, int> per_address;
  using Waiting = std::list<Connection*>;
  Waiting waiting;
  std::map<asio::ip::address, Waiting> waiting_by_address;
};

// One client connection, on its event loop: it waits for a request (idle), reads its header and body
// against their deadlines, handles it and writes the answer, then waits for the next.
// Bytes of a next request read along with one stay in the buffer, so pipelined requests are answered
// in their order.
class SandboxServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, tcp::socket socket, asio::ip::address address)
      : server_(server),
        socket_(std::move(socket)),
        address_(std::move(address)),
        timer_(socket_.get_executor()) {}

  void Start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
  }

  // Ends the connection at once: no answer, nothing more read.
  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    std::lock_guard lock(server_.state_mutex);
    LeaveWaiting();
    auto& per = server_.per_address[address_];
    if (--per == 0) server_.per_address.erase(address_);
    server_.open.erase(shared_from_this());
    if (server_.stopping && server_.open.empty()) {
      asio::post(server_.grace.get_executor(), [&server = server_] { server.grace.cancel(); });
    }
  }

  // Closed from another loop: to make room for a new connection, when it still waits for a request.
  // The caller has taken it off the waiting lists already, under the state lock.
  void Evict() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::Idle) self->Close();
    });
  }

  // The server stops: a connection between requests or in the middle of reading one ends now; one whose
  // request is being answered ends once the answer is written, and a stalled one is answered now.
  void Stop() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::Handling || self->phase_ == Phase::Writing) return;
      if (self->phase_ == Phase::Stalled) {
        self->timer_.cancel();
        return;
      }
      self->Close();
    });
  }

  asio::any_io_executor Executor() { return socket_.get_executor(); }

  // Called with the state lock held.
  void LeaveWaiting() {
    if (!waiting_) return;
    waiting_ = false;
    server_.waiting.erase(waiting_at_);
    auto& by_address = server_.waiting_by_address[address_];
    by_address.erase(waiting_by_address_at_);
    if (by_address.empty()) server_.waiting_by_address.erase(address_);
  }

  // Answers 503 (logged) and closes: no bound lets the connection in.
  void RefuseBusy() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->answer_ = self->server_.dispatcher.Refuse(Refusal::Busy, "-", "-");
      self->Write(false);
    });
  }

 private:
  enum class Phase { Idle, Header, Body, Handling, Stalled, Writing };

  void EnterWaiting() {
    std::lock_guard lock(server_.state_mutex);
    waiting_ = true;
    waiting_at_ = server_.waiting.insert(server_.waiting.end(), this);
    auto& by_address = server_.waiting_by_address[address_];
    waiting_by_address_at_ = by_address.insert(by_address.end(), this);
  }

  // Arms the connection's one deadline; past it, `expired` runs unless the phase has changed.
  template <typename Expired>
  void Deadline(std::chrono::milliseconds after, Expired expired) {
    timer_.expires_after(after);
    const unsigned generation = ++generation_;
    timer_.async_wait([self = shared_from_this(), generation, expired](error_code error) {
      if (error || generation != self->generation_ || self->closed_) return;
      expired(*self);
    });
  }

  void WaitForRequest() {
    phase_ = Phase::Idle;
    if (server_.stopping) return Close();
    if (buffer_.size() > 0) return ReadHeader();
    EnterWaiting();
    Deadline(server_.options.idle_time, [](Connection& c) { c.Close(); });
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code error) {
      if (self->closed_) return;
      {
        std::lock_guard lock(self->server_.state_mutex);
        self->LeaveWaiting();
      }
      if (error) return self->Close();
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    phase_ = Phase::Header;
    timed_out_ = false;
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(server_.options.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(server_.limits.max_bytes);
    Deadline(server_.options.header_time, [](Connection& c) { c.TimeOut(); });
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code error, std::size_t size) { self->HeaderRead(error, size); });
  }

  void TimeOut() {
    timed_out_ = true;
    error_code ignored;
    socket_.cancel(ignored);
  }

  // Nothing of a request arrived before the connection ended: it ends quietly.
  bool NothingRead(error_code error) const {
    return error == http::error::end_of_stream && buffer_.size() == 0;
  }

  void HeaderRead(error_code error, std::size_t size) {
    if (closed_) return;
    if (error) {
      if (NothingRead(error)) return Close();
      if (timed_out_) return Refuse(Refusal::TimedOut, "-", "-");
      if (error == http::error::header_limit) return Refuse(Refusal::HeaderTooLarge, "-", "-");
      // A Content-Length above the body's bound ends the header's reading.
      if (error == http::error::body_limit) {
        const auto& header = parser_->get();
        return Refuse(Refusal::BodyTooLarge, std::string(header.method_string()),
                      std::string(header.target()));
      }
      if (error == http::error::partial_message || error == asio::error::eof ||
          error == asio::error::connection_reset) {
        return Close();
      }
      return Refuse(Refusal::BadRequest, "-", "-");
    }
    const auto& header = parser_->get();
    method_ = std::string(header.method_string());
    target_ = std::string(header.target());
    http_1_0_ = header.version() < 11;
    // The parser's own bound lets a few bytes more through; this one is exact.
    if (size > server_.options.max_header_bytes) return Refuse(Refusal::HeaderTooLarge, method_, target_);
    const auto fields = static_cast<std::size_t>(std::distance(header.begin(), header.end()));
    if (fields > server_.options.max_header_fields) return Refuse(Refusal::TooManyFields, method_, target_);
    if (parser_->is_done()) return Handle(false);
    phase_ = Phase::Body;
    Deadline(server_.options.body_time, [](Connection& c) { c.TimeOut(); });
    if (ExpectsContinue(*parser_)) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](error_code e, std::size_t) {
                          if (self->closed_) return;
                          if (e) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code error, std::size_t) {
      if (self->closed_) return;
      if (!error) return self->Handle(false);
      if (self->timed_out_) return self->Refuse(Refusal::TimedOut, self->method_, self->target_);
      if (error == http::error::body_limit)
        return self->Refuse(Refusal::BodyTooLarge, self->method_, self->target_);
      if (error == http::error::end_of_stream || error == http::error::partial_message ||
          error == asio::error::eof || error == asio::error::connection_reset) {
        // Logged, though no answer reaches a client that has gone.
        self->server_.dispatcher.Refuse(Refusal::BodyCutShort, self->method_, self->target_);
        return self->Close();
      }
      self->Refuse(Refusal::BadRequest, self->method_, self->target_);
    });
  }

  // Answers a request refused before it was complete and closes the connection: the rest of it is
  // not read.
  void Refuse(Refusal refusal, std::string_view method, std::string_view target) {
    answer_ = server_.dispatcher.Refuse(refusal, method, target);
    Write(false);
  }

  void Handle(bool stalled) {
    phase_ = Phase::Handling;
    ++generation_;
    timer_.cancel();
    if (!stalled) {
      auto message = parser_->release();
      request_.method = method_;
      request_.target = target_;
      request_.http_1_0 = http_1_0_;
      request_.fields.clear();
      for (const auto& field : message) {
        request_.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request_.body = std::move(message.body());
      keep_alive_ = message.keep_alive();
      parser_.reset();
    }
    Answered(server_.dispatcher.Handle(request_, stalled, false), stalled);
  }

  void Answered(HttpAnswer answer, bool stalled) {
    if (closed_) return;
    answer_ = std::move(answer);
    if (answer_.drop) return Close();
    if (answer_.hash) {
      // A password hash would hold up every connection of this loop: it runs on the hashing threads,
      // and the answer comes back here. The loop keeps running until it has.
      asio::post(server_.hashing, [self = shared_from_this(), stalled, executor = socket_.get_executor(),
                                   work = asio::make_work_guard(socket_.get_executor())] {
        HttpAnswer hashed = self->server_.dispatcher.Handle(self->request_, stalled, true);
        asio::post(executor, [self, stalled, hashed = std::move(hashed)]() mutable {
          self->Answered(std::move(hashed), stalled);
        });
      });
      return;
    }
    if (answer_.stall) {
      if (server_.stopping) return Handle(true);
      phase_ = Phase::Stalled;
      timer_.expires_after(std::chrono::seconds(server_.options.stall_seconds));
      ++generation_;
      timer_.async_wait([self = shared_from_this()](error_code) {
        if (!self->closed_) self->Handle(true);
      });
      return;
    }
    Write(keep_alive_ && !answer_.close && !server_.stopping);
  }

  void Write(bool keep_alive) {
    phase_ = Phase::Writing;
    head_ = AnswerHead(answer_, keep_alive, http_1_0_);
    std::vector<asio::const_buffer> buffers{asio::buffer(head_)};
    if (answer_.body && method_ != "HEAD") buffers.push_back(asio::buffer(*answer_.body));
    // A client that does not read its answer is held no longer than a body may take.
    Deadline(server_.options.body_time, [](Connection& c) { c.Close(); });
    asio::async_write(socket_, buffers,
                      [self = shared_from_this(), keep_alive](error_code error, std::size_t) {
                        if (self->closed_) return;
                        self->answer_ = HttpAnswer();
                        self->request_.body.clear();
                        if (error) return self->Close();
                        if (!keep_alive) return self->Linger();
                        self->method_.clear();
                        self->WaitForRequest();
                      });
  }

  // A connection kept open after a large request keeps no large buffers.
  void ReleaseMemory() {
    constexpr std::size_t kKeep = 64 * 1024;
    std::string().swap(request_.body);
    request_.fields.clear();
    if (buffer_.capacity() > kKeep) buffer_.shrink_to_fit();
  }

  // After the last answer: the sending side is shut so that the client reads the answer to its end;
  // what it still sends is read and dropped, for at most a second, so that no reset overtakes it.
  void Linger() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (server_.stopping) return Close();
    Deadline(std::chrono::seconds(1), [](Connection& c) { c.Close(); });
    Drain();
  }

  void Drain() {
    socket_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](error_code error, std::size_t) {
      if (self->closed_) return;
      if (error) return self->Close();
      self->Drain();
    });
  }

  Impl& server_;
  tcp::socket socket_;
  asio::ip::address address_;
  asio::steady_timer timer_;
  unsigned generation_ = 0;
  Phase phase_ = Phase::Idle;
  bool closed_ = false;
  bool timed_out_ = false;
  bool waiting_ = false;
  Impl::Waiting::iterator waiting_at_;
  Impl::Waiting::iterator waiting_by_address_at_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string method_;
  std::string target_;
  bool http_1_0_ = false;
  bool keep_alive_ = true;
  HttpRequest request_;
  HttpAnswer answer_;
  std::string head_;
  std::array<char, 16 * 1024> drain_{};
};

void SandboxServer::Impl::Accept() {
  // The connections go to the loops in turn.
  asio::io_context& loop = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  acceptor.async_accept(loop, [this](error_code error, tcp::socket socket) {
    if (stopping) return;
    if (error) {
      // Out of descriptors or memory for a moment: try again shortly rather than spin.
      if (error == asio::error::operation_aborted) return;
      accept_pause.expires_after(std::chrono::milliseconds(10));
      accept_pause.async_wait([this](error_code e) {
        if (!e) Accept();
      });
      return;
    }
    Admit(std::move(socket));
    Accept();
  });
}

// Lets a new connection in: at a bound, the connection that has waited longest for a request (from
// the same address for the per-address bound) is closed to make room; when none is waiting, the new
// one is refused.
void SandboxServer::Impl::Admit(tcp::socket socket) {
  error_code error;
  const auto peer = socket.remote_endpoint(error);
  if (error) return;
  socket.set_option(tcp::no_delay(true), error);
  const asio::ip::address address = peer.address();
  auto connection = std::make_shared<Connection>(*this, std::move(socket), address);
  bool room = true;
  {
    std::lock_guard lock(state_mutex);
    open.insert(connection);
    const auto Evict = [](Connection* oldest) {
      oldest->LeaveWaiting();
      oldest->Evict();
    };
    if (++per_address[address] > options.max_connections_per_client) {
      const auto found = waiting_by_address.find(address);
      if (found != waiting_by_address.end() && !found->second.empty()) {
        Evict(found->second.front());
      } else {
        room = false;
      }
    }
    if (room && static_cast<int>(open.size()) > connection_bound) {
      if (!waiting.empty()) {
        Evict(waiting.front());
      } else {
        room = false;
      }
    }
  }
  if (room) {
    connection->Start();
  } else {
    connection->RefuseBusy();
  }
}

// On the acceptor's loop.
void SandboxServer::Impl::BeginStop() {
  if (stopping.exchange(true)) return;
  keep_running.clear();
  error_code ignored;
  acceptor.close(ignored);
  accept_pause.cancel();
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(state_mutex);
    if (open.empty()) return;
    connections.assign(open.begin(), open.end());
  }
  grace.expires_after(options.stop_grace);
  grace.async_wait([this](error_code error) {
    if (error) return;
    std::vector<std::shared_ptr<Connection>> left;
    {
      std::lock_guard lock(state_mutex);
      left.assign(open.begin(), open.end());
    }
    for (const auto& connection : left) {
      asio::post(connection->Executor(), [connection] { connection->Close(); });
    }
  });
  for (const auto& connection : connections) connection->Stop();
}

SandboxServer::SandboxServer(Gateway& gateway, ServerOptions options)
    : impl_(std::make_unique<Impl>(gateway, std::move(options))) {
  if (impl_->options.huge_bytes > kMaxHugeBytes) {
    throw std::invalid_argument("the huge preset's answer is at most " + std::to_string(kMaxHugeBytes) +
                                " bytes longer");
  }
  // A client that goes away while an answer is written must not end the process.
  signal(SIGPIPE, SIG_IGN);
}

SandboxServer::~SandboxServer() { Stop(); }

void SandboxServer::Bind() {
  auto& acceptor = impl_->acceptor;
  const int port = impl_->options.port;
  error_code error;
  acceptor.open(tcp::v4(), error);
  // SO_REUSEADDR only: a second server on a taken port must fail to bind, not share it.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error)
    acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)),
                  error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    error_code ignored;
    acceptor.close(ignored);
    if (port == 0) throw std::runtime_error("cannot listen on 127.0.0.1: " + error.message());
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) +
                             " (is another server running there?)");
  }
  port_ = acceptor.local_endpoint().port();
  // A few descriptors stay for the accounts file, the log and the like.
  impl_->connection_bound =
      std::max(1, std::min(impl_->options.max_connections, RaiseDescriptorLimit() - 64));
  impl_->dispatcher.SetEndpoint(EndpointUrl());
}

void SandboxServer::Start() {
  Bind();
  auto& impl = *impl_;
  for (auto& loop : impl.loops) impl.keep_running.push_back(asio::make_work_guard(*loop));
  // Accepting begins before the threads start, so that a connection made once Start() returns is
  // served.
  impl.Accept();
  for (auto& loop : impl.loops) impl.threads.emplace_back([&loop = *loop] { loop.run(); });
}

void SandboxServer::Stop() {
  if (impl_->threads.empty()) return;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] { impl->BeginStop(); });
  for (auto& thread : impl_->threads) thread.join();
  impl_->threads.clear();
  impl_->hashing.join();
}

std::string SandboxServer::EndpointUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/send.asmx";
}

}  // namespace trovik::sandbox
