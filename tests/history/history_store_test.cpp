/*
 * Tests HistoryStore against real SQLite files in a temporary folder. Records are built by
 * FullRecord or Simple, handed to Add, and read back through List, Load and Count, often by a
 * second store opened on the same path to prove that the data reached the file. The fixture
 * supplies the path and a clock that tests move by hand, so ages do not depend on the day of the
 * run. Failure tests damage the file, block its folder, or fork a child that holds a lock, writes
 * alongside or meets a size limit. In those the order of closing, forking and reopening matters,
 * as SQLite connections must not cross a fork.
 */
#include "history/history_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace trovik::history {
namespace {

namespace fs = std::filesystem;
using soap::ExchangeKind;
using soap::ExchangeOutcome;
using soap::ExchangeRecord;
using std::chrono::hours;
using Time = std::chrono::system_clock::time_point;

// A fixed moment on a whole second, so that start times and age cut-offs come out the same on
// every run.
const Time kNow = Time(std::chrono::seconds(1'800'000'000));

// A file that cannot be opened gives an empty string, not a failure. The comparison of bytes
// before and after a store has opened the file relies on the binary mode and on no byte being
// dropped.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The -wal file may be absent, and that counts as 0. On an error file_size returns the largest
// uintmax_t, which would spoil the sums made with this result, hence the test of the error code.
std::uintmax_t SizeOr0(const std::string& path) {
  std::error_code ignored;
  const auto size = fs::file_size(path, ignored);
  return ignored ? 0 : size;
}

// A record with every field set, none to its default.
ExchangeRecord FullRecord() {
  ExchangeRecord r;
  r.kind = ExchangeKind::WsdlFetch;
  // The odd nanoseconds would reveal a store that rounds the start time to micro- or milliseconds.
  // The sum converts implicitly to Time, so this compiles only where system_clock counts in
  // nanoseconds or finer.
  r.started = kNow + std::chrono::nanoseconds(123456789);
  r.operation = "QueryBalance2";
  r.url = "https://gw.example:8443/send.asmx?WSDL";
  r.method = "GET";
  r.soap_action = "\"http://gateway.example/sms/QueryBalance2\"";
  r.remote_address = "::1";
  r.remote_port = 8443;
  r.local_port = 51234;
  r.connection_reused = true;
  r.request_line = "GET /send.asmx?WSDL HTTP/1.1";
  // The X-Odd value holds a colon, a NUL and a tab. Its length of 8 is passed because a string
  // made from the bare literal would end at the NUL, after "a:1".
  r.request_head = soap::HeaderBlock(
      r.request_line, {{"Host", "gw.example:8443"}, {"X-Odd", std::string("a:1\0b\t9:", 8)}, {"Empty", ""}});
  r.request_header_bytes = 77;
  // Ten bytes: three of the opening tag, a NUL, two that are not valid in UTF-8, four of the
  // closing tag. A store that binds the body as a C string or converts it as text would lose some
  // of them.
  r.request_body = std::string("<a>\0\xff\xfe</a>", 10);
  r.request_body_bytes = 10;
  r.request_password_masked = true;
  r.status_line = "HTTP/1.1 500 Internal Server Error";
  r.status = 500;
  r.response_head =
      soap::HeaderBlock("HTTP/1.1 500 Internal Server Error",
                        {{"Content-Type", "text/xml; charset=iso-8859-1"}, {"Set-Cookie", "s=********"}});
  r.response_header_bytes = 99;
  // The two high bytes are Latin-1, as the Content-Type above says, and not valid UTF-8; they must
  // come back unconverted.
  r.response_body = "<?xml version=\"1.0\"?><x>Gr\xfc\xdf</x>";
  r.response_body_wire_bytes = 123;
  // Deliberately not the length of the body above, which is 32, so a store that recomputes the
  // size instead of keeping the given one is found out.
  r.response_body_bytes = 45;
  // Seven different values, so two times swapped on the way in or out would show.
  r.times = {1, 2, 3, 4, 5, 6, 7};
  r.tls = {"TLSv1.3", "TLS_AES_256_GCM_SHA384", "CN=gw.example", "CN=Test CA", "Jan  1 00:00:00 2030 GMT"};
  r.outcome = ExchangeOutcome::Fault;
  r.outcome_text = "Server was unable to process request.";
  r.fault_code = "soap:Server";
  // Both kinds of quote would break an SQL statement into which the text was pasted instead of
  // bound.
  r.fault_detail = "<detail>it's \"so\"</detail>";
  return r;
}

// A plain successful answer for tests that care about order, number or size. The request body is
// left at its default; a test that needs one sets it afterwards.
ExchangeRecord Simple(std::string operation, Time started, std::string body = "<ok/>") {
  ExchangeRecord r;
  r.started = started;
  r.operation = std::move(operation);
  r.status = 200;
  r.response_body = std::move(body);
  // Taken from the record's own body, since the parameter has been moved from by now.
  r.response_body_bytes = r.response_body.size();
  r.times.total_us = 1500;
  r.outcome = ExchangeOutcome::Result;
  return r;
}

// Uses EXPECT throughout, so one run reports each field that differs. A field added to
// ExchangeRecord needs a line here and a telling value in FullRecord, or its loss goes unnoticed.
void ExpectSameRecord(const ExchangeRecord& a, const ExchangeRecord& b) {
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.started, b.started);
  EXPECT_EQ(a.operation, b.operation);
  EXPECT_EQ(a.url, b.url);
  EXPECT_EQ(a.method, b.method);
  EXPECT_EQ(a.soap_action, b.soap_action);
  EXPECT_EQ(a.remote_address, b.remote_address);
  EXPECT_EQ(a.remote_port, b.remote_port);
  EXPECT_EQ(a.local_port, b.local_port);
  EXPECT_EQ(a.connection_reused, b.connection_reused);
  EXPECT_EQ(a.request_line, b.request_line);
  EXPECT_EQ(a.RequestHeaders(), b.RequestHeaders());
  EXPECT_EQ(a.request_header_bytes, b.request_header_bytes);
  EXPECT_EQ(a.request_body, b.request_body);
  EXPECT_EQ(a.request_body_bytes, b.request_body_bytes);
  EXPECT_EQ(a.request_password_masked, b.request_password_masked);
  EXPECT_EQ(a.status_line, b.status_line);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.ResponseHeaders(), b.ResponseHeaders());
  EXPECT_EQ(a.response_header_bytes, b.response_header_bytes);
  EXPECT_EQ(a.response_body, b.response_body);
  EXPECT_EQ(a.response_body_wire_bytes, b.response_body_wire_bytes);
  EXPECT_EQ(a.response_body_bytes, b.response_body_bytes);
  EXPECT_EQ(a.times.name_lookup_us, b.times.name_lookup_us);
  EXPECT_EQ(a.times.connect_us, b.times.connect_us);
  EXPECT_EQ(a.times.tls_us, b.times.tls_us);
  EXPECT_EQ(a.times.pretransfer_us, b.times.pretransfer_us);
  EXPECT_EQ(a.times.first_byte_us, b.times.first_byte_us);
  EXPECT_EQ(a.times.total_us, b.times.total_us);
  EXPECT_EQ(a.times.redirect_us, b.times.redirect_us);
  EXPECT_EQ(a.tls.version, b.tls.version);
  EXPECT_EQ(a.tls.cipher, b.tls.cipher);
  EXPECT_EQ(a.tls.subject, b.tls.subject);
  EXPECT_EQ(a.tls.issuer, b.tls.issuer);
  EXPECT_EQ(a.tls.expiry, b.tls.expiry);
  EXPECT_EQ(a.outcome, b.outcome);
  EXPECT_EQ(a.outcome_text, b.outcome_text);
  EXPECT_EQ(a.fault_code, b.fault_code);
  EXPECT_EQ(a.fault_detail, b.fault_detail);
}

// Reduces a page to its operation names in list order, so one comparison checks which rows came
// and in what order.
std::vector<std::string> Operations(const std::vector<ExchangeSummary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.operation);
  return out;
}

