// Whole calls against the sandbox gateway on loopback: what keeping the connection alive saves.
#include <benchmark/benchmark.h>

#include <string>

#include "sandbox/accounts.h"
#include "sandbox/gateway.h"
#include "sandbox/server.h"
#include "service/contract.h"
#include "service/send_soap_proxy.h"
#include "soap/soap_client.h"

namespace {

using namespace trovik;

// The sandbox on a free port with one account; its password hash takes a single round, so that checking
// it costs the gateway next to nothing.
class LoopbackGateway {
 public:
  static sandbox::ServerOptions AnyPort() {
    sandbox::ServerOptions options;
    options.port = 0;
    return options;
  }

  LoopbackGateway()
      : gateway_({sandbox::Account{"u", 1000, sandbox::HashPassword("p", 1)}}), server_(gateway_, AnyPort()) {
    server_.Start();
  }
  std::string Url() const { return server_.EndpointUrl(); }

 private:
  sandbox::Gateway gateway_;
  sandbox::SandboxServer server_;
};

void BM_BalanceKeptAlive(benchmark::State& state) {
  LoopbackGateway gateway;
  soap::RIOConfig config;
  config.url = gateway.Url();
  soap::THTTPRIO rio(config);
  if (service::GetSendSoap(rio)->QueryBalance2("u", "p") != "1000") return state.SkipWithError("no balance");
  for (auto _ : state) benchmark::DoNotOptimize(service::GetSendSoap(rio)->QueryBalance2("u", "p"));
}
BENCHMARK(BM_BalanceKeptAlive)->UseRealTime();

void BM_BalanceNewComponentEachCall(benchmark::State& state) {
  LoopbackGateway gateway;
  soap::RIOConfig config;
  config.url = gateway.Url();
  if (soap::THTTPRIO rio(config); service::GetSendSoap(rio)->QueryBalance2("u", "p") != "1000")
    return state.SkipWithError("no balance");
  for (auto _ : state) {
    soap::THTTPRIO rio(config);
    benchmark::DoNotOptimize(service::GetSendSoap(rio)->QueryBalance2("u", "p"));
  }
}
BENCHMARK(BM_BalanceNewComponentEachCall)->UseRealTime();

}  // namespace
