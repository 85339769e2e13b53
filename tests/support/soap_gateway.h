#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.h"

namespace trovik::test {

// A gateway on 127.0.0.1 and a free port: a GET is answered with the document served at its path (the
// query ignored), a POST with what the test set; every request is recorded. At first /send.asmx serves
// the project's send.wsdl with its addresses pointed at this server, and a POST gets a 500. The target may
// also come in the absolute form a proxy is sent.
class SoapGateway {
 public:
  using Responder = LoopbackServer::Responder;

  SoapGateway();
  SoapGateway(const SoapGateway&) = delete;
  SoapGateway& operator=(const SoapGateway&) = delete;

  int Port() const { return server_.Port(); }
  std::string Url(std::string_view path_and_query) const { return server_.Url(path_and_query); }
  std::string Endpoint() const { return Url("/send.asmx"); }
  std::string WsdlUrl() const { return Url("/send.asmx?WSDL"); }

  // What a GET of that path is answered with from now on, as text/xml.
  void Serve(const std::string& path, std::string document, int status = 200);
  // Every POST from now on is answered by the responder, or with that status and body.
  void Answer(Responder responder);
  void Answer(int status, std::string body, std::string content_type = "text/xml; charset=utf-8");

  std::vector<HttpRequest> Requests() const { return server_.Requests(); }
  std::vector<HttpRequest> Posts() const;
  int Gets() const;
  LoopbackServer& Server() { return server_; }

 private:
  struct Document {
    int status = 200;
    std::string body;
  };
  Reply Respond(const HttpRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, Document, std::less<>> documents_;
  Responder answer_;
  // Last, so that it stops, and no request reaches Respond, before the members above go.
  LoopbackServer server_;
};

// The project's send.wsdl with every address naming 127.0.0.1:8088 pointed at that host and port.
std::string SendWsdlAt(std::string_view host_and_port);

}  // namespace trovik::test
