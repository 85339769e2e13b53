/*
 * Provides local network peers for tests: a scriptable HTTP server, a port that refuses
 * connections, a throwaway certificate authority and a raw socket exchange. The server runs one
 * thread that accepts and one for each connection, which parses a request, records it, asks the
 * responder for a Reply and sends it. The mutex guards the request and connection lists, and
 * stopping_ with its condition variable cuts waits short. Stop has to end the accept thread before
 * the connection threads and close their sockets last. The certificate part signs with an
 * authority made in the constructor and writes PEM files to a temporary folder that its destructor
 * removes.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace trovik::test {

namespace {

// Folds ASCII letters only, so header names compare the same under whatever locale is set.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads errno at the time of the call, so no other library call may come between the failure and
// this.
[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// After binding to port 0, this is how the port picked by the kernel becomes known.
int BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) ThrowErrno("getsockname");
  return ntohs(address.sin_port);
}

// Reads a connection's bytes on demand; false from a read means the peer closed or the server stops.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // The result includes the marker, and bytes after it stay in the buffer for the next read. The
  // search covers the whole buffer each time, so a marker split between two receives is still
  // found.
  bool Until(std::string_view marker, std::string& out) {
    std::size_t at;
    while ((at = buffer_.find(marker)) == std::string::npos) {
      if (!Fill()) return false;
    }
    out = buffer_.substr(0, at + marker.size());
    buffer_.erase(0, at + marker.size());
    return true;
  }

  // Appends to out instead of replacing it, which lets chunks add up to one body. If the peer
  // closes early, nothing is appended.
  bool Take(std::size_t count, std::string& out) {
    while (buffer_.size() < count) {
      if (!Fill()) return false;
    }
    out.append(buffer_, 0, count);
    buffer_.erase(0, count);
    return true;
  }

  void Drain() {
    while (Fill()) buffer_.clear();
  }

 private:
  // True means at least one new byte, so the callers' loops make progress. A closed connection and
  // a receive error look the same to them.
  bool Fill() {
    char chunk[16384];
    for (;;) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
      }
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
  }

  int fd_;
  std::string buffer_;
};

// Decodes the body while reading: a size line of "1A" announces 26 bytes, followed by a line break
// that is not part of the body. Parsing stops at the first character that is not a hex digit, so a
// chunk extension after the size does no harm.
bool ReadChunkedBody(Reader& reader, std::string& body) {
  for (;;) {
    std::string size_line;
    if (!reader.Until("\r\n", size_line)) return false;
    const std::size_t size = std::strtoul(size_line.c_str(), nullptr, 16);
    if (size == 0) {
      std::string trailer;
      // After the zero chunk come optional trailer lines and then an empty line. They must be
      // consumed here, or they would be taken for the start of the next request on this
      // connection.
      do {
        if (!reader.Until("\r\n", trailer)) return false;
      } while (trailer != "\r\n");
      return true;
    }
    std::string crlf;
    if (!reader.Take(size, body) || !reader.Take(2, crlf)) return false;
  }
}

// One send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
// closed connection into an error instead of a SIGPIPE that would end the test process. Errors are
// dropped silently, so a client may hang up early.
void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

// The first header of that name wins, and an absent header differs from one with an empty value.
std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

// The view points into request_line, so it must not outlive the request.
std::string_view HttpRequest::Method() const {
  return std::string_view(request_line).substr(0, request_line.find(' '));
}

std::string HttpRequest::Path() const {
  std::string_view target(request_line);
  // Skips the method and one space. The limit matters for a line without a space, where the method
  // is the whole line and one more character would run past its end.
  target.remove_prefix(std::min(target.size(), Method().size() + 1));
  return UrlPath(target.substr(0, target.find(' ')));
}

std::string UrlPath(std::string_view url) {
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos && !url.starts_with('/')) {
    const std::size_t path = url.find_first_of("/?", scheme + 3);
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  url = url.substr(0, url.find('?'));
  return url.empty() ? "/" : std::string(url);
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// Extra header lines are passed without their line ends. Content-Length comes from the body's size
// in bytes, and an empty content type leaves that header out.
std::string HttpAnswer(int status, std::string_view reason, std::string_view content_type,
                       std::string_view body, const std::vector<std::string>& extra_headers) {
  std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!content_type.empty()) bytes += "Content-Type: " + std::string(content_type) + "\r\n";
  for (const std::string& line : extra_headers) bytes += line + "\r\n";
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  bytes += body;
  return bytes;
}

LoopbackServer::LoopbackServer(Responder responder) : responder_(std::move(responder)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) ThrowErrno("socket");
  const sockaddr_in address = Loopback(0);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(listen_fd_);
    throw std::system_error(error, std::generic_category(), "bind/listen");
  }
  port_ = BoundPort(listen_fd_);
  // Started last, when the socket is listening and the port is known, since a failure before this
  // point leaves no thread to join.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() { Stop(); }

std::string LoopbackServer::Url(std::string_view path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

// Counts connections accepted so far, including finished ones, because Serve leaves its descriptor
// in the list.
int LoopbackServer::Connections() const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(connection_fds_.size());
}

std::vector<HttpRequest> LoopbackServer::Requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackServer::Stop() {
  {
    const std::lock_guard lock(mutex_);
    // Only the first call does the work, so an explicit Stop followed by the destructor is fine.
    // Setting the flag under the mutex keeps a thread in Pause from testing it, missing the
    // notification and sleeping on.
    if (stopping_.exchange(true)) return;
  }
  stopped_.notify_all();
  // Wakes the blocked accept; the accept thread then sees stopping_ and ends.
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once this thread has ended, no connection is added, which is why the lists can be walked below
  // without the lock.
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  {
    const std::lock_guard lock(mutex_);
    // Wakes threads blocked in recv or send, which would otherwise never reach the join.
    for (const int fd : connection_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // The mutex must not be held here: connection threads take it in Record and Pause, and the join
  // would deadlock.
  for (std::thread& thread : connection_threads_) thread.join();
  for (const int fd : connection_fds_) ::close(fd);
}

void LoopbackServer::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal, or a client that gave up before being accepted, does not end the loop. Other
      // errors do, including the one caused by the shutdown in Stop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const std::lock_guard lock(mutex_);
    // A connection that arrives just as Stop begins is closed at once and never counted or served.
    if (stopping_) {
      ::close(fd);
      return;
    }
    connection_fds_.push_back(fd);
    // Numbers start at 1, in the order of acceptance.
    const int connection = static_cast<int>(connection_fds_.size());
    connection_threads_.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

// Returns true if the full time has passed and false if the server is stopping. The wait itself
// yields true when stopping, hence the negation.
bool LoopbackServer::Pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !stopped_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

void LoopbackServer::Send(int fd, const Reply& reply) {
  if (reply.delay.count() > 0 && !Pause(reply.delay)) return;
  if (reply.pace.count() == 0) {
    SendAll(fd, reply.bytes);
    return;
  }
  // Sends byte by byte with a pause between two bytes but none before the first: five bytes at 10
  // ms take about 40 ms.
  for (std::size_t i = 0; i < reply.bytes.size(); ++i) {
    if (i > 0 && !Pause(reply.pace)) return;
    if (::send(fd, reply.bytes.data() + i, 1, MSG_NOSIGNAL) != 1) return;
  }
}

void LoopbackServer::Record(HttpRequest request) {
  const std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

// The socket stays open until Stop so that its number cannot be reused while Stop may still shut it down.
void LoopbackServer::Serve(int fd, int connection) {
  // Lives as long as the connection, because one receive may already hold the beginning of the
  // next request.
  Reader reader(fd);
  try {
    for (;;) {
      HttpRequest request;
      request.connection = connection;
      if (!reader.Until("\r\n\r\n", request.head)) return;
      std::string_view lines(request.head);
      // Drops the blank line but leaves the line end of the last header. Each remaining line then
      // ends in "\r\n", so the search below finds one every time.
      lines.remove_suffix(2);
      bool first = true;
      while (!lines.empty()) {
        const std::size_t end = lines.find("\r\n");
        const std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end + 2);
        if (first) {
          request.request_line = line;
          first = false;
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
          request.headers.emplace_back(line.substr(0, colon), TrimBlanks(line.substr(colon + 1)));
        }
      }
      const auto encoding = request.Header("Transfer-Encoding");
      request.chunked = encoding && EqualsIgnoreCase(*encoding, "chunked");
      if (request.chunked) {
        if (!ReadChunkedBody(reader, request.body)) return;
      } else if (const auto length = request.Header("Content-Length")) {
        // A length that is not a number makes stoul throw, and the handler at the end shuts the
        // connection down. Without this header or chunking the body stays empty.
        if (!reader.Take(std::stoul(*length), request.body)) return;
      }
      // Recorded before the reply goes out, so a client that has its answer can already find the
      // request in Requests.
      Record(request);
      // Runs on the connection's own thread without the lock, so with several connections the
      // responder can be called at the same time from different threads.
      const Reply reply = responder_(request);
      Send(fd, reply);
      if (reply.after == AfterReply::Close) {
        ::shutdown(fd, SHUT_RDWR);
        ++closed_connections_;
        return;
      }
      if (reply.after == AfterReply::Stall) {
        // Keeps the connection open without answering further, until the peer closes it or Stop
        // shuts it down.
        reader.Drain();
        return;
      }
    }
  } catch (const std::exception&) {
    ::shutdown(fd, SHUT_RDWR);
  }
}

// The socket is bound but never listens, so connecting to it is refused. Holding it open keeps the
// port from being assigned to another program during the test.
ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) ThrowErrno("socket");
  const sockaddr_in address = Loopback(0);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "bind");
  }
  port_ = BoundPort(fd_);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

std::string ClosedPort::Url(std::string_view path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free_all(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

[[noreturn]] void FailCertificate(const char* step) {
  throw std::runtime_error(std::string("making a test certificate failed at ") + step);
}

Pkey NewKey() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) FailCertificate("key");
  return key;
}

// Leaves the certificate without issuer, extensions and signature; the caller adds these, with the
// signature last.
Certificate NewCertificate(const std::string& common_name, EVP_PKEY* key, long serial, bool expired) {
  Certificate certificate(X509_new());
  if (!certificate) FailCertificate("new");
  constexpr long kDay = 24 * 60 * 60;
  // Version value 2 stands for X.509 v3, which extensions require. A normal certificate runs from
  // a day ago to seven days ahead, an expired one from two days ago to one day ago.
  const bool ok =
      X509_set_version(certificate.get(), 2) == 1 &&
      ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), expired ? -2 * kDay : -kDay) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), expired ? -kDay : 7 * kDay) != nullptr &&
      X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                                 0) == 1 &&
      X509_set_pubkey(certificate.get(), key) == 1;
  if (!ok) FailCertificate("fields");
  return certificate;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context supplies the certificates that values such as "hash" and "keyid:always" are
  // computed from. The subject's public key must therefore be set already.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) FailCertificate(value);
  const int added = X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(extension);
  if (added != 1) FailCertificate(value);
}

// Writes the certificate if there is one, otherwise the private key, without encryption.
void WritePem(const std::filesystem::path& file, X509* certificate, EVP_PKEY* key) {
  const Bio bio(BIO_new_file(file.c_str(), "w"));
  if (!bio) FailCertificate("file");
  const bool ok = certificate != nullptr
                      ? PEM_write_bio_X509(bio.get(), certificate) == 1
                      : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (!ok) FailCertificate("pem");
}

}  // namespace

struct TestPki::Authority {
  Pkey key;
  Certificate certificate;
};

TestPki::TestPki() {
  std::string pattern = (std::filesystem::temp_directory_path() / "trovik-pki-XXXXXX").string();
  // Replaces the X characters in the string itself with a unique suffix and creates the folder.
  if (::mkdtemp(pattern.data()) == nullptr) ThrowErrno("mkdtemp");
  folder_ = pattern;
  try {
    authority_ = std::make_unique<Authority>();
    authority_->key = NewKey();
    // The folder's unique name goes into the subject, so authorities from different runs are not
    // confused with one another.
    authority_->certificate = NewCertificate("Trovik Test CA " + folder_.filename().string(),
                                             authority_->key.get(), serial_++, false);
    X509* ca = authority_->certificate.get();
    // The issuer is its own subject, which makes this a self-signed root.
    if (X509_set_issuer_name(ca, X509_get_subject_name(ca)) != 1) FailCertificate("issuer");
    AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(ca, ca, NID_subject_key_identifier, "hash");
    // Must follow the last extension, as the signature covers them. The function returns the
    // signature's length, so 0 means failure.
    if (X509_sign(ca, authority_->key.get(), EVP_sha256()) == 0) FailCertificate("sign");
    WritePem(folder_ / "ca.pem", ca, nullptr);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the folder is removed here. The
    // error code overload keeps a failed removal from replacing the original exception.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    throw;
  }
}

TestPki::~TestPki() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string TestPki::CaFile() const { return (folder_ / "ca.pem").string(); }

// The name serves as both common name and file name, so issuing the same name again overwrites the
// earlier files.
TestPki::Issued TestPki::Issue(const std::string& name, const std::string& subject_alt_name, bool expired) {
  const Pkey key = NewKey();
  const Certificate certificate = NewCertificate(name, key.get(), serial_++, expired);
  X509* ca = authority_->certificate.get();
  if (X509_set_issuer_name(certificate.get(), X509_get_subject_name(ca)) != 1) FailCertificate("issuer");
  AddExtension(certificate.get(), ca, NID_basic_constraints, "CA:FALSE");
  AddExtension(certificate.get(), ca, NID_key_usage, "critical,digitalSignature");
  // Good for either end: a server, or a client that a server asks for its certificate.
  AddExtension(certificate.get(), ca, NID_ext_key_usage, "serverAuth,clientAuth");
  AddExtension(certificate.get(), ca, NID_subject_alt_name, subject_alt_name.c_str());
  AddExtension(certificate.get(), ca, NID_subject_key_identifier, "hash");
  // Copies the authority's subject key identifier and fails if it has none, so the constructor has
  // to add that extension.
  AddExtension(certificate.get(), ca, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(certificate.get(), authority_->key.get(), EVP_sha256()) == 0) FailCertificate("sign");
  Issued issued{(folder_ / (name + ".pem")).string(), (folder_ / (name + ".key")).string()};
  WritePem(issued.certificate_file, certificate.get(), nullptr);
  WritePem(issued.key_file, nullptr, key.get());
  return issued;
}

std::string RawExchange(int port, std::string_view bytes, std::chrono::seconds silence) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "no socket";
  // The limit applies to each receive and not to the whole exchange. Zero would mean waiting
  // without limit.
  timeval timeout{static_cast<time_t>(silence.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // A failed connect or an incomplete send gives an empty answer, the same as a peer that closes
  // without a word.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buffer[4096];
    // Reads until the peer closes or stays silent too long; either way, what has arrived so far is
    // returned.
    for (ssize_t got = 0; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
  }
  close(fd);
  return answer;
}

}  // namespace trovik::test
