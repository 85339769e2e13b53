#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/accounts.h"
#include "sandbox/request_reader.h"

namespace trovik::sandbox {

// A point in time as milliseconds since 0001-01-01T00:00:00Z: every date-time from year 1 to 9999 in any
// zone fits, and so does any clock reading.
using Instant = std::int64_t;

// The instant of a clock reading.
Instant InstantOf(std::chrono::system_clock::time_point when);

// What a small gateway does with the 27 operations: accounts with a balance that every accepted message
// lowers by its parts (times its recipients), jobs and received messages kept in memory. Results are the
// gateway's own texts: an amount, "OK <job>", lists, or "ERROR: ..." for a wrong login, no recipients, an
// empty message and the like. Safe to call from several threads.
//
// It keeps the newest `keep` jobs and the newest `keep` received messages (of all users together); older
// ones are dropped, the first time of each with a line to the notice callback. A job still open when it
// is dropped will never be sent, so it is cancelled and its charge refunded.
class Gateway {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Notice = std::function<void(const std::string&)>;
  static constexpr std::size_t kDefaultKeep = 10'000;

  explicit Gateway(std::vector<Account> accounts, Clock clock = std::chrono::system_clock::now,
                   std::size_t keep = kDefaultKeep);

  // Where the gateway reports what a user of it should know (the store dropping old items); called with
  // the gateway's lock held, so it must not call back into the gateway. Set before requests arrive.
  void SetNotice(Notice notice);

  // The result text of one request.
  std::string Handle(const SoapRequest& request);

  // The result text when the request's user and password logged in before; none when its login would
  // need the password hash (a wrong or new login), which takes long.
  std::optional<std::string> HandleIfRemembered(const SoapRequest& request);

  // The account name a request names, whatever its operation calls the field; empty when none.
  static std::string UserOf(const SoapRequest& request);

  std::optional<std::int64_t> Balance(std::string_view user) const;

 private:
  enum class JobStatus { Sent, Open, Cancelled };
  struct Job {
    int id = 0;
    std::string user;
    std::string operation;
    Instant created = 0;
    Instant due = 0;
    // The send date as the job list shows it: the client's own text, or the time of the send.
    std::string due_text;
    std::size_t recipients = 0;
    int parts = 0;
    JobStatus status = JobStatus::Sent;
    // What the recipients' handsets send back once the job is sent; empty for binary content.
    std::vector<std::string> to;
    std::string text;
  };
  struct Received {
    int id = 0;
    Instant at = 0;
    std::string at_text;
    std::string from;
    std::string text;
    bool fetched = false;
  };

  // The index of the account the request's user and password log in to; nullopt for a wrong login. Needs
  // no lock: it reads only the names and hashes, which never change.
  std::optional<std::size_t> Authenticate(const SoapRequest& request);
  // The result text of a request whose login is known.
  std::string Answer(const SoapRequest& request, std::optional<std::size_t> login);
  std::string Send(const SoapRequest& request, Account& account);
  std::string ListReceived(const SoapRequest& request, const Account& account);
  std::string ListJobs(const SoapRequest& request, const Account& account);
  std::string Storno(const SoapRequest& request, Account& account);
  // Jobs whose send time has come are sent; their messages come back from the recipients' handsets.
  void Deliver(Instant now);
  void DeliverJob(Job& job);
  // The job of an id while it is kept, else null.
  Job* FindJob(std::int64_t id);
  // Drops the oldest jobs and received messages beyond the bound.
  void DropOldest();

  Clock clock_;
  std::size_t keep_;
  Notice notice_;
  bool dropped_jobs_ = false;
  bool dropped_received_ = false;
  mutable std::mutex mutex_;
  std::vector<Account> accounts_;
  // What the password of a user that does not exist is checked against, so that it costs the same.
  std::string unknown_user_hash_;
  // The logins that verified; the accounts are fixed at construction, so it starts empty with them.
  VerifiedLogins verified_;
  // Oldest first; ids are consecutive, so a job's place is its id less the first one's.
  std::deque<Job> jobs_;
  // Each user's job ids, oldest first.
  std::map<std::string, std::deque<int>, std::less<>> jobs_of_;
  // Open jobs by send time and id.
  std::set<std::pair<Instant, int>> open_;
  // Each user's received messages, oldest first; those fetched by a query for new ones come first.
  std::map<std::string, std::deque<Received>, std::less<>> inbox_;
  // The inbox of every received message kept, oldest first, so that the oldest of all can be dropped.
  std::deque<std::deque<Received>*> received_order_;
  int next_job_ = 1001;
  int next_received_ = 1;
};

// Recipient numbers from a text holding them one per line or separated by "," or ";", blanks trimmed.
std::vector<std::string> SplitRecipients(std::string_view text);
// A point in time from "YYYY-MM-DD[(T| )hh:mm[:ss[.f]]][Z|±hh:mm]" or "DD.MM.YYYY[ hh:mm[:ss]]", year 1
// to 9999, to the millisecond; a time without offset is local time. date_only tells whether the text
// held a date alone.
std::optional<Instant> ParseWhen(std::string_view text, bool* date_only = nullptr);

}  // namespace trovik::sandbox
