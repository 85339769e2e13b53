#pragma once

#include "soap/errors.h"
#include "soap/exchange_record.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovik::soap {

// Fixed properties of the HTTP node. The bounds keep a silent, slow or oversized answer from holding the
// window: every transfer (the WSDL GET, the POST, the POST sent again after a credential prompt) ends
// within transfer_timeout_seconds, so that a call's fetch, post and one credential round stay below two
// minutes together.
struct TransportSettings {
  std::string agent = "Trovik SOAP 1.2";
  long connect_timeout_seconds = 30;
  // A transfer that moves no byte for this long fails. libcurl judges the speed over its last five
  // seconds, so a silence is noticed up to five seconds later than this. 0 switches the check off.
  long stall_timeout_seconds = 20;
  // Bound of one whole transfer, connecting and redirections included; 0 means none.
  long transfer_timeout_seconds = 35;
  long max_redirects = 10;
  // An answer body longer than this is refused before it is read whole. The WSDL document's local
  // files and imports share the bound; its default is the one every document is measured at.
  std::size_t max_answer_bytes = std::size_t{8} << 20;
  // Cookies the transport keeps, for one host and in all; beyond either, the oldest go first. The
  // least a client keeps by the cookie standard; libcurl refuses a cookie longer than 4096 bytes.
  std::size_t max_cookies_per_host = 50;
  std::size_t max_cookies = 3000;
  // Certificates trusted for https; empty means the system's trust store.
  std::string ca_file;
  // For a gateway that asks for a client certificate: the certificate (PEM) and its private key (PEM;
  // empty, the key is in the certificate's file), and the key's passphrase, held in memory only.
  std::string cert_file;
  std::string key_file;
  std::string key_passphrase;
  // The proxy every transfer goes through ("http://host:port", "socks5h://..."); empty, the
  // environment's proxy variables decide, as libcurl reads them.
  std::string proxy;
};

// Whether a PEM key file is held under a passphrase, as its header says; false for a file that
// cannot be read.
bool PemKeyIsEncrypted(const std::string& file);

struct Credentials {
  std::string user;
  std::string password;
};

enum class AuthTarget { Server, Proxy };

// Offered an answer of 401 (Server) or 407 (Proxy) for the URL; credentials send the same request again,
// nullopt cancels the call.
using CredentialPrompt = std::function<std::optional<Credentials>(AuthTarget target, const std::string& url)>;

// Called on the calling thread, at most about every 50 ms, while a transfer waits for the network, so that
// a window can repaint during a slow call. It must not start another call on the same component.
using WaitHook = std::function<void()>;

// Whether the call under way is to end. Cancel may come from any thread, or from the call's own wait hook;
// a transfer that sees it ends within one wait interval, closes its connection and fails with
// ECallCancelled. A Cancel while no call runs does nothing, so it cannot end the next call.
class CancelState {
 public:
  // True when a call was under way to be cancelled.
  bool Cancel() noexcept {
    int running = kRunning;
    return state_.compare_exchange_strong(running, kCancelled);
  }
  bool Cancelled() const noexcept { return state_.load() == kCancelled; }
  // Called by the calling thread around a call; a call inside a call (a hook's) shares the outer one's.
  void Begin() noexcept {
    if (depth_++ == 0) state_.store(kRunning);
  }
  void End() noexcept {
    if (--depth_ == 0) state_.store(kIdle);
  }

 private:
  static constexpr int kIdle = 0;
  static constexpr int kRunning = 1;
  static constexpr int kCancelled = 2;
  std::atomic<int> state_{kIdle};
  int depth_ = 0;
};

struct Endpoint {
  // As configured; failure messages name it.
  std::string url;
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path_and_query;
};

// Splits an http or https URL (port 80 or 443 when none is named). Any other scheme fails with the
// URL-scheme message; an http or https URL that cannot be split fails naming the reason.
Endpoint SplitURL(const std::string& url);

// The headers a POST sets besides Host, Content-Length and User-Agent, in order; an empty value takes
// away a header libcurl would add of its own.
std::vector<HeaderField> PostHeaders(const std::string& soap_action);

