#include "curl_transport.h"

#include "ascii.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>

namespace trovik::soap {

namespace {

// A body up to this size goes out with the request in one send; a longer one is streamed in blocks of it.
constexpr std::size_t kSinglePostLimit = 32768;
constexpr char kCancelledMessage[] = "Operation abgebrochen";
constexpr char kEmptyBlockMessage[] = "Ungültige HTTP-Anforderung: Länge ist 0";

struct CurlEasyCleanup {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct CurlSlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct CurlUrlCleanup {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const noexcept { curl_free(text); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlCleanup>;
using CurlText = std::unique_ptr<char, CurlFree>;

// libcurl wants its global set-up once per process, before the first handle.
CURLcode GlobalInit() {
  static const struct Global {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    ~Global() {
      if (code == CURLE_OK) curl_global_cleanup();
    }
  } global;
  return global.code;
}

std::size_t FindIgnoreCase(std::string_view text, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (EqualsIgnoringCase(text.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string QuotedOrEmptyMark(const std::string& action) { return action.empty() ? "\"\"" : action; }

// The one place where a libcurl failure becomes the exchange's failure, worded with libcurl's own text.
[[noreturn]] void ThrowLibraryFailure(CURLcode code, const char* error_buffer, const std::string& url,
                                      const std::string& action) {
  std::string text =
      (error_buffer != nullptr && *error_buffer != '\0') ? error_buffer : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  throw ESOAPHTTPException(text + " - URL:" + url + " - SOAPAction:" + QuotedOrEmptyMark(action), 0);
}

CurlSlist HeaderList(std::initializer_list<std::string> lines) {
  CurlSlist list;
  for (const std::string& line : lines) {
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (longer == nullptr) throw std::bad_alloc();
    (void)list.release();
    list.reset(longer);
  }
  return list;
}

// What one request reads back, and the body it streams when the body is too long for one send.
struct Transfer {
  explicit Transfer(std::string& response) : body(response), kept(response.size()) {}

  // Forgets a previous attempt so that a repeated request starts clean.
  void Restart() {
    body.resize(kept);
    reason.clear();
    content_type.clear();
    seen_content_type = false;
    upload_offset = 0;
    empty_block = false;
    error[0] = '\0';
  }

  std::string& body;
  std::size_t kept;
  std::string reason;
  std::string content_type;
  bool seen_content_type = false;
  std::string_view upload;
  std::size_t upload_offset = 0;
  bool empty_block = false;
  char error[CURL_ERROR_SIZE] = {};
};

size_t OnHeader(char* buffer, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    std::string_view line(buffer, length);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // Each status line opens a new answer (interim, redirected, proxy); only the last one is judged.
      transfer.reason.clear();
      transfer.content_type.clear();
      transfer.seen_content_type = false;
      const std::size_t code_start = line.find(' ');
      const std::size_t reason_start =
          code_start == std::string_view::npos ? std::string_view::npos : line.find(' ', code_start + 1);
      if (reason_start != std::string_view::npos) transfer.reason = Trim(line.substr(reason_start + 1));
    } else if (StartsWithIgnoringCase(line, "Content-Type:") && !transfer.seen_content_type) {
      transfer.content_type = Trim(line.substr(std::strlen("Content-Type:")));
      transfer.seen_content_type = true;
    }
  } catch (...) {
    return 0;
  }
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  try {
    transfer.body.append(data, size * count);
  } catch (...) {
    return 0;
  }
  return size * count;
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

// A request sent again (redirection, authentication, a kept connection found dead) rereads the body.
int OnUploadSeek(void* user, curl_off_t offset, int origin) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > transfer.upload.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  transfer.upload_offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Sets options on one handle; a refused option fails like any library operation.
class Options {
 public:
  Options(CURL* handle, const std::string& url, const std::string& action)
      : handle_(handle), url_(url), action_(action) {}

  template <typename T>
  Options& Set(CURLoption option, T value) {
    if (const CURLcode code = curl_easy_setopt(handle_, option, value); code != CURLE_OK) {
      ThrowLibraryFailure(code, nullptr, url_, action_);
    }
    return *this;
  }

 private:
  CURL* handle_;
  const std::string& url_;
  const std::string& action_;
};

CurlEasy OpenHandle(const std::string& url, const std::string& action) {
  if (const CURLcode code = GlobalInit(); code != CURLE_OK) ThrowLibraryFailure(code, nullptr, url, action);
  CurlEasy handle(curl_easy_init());
  if (!handle) ThrowLibraryFailure(CURLE_FAILED_INIT, nullptr, url, action);
  return handle;
}

// The request URL from the split parts, so that a user name or password written into the URL is not sent.
std::string RequestUrl(const Endpoint& endpoint) {
  return endpoint.scheme + "://" + endpoint.host + ":" + std::to_string(endpoint.port) +
         endpoint.path_and_query;
}

// What every request shares: target, agent, bounds, redirections, certificate checks and the callbacks.
void ConfigureRequest(Options& options, const std::string& request_url, const TransportSettings& settings,
                      Transfer& transfer) {
  options.Set(CURLOPT_URL, request_url.c_str())
      .Set(CURLOPT_PROTOCOLS_STR, "http,https")
      .Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
      .Set(CURLOPT_FOLLOWLOCATION, 1L)
      .Set(CURLOPT_MAXREDIRS, settings.max_redirects)
      .Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
      .Set(CURLOPT_USERAGENT, settings.agent.c_str())
      .Set(CURLOPT_NOSIGNAL, 1L)
      .Set(CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_seconds)
      .Set(CURLOPT_SSL_VERIFYPEER, 1L)
      .Set(CURLOPT_SSL_VERIFYHOST, 2L)
      .Set(CURLOPT_ERRORBUFFER, transfer.error)
      .Set(CURLOPT_HEADERFUNCTION, &OnHeader)
      .Set(CURLOPT_HEADERDATA, &transfer)
      .Set(CURLOPT_WRITEFUNCTION, &OnBody)
      .Set(CURLOPT_WRITEDATA, &transfer);
  if (settings.stall_timeout_seconds > 0) {
    options.Set(CURLOPT_LOW_SPEED_LIMIT, 1L).Set(CURLOPT_LOW_SPEED_TIME, settings.stall_timeout_seconds);
  }
  if (!settings.ca_file.empty()) options.Set(CURLOPT_CAINFO, settings.ca_file.c_str());
}

long ResponseCode(CURL* handle, CURLINFO info) {
  long code = 0;
  if (curl_easy_getinfo(handle, info, &code) != CURLE_OK) return 0;
  return code;
}

[[noreturn]] void ThrowStatus(const Transfer& transfer, long status, const std::string& url) {
  throw ESOAPHTTPException(transfer.reason + " (" + std::to_string(status) + ") - '" + url + "'",
                           static_cast<int>(status));
}

bool IsReadAsSuccess(long status) { return status < 300 || status == 500; }

std::string BoundaryOf(std::string_view content_type) {
  if (!StartsWithIgnoringCase(content_type, "multipart/related")) return {};
  const std::size_t at = FindIgnoreCase(content_type, "boundary=");
  if (at == std::string_view::npos) return {};
  std::string_view value = content_type.substr(at + std::strlen("boundary="));
  value = Trim(value.substr(0, value.find(';')));
  // A quoted boundary is the text inside the quotes; the delimiter lines carry it without them.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

}  // namespace

Endpoint SplitURL(const std::string& url) {
  const ESOAPHTTPException invalid(
      "Ungültige URL '" + url + "' - unterstützt nur Schemata 'http' und 'https'", 0);
  CurlUrl parts(curl_url());
  if (!parts) throw std::bad_alloc();
  if (url.find('\0') != std::string::npos ||
      curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    throw invalid;
  }
  auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parts.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    const CurlText owner(text);
    return std::string(text);
  };
  Endpoint endpoint;
  endpoint.url = url;
  endpoint.scheme = part(CURLUPART_SCHEME, 0).value_or("");
  std::transform(endpoint.scheme.begin(), endpoint.scheme.end(), endpoint.scheme.begin(), AsciiLower);
  if (endpoint.scheme != "http" && endpoint.scheme != "https") throw invalid;
  endpoint.host = part(CURLUPART_HOST, 0).value_or("");
  const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  if (endpoint.host.empty() || port.empty()) throw invalid;
  endpoint.port = std::stoi(port);
  endpoint.path_and_query = part(CURLUPART_PATH, 0).value_or("/");
  if (const auto query = part(CURLUPART_QUERY, 0)) endpoint.path_and_query += "?" + *query;
  return endpoint;
}

ESOAPHTTPException MissingConfigurationError() {
  return ESOAPHTTPException(
      "In der THTTPPRIO-Komponente wurde keine WSDL- oder URL-Eigenschaft gesetzt. "
      "Vor Aufruf des Web Service muss eine dieser Eigenschaften gesetzt sein",
      0);
}

// The open connection: libcurl keeps the socket in the handle's cache, and the credentials the prompt gave
// are offered again while it stays open.
struct CurlTransport::Handle {
  CurlEasy easy;
  std::optional<Credentials> server_credentials;
  std::optional<Credentials> proxy_credentials;
};

CurlTransport::CurlTransport(TransportSettings settings) : settings_(std::move(settings)) {}

CurlTransport::~CurlTransport() = default;

void CurlTransport::SetCredentialPrompt(CredentialPrompt prompt) { prompt_ = std::move(prompt); }

void CurlTransport::Close() { handle_.reset(); }

bool CurlTransport::IsOpen() const noexcept { return handle_ != nullptr; }

Answer CurlTransport::Post(const Endpoint& endpoint, const std::string& soap_action, std::string_view body,
                           std::string& response) {
  Transfer transfer(response);
  try {
    if (soap_action.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      // A line break would end the header and let the rest of the action pass for further header lines.
      throw ESOAPHTTPException(
          "Ungültiges Zeichen im Header SOAPAction - URL:" + endpoint.url + " - SOAPAction:" + soap_action,
          0);
    }
    if (!handle_) handle_ = std::make_unique<Handle>(Handle{OpenHandle(endpoint.url, soap_action), {}, {}});
    CURL* easy = handle_->easy.get();

    const std::string request_url = RequestUrl(endpoint);
    const CurlSlist headers = HeaderList({"SOAPAction: \"" + soap_action + "\"", "Content-Type: text/xml",
                                          "Connection: Keep-Alive", "Accept:", "Expect:"});
    Options options(easy, endpoint.url, soap_action);
    ConfigureRequest(options, request_url, settings_, transfer);
    options.Set(CURLOPT_HTTPHEADER, headers.get()).Set(CURLOPT_POST, 1L);
    options.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (body.size() <= kSinglePostLimit) {
      options.Set(CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    } else {
      transfer.upload = body;
      options.Set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kSinglePostLimit))
          .Set(CURLOPT_READFUNCTION, &OnUploadBlock)
          .Set(CURLOPT_READDATA, &transfer)
          .Set(CURLOPT_SEEKFUNCTION, &OnUploadSeek)
          .Set(CURLOPT_SEEKDATA, &transfer);
    }

    for (;;) {
      if (handle_->server_credentials) {
        options.Set(CURLOPT_HTTPAUTH, CURLAUTH_ANY)
            .Set(CURLOPT_USERNAME, handle_->server_credentials->user.c_str())
            .Set(CURLOPT_PASSWORD, handle_->server_credentials->password.c_str());
      }
      if (handle_->proxy_credentials) {
        options.Set(CURLOPT_PROXYAUTH, CURLAUTH_ANY)
            .Set(CURLOPT_PROXYUSERNAME, handle_->proxy_credentials->user.c_str())
            .Set(CURLOPT_PROXYPASSWORD, handle_->proxy_credentials->password.c_str());
      }
      transfer.Restart();
      const CURLcode code = curl_easy_perform(easy);
      long status = ResponseCode(easy, CURLINFO_RESPONSE_CODE);
      if (code != CURLE_OK) {
        if (transfer.empty_block) throw ESOAPHTTPException(kEmptyBlockMessage, 0);
        // A proxy that refuses the tunnel for want of credentials is answered like a 407 of the server.
        if (status == 0 && ResponseCode(easy, CURLINFO_HTTP_CONNECTCODE) == 407) {
          status = 407;
        } else {
          ThrowLibraryFailure(code, transfer.error, endpoint.url, soap_action);
        }
      }
      if ((status == 401 || status == 407) && prompt_) {
        const AuthTarget target = status == 401 ? AuthTarget::Server : AuthTarget::Proxy;
        std::optional<Credentials> credentials = prompt_(target, endpoint.url);
        if (!credentials) throw Exception(kCancelledMessage);
        (target == AuthTarget::Server ? handle_->server_credentials : handle_->proxy_credentials) =
            std::move(credentials);
        continue;
      }
      if (!IsReadAsSuccess(status)) ThrowStatus(transfer, status, endpoint.url);
      if (EqualsIgnoringCase(transfer.content_type, "text/plain") ||
          EqualsIgnoringCase(transfer.content_type, "text/html")) {
        throw ESOAPHTTPException("Empfang von Inhalt mit ungültigen Einstellungen für Inhaltstyp: " +
                                     transfer.content_type + " - SOAP erwartet \"text/xml\"",
                                 0);
      }
      Answer answer;
      answer.status = static_cast<int>(status);
      answer.content_type = transfer.content_type;
      answer.boundary = BoundaryOf(transfer.content_type);
      // The kept handle must not point into this call's buffers; its connection cache survives the reset.
      curl_easy_reset(easy);
      return answer;
    }
  } catch (...) {
    response.resize(transfer.kept);
    Close();
    throw;
  }
}

std::string FetchDocument(const std::string& url, const TransportSettings& settings) {
  const std::string location(Trim(url));
  const std::string no_action;
  const Endpoint endpoint = SplitURL(location);
  const CurlEasy handle = OpenHandle(location, no_action);
  std::string document;
  Transfer transfer(document);
  const std::string request_url = RequestUrl(endpoint);
  const CurlSlist headers = HeaderList({"Accept: */*"});
  Options options(handle.get(), location, no_action);
  ConfigureRequest(options, request_url, settings, transfer);
  options.Set(CURLOPT_HTTPHEADER, headers.get()).Set(CURLOPT_HTTPGET, 1L);
  if (const CURLcode code = curl_easy_perform(handle.get()); code != CURLE_OK) {
    ThrowLibraryFailure(code, transfer.error, location, no_action);
  }
  const long status = ResponseCode(handle.get(), CURLINFO_RESPONSE_CODE);
  if (!IsReadAsSuccess(status)) ThrowStatus(transfer, status, location);
  return document;
}

}  // namespace trovik::soap
