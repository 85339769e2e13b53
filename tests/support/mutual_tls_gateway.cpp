/*
 * Runs an httplib TLS server on a thread of its own, with two handlers on one path: GET returns a
 * small WSDL and POST a fixed SOAP reply. The constructor registers the handlers, binds, and only
 * then starts to listen, so the port is known before a request can arrive. The destructor stops
 * the server and then joins the thread.
 */
#include "support/mutual_tls_gateway.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <thread>

namespace trovik::test {

struct MutualTlsGateway::Server {
  Server(const TestPki::Issued& issued, const std::string& client_ca_file)
      : https(issued.certificate_file.c_str(), issued.key_file.c_str(), client_ca_file.c_str()) {}

  httplib::SSLServer https;
  int port = -1;
  std::thread thread;
};

MutualTlsGateway::MutualTlsGateway(const TestPki::Issued& issued, const std::string& client_ca_file)
    : server_(std::make_unique<Server>(issued, client_ca_file)) {
  // Endpoint() is called per request, not here, because the port is still -1 until the bind below.
  server_->https.Get("/send.asmx", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
        "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\"><service name=\"Send\"><port "
        "name=\"SendSoap\" binding=\"SendSoap\"><soap:address location=\"" +
            Endpoint() + "\"/></port></service></definitions>",
        "text/xml; charset=utf-8");
  });
  server_->https.Post("/send.asmx", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<soap:Body><r><x>42</x></r></soap:Body></soap:Envelope>",
        "text/xml; charset=utf-8");
  });
  // A failed bind yields -1, which turns IsValid false.
  server_->port = server_->https.bind_to_any_port("127.0.0.1");
  server_->thread = std::thread([this] { server_->https.listen_after_bind(); });
}

MutualTlsGateway::~MutualTlsGateway() {
  server_->https.stop();
  // A std::thread destroyed while still joinable ends the process, and this one uses https.
  server_->thread.join();
}

bool MutualTlsGateway::IsValid() const { return server_->https.is_valid() && server_->port > 0; }

std::string MutualTlsGateway::Endpoint() const {
  return "https://127.0.0.1:" + std::to_string(server_->port) + "/send.asmx";
}

}  // namespace trovik::test