// Runs body in a child process and returns its exit status (128 + signal when killed).
int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  // _exit skips the destructors and exit handlers inherited from the test process. A failed EXPECT
  // in the child would not reach the parent's result, so body reports through its return value, of
  // which the parent sees only the low 8 bits: 0 to 255.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs SQL through a connection of its own, as another program would.
void RunSql(const std::string& path, const std::string& sql) {
  // sqlite3_open creates a missing file. The ASSERT ends only this helper, not the test that
  // called it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  // Error text from sqlite3_exec belongs to the caller; freeing a null pointer is harmless when
  // there was no error.
  sqlite3_free(error);
  sqlite3_close(db);
}

// GoogleTest builds a new fixture for each test, so no test sees another's file. dir_ has to stand
// before path_, which is computed from it in declaration order. The folders data and Trovik do not
// exist at first; creating them is the store's work.
class HistoryStoreTest : public ::testing::Test {
 protected:
  test::TempDir dir_{"trovik-history"};
  std::string path_ = dir_ / "data/Trovik/history.sqlite";
  Time now_ = kNow;
  // Captures the fixture, not a time: a store asks for now_ at each call, so assigning now_ moves
  // the clock of a store that is already open.
  HistoryStore::Clock clock_ = [this] { return now_; };
};

// The first store is closed at the end of its block, so the second can get the record only from
// the file, not from memory.
TEST_F(HistoryStoreTest, KeepsEveryFieldOfARecordAndItsProfile) {
  const ExchangeRecord record = FullRecord();
  std::int64_t id = 0;
  {
    HistoryStore store(path_, {}, clock_);
    ASSERT_TRUE(store.Kept()) << store.Problem();
    EXPECT_EQ(store.Add(record, "Test gateway \xe2\x82\xac"), AddStatus::kKept);
    const auto list = store.List(0, 10);
    ASSERT_EQ(list.size(), 1u);
    id = list[0].id;
    EXPECT_EQ(list[0].started, record.started);
    EXPECT_EQ(list[0].profile, "Test gateway \xe2\x82\xac");
    EXPECT_EQ(list[0].kind, ExchangeKind::WsdlFetch);
    EXPECT_EQ(list[0].operation, "QueryBalance2");
    EXPECT_EQ(list[0].status, 500);
    // The sixth of the values 1 to 7 in FullRecord: the list shows the total time.
    EXPECT_EQ(list[0].duration_us, 6);
    // The list shows response_body_bytes (45), neither the 123 bytes on the wire nor the length of
    // the stored body.
    EXPECT_EQ(list[0].size, 45u);
    EXPECT_EQ(list[0].outcome, ExchangeOutcome::Fault);
    EXPECT_EQ(list[0].outcome_text, record.outcome_text);
    EXPECT_EQ(store.TakeNotice(), std::nullopt);
  }
  // Read back by the next session.
  HistoryStore store(path_, {}, clock_);
  const auto loaded = store.Load(id);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->id, id);
  EXPECT_EQ(loaded->profile, "Test gateway \xe2\x82\xac");
  EXPECT_FALSE(loaded->request_body_cut);
  EXPECT_FALSE(loaded->response_body_cut);
  EXPECT_EQ(loaded->note, "");
  ExpectSameRecord(loaded->record, record);
  // An id that was not given out yields nullopt, not an error or a neighbouring record.
  EXPECT_EQ(store.Load(id + 1), std::nullopt);
}

