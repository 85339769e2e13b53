/*
 * Plays an SMS gateway in memory: it checks a login, runs the operation a request names and
 * returns its result as text, refusals included, as "ERROR: ..." strings. Handle and
 * HandleIfRemembered settle the login before the lock is taken; Answer then holds mutex_, delivers
 * the jobs that have come due and hands over to the sending, listing or cancelling code, which
 * relies on that lock. Jobs sit in jobs_ in the order of their numbers, with jobs_of_ and open_ as
 * indexes by user and by due time, and messages sit in inbox_ with received_order_ as their
 * overall order. A change to one of these has to be made in the others too. Times are milliseconds
 * since 0001-01-01 in UTC.
 */
#include "gateway.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "sms/segments.h"
#include "soap/text.h"

namespace trovik::sandbox {

namespace {

using soap::ValueType;
using std::chrono::system_clock;

constexpr std::string_view kWrongLogin = "ERROR: wrong user or password";
constexpr std::string_view kNoRecipients = "ERROR: no recipients";
constexpr std::string_view kEmptyMessage = "ERROR: empty message";
constexpr std::string_view kBalanceTooLow = "ERROR: balance too low";
constexpr std::string_view kInvalidDate = "ERROR: invalid date";

constexpr std::array<std::string_view, 4> kUserNames = {"User", "USERNAME", "USER", "serial"};
constexpr std::array<std::string_view, 4> kPasswordNames = {"Password", "PASSWORD", "PASS", "password"};

// Where a sending operation keeps its recipients, its content and its send date.
struct SendShape {
  std::string_view operation;
  std::string_view recipient;
  std::string_view content;
  // Content that arrives as text is still counted in bytes when this is set. SendMMS is settled
  // before Send looks at it.
  bool binary;
  // Empty for an operation without a send date, which is then sent at once. The names are looked
  // up as spelled here, with SendDate and sendDate both in use.
  std::string_view date;
};

constexpr std::array<SendShape, 15> kSends = {{
    {"SendSimpleSMS2", "Recipient", "SMSText", false, ""},
    {"SendSimpleSMS3", "DESTADDR", "MESSAGE", false, ""},
    {"SendSimpleSMS4", "AN", "TEXT", false, ""},
    {"SendSimpleSMS", "Recipient", "SMSText", false, ""},
    {"SendText", "Recipient", "SMSText", false, "SendDate"},
    {"SendText2", "Recipient", "SMSText", false, "SendDate"},
    {"SendSMS", "Recipient", "SMSText", false, "SendDate"},
    {"SendSMS2", "Recipient", "SMSText", false, "SendDate"},
    {"TROVIK", "bRecipient", "Msg", false, "SendDate"},
    {"SendBinURL", "Recipient", "URL", false, "sendDate"},
    {"SendBinData", "Recipient", "Data", true, "sendDate"},
    {"SendBinData2", "Recipient", "Data", true, "sendDate"},
    {"SendUDH", "Recipient", "Data", true, "sendDate"},
    {"WapPush", "Recipient", "Text", false, "sendDate"},
    {"SendMMS", "Recipient", "Data", true, "SendDate"},
}};

// Compares whole names, so "SendSMS" does not match "SendSMS2" and the order of the table does not
// matter. The pointer leads into a constant table and stays valid.
const SendShape* FindSend(std::string_view operation) {
  for (const auto& shape : kSends) {
    if (shape.operation == operation) return &shape;
  }
  return nullptr;
}

// The first name that is present decides, even if its text is empty; later names are then not
// tried.
std::string FirstPresent(const SoapRequest& request, const std::array<std::string_view, 4>& names) {
  for (auto name : names) {
    if (request.Find(name) != nullptr) return request.Text(name);
  }
  return {};
}

std::string Trimmed(std::string_view text) { return std::string(soap::Trim(text)); }

constexpr Instant kMillisecondsPerDay = 86'400'000;
// Days from 0001-01-01 to 1970-01-01, where the C library's seconds count from.
constexpr std::int64_t kUnixEpochDays = 719'162;
constexpr std::int64_t kUnixEpochSeconds = kUnixEpochDays * 86'400;

// Days since 0001-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm); a day past the end of
// its month counts on into the next.
std::int64_t DaysFromYearOne(std::int64_t year, int month, int day) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the very end.
  year -= month <= 2 ? 1 : 0;
  // Division rounds toward zero, so a negative year is moved down by 399 first to land in the
  // right block of 400 years.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0 for March, 31
  // for April, 306 for January.
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // A block of 400 years has 146'097 days. For 1970-01-01 the era is 4, the year of the era 369
  // and the day of the era 135'080; together 719'468, which cancels out and leaves kUnixEpochDays.
  return era * 146'097 + day_of_era - 719'468 + kUnixEpochDays;
}

int DaysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month must be 1 to 12, as it indexes the table. ParseWhen checks that earlier in the same
  // condition.
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Local time minus UTC in seconds at a moment given in seconds since 1970; zero where the C library
// knows no zone for it.
std::int64_t LocalOffsetSeconds(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  // Positive east of Greenwich, with daylight saving included when it is in force at that moment.
  return local.tm_gmtoff;
}

// A clock reading as local "YYYY-MM-DD hh:mm:ss".
std::string FormatTime(Instant when) {
  // Cuts off the milliseconds, then moves the count from year one to 1970, where the C library
  // starts.
  const auto t = static_cast<std::time_t>(when / 1000 - kUnixEpochSeconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return {};
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// One line of a list: CR and LF inside a text would break the list apart.
std::string OneLine(std::string_view text) {
  // Each character is replaced by one blank, so a CR LF pair becomes two and the length stays.
  std::string out(text);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// The break goes between lines and not after the last; an empty list gives an empty text. Lines
// here start with a number, so an empty first line, which would lose its break, does not occur.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += "\r\n";
    out += line;
  }
  return out;
}

bool Digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  // Checked before any character is read, so callers may ask at positions past the end. On a
  // failure value may hold a partial number and must not be used.
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::vector<std::string> SplitRecipients(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs one step past the last character, so the end of the text closes the last number just as a
  // separator does.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\r' || text[i] == '\n' || text[i] == ',' || text[i] == ';') {
      std::string number = Trimmed(text.substr(start, i - start));
      // Empty pieces are dropped and duplicates kept: "1, 2;;2" gives 1, 2 and 2, and each of them
      // is charged.
      if (!number.empty()) out.push_back(std::move(number));
      start = i + 1;
    }
  }
  return out;
}

