#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sandbox/gateway.h"

namespace trovik::sandbox {

// Failures a gateway can show, for rehearsing them: chosen per request by an account named
// "preset-<name>" or by the header "X-Trovik-Preset: <name>".
enum class Preset {
  Stall,
  Fault,
  Auth,
  NotFound,
  Html,
  Malformed,
  Latin1,
  Huge,
  MustUnderstand,
  MultiRef,
  Close
};

struct PresetInfo {
  Preset preset;
  std::string_view name;
  std::string_view description;
};

std::span<const PresetInfo> Presets();
std::optional<Preset> FindPreset(std::string_view name);

inline constexpr std::string_view kPresetHeader = "X-Trovik-Preset";

// The bound of the `huge` preset's filler, and how many such answers are built or written at once: the
// preset needs no password, so that it cannot take the machine's memory.
inline constexpr std::size_t kMaxHugeBytes = 64 * 1024 * 1024;
inline constexpr int kMaxHugeAnswersInFlight = 2;

struct ServerOptions {
  // 0 lets the system pick a free port; Port() tells which.
  int port = 8088;
  int stall_seconds = 30;
  // More than the project's client takes by default (8 MiB), so that it refuses the answer; at most
  // kMaxHugeBytes.
  std::size_t huge_bytes = 16 * 1024 * 1024;
  // One line per request; never given a password. Called from the server's threads, several at once.
  std::function<void(const std::string&)> log;

  // Bounds on what one client may hold. A connection waits at most idle_time for the first byte of a
  // request (the first one, or the next on a kept-alive connection); from that byte its header must be
  // complete within header_time, and from the header's end its body within body_time. Beyond, the
  // connection is closed (408 when part of a request arrived).
  std::chrono::milliseconds idle_time{std::chrono::seconds(15)};
  std::chrono::milliseconds header_time{std::chrono::seconds(10)};
  std::chrono::milliseconds body_time{std::chrono::seconds(30)};
  // A header above either bound is answered 431 and the connection closed.
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_header_fields = 100;
  // Connections from one address, and in all. At either bound the connection that has waited longest
  // for a request is closed to make room; when every one is inside a request, the new one is answered
  // 503 and closed.
  int max_connections_per_client = 1024;
  int max_connections = 10000;
  // Threads serving connections, each with its share of them; 0: as many as cores, from 2 to 4.
  int threads = 0;
  // Stop() lets answers in flight finish for this long, then closes what is left.
  std::chrono::milliseconds stop_grace{std::chrono::milliseconds(800)};
};

// The sandbox gateway over HTTP/1.1 on 127.0.0.1: GET /send.asmx?WSDL serves the WSDL document naming
// this server's own endpoint, POST /send.asmx answers SOAP requests. Connections are waited on by
// readiness, not held by a thread each; keep-alive, pipelined requests answered in order, no Nagle
// delay, each client bounded by ServerOptions.
class SandboxServer {
 public:
  // Throws std::invalid_argument when options.huge_bytes is above kMaxHugeBytes.
  SandboxServer(Gateway& gateway, ServerOptions options);
  ~SandboxServer();
  SandboxServer(const SandboxServer&) = delete;
  SandboxServer& operator=(const SandboxServer&) = delete;

  // Binds and starts serving on threads of its own; throws std::runtime_error when the port is taken.
  void Start();
  // Stops serving: no new connection, answers in flight finished (for at most `stop_grace`), every
  // connection closed, the threads ended. Called again, does nothing.
  void Stop();

  int Port() const { return port_; }
  std::string EndpointUrl() const;

 private:
  struct Impl;
  void Bind();

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The result text an account preset answers with in place of the gateway's own result.
std::string PresetResult(std::string_view preset_name);

}  // namespace trovik::sandbox