TEST_F(HistoryStoreTest, TheFolderAndTheFilesAreTheUsersOnly) {
  HistoryStore store(path_, {}, clock_);
  ASSERT_EQ(store.Add(Simple("a", kNow), "p"), AddStatus::kKept);
  struct stat info {};
  // Both levels are made by the store, so the outer folder must be closed to others as well as the
  // inner one.
  for (const std::string& folder : {dir_ / "data", dir_ / "data/Trovik"}) {
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  // Checked while the store is open: SQLite deletes -wal and -shm when the last connection closes,
  // and stat would then fail.
  for (const std::string& file : {path_, path_ + "-wal", path_ + "-shm"}) {
    ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
}

TEST(HistoryStorePath, FollowsXdgDataHomeElseHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string expected;
  };
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  // Copied before the loop, because setenv and unsetenv may invalidate the pointers getenv
  // returned. After this the old pointers serve only to tell an unset variable from one set to
  // nothing.
  const std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
  // A trailing slash is not doubled, and a relative XDG_DATA_HOME is passed over in favour of
  // HOME. If neither variable holds an absolute path the result is empty, which a store takes as
  // having no place for the history.
  for (const Case& c : {Case{"/x/data", "/h", "/x/data/Trovik/history.sqlite"},
                        Case{"/x/data/", "/h", "/x/data/Trovik/history.sqlite"},
                        Case{"relative", "/h", "/h/.local/share/Trovik/history.sqlite"},
                        Case{nullptr, "/h/", "/h/.local/share/Trovik/history.sqlite"},
                        Case{"", "relative", ""}, Case{nullptr, nullptr, ""}}) {
    c.xdg ? setenv("XDG_DATA_HOME", c.xdg, 1) : unsetenv("XDG_DATA_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    // EXPECT and not ASSERT: the environment belongs to the whole process and has to be restored
    // below even after a mismatch.
    EXPECT_EQ(HistoryStore::DefaultPath(), c.expected)
        << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
  }
  old_xdg ? setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1) : unsetenv("XDG_DATA_HOME");
  old_home ? setenv("HOME", saved_home.c_str(), 1) : unsetenv("HOME");
}

TEST_F(HistoryStoreTest, ListsNewestFirstPageByPage) {
  HistoryStore store(path_, {}, clock_);
  // Added out of order; two started at the same moment: the one added later first.
  for (const auto& [op, minutes] : std::vector<std::pair<std::string, int>>{
           {"c", 3}, {"a", 1}, {"e", 5}, {"b", 2}, {"d1", 4}, {"d2", 4}, {"f", 6}}) {
    ASSERT_EQ(store.Add(Simple(op, kNow - hours(1) + std::chrono::minutes(minutes)), "p"), AddStatus::kKept);
  }
  EXPECT_EQ(store.Count(), 7u);
  // The first argument counts rows to skip, the second is the page size. The tie is placed across
  // the page border: d2, added later, ends the first page and d1 begins the second, so an unstable
  // order would repeat or lose a row.
  EXPECT_EQ(Operations(store.List(0, 3)), (std::vector<std::string>{"f", "e", "d2"}));
  EXPECT_EQ(Operations(store.List(3, 3)), (std::vector<std::string>{"d1", "c", "b"}));
  EXPECT_EQ(Operations(store.List(6, 3)), (std::vector<std::string>{"a"}));
  // Skipping exactly all 7 rows gives an empty page, which is how paging ends.
  EXPECT_TRUE(store.List(7, 3).empty());
  EXPECT_EQ(store.List(0, 100).size(), 7u);
}

TEST_F(HistoryStoreTest, KeepsTheNewestExchangesUpToTheCount) {
  HistoryLimits limits;
  limits.max_exchanges = 5;
  HistoryStore store(path_, limits, clock_);
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(store.Add(Simple("op" + std::to_string(i), kNow + std::chrono::seconds(i)), "p"),
              AddStatus::kKept);
    // Checked after every add, since the surplus must go within Add itself: the sixth exchange (i
    // = 5) pushes out op0, and after twelve op7 to op11 remain.
    EXPECT_EQ(store.Count(), std::min(i + 1, 5)) << i;
  }
  EXPECT_EQ(Operations(store.List(0, 100)), (std::vector<std::string>{"op11", "op10", "op9", "op8", "op7"}));
}

