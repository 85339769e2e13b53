#include "gateway.h"

#include <algorithm>
#include <array>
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
  bool binary;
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

const SendShape* FindSend(std::string_view operation) {
  for (const auto& shape : kSends) {
    if (shape.operation == operation) return &shape;
  }
  return nullptr;
}

std::string FirstPresent(const SoapRequest& request, const std::array<std::string_view, 4>& names) {
  for (auto name : names) {
    if (request.Find(name) != nullptr) return request.Text(name);
  }
  return {};
}

std::string Trimmed(std::string_view text) { return std::string(soap::Trim(text)); }

std::string FormatTime(system_clock::time_point when) {
  const std::time_t t = system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// One line of a list: CR and LF inside a text would break the list apart.
std::string OneLine(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += "\r\n";
    out += line;
  }
  return out;
}

bool Digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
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
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\r' || text[i] == '\n' || text[i] == ',' || text[i] == ';') {
      std::string number = Trimmed(text.substr(start, i - start));
      if (!number.empty()) out.push_back(std::move(number));
      start = i + 1;
    }
  }
  return out;
}

std::optional<system_clock::time_point> ParseWhen(std::string_view text, bool* date_only) {
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::size_t pos = 0;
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
        for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9';) ++pos;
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
      offset_minutes = (text[pos] == '-' ? -1 : 1) * (oh * 60 + om);
      pos += 6;
    }
  }
  if (pos != text.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  std::time_t t = offset_minutes ? timegm(&tm) - static_cast<std::time_t>(*offset_minutes) * 60 : mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return system_clock::from_time_t(t);
}

Gateway::Gateway(std::vector<Account> accounts, Clock clock)
    : clock_(std::move(clock)), accounts_(std::move(accounts)) {}

std::string Gateway::UserOf(const SoapRequest& request) { return FirstPresent(request, kUserNames); }

std::optional<std::int64_t> Gateway::Balance(std::string_view user) const {
  std::lock_guard lock(mutex_);
  for (const auto& account : accounts_) {
    if (account.user == user) return account.balance;
  }
  return std::nullopt;
}

Account* Gateway::Authenticate(const SoapRequest& request) {
  const std::string user = UserOf(request);
  const std::string password = FirstPresent(request, kPasswordNames);
  for (auto& account : accounts_) {
    if (account.user == user) return VerifyPassword(password, account.password_hash) ? &account : nullptr;
  }
  return nullptr;
}

std::string Gateway::Handle(const SoapRequest& request) {
  std::lock_guard lock(mutex_);
  Deliver(clock_());
  Account* account = Authenticate(request);
  if (account == nullptr) return std::string(kWrongLogin);
  const std::string_view name = request.operation->name;
  if (FindSend(name) != nullptr) return Send(request, *account);
  if (name == "QueryBalance" || name == "QueryBalance2") return std::to_string(account->balance);
  if (name.find("RecivedSMS") != std::string_view::npos) return ListReceived(request, *account);
  if (name.starts_with("GetJobs") || name == "GetGetJobsWithStatusResult") return ListJobs(request, *account);
  if (name == "StornoOpenJob") return Storno(request, *account);
  return "ERROR: operation " + std::string(name) + " is not offered";
}

