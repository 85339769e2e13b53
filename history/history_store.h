#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "soap/exchange_record.h"

struct sqlite3;
struct sqlite3_stmt;

namespace trovik::history {

// The version of the database layout this build writes; a file of a later one is left alone.
inline constexpr int kSchemaVersion = 1;

// What is kept: the newest max_exchanges exchanges and none older than max_age, and of each body its
// first max_body_bytes.
struct HistoryLimits {
  std::size_t max_exchanges = 10000;
  std::chrono::system_clock::duration max_age = std::chrono::hours(24 * 30);
  std::size_t max_body_bytes = std::size_t{1} << 20;
};

// One line of the list: what the Exchanges window shows for an exchange without loading it whole.
struct ExchangeSummary {
  std::int64_t id = 0;
  std::chrono::system_clock::time_point started;
  std::string profile;
  soap::ExchangeKind kind = soap::ExchangeKind::Post;
  std::string operation;
  // 0: no answer came.
  int status = 0;
  // The whole transfer (PhaseTimes::total_us); -1 where nothing was measured.
  std::int64_t duration_us = -1;
  // The answer's body as decoded, before any cut.
  std::size_t size = 0;
  soap::ExchangeOutcome outcome = soap::ExchangeOutcome::Failure;
  std::string outcome_text;
};

// An exchange as it was kept. A body longer than the limit holds its first bytes only (cut at a
// character boundary); the record's *_bytes fields still give the sizes as they were.
struct StoredExchange {
  std::int64_t id = 0;
  std::string profile;
  soap::ExchangeRecord record;
  bool request_body_cut = false;
  bool response_body_cut = false;
  // A line per cut body, saying so and how much of it is kept; empty when nothing was cut.
  std::string note;
};

enum class AddStatus {
  kKept,
  // The exchange is not in the history (locked, damaged, full disk, no folder); see Problem().
  kNotKept,
};

// The exchanges of every session, kept in one SQLite file. Nothing here throws: a history that cannot
// be kept never stops a call. Such a failure is told once, through TakeNotice(); later ones are quiet.
// Not thread-safe: one store per thread.
class HistoryStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens (creating the file, and its folder with mode 0700, when missing) the database at path.
  // A file that is not a database, or is damaged, is set aside as path + ".damaged" (a number added
  // when that exists) with its journal files, and a new one started. A file of a later layout
  // version is left as it is, and the history is off. clock gives "now" for the retention by age.
  explicit HistoryStore(std::string path, HistoryLimits limits = {}, Clock clock = {});
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // $XDG_DATA_HOME/Trovik/history.sqlite when XDG_DATA_HOME is an absolute path, else
  // $HOME/.local/share/Trovik/history.sqlite; empty when neither names a folder.
  static std::string DefaultPath();

  const std::string& Path() const { return path_; }

  // Keeps the exchange with the name of the profile it was made through, then lets go of what is
  // beyond the limits. A database locked by another program is waited for briefly (0.5 s, and 50 ms
  // while it stays locked), then the exchange is not kept; a later Add tries again.
  AddStatus Add(const soap::ExchangeRecord& record, std::string_view profile);
  // The id of the exchange the last Add kept; 0 before one was kept.
  std::int64_t LastAdded() const { return last_added_; }

  // Newest first (by the time each exchange started), skipping offset of them, at most limit.
  std::vector<ExchangeSummary> List(std::size_t offset, std::size_t limit);
  std::size_t Count();
  // The exchange with that id, whole; nullopt when there is none (pruned, cleared) or it cannot be read.
  std::optional<StoredExchange> Load(std::int64_t id);

  // Deletes every exchange and gives the freed pages back to the file system. False when that failed.
  bool Clear();

  // Whether exchanges are being kept: false once the history is off for good (no folder, a file of a
  // later version, a file that cannot be opened) or while the last attempt to keep one failed.
  bool Kept() const { return problem_.empty(); }
  // Why the last exchange was not kept, as a short text; empty when it was.
  const std::string& Problem() const { return problem_; }
  // "history is not kept: " and the reason, the first time an exchange was not kept; nullopt before
  // that and every time after it was taken.
  std::optional<std::string> TakeNotice();
  // The path a damaged file was set aside as, when it was opened or later; empty when none was.
  const std::string& SetAside() const { return set_aside_; }

 private:
  enum class State { kOpen, kRetry, kOff };

  // Opens the file, setting a damaged one aside; on failure the state is kRetry (a lock) or kOff.
  void Open();
  bool OpenFile();
  // Whether statements can run, after one more attempt to open a file that was locked.
  bool Ready();
  void CloseDb();
  bool SetAsideDamaged();
  // After a failed statement: a damaged file is set aside and a new one begun; a lock or a full disk
  // is left for the next attempt.
  void Failed(int code, std::string_view doing, std::string message = {});
  // The connection's last failure, with the system's reason where there is one.
  std::string Message(int code) const;
  void Refuse(std::string reason, State state);
  bool Insert(const soap::ExchangeRecord& record, std::string_view profile);
  int Bound(const soap::ExchangeRecord& record, std::string_view profile);
  // The statement of Add with that index, prepared on the first use and kept while the file is open.
  sqlite3_stmt* Cached(int index);
  bool Prune();

  std::string path_;
  HistoryLimits limits_;
  Clock clock_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* cached_[3] = {nullptr, nullptr, nullptr};
  State state_ = State::kRetry;
  std::string problem_;
  std::string set_aside_;
  bool damaged_ = false;
  // The last write found the file locked: the next one waits less.
  bool locked_ = false;
  bool noticed_ = false;
  std::int64_t last_added_ = 0;
  std::optional<std::string> notice_;
};

}  // namespace trovik::history
