// A gSOAP server of the gateway's WSDL for the sandbox benchmark: the service class soapcpp2 generates
// from the WSDL, QueryBalance2 answered for one account, every other operation left at gSOAP's default
// (no such method). Kept-alive connections, a thread per accepted connection. Listens on 127.0.0.1, on
// the port given (0: one the system picks), and prints "gsoap peer listening on 127.0.0.1:PORT".
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "SendSoap.nsmap"
#include "soapSendSoapService.h"

namespace {

struct AccountData {
  std::string user;
  std::string password;
  std::string balance;
};

class Peer : public SendSoapService {
 public:
  explicit Peer(const AccountData& account) : SendSoapService(SOAP_IO_KEEPALIVE), account_(account) {
    // gSOAP closes a kept-alive connection after 100 requests unless told otherwise; 0 keeps it open.
    soap->max_keep_alive = 0;
  }

  SendSoapService* copy() override {
    auto* dup = new Peer(account_);
    soap_done(dup->soap);
    soap_copy_context(dup->soap, soap);
    return dup;
  }

  int QueryBalance2(const std::string& User, const std::string& Password, std::string& result) override {
    result = User == account_.user && Password == account_.password ? account_.balance
                                                                    : "ERROR: wrong user or password";
    return SOAP_OK;
  }

 private:
  const AccountData& account_;
};

}  // namespace

int main(int argc, char** argv) {
  AccountData account{"demo", "", "100"};
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--user") {
      account.user = argv[i + 1];
    } else if (arg == "--password") {
      account.password = argv[i + 1];
    } else if (arg == "--balance") {
      account.balance = argv[i + 1];
    } else if (arg == "--port") {
      port = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: trovik-gsoap-peer [--port N] [--user U] [--password P] [--balance B]\n");
      return 2;
    }
  }
  Peer service(account);
  service.soap->bind_flags = SO_REUSEADDR;
  if (!soap_valid_socket(service.bind("127.0.0.1", port, 1024))) {
    service.soap_print_fault(stderr);
    return 1;
  }
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(service.soap->master, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("getsockname");
    return 1;
  }
  std::printf("gsoap peer listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    if (!soap_valid_socket(service.accept())) {
      if (service.soap->errnum == 0) continue;  // a time-out, none set here
      service.soap_print_fault(stderr);
      continue;
    }
    const int on = 1;
    setsockopt(service.soap->socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SendSoapService* worker = service.copy();
    if (worker == nullptr) {
      service.soap_force_close_socket();
      continue;
    }
    std::thread([worker] {
      worker->serve();
      worker->destroy();
      delete worker;
    }).detach();
  }
}
