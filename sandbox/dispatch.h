#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/gateway.h"
#include "sandbox/request_reader.h"
#include "sandbox/server.h"

// What the sandbox answers to one HTTP request, apart from how connections are served.
namespace trovik::sandbox {

// One request as the connection read it: the header's fields in their order, the whole body.
struct HttpRequest {
  std::string method;
  std::string target;
  bool http_1_0 = false;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  // The first field of this name (letter case aside), if any.
  std::optional<std::string> Field(std::string_view name) const;
  // Every field of this name, in their order.
  std::vector<std::string> Fields(std::string_view name) const;
};

struct HttpAnswer {
  int status = 200;
  // Fields beyond Content-Length and Connection, which the connection writes itself.
  std::vector<std::pair<std::string, std::string>> fields;
  std::shared_ptr<const std::string> body;
  // The connection is closed once the answer is written.
  bool close = false;
  // The connection is closed at once, without an answer.
  bool drop = false;
  // The request waits `stall_seconds` (less when the server stops), then is handled again with
  // `stalled` set.
  bool stall = false;
  // The request needs a password hash: it is handled again with `may_hash` set, away from the threads
  // that serve connections.
  bool hash = false;
  // Held until the answer is written or the connection has failed.
  std::shared_ptr<void> hold;

  void SetBody(std::string text, std::string_view content_type);
};

// The reasons a connection refuses a request before it is complete, each answered and logged.
enum class Refusal { BadRequest, HeaderTooLarge, TooManyFields, BodyTooLarge, BodyCutShort, TimedOut, Busy };

class Dispatcher {
 public:
  Dispatcher(Gateway& gateway, const ServerOptions& options, ReaderLimits limits);

  // The endpoint named in the WSDL document, once the port is known.
  void SetEndpoint(std::string endpoint) { endpoint_ = std::move(endpoint); }

  // The answer to a complete request, logged; never throws (an exception is a SOAP Server fault). Unless
  // `may_hash`, a request that would run a password hash is answered with `hash` set, unlogged.
  HttpAnswer Handle(const HttpRequest& request, bool stalled, bool may_hash = true);

  // The answer to a request refused by the connection (method and target "-" when not read), logged.
  HttpAnswer Refuse(Refusal refusal, std::string_view method, std::string_view target);

 private:
  struct Outcome;
  HttpAnswer Route(const HttpRequest& request, bool stalled, bool may_hash);
  HttpAnswer Wsdl(const HttpRequest& request);
  HttpAnswer EncodingSchema(const HttpRequest& request);
  HttpAnswer Soap(const HttpRequest& request, bool stalled, bool may_hash);
  bool Misdirected(const HttpRequest& request, HttpAnswer& answer, Outcome& outcome);
  bool NotXml(const HttpRequest& request, HttpAnswer& answer, Outcome& outcome);
  bool ActBeforeReading(Preset preset, bool stalled, HttpAnswer& answer, Outcome& outcome);
  void Log(std::string_view method, std::string_view target, const HttpAnswer& answer,
           const Outcome& outcome);

  Gateway& gateway_;
  const ServerOptions& options_;
  ReaderLimits limits_;
  std::string endpoint_;
  std::atomic<int> huge_in_flight_{0};
};

}  // namespace trovik::sandbox