// The failure of a client that has neither an endpoint URL nor a WSDL location.
ESOAPHTTPException MissingConfigurationError();

// The cause named when an answer or a document is longer than limit bytes.
std::string AnswerTooLargeText(std::size_t limit);

struct Answer {
  int status = 0;
  // Empty when the answer carried none.
  std::string content_type;
  // Taken from a multipart/related Content-Type; empty otherwise.
  std::string boundary;
  // The Content-ID of a multipart/related answer's root part, when its Content-Type names one.
  std::string start;
};

// The exchange's one connection: a libcurl handle kept between calls so that keep-alive reuses the socket.
// Cookies that servers set live as long as the transport, across connections.
class CurlTransport {
 public:
  explicit CurlTransport(TransportSettings settings = {});
  ~CurlTransport();
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  void SetCredentialPrompt(CredentialPrompt prompt);
  void SetWaitHook(WaitHook hook);
  // The state whose Cancel ends this transport's transfers; it outlives the transport. Without one, a
  // transfer runs until it ends by itself.
  void SetCancelState(const CancelState* cancel) { cancel_ = cancel; }

  // Posts body with the SOAPAction and Content-Type headers and appends the answer's body to response.
  // Any failure closes the connection and leaves response as it was. A request the server may have
  // received is never sent again unasked: only a redirection or a confirmed prompt repeats it.
  // With a record, what went over the wire is written to it (masked), whether the exchange succeeds or
  // fails; without one, nothing of it is kept. The request's body is the caller's to put in the record:
  // it knows where the passwords stand.
  Answer Post(const Endpoint& endpoint, const std::string& soap_action, std::string_view body,
              std::string& response, ExchangeRecord* record = nullptr);

  void Close();
  bool IsOpen() const noexcept;

 private:
  struct Handle;
  struct Share;
  class CallGuard;
  void Open(const std::string& url, const std::string& action);

  // The phases of one Post. Prepare opens the connection when needed and sets what differs from the
  // call before; Send runs one transfer and returns the final status; Authenticate offers a 401 or 407
  // to the prompt (or to credentials held for the server that asked) and says whether to send again;
  // JudgeStatus refuses an error status or content type; AnswerOf reads what the caller is told.
  Handle& Prepare(const Endpoint& endpoint, const std::string& soap_action, std::string_view body,
                  std::string& response);
  long Send(Handle& handle, const Endpoint& endpoint, const std::string& soap_action);
  // After an answer that set cookies: drops the oldest beyond the bounds.
  void BoundCookies(Handle& handle, const Endpoint& endpoint, const std::string& soap_action);
  bool Authenticate(Handle& handle, long status, const Endpoint& endpoint, const std::string& soap_action);
  static void JudgeStatus(const Handle& handle, long status, const Endpoint& endpoint);
  static Answer AnswerOf(const Handle& handle, long status);

  TransportSettings settings_;
  CredentialPrompt prompt_;
  WaitHook wait_hook_;
  const CancelState* cancel_ = nullptr;
  bool busy_ = false;
  // Declared before handle_: the handle leaves the share before the share goes.
  std::unique_ptr<Share> share_;
  std::unique_ptr<Handle> handle_;
};

using Deadline = std::chrono::steady_clock::time_point;

// GETs a document over a connection of its own, closed again before returning; any Content-Type is
// accepted and status 500 counts as success. Failures name the URL with surrounding blanks removed.
// With a deadline, the transfer also ends there, and one that would start after it fails at once with
// the library's time-out text: fetches that belong together share one bound.
// With a record, the fetch is written to it as Post writes an exchange; with a cancel state, its Cancel
// ends the fetch as it ends a Post.
std::string FetchDocument(const std::string& url, const TransportSettings& settings,
                          const WaitHook& wait_hook = {}, std::optional<Deadline> deadline = std::nullopt,
                          ExchangeRecord* record = nullptr, const CancelState* cancel = nullptr);

}  // namespace trovik::soap
