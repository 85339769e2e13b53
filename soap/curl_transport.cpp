#include "curl_transport.h"

#include "libcurl.h"
#include "multipart.h"
#include "text.h"
#include "trace_text.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace trovik::soap {

namespace {

// A body up to this size goes out with the request in one send; a longer one is streamed in blocks of it.
constexpr std::size_t kSinglePostLimit = 32768;
constexpr char kEmptyBlockMessage[] = "Ungültige HTTP-Anforderung: Länge ist 0";
constexpr char kBusyMessage[] = "Ein Aufruf der Komponente läuft bereits";
constexpr char kDowngradeText[] = "Weiterleitung von https auf http abgelehnt";
constexpr auto kWaitHookInterval = std::chrono::milliseconds(50);
// Cookie names of one call's answers kept to age new cookies by; libcurl stores at most 50 an answer.
constexpr std::size_t kNamesKept = 1000;

struct CurlEasyCleanup {
  void operator()(CURL* handle) const noexcept { libcurl::curl_easy_cleanup(handle); }
};
struct CurlMultiCleanup {
  void operator()(CURLM* handle) const noexcept { libcurl::curl_multi_cleanup(handle); }
};
struct CurlShareCleanup {
  void operator()(CURLSH* handle) const noexcept { libcurl::curl_share_cleanup(handle); }
};
struct CurlSlistFree {
  void operator()(curl_slist* list) const noexcept { libcurl::curl_slist_free_all(list); }
};
struct CurlUrlCleanup {
  void operator()(CURLU* url) const noexcept { libcurl::curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const noexcept { libcurl::curl_free(text); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;
using CurlShare = std::unique_ptr<CURLSH, CurlShareCleanup>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlCleanup>;
using CurlText = std::unique_ptr<char, CurlFree>;

// libcurl wants its global set-up once per process, before the first handle.
CURLcode GlobalInit() {
  static const struct Global {
    CURLcode code = libcurl::curl_global_init(CURL_GLOBAL_DEFAULT);
    ~Global() {
      if (code == CURLE_OK) libcurl::curl_global_cleanup();
    }
  } global;
  return global.code;
}

std::string_view TrimLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

bool IsFoldedLine(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

std::string QuotedOrEmptyMark(const std::string& action) { return action.empty() ? "\"\"" : action; }

// A transport failure in the shape of the library's failures: the cause, the URL and the action.
[[noreturn]] void ThrowTransportFailure(std::string_view cause, const std::string& url,
                                        const std::string& action) {
  std::string message(TrimLineEnd(cause));
  message += " - URL:";
  message += url;
  message += " - SOAPAction:";
  message += QuotedOrEmptyMark(action);
  throw ESOAPHTTPException(std::move(message), 0);
}

// The one place where a libcurl failure becomes the exchange's failure, worded with libcurl's own text.
[[noreturn]] void ThrowLibraryFailure(CURLcode code, const char* error_buffer, const std::string& url,
                                      const std::string& action) {
  ThrowTransportFailure(
      (error_buffer != nullptr && *error_buffer != '\0') ? error_buffer : libcurl::curl_easy_strerror(code),
      url, action);
}

void AppendLine(CurlSlist& list, const std::string& line) {
  curl_slist* longer = libcurl::curl_slist_append(list.get(), line.c_str());
  if (longer == nullptr) throw std::bad_alloc();
  (void)list.release();
  list.reset(longer);
}

bool IsRedirection(long status) { return status >= 300 && status < 400; }

bool IsReadAsSuccess(long status) { return status < 300 || status == 500; }

// What one transfer reads back, the body it streams when the body is too long for one send, and what the
// callbacks learnt about why it failed. libcurl holds its address, so it never moves while in use.
struct Transfer {
  // Starts a call: the answer goes to the end of response, the body to post is upload.
  void Begin(std::string& response, std::string_view upload_body, std::size_t limit) {
    body = &response;
    kept = response.size();
    upload = upload_body;
    max_body = limit;
    set_cookie_names.clear();
  }

  // Forgets a previous attempt so that a repeated request starts clean.
  void Restart() {
    body->resize(kept);
    status = 0;
    reason.clear();
    content_type.clear();
    seen_content_type = false;
    content_type_folded = false;
    reading_content_type = false;
    upload_offset = 0;
    empty_block = false;
    too_large = false;
    requests = 0;
    answered = false;
    reconnected_unanswered = false;
    sent_before = 0;
    resend_refused = false;
    error[0] = '\0';
    request_head.clear();
    response_head.clear();
    data_in = 0;
    reused = false;
    tried_address.clear();
  }

  CURL* easy = nullptr;
  // Read by the progress callback: a Cancel ends the transfer at libcurl's next progress report.
  const CancelState* cancel = nullptr;
  std::string* body = nullptr;
  std::size_t kept = 0;
  std::size_t max_body = 0;
  // Of the answer being read: every status line opens a new one (interim, redirected, proxy).
  long status = 0;
  std::string reason;
  std::string content_type;
  bool seen_content_type = false;
  // The Content-Type went on over more than one line, and whether the last header line was part of it.
  bool content_type_folded = false;
  bool reading_content_type = false;
  std::string_view upload;
  std::size_t upload_offset = 0;
  bool empty_block = false;
  bool too_large = false;
  // Requests started in this transfer, whether the last one has been answered, and how many request bytes
  // had gone out when it started.
  int requests = 0;
  bool answered = false;
  // A new connection was opened while the last request stood unanswered: what the proxy says while it
  // sets up a tunnel on it is no answer to that request.
  bool reconnected_unanswered = false;
  long sent_before = 0;
  bool resend_refused = false;
  // The names of the cookies the answers of this call set, in order, across repeated requests.
  std::vector<std::string> set_cookie_names;
  char error[CURL_ERROR_SIZE] = {};

  // Where the exchange is recorded, or null; what libcurl's debug callback saw of the last request and
  // answer while it is. The TLS details belong to the connection and stay while it is reused.
  ExchangeRecord* record = nullptr;
  std::string request_head;
  std::string response_head;
  std::size_t data_in = 0;
  bool reused = false;
  bool reading_server_certificate = false;
  std::string tried_address;
  TlsDetails tls;
};

std::optional<unsigned long long> DecimalOf(std::string_view text) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

size_t OnHeader(char* buffer, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    const std::string_view line = TrimLineEnd(std::string_view(buffer, length));
    if (IsFoldedLine(line)) {
      // libcurl hands a continuation line on by itself; what it continues is taken with it.
      if (transfer.reading_content_type) {
        const std::string_view more = Trim(line);
        if (!transfer.content_type.empty() && !more.empty()) transfer.content_type += ' ';
        transfer.content_type += more;
        transfer.content_type_folded = true;
      }
      return length;
    }
    transfer.reading_content_type = false;
    if (line.size() >= 5 && std::memcmp(line.data(), "HTTP/", 5) == 0) {
      if (!transfer.reconnected_unanswered) transfer.answered = true;
      transfer.status = 0;
      transfer.reason.clear();
      transfer.content_type.clear();
      transfer.seen_content_type = false;
      transfer.content_type_folded = false;
      const std::size_t code_start = line.find(' ');
      if (code_start == std::string_view::npos) return length;
      const std::size_t reason_start = line.find(' ', code_start + 1);
      const std::string_view code =
          line.substr(code_start + 1, reason_start == std::string_view::npos ? std::string_view::npos
                                                                             : reason_start - code_start - 1);
      transfer.status = static_cast<long>(DecimalOf(code).value_or(0) % 1000);
      if (reason_start != std::string_view::npos) transfer.reason = Trim(line.substr(reason_start + 1));
      return length;
    }
    // Every header line of every answer comes here: its name is judged by length before it is compared.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    // Only names that begin like one of those read here are compared in full.
    if (name.empty() || (AsciiLower(name.front()) != 'c' && AsciiLower(name.front()) != 's')) return length;
    if (name.size() == 12 && EqualsIgnoringCase(name, "Content-Type")) {
      if (!transfer.seen_content_type) {
        transfer.content_type = Trim(value);
        transfer.seen_content_type = true;
        transfer.reading_content_type = true;
      }
    } else if (name.size() == 10 && EqualsIgnoringCase(name, "Set-Cookie")) {
      if (transfer.set_cookie_names.size() < kNamesKept) {
        transfer.set_cookie_names.emplace_back(Trim(value.substr(0, value.find('='))));
      }
    } else if (name.size() == 14 && EqualsIgnoringCase(name, "Content-Length") &&
               !IsRedirection(transfer.status)) {
      // A followed redirection's body is skipped by libcurl; every other announced body is judged now.
      const auto announced = DecimalOf(Trim(value));
      if (announced && *announced > transfer.max_body) {
        transfer.too_large = true;
        return 0;
      }
      if (announced && IsReadAsSuccess(transfer.status)) {
        transfer.body->reserve(transfer.kept + static_cast<std::size_t>(*announced));
      }
    }
  } catch (...) {
    return 0;
  }
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (length > transfer.max_body || transfer.body->size() - transfer.kept > transfer.max_body - length) {
    transfer.too_large = true;
    return 0;
  }
  try {
    transfer.body->append(data, length);
  } catch (...) {
    return 0;
  }
  return length;
}

size_t OnUploadBlock(char* buffer, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t remaining = transfer.upload.size() - transfer.upload_offset;
  const std::size_t block = std::min({size * count, kSinglePostLimit, remaining});
  if (block == 0) {
    // libcurl still expects bytes of the announced length.
    transfer.empty_block = true;
    return CURL_READFUNC_ABORT;
  }
  std::memcpy(buffer, transfer.upload.data() + transfer.upload_offset, block);
  transfer.upload_offset += block;
  return block;
}

// A request sent again (redirection, authentication) rereads the body.
int OnUploadSeek(void* user, curl_off_t offset, int origin) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > transfer.upload.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  transfer.upload_offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Called before every request of a transfer goes out. libcurl sends a request again on its own when a
// kept connection gave no answer to it; the server may have read that request whole (a POST delivered
// twice), so a request that follows an unanswered one is refused once any of its bytes were written.
// Redirections and credential rounds always follow an answer; a connection found closed before anything
// was written is still replaced.
int OnPrerequest(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  long sent = 0;
  if (libcurl::curl_easy_getinfo(transfer.easy, CURLINFO_REQUEST_SIZE, &sent) != CURLE_OK) sent = -1;
  if (transfer.requests > 0 && !transfer.answered && sent != transfer.sent_before) {
    transfer.resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++transfer.requests;
  transfer.answered = false;
  transfer.reconnected_unanswered = false;
  transfer.sent_before = sent;
  return CURL_PREREQFUNC_OK;
}

// Called for every new socket, before anything is sent on it.
int OnNewSocket(void* user, curl_socket_t, curlsocktype) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.requests > 0 && !transfer.answered) transfer.reconnected_unanswered = true;
  return CURL_SOCKOPT_OK;
}

// libcurl reports progress many times a second while a transfer runs, in every phase; a non-zero return
// aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& transfer = *static_cast<const Transfer*>(user);
  return transfer.cancel != nullptr && transfer.cancel->Cancelled() ? 1 : 0;
}

bool WasCancelled(const Transfer& transfer, CURLcode code) {
  return code == CURLE_ABORTED_BY_CALLBACK && transfer.cancel != nullptr && transfer.cancel->Cancelled();
}

// The lines of libcurl's informational text that say what the connection is: reused or new, the TLS
// version and cipher agreed on, and the server certificate's subject, issuer and expiry.
void NoteText(Transfer& transfer, std::string_view text) {
  const std::string_view line = TrimLineEnd(text);
  const auto after = [&line](std::string_view prefix) {
    return std::string(Trim(line.substr(prefix.size())));
  };
  if (const std::string_view trying = Trim(line); trying.starts_with("Trying ")) {
    // "Trying 127.0.0.1:8088...": the address a connection that fails never reports.
    std::string_view address = trying.substr(std::strlen("Trying "));
    while (address.ends_with('.')) address.remove_suffix(1);
    transfer.tried_address = address;
  } else if (line.starts_with("Re-using existing connection")) {
    transfer.reused = true;
  } else if (line.starts_with("Connected to ")) {
    transfer.tls = TlsDetails{};
  } else if (line.starts_with("SSL connection using ")) {
    const std::string_view rest = line.substr(std::strlen("SSL connection using "));
    const std::size_t slash = rest.find(" / ");
    transfer.tls.version = Trim(rest.substr(0, slash));
    if (slash != std::string_view::npos) {
      const std::string_view cipher = rest.substr(slash + 3);
      transfer.tls.cipher = Trim(cipher.substr(0, cipher.find(" / ")));
    }
  } else if (line == "Server certificate:") {
    transfer.reading_server_certificate = true;
  } else if (transfer.reading_server_certificate) {
    if (line.starts_with(" subject: ")) {
      transfer.tls.subject = after(" subject: ");
    } else if (line.starts_with(" issuer: ")) {
      transfer.tls.issuer = after(" issuer: ");
    } else if (line.starts_with(" expire date: ")) {
      transfer.tls.expiry = after(" expire date: ");
    } else if (!line.starts_with(" ")) {
      transfer.reading_server_certificate = false;
    }
  }
}

// Set, with CURLOPT_VERBOSE, only while an exchange is recorded.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view text(data, size);
  try {
    switch (type) {
      case CURLINFO_TEXT:
        NoteText(transfer, text);
        break;
      case CURLINFO_HEADER_OUT:
        transfer.request_head.assign(text);
        break;
      case CURLINFO_HEADER_IN:
        // Every answer starts again: an interim one, a redirection, a proxy's.
        if (text.starts_with("HTTP/")) {
          transfer.response_head.clear();
          transfer.data_in = 0;
        }
        transfer.response_head.append(text);
        break;
      case CURLINFO_DATA_IN:
        transfer.data_in += size;
        break;
      default:
        break;
    }
  } catch (...) {
    // A record short of memory misses a line; the transfer goes on.
  }
  return 0;
}

// Sets options on one handle; a refused option fails like any library operation.
class Options {
 public:
  Options(CURL* handle, const std::string& url, const std::string& action)
      : handle_(handle), url_(url), action_(action) {}