Instant InstantOf(system_clock::time_point when) {
  // floor and not a plain cast, so a moment before 1970 with a fraction of a millisecond goes to
  // the earlier one, as later moments do.
  return kUnixEpochDays * kMillisecondsPerDay +
         std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

// Reads YYYY-MM-DD or DD.MM.YYYY, then optionally 'T' or a blank with hh:mm, seconds, a fraction,
// and 'Z' or an offset such as +02:00. Without an offset the time is local. Anything else gives no
// value.
std::optional<Instant> ParseWhen(std::string_view text, bool* date_only) {
  int millisecond = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::size_t pos = 0;
  // A failed first form may leave part of a number in year: "24.12.2030" leaves 24. The second
  // form reads year, month and day all afresh.
  if (Digits(text, 0, 4, year) && text.size() >= 10 && text[4] == '-' && text[7] == '-' &&
      Digits(text, 5, 2, month) && Digits(text, 8, 2, day)) {
    pos = 10;
  } else if (Digits(text, 0, 2, day) && text.size() >= 10 && text[2] == '.' && text[5] == '.' &&
             Digits(text, 3, 2, month) && Digits(text, 6, 4, year)) {
    pos = 10;
  } else {
    return std::nullopt;
  }
  const bool has_time = pos < text.size() && (text[pos] == 'T' || text[pos] == ' ');
  // Set before the rest is checked, so it means something only when a value is returned.
  if (date_only != nullptr) *date_only = !has_time;
  std::optional<int> offset_minutes;
  if (has_time) {
    ++pos;
    if (!Digits(text, pos, 2, hour) || pos + 2 >= text.size() || text[pos + 2] != ':' ||
        !Digits(text, pos + 3, 2, minute)) {
      return std::nullopt;
    }
    pos += 5;
    if (pos < text.size() && text[pos] == ':') {
      if (!Digits(text, pos + 1, 2, second)) return std::nullopt;
      pos += 3;
      if (pos < text.size() && text[pos] == '.') {
        // Thousandths from the first three digits; further digits are cut off.
        int digits = 0;
        for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
          if (digits < 3) millisecond = millisecond * 10 + (text[pos] - '0');
        }
        // Fills up a short fraction: ".5" has left 5 after one digit and becomes 500. For ".1239"
        // digits is 4 by now and 123 stays.
        for (; digits < 3; ++digits) millisecond *= 10;
      }
    }
    if (pos < text.size() && text[pos] == 'Z') {
      offset_minutes = 0;
      ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      int oh = 0, om = 0;
      if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
          !Digits(text, pos + 4, 2, om)) {
        return std::nullopt;
      }
      // "-03:30" gives -210 minutes. Taking that away below moves the moment later, as UTC is
      // ahead of such a clock.
      offset_minutes = (text[pos] == '-' ? -1 : 1) * (oh * 60 + om);
      pos += 6;
    }
  }
  // The position has to be at the very end, which refuses trailing characters. Second 60 is
  // allowed for a leap second and counts on into the next minute.
  if (pos != text.size() || year < 1 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // The wall-clock time as written, then moved back by its offset; a local time takes the zone's offset
  // at that moment, looked up once more from the first guess so that a change of offset in between
  // (daylight saving) counts.
  const std::int64_t wall_seconds =
      DaysFromYearOne(year, month, day) * 86'400 + hour * 3'600 + minute * 60 + second;
  std::int64_t offset_seconds = 0;
  if (offset_minutes) {
    offset_seconds = *offset_minutes * 60LL;
  } else {
    const std::int64_t unix_wall = wall_seconds - kUnixEpochSeconds;
    // Take a zone that goes from one hour ahead to two at 01:00 UTC. For a local 01:30 that day
    // the first lookup reads 01:30 as UTC and finds two hours; the second looks at 23:30 UTC the
    // day before and finds the right one hour.
    offset_seconds = LocalOffsetSeconds(unix_wall - LocalOffsetSeconds(unix_wall));
  }
  return (wall_seconds - offset_seconds) * 1000 + millisecond;
}

