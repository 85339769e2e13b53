#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "sandbox/request_reader.h"
#include "sandbox/request_rules.h"
#include "sandbox/response_writer.h"
#include "sandbox/wsdl_document.h"
#include "sandbox/xml_out.h"
#include "soap/text.h"

namespace trovik::sandbox {

namespace {

constexpr std::array<PresetInfo, 11> kPresets = {{
    {Preset::Stall, "stall", "waits --stall-seconds (30 by default) before it answers"},
    {Preset::Fault, "fault", "HTTP 500 with a SOAP fault \"Server was unable to process request.\""},
    {Preset::Auth, "auth", "HTTP 401 with a Basic challenge"},
    {Preset::NotFound, "notfound", "HTTP 404"},
    {Preset::Html, "html", "HTTP 200 with an HTML error page (Content-Type text/html)"},
    {Preset::Malformed, "malformed", "HTTP 200 with a response cut off in the middle of an element"},
    {Preset::Latin1, "latin1", "the answer encoded in ISO-8859-1"},
    {Preset::Huge, "huge",
     "an answer whose result is --huge-bytes (16 MiB by default, 64 MiB at most) longer; two at a time"},
    {Preset::MustUnderstand, "mustunderstand", "a SOAP header entry marked mustUnderstand"},
    {Preset::MultiRef, "multiref", "the result as a multi-reference value reached by href"},
    {Preset::Close, "close", "closes the connection without answering"},
}};

constexpr std::string_view kHtmlPage =
    "<!DOCTYPE html>\n<html><head><title>Service Unavailable</title></head>\n"
    "<body><h1>Service Unavailable</h1><p>The gateway is down for maintenance.</p></body></html>\n";

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = soap::AsciiLower(c);
  return out;
}

std::string UtcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Shuts the server's end of the connection from 127.0.0.1:peer_port, so the client sees it closed
// before any byte of an answer. httplib does not hand its sockets to handlers; the socket is found by
// its addresses among this process's descriptors.
void DropConnection(int local_port, int peer_port) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    auto [end, parse_error] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (parse_error != std::errc() || end != name.data() + name.size()) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        local.sin_family != AF_INET || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
      continue;
    }
    if (ntohs(local.sin_port) == local_port && ntohs(peer.sin_port) == peer_port &&
        peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      shutdown(fd, SHUT_RDWR);
    }
  }
}

std::string Filler(std::size_t bytes) {
  std::string out(bytes, '0');
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>('0' + i % 10);
  return out;
}

}  // namespace

std::span<const PresetInfo> Presets() { return kPresets; }

std::optional<Preset> FindPreset(std::string_view name) {
  const std::string lower = Lower(name);
  for (const auto& info : kPresets) {
    if (info.name == lower) return info.preset;
  }
  return std::nullopt;
}

std::string PresetResult(std::string_view preset_name) {
  return "Grüße aus dem Sandkasten: " + std::string(preset_name);
}

struct SandboxServer::Impl {
  Impl(Gateway& g, ServerOptions o) : gateway(g), options(std::move(o)) {}

  // What one request did, for its log line.
  struct Outcome {
    std::string operation = "-";
    std::string user = "-";
    std::string preset;
    std::string result;
  };

  void Log(const httplib::Request& req, const httplib::Response& res, const Outcome& outcome) {
    if (!options.log) return;
    // A connection dropped without an answer has no status.
    const std::string status = res.status < 0 ? "---" : std::to_string(res.status);
    // Every field escaped, the result (the rest of the line) keeping its blanks.
    std::string line = UtcStamp() + " " + LogField(req.method) + " " + LogField(req.target) + " " + status +
                       " " + LogField(outcome.operation) + " user=" + LogField(outcome.user);
    if (!outcome.preset.empty()) line += " preset=" + LogField(outcome.preset);
    line += " -> " + LogField(outcome.result, false);
    std::lock_guard lock(log_mutex);
    options.log(line);
  }

  // Waits the stall time, or less when the server stops meanwhile.
  void Stall() {
    std::unique_lock lock(stop_mutex);
    stop_signal.wait_for(lock, std::chrono::seconds(options.stall_seconds), [this] { return stopping; });
  }

  void Fault(httplib::Response& res, Outcome& outcome, std::string_view code, std::string_view text) {
    res.status = 500;
    res.set_content(WriteFault(code, text), std::string(ContentType(BodyCharset::Utf8)));
    outcome.result = "fault " + std::string(code) + ": " + std::string(text);
  }

  void Answer(httplib::Response& res, Outcome& outcome, const soap::OperationInfo& operation,
              const std::string& result, const ResponseOptions& response) {
    res.status = 200;
    res.set_content(WriteResponse(operation, result, response), std::string(ContentType(response.charset)));
    outcome.result = result;
  }