  template <typename T>
  Options& Set(CURLoption option, T value) {
    if (const CURLcode code = libcurl::curl_easy_setopt(handle_, option, value); code != CURLE_OK) {
      ThrowLibraryFailure(code, nullptr, url_, action_);
    }
    return *this;
  }
  // An option that a libcurl older than the one built against may not know, and can do without.
  template <typename T>
  Options& SetIfKnown(CURLoption option, T value) {
    if (const CURLcode code = libcurl::curl_easy_setopt(handle_, option, value);
        code != CURLE_OK && code != CURLE_UNKNOWN_OPTION) {
      ThrowLibraryFailure(code, nullptr, url_, action_);
    }
    return *this;
  }

 private:
  CURL* handle_;
  const std::string& url_;
  const std::string& action_;
};

CurlEasy OpenEasy(const std::string& url, const std::string& action) {
  if (const CURLcode code = GlobalInit(); code != CURLE_OK) ThrowLibraryFailure(code, nullptr, url, action);
  CurlEasy handle(libcurl::curl_easy_init());
  if (!handle) ThrowLibraryFailure(CURLE_FAILED_INIT, nullptr, url, action);
  return handle;
}

// A multi handle holds the connections of the transfers it runs (curl_easy_perform keeps one of its own),
// so it lives as long as the connection is to be kept.
CurlMulti OpenMulti(const std::string& url, const std::string& action) {
  if (const CURLcode code = GlobalInit(); code != CURLE_OK) ThrowLibraryFailure(code, nullptr, url, action);
  CurlMulti multi(libcurl::curl_multi_init());
  if (!multi) ThrowLibraryFailure(CURLE_FAILED_INIT, nullptr, url, action);
  return multi;
}

// The request URL from the split parts, so that a user name or password written into the URL is not sent.
// Written into url, whose storage a record keeps from one exchange to the next.
void AssignRequestUrl(const Endpoint& endpoint, std::string& url) {
  url.assign(endpoint.scheme).append("://").append(endpoint.host).append(":");
  url.append(std::to_string(endpoint.port)).append(endpoint.path_and_query);
}

std::string RequestUrl(const Endpoint& endpoint) {
  std::string url;
  AssignRequestUrl(endpoint, url);
  return url;
}

// Scheme, host and port: what credentials are given for.
std::string OriginOf(const Endpoint& endpoint) {
  return endpoint.scheme + "://" + endpoint.host + ":" + std::to_string(endpoint.port);
}

// An https request is never redirected to cleartext.
const char* RedirectProtocols(const std::string& scheme) {
  return scheme == "https" ? "https" : "http,https";
}

// What every request shares: agent, bounds, redirections, certificate checks and the callbacks.
void ConfigureHandle(Options& options, const TransportSettings& settings, Transfer& transfer) {
  options.Set(CURLOPT_PROTOCOLS_STR, "http,https")
      .Set(CURLOPT_FOLLOWLOCATION, 1L)
      .Set(CURLOPT_MAXREDIRS, settings.max_redirects)
      .Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
      .Set(CURLOPT_USERAGENT, settings.agent.c_str())
      .Set(CURLOPT_NOSIGNAL, 1L)
      .Set(CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_seconds)
      .Set(CURLOPT_TIMEOUT, std::max(settings.transfer_timeout_seconds, 0L))
      .Set(CURLOPT_SSL_VERIFYPEER, 1L)
      .Set(CURLOPT_SSL_VERIFYHOST, 2L)
      .Set(CURLOPT_ERRORBUFFER, transfer.error)
      .Set(CURLOPT_HEADERFUNCTION, &OnHeader)
      .Set(CURLOPT_HEADERDATA, &transfer)
      .Set(CURLOPT_WRITEFUNCTION, &OnBody)
      .Set(CURLOPT_WRITEDATA, &transfer)
      .Set(CURLOPT_DEBUGFUNCTION, &OnDebug)
      .Set(CURLOPT_DEBUGDATA, &transfer)
      .Set(CURLOPT_XFERINFOFUNCTION, &OnProgress)
      .Set(CURLOPT_XFERINFODATA, &transfer)
      .Set(CURLOPT_NOPROGRESS, 0L)
      // A cancelled name lookup is left to finish on its own thread rather than waited for.
      .SetIfKnown(CURLOPT_QUICK_EXIT, 1L);
  if (settings.stall_timeout_seconds > 0) {
    options.Set(CURLOPT_LOW_SPEED_LIMIT, 1L).Set(CURLOPT_LOW_SPEED_TIME, settings.stall_timeout_seconds);
  }
  if (!settings.ca_file.empty()) options.Set(CURLOPT_CAINFO, settings.ca_file.c_str());
  if (!settings.proxy.empty()) options.Set(CURLOPT_PROXY, settings.proxy.c_str());
  if (!settings.cert_file.empty()) {
    options.Set(CURLOPT_SSLCERT, settings.cert_file.c_str()).Set(CURLOPT_SSLCERTTYPE, "PEM");
    if (!settings.key_file.empty()) options.Set(CURLOPT_SSLKEY, settings.key_file.c_str());
    if (!settings.key_passphrase.empty()) options.Set(CURLOPT_KEYPASSWD, settings.key_passphrase.c_str());
  }
}

// Runs one transfer on the multi handle, waking at least every 50 ms for the wait hook and to look for a
// Cancel, which ends the transfer there (removing the handle mid-transfer closes its connection) even in a
// phase that libcurl reports no progress in. Without a hook or a cancel state, libcurl's own loop does the
// same work for a little less. A transfer cancelled before it starts sends nothing.
CURLcode Perform(CURLM* multi, CURL* easy, const WaitHook& wait_hook, const CancelState* cancel) {
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->Cancelled(); };
  if (cancelled()) return CURLE_ABORTED_BY_CALLBACK;
  if (!wait_hook && cancel == nullptr) return libcurl::curl_easy_perform(easy);
  if (const CURLMcode added = libcurl::curl_multi_add_handle(multi, easy); added != CURLM_OK) {
    return added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  }
  struct Removal {
    CURLM* multi;
    CURL* easy;
    ~Removal() { libcurl::curl_multi_remove_handle(multi, easy); }
  } removal{multi, easy};