// At least one job is kept, or Send's own DropOldest would remove the job it has just made. The
// unknown user's hash is made from the member accounts_, since the parameter has been moved from;
// accounts_ must therefore be declared before it.
Gateway::Gateway(std::vector<Account> accounts, Clock clock, std::size_t keep)
    : clock_(std::move(clock)),
      keep_(std::max<std::size_t>(keep, 1)),
      accounts_(std::move(accounts)),
      unknown_user_hash_(UnknownUserHash(accounts_)) {}

void Gateway::SetNotice(Notice notice) {
  std::lock_guard lock(mutex_);
  // The notice is later called from DropOldest while mutex_ is held, so it must not call back into
  // a method that takes the lock.
  notice_ = std::move(notice);
}

std::string Gateway::UserOf(const SoapRequest& request) { return FirstPresent(request, kUserNames); }

std::optional<std::int64_t> Gateway::Balance(std::string_view user) const {
  std::lock_guard lock(mutex_);
  for (const auto& account : accounts_) {
    if (account.user == user) return account.balance;
  }
  return std::nullopt;
}

std::optional<std::size_t> Gateway::Authenticate(const SoapRequest& request) {
  const std::string user = UserOf(request);
  const std::string password = FirstPresent(request, kPasswordNames);
  // Runs without mutex_, so it must not depend on balances, which change under the lock. The
  // result is an index into accounts_.
  return CheckLogin(accounts_, user, password, unknown_user_hash_, verified_);
}

std::optional<std::string> Gateway::HandleIfRemembered(const SoapRequest& request) {
  const auto login = verified_.Find(UserOf(request), FirstPresent(request, kPasswordNames));
  // Returns before anything has changed, so the caller can run the same request again through
  // Handle.
  if (!login) return std::nullopt;
  return Answer(request, login);
}

// The password check runs before the lock, so that one request's hash holds up no other request.
std::string Gateway::Handle(const SoapRequest& request) { return Answer(request, Authenticate(request)); }

std::string Gateway::Answer(const SoapRequest& request, std::optional<std::size_t> login) {
  std::lock_guard lock(mutex_);
  // Done first, even for a failed login, so lists, statuses and cancellations see each job as it
  // stands at this moment.
  Deliver(InstantOf(clock_()));
  if (!login) return std::string(kWrongLogin);
  Account* account = &accounts_[*login];
  const std::string_view name = request.operation->name;
  if (FindSend(name) != nullptr) return Send(request, *account);
  if (name == "QueryBalance" || name == "QueryBalance2") return std::to_string(account->balance);
  // Matched anywhere in the name; ListReceived then tells the variants apart by how the name
  // begins.
  if (name.find("RecivedSMS") != std::string_view::npos) return ListReceived(request, *account);
  if (name.starts_with("GetJobs") || name == "GetGetJobsWithStatusResult") return ListJobs(request, *account);
  if (name == "StornoOpenJob") return Storno(request, *account);
  return "ERROR: operation " + std::string(name) + " is not offered";
}