  // Refuses (421, logged) a request addressed to another name than the loopback interface's, as a page
  // elsewhere sends once its DNS name is rebound to 127.0.0.1; true when refused.
  bool Misdirected(const httplib::Request& req, httplib::Response& res, Outcome& outcome) {
    std::vector<std::string> hosts;
    const auto [first, last] = req.headers.equal_range("Host");
    for (auto it = first; it != last; ++it) hosts.push_back(it->second);
    if (AddressedToLoopback(req.target, hosts, req.version == "HTTP/1.0")) return false;
    res.status = 421;
    res.set_content("trovik-gateway answers only requests addressed to 127.0.0.1, localhost or [::1]\n",
                    "text/plain; charset=utf-8");
    outcome.result = hosts.size() == 1
                         ? "refused: Host \"" + hosts.front() + "\" is not this machine's loopback"
                         : "refused: " + std::to_string(hosts.size()) + " Host headers";
    if (hosts.size() == 1 && AbsoluteTargetAuthority(req.target))
      outcome.result += " or the target names another";
    Log(req, res, outcome);
    return true;
  }

  // Refuses (415, logged) a body that is not text/xml, so that nothing a web page can post cross-site
  // without the browser's preflight is executed; true when refused.
  bool NotXml(const httplib::Request& req, httplib::Response& res, Outcome& outcome) {
    const bool has_type = req.has_header("Content-Type");
    if (has_type && IsXmlContentType(req.get_header_value("Content-Type"))) return false;
    res.status = 415;
    res.set_content("trovik-gateway executes SOAP 1.1 requests sent as text/xml only\n",
                    "text/plain; charset=utf-8");
    outcome.result = has_type ? "refused: Content-Type \"" + req.get_header_value("Content-Type") + "\""
                              : "refused: no Content-Type";
    Log(req, res, outcome);
    return true;
  }

  void Wsdl(const httplib::Request& req, httplib::Response& res) {
    Outcome outcome;
    outcome.operation = "WSDL";
    if (Misdirected(req, res, outcome)) return;
    const bool asks = std::any_of(req.params.begin(), req.params.end(),
                                  [](const auto& param) { return Lower(param.first) == "wsdl"; });
    res.status = 200;
    if (asks) {
      res.set_content(GenerateWsdl(endpoint), "text/xml; charset=utf-8");
      outcome.result = "WSDL document";
    } else {
      res.set_content(
          "trovik-gateway: POST SOAP 1.1 requests here; the WSDL document is at " + endpoint + "?WSDL\n",
          "text/plain; charset=utf-8");
      outcome.result = "help text";
    }
    Log(req, res, outcome);
  }

  void EncodingSchema(const httplib::Request& req, httplib::Response& res) {
    Outcome outcome;
    outcome.operation = "schema";
    if (Misdirected(req, res, outcome)) return;
    res.status = 200;
    res.set_content(std::string(SoapEncodingSchema()), "text/xml; charset=utf-8");
    outcome.result = std::string(kSoapEncodingSchemaFile);
    Log(req, res, outcome);
  }

  // Reads the body, however it is framed, keeping at most the limit: one above it is read to its end
  // unkept and answered 413, as the HTTP library does for a Content-Length above it.
  void ReadAndAnswer(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) {
    std::string body;
    bool too_large = false;
    const auto keep = [&](const char* data, std::size_t length) {
      if (too_large || length > limits.max_bytes - body.size()) {
        too_large = true;
        std::string().swap(body);
        return true;
      }
      body.append(data, length);
      return true;
    };
    // The library hands a multipart body over by parts only; such a body is refused as not XML anyway.
    const bool whole = req.is_multipart_form_data()
                           ? reader([](const httplib::MultipartFormData&) { return true; }, keep)
                           : reader(keep);
    if (!whole || too_large) {
      Outcome outcome;
      if (too_large || res.status == 413) {
        res.status = 413;
        res.set_content(
            "trovik-gateway reads request bodies of at most " + std::to_string(limits.max_bytes) + " bytes\n",
            "text/plain; charset=utf-8");
        outcome.result = "refused: body above " + std::to_string(limits.max_bytes) + " bytes";
      } else {
        res.status = 400;
        outcome.result = "refused: body cut short";
      }
      if (!whole) res.set_header("Connection", "close");
      Log(req, res, outcome);
      return;
    }
    Soap(req, body, res);
  }