  auto last_wait_call = std::chrono::steady_clock::now();
  for (;;) {
    int running = 0;
    if (const CURLMcode performed = libcurl::curl_multi_perform(multi, &running); performed != CURLM_OK) {
      return performed == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    }
    int queued = 0;
    while (const CURLMsg* message = libcurl::curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
    }
    if (running == 0) return CURLE_FAILED_INIT;
    if (const CURLMcode polled =
            libcurl::curl_multi_poll(multi, nullptr, 0, static_cast<int>(kWaitHookInterval.count()), nullptr);
        polled != CURLM_OK) {
      return polled == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    }
    const auto now = std::chrono::steady_clock::now();
    if (wait_hook && now - last_wait_call >= kWaitHookInterval) {
      last_wait_call = now;
      wait_hook();
    }
    if (cancelled()) return CURLE_ABORTED_BY_CALLBACK;
  }
}

long InfoLong(CURL* handle, CURLINFO info) {
  long value = 0;
  if (libcurl::curl_easy_getinfo(handle, info, &value) != CURLE_OK) return 0;
  return value;
}

std::int64_t InfoMicroseconds(CURL* handle, CURLINFO info) {
  curl_off_t value = 0;
  if (libcurl::curl_easy_getinfo(handle, info, &value) != CURLE_OK) return -1;
  return static_cast<std::int64_t>(value);
}