std::string Gateway::Send(const SoapRequest& request, Account& account) {
  // Dereferenced unchecked, because Answer calls Send only after FindSend has found this
  // operation.
  const SendShape& shape = *FindSend(request.operation->name);
  const InputValue* to = request.Find(shape.recipient);
  std::vector<std::string> recipients;
  if (to != nullptr && !to->nil) {
    if (to->type == ValueType::StringArray) {
      for (const auto& item : to->items) {
        // One item of the array may itself hold several numbers, so each is split like a plain
        // text.
        for (auto& number : SplitRecipients(item)) recipients.push_back(std::move(number));
      }
    } else if (to->type == ValueType::ByteArray) {
      recipients = SplitRecipients(std::string(to->bytes.begin(), to->bytes.end()));
    } else {
      recipients = SplitRecipients(to->text);
    }
  }
  // Up to the cost check nothing has been changed, so a refusal leaves no trace in the balance or
  // the jobs.
  if (recipients.empty()) return std::string(kNoRecipients);

  const InputValue* content = request.Find(shape.content);
  int parts = 0;
  std::string text;
  if (content != nullptr && !content->nil) {
    if (content->type == ValueType::ByteArray) {
      // Only the plain text branch below fills text. Binary and MMS content is counted but not
      // kept, and so does not show up in an inbox.
      parts = sms::BinarySegments(content->bytes.size());
    } else if (request.operation->name == "SendMMS") {
      parts = content->text.empty() ? 0 : 1;
    } else if (shape.binary) {
      parts = sms::BinarySegments(content->text.size());
    } else {
      text = content->text;
      parts = sms::SegmentText(text).segments;
    }
  }
  // Zero parts stands for content that is missing, nil or empty alike.
  if (parts == 0) return std::string(kEmptyMessage);

  // Parts times recipients: 2 parts to 3 numbers cost 6. A balance of 6 is enough and goes to 0; 5
  // is refused. Both are widened before multiplying.
  const std::int64_t cost = static_cast<std::int64_t>(parts) * static_cast<std::int64_t>(recipients.size());
  if (cost > account.balance) return std::string(kBalanceTooLow);

  const Instant now = InstantOf(clock_());
  Instant due = now;
  std::string due_text;
  if (!shape.date.empty()) {
    // A send date the gateway cannot read means "now", as does none; one it reads is listed as written.
    std::string date = Trimmed(request.Text(shape.date));
    if (auto when = ParseWhen(date)) {
      due = *when;
      due_text = std::move(date);
    }
  }
  if (due_text.empty()) due_text = FormatTime(now);
  account.balance -= cost;
  Job job;
  job.id = next_job_++;
  job.user = account.user;
  job.operation = std::string(request.operation->name);
  job.created = now;
  job.due = due;
  job.due_text = std::move(due_text);
  // The count is kept on its own, because the list of numbers is cleared on delivery while
  // listings and refunds still need it.
  job.recipients = recipients.size();
  job.parts = parts;
  // A send date in the past, or exactly now, is sent at once; only a later one keeps the job open.
  job.status = due > now ? JobStatus::Open : JobStatus::Sent;
  job.to = std::move(recipients);
  job.text = std::move(text);
  const int id = job.id;
  // Has to come before the push, which moves the job and its user name away.
  jobs_of_[job.user].push_back(id);
  jobs_.push_back(std::move(job));
  Job& kept = jobs_.back();
  if (kept.status == JobStatus::Open) {
    // Entries are ordered by due time, then by number, and are erased later by this same pair, so
    // a job's due time must not change while it is open.
    open_.emplace(kept.due, id);
  } else {
    DeliverJob(kept);
  }
  // Comes after the last use of kept, as dropping changes the jobs and their inboxes. The new job
  // itself stays, since at least one is kept.
  DropOldest();
  return "OK " + std::to_string(id);
}

