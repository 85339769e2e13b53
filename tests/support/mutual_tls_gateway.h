#pragma once

#include <memory>
#include <string>

#include "support/loopback_server.h"

namespace trovik::test {

// A gateway over https on 127.0.0.1 that serves only clients with a certificate of the authority
// client_ca_file names: the WSDL document names its own endpoint, a POST answers the balance 42.
class MutualTlsGateway {
 public:
  MutualTlsGateway(const TestPki::Issued& issued, const std::string& client_ca_file);
  ~MutualTlsGateway();
  MutualTlsGateway(const MutualTlsGateway&) = delete;
  MutualTlsGateway& operator=(const MutualTlsGateway&) = delete;

  bool IsValid() const;
  std::string Endpoint() const;

 private:
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace trovik::test