TEST_F(HistoryStoreTest, LetsGoOfExchangesOlderThanTheAgeWhenOneIsAdded) {
  HistoryLimits limits;
  limits.max_age = hours(24 * 30);
  HistoryStore store(path_, limits, clock_);
  const Time t0 = kNow;
  for (int day : {0, 10, 20, 29}) {
    // The clock moves along with the start times. On day 29 the oldest exchange is 29 days old,
    // within the limit of 30, so all four are still there.
    now_ = t0 + hours(24 * day);
    ASSERT_EQ(store.Add(Simple("day" + std::to_string(day), now_), "p"), AddStatus::kKept);
  }
  EXPECT_EQ(store.Count(), 4u);
  // 35 days on: day 0 is older than 30 days and goes, the rest stay.
  now_ = t0 + hours(24 * 35);
  ASSERT_EQ(store.Add(Simple("day35", now_), "p"), AddStatus::kKept);
  // The cut-off now lies at day 5, so day10, 25 days old, stays.
  EXPECT_EQ(Operations(store.List(0, 100)), (std::vector<std::string>{"day35", "day29", "day20", "day10"}));
  // An exchange that started before the cut-off (a clock set back) does not stay either.
  ASSERT_EQ(store.Add(Simple("old", now_ - hours(24 * 31)), "p"), AddStatus::kKept);
  // Add answered kKept although the row is gone again: the age is judged by the start time, 31
  // days back, and not by when the row was added.
  EXPECT_EQ(store.Count(), 4u);
}

TEST_F(HistoryStoreTest, CutsABodyOverTheLimitAtACharacterAndSaysSo) {
  struct Case {
    std::string body;
    std::string kept;
  };
  HistoryLimits limits;
  limits.max_body_bytes = 8;
  HistoryStore store(path_, limits, clock_);
  // Three bytes in UTF-8, so a limit of 8 can fall before, inside or right after the character.
  const std::string euro = "\xe2\x82\xac";
  // With 7 digits in front, only the first byte of the euro sign fits, so the cut goes back to 7;
  // with 6 digits two bytes fit, and it goes back to 6. With 5 the sign ends exactly at byte 8 and
  // stays. Eight continuation bytes have no lead byte to go back to, so the cut remains at 8
  // instead of emptying the body.
  for (const Case& c :
       {Case{"12345678", "12345678"}, Case{"123456789", "12345678"}, Case{"1234567" + euro, "1234567"},
        Case{"123456" + euro, "123456"}, Case{"12345" + euro + "x", "12345" + euro},
        Case{std::string(8, '\x80') + "x", std::string(8, '\x80')}}) {
    SCOPED_TRACE(c.body);
    // request_body_bytes is not set here, yet the note below must give the request's real length,
    // so that length has to come from the body itself.
    ExchangeRecord r = Simple("op", kNow, c.body);
    r.request_body = c.body;
    ASSERT_EQ(store.Add(r, "p"), AddStatus::kKept);
    // Every round uses the same start time; the exchange just added still comes first because ties
    // list the later one first.
    const auto loaded = store.Load(store.List(0, 1).at(0).id);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->record.response_body, c.kept);
    EXPECT_EQ(loaded->record.request_body, c.kept);
    // The sizes as they were.
    EXPECT_EQ(loaded->record.response_body_bytes, c.body.size());
    const bool cut = c.kept.size() < c.body.size();
    EXPECT_EQ(loaded->response_body_cut, cut);
    EXPECT_EQ(loaded->request_body_cut, cut);
    if (cut) {
      // For 7 digits and a euro sign the figures are 10 and 7. The request's sentence comes before
      // the answer's, each on a line of its own.
      const std::string tail = " body was " + std::to_string(c.body.size()) + " bytes long; only its first " +
                               std::to_string(c.kept.size()) + " bytes were kept in the history.\n";
      EXPECT_EQ(loaded->note, "The request's" + tail + "The answer's" + tail);
    } else {
      EXPECT_EQ(loaded->note, "");
    }
  }
}

