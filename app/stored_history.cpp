/*
 * Keeps exchanges in two places behind one interface: the history file, and a list in memory for
 * those the file did not take. Add tries the file first, Summaries merges both by start time, and
 * Load tells them apart by the sign of the id. Whatever needs the file goes through Store(), which
 * opens it at the first use.
 */
#include "app/stored_history.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace trovik::app {
namespace {

ExchangeSummary FromStore(const history::ExchangeSummary& stored) {
  ExchangeSummary summary;
  summary.id = stored.id;
  summary.started = stored.started;
  summary.profile = stored.profile;
  summary.operation = stored.operation;
  summary.kind = stored.kind;
  summary.status = stored.status;
  summary.total_us = stored.duration_us;
  summary.size = stored.size;
  summary.outcome = stored.outcome;
  summary.outcome_text = stored.outcome_text;
  return summary;
}

}  // namespace

StoredHistory::StoredHistory(const std::string& path) : path_(path) {}

StoredHistory::~StoredHistory() = default;

history::HistoryStore& StoredHistory::Store() const {
  // Even a const query such as Problem() opens the file if it comes first.
  if (!store_) store_ = std::make_unique<history::HistoryStore>(path_);
  return *store_;
}

std::vector<ExchangeSummary> StoredHistory::Summaries() const {
  // Newest first from the file, only the columns the list shows.
  const std::vector<history::ExchangeSummary> stored = Store().List(0, kMaxListed);
  std::vector<ExchangeSummary> summaries;
  summaries.reserve(stored.size() + unkept_.size());
  // Turned round to oldest first, because std::merge below needs both ranges ascending by start
  // time. At equal times the file's entry comes first.
  for (auto it = stored.rbegin(); it != stored.rend(); ++it) summaries.push_back(FromStore(*it));
  if (unkept_.empty()) return summaries;
  std::vector<ExchangeSummary> unkept;
  unkept.reserve(unkept_.size());
  for (const Unkept& kept : unkept_) unkept.push_back(SummaryOf(kept.id, kept.entry));
  std::vector<ExchangeSummary> merged;
  merged.reserve(summaries.size() + unkept.size());
  std::merge(summaries.begin(), summaries.end(), unkept.begin(), unkept.end(), std::back_inserter(merged),
             [](const ExchangeSummary& a, const ExchangeSummary& b) { return a.started < b.started; });
  return merged;
}

std::optional<ExchangeEntry> StoredHistory::Load(std::int64_t id) const {
  // Negative ids are looked up in memory only, without opening the file; one already dropped from
  // the list gives nullopt.
  if (id < 0) {
    for (const Unkept& kept : unkept_) {
      if (kept.id == id) return kept.entry;
    }
    return std::nullopt;
  }
  std::optional<history::StoredExchange> stored = Store().Load(id);
  if (!stored) return std::nullopt;
  return ExchangeEntry{std::move(stored->record), std::move(stored->profile), std::move(stored->note)};
}

std::int64_t StoredHistory::Add(ExchangeEntry entry) {
  std::int64_t id = 0;
  if (Store().Add(entry.record, entry.profile) == history::AddStatus::kKept) {
    id = Store().LastAdded();
  } else {
    // The oldest makes room: with -1 to -1000 held, the next exchange drops -1 and becomes -1001.
    // Ids are not reused, even after Clear(), so an old id cannot find a newer exchange.
    if (unkept_.size() >= kMaxUnkept) unkept_.erase(unkept_.begin());
    id = next_unkept_--;
    unkept_.push_back({id, std::move(entry)});
  }
  // Comes after the exchange is in place, so a listener that lists again finds it.
  Changed();
  return id;
}

bool StoredHistory::Clear() {
  // The exchanges in memory go even if the file then fails to clear; the result speaks for the
  // file alone.
  unkept_.clear();
  const bool cleared = Store().Clear();
  Changed();
  return cleared;
}

std::vector<std::string> StoredHistory::TakeNotices() {
  std::vector<std::string> notices;
  // SetAside() is only read here, so the flag is what keeps this notice from repeating after each
  // recorded exchange.
  if (!aside_told_ && !Store().SetAside().empty()) {
    aside_told_ = true;
    notices.push_back("history file damaged: set aside as " + Store().SetAside() + ", a new one begun");
  }
  if (std::optional<std::string> notice = Store().TakeNotice()) notices.push_back(std::move(*notice));
  return notices;
}

std::string StoredHistory::Problem() const { return Store().Problem(); }

}  // namespace trovik::app
