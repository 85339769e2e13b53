#pragma once

// Requests to the sandbox's HTTP side as bytes on the wire, and what a test reads of its answers and
// of its connections, for the tests that drive the server in this process over loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "service/contract.h"

namespace trovik::sandbox {

inline constexpr std::string_view kPassword = "Geheim&<Pa55>";

inline std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : std::string(1, c);
  return out;
}

// The user name as XML text, so that a test can write character references into it.
inline std::string QueryBalanceOfUserXml(std::string_view user_xml, std::string_view password) {
  return "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body>"
         "<m:QueryBalance2 xmlns:m=\"" +
         std::string(service::ServiceNamespace()) + "\"><User>" + std::string(user_xml) +
         "</User><Password>" + Escaped(password) + "</Password></m:QueryBalance2></e:Body></e:Envelope>";
}

inline std::string QueryBalance(std::string_view user, std::string_view password) {
  return QueryBalanceOfUserXml(Escaped(user), password);
}

// One text to one recipient for the user demo: charged one unit.
inline std::string SendSimpleSms(std::string_view password) {
  return "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body>"
         "<m:SendSimpleSMS xmlns:m=\"" +
         std::string(service::ServiceNamespace()) + "\"><User>demo</User><Password>" + Escaped(password) +
         "</Password><Recipient>0170</Recipient><SMSText>x</SMSText></m:SendSimpleSMS></e:Body></e:Envelope>";
}

// A request with the given header lines (each ending in CRLF) and a Content-Length for its body, after
// which the connection stays open.
inline std::string KeptAliveRequest(std::string_view method, std::string_view target,
                                    std::string_view headers, std::string_view body,
                                    std::string_view version = "HTTP/1.1") {
  return std::string(method) + " " + std::string(target) + " " + std::string(version) + "\r\n" +
         std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// The same, asking the server to close the connection after its answer.
inline std::string RawRequest(std::string_view method, std::string_view target, std::string_view headers,
                              std::string_view body, std::string_view version = "HTTP/1.1") {
  return KeptAliveRequest(method, target, std::string(headers) + "Connection: close\r\n", body, version);
}

// A SOAP request to the endpoint as a well-behaved client sends it, on a kept-alive connection.
inline std::string SoapPost(std::string_view body, std::string_view extra_headers = "") {
  return KeptAliveRequest("POST", "/send.asmx",
                          "Host: 127.0.0.1\r\nContent-Type: text/xml\r\n" + std::string(extra_headers), body);
}

// The status code of an answer, 0 when it is none.
inline int StatusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  int status = 0;
  std::from_chars(answer.data() + 9, answer.data() + 12, status);
  return status;
}

// Connected TCP sockets of this process whose local port is the given one: the server's ends of its
// connections.
inline std::vector<int> ServerSockets(int port) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    std::from_chars(name.data(), name.data() + name.size(), fd);
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0) {
      fds.push_back(fd);
    }
  }
  return fds;
}

}  // namespace trovik::sandbox