// The first line of a header block, without its line end.
std::string_view FirstLine(std::string_view block) {
  std::string_view line = block.substr(0, block.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// A text libcurl reports, "" where it has none.
const char* InfoChars(CURL* handle, CURLINFO info) {
  char* text = nullptr;
  if (libcurl::curl_easy_getinfo(handle, info, &text) != CURLE_OK || text == nullptr) return "";
  return text;
}

// libcurl reports its debug text (the request and answer headers, the connection and TLS lines) only
// while verbose; a recorded transfer turns it on, one that is not turns it off again.
void RecordTransfer(Options& options, Transfer& transfer, ExchangeRecord* record) {
  if ((record != nullptr) != (transfer.record != nullptr)) options.Set(CURLOPT_VERBOSE, record ? 1L : 0L);
  transfer.record = record;
}

// What the transfer just run says about the exchange: its last request and answer, the connection, the
// phase times. The answer's body is the part of the response after what the caller kept.
void FillRecord(const Transfer& transfer, CURL* easy) {
  ExchangeRecord& record = *transfer.record;
  // Assigned, not replaced: a record's texts keep their storage from one exchange to the next.
  if (const char* url = InfoChars(easy, CURLINFO_EFFECTIVE_URL); *url != '\0') record.url.assign(url);
  if (const char* method = InfoChars(easy, CURLINFO_EFFECTIVE_METHOD); *method != '\0')
    record.method.assign(method);
  record.remote_address.assign(InfoChars(easy, CURLINFO_PRIMARY_IP));
  record.remote_port = static_cast<int>(InfoLong(easy, CURLINFO_PRIMARY_PORT));
  if (record.remote_address.empty() && !transfer.tried_address.empty()) {
    // "[::1]:80" or "127.0.0.1:80": the port after the last colon.
    const std::string_view tried = transfer.tried_address;
    const std::size_t colon = tried.rfind(':');
    std::string_view host = tried.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    record.remote_address = host;
    if (colon != std::string_view::npos) {
      record.remote_port = static_cast<int>(DecimalOf(tried.substr(colon + 1)).value_or(0));
    }
  }
  record.local_port = static_cast<int>(InfoLong(easy, CURLINFO_LOCAL_PORT));
  record.connection_reused = transfer.reused;
  // The heads are kept as blocks, masked; their fields are split from them when they are looked at.
  MaskHeaderBlock(transfer.request_head, record.request_head);
  record.request_line.assign(FirstLine(transfer.request_head));
  record.request_header_bytes = transfer.request_head.size();
  MaskHeaderBlock(transfer.response_head, record.response_head);
  record.status_line.assign(FirstLine(transfer.response_head));
  record.response_header_bytes = transfer.response_head.size();
  record.status = static_cast<int>(InfoLong(easy, CURLINFO_RESPONSE_CODE));
  const std::string_view body = std::string_view(*transfer.body).substr(transfer.kept);
  record.response_body_bytes = body.size();
  record.response_body_wire_bytes = transfer.data_in;
  MaskAt(body, PasswordContentRanges(body), record.response_body);
  PhaseTimes& times = record.times;
  times.name_lookup_us = InfoMicroseconds(easy, CURLINFO_NAMELOOKUP_TIME_T);
  times.connect_us = InfoMicroseconds(easy, CURLINFO_CONNECT_TIME_T);
  times.tls_us = InfoMicroseconds(easy, CURLINFO_APPCONNECT_TIME_T);
  times.pretransfer_us = InfoMicroseconds(easy, CURLINFO_PRETRANSFER_TIME_T);
  times.first_byte_us = InfoMicroseconds(easy, CURLINFO_STARTTRANSFER_TIME_T);
  times.total_us = InfoMicroseconds(easy, CURLINFO_TOTAL_TIME_T);
  times.redirect_us = InfoMicroseconds(easy, CURLINFO_REDIRECT_TIME_T);
  // libcurl says 0 for a phase that did not happen: no TLS over http, no answer's first byte.
  if (times.tls_us == 0) times.tls_us = -1;
  if (times.first_byte_us == 0) times.first_byte_us = -1;
  if (times.pretransfer_us == 0) times.pretransfer_us = -1;
  if (times.connect_us == 0 && !transfer.reused) times.connect_us = -1;
  record.tls = transfer.tls;
}

// An https request that a redirection sent towards an http URL; libcurl has refused to follow it.
bool WasLedToCleartext(CURL* handle, CURLcode code, const std::string& scheme) {
  if (code != CURLE_UNSUPPORTED_PROTOCOL || scheme != "https") return false;
  char* effective = nullptr;
  if (libcurl::curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK ||
      effective == nullptr) {
    return false;
  }
  return StartsWithIgnoringCase(effective, "http:");
}

[[noreturn]] void ThrowStatus(const Transfer& transfer, long status, const std::string& url) {
  // A long reason is quoted as a parse failure quotes the start of its line.
  throw ESOAPHTTPException(QuotedStart(transfer.reason) + " (" + std::to_string(status) + ") - '" + url + "'",
                           static_cast<int>(status));
}

[[noreturn]] void ThrowContentType(const std::string& content_type) {
  throw ESOAPHTTPException("Empfang von Inhalt mit ungültigen Einstellungen für Inhaltstyp: " + content_type +
                               " - SOAP erwartet \"text/xml\"",
                           0);
}

// Turns a failed transfer into the failure that names its cause; returns only for a proxy that refused the
// tunnel with 407, which the caller judges like an answer of that status.
void ThrowUnlessRefusedTunnel(const Transfer& transfer, CURLcode code, const std::string& scheme,
                              const std::string& url, const std::string& action) {
  if (transfer.empty_block) throw ESOAPHTTPException(kEmptyBlockMessage, 0);
  if (transfer.too_large) ThrowTransportFailure(AnswerTooLargeText(transfer.max_body), url, action);
  if (transfer.resend_refused) {
    // What libcurl had found before it tried to send the request again.
    ThrowTransportFailure(libcurl::curl_easy_strerror(CURLE_GOT_NOTHING), url, action);
  }
  if (WasLedToCleartext(transfer.easy, code, scheme)) ThrowTransportFailure(kDowngradeText, url, action);
  if (InfoLong(transfer.easy, CURLINFO_RESPONSE_CODE) == 0 &&
      InfoLong(transfer.easy, CURLINFO_HTTP_CONNECTCODE) == 407) {
    return;
  }
  ThrowLibraryFailure(code, transfer.error, url, action);
}

// The one method to offer at once on later requests: the strongest the challenge named, as libcurl would
// pick it, so that Basic goes out with the first request and no request is made only to be refused.
unsigned long MethodOf(long available) {
  for (const unsigned long method : {CURLAUTH_NEGOTIATE, CURLAUTH_DIGEST, CURLAUTH_NTLM, CURLAUTH_BASIC}) {
    if ((static_cast<unsigned long>(available) & method) != 0) return method;
  }
  return CURLAUTH_ANY;
}

}  // namespace

Endpoint SplitURL(const std::string& url) {
  const ESOAPHTTPException wrong_scheme(
      "Ungültige URL '" + url + "' - unterstützt nur Schemata 'http' und 'https'", 0);
  const bool http_prefix = StartsWithIgnoringCase(url, "http://") || StartsWithIgnoringCase(url, "https://");
  if (url.find('\0') != std::string::npos) throw wrong_scheme;
  if (const CURLcode code = GlobalInit(); code != CURLE_OK) {
    throw ESOAPHTTPException("Ungültige URL '" + url + "' - " + libcurl::curl_easy_strerror(code), 0);
  }
  CurlUrl parts(libcurl::curl_url());
  if (!parts) throw std::bad_alloc();
  if (const CURLUcode code =
          libcurl::curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    // An http URL that the library cannot take names the library's reason, not the scheme.
    if (http_prefix)
      throw ESOAPHTTPException("Ungültige URL '" + url + "' - " + libcurl::curl_url_strerror(code), 0);
    throw wrong_scheme;
  }
  auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (libcurl::curl_url_get(parts.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    const CurlText owner(text);
    return std::string(text);
  };
  Endpoint endpoint;
  endpoint.url = url;
  endpoint.scheme = part(CURLUPART_SCHEME, 0).value_or("");
  std::transform(endpoint.scheme.begin(), endpoint.scheme.end(), endpoint.scheme.begin(), AsciiLower);
  if (endpoint.scheme != "http" && endpoint.scheme != "https") throw wrong_scheme;
  endpoint.host = part(CURLUPART_HOST, 0).value_or("");
  if (endpoint.host.empty()) {
    throw ESOAPHTTPException("Ungültige URL '" + url + "' - " + libcurl::curl_url_strerror(CURLUE_NO_HOST),
                             0);
  }
  const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  const auto number = DecimalOf(port);
  if (!number || *number == 0 || *number > 65535) {
    throw ESOAPHTTPException(
        "Ungültige URL '" + url + "' - " + libcurl::curl_url_strerror(CURLUE_BAD_PORT_NUMBER), 0);
  }
  endpoint.port = static_cast<int>(*number);
  endpoint.path_and_query = part(CURLUPART_PATH, 0).value_or("/");
  if (const auto query = part(CURLUPART_QUERY, 0)) endpoint.path_and_query += "?" + *query;
  return endpoint;
}

std::vector<HeaderField> PostHeaders(const std::string& soap_action) {
  return {{"SOAPAction", "\"" + soap_action + "\""},
          {"Content-Type", "text/xml"},
          {"Connection", "Keep-Alive"},
          {"Accept", ""},
          {"Expect", ""}};
}

ESOAPHTTPException MissingConfigurationError() {
  return ESOAPHTTPException(
      "In der THTTPPRIO-Komponente wurde keine WSDL- oder URL-Eigenschaft gesetzt. "
      "Vor Aufruf des Web Service muss eine dieser Eigenschaften gesetzt sein",
      0);
}

std::string AnswerTooLargeText(std::size_t limit) {
  return "Antwort zu groß: mehr als " + std::to_string(limit) + " Bytes";
}

// Cookies outlive every connection: the handles of one transport share one jar.
struct CurlTransport::Share {
  CurlShare share;
  // When each cookie of the jar was first set, by its domain, path and name: libcurl keeps no age a
  // client can read. A cookie set again keeps its age.
  std::map<std::string, std::uint64_t> cookie_ages;
  std::uint64_t next_age = 0;
};

// The open connection with the options that do not change between calls already set, and what the calls
// so far have set: the target, the header list and the credentials the prompt gave, which are offered
// again at once while the connection stays open.
struct CurlTransport::Handle {
  CurlMulti multi;
  CurlEasy easy;
  Transfer transfer;
  // The parts of the URL last set.
  Endpoint target;
  CurlSlist headers;
  std::string headers_action;
  // The server credentials belong to the server that asked for them, named by its origin; they go out
  // only on requests that start there.
  std::optional<Credentials> server_credentials;
  std::string server_origin;
  std::optional<Credentials> proxy_credentials;
  // The origin of the URL the next request starts at, and whether that URL is not the target's (a
  // request sent straight to the server that a redirection led to, to answer its question).
  std::string request_origin;
  bool retargeted = false;
  bool server_credentials_set = false;
  unsigned long server_method = CURLAUTH_ANY;
  unsigned long proxy_method = CURLAUTH_ANY;
  bool credentials_changed = false;
};

CurlTransport::CurlTransport(TransportSettings settings) : settings_(std::move(settings)) {}

CurlTransport::~CurlTransport() = default;

void CurlTransport::SetCredentialPrompt(CredentialPrompt prompt) { prompt_ = std::move(prompt); }

void CurlTransport::SetWaitHook(WaitHook hook) { wait_hook_ = std::move(hook); }

void CurlTransport::Close() { handle_.reset(); }

bool CurlTransport::IsOpen() const noexcept { return handle_ != nullptr; }

void CurlTransport::Open(const std::string& url, const std::string& action) {
  if (!share_) {
    if (const CURLcode code = GlobalInit(); code != CURLE_OK) ThrowLibraryFailure(code, nullptr, url, action);
    auto share = std::make_unique<Share>();
    share->share.reset(libcurl::curl_share_init());
    if (!share->share) ThrowLibraryFailure(CURLE_OUT_OF_MEMORY, nullptr, url, action);
    if (libcurl::curl_share_setopt(share->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) !=
        CURLSHE_OK) {
      ThrowLibraryFailure(CURLE_FAILED_INIT, nullptr, url, action);
    }
    share_ = std::move(share);
  }
  auto handle = std::make_unique<Handle>();
  handle->multi = OpenMulti(url, action);
  handle->easy = OpenEasy(url, action);
  handle->transfer.easy = handle->easy.get();
  Options options(handle->easy.get(), url, action);
  ConfigureHandle(options, settings_, handle->transfer);
  options.Set(CURLOPT_POST, 1L)
      .Set(CURLOPT_PREREQFUNCTION, &OnPrerequest)
      .Set(CURLOPT_PREREQDATA, &handle->transfer)
      .Set(CURLOPT_SOCKOPTFUNCTION, &OnNewSocket)
      .Set(CURLOPT_SOCKOPTDATA, &handle->transfer)
      .Set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kSinglePostLimit))
      .Set(CURLOPT_READFUNCTION, &OnUploadBlock)
      .Set(CURLOPT_READDATA, &handle->transfer)
      .Set(CURLOPT_SEEKFUNCTION, &OnUploadSeek)
      .Set(CURLOPT_SEEKDATA, &handle->transfer)
      .Set(CURLOPT_SHARE, share_->share.get())
      .Set(CURLOPT_COOKIEFILE, "");
  handle_ = std::move(handle);
}

