// Cost of building requests and decoding answers, the work a call does besides waiting for the network.
#include <benchmark/benchmark.h>

#include <string>

#include "service/contract.h"
#include "service/records.h"
#include "soap/envelope_reader.h"
#include "soap/envelope_writer.h"

namespace {

using namespace trovik;

// The operation and the arguments are made once, outside the timed loop, so an iteration pays for
// BuildRequest alone. args holds the addresses of user and password, so both must outlive the
// loop. DoNotOptimize keeps the compiler from dropping a request that nobody reads.
void BM_BuildQueryBalance2(benchmark::State& state) {
  const auto* op = service::FindOperation("QueryBalance2");
  const std::string user = "user", password = "secret";
  const soap::ArgRef args[] = {&user, &password};
  for (auto _ : state) benchmark::DoNotOptimize(soap::BuildRequest(*op, args, service::ServiceNamespace()));
}
BENCHMARK(BM_BuildQueryBalance2);

// A wrapped send to many recipients: the record by reference, the array and a date-time.
void BM_BuildSendSMS2(benchmark::State& state) {
  const auto* op = service::FindOperation("SendSMS2");
  service::SendSMS2 record;
  record.User = "user";
  record.Password = "secret";
  record.SMSText = std::string(160, 'x');
  // The index is appended to a fixed prefix, so the recipients are all different and grow in
  // length: i = 0 gives +49170123450 and i = 999 gives +4917012345999.
  for (int i = 0; i < state.range(0); ++i) record.Recipient.push_back("+4917012345" + std::to_string(i));
  // args keeps the address of record through its TRemotable base, so the record must be filled
  // before this point and stay alive through the loop.
  const soap::ArgRef args[] = {static_cast<const soap::TRemotable*>(&record)};
  for (auto _ : state) benchmark::DoNotOptimize(soap::BuildRequest(*op, args, service::ServiceNamespace()));
}
BENCHMARK(BM_BuildSendSMS2)->Arg(1)->Arg(1000);

void BM_DecodeBalance(benchmark::State& state) {
  const auto* op = service::FindOperation("QueryBalance2");
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><QueryBalance2Response>"
      "<QueryBalance2Result>123.45</QueryBalance2Result></QueryBalance2Response></soap:Body></soap:Envelope>";
  for (auto _ : state) benchmark::DoNotOptimize(soap::DecodeResponse(body, *op));
}
BENCHMARK(BM_DecodeBalance);

void BM_DecodeLargeResult(benchmark::State& state) {
  const auto* op = service::FindOperation("GetRecivedSMS2");
  const std::string body =
      "<?xml version=\"1.0\"?><soap:Envelope "
      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
      "<r><GetRecivedSMS2Result>" +
      std::string(static_cast<std::size_t>(state.range(0)), 'm') +
      "</GetRecivedSMS2Result></r></soap:Body></soap:Envelope>";
  for (auto _ : state) benchmark::DoNotOptimize(soap::DecodeResponse(body, *op));
  // The rate counts the payload alone, 1 << 20 = 1,048,576 bytes per iteration; the envelope
  // around it is left out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecodeLargeResult)->Arg(1 << 20);

}  // namespace
