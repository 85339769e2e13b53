#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "soap/exchange_record.h"

namespace trovik::app {

// One exchange as the Exchanges window keeps it: the record and the gateway profile it went through.
struct ExchangeEntry {
  soap::ExchangeRecord record;
  std::string profile;
  // What a kept history left out of it (a body cut at the size limit); empty when nothing.
  std::string note = {};
};

// What the window's list shows of an exchange, without its bodies.
struct ExchangeSummary {
  // Stays with the exchange for as long as the history holds it.
  std::int64_t id = 0;
  std::chrono::system_clock::time_point started;
  std::string profile;
  std::string operation;
  soap::ExchangeKind kind = soap::ExchangeKind::Post;
  int status = 0;
  // The whole transfer in microseconds; -1 where it was not measured.
  std::int64_t total_us = -1;
  // The answer's body as it came over the wire.
  std::size_t size = 0;
  soap::ExchangeOutcome outcome = soap::ExchangeOutcome::Failure;
  std::string outcome_text;
};

ExchangeSummary SummaryOf(std::int64_t id, const ExchangeEntry& entry);

// The exchanges the Exchanges window lists, oldest first: this run's, or a stored history's. Listeners
// hear of every change.
class ExchangeHistory {
 public:
  virtual ~ExchangeHistory() = default;

  virtual std::vector<ExchangeSummary> Summaries() const = 0;
  // The exchange with that id; nullopt when the history does not hold it (any more).
  virtual std::optional<ExchangeEntry> Load(std::int64_t id) const = 0;
  // Keeps an exchange; returns its id.
  virtual std::int64_t Add(ExchangeEntry entry) = 0;
  // Lets go of every exchange; false when that failed (see Problem()).
  virtual bool Clear() = 0;
  // Lines for the activity log about the history itself, each told once; empty when there is none.
  virtual std::vector<std::string> TakeNotices() { return {}; }
  // Why exchanges are not being kept, as a short text; empty while they are.
  virtual std::string Problem() const { return {}; }

  void SetOnChange(std::function<void()> listener) { on_change_ = std::move(listener); }

 protected:
  void Changed() const {
    if (on_change_) on_change_();
  }

 private:
  std::function<void()> on_change_;
};

// This run's exchanges in memory, the oldest given up beyond a bound.
class SessionHistory final : public ExchangeHistory {
 public:
  static constexpr std::size_t kMaxEntries = 1000;

  std::vector<ExchangeSummary> Summaries() const override;
  std::optional<ExchangeEntry> Load(std::int64_t id) const override;
  std::int64_t Add(ExchangeEntry entry) override;
  bool Clear() override;

 private:
  struct Kept {
    std::int64_t id;
    ExchangeEntry entry;
  };
  std::vector<Kept> entries_;
  std::int64_t next_id_ = 1;
};

}  // namespace trovik::app