TEST_F(HistoryStoreTest, ABodyOverOneMebibyteIsCutByDefault) {
  HistoryStore store(path_, {}, clock_);
  ASSERT_EQ(store.Add(Simple("big", kNow, std::string(3 << 20, 'x')), "p"), AddStatus::kKept);
  const auto loaded = store.Load(store.List(0, 1).at(0).id);
  ASSERT_TRUE(loaded.has_value());
  // Of 3 << 20 = 3145728 bytes the first 1048576 stay. The body is plain ASCII, so the cut need
  // not move back to a character's start.
  EXPECT_EQ(loaded->record.response_body.size(), std::size_t{1} << 20);
  EXPECT_TRUE(loaded->response_body_cut);
  EXPECT_NE(loaded->note.find("3145728 bytes long"), std::string::npos) << loaded->note;
}

TEST_F(HistoryStoreTest, ClearEmptiesTheFileAndGivesItsPagesBack) {
  HistoryStore store(path_, {}, clock_);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(store.Add(Simple("op", kNow, std::string(40000, static_cast<char>('a' + i % 26))), "p"),
              AddStatus::kKept);
  }
  // Both files are counted, since new rows stand in the -wal file until a checkpoint copies them
  // to the main one. The 100 bodies alone make 4,000,000 bytes.
  const auto before = SizeOr0(path_) + SizeOr0(path_ + "-wal");
  EXPECT_GT(before, 4'000'000u);
  ASSERT_TRUE(store.Clear());
  EXPECT_EQ(store.Count(), 0u);
  // Deleting rows alone would leave the free pages in the file. To stay under 65536 bytes
  // together, the database and its journal must both shrink.
  EXPECT_LT(SizeOr0(path_) + SizeOr0(path_ + "-wal"), 64u * 1024);
  EXPECT_EQ(store.Add(Simple("after", kNow), "p"), AddStatus::kKept);
  EXPECT_EQ(Operations(store.List(0, 10)), (std::vector<std::string>{"after"}));
  // An id is never given twice: a window that still shows an old one finds nothing under it.
  EXPECT_GT(store.List(0, 10).front().id, 100);
}