// A wait hook that lets the window handle a click could start a second call inside this one.
class CurlTransport::CallGuard {
 public:
  explicit CallGuard(bool& busy) : busy_(busy) {
    if (busy_) throw ESOAPHTTPException(kBusyMessage, 0);
    busy_ = true;
  }
  ~CallGuard() { busy_ = false; }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

 private:
  bool& busy_;
};

CurlTransport::Handle& CurlTransport::Prepare(const Endpoint& endpoint, const std::string& soap_action,
                                              std::string_view body, std::string& response) {
  // Credentials the prompt gave for one server go out unasked, so they never follow the call elsewhere.
  if (handle_ && !handle_->target.host.empty() &&
      (endpoint.host != handle_->target.host || endpoint.port != handle_->target.port ||
       endpoint.scheme != handle_->target.scheme)) {
    Close();
  }
  if (!handle_) Open(endpoint.url, soap_action);
  Handle& handle = *handle_;
  Options options(handle.easy.get(), endpoint.url, soap_action);

  // Only what differs from the call before is set again.
  Endpoint& target = handle.target;
  if (handle.retargeted || endpoint.port != target.port || endpoint.host != target.host ||
      endpoint.path_and_query != target.path_and_query || endpoint.scheme != target.scheme) {
    const std::string request_url = RequestUrl(endpoint);
    options.Set(CURLOPT_URL, request_url.c_str()).Set(CURLOPT_POST, 1L);
    handle.request_origin = OriginOf(endpoint);
    handle.retargeted = false;
    if (endpoint.scheme != target.scheme) {
      options.Set(CURLOPT_REDIR_PROTOCOLS_STR, RedirectProtocols(endpoint.scheme));
    }
    target = endpoint;
  }
  if (!handle.headers || soap_action != handle.headers_action) {
    if (soap_action.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      // A line break would end the header and let the rest of the action pass for further header lines.
      ThrowTransportFailure("Ungültiges Zeichen im Header SOAPAction", endpoint.url, soap_action);
    }
    CurlSlist headers;
    for (const HeaderField& header : PostHeaders(soap_action)) {
      AppendLine(headers, header.name + ":" + (header.value.empty() ? "" : " " + header.value));
    }
    options.Set(CURLOPT_HTTPHEADER, headers.get());
    handle.headers = std::move(headers);
    handle.headers_action = soap_action;
  }
  options.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // A short body goes out from memory with the request; a longer one through the block reader.
  if (body.size() <= kSinglePostLimit) {
    options.Set(CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  } else {
    options.Set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  }
  handle.transfer.Begin(response, body, settings_.max_answer_bytes);
  handle.transfer.cancel = cancel_;
  return handle;
}

long CurlTransport::Send(Handle& handle, const Endpoint& endpoint, const std::string& soap_action) {
  Options options(handle.easy.get(), endpoint.url, soap_action);
  const bool server_credentials_wanted =
      handle.server_credentials && handle.server_origin == handle.request_origin;
  if (server_credentials_wanted && (handle.credentials_changed || !handle.server_credentials_set)) {
    options.Set(CURLOPT_HTTPAUTH, handle.server_method)
        .Set(CURLOPT_USERNAME, handle.server_credentials->user.c_str())
        .Set(CURLOPT_PASSWORD, handle.server_credentials->password.c_str());
    handle.server_credentials_set = true;
  } else if (!server_credentials_wanted && handle.server_credentials_set) {
    options.Set(CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_BASIC))
        .Set(CURLOPT_USERNAME, static_cast<const char*>(nullptr))
        .Set(CURLOPT_PASSWORD, static_cast<const char*>(nullptr));
    handle.server_credentials_set = false;
  }
  if (handle.credentials_changed) {
    if (handle.proxy_credentials) {
      options.Set(CURLOPT_PROXYAUTH, handle.proxy_method)
          .Set(CURLOPT_PROXYUSERNAME, handle.proxy_credentials->user.c_str())
          .Set(CURLOPT_PROXYPASSWORD, handle.proxy_credentials->password.c_str());
    }
    handle.credentials_changed = false;
  }
  Transfer& transfer = handle.transfer;
  transfer.Restart();
  const CURLcode code = Perform(handle.multi.get(), handle.easy.get(), wait_hook_, cancel_);
  if (transfer.record != nullptr) FillRecord(transfer, handle.easy.get());
  if (WasCancelled(transfer, code)) throw ECallCancelled();
  if (!transfer.set_cookie_names.empty()) BoundCookies(handle, endpoint, soap_action);
  if (code != CURLE_OK) {
    // A proxy that refuses the tunnel for want of credentials is answered like a 407 of the server.
    ThrowUnlessRefusedTunnel(transfer, code, endpoint.scheme, endpoint.url, soap_action);
    return 407;
  }
  return InfoLong(handle.easy.get(), CURLINFO_RESPONSE_CODE);
}

