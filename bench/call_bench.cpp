// Whole calls against the sandbox gateway on loopback: what keeping the connection alive saves.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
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

// The kept-alive call with and without a record of each exchange (the callback only reads it), taking
// turns in batches inside one loop so that both meet the same machine. Counters: microseconds per call
// of each, and recorded / plain.
void BM_BalanceRecordingCost(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  LoopbackGateway gateway;
  soap::RIOConfig config;
  config.url = gateway.Url();
  soap::THTTPRIO plain(config);
  soap::THTTPRIO recorded(config);
  std::size_t seen = 0;
  recorded.OnExchange = [&seen](const soap::ExchangeRecord& record) { seen += record.response_body.size(); };
  if (service::GetSendSoap(plain)->QueryBalance2("u", "p") != "1000" ||
      service::GetSendSoap(recorded)->QueryBalance2("u", "p") != "1000" || seen == 0) {
    return state.SkipWithError("no balance");
  }
  constexpr int kBatch = 100;
  // Wall time, and the CPU time of the calling thread alone: the gateway's threads share the process.
  struct Spent {
    double wall_us = 0;
    double cpu_us = 0;
  };
  Spent plain_spent;
  Spent recorded_spent;
  long long batches = 0;
  const auto thread_cpu_us = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
  };
  const auto run = [&](soap::THTTPRIO& rio, Spent& spent) {
    const double cpu_start = thread_cpu_us();
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i)
      benchmark::DoNotOptimize(service::GetSendSoap(rio)->QueryBalance2("u", "p"));
    spent.wall_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    spent.cpu_us += thread_cpu_us() - cpu_start;
  };
  for (auto _ : state) {
    // Which goes first changes every batch.
    if (batches % 2 == 0) {
      run(plain, plain_spent);
      run(recorded, recorded_spent);
    } else {
      run(recorded, recorded_spent);
      run(plain, plain_spent);
    }
    ++batches;
  }
  const double calls = static_cast<double>(batches) * kBatch;
  state.counters["plain_wall_us"] = plain_spent.wall_us / calls;
  state.counters["recorded_wall_us"] = recorded_spent.wall_us / calls;
  state.counters["wall_ratio"] = recorded_spent.wall_us / plain_spent.wall_us;
  state.counters["plain_cpu_us"] = plain_spent.cpu_us / calls;
  state.counters["recorded_cpu_us"] = recorded_spent.cpu_us / calls;
  state.counters["cpu_ratio"] = recorded_spent.cpu_us / plain_spent.cpu_us;
}
BENCHMARK(BM_BalanceRecordingCost)->UseRealTime()->MinTime(3.0);

}  // namespace
