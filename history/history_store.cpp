/*
 * Keeps records of HTTP exchanges in an SQLite file, pruned by count and age, and gives them back
 * as a list or one at a time. The constructor opens the file, migrating it where needed; the
 * operations then pass through Ready, which opens again after a lock had stopped the opening. Add
 * writes and prunes in one transaction, while List, Count, Load and Clear work directly on the
 * connection. Their SQLite errors go to Failed, which sets a damaged file aside and starts a new
 * one, or notes the problem through Refuse. Connection, state, problem and damage flag are shared
 * by these steps, so their order matters.
 */
#include "history/history_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace trovik::history {

namespace {

using soap::ExchangeKind;
using soap::ExchangeOutcome;
using soap::ExchangeRecord;
using soap::HeaderField;

// A write waits this long for another program's write to end before the exchange goes unkept: a
// window's writes last milliseconds, and a call must not wait on a stuck one. While the lock stays
// (an open transaction in another program), each later exchange waits only the shorter time.
constexpr int kBusyTimeoutMs = 500;
constexpr int kBusyTimeoutWhileLockedMs = 50;

// A file up to this size is checked through at open (20-30 ms for 20 MB); a larger one, whose check
// would hold up the start, has its damage found where a statement meets it.
constexpr std::uintmax_t kCheckedFileBytes = std::uintmax_t{32} << 20;

// One step per version: kMigrations[n] turns a file of version n into one of version n + 1, and says so
// in the file's user_version.
constexpr const char* kMigrations[] = {
    // 0 -> 1: the exchanges. Header lists are length-prefixed blobs (see EncodeHeaders); bodies are
    // blobs, kept byte for byte; *_cut_from is the length of a body before it was cut, NULL when whole.
    "CREATE TABLE exchange ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " started_ns INTEGER NOT NULL,"
    " profile TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " operation TEXT NOT NULL,"
    " url TEXT NOT NULL,"
    " method TEXT NOT NULL,"
    " soap_action TEXT NOT NULL,"
    " remote_address TEXT NOT NULL,"
    " remote_port INTEGER NOT NULL,"
    " local_port INTEGER NOT NULL,"
    " connection_reused INTEGER NOT NULL,"
    " request_line TEXT NOT NULL,"
    " request_headers BLOB NOT NULL,"
    " request_header_bytes INTEGER NOT NULL,"
    " request_body BLOB NOT NULL,"
    " request_body_bytes INTEGER NOT NULL,"
    " request_password_masked INTEGER NOT NULL,"
    " request_body_cut_from INTEGER,"
    " status_line TEXT NOT NULL,"
    " status INTEGER NOT NULL,"
    " response_headers BLOB NOT NULL,"
    " response_header_bytes INTEGER NOT NULL,"
    " response_body BLOB NOT NULL,"
    " response_body_wire_bytes INTEGER NOT NULL,"
    " response_body_bytes INTEGER NOT NULL,"
    " response_body_cut_from INTEGER,"
    " name_lookup_us INTEGER NOT NULL,"
    " connect_us INTEGER NOT NULL,"
    " tls_us INTEGER NOT NULL,"
    " pretransfer_us INTEGER NOT NULL,"
    " first_byte_us INTEGER NOT NULL,"
    " total_us INTEGER NOT NULL,"
    " redirect_us INTEGER NOT NULL,"
    " tls_version TEXT NOT NULL,"
    " tls_cipher TEXT NOT NULL,"
    " tls_subject TEXT NOT NULL,"
    " tls_issuer TEXT NOT NULL,"
    " tls_expiry TEXT NOT NULL,"
    " outcome TEXT NOT NULL,"
    " outcome_text TEXT NOT NULL,"
    " fault_code TEXT NOT NULL,"
    " fault_detail TEXT NOT NULL);"
    "CREATE INDEX exchange_started ON exchange(started_ns);"
    "PRAGMA user_version=1;",
};
// Ties the number of steps to the version: OpenFile's loop uses the file's version as an index
// below kSchemaVersion, so a version raised without a new step would read past the array.
static_assert(std::size(kMigrations) == kSchemaVersion);

// The parameter numbers follow the order of the column list, and Bound binds by number: a new
// column needs its place in the list, in VALUES and in Bound alike. The id is left out, so SQLite
// assigns it.
constexpr const char* kInsert =
    "INSERT INTO exchange (started_ns, profile, kind, operation, url, method, soap_action, remote_address,"
    " remote_port, local_port, connection_reused, request_line, request_headers, request_header_bytes,"
    " request_body, request_body_bytes, request_password_masked, request_body_cut_from, status_line, status,"
    " response_headers, response_header_bytes, response_body, response_body_wire_bytes, response_body_bytes,"
    " response_body_cut_from, name_lookup_us, connect_us, tls_us, pretransfer_us, first_byte_us, total_us,"
    " redirect_us, tls_version, tls_cipher, tls_subject, tls_issuer, tls_expiry, outcome, outcome_text,"
    " fault_code, fault_detail) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15,"
    " ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, ?35,"
    " ?36, ?37, ?38, ?39, ?40, ?41, ?42)";

// Both by an index: the ids below the newest max_exchanges, and what started before the cut-off.
constexpr const char* kPruneByCount = "DELETE FROM exchange WHERE id <= ?1";
constexpr const char* kPruneByAge = "DELETE FROM exchange WHERE started_ns < ?1";

// The statements Add runs, kept prepared.
constexpr const char* kCachedSql[] = {kInsert, kPruneByCount, kPruneByAge};
// The values index both kCachedSql and the store's cached_ array, so their order must be that of
// kCachedSql.
enum CachedIndex { kInsertIndex, kPruneByCountIndex, kPruneByAgeIndex };

// Counted from the clock's epoch as one signed integer, so that SQL can sort and compare start
// times as plain numbers.
std::int64_t Nanoseconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The inverse of Nanoseconds, as far as the clock's own tick allows: where it counts microseconds,
// 1500 ns come back as 1 µs.
std::chrono::system_clock::time_point TimeOf(std::int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

// These names are stored in the file, so changing one would make KindOf misread the rows already
// written.
const char* KindName(ExchangeKind kind) { return kind == ExchangeKind::WsdlFetch ? "wsdl" : "post"; }

// A name it does not know reads as Post, so a row with an unexpected kind still loads.
ExchangeKind KindOf(std::string_view name) {
  return name == "wsdl" ? ExchangeKind::WsdlFetch : ExchangeKind::Post;
}

// Stored names, as with KindName; OutcomeOf must know each of them.
const char* OutcomeName(ExchangeOutcome outcome) {
  switch (outcome) {
    case ExchangeOutcome::Result:
      return "result";
    case ExchangeOutcome::Fault:
      return "fault";
    case ExchangeOutcome::Failure:
      break;
  }
  // Outside the switch, so that a value without a case of its own also gets a name.
  return "failure";
}

// An unknown name counts as a failure rather than as a result.
ExchangeOutcome OutcomeOf(std::string_view name) {
  if (name == "result") return ExchangeOutcome::Result;
  if (name == "fault") return ExchangeOutcome::Fault;
  return ExchangeOutcome::Failure;
}

// Each name and value as its length in decimal, ':' and its bytes: exact for any byte in them.
std::string EncodeHeaders(const std::vector<HeaderField>& fields) {
  // A field with the name "Host" and the value "a:b" becomes "4:Host3:a:b"; the length, not the
  // colon, says where a part ends.
  std::string out;
  for (const HeaderField& field : fields) {
    for (const std::string* part : {&field.name, &field.value}) {
      out += std::to_string(part->size());
      out += ':';
      out += *part;
    }
  }
  return out;
}

// The fields of EncodeHeaders' text, as far as it is well-formed.
std::vector<HeaderField> DecodeHeaders(std::string_view text) {
  std::vector<HeaderField> fields;
  // Takes one length-prefixed part off the front of text. On a malformed part it returns false and
  // leaves text as it was.
  auto next = [&text](std::string& part) {
    const std::size_t colon = text.find(':');
    // At most twelve digits may stand before the colon, which keeps the sum below from overflowing
    // a 64-bit size.
    if (colon == std::string_view::npos || colon == 0 || colon > 12) return false;
    std::size_t size = 0;
    for (char c : text.substr(0, colon)) {
      if (c < '0' || c > '9') return false;
      size = size * 10 + static_cast<std::size_t>(c - '0');
    }
    // Subtracts from what is left instead of adding to size, so nothing can wrap. In "4:Host3:a:b"
    // the colon is at 1 and 11 - 1 - 1 = 9 bytes follow it, enough for 4; removing 6 bytes then
    // leaves "3:a:b" for the value.
    if (size > text.size() - colon - 1) return false;
    part.assign(text.substr(colon + 1, size));
    text.remove_prefix(colon + 1 + size);
    return true;
  };
  while (!text.empty()) {
    HeaderField field;
    // A name without a readable value is dropped, and decoding ends there; the fields before it
    // are kept.
    if (!next(field.name) || !next(field.value)) break;
    fields.push_back(std::move(field));
  }
  return fields;
}

// A record's head again from its first line and fields; none where the exchange had neither.
std::string HeadOf(const std::string& first_line, const std::vector<HeaderField>& fields) {
  if (first_line.empty() && fields.empty()) return {};
  return soap::HeaderBlock(first_line, fields);
}

// The first limit bytes of the body, fewer where a UTF-8 sequence would be split.
std::string_view CutBody(std::string_view body, std::size_t limit) {
  if (body.size() <= limit) return body;
  // body[size] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut lies
  // inside a sequence and moves back. For the bytes 61 C3 A9 and a limit of 2, body[2] is A9, so
  // size becomes 1; body[1] is C3, a lead byte, and "a" remains. A sequence has at most three
  // continuation bytes, so a body that is not UTF-8 loses no more than three extra bytes.
  std::size_t size = limit;
  for (int back = 0; back < 3 && size > 0 && (static_cast<unsigned char>(body[size]) & 0xC0) == 0x80; ++back)
    --size;
  return body.substr(0, size);
}

// Ends in a newline, so that Load can append the notes for both bodies to one text.
std::string CutNote(std::string_view which, std::int64_t original, std::size_t kept) {
  return "The " + std::string(which) + " body was " + std::to_string(original) +
         " bytes long; only its first " + std::to_string(kept) + " bytes were kept in the history.\n";
}

// A prepared statement, finalized when it goes; or one kept prepared elsewhere, reset and its
// parameters cleared when it goes.
class Statement {
 public:
  // A failed prepare is not reported here: its code stays in code_ and comes out of the first
  // Step.
  Statement(sqlite3* db, const char* sql) { code_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  explicit Statement(sqlite3_stmt* kept) : stmt_(kept), kept_(true) {
    // Cached returns null when its prepare failed; with a code set here, Step fails without
    // running a null statement.
    if (kept == nullptr) code_ = SQLITE_NOMEM;
  }
  ~Statement() {
    if (!kept_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_ != nullptr) {
      // A kept statement must be reset before it can be bound again. Clearing the bindings also
      // drops the pointers to texts and blobs bound without a copy, whose owners may be gone by
      // the next use.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Ok() const { return code_ == SQLITE_OK && stmt_ != nullptr; }
  int Code() const { return code_; }
  void Bind(int index, std::int64_t value) { Keep(sqlite3_bind_int64(stmt_, index, value)); }
  // SQLITE_STATIC means that SQLite does not copy the bytes, so the caller must keep them alive
  // and unchanged until the statement has run. The same holds for a non-empty blob.
  void Bind(int index, std::string_view text) {
    Keep(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  }
  void BindBlob(int index, std::string_view bytes) {
    // A zero-length blob is bound as one, not as NULL, so that NOT NULL holds.
    if (bytes.empty()) {
      Keep(sqlite3_bind_zeroblob(stmt_, index, 0));
    } else {
      Keep(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC));
    }
  }
  void BindNull(int index) { Keep(sqlite3_bind_null(stmt_, index)); }
  // SQLITE_ROW, SQLITE_DONE or the failure's code.
  int Step() {
    // Reports an earlier failure of the prepare or of a bind, so callers can bind without checks
    // and look only at the result of the step.
    if (code_ != SQLITE_OK) return code_;
    return sqlite3_step(stmt_);
  }
  // Steps to the end; SQLITE_OK, or the failure's code.
  int Run() {
    int rc = Step();
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt_);
    // Turns SQLITE_DONE into SQLITE_OK, so that callers can compare with one success code, as they
    // do with Exec.
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }
  std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  // To be asked before the column is read as another type, since SQLite leaves the type undefined
  // after a conversion. Load does so for the two cut lengths.
  bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  // Reads text and blob columns alike as raw bytes, so embedded NULs survive. The pointer is
  // fetched before the size, because fetching it may convert the value; NULL and an empty value
  // both give an empty string.
  std::string Text(int column) const {
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    if (data == nullptr || size <= 0) return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
  }

 private:
  // Only the first failure is kept, as later ones may merely follow from it.
  void Keep(int rc) {
    if (code_ == SQLITE_OK && rc != SQLITE_OK) code_ = rc;
  }
  sqlite3_stmt* stmt_ = nullptr;
  bool kept_ = false;
  int code_ = SQLITE_OK;
};

// Drops any rows and the error text; the text can still be read from the connection until the next
// call on it.
int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The result of a query of one integer, or the failure's code in rc.
std::int64_t QueryInt(sqlite3* db, const char* sql, int& rc) {
  // The statement is finalized on return, so it holds no read open when the caller begins a
  // transaction or changes the journal mode.
  Statement statement(db, sql);
  rc = statement.Step();
  // No row at all leaves SQLITE_DONE in rc, which callers treat as a failure. The 0 returned here
  // looks like a real 0, so rc must be checked.
  if (rc != SQLITE_ROW) return 0;
  rc = SQLITE_OK;
  return statement.Int(0);
}

// OpenFile turns on extended result codes, which carry the primary code in their low byte:
// SQLITE_CORRUPT_VTAB is 267, and 267 & 0xFF is 11, SQLITE_CORRUPT.
bool IsDamage(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Works on the primary code as IsDamage does: SQLITE_BUSY_SNAPSHOT, 517, gives 5, SQLITE_BUSY.
bool IsLock(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Creates the folder and its missing parents with mode 0700.
bool MakeFolders(const std::string& folder, std::string& error) {
  // Searching from index 1 skips a leading slash: "/home/u/data" makes "/home", "/home/u" and
  // "/home/u/data" in turn. The last round has slash at npos, where substr gives the whole path,
  // and must leave the loop before npos + 1 wraps to 0.
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot create the folder " + part + ": " + std::strerror(errno);
      return false;
    }
    if (slash == std::string::npos) break;
  }
  struct stat info {};
  // mkdir also reports EEXIST for a plain file of that name, so only this check shows that the
  // path is a folder. stat follows links, so a link to a folder is accepted.
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    error = "cannot create the folder " + folder + ": " + std::strerror(ENOTDIR);
    return false;
  }
  return true;
}

// Makes the file readable and writable by its owner only, before SQLite first opens it: the journal
// files SQLite makes beside it take its mode.
bool PrivateFile(const std::string& path, std::string& error) {
  // The mode applies only to a file created here, and O_NOFOLLOW refuses a path whose last part is
  // a symbolic link.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  // An existing file keeps its mode through open, so bits for group or others are taken away here.
  if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0) ::fchmod(fd, 0600);
  ::close(fd);
  return true;
}

// Tries ".damaged", then ".damaged-2", ".damaged-3" and so on. A leftover "-wal" file alone also
// makes a name taken, because SetAsideDamaged moves the log along and its rename would replace
// that file.
std::string AsideName(const std::string& path) {
  auto taken = [](const std::string& name) {
    std::error_code ignored;
    return std::filesystem::exists(name, ignored) || std::filesystem::exists(name + "-wal", ignored);
  };
  std::string aside = path + ".damaged";
  for (int n = 2; taken(aside); ++n) aside = path + ".damaged-" + std::to_string(n);
  return aside;
}

}  // namespace

HistoryStore::HistoryStore(std::string path, HistoryLimits limits, Clock clock)
    : path_(std::move(path)), limits_(limits), clock_(std::move(clock)) {
  // An empty clock means the system's; Prune takes the age cut-off from it.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  try {
    Open();
  } catch (...) {
    // A file that could not be opened does not fail the construction: the store exists in state
    // kOff, with a notice, and its operations return empty results.
    CloseDb();
    Refuse("the history could not be opened", State::kOff);
  }
}