void CurlTransport::BoundCookies(Handle& handle, const Endpoint& endpoint, const std::string& soap_action) {
  CURL* easy = handle.easy.get();
  curl_slist* listed = nullptr;
  if (libcurl::curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &listed) != CURLE_OK) return;
  const CurlSlist lines(listed);
  struct Cookie {
    const char* line;
    std::string host;
    std::string key;
    std::uint64_t age = 0;
    bool kept = true;
  };
  // Lines of the jar's own format: domain, subdomains, path, secure, expiry, name, value, by tabs.
  std::vector<Cookie> cookies;
  std::vector<std::size_t> fresh;
  for (const curl_slist* item = lines.get(); item != nullptr; item = item->next) {
    std::string_view line(item->data);
    std::string_view fields[6];
    std::size_t at = 0;
    for (std::string_view& field : fields) {
      const std::size_t tab = std::min(line.find('\t', at), line.size());
      field = line.substr(std::min(at, line.size()), tab - std::min(at, line.size()));
      at = tab + 1;
    }
    std::string_view domain = fields[0];
    if (domain.starts_with("#HttpOnly_")) domain.remove_prefix(std::strlen("#HttpOnly_"));
    Cookie cookie{item->data, std::string(domain.substr(domain.starts_with('.') ? 1 : 0)), {}};
    cookie.key.append(domain).append("\t").append(fields[2]).append("\t").append(fields[5]);
    const auto known = share_->cookie_ages.find(cookie.key);
    if (known == share_->cookie_ages.end()) {
      fresh.push_back(cookies.size());
    } else {
      cookie.age = known->second;
    }
    cookies.push_back(std::move(cookie));
  }
  // New cookies are aged in the order the answers set them.
  const std::vector<std::string>& order = handle.transfer.set_cookie_names;
  const auto rank = [&](std::size_t index) {
    const std::string_view key = cookies[index].key;
    const std::string_view name = key.substr(key.rfind('\t') + 1);
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), name) - order.begin());
  };
  std::stable_sort(fresh.begin(), fresh.end(),
                   [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
  for (const std::size_t index : fresh) cookies[index].age = share_->next_age++;

  // Oldest first: beyond the bound of its host, then beyond the bound of the jar.
  std::vector<Cookie*> by_age;
  for (Cookie& cookie : cookies) by_age.push_back(&cookie);
  std::sort(by_age.begin(), by_age.end(), [](const Cookie* a, const Cookie* b) { return a->age < b->age; });
  std::map<std::string_view, std::size_t> per_host;
  for (const Cookie* cookie : by_age) ++per_host[cookie->host];
  std::size_t total = cookies.size();
  bool dropped = false;
  for (Cookie* cookie : by_age) {
    std::size_t& of_host = per_host[cookie->host];
    if (of_host > settings_.max_cookies_per_host) {
      cookie->kept = false;
      --of_host;
      --total;
      dropped = true;
    }
  }
  for (Cookie* cookie : by_age) {
    if (total <= settings_.max_cookies) break;
    if (!cookie->kept) continue;
    cookie->kept = false;
    --total;
    dropped = true;
  }
  std::map<std::string, std::uint64_t> ages;
  for (const Cookie& cookie : cookies) {
    if (cookie.kept) ages.emplace(cookie.key, cookie.age);
  }
  share_->cookie_ages = std::move(ages);
  if (!dropped) return;
  // libcurl removes no single cookie: the jar is emptied and the kept ones set again, oldest first.
  Options options(easy, endpoint.url, soap_action);
  options.Set(CURLOPT_COOKIELIST, "ALL");
  for (const Cookie* cookie : by_age) {
    if (cookie->kept) options.Set(CURLOPT_COOKIELIST, cookie->line);
  }
}

bool CurlTransport::Authenticate(Handle& handle, long status, const Endpoint& endpoint,
                                 const std::string& soap_action) {
  if ((status != 401 && status != 407) || !prompt_) return false;
  CURL* easy = handle.easy.get();
  if (status == 407) {
    std::optional<Credentials> credentials = prompt_(AuthTarget::Proxy, endpoint.url);
    if (!credentials) throw ECallCancelled();
    handle.proxy_credentials = std::move(credentials);
    handle.proxy_method = MethodOf(InfoLong(easy, CURLINFO_PROXYAUTH_AVAIL));
    handle.credentials_changed = true;
    return true;
  }
  // The server that asked: the endpoint, or a server a redirection led to. libcurl gives credentials
  // only to the server a request starts at, so such a server is asked again straight.
  std::string asked_url = endpoint.url;
  std::string asked_origin = OriginOf(endpoint);
  char* effective = nullptr;
  if (libcurl::curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr) {
    try {
      const Endpoint reached = SplitURL(effective);
      if (OriginOf(reached) != handle.request_origin || handle.retargeted) {
        asked_url = effective;
        asked_origin = OriginOf(reached);
      }
    } catch (const Exception&) {
      // Judged as the endpoint's own question.
    }
  }
  // Credentials held for that server that this request could not carry are offered to it without asking.
  const bool carried = handle.server_credentials_set && handle.request_origin == asked_origin;
  if (!handle.server_credentials || handle.server_origin != asked_origin || carried) {
    std::optional<Credentials> credentials = prompt_(AuthTarget::Server, asked_url);
    if (!credentials) throw ECallCancelled();
    handle.server_credentials = std::move(credentials);
    handle.server_origin = asked_origin;
    handle.server_method = MethodOf(InfoLong(easy, CURLINFO_HTTPAUTH_AVAIL));
    handle.credentials_changed = true;
  }
  if (asked_origin != handle.request_origin) {
    // The same request goes once more, straight to the server that asked, the way the redirection sent
    // it there; the next call starts at the endpoint again.
    char* method = nullptr;
    const bool got =
        libcurl::curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_METHOD, &method) == CURLE_OK && method != nullptr;
    Options options(easy, endpoint.url, soap_action);
    options.Set(CURLOPT_URL, asked_url.c_str());
    if (got && std::string_view(method) == "GET") options.Set(CURLOPT_HTTPGET, 1L);
    handle.request_origin = asked_origin;
    handle.retargeted = true;
  }
  return true;
}

