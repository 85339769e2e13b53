#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/exchange_history.h"
#include "history/history_store.h"

namespace trovik::app {

// The exchanges of every session, kept in a history file, with the ids the file gives them. An
// exchange the file cannot take (locked, damaged, full disk, no folder) is kept in memory for this
// run instead, under a negative id, so the window still lists it; that the history is not kept is
// told once.
class StoredHistory final : public ExchangeHistory {
 public:
  // As many as the file keeps at most.
  static constexpr std::size_t kMaxListed = 10000;
  // Of the exchanges the file did not take, the newest this many.
  static constexpr std::size_t kMaxUnkept = 1000;

  // The file at that path (HistoryStore::DefaultPath() for the user's own), opened at its first use:
  // opening checks the file through, which a full history makes some 30 ms, and a window's start does
  // not wait for that.
  explicit StoredHistory(const std::string& path);
  ~StoredHistory() override;
  StoredHistory(const StoredHistory&) = delete;
  StoredHistory& operator=(const StoredHistory&) = delete;

  std::vector<ExchangeSummary> Summaries() const override;
  std::optional<ExchangeEntry> Load(std::int64_t id) const override;
  std::int64_t Add(ExchangeEntry entry) override;
  bool Clear() override;
  std::vector<std::string> TakeNotices() override;
  std::string Problem() const override;

 private:
  struct Unkept {
    std::int64_t id;
    ExchangeEntry entry;
  };

  // The store, opened if it is not yet. Its statements are not const; what they change is the store's
  // alone.
  history::HistoryStore& Store() const;

  std::string path_;
  mutable std::unique_ptr<history::HistoryStore> store_;
  std::vector<Unkept> unkept_;
  std::int64_t next_unkept_ = -1;
  bool aside_told_ = false;
};

}  // namespace trovik::app
