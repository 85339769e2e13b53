// How soon a cancelled call returns: a balance query that the sandbox's stall preset holds, cancelled
// once its request has gone out, from the call's own wait hook (as the window's Esc) or from another
// thread (no hook). The goal is 200 ms from the Cancel to the call's failure, in every phase.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/accounts.h"
#include "sandbox/gateway.h"
#include "sandbox/server.h"
#include "service/contract.h"
#include "service/send_soap_proxy.h"
#include "soap/errors.h"
#include "soap/soap_client.h"

namespace {

using namespace trovik;
using Clock = std::chrono::steady_clock;

enum class From { WaitHook, OtherThread };

// Counters: milliseconds from the Cancel to the call's failure, the median and the largest of the run,
// and the largest over the 200 ms goal.
void BM_CancelStalledCall(benchmark::State& state) {
  const auto from = static_cast<From>(state.range(0));
  sandbox::Gateway gateway({sandbox::Account{"u", 1000, sandbox::HashPassword("p", 1)}});
  sandbox::ServerOptions options;
  options.port = 0;
  options.stall_seconds = 3600;
  options.stop_grace = std::chrono::milliseconds(0);
  sandbox::SandboxServer server(gateway, options);
  server.Start();
  soap::RIOConfig config;
  config.url = server.EndpointUrl();
  soap::THTTPRIO rio(config);

  std::vector<double> latencies_ms;
  for (auto _ : state) {
    std::atomic<bool> cancelled{false};
    Clock::time_point cancel_at;
    const Clock::time_point started = Clock::now();
    // The request is out well before: a loopback connect and a send take a fraction of a millisecond.
    const auto due = [&started] { return Clock::now() - started >= std::chrono::milliseconds(20); };
    std::thread canceller;
    if (from == From::WaitHook) {
      rio.SetWaitHook([&] {
        if (cancelled || !due()) return;
        cancel_at = Clock::now();
        cancelled = rio.Cancel();
      });
    } else {
      rio.SetWaitHook({});
      canceller = std::thread([&] {
        std::this_thread::sleep_until(started + std::chrono::milliseconds(20));
        cancel_at = Clock::now();
        cancelled = rio.Cancel();
      });
    }
    bool failed_as_cancelled = false;
    try {
      service::GetSendSoap(rio)->QueryBalance2("preset-stall", "p");
    } catch (const soap::ECallCancelled&) {
      failed_as_cancelled = true;
    }
    const Clock::time_point ended = Clock::now();
    if (canceller.joinable()) canceller.join();
    if (!failed_as_cancelled || !cancelled) {
      state.SkipWithError("the call did not end by the cancel");
      break;
    }
    const double latency = std::chrono::duration<double, std::milli>(ended - cancel_at).count();
    latencies_ms.push_back(latency);
    state.SetIterationTime(latency / 1e3);
  }
  server.Stop();
  if (latencies_ms.empty()) return;
  std::sort(latencies_ms.begin(), latencies_ms.end());
  state.counters["median_ms"] = latencies_ms[latencies_ms.size() / 2];
  state.counters["max_ms"] = latencies_ms.back();
  state.counters["max_of_goal"] = latencies_ms.back() / 200.0;
}
BENCHMARK(BM_CancelStalledCall)
    ->ArgName("from_other_thread")
    ->Arg(static_cast<int>(From::WaitHook))
    ->Arg(static_cast<int>(From::OtherThread))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

}  // namespace
