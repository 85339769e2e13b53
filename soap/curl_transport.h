#pragma once

#include "soap/errors.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trovik::soap {

// Fixed properties of the HTTP node; the bounds keep a silent server from blocking the window for ever.
struct TransportSettings {
  std::string agent = "Borland SOAP 1.2";
  long connect_timeout_seconds = 30;
  // A transfer that moves no byte for this long fails.
  long stall_timeout_seconds = 60;
  long max_redirects = 10;
  // Certificates trusted for https; empty means the system's trust store.
  std::string ca_file;
};

struct Credentials {
  std::string user;
  std::string password;
};

enum class AuthTarget { Server, Proxy };

// Offered an answer of 401 (Server) or 407 (Proxy) for the URL; credentials send the same request again,
// nullopt cancels the call.
using CredentialPrompt = std::function<std::optional<Credentials>(AuthTarget target, const std::string& url)>;

struct Endpoint {
  // As configured; failure messages name it.
  std::string url;
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path_and_query;
};

// Splits an http or https URL (port 80 or 443 when none is named); anything else fails with the
// URL-scheme message.
Endpoint SplitURL(const std::string& url);

// The failure of a client that has neither an endpoint URL nor a WSDL location.
ESOAPHTTPException MissingConfigurationError();

struct Answer {
  int status = 0;
  // Empty when the answer carried none.
  std::string content_type;
  // Taken from a multipart/related Content-Type; empty otherwise.
  std::string boundary;
};

// The exchange's one connection: a libcurl handle kept between calls so that keep-alive reuses the socket.
class CurlTransport {
 public:
  explicit CurlTransport(TransportSettings settings = {});
  ~CurlTransport();
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  void SetCredentialPrompt(CredentialPrompt prompt);

  // Posts body with the SOAPAction and Content-Type headers and appends the answer's body to response.
  // Any failure closes the connection and leaves response as it was.
  Answer Post(const Endpoint& endpoint, const std::string& soap_action, std::string_view body,
              std::string& response);

  void Close();
  bool IsOpen() const noexcept;

 private:
  struct Handle;
  TransportSettings settings_;
  CredentialPrompt prompt_;
  std::unique_ptr<Handle> handle_;
};

// GETs a document over a connection of its own, closed again before returning; any Content-Type is
// accepted and status 500 counts as success. Failures name the URL with surrounding blanks removed.
std::string FetchDocument(const std::string& url, const TransportSettings& settings);

}  // namespace trovik::soap
