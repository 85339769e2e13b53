// Whole calls against the sandbox gateway on loopback: what keeping the connection alive saves.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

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

// The same with each exchange recorded; the callback only reads the record.
void BM_BalanceKeptAliveRecorded(benchmark::State& state) {
  LoopbackGateway gateway;
  soap::RIOConfig config;
  config.url = gateway.Url();
  soap::THTTPRIO rio(config);
  std::size_t seen = 0;
  rio.OnExchange = [&seen](const soap::ExchangeRecord& record) { seen += record.response_body.size(); };
  if (service::GetSendSoap(rio)->QueryBalance2("u", "p") != "1000") return state.SkipWithError("no balance");
  for (auto _ : state) benchmark::DoNotOptimize(service::GetSendSoap(rio)->QueryBalance2("u", "p"));
  benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_BalanceKeptAliveRecorded)->UseRealTime();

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
// of each, wall and CPU time of the calling thread (the gateway's threads share the process), and the
// median over batch pairs of recorded / plain.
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
  constexpr int kBatch = 20;
  struct Spent {
    double wall_us = 0;
    double cpu_us = 0;
  };
  const auto thread_cpu_us = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
  };
  const auto run = [&](soap::THTTPRIO& rio) {
    const double cpu_start = thread_cpu_us();
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i)
      benchmark::DoNotOptimize(service::GetSendSoap(rio)->QueryBalance2("u", "p"));
    return Spent{std::chrono::duration<double, std::micro>(Clock::now() - start).count(),
                 thread_cpu_us() - cpu_start};
  };
  Spent plain_total;
  Spent recorded_total;
  std::vector<double> wall_ratios;
  std::vector<double> cpu_ratios;
  for (auto _ : state) {
    // Which goes first changes every batch.
    const bool plain_first = wall_ratios.size() % 2 == 0;
    Spent p;
    Spent r;
    if (plain_first) {
      p = run(plain);
      r = run(recorded);
    } else {
      r = run(recorded);
      p = run(plain);
    }
    plain_total.wall_us += p.wall_us;
    plain_total.cpu_us += p.cpu_us;
    recorded_total.wall_us += r.wall_us;
    recorded_total.cpu_us += r.cpu_us;
    wall_ratios.push_back(r.wall_us / p.wall_us);
    cpu_ratios.push_back(r.cpu_us / p.cpu_us);
  }
  const auto median = [](std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                     values.end());
    return values[values.size() / 2];
  };
  const double calls = static_cast<double>(wall_ratios.size()) * kBatch;
  state.counters["plain_wall_us"] = plain_total.wall_us / calls;
  state.counters["recorded_wall_us"] = recorded_total.wall_us / calls;
  state.counters["wall_x"] = median(wall_ratios);
  state.counters["plain_cpu_us"] = plain_total.cpu_us / calls;
  state.counters["recorded_cpu_us"] = recorded_total.cpu_us / calls;
  state.counters["cpu_x"] = median(cpu_ratios);
}
BENCHMARK(BM_BalanceRecordingCost)->UseRealTime()->MinTime(6.0);

}  // namespace