std::string Gateway::Send(const SoapRequest& request, Account& account) {
  const SendShape& shape = *FindSend(request.operation->name);
  const InputValue* to = request.Find(shape.recipient);
  std::vector<std::string> recipients;
  if (to != nullptr && !to->nil) {
    if (to->type == ValueType::StringArray) {
      for (const auto& item : to->items) {
        for (auto& number : SplitRecipients(item)) recipients.push_back(std::move(number));
      }
    } else if (to->type == ValueType::ByteArray) {
      recipients = SplitRecipients(std::string(to->bytes.begin(), to->bytes.end()));
    } else {
      recipients = SplitRecipients(to->text);
    }
  }
  if (recipients.empty()) return std::string(kNoRecipients);

  const InputValue* content = request.Find(shape.content);
  int parts = 0;
  std::string text;
  if (content != nullptr && !content->nil) {
    if (content->type == ValueType::ByteArray) {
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
  if (parts == 0) return std::string(kEmptyMessage);

  const std::int64_t cost = static_cast<std::int64_t>(parts) * static_cast<std::int64_t>(recipients.size());
  if (cost > account.balance) return std::string(kBalanceTooLow);

  const auto now = clock_();
  auto due = now;
  if (!shape.date.empty()) {
    // A send date the gateway cannot read means "now", as does none.
    if (auto when = ParseWhen(Trimmed(request.Text(shape.date)))) due = std::max(now, *when);
  }
  account.balance -= cost;
  Job job;
  job.id = next_job_++;
  job.user = account.user;
  job.operation = std::string(request.operation->name);
  job.created = now;
  job.due = due;
  job.recipients = recipients.size();
  job.parts = parts;
  job.status = due > now ? JobStatus::Open : JobStatus::Sent;
  job.to = std::move(recipients);
  job.text = std::move(text);
  jobs_.push_back(std::move(job));
  Deliver(now);
  return "OK " + std::to_string(jobs_.back().id);
}

void Gateway::Deliver(system_clock::time_point now) {
  for (auto& job : jobs_) {
    if (job.status == JobStatus::Open && job.due <= now) job.status = JobStatus::Sent;
    if (job.status != JobStatus::Sent || job.to.empty()) continue;
    if (!job.text.empty()) {
      auto& inbox = inbox_[job.user];
      for (const auto& number : job.to) inbox.push_back({next_received_++, job.due, number, job.text, false});
    }
    job.to.clear();
    job.text.clear();
  }
}

std::string Gateway::ListReceived(const SoapRequest& request, const Account& account) {
  const std::string_view name = request.operation->name;
  auto found = inbox_.find(account.user);
  std::vector<Received> empty;
  auto& inbox = found == inbox_.end() ? empty : found->second;
  std::vector<std::string> lines;
  const auto line = [](const Received& m) {
    return std::to_string(m.id) + ";" + FormatTime(m.at) + ";" + OneLine(m.from) + ";" + OneLine(m.text);
  };
  if (name.starts_with("GetNew")) {
    for (auto& m : inbox) {
      if (m.fetched) continue;
      m.fetched = true;
      lines.push_back(line(m));
    }
    return Join(lines);
  }
  const bool search_day = name.starts_with("GetRecived");
  const std::string when_text = Trimmed(request.Text(search_day ? "SearchDate" : "strLastDate"));
  std::optional<system_clock::time_point> from;
  std::optional<system_clock::time_point> until;
  if (!when_text.empty()) {
    bool date_only = false;
    from = ParseWhen(when_text, &date_only);
    if (!from) return std::string(kInvalidDate);
    if (search_day) until = *from + std::chrono::hours(24);
  } else if (search_day) {
    return std::string(kInvalidDate);
  }
  for (const auto& m : inbox) {
    const bool after = !from || (search_day ? m.at >= *from : m.at > *from);
    if (after && (!until || m.at < *until)) lines.push_back(line(m));
  }
  return Join(lines);
}

std::string Gateway::ListJobs(const SoapRequest& request, const Account& account) {
  const std::string_view name = request.operation->name;
  std::optional<system_clock::time_point> start;
  std::optional<system_clock::time_point> end;
  if (auto text = Trimmed(request.Text("StartDate")); !text.empty()) {
    if (!(start = ParseWhen(text))) return std::string(kInvalidDate);
  }
  if (auto text = Trimmed(request.Text("EndDate")); !text.empty()) {
    bool date_only = false;
    if (!(end = ParseWhen(text, &date_only))) return std::string(kInvalidDate);
    // A day alone as the end includes that whole day.
    if (date_only) *end += std::chrono::hours(24) - std::chrono::seconds(1);
  }
  std::string separator = name == "GetJobs" ? ";" : request.Text("Trennzeichen");
  if (separator.empty()) separator = ";";
  const std::string only = Trimmed(request.Text("JobId"));
  const bool with_status = name == "GetGetJobsWithStatusResult";
  std::vector<std::string> lines;
  for (const auto& job : jobs_) {
    if (job.user != account.user || (start && job.created < *start) || (end && job.created > *end)) continue;
    if (!only.empty() && only != std::to_string(job.id)) continue;
    std::string line = std::to_string(job.id) + separator + FormatTime(job.due) + separator +
                       std::to_string(job.recipients) + separator + std::to_string(job.parts);
    if (with_status) {
      line += separator;
      line += job.status == JobStatus::Sent ? "sent" : job.status == JobStatus::Open ? "open" : "cancelled";
    }
    lines.push_back(std::move(line));
  }
  return Join(lines);
}

std::string Gateway::Storno(const SoapRequest& request, Account& account) {
  const InputValue* id = request.Find("JobId");
  for (auto& job : jobs_) {
    if (id == nullptr || job.id != id->integer || job.user != account.user) continue;
    if (job.status != JobStatus::Open) return "ERROR: job " + std::to_string(job.id) + " is not open";
    job.status = JobStatus::Cancelled;
    job.to.clear();
    job.text.clear();
    account.balance += static_cast<std::int64_t>(job.parts) * static_cast<std::int64_t>(job.recipients);
    return "OK " + std::to_string(job.id);
  }
  return "ERROR: job not found";
}

}  // namespace trovik::sandbox