  void Soap(const httplib::Request& req, const std::string& body, httplib::Response& res) {
    Outcome outcome;
    if (Misdirected(req, res, outcome) || NotXml(req, res, outcome)) return;
    std::optional<Preset> preset;
    bool by_account = false;
    if (req.has_header(std::string(kPresetHeader).c_str())) {
      outcome.preset = Lower(req.get_header_value(std::string(kPresetHeader).c_str()));
      preset = FindPreset(outcome.preset);
      if (!preset) {
        Fault(res, outcome, "SOAP-ENV:Client", "no preset named \"" + outcome.preset + "\"");
        Log(req, res, outcome);
        return;
      }
    }
    // Presets that do not depend on the request act before it is read.
    if (preset && ActBeforeReading(*preset, req, res, outcome)) return;

    SoapRequest request;
    try {
      request = ReadRequest(body, limits);
    } catch (const RequestError& e) {
      Fault(res, outcome, e.FaultCode(), e.what());
      Log(req, res, outcome);
      return;
    }
    outcome.operation = std::string(request.operation->name);
    outcome.user = Gateway::UserOf(request);
    if (!preset && outcome.user.starts_with(kPresetAccountPrefix)) {
      outcome.preset = Lower(std::string_view(outcome.user).substr(kPresetAccountPrefix.size()));
      preset = FindPreset(outcome.preset);
      by_account = true;
      if (!preset) {
        Fault(res, outcome, "SOAP-ENV:Client", "no preset named \"" + outcome.preset + "\"");
        Log(req, res, outcome);
        return;
      }
      if (ActBeforeReading(*preset, req, res, outcome)) return;
    }

    // A huge answer holds its slot until it is written or the connection fails, as the response
    // (and with it the provider holding the slot) is destroyed.
    std::shared_ptr<HugeSlot> huge_slot;
    if (preset == Preset::Huge) {
      huge_slot = HugeSlot::Take(huge_in_flight);
      if (!huge_slot) {
        Busy(res, outcome);
        Log(req, res, outcome);
        return;
      }
    }

    ResponseOptions response;
    std::string result = by_account ? PresetResult(outcome.preset) : gateway.Handle(request);
    if (preset == Preset::Latin1) response.charset = BodyCharset::Latin1;
    if (preset == Preset::MustUnderstand) response.must_understand_header = true;
    if (preset == Preset::MultiRef) response.form = ResultForm::MultiRef;
    if (preset == Preset::Huge) result += " " + Filler(options.huge_bytes);
    if (huge_slot) {
      auto body = std::make_shared<const std::string>(WriteResponse(*request.operation, result, response));
      res.status = 200;
      res.set_content_provider(
          body->size(), std::string(ContentType(response.charset)),
          [body, huge_slot](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(body->data() + offset, length);
          });
      outcome.result = result;
    } else {
      Answer(res, outcome, *request.operation, result, response);
    }
    Log(req, res, outcome);
  }

  // One of kMaxHugeAnswersInFlight places for a huge answer, given back when destroyed.
  class HugeSlot {
   public:
    explicit HugeSlot(std::atomic<int>& count) : count_(count) {}
    ~HugeSlot() { --count_; }
    HugeSlot(const HugeSlot&) = delete;
    HugeSlot& operator=(const HugeSlot&) = delete;

    // A slot, or none when all are taken.
    static std::shared_ptr<HugeSlot> Take(std::atomic<int>& count) {
      if (++count > kMaxHugeAnswersInFlight) {
        --count;
        return nullptr;
      }
      return std::make_shared<HugeSlot>(count);
    }

   private:
    std::atomic<int>& count_;
  };

  // 503 at once: the huge answers in flight already take what the preset may take.
  static void Busy(httplib::Response& res, Outcome& outcome) {
    res.status = 503;
    res.set_header("Retry-After", "1");
    res.set_content("trovik-gateway writes at most " + std::to_string(kMaxHugeAnswersInFlight) +
                        " huge answers at a time; try again when one is done\n",
                    "text/plain; charset=utf-8");
    outcome.result = "refused: " + std::to_string(kMaxHugeAnswersInFlight) + " huge answers in flight";
  }

