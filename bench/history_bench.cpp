// The cost of keeping an exchange in the history, beside the floor of the same bytes put into SQLite
// with one prepared statement, and the cost of opening a full history.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "bench/temp_dir.h"
#include "history/history_store.h"

namespace {

using trovik::history::AddStatus;
using trovik::history::HistoryStore;
using trovik::soap::ExchangeRecord;

// A balance query as the component records it: its headers, a 600-byte request and a 400-byte answer.
ExchangeRecord BalanceRecord() {
  ExchangeRecord r;
  r.started = std::chrono::system_clock::now();
  r.operation = "QueryBalance2";
  r.url = "http://127.0.0.1:8088/send.asmx";
  r.method = "POST";
  r.soap_action = "\"http://gateway.trovik.example/SendSMS/QueryBalance2\"";
  r.remote_address = "127.0.0.1";
  r.remote_port = 8088;
  r.local_port = 40000;
  r.connection_reused = true;
  r.request_line = "POST /send.asmx HTTP/1.1";
  r.request_head = trovik::soap::HeaderBlock(r.request_line, {{"Host", "127.0.0.1:8088"},
                                                              {"User-Agent", "Trovik Test"},
                                                              {"Accept", "*/*"},
                                                              {"SOAPAction", r.soap_action},
                                                              {"Content-Type", "text/xml; charset=\"utf-8\""},
                                                              {"Content-Length", "600"}});
  r.request_header_bytes = 200;
  r.request_body = std::string(600, 'q');
  r.request_body_bytes = 600;
  r.request_password_masked = true;
  r.status_line = "HTTP/1.1 200 OK";
  r.status = 200;
  r.response_head = trovik::soap::HeaderBlock(
      r.status_line, {{"Content-Type", "text/xml; charset=utf-8"}, {"Content-Length", "400"}});
  r.response_header_bytes = 80;
  r.response_body = std::string(400, 'a');
  r.response_body_wire_bytes = r.response_body_bytes = 400;
  r.times = {10, 20, -1, 25, 30, 40, 0};
  r.outcome = trovik::soap::ExchangeOutcome::Result;
  r.outcome_text = "1000";
  return r;
}

void Fill(HistoryStore& store, int count) {
  ExchangeRecord r = BalanceRecord();
  for (int i = 0; i < count; ++i) store.Add(r, "bench");
}

// Add into a history at its limit of 10,000 exchanges: each one lets go of the oldest.
void BM_HistoryAdd(benchmark::State& state) {
  trovik::bench::TempDir dir("trovik-history-bench");
  HistoryStore store((dir.Path() / "history.sqlite").string());
  Fill(store, 10000);
  const ExchangeRecord r = BalanceRecord();
  for (auto _ : state) {
    if (store.Add(r, "bench") != AddStatus::kKept) state.SkipWithError(store.Problem().c_str());
  }
}
BENCHMARK(BM_HistoryAdd)->Unit(benchmark::kMicrosecond);

// Add into a history that is far from its limit: nothing to let go of.
void BM_HistoryAddBelowLimit(benchmark::State& state) {
  trovik::bench::TempDir dir("trovik-history-bench");
  HistoryStore store((dir.Path() / "history.sqlite").string());
  const ExchangeRecord r = BalanceRecord();
  for (auto _ : state) {
    if (store.Add(r, "bench") != AddStatus::kKept) state.SkipWithError(store.Problem().c_str());
  }
}
BENCHMARK(BM_HistoryAddBelowLimit)->Unit(benchmark::kMicrosecond);

// The floor: the record's bytes as one blob, through one prepared statement, in a transaction of its
// own on a file with the same settings (write-ahead log, synchronous=NORMAL).
void BM_HistoryFloor(benchmark::State& state) {
  trovik::bench::TempDir dir("trovik-history-bench");
  sqlite3* db = nullptr;
  sqlite3_open((dir.Path() / "floor.sqlite").string().c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE t (id INTEGER PRIMARY KEY, started INTEGER, bytes BLOB)",
               nullptr, nullptr, nullptr);
  const ExchangeRecord r = BalanceRecord();
  std::string bytes = r.request_body + r.response_body + r.url + r.soap_action + r.status_line;
  for (const auto& h : r.RequestHeaders()) bytes += h.name + h.value;
  for (const auto& h : r.ResponseHeaders()) bytes += h.name + h.value;
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (started, bytes) VALUES (?1, ?2)", -1, &insert, nullptr);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(insert, 1, 1);
    sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}
BENCHMARK(BM_HistoryFloor)->Unit(benchmark::kMicrosecond);

// Opening a history of 10,000 exchanges, its check for damage included, as a window does at start.
void BM_HistoryOpenFull(benchmark::State& state) {
  trovik::bench::TempDir dir("trovik-history-bench");
  const std::string path = (dir.Path() / "history.sqlite").string();
  {
    HistoryStore store(path);
    Fill(store, 10000);
  }
  for (auto _ : state) {
    HistoryStore store(path);
    if (!store.Kept()) state.SkipWithError(store.Problem().c_str());
  }
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}
BENCHMARK(BM_HistoryOpenFull)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