Gateway::Job* Gateway::FindJob(std::int64_t id) {
  if (jobs_.empty() || id < jobs_.front().id) return nullptr;
  // Numbers are given out one by one and jobs leave only at the front, so the place is the
  // distance from the first: with 5 in front, job 7 is at place 2. Taking a job out of the middle
  // would break this.
  const auto place = static_cast<std::uint64_t>(id - jobs_.front().id);
  return place < jobs_.size() ? &jobs_[place] : nullptr;
}

void Gateway::Deliver(Instant now) {
  // The first entry is the earliest due, so the loop can stop at the first one still in the
  // future.
  while (!open_.empty() && open_.begin()->first <= now) {
    Job* job = FindJob(open_.begin()->second);
    open_.erase(open_.begin());
    if (job == nullptr || job->status != JobStatus::Open) continue;
    job->status = JobStatus::Sent;
    DeliverJob(*job);
  }
  DropOldest();
}

void Gateway::DeliverJob(Job& job) {
  if (!job.text.empty()) {
    // A job held open arrives at its send date; one sent at once (its date passed) when it was sent.
    const bool held = job.due > job.created;
    const Instant at = held ? job.due : job.created;
    const std::string at_text = held ? job.due_text : FormatTime(job.created);
    auto& inbox = inbox_[job.user];
    // Each recipient seems to write back: its number becomes the sender of a message with the same
    // text in the job owner's own inbox.
    for (const auto& number : job.to) {
      inbox.push_back({next_received_++, at, at_text, number, job.text, false});
      // Keeps a pointer to the user's inbox, so inboxes must keep their address and are not
      // removed even when empty.
      received_order_.push_back(&inbox);
    }
  }
  job.to.clear();
  job.text.clear();
}

void Gateway::DropOldest() {
  while (jobs_.size() > keep_) {
    Job& oldest = jobs_.front();
    if (oldest.status == JobStatus::Open) {
      // It would never be sent: cancelled, and what it cost given back.
      open_.erase({oldest.due, oldest.id});
      for (auto& account : accounts_) {
        if (account.user == oldest.user) {
          account.balance +=
              static_cast<std::int64_t>(oldest.parts) * static_cast<std::int64_t>(oldest.recipients);
        }
      }
    }
    auto ids = jobs_of_.find(oldest.user);
    // The oldest job of all is also the oldest of its user, so its number is at the front of that
    // user's list. The user name is read before jobs_.pop_front() destroys the job.
    ids->second.pop_front();
    if (ids->second.empty()) jobs_of_.erase(ids);
    jobs_.pop_front();
    // The flag lets the notice out once, not for each job dropped after it.
    if (!dropped_jobs_) {
      dropped_jobs_ = true;
      if (notice_) {
        notice_("trovik-gateway: more than " + std::to_string(keep_) +
                " jobs, dropping the oldest (an open one is cancelled and refunded)");
      }
    }
  }
  while (received_order_.size() > keep_) {
    // The oldest message of all is the first in its own inbox. With arrivals for A, B and A the
    // order holds A, B, A, and each step removes the front of the inbox it names.
    received_order_.front()->pop_front();
    received_order_.pop_front();
    if (!dropped_received_) {
      dropped_received_ = true;
      if (notice_) {
        notice_("trovik-gateway: more than " + std::to_string(keep_) +
                " received messages, dropping the oldest");
      }
    }
  }
}

std::string Gateway::ListReceived(const SoapRequest& request, const Account& account) {
  const std::string_view name = request.operation->name;
  auto found = inbox_.find(account.user);
  std::deque<Received> empty;
  // A user without messages gets the local empty list, so that asking does not create an inbox.
  auto& inbox = found == inbox_.end() ? empty : found->second;
  std::vector<std::string> lines;
  const auto line = [](const Received& m) {
    // The text comes last, so a semicolon inside it does not shift the fields before it.
    return std::to_string(m.id) + ";" + OneLine(m.at_text) + ";" + OneLine(m.from) + ";" + OneLine(m.text);
  };
  if (name.starts_with("GetNew")) {
    // The fetched ones come first, so the new ones are found from the end.
    auto first_new = inbox.end();
    while (first_new != inbox.begin() && !std::prev(first_new)->fetched) --first_new;
    for (auto m = first_new; m != inbox.end(); ++m) {
      // Marked as fetched here only, so the same message is not new a second time; the searches
      // below leave the mark alone.
      m->fetched = true;
      lines.push_back(line(*m));
    }
    return Join(lines);
  }
  const bool search_day = name.starts_with("GetRecived");
  const std::string when_text = Trimmed(request.Text(search_day ? "SearchDate" : "strLastDate"));
  std::optional<Instant> from;
  std::optional<Instant> until;
  if (!when_text.empty()) {
    bool date_only = false;
    from = ParseWhen(when_text, &date_only);
    if (!from) return std::string(kInvalidDate);
    // The range is the 24 hours from the given moment, the end not included. A SearchDate with a
    // time starts at that time and not at midnight.
    if (search_day) until = *from + kMillisecondsPerDay;
  } else if (search_day) {
    return std::string(kInvalidDate);
  }
  for (const auto& m : inbox) {
    // A day search includes its first moment. A last date does not, so a message at exactly that
    // time is not listed again; without a last date the whole inbox is.
    const bool after = !from || (search_day ? m.at >= *from : m.at > *from);
    if (after && (!until || m.at < *until)) lines.push_back(line(m));
  }
  return Join(lines);
}