  // An exception out of a handler: a SOAP Server fault with 500, in place of whatever the handler had
  // made of the answer, and one log line with the reason.
  void Failed(const httplib::Request& req, httplib::Response& res, const std::exception_ptr& error) {
    std::string reason = "unknown exception";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
    }
    // Nothing of the handler's answer stays: headers, reason, body or a huge answer's provider.
    res = httplib::Response();
    Outcome outcome;
    Fault(res, outcome, "SOAP-ENV:Server", "Server was unable to process request.");
    outcome.result = "exception: " + reason + "; answered with a SOAP-ENV:Server fault";
    try {
      Log(req, res, outcome);
    } catch (...) {
      // The answer goes out even when the log cannot take its line.
    }
  }

  // Acts on a preset that needs nothing from the request; true when the answer is made (and logged).
  bool ActBeforeReading(Preset preset, const httplib::Request& req, httplib::Response& res,
                        Outcome& outcome) {
    switch (preset) {
      case Preset::Stall:
        Stall();
        return false;
      case Preset::Fault:
        Fault(res, outcome, "SOAP-ENV:Server", "Server was unable to process request.");
        break;
      case Preset::Auth:
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"trovik-gateway\"");
        res.set_content("<html><body><h1>401 Unauthorized</h1></body></html>\n", "text/html");
        outcome.result = "401 with a Basic challenge";
        break;
      case Preset::NotFound:
        res.status = 404;
        res.set_content("<html><body><h1>404 Not Found</h1></body></html>\n", "text/html");
        outcome.result = "404";
        break;
      case Preset::Html:
        res.status = 200;
        res.set_content(std::string(kHtmlPage), "text/html");
        outcome.result = "HTML error page";
        break;
      case Preset::Malformed:
        res.status = 200;
        res.set_content("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" +
                            std::string(kSoapEnvelopeNs) + "\"><SOAP-ENV:Body><Response><Result>12",
                        std::string(ContentType(BodyCharset::Utf8)));
        outcome.result = "malformed body";
        break;
      case Preset::Close:
        DropConnection(port, req.remote_port);
        outcome.result = "connection closed without an answer";
        break;
      case Preset::Latin1:
      case Preset::Huge:
      case Preset::MustUnderstand:
      case Preset::MultiRef:
        return false;
    }
    Log(req, res, outcome);
    return true;
  }

  Gateway& gateway;
  ServerOptions options;
  ReaderLimits limits;
  httplib::Server http;
  std::string endpoint;
  int port = 0;
  std::mutex log_mutex;
  std::mutex stop_mutex;
  std::condition_variable stop_signal;
  bool stopping = false;
  std::atomic<int> huge_in_flight{0};
};

SandboxServer::SandboxServer(Gateway& gateway, ServerOptions options)
    : impl_(std::make_unique<Impl>(gateway, std::move(options))) {
  if (impl_->options.huge_bytes > kMaxHugeBytes) {
    throw std::invalid_argument("the huge preset's answer is at most " + std::to_string(kMaxHugeBytes) +
                                " bytes longer");
  }
  // A client that goes away while an answer is written must not end the process.
  signal(SIGPIPE, SIG_IGN);
  auto& http = impl_->http;
  // SO_REUSEADDR only: a second server on a taken port must fail to bind, not share it.
  http.set_socket_options([](int fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Accepted sockets inherit TCP_NODELAY from the listening socket.
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(1000);
  http.set_keep_alive_timeout(30);
  http.set_payload_max_length(impl_->limits.max_bytes);
  http.set_exception_handler([this](const httplib::Request& req, httplib::Response& res,
                                    std::exception_ptr error) { impl_->Failed(req, res, error); });
  // Requests may name the target in absolute form, as when this server stands as a client's HTTP proxy.
  const std::string authority = "(?:[Hh][Tt][Tt][Pp]://[^/]+)?";
  http.Get(authority + R"(/send\.asmx)",
           [this](const httplib::Request& req, httplib::Response& res) { impl_->Wsdl(req, res); });
  http.Get(authority + "/" + std::string(kSoapEncodingSchemaFile),
           [this](const httplib::Request& req, httplib::Response& res) { impl_->EncodingSchema(req, res); });
  http.Post(authority + R"(/send\.asmx)",
            [this](const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) { impl_->ReadAndAnswer(req, res, reader); });
}

SandboxServer::~SandboxServer() { Stop(); }

void SandboxServer::Bind() {
  auto& http = impl_->http;
  if (impl_->options.port == 0) {
    port_ = http.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  } else {
    if (!http.bind_to_port("127.0.0.1", impl_->options.port)) {
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(impl_->options.port) +
                               " (is another server running there?)");
    }
    port_ = impl_->options.port;
  }
  impl_->port = port_;
  impl_->endpoint = EndpointUrl();
}

void SandboxServer::Serve() { impl_->http.listen_after_bind(); }

void SandboxServer::Start() {
  Bind();
  thread_ = std::thread([this] { Serve(); });
  // Stop() only ends a server that has begun to listen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->http.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void SandboxServer::Stop() {
  {
    std::lock_guard lock(impl_->stop_mutex);
    impl_->stopping = true;
  }
  impl_->stop_signal.notify_all();
  impl_->http.stop();
  if (thread_.joinable()) thread_.join();
}

std::string SandboxServer::EndpointUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/send.asmx";
}

}  // namespace trovik::sandbox
