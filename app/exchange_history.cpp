/*
 * Keeps the session's exchanges in a vector and finds them by id. Ids only count upwards and new
 * entries go to the end, so the vector stays sorted by id, which the binary search in Load depends
 * on. Add and Clear finish their change before they call the listener, so it can read the new
 * state.
 */
#include "app/exchange_history.h"

#include <algorithm>

namespace trovik::app {

ExchangeSummary SummaryOf(std::int64_t id, const ExchangeEntry& entry) {
  const soap::ExchangeRecord& record = entry.record;
  ExchangeSummary summary;
  summary.id = id;
  summary.started = record.started;
  summary.profile = entry.profile;
  summary.operation = record.operation;
  summary.kind = record.kind;
  summary.status = record.status;
  summary.total_us = record.times.total_us;
  summary.size = record.response_body_wire_bytes;
  summary.outcome = record.outcome;
  summary.outcome_text = record.outcome_text;
  return summary;
}

std::vector<ExchangeSummary> SessionHistory::Summaries() const {
  std::vector<ExchangeSummary> summaries;
  summaries.reserve(entries_.size());
  for (const Kept& kept : entries_) summaries.push_back(SummaryOf(kept.id, kept.entry));
  return summaries;
}

std::optional<ExchangeEntry> SessionHistory::Load(std::int64_t id) const {
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), id,
                                      [](const Kept& kept, std::int64_t wanted) { return kept.id < wanted; });
  // lower_bound yields the first id not below the wanted one: with 5 to 9 kept, a search for 3
  // lands on 5, hence the second test.
  if (found == entries_.end() || found->id != id) return std::nullopt;
  return found->entry;
}

std::int64_t SessionHistory::Add(ExchangeEntry entry) {
  // Makes room first, so the size never passes kMaxEntries.
  if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
  const std::int64_t id = next_id_++;
  entries_.push_back({id, std::move(entry)});
  Changed();
  return id;
}

bool SessionHistory::Clear() {
  // The ids go on counting: one that named a cleared exchange never names another.
  entries_.clear();
  Changed();
  return true;
}

}  // namespace trovik::app
