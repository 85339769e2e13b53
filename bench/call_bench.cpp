// Whole calls against a loopback gateway: what keeping the connection alive saves.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <string>
#include <thread>

#include "service/contract.h"
#include "service/send_soap.h"
#include "soap/soap_client.h"

namespace {

using namespace trovik;

class LoopbackGateway {
 public:
  LoopbackGateway() {
    // Without it the answer's second write waits for the client's delayed acknowledgement.
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.Post("/send.asmx", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
          "<soap:Body><r><QueryBalance2Result>123</QueryBalance2Result></r></soap:Body></soap:Envelope>",
          "text/xml");
    });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackGateway() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/send.asmx"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

void BM_BalanceKeptAlive(benchmark::State& state) {
  LoopbackGateway gateway;
  soap::RIOConfig config;
  config.url = gateway.Url();
  soap::THTTPRIO rio(config);
  for (auto _ : state) benchmark::DoNotOptimize(service::GetSendSoap(rio)->QueryBalance2("u", "p"));
}
BENCHMARK(BM_BalanceKeptAlive)->UseRealTime();

void BM_BalanceNewComponentEachCall(benchmark::State& state) {
  LoopbackGateway gateway;
  soap::RIOConfig config;
  config.url = gateway.Url();
  for (auto _ : state) {
    soap::THTTPRIO rio(config);
    benchmark::DoNotOptimize(service::GetSendSoap(rio)->QueryBalance2("u", "p"));
  }
}
BENCHMARK(BM_BalanceNewComponentEachCall)->UseRealTime();

}  // namespace