HistoryStore::~HistoryStore() { CloseDb(); }

// A variable that is unset or holds a relative path counts as missing. With only HOME=/home/u the
// result is /home/u/.local/share/Trovik/history.sqlite; with neither variable it is empty, which
// Open refuses.
std::string HistoryStore::DefaultPath() {
  auto absolute = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
  };
  std::string data = absolute("XDG_DATA_HOME");
  if (data.empty()) {
    const std::string home = absolute("HOME");
    if (home.empty()) return {};
    data = home + (home.ends_with('/') ? "" : "/") + ".local/share";
  }
  return data + (data.ends_with('/') ? "" : "/") + "Trovik/history.sqlite";
}

// May be called repeatedly, also with nothing open. The locked_ flag goes with the connection,
// because the shortened wait was a setting of that connection.
void HistoryStore::CloseDb() {
  locked_ = false;
  for (sqlite3_stmt*& stmt : cached_) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  // Unlike sqlite3_close, sqlite3_close_v2 accepts a connection with a statement still alive, such
  // as the check in OpenFile or the query in List and Load when a failure closes the file under
  // them. The connection then ends with its last statement.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Prepares on first use and keeps the statement until CloseDb, which makes the pointer invalid.
// After a failed prepare the slot stays null, so the next call tries again.
sqlite3_stmt* HistoryStore::Cached(int index) {
  if (cached_[index] == nullptr) {
    sqlite3_prepare_v3(db_, kCachedSql[index], -1, SQLITE_PREPARE_PERSISTENT, &cached_[index], nullptr);
  }
  return cached_[index];
}

// The state decides what follows: kOff ends the keeping, kRetry makes Ready open again, kOpen goes
// on with the same file. The notice is written for the first refusal only; later ones just replace
// problem_.
void HistoryStore::Refuse(std::string reason, State state) {
  problem_ = std::move(reason);
  state_ = state;
  if (!noticed_) {
    noticed_ = true;
    notice_ = "history is not kept: " + problem_;
  }
}

// The exchange empties notice_, which a mere move would leave engaged, so a notice is handed out
// once.
std::optional<std::string> HistoryStore::TakeNotice() { return std::exchange(notice_, std::nullopt); }

void HistoryStore::Open() {
  if (path_.empty())
    return Refuse("there is no folder for it (neither XDG_DATA_HOME nor HOME is set)", State::kOff);
  std::string error;
  const std::string folder = std::filesystem::path(path_).parent_path().string();
  if (!folder.empty() && !MakeFolders(folder, error)) return Refuse(error, State::kOff);
  // A failure without damaged_ has already been refused inside OpenFile, with its own state, and
  // must not be overwritten here.
  if (OpenFile() || !damaged_) return;
  // Copied now, since the second OpenFile changes problem_. If the damaged file cannot be moved,
  // or its replacement is damaged too, the first reason is the one reported.
  const std::string reason = problem_;
  if (SetAsideDamaged() && (OpenFile() || !damaged_)) return;
  Refuse(reason, State::kOff);
}

// Only kRetry leads to another attempt; kOff stays off for the life of the store.
bool HistoryStore::Ready() {
  if (state_ == State::kRetry) Open();
  return state_ == State::kOpen && db_ != nullptr;
}

// Opens and, where needed, migrates the file. A damaged file only sets damaged_ and problem_ (its
// notice waits for whether it can be set aside); other failures are refused.
bool HistoryStore::OpenFile() {
  // Closed before PrivateFile touches the file: closing any descriptor of a file drops the
  // process's POSIX locks on it, including those of an SQLite connection still open here.
  CloseDb();
  damaged_ = false;
  std::string error;
  if (!PrivateFile(path_, error)) {
    Refuse(error, State::kOff);
    return false;
  }
  // There is no SQLITE_OPEN_CREATE because PrivateFile has made the file. An empty file is a valid
  // database with user_version 0, which the steps below fill.
  int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  auto fail = [&](int code, std::string message = {}) {
    // Read before CloseDb, as the text belongs to the connection. A failed open usually leaves a
    // connection too, which holds the message and has to be closed.
    if (message.empty()) message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    damaged_ = IsDamage(code);
    CloseDb();
    if (damaged_) {
      problem_ = path_ + ": " + message;
      state_ = State::kOff;
    } else {
      // A lock may pass, so it leaves kRetry and the next operation opens again.
      Refuse(path_ + ": " + message, IsLock(code) ? State::kRetry : State::kOff);
    }
    return false;
  };
  if (rc != SQLITE_OK) return fail(rc);
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // The version first, before anything writes: a file of a later version stays exactly as it is.
  const std::int64_t version = QueryInt(db_, "PRAGMA user_version", rc);
  if (rc != SQLITE_OK) return fail(rc);
  if (version > kSchemaVersion) {
    CloseDb();
    Refuse(path_ + " was written by a later version of this program (layout " + std::to_string(version) +
               "); it is left as it is",
           State::kOff);
    return false;
  }
  // Version 0 is right for a new, empty file. With a table or anything else in its schema, the
  // file belongs to another program and must not be migrated.
  if (version == 0 && QueryInt(db_, "SELECT count(*) FROM sqlite_schema", rc) != 0) {
    CloseDb();
    Refuse(path_ + " is a database of another kind; it is left as it is", State::kOff);
    return false;
  }
  // Covers the count above: when that query fails it yields 0, which looks like an empty schema.
  if (rc != SQLITE_OK) return fail(rc);
  if (std::error_code ignored;
      version > 0 && std::filesystem::file_size(path_, ignored) <= kCheckedFileBytes) {
    // The argument 1 stops the check at the first problem. A new file has nothing to check, and
    // when the size cannot be read, file_size gives the largest value, which skips the check as
    // for a large file.
    Statement check(db_, "PRAGMA quick_check(1)");
    rc = check.Step();
    if (rc != SQLITE_ROW) return fail(rc);
    if (check.Text(0) != "ok") return fail(SQLITE_CORRUPT, "the file is damaged: " + check.Text(0));
  }
  // WAL: a second window reads while this one writes, and a write waits only for another write.
  if ((rc = Exec(db_, "PRAGMA journal_mode=WAL")) != SQLITE_OK) return fail(rc);
  // These settings belong to the connection, so they are made at each opening. With a write-ahead
  // log, NORMAL can lose the latest commits in a power cut but keeps the file consistent; the
  // limit is 4 MiB.
  if ((rc = Exec(db_, "PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=4194304")) != SQLITE_OK)
    return fail(rc);
  for (std::int64_t v = version; v < kSchemaVersion;) {
    // The write lock is taken before the version is read again, so two windows cannot run the same
    // step. For a new file v is read as 0, step 0 runs, v becomes 1 and the loop ends. The step
    // sets user_version in the same transaction, so tables and version appear together or not at
    // all.
    if ((rc = Exec(db_, "BEGIN IMMEDIATE")) != SQLITE_OK) return fail(rc);
    // Another window may have migrated it meanwhile.
    v = QueryInt(db_, "PRAGMA user_version", rc);
    if (rc == SQLITE_OK && v < kSchemaVersion) {
      rc = Exec(db_, kMigrations[v]);
      ++v;
    }
    if (rc == SQLITE_OK) rc = Exec(db_, "COMMIT");
    if (rc != SQLITE_OK) {
      // Copied before the ROLLBACK, which replaces the connection's message.
      std::string message = sqlite3_errmsg(db_);
      Exec(db_, "ROLLBACK");
      return fail(rc, std::move(message));
    }
  }
  state_ = State::kOpen;
  problem_.clear();
  return true;
}

// Renames the damaged file and leaves its path free for OpenFile to make a new one. It returns
// false, with the file still in place but closed, when the rename fails.
bool HistoryStore::SetAsideDamaged() {
  if (!damaged_) return false;
  CloseDb();
  const std::string aside = AsideName(path_);
  std::error_code ignored;
  std::filesystem::rename(path_, aside, ignored);
  if (ignored) return false;
  set_aside_ = aside;
  // The log and the journal hold changes of the old file, so they move along with it under the
  // matching name. Left behind, they would lie beside the new file as if they were its own.
  for (const char* suffix : {"-wal", "-journal"}) {
    std::error_code none;
    if (std::filesystem::exists(path_ + suffix, none))
      std::filesystem::rename(path_ + suffix, aside + suffix, none);
  }
  // The shared-memory file is only an index of the log, which SQLite can rebuild, so it is
  // removed.
  std::filesystem::remove(path_ + "-shm", ignored);
  return true;
}

// Must be called before another statement runs on the connection, since it reads the connection's
// last error. The system's reason, such as a full disk, is added except for locks.
std::string HistoryStore::Message(int code) const {
  std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  if (const int system = db_ != nullptr ? sqlite3_system_errno(db_) : 0; system != 0 && !IsLock(code)) {
    message += std::string(" (") + std::strerror(system) + ")";
  }
  return message;
}

// Sorts a failure into damage, lock and the rest. A caller that has run something else since the
// failure, such as a ROLLBACK, passes the message it saved.
void HistoryStore::Failed(int code, std::string_view doing, std::string message) {
  if (message.empty()) message = Message(code);
  const std::string reason = path_ + ": " + std::string(doing) + ": " + message;
  if (IsDamage(code)) {
    damaged_ = true;
    // Refused already when the new file does not open for another reason.
    if (SetAsideDamaged() && (OpenFile() || !damaged_)) return;
    // Reached when the file could not be moved or the new one is damaged as well.
    CloseDb();
    return Refuse(reason, State::kOff);
  }
  // The shorter wait lasts until an Add commits or the connection is closed.
  if (IsLock(code) && db_ != nullptr) {
    locked_ = true;
    sqlite3_busy_timeout(db_, kBusyTimeoutWhileLockedMs);
  }
  // The file stays open and in use, so the next exchange is tried again.
  Refuse(reason, State::kOpen);
}

bool HistoryStore::Insert(const ExchangeRecord& r, std::string_view profile) {
  // Failed() may close the file and with it the kept statement: only once the statement is done with.
  const int rc = Bound(r, profile);
  if (rc != SQLITE_OK) {
    Failed(rc, "cannot keep the exchange");
    return false;
  }
  return true;
}

// The numbers are those of kInsert. A failed bind is not checked here: Run returns the first such
// failure without executing the insert.
int HistoryStore::Bound(const ExchangeRecord& r, std::string_view profile) {
  Statement insert(Cached(kInsertIndex));
  const std::string_view request_body = CutBody(r.request_body, limits_.max_body_bytes);
  const std::string_view response_body = CutBody(r.response_body, limits_.max_body_bytes);
  const std::string request_headers = EncodeHeaders(r.RequestHeaders());
  const std::string response_headers = EncodeHeaders(r.ResponseHeaders());
  auto size = [](std::size_t n) { return static_cast<std::int64_t>(n); };
  insert.Bind(1, Nanoseconds(r.started));
  insert.Bind(2, profile);
  insert.Bind(3, std::string_view(KindName(r.kind)));
  insert.Bind(4, r.operation);
  insert.Bind(5, r.url);
  insert.Bind(6, r.method);
  insert.Bind(7, r.soap_action);
  insert.Bind(8, r.remote_address);
  insert.Bind(9, r.remote_port);
  insert.Bind(10, r.local_port);
  insert.Bind(11, r.connection_reused ? 1 : 0);
  insert.Bind(12, r.request_line);
  insert.BindBlob(13, request_headers);
  insert.Bind(14, size(r.request_header_bytes));
  insert.BindBlob(15, request_body);
  insert.Bind(16, size(r.request_body_bytes));
  insert.Bind(17, r.request_password_masked ? 1 : 0);
  // The original length is stored only for a cut body, and NULL otherwise is what tells Load that
  // the body is whole. A body of 250 bytes under a limit of 100 stores 250 here.
  if (request_body.size() < r.request_body.size()) {
    insert.Bind(18, size(r.request_body.size()));
  } else {
    insert.BindNull(18);
  }
  insert.Bind(19, r.status_line);
  insert.Bind(20, r.status);
  insert.BindBlob(21, response_headers);
  insert.Bind(22, size(r.response_header_bytes));
  insert.BindBlob(23, response_body);
  insert.Bind(24, size(r.response_body_wire_bytes));
  insert.Bind(25, size(r.response_body_bytes));
  if (response_body.size() < r.response_body.size()) {
    insert.Bind(26, size(r.response_body.size()));
  } else {
    insert.BindNull(26);
  }
  const soap::PhaseTimes& t = r.times;
  // Seven times fill parameters 27 to 33 and five TLS texts 34 to 38, so the fixed numbers go on
  // at 39. Both lists must keep the column order of kInsert.
  int column = 27;
  for (std::int64_t us : {t.name_lookup_us, t.connect_us, t.tls_us, t.pretransfer_us, t.first_byte_us,
                          t.total_us, t.redirect_us}) {
    insert.Bind(column++, us);
  }
  for (const std::string* text :
       {&r.tls.version, &r.tls.cipher, &r.tls.subject, &r.tls.issuer, &r.tls.expiry}) {
    insert.Bind(column++, *text);
  }
  insert.Bind(39, std::string_view(OutcomeName(r.outcome)));
  insert.Bind(40, r.outcome_text);
  insert.Bind(41, r.fault_code);
  insert.Bind(42, r.fault_detail);
  return insert.Run();
}

// Has to follow Insert on the same connection, inside the same transaction, because the newest id
// comes from the last insert.
bool HistoryStore::Prune() {
  const std::int64_t last = sqlite3_last_insert_rowid(db_);
  int rc = SQLITE_OK;
  {
    Statement by_count(Cached(kPruneByCountIndex));
    // With a newest id of 1050 and a maximum of 1000, ids up to 50 go and 51 to 1050 stay. Gaps in
    // the ids leave fewer rows than the maximum, not more; while the difference is negative,
    // nothing is deleted.
    by_count.Bind(1, last - static_cast<std::int64_t>(limits_.max_exchanges));
    rc = by_count.Run();
  }
  if (rc == SQLITE_OK) {
    // Each statement lives in a block of its own, so both are reset before Failed below, which may
    // finalize them along with the connection.
    Statement by_age(Cached(kPruneByAgeIndex));
    by_age.Bind(1, Nanoseconds(clock_() - limits_.max_age));
    rc = by_age.Run();
  }
  if (rc != SQLITE_OK) {
    Failed(rc, "cannot let go of old exchanges");
    return false;
  }
  return true;
}

AddStatus HistoryStore::Add(const ExchangeRecord& record, std::string_view profile) {
  try {
    if (!Ready()) return AddStatus::kNotKept;
    // Twice at most: after a damaged file was set aside, once more into the new one.
    for (int attempt = 0; attempt < 2 && db_ != nullptr; ++attempt) {
      // IMMEDIATE takes the write lock at the start, so the wait for another writer happens here
      // and not between the insert and the pruning.
      if (const int rc = Exec(db_, "BEGIN IMMEDIATE"); rc != SQLITE_OK) {
        Failed(rc, "cannot keep the exchange");
      } else if (Insert(record, profile) && Prune()) {
        const std::int64_t added = sqlite3_last_insert_rowid(db_);
        if (const int commit = Exec(db_, "COMMIT"); commit == SQLITE_OK) {
          last_added_ = added;
          // The commit shows that the lock is gone, so the full wait applies again.
          if (locked_) sqlite3_busy_timeout(db_, kBusyTimeoutMs);
          locked_ = false;
          problem_.clear();
          return AddStatus::kKept;
        } else {
          // Saved before the ROLLBACK, which would replace it.
          std::string message = Message(commit);
          Exec(db_, "ROLLBACK");
          Failed(commit, "cannot keep the exchange", std::move(message));
        }
      } else if (db_ != nullptr && !sqlite3_get_autocommit(db_)) {
        // The transaction may be gone already: SQLite ends it by itself on some errors, and Failed
        // may have replaced the connection. A ROLLBACK is sent only while one is open.
        Exec(db_, "ROLLBACK");
      }
      // An empty problem_ in state kOpen means that Failed moved a damaged file away and opened a
      // new one, which is the case worth a second attempt. Other failures leave a reason in
      // problem_ and end the loop.
      if (!problem_.empty() || state_ != State::kOpen) break;
    }
  } catch (...) {
    // An exception can come between BEGIN and COMMIT, and an open transaction would make the next
    // BEGIN fail and keep other writers out. The state is passed on unchanged, so a later exchange
    // can still be kept.
    if (db_ != nullptr && !sqlite3_get_autocommit(db_)) Exec(db_, "ROLLBACK");
    Refuse(path_ + ": cannot keep the exchange: out of memory", state_);
  }
  return AddStatus::kNotKept;
}

// Newest first, with the id deciding between equal start times so that pages keep a fixed order.
std::vector<ExchangeSummary> HistoryStore::List(std::size_t offset, std::size_t limit) {
  std::vector<ExchangeSummary> list;
  if (!Ready()) return list;
  try {
    Statement query(
        db_,
        "SELECT id, started_ns, profile, kind, operation, status, total_us, response_body_bytes, outcome,"
        " outcome_text FROM exchange ORDER BY started_ns DESC, id DESC LIMIT ?1 OFFSET ?2");
    // Clamped because a size above INT64_MAX would turn negative in the cast, and SQLite reads a
    // negative LIMIT as no limit.
    query.Bind(1, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
    query.Bind(2, static_cast<std::int64_t>(std::min<std::size_t>(offset, INT64_MAX)));
    int rc = SQLITE_OK;
    while ((rc = query.Step()) == SQLITE_ROW) {
      ExchangeSummary s;
      s.id = query.Int(0);
      s.started = TimeOf(query.Int(1));
      s.profile = query.Text(2);
      s.kind = KindOf(query.Text(3));
      s.operation = query.Text(4);
      s.status = static_cast<int>(query.Int(5));
      s.duration_us = query.Int(6);
      s.size = static_cast<std::size_t>(query.Int(7));
      s.outcome = OutcomeOf(query.Text(8));
      s.outcome_text = query.Text(9);
      list.push_back(std::move(s));
    }
    if (rc != SQLITE_DONE) {
      // A list broken off by a failure is not handed out in part; an empty result can therefore
      // mean a failure as well as an empty history.
      list.clear();
      Failed(rc, "cannot read the history");
    }
  } catch (...) {
    list.clear();
  }
  return list;
}

// Also gives 0 when the history cannot be read.
std::size_t HistoryStore::Count() {
  if (!Ready()) return 0;
  int rc = SQLITE_OK;
  const std::int64_t count = QueryInt(db_, "SELECT count(*) FROM exchange", rc);
  if (rc != SQLITE_OK) {
    Failed(rc, "cannot read the history");
    return 0;
  }
  return static_cast<std::size_t>(count);
}

// Selecting the id as column 0 makes each later column number equal to the parameter number in
// kInsert: the cut lengths are 18 and 26 in both places. A new column must keep the two in step.
std::optional<StoredExchange> HistoryStore::Load(std::int64_t id) {
  if (!Ready()) return std::nullopt;
  try {
    Statement query(
        db_,
        "SELECT id, started_ns, profile, kind, operation, url, method, soap_action, remote_address,"
        " remote_port, local_port, connection_reused, request_line, request_headers,"
        " request_header_bytes, request_body, request_body_bytes, request_password_masked,"
        " request_body_cut_from, status_line, status, response_headers, response_header_bytes,"
        " response_body, response_body_wire_bytes, response_body_bytes, response_body_cut_from,"
        " name_lookup_us, connect_us, tls_us, pretransfer_us, first_byte_us, total_us, redirect_us,"
        " tls_version, tls_cipher, tls_subject, tls_issuer, tls_expiry, outcome, outcome_text,"
        " fault_code, fault_detail FROM exchange WHERE id = ?1");
    query.Bind(1, id);
    const int rc = query.Step();
    if (rc != SQLITE_ROW) {
      // SQLITE_DONE only means that no row has this id, perhaps because it was pruned, and is not
      // reported as a failure.
      if (rc != SQLITE_DONE) Failed(rc, "cannot read the history");
      return std::nullopt;
    }
    StoredExchange stored;
    stored.id = query.Int(0);
    stored.profile = query.Text(2);
    ExchangeRecord& r = stored.record;
    auto size = [&](int column) { return static_cast<std::size_t>(query.Int(column)); };
    r.started = TimeOf(query.Int(1));
    r.kind = KindOf(query.Text(3));
    r.operation = query.Text(4);
    r.url = query.Text(5);
    r.method = query.Text(6);
    r.soap_action = query.Text(7);
    r.remote_address = query.Text(8);
    r.remote_port = static_cast<int>(query.Int(9));
    r.local_port = static_cast<int>(query.Int(10));
    r.connection_reused = query.Int(11) != 0;
    r.request_line = query.Text(12);
    // The head itself is not stored; it is built again from the first line and the decoded fields.
    r.request_head = HeadOf(r.request_line, DecodeHeaders(query.Text(13)));
    r.request_header_bytes = size(14);
    r.request_body = query.Text(15);
    r.request_body_bytes = size(16);
    r.request_password_masked = query.Int(17) != 0;
    r.status_line = query.Text(19);
    r.status = static_cast<int>(query.Int(20));
    r.response_head = HeadOf(r.status_line, DecodeHeaders(query.Text(21)));
    r.response_header_bytes = size(22);
    r.response_body = query.Text(23);
    r.response_body_wire_bytes = size(24);
    r.response_body_bytes = size(25);
    // Columns 27 to 38 in the same order as Bound writes them.
    int column = 27;
    for (std::int64_t* us :
         {&r.times.name_lookup_us, &r.times.connect_us, &r.times.tls_us, &r.times.pretransfer_us,
          &r.times.first_byte_us, &r.times.total_us, &r.times.redirect_us}) {
      *us = query.Int(column++);
    }
    for (std::string* text : {&r.tls.version, &r.tls.cipher, &r.tls.subject, &r.tls.issuer, &r.tls.expiry}) {
      *text = query.Text(column++);
    }
    r.outcome = OutcomeOf(query.Text(39));
    r.outcome_text = query.Text(40);
    r.fault_code = query.Text(41);
    r.fault_detail = query.Text(42);
    if (!query.IsNull(18)) {
      stored.request_body_cut = true;
      // The kept size is that of the body read above, so this must come after it.
      stored.note += CutNote("request's", query.Int(18), r.request_body.size());
    }
    if (!query.IsNull(26)) {
      stored.response_body_cut = true;
      stored.note += CutNote("answer's", query.Int(26), r.response_body.size());
    }
    return stored;
  } catch (...) {
    return std::nullopt;
  }
}

// The DELETE commits by itself, as VACUUM cannot run inside a transaction. If a later step fails,
// the result is false although the rows are already gone. AUTOINCREMENT remembers the highest id,
// so new exchanges do not reuse old ids.
bool HistoryStore::Clear() {
  if (!Ready()) return false;
  int rc = Exec(db_, "DELETE FROM exchange");
  // VACUUM rewrites the file without its free pages; the checkpoint moves that into the file, cuts it
  // to its new size and empties the write-ahead log.
  if (rc == SQLITE_OK) rc = Exec(db_, "VACUUM");
  if (rc == SQLITE_OK) rc = Exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (rc != SQLITE_OK) {
    Failed(rc, "cannot clear the history");
    return false;
  }
  return true;
}

}  // namespace trovik::history