// How a file found at the history's place is taken: a new one is made at version 1, an older one
// migrated, a later one or another program's database left alone byte for byte with the history off.
TEST_F(HistoryStoreTest, TakesAFileByItsLayoutVersion) {
  // The later version case stands one above the current layout. Raising kSchemaVersion means
  // raising its user_version and the number in its message too.
  struct Case {
    const char* name;
    const char* sql;  // run on the file first; nullptr: no file
    bool kept;
    const char* problem;
  };
  for (const Case& c :
       {Case{"none", nullptr, true, ""}, Case{"empty file", "", true, ""},
        Case{"later version", "CREATE TABLE exchange (x); PRAGMA user_version=2;", false,
             "was written by a later version of this program (layout 2); it is left as it is"},
        Case{"another program's", "CREATE TABLE notes (x); INSERT INTO notes VALUES (1);", false,
             "is a database of another kind; it is left as it is"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "data");
    fs::create_directories(dir_ / "data/Trovik");
    if (c.sql != nullptr) {
      std::ofstream(path_).flush();
      RunSql(path_, c.sql);
    }
    // Read before the store opens the file, for the comparison in the refusing branch; empty when
    // there is no file.
    const std::string bytes = ReadBytes(path_);
    HistoryStore store(path_, {}, clock_);
    EXPECT_EQ(store.Kept(), c.kept) << store.Problem();
    EXPECT_EQ(store.Add(Simple("op", kNow), "p"), c.kept ? AddStatus::kKept : AddStatus::kNotKept);
    if (c.kept) {
      EXPECT_EQ(store.Count(), 1u);
      // A separate connection reads the version from the file itself, beside the open store.
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
      sqlite3_stmt* version = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
      EXPECT_EQ(sqlite3_column_int(version, 0), kSchemaVersion);
      sqlite3_finalize(version);
      sqlite3_close(db);
    } else {
      EXPECT_EQ(store.Problem(), path_ + " " + c.problem);
      EXPECT_EQ(store.TakeNotice(), "history is not kept: " + path_ + " " + c.problem);
      // Taking the notice uses it up, so the user is told once and not at each exchange.
      EXPECT_EQ(store.TakeNotice(), std::nullopt);
      // Clear has to refuse here: the rows in this file are not the history's to delete.
      EXPECT_FALSE(store.Clear());
      EXPECT_EQ(ReadBytes(path_), bytes);
      // Switching the file to write-ahead logging would already change it and could leave a
      // journal beside it.
      EXPECT_FALSE(fs::exists(path_ + "-wal"));
    }
  }
}

// A damaged file is set aside as it is and a new one begun; the exchange is kept in the new one.
TEST_F(HistoryStoreTest, SetsADamagedFileAsideAndBeginsANewOne) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  // The cases fail at different depths: no SQLite header at all, fewer than the header's 100
  // bytes, a sound header that promises more pages than there are, and a sound start with garbage
  // in bytes 12288 to 16383.
  const std::vector<Case> cases = {
      {"not a database", [](std::string& b) { b = std::string(8192, 'n'); }},
      {"header cut short", [](std::string& b) { b.resize(60); }},
      {"cut to half", [](std::string& b) { b.resize(b.size() / 2); }},
      {"a page overwritten",
       [](std::string& b) { std::fill(b.begin() + 4096 * 3, b.begin() + 4096 * 4, '\xa5'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "data");
    {
      // Closing this store moves the journal's content into the main file, so the bytes read next
      // hold all 30 exchanges.
      HistoryStore store(path_, {}, clock_);
      for (int i = 0; i < 30; ++i)
        ASSERT_EQ(store.Add(Simple("old", kNow, std::string(2000, 'o')), "p"), AddStatus::kKept);
    }
    std::string bytes = ReadBytes(path_);
    // Makes sure the file reaches past the overwritten page; otherwise the fill would run beyond
    // the string's end.
    ASSERT_GT(bytes.size(), 4096u * 8);
    c.damage(bytes);
    // The temporary stream is flushed and closed at the end of this statement, before the store
    // below opens the file.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;

    HistoryStore store(path_, {}, clock_);
    EXPECT_TRUE(store.Kept()) << store.Problem();
    EXPECT_EQ(store.SetAside(), path_ + ".damaged");
    EXPECT_EQ(ReadBytes(path_ + ".damaged"), bytes);
    EXPECT_EQ(store.Add(Simple("new", kNow), "p"), AddStatus::kKept);
    EXPECT_EQ(Operations(store.List(0, 10)), (std::vector<std::string>{"new"}));
    // The history is still being kept, so there is nothing to tell through this channel; SetAside
    // reports where the old file went.
    EXPECT_EQ(store.TakeNotice(), std::nullopt);
  }
}

// A second set aside does not replace the first.
TEST_F(HistoryStoreTest, ASecondDamagedFileGoesBesideTheFirst) {
  // The folder is not cleared between rounds: the first .damaged file has to be there when the
  // second round looks for a free name.
  for (const std::string& aside : {path_ + ".damaged", path_ + ".damaged-2"}) {
    fs::create_directories(dir_ / "data/Trovik");
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
    HistoryStore store(path_, {}, clock_);
    EXPECT_EQ(store.SetAside(), aside);
    EXPECT_TRUE(store.Kept());
  }
  EXPECT_TRUE(fs::exists(path_ + ".damaged"));
}

// A file damaged while the store has it open: the next exchange finds it out, and the file goes aside.
TEST_F(HistoryStoreTest, DamageFoundWhileOpenSetsTheFileAsideAndKeepsTheExchange) {
  HistoryStore store(path_, {}, clock_);
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(store.Add(Simple("old", kNow, std::string(2000, 'o')), "p"), AddStatus::kKept);
  // Everything into the file, then pages of the table overwritten behind the store's back.
  RunSql(path_, "PRAGMA wal_checkpoint(TRUNCATE)");
  {
    std::fstream file(path_, std::ios::binary | std::ios::in | std::ios::out);
    // The first 4096 bytes, with SQLite's header, are spared, so the damage shows only when the
    // table's pages are read. The garbage covers bytes 4096 to 36863.
    file.seekp(4096);
    const std::string garbage(4096 * 8, '\xa5');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  std::vector<AddStatus> statuses;
  for (int i = 0; i < 3; ++i)
    statuses.push_back(store.Add(Simple("new", kNow + std::chrono::seconds(i)), "p"));
  store.List(0, 100);
  EXPECT_EQ(store.SetAside(), path_ + ".damaged");
  EXPECT_EQ(statuses, std::vector<AddStatus>(3, AddStatus::kKept));
  // The 30 old exchanges went with the damaged file. All three new ones are in the fresh file,
  // including the one whose Add met the damage.
  EXPECT_EQ(store.Count(), 3u);
  EXPECT_TRUE(store.Kept()) << store.Problem();
}

TEST_F(HistoryStoreTest, AFolderThatCannotBeMadeTurnsTheHistoryOffWithOneNotice) {
  // A file where the folder would be.
  dir_.Write("data", "x");
  HistoryStore store(path_, {}, clock_);
  EXPECT_FALSE(store.Kept());
  // Each add is refused quietly, and the three refusals together leave a single notice.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(store.Add(Simple("op", kNow), "p"), AddStatus::kNotKept);
  const auto notice = store.TakeNotice();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(*notice,
            "history is not kept: cannot create the folder " + (dir_ / "data/Trovik") + ": Not a directory");
  EXPECT_EQ(store.TakeNotice(), std::nullopt);
  EXPECT_TRUE(store.List(0, 10).empty());

  // An empty path is what DefaultPath gives when the environment names no folder.
  HistoryStore nowhere("", {}, clock_);
  EXPECT_EQ(nowhere.Add(Simple("op", kNow), "p"), AddStatus::kNotKept);
  EXPECT_EQ(nowhere.TakeNotice(),
            "history is not kept: there is no folder for it (neither XDG_DATA_HOME nor HOME is set)");
}

// A pipe from parent to child and one back, for a child that holds a lock until told to let go.
struct Signals {
  // In each pair index 0 is the end to read from and index 1 the end to write to.
  int to_child[2] = {-1, -1};
  int to_parent[2] = {-1, -1};
  // Has to be constructed before fork, so that both processes inherit the same pipes.
  Signals() {
    EXPECT_EQ(pipe(to_child), 0);
    EXPECT_EQ(pipe(to_parent), 0);
  }
  ~Signals() {
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
  }
  static bool Send(int fd) { return write(fd, "x", 1) == 1; }
  // Blocks until a byte arrives, which makes it the point where one process waits for the other.
  static bool Wait(int fd) {
    char c = 0;
    return read(fd, &c, 1) == 1;
  }
};

// Another program (a second window, the sqlite3 shell) holds the write lock: the exchange is not kept,
// told once, and reading goes on; once the lock is gone, exchanges are kept again.
TEST_F(HistoryStoreTest, ALockHeldByAnotherProcessCostsOnlyTheExchangesMeanwhile) {
  {
    HistoryStore earlier(path_, {}, clock_);
    ASSERT_EQ(earlier.Add(Simple("before", kNow), "p"), AddStatus::kKept);
  }
  // No connection is open across the fork: SQLite's locks do not survive one.
  Signals signals;
  const pid_t pid = fork();
  if (pid == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK) _exit(2);
    // BEGIN IMMEDIATE takes the write lock at once, without needing a change to write. The parent
    // is signalled only afterwards, so its adds are sure to meet the lock.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) _exit(3);
    Signals::Send(signals.to_parent[1]);
    Signals::Wait(signals.to_child[0]);
    _exit(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 4);
  }
  ASSERT_TRUE(Signals::Wait(signals.to_parent[0]));
  // A window started meanwhile opens the file and reads it.
  HistoryStore store(path_, {}, clock_);
  // Opening an existing history must not need the write lock, or a second window could not even
  // show the list.
  EXPECT_TRUE(store.Kept()) << store.Problem();
  EXPECT_EQ(Operations(store.List(0, 10)), (std::vector<std::string>{"before"}));
  EXPECT_EQ(store.Add(Simple("locked1", kNow + hours(1)), "p"), AddStatus::kNotKept);
  EXPECT_EQ(store.Add(Simple("locked2", kNow + hours(2)), "p"), AddStatus::kNotKept);
  // Kept() follows the last attempt: false after a refused add, true again below after one that
  // succeeds.
  EXPECT_FALSE(store.Kept());
  EXPECT_EQ(store.TakeNotice(),
            "history is not kept: " + path_ + ": cannot keep the exchange: database is locked");
  EXPECT_EQ(store.TakeNotice(), std::nullopt);
  EXPECT_EQ(Operations(store.List(0, 10)), (std::vector<std::string>{"before"}));
  ASSERT_TRUE(Signals::Send(signals.to_child[1]));
  int status = 0;
  // Waiting for the child's exit ensures that its transaction has ended before the next add.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(store.Add(Simple("after", kNow + hours(3)), "p"), AddStatus::kKept);
  EXPECT_TRUE(store.Kept());
  EXPECT_EQ(store.TakeNotice(), std::nullopt);
  // The exchanges refused during the lock are not made up for later.
  EXPECT_EQ(Operations(store.List(0, 10)), (std::vector<std::string>{"after", "before"}));
  // A busy database must not be mistaken for a damaged one.
  EXPECT_FALSE(fs::exists(path_ + ".damaged"));
}

// Two windows adding at once: each waits for the other's short write, and neither loses an exchange.
TEST_F(HistoryStoreTest, TwoProcessesAddingAtOnceKeepEveryExchange) {
  constexpr int kEach = 200;
  Signals signals;
  const pid_t pid = fork();
  if (pid == 0) {
    // The child opens the file first and signals when it is ready. The parent opens its own store
    // only after that, so no connection is shared across the fork and the two do not race to
    // create the file.
    HistoryStore other(path_, {}, [] { return kNow; });
    Signals::Send(signals.to_parent[1]);
    int kept = 0;
    for (int i = 0; i < kEach; ++i) kept += other.Add(Simple("child", kNow), "child") == AddStatus::kKept;
    // The count of 200 is checked in the child, as its result can travel back only as an exit
    // status.
    _exit(kept == kEach ? 0 : 1);
  }
  ASSERT_TRUE(Signals::Wait(signals.to_parent[0]));
  HistoryStore store(path_, {}, clock_);
  int kept = 0;
  for (int i = 0; i < kEach; ++i) kept += store.Add(Simple("parent", kNow), "parent") == AddStatus::kKept;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(kept, kEach) << store.Problem();
  EXPECT_EQ(store.Count(), 2u * kEach);
}

// A full disk, as a limit on the size of the files the process writes: the exchanges that do not fit
// are not kept, told once, without a failure reaching the caller; those kept before stay, and the file
// is not taken for damaged.
TEST_F(HistoryStoreTest, AFullDiskCostsOnlyTheExchangesThatDoNotFit) {
  { HistoryStore store(path_, {}, clock_); }
  // Run in a child because the hard limit is lowered too and, without privileges, cannot be raised
  // again for the tests that follow.
  const int kept_before_full = InChild([&] {
    // By default SIGXFSZ ends the process; when it is ignored, the write fails with an error that
    // SQLite can report.
    signal(SIGXFSZ, SIG_IGN);
    HistoryStore store(path_, {}, [] { return kNow; });
    if (!store.Kept()) return 200;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 1 << 20;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 201;
    int kept = 0;
    int not_kept = 0;
    int notices = 0;
    // 60 bodies of 50000 bytes make 3,000,000, well over the 1048576 bytes a single file may
    // reach, so some adds must fail.
    for (int i = 0; i < 60; ++i) {
      const AddStatus status =
          store.Add(Simple("op", kNow, std::string(50000, static_cast<char>('a' + i % 26))), "p");
      (status == AddStatus::kKept ? kept : not_kept) += 1;
      if (const auto notice = store.TakeNotice()) {
        ++notices;
        if (notice->find("history is not kept: " + path_ + ": cannot keep the exchange: ") != 0) return 202;
        // SQLite words this failure as "database or disk is full" or "disk I/O error", depending
        // on where the write stops; both contain the word looked for.
        if (notice->find("disk") == std::string::npos) return 205;
      }
      // All the bodies are of equal size, so once one has not fitted no later one is expected to.
      if (not_kept > 0 && status == AddStatus::kKept) return 203;
    }
    if (notices != 1 || not_kept == 0 || !store.SetAside().empty()) return 204;
    return kept;
  });
  // A good run returns at most 60, so this also catches the child's codes from 200 up and a death
  // by signal, reported as 128 or more.
  ASSERT_LT(kept_before_full, 60);
  EXPECT_GT(kept_before_full, 0);
  HistoryStore store(path_, {}, clock_);
  EXPECT_TRUE(store.Kept()) << store.Problem();
  EXPECT_EQ(store.SetAside(), "");
  // Exactly the exchanges that Add reported as kept are in the file: none lost, and no refused one
  // half written.
  EXPECT_EQ(store.Count(), static_cast<std::size_t>(kept_before_full));
  EXPECT_EQ(store.Add(Simple("later", kNow), "p"), AddStatus::kKept);
}

}  // namespace
}  // namespace trovik::history