void CurlTransport::JudgeStatus(const Handle& handle, long status, const Endpoint& endpoint) {
  const Transfer& transfer = handle.transfer;
  if (!IsReadAsSuccess(status)) ThrowStatus(transfer, status, endpoint.url);
  // A fold, which HTTP/1.1 no longer allows, could hide a type refused here: a folded value is refused.
  if (transfer.content_type_folded || EqualsIgnoringCase(transfer.content_type, "text/plain") ||
      EqualsIgnoringCase(transfer.content_type, "text/html")) {
    ThrowContentType(transfer.content_type);
  }
}

Answer CurlTransport::AnswerOf(const Handle& handle, long status) {
  const Transfer& transfer = handle.transfer;
  Answer answer;
  answer.status = static_cast<int>(status);
  answer.content_type = transfer.content_type;
  answer.boundary = MultipartBoundary(transfer.content_type);
  if (!answer.boundary.empty()) answer.start = MultipartStart(transfer.content_type);
  return answer;
}

Answer CurlTransport::Post(const Endpoint& endpoint, const std::string& soap_action, std::string_view body,
                           std::string& response, ExchangeRecord* record) {
  const CallGuard guard(busy_);
  const std::size_t kept = response.size();
  if (record != nullptr) {
    record->method = "POST";
    AssignRequestUrl(endpoint, record->url);
    record->soap_action = soap_action;
  }
  try {
    Handle& handle = Prepare(endpoint, soap_action, body, response);
    Options options(handle.easy.get(), endpoint.url, soap_action);
    RecordTransfer(options, handle.transfer, record);
    for (;;) {
      const long status = Send(handle, endpoint, soap_action);
      if (Authenticate(handle, status, endpoint, soap_action)) continue;
      JudgeStatus(handle, status, endpoint);
      return AnswerOf(handle, status);
    }
  } catch (...) {
    response.resize(kept);
    Close();
    throw;
  }
}