std::string Gateway::ListJobs(const SoapRequest& request, const Account& account) {
  const std::string_view name = request.operation->name;
  std::optional<Instant> start;
  std::optional<Instant> end;
  if (auto text = Trimmed(request.Text("StartDate")); !text.empty()) {
    if (!(start = ParseWhen(text))) return std::string(kInvalidDate);
  }
  if (auto text = Trimmed(request.Text("EndDate")); !text.empty()) {
    bool date_only = false;
    if (!(end = ParseWhen(text, &date_only))) return std::string(kInvalidDate);
    // A day alone as the end includes that whole day.
    if (date_only) *end += kMillisecondsPerDay - 1;
  }
  // The separator is not trimmed, so a blank can serve as one; only an empty text falls back to
  // the semicolon.
  std::string separator = name == "GetJobs" ? ";" : request.Text("Trennzeichen");
  if (separator.empty()) separator = ";";
  const std::string only = Trimmed(request.Text("JobId"));
  const bool with_status = name == "GetGetJobsWithStatusResult";
  std::vector<std::string> lines;
  const auto list = [&](const Job& job) {
    // The dates are compared with when the job was made, while the line shows when it is due. A
    // job of another user is left out silently, also when asked for by number.
    if (job.user != account.user || (start && job.created < *start) || (end && job.created > *end)) return;
    std::string line = std::to_string(job.id) + separator + job.due_text + separator +
                       std::to_string(job.recipients) + separator + std::to_string(job.parts);
    if (with_status) {
      line += separator;
      line += job.status == JobStatus::Sent ? "sent" : job.status == JobStatus::Open ? "open" : "cancelled";
    }
    lines.push_back(std::move(line));
  };
  if (!only.empty()) {
    // The job of that number alone, written as the gateway writes it.
    int id = 0;
    const auto [end_of_id, error] = std::from_chars(only.data(), only.data() + only.size(), id);
    // Only the number's own spelling counts: "7" finds job 7, while "007" and "7x" give an empty
    // list and not an error.
    if (error == std::errc() && end_of_id == only.data() + only.size() && only == std::to_string(id)) {
      if (const Job* job = FindJob(id)) list(*job);
    }
    return Join(lines);
  }
  if (auto ids = jobs_of_.find(account.user); ids != jobs_of_.end()) {
    // Dereferenced unchecked: DropOldest removes a number from jobs_of_ together with its job, so
    // each number here still has one.
    for (const int id : ids->second) list(*FindJob(id));
  }
  return Join(lines);
}

std::string Gateway::Storno(const SoapRequest& request, Account& account) {
  const InputValue* id = request.Find("JobId");
  Job* job = id == nullptr ? nullptr : FindJob(id->integer);
  // A job of another user gets the same reply as one that does not exist.
  if (job == nullptr || job->user != account.user) return "ERROR: job not found";
  // Answer has already delivered what is due, so a job whose time has come is Sent by now and
  // keeps its cost.
  if (job->status != JobStatus::Open) return "ERROR: job " + std::to_string(job->id) + " is not open";
  // The job stays in jobs_ so that the numbers keep no gap. No longer being Open also keeps
  // DropOldest from giving its cost back a second time.
  job->status = JobStatus::Cancelled;
  open_.erase({job->due, job->id});
  job->to.clear();
  job->text.clear();
  account.balance += static_cast<std::int64_t>(job->parts) * static_cast<std::int64_t>(job->recipients);
  return "OK " + std::to_string(job->id);
}

}  // namespace trovik::sandbox
