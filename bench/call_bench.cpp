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

// The kept-alive call with and without a record of each exchange (the callback only reads it), one
// call of each in turn (which goes first changes every pair), on one component and one connection, so
// that both meet the same machine, connection and gateway thread: the callback is set before each
// recorded call and unset before each plain one (outside the timed part; libcurl's verbose switch,
// flipped on the handle by each call, costs one option each way). Each call's wall time and the CPU time
// of the calling thread (the gateway's threads share the process) are taken on its own; the cost of
// reading the thread's CPU clock, measured in the same run, is taken off every CPU sample. Counters: the
// median microseconds of a call of each, and recorded / plain of the medians; the medians pass over the
// calls that a busy machine delays.
void BM_BalanceRecordingCost(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  LoopbackGateway gateway;
  soap::RIOConfig config;
  config.url = gateway.Url();
  soap::THTTPRIO rio(config);
  std::size_t seen = 0;
  const soap::THTTPRIO::ExchangeEvent record = [&seen](const soap::ExchangeRecord& r) {
    seen += r.response_body.size();
  };
  rio.OnExchange = record;
  if (service::GetSendSoap(rio)->QueryBalance2("u", "p") != "1000" || seen == 0) {
    return state.SkipWithError("no balance");
  }
  const auto thread_cpu_us = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
  };
  const auto median = [](std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                     values.end());
    return values[values.size() / 2];
  };
  std::vector<double> clock_costs;
  for (int i = 0; i < 1001; ++i) {
    const double first = thread_cpu_us();
    clock_costs.push_back(thread_cpu_us() - first);
  }
  const double clock_cost_us = median(clock_costs);

  struct Samples {
    std::vector<double> wall_us;
    std::vector<double> cpu_us;
  };
  Samples plain_samples;
  Samples recorded_samples;
  const auto call = [&](bool recorded, Samples& samples) {
    rio.OnExchange = recorded ? record : soap::THTTPRIO::ExchangeEvent();
    const double cpu_start = thread_cpu_us();
    const auto start = Clock::now();
    benchmark::DoNotOptimize(service::GetSendSoap(rio)->QueryBalance2("u", "p"));
    const auto end = Clock::now();
    samples.cpu_us.push_back(thread_cpu_us() - cpu_start - clock_cost_us);
    samples.wall_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  };
  bool plain_first = true;
  for (auto _ : state) {
    if (plain_first) {
      call(false, plain_samples);
      call(true, recorded_samples);
    } else {
      call(true, recorded_samples);
      call(false, plain_samples);
    }
    plain_first = !plain_first;
  }
  const double plain_wall = median(plain_samples.wall_us);
  const double recorded_wall = median(recorded_samples.wall_us);
  const double plain_cpu = median(plain_samples.cpu_us);
  const double recorded_cpu = median(recorded_samples.cpu_us);
  state.counters["plain_wall_us"] = plain_wall;
  state.counters["recorded_wall_us"] = recorded_wall;
  state.counters["wall_x"] = recorded_wall / plain_wall;
  state.counters["plain_cpu_us"] = plain_cpu;
  state.counters["recorded_cpu_us"] = recorded_cpu;
  state.counters["cpu_x"] = recorded_cpu / plain_cpu;
  state.counters["clock_read_us"] = clock_cost_us;
}
BENCHMARK(BM_BalanceRecordingCost)->UseRealTime()->MinTime(6.0);

}  // namespace