std::string FetchDocument(const std::string& url, const TransportSettings& settings,
                          const WaitHook& wait_hook, std::optional<Deadline> deadline, ExchangeRecord* record,
                          const CancelState* cancel) {
  const std::string location(Trim(url));
  const std::string no_action;
  if (record != nullptr) {
    record->method = "GET";
    record->url = MaskUrlPasswords(location);
  }
  const Endpoint endpoint = SplitURL(location);
  if (record != nullptr) record->url = RequestUrl(endpoint);
  long timeout_ms = std::max(settings.transfer_timeout_seconds, 0L) * 1000;
  if (deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) ThrowLibraryFailure(CURLE_OPERATION_TIMEDOUT, nullptr, location, no_action);
    const long left_ms = static_cast<long>(std::min<std::chrono::milliseconds::rep>(left.count(), LONG_MAX));
    timeout_ms = timeout_ms == 0 ? left_ms : std::min(timeout_ms, left_ms);
  }
  const CurlMulti multi = OpenMulti(location, no_action);
  const CurlEasy easy = OpenEasy(location, no_action);
  std::string document;
  Transfer transfer;
  transfer.easy = easy.get();
  transfer.cancel = cancel;
  transfer.Begin(document, {}, settings.max_answer_bytes);
  transfer.Restart();
  const std::string request_url = RequestUrl(endpoint);
  CurlSlist headers;
  AppendLine(headers, "Accept: */*");
  Options options(easy.get(), location, no_action);
  ConfigureHandle(options, settings, transfer);
  options.Set(CURLOPT_URL, request_url.c_str())
      .Set(CURLOPT_REDIR_PROTOCOLS_STR, RedirectProtocols(endpoint.scheme))
      .Set(CURLOPT_HTTPHEADER, headers.get())
      .Set(CURLOPT_HTTPGET, 1L)
      .Set(CURLOPT_TIMEOUT_MS, timeout_ms);
  RecordTransfer(options, transfer, record);
  const CURLcode code = Perform(multi.get(), easy.get(), wait_hook, cancel);
  if (record != nullptr) FillRecord(transfer, easy.get());
  if (WasCancelled(transfer, code)) throw ECallCancelled();
  long status = 0;
  if (code != CURLE_OK) {
    ThrowUnlessRefusedTunnel(transfer, code, endpoint.scheme, location, no_action);
    status = 407;
  } else {
    status = InfoLong(easy.get(), CURLINFO_RESPONSE_CODE);
  }
  if (!IsReadAsSuccess(status)) ThrowStatus(transfer, status, location);
  return document;
}

bool PemKeyIsEncrypted(const std::string& file) {
  // A key file is a few kilobytes; the header is at its start, after any text before it.
  constexpr std::size_t kMaxKeyBytes = 1 << 20;
  std::ifstream in(file, std::ios::binary);
  std::string text(kMaxKeyBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
         text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

}  // namespace trovik::soap
