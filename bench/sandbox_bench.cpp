// The sandbox gateway from outside, against two SOAP servers of the same WSDL in the same run.
//
// Three servers, each a process of its own on 127.0.0.1: trovik-gateway (the release build), PHP's
// SoapServer under `php -S` on the WSDL the running gateway serves, and a gSOAP server generated from
// that WSDL at build time (trovik-gsoap-peer). wrk drives QueryBalance2 on 1, 4 and 16 kept-alive
// connections against each in turn. Then, against the gateway: a new client's time to its answer while
// 1,000 kept-alive connections sit idle and 20 more have sent nothing; the gateway's peak memory for
// hostile requests of up to 4 MiB, a fresh gateway for each; and a long run of sends over a few
// kept-alive connections, its rate per 100,000 and its resident memory once the job store is full and at
// the end. Only the program's command line is used, so the bench measures whatever server it has.
//
// It exits non-zero only when it cannot set up a measurement; a goal missed is printed as such.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "temp_dir.h"

// Measures SOAP servers by starting them as child processes, learning each port from the server's
// printed output, and sending requests over local TCP. main() turns the command line into Options,
// and the Start functions return Server objects that own their processes. Each part (Throughput,
// Idle, Memory, Sends) then prints a Markdown table and, below it, its goals. The gateway has to
// start first, since its WSDL is fetched and rewritten for the PHP server. Each Child has a reader
// thread that shares the output lines with the main thread under a mutex. Requests are built as
// whole HTTP texts by Envelope, Part and HttpPost, and answers come back through ReadAnswer as
// status and raw text.
extern char** environ;

namespace {

using trovik::bench::TempDir;

using Clock = std::chrono::steady_clock;
// Used both as the tns namespace of the envelope and, through Action(), as the first part of the
// SOAPAction header, so the two cannot drift apart.
constexpr char kNamespace[] = "http://gateway.trovik.example/SendSMS";
// The PHP script and the gSOAP peer are told this name, but the gateway is not: it has to be the
// name of the gateway's own demo account, or CheckBalanceAnswer ends the run.
constexpr char kDemoUser[] = "demo";
constexpr char kPassword[] = "bench-pw-4711";
// Compared as text with the result element. PHP and the gSOAP peer are given it, while the gateway
// has to arrive at the same balance for its demo account by itself.
constexpr char kDemoBalance[] = "100";
constexpr char kSendUser[] = "bench";
// Enough for every send of the longest run: a send that went out is never refunded.
constexpr char kSendBalance[] = "1000000000000";

// Callers rely on this not returning: many go on to dereference an optional or use a port right
// after the check. Status 1 stands for a failed setup, while a wrong option ends main() with 2.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sandbox bench: %s\n", what.c_str());
  std::exit(1);
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The first three fields of /proc/loadavg, the averages over 1, 5 and 15 minutes. A field that
// cannot be read stays empty.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closed before the check, because buffered text may reach the disk only here and a full disk
  // would otherwise go unnoticed.
  out.close();
  if (!out) Fail("cannot write " + path.string());
}

// The search goes on behind the inserted text, so `to` may contain `from`: replacing "a" by "aa"
// in "aba" gives "aabaa" and ends. `from` must not be empty, since an empty text is found at every
// position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---------------------------------------------------------------------------------------------------
// Child processes: standard output and error go to one pipe, read by a thread of this process. The
// first lines are kept for finding the port; the rest is read and dropped, so that a server logging
// every request never blocks on a full pipe.

class Child {
 public:
  // Starts argv[0], looked up in PATH, with this process's environment plus extra_env. `input`
  // becomes its whole standard input, which is closed afterwards, so a program reading to the end
  // does not wait. A failed start ends the bench.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
        const std::string& input = {}) {
    int out[2];
    int in[2];
    // Close-on-exec keeps these ends out of children started later. One of them holding a copy of
    // out[1] would keep this child's reader from ever seeing the end of output. The copies made by
    // adddup2 do not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) Fail("pipe");
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    for (const auto& e : extra_env) env_text.push_back(e);
    // The pointers are taken in a second pass, once env_text has its final size: growing the
    // vector may move the strings and leave earlier pointers dangling.
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    // A process group of its own, so that Stop() also ends what it started (php -S forks its workers).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int error = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now. If this process kept out[1] open, read() in the reader
    // thread would never return 0.
    close(out[1]);
    close(in[0]);
    // posix_spawnp returns the error number instead of setting errno, hence strerror(error).
    if (error != 0) Fail("cannot start " + argv[0] + ": " + std::strerror(error));
    group_ = pid_;
    // A single write, made before the reader thread exists, so the input should be small enough
    // for the pipe's buffer; the only caller that passes any sends one password line. With SIGPIPE
    // ignored in main(), a child that has already ended does not end the bench here.
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    name_ = argv[0];
    // Started last, when the members it uses are ready. The descriptor is captured by value
    // because `out` is a local array, and Read() closes it.
    reader_ = std::thread([this, fd = out[0]] { Read(fd); });
  }
  ~Child() {
    Stop();
    // Whatever it started and left behind, so that the output pipe closes.
    if (group_ > 0) kill(-group_, SIGKILL);
    // The thread uses mutex_, lines_ and changed_, so it has to end before they are destroyed;
    // destroying a std::thread that is still joinable would also call std::terminate.
    reader_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

  // The first line of its output holding one of the markers, waited for up to `timeout`; nullopt when
  // the process ended or the time passed first.
  std::optional<std::string> WaitForLine(std::initializer_list<std::string_view> markers,
                                         std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // Every wake-up scans all kept lines from the start, so a line printed before this call is
    // found too. The markers are looked for before ended_ is tested, so a last line that arrives
    // together with the end still counts. Only the first kKeptLines lines can match.
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& line : lines_) {
        for (const std::string_view marker : markers) {
          if (line.find(marker) != std::string::npos) {
            found = line;
            return true;
          }
        }
      }
      return ended_;
    });
    return found;
  }

  std::string Output() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& line : lines_) text += line + "\n";
    return text;
  }

  // The last lines of its output beyond the first ones kept.
  std::string LastLines() {
    std::lock_guard lock(mutex_);
    std::string text;
    // last_ is a ring and last_count_ counts everything ever put into it. With 11 lines written to
    // its 8 places, count is 8 and i runs from 3 to 10, reading places 3 to 7 and then 0 to 2,
    // which is oldest first. The text is empty while the output still fits into lines_.
    const std::size_t count = std::min(last_count_, last_.size());
    for (std::size_t i = last_count_ - count; i < last_count_; ++i) text += last_[i % last_.size()] + "\n";
    return text;
  }

  // Waits for the output to end (the process closed it), for a program that runs to its end.
  std::string WaitForEnd() {
    std::unique_lock lock(mutex_);
    // There is no time limit here. The wait ends when the last holder of the pipe's write end
    // closes it, and the text returned is at most the first kKeptLines lines.
    changed_.wait(lock, [&] { return ended_; });
    std::string text;
    for (const auto& line : lines_) text += line + "\n";
    return text;
  }

  // Also reaps the process: once waitpid has returned it, the pid may be given to another process,
  // so pid_ becomes -1 and no later call waits for it or signals it through Stop(). A caller that
  // needs the pid afterwards has to copy it first, as Memory() does.
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // SIGTERM to its process group, then SIGKILL after five seconds. Returns how long the process took
  // to end.
  double Stop() {
    // Stays 0 when the process had already ended before the call.
    double took = 0;
    if (Running()) {
      const auto start = Clock::now();
      kill(-group_, SIGTERM);
      int status = 0;
      // Polling every 2 ms bounds how far the returned time can lag behind the real end, apart
      // from scheduling.
      while (waitpid(pid_, &status, WNOHANG) != pid_) {
        if (MsSince(start) > 5000) {
          kill(-group_, SIGKILL);
          // May block without a limit of its own, since SIGKILL cannot be caught or ignored.
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      pid_ = -1;
      took = MsSince(start);
    }
    return took;
  }

 private:
  // Runs on the reader thread and cuts the byte stream into lines. `pending` carries an unfinished
  // line over to the next read: "ab\ncd" followed by "e\n" gives the lines "ab" and "cde".
  void Read(int fd) {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Taken only after the blocking read, so that Output() and the waiting methods can get the
      // lock while the child is silent.
      std::lock_guard lock(mutex_);
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t from = 0;
      for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', from)) {
        if (lines_.size() < kKeptLines) {
          lines_.push_back(pending.substr(from, end - from));
          changed_.notify_all();
        } else {
          // Past the first kKeptLines lines each new one overwrites the oldest in the ring, so
          // memory stays bounded however long the server logs.
          last_[last_count_++ % last_.size()] = pending.substr(from, end - from);
        }
        from = end + 1;
      }
      pending.erase(0, from);
    }
    close(fd);
    std::lock_guard lock(mutex_);
    // Keeps a final line that came without a newline, if there is still room.
    if (!pending.empty() && lines_.size() < kKeptLines) lines_.push_back(pending);
    // Set under the lock and followed by a notification, so that WaitForLine() and WaitForEnd()
    // cannot miss it.
    ended_ = true;
    changed_.notify_all();
  }

  static constexpr std::size_t kKeptLines = 200;
  pid_t pid_ = -1;
  // Keeps the first pid after pid_ has gone back to -1, so that the destructor can still signal
  // workers that outlived their parent.
  pid_t group_ = -1;
  std::string name_;
  // Guards lines_, last_, last_count_ and ended_, which the reader thread writes. pid_ and group_
  // are not guarded and belong to the thread that owns the Child.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::array<std::string, 8> last_;
  std::size_t last_count_ = 0;
  bool ended_ = false;
  std::thread reader_;
};

// A field of /proc/PID/status in KiB (VmHWM, VmRSS); 0 when the process is gone.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole field name match. For "VmRSS:   2048 kB" atol skips the blanks and
    // stops at the unit, giving 2048.
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

// ---------------------------------------------------------------------------------------------------
// HTTP over plain sockets.

int Connect(int port, bool blocking = true) {
  // A failing socket() ends the bench, whereas a refused connection returns -1 and leaves the
  // decision to the caller.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) Fail(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  // Without it, Nagle's algorithm could hold back a small last segment until earlier data is
  // acknowledged, and that delay would enter the measured times.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // EINPROGRESS is the normal outcome for a non-blocking socket: the connection is still being
  // made, and the caller has to wait until the socket becomes writable.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// send() may take only part of the data, so the view is shortened by what went out until nothing
// is left. False means the connection failed, possibly after some bytes were sent. MSG_NOSIGNAL
// turns a closed peer into an error instead of SIGPIPE.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The length of the first complete answer at the start of `data`, once it is all there.
std::optional<std::size_t> CompleteAnswer(std::string_view data) {
  const std::size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  std::string head(data.substr(0, head_end));
  // Header names are case-insensitive. Only the copy is lowered, and it keeps its length. The
  // unsigned char matters because tolower is undefined for negative values.
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::size_t length_at = head.find("\r\ncontent-length:");
  if (length_at != std::string::npos) {
    // 17 is the length of the searched text with its leading line break. For "HTTP/1.1 200 OK",
    // "Content-Length: 5" and the body "hello", head_end is 34, so the total is 34 + 4 + 5 = 43
    // bytes.
    const std::size_t total = head_end + 4 + std::strtoul(head.c_str() + length_at + 17, nullptr, 10);
    if (data.size() >= total) return total;
    return std::nullopt;
  }
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    // Starting at head_end instead of behind the blank line lets the blank line's own second line
    // break serve as the start of the match, so a body made of the last chunk alone is found as
    // well. The 7 is the length of the matched text.
    const std::size_t end = data.find("\r\n0\r\n\r\n", head_end);
    if (end != std::string_view::npos) return end + 7;
    return std::nullopt;
  }
  return std::nullopt;  // to the end of the connection
}

struct Answer {
  int status = 0;  // 0: no answer (closed, or the time passed)
  std::string text;
  bool timed_out = false;
};

// Reads one answer; `buffer` keeps what came after it.
Answer ReadAnswer(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
  // The deadline covers the whole answer, not each recv, so a server sending a byte at a time
  // cannot stretch it.
  const auto deadline = Clock::now() + timeout;
  Answer answer;
  char chunk[65536];
  bool closed = false;
  for (;;) {
    // Looked at before any waiting, so an answer already left in the buffer by the previous read
    // is returned at once.
    if (auto length = CompleteAnswer(buffer)) {
      answer.text = buffer.substr(0, *length);
      buffer.erase(0, *length);
      break;
    }
    // An answer without a length ends with the connection, so whatever has arrived is taken as the
    // answer. If nothing has, the text is empty and the status stays 0, which callers read as
    // closed without an answer.
    if (closed) {
      answer.text = std::move(buffer);
      buffer.clear();
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      answer.timed_out = true;
      return answer;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // Nothing arrived in time or poll failed; the next round finds the deadline passed or tries
    // again.
    if (ready <= 0) continue;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      closed = true;
      continue;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  // In "HTTP/1.1 200 OK" the code starts at offset 9. The size check makes sure that its three
  // digits are there.
  if (answer.text.rfind("HTTP/1.", 0) == 0 && answer.text.size() > 12) {
    answer.status = std::atoi(answer.text.c_str() + 9);
  }
  return answer;
}

// The text of the first element named `name` (without prefix) in a SOAP answer.
std::string ElementText(const std::string& answer, const std::string& name) {
  // Looks for the name as text, without parsing XML: "<m:Result a='b'>100</m:Result>" gives "100"
  // for "Result". Only the character before the name is checked, so the name should not also be
  // the beginning of another element's name earlier in the answer.
  for (std::size_t at = answer.find(name); at != std::string::npos; at = answer.find(name, at + 1)) {
    if (at == 0 || (answer[at - 1] != '<' && answer[at - 1] != ':')) continue;
    const std::size_t open = answer.rfind('<', at);
    // Skips closing tags, whose name can also follow a prefix and its colon.
    if (open == std::string::npos || answer[open + 1] == '/') continue;
    const std::size_t start = answer.find('>', at);
    if (start == std::string::npos) break;
    const std::size_t end = answer.find('<', start);
    if (end == std::string::npos) break;
    return answer.substr(start + 1, end - start - 1);
  }
  return {};
}

// Line breaks and tabs become blanks because most excerpts land in a cell of a Markdown table,
// where a line break would end the row. The size counts bytes and leaves out the dots.
std::string Excerpt(std::string text, std::size_t size = 90) {
  for (char& c : text) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  if (text.size() > size) text = text.substr(0, size) + "...";
  return text;
}

// What an answer says, short: its result or fault text, else its status line.
std::string Summary(const Answer& answer, const std::string& result_element) {
  if (answer.timed_out) return "no answer in time";
  if (answer.status == 0) return "connection closed without an answer";
  std::string said = ElementText(answer.text, result_element);
  if (said.empty()) said = ElementText(answer.text, "faultstring");
  if (said.empty()) said = answer.text.substr(0, answer.text.find("\r\n"));
  return std::to_string(answer.status) + " " + Excerpt(said, 70);
}

// ---------------------------------------------------------------------------------------------------
// Requests: SOAP 1.1, RPC style with SOAP encoding, as the WSDL describes them.

std::string Envelope(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:tns=\"" +
         std::string(kNamespace) +
         "\"><soap:Body soap:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">" + body +
         "</soap:Body></soap:Envelope>";
}

std::string Part(const std::string& name, const std::string& value) {
  // The value goes in as it stands, without escaping, so callers have to pass text free of markup
  // characters such as < and &.
  return "<" + name + " xsi:type=\"xsd:string\">" + value + "</" + name + ">";
}

std::string BalanceBody(const std::string& user) {
  return Envelope("<tns:QueryBalance2>" + Part("User", user) + Part("Password", kPassword) +
                  "</tns:QueryBalance2>");
}

std::string Action(const std::string& operation) { return std::string(kNamespace) + "/" + operation; }

std::string HttpPost(int port, const std::string& operation, const std::string& body,
                     const std::string& extra_headers = {}) {
  // extra_headers has to consist of whole lines, each with its own line break at the end, because
  // Content-Length follows directly. With no Connection header, HTTP/1.1 keeps the connection open
  // by default.
  return "POST /send.asmx HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: text/xml; charset=utf-8\r\nSOAPAction: \"" + Action(operation) + "\"\r\n" +
         extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request on a new connection, its answer.
Answer Exchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
  const int fd = Connect(port);
  // A refused connection gives the default Answer with status 0, which Summary() words like a
  // connection closed without an answer.
  if (fd < 0) return {};
  std::string buffer;
  SendAll(fd, request);  // a server may answer and close before it has read all of it
  Answer answer = ReadAnswer(fd, buffer, timeout);
  close(fd);
  return answer;
}

std::string GetText(int port, const std::string& target) {
  const int fd = Connect(port);
  if (fd < 0) Fail("cannot connect to port " + std::to_string(port));
  std::string buffer;
  SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: close\r\n\r\n");
  Answer answer = ReadAnswer(fd, buffer, std::chrono::seconds(10));
  close(fd);
  if (answer.status != 200) Fail("GET " + target + ": " + Excerpt(answer.text.substr(0, 200)));
  return answer.text.substr(answer.text.find("\r\n\r\n") + 4);
}

// ---------------------------------------------------------------------------------------------------
// The three servers.

struct Server {
  std::string name;
  // Owns the process: destroying the Server stops it. The pointer is needed because a Child can be
  // neither copied nor moved, while the Start functions return a Server by value.
  std::unique_ptr<Child> process;
  int port = 0;
};

// Reads the digits right behind the prefix, so a line ending in ":40123" gives 40123. 0 stands for
// a missing prefix or no digits; it cannot be a real listening port.
int PortAfter(const std::string& line, const std::string& prefix) {
  const std::size_t at = line.find(prefix);
  if (at == std::string::npos) return 0;
  return std::atoi(line.c_str() + at + prefix.size());
}

struct Options {
  // This path and the next come from macros set by the build; --gateway replaces this one.
  std::string gateway = TROVIK_GATEWAY_EXE;
  std::string gsoap = TROVIK_GSOAP_PEER_EXE;
  std::string php = "php";
  std::string wrk = "wrk";
  int php_workers = 16;
  int seconds = 5;
  int idle = 1000;
  int silent = 20;
  int idle_repeats = 5;
  int idle_wait_ms = 5000;
  int idle_setup_ms = 10000;
  long sends = 1'000'000;
  // Sends per row of the rate table: the defaults give 1,000,000 / 100,000 = 10 rows.
  long block = 100'000;
  // Passed on to the gateway as --keep, and used in Sends() to choose when the store counts as
  // full.
  long keep = 100'000;
  int send_connections = 4;
  bool throughput = true, idle_part = true, memory = true, send_part = true;
};

Server StartGateway(const Options& options, const std::vector<std::string>& args) {
  // Port 0 lets the system choose a free port, so several gateways and other programs do not
  // collide. The chosen port is read from the line waited for below.
  std::vector<std::string> argv = {options.gateway, "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  Server server{"sandbox", std::make_unique<Child>(argv), 0};
  const auto line = server.process->WaitForLine({"listening on http://127.0.0.1:"}, std::chrono::seconds(30));
  if (!line) Fail("trovik-gateway did not start:\n" + server.process->Output());
  server.port = PortAfter(*line, "http://127.0.0.1:");
  if (server.port == 0) Fail("no port in: " + *line);
  // The account line follows the address; the first login is only served after it.
  if (!server.process->WaitForLine({"demo account:", "accounts:"}, std::chrono::seconds(30))) {
    Fail("trovik-gateway announced no account:\n" + server.process->Output());
  }
  return server;
}

Server StartDemoGateway(const Options& options, const TempDir& temp, std::vector<std::string> args = {}) {
  const auto file = temp.Path() / "demo-password";
  // Written again with the same content at each start, since Memory() calls this once for every
  // request shape.
  WriteFile(file, std::string(kPassword) + "\n");
  args.insert(args.begin(), {"--demo-password-file", file.string()});
  return StartGateway(options, args);
}

// PHP's SoapServer on the gateway's own WSDL, its address rewritten to PHP's endpoint. php -S takes
// port 0 and names the port in its "started" line; the script reads the WSDL only when a request
// comes, so it is written once the port is known.
Server StartPhp(const Options& options, const TempDir& temp, const std::string& gateway_wsdl) {
  const auto dir = temp.Path() / "php";
  std::filesystem::create_directories(dir / "cache");
  // The user, password and balance are pasted into single-quoted PHP strings, so none of them may
  // contain a quote or a backslash.
  WriteFile(dir / "router.php",
            "<?php\n"
            "// QueryBalance2 of one account on the gateway's WSDL.\n"
            "class Gateway {\n"
            "  public function QueryBalance2($User, $Password) {\n"
            "    return ($User === '" +
                std::string(kDemoUser) + "' && $Password === '" + kPassword + "') ? '" + kDemoBalance +
                "' : 'ERROR: wrong user or password';\n"
                "  }\n"
                "}\n"
                "if ($_SERVER['REQUEST_METHOD'] !== 'POST') { http_response_code(404); return true; }\n"
                "$server = new SoapServer(__DIR__ . '/send.wsdl', ['cache_wsdl' => WSDL_CACHE_BOTH]);\n"
                "$server->setClass('Gateway');\n"
                "$server->handle();\n");
  Server server{"PHP", nullptr, 0};
  server.process = std::make_unique<Child>(
      std::vector<std::string>{options.php, "-d", "soap.wsdl_cache_dir=" + (dir / "cache").string(), "-d",
                               "soap.wsdl_cache_enabled=1", "-d", "log_errors=1", "-S", "127.0.0.1:0",
                               (dir / "router.php").string()},
      std::vector<std::string>{"PHP_CLI_SERVER_WORKERS=" + std::to_string(options.php_workers)});
  const auto line = server.process->WaitForLine({") started"}, std::chrono::seconds(30));
  if (!line) Fail("php -S did not start:\n" + server.process->Output());
  server.port = PortAfter(*line, "(http://127.0.0.1:");
  if (server.port == 0) Fail("no port in: " + *line);
  const std::size_t at = gateway_wsdl.find("<soap:address location=\"");
  if (at == std::string::npos) Fail("the gateway's WSDL has no soap:address");
  // 24 is the length of the searched text up to and including the opening quote, so start is the
  // first character of the address and end the closing quote.
  const std::size_t start = at + 24;
  const std::size_t end = gateway_wsdl.find('"', start);
  std::string wsdl = gateway_wsdl;
  wsdl.replace(start, end - start, "http://127.0.0.1:" + std::to_string(server.port) + "/send.asmx");
  WriteFile(dir / "send.wsdl", wsdl);
  return server;
}

Server StartGsoap(const Options& options) {
  Server server{"gSOAP", nullptr, 0};
  // The peer learns the account from its arguments, the same user, password and balance that the
  // PHP script gets, so the servers answer the same request alike.
  server.process = std::make_unique<Child>(std::vector<std::string>{
      options.gsoap, "--port", "0", "--user", kDemoUser, "--password", kPassword, "--balance", kDemoBalance});
  const auto line = server.process->WaitForLine({"listening on 127.0.0.1:"}, std::chrono::seconds(30));
  if (!line) Fail("trovik-gsoap-peer did not start:\n" + server.process->Output());
  server.port = PortAfter(*line, "listening on 127.0.0.1:");
  return server;
}

// Each server must answer QueryBalance2 with the balance, twice over one kept-alive connection where it
// keeps connections, before any load is measured.
void CheckBalanceAnswer(const Server& server) {
  const std::string request = HttpPost(server.port, "QueryBalance2", BalanceBody(kDemoUser));
  for (int i = 0; i < 2; ++i) {
    // Exchange opens a connection of its own for each of the two requests. Both must give status
    // 200 and exactly the balance; anything else ends the bench, because a server answering faults
    // quickly would look fast.
    const Answer answer = Exchange(server.port, request, std::chrono::seconds(10));
    const std::string result = ElementText(answer.text, "QueryBalance2Result");
    if (answer.status != 200 || result != kDemoBalance) {
      Fail(server.name +
           " does not answer QueryBalance2 with the balance: " + Excerpt(answer.text.substr(0, 600), 600));
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// QueryBalance2 under wrk.

struct WrkResult {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long requests = 0;
  // The sum of wrk's connect, read, write, status and timeout errors, added up in the script's
  // done().
  long errors = 0;
};

std::string WrkScript(const TempDir& temp, const std::string& body) {
  const auto path = temp.Path() / "balance.lua";
  // The Lua long bracket lets the XML keep its quotes without escapes, as long as it does not
  // contain the closing ]==]. done() prints one marked line whose five figures RunWrk() reads back
  // in the same order; wrk gives the duration and latencies in microseconds.
  WriteFile(path,
            "wrk.method = \"POST\"\n"
            "wrk.path = \"/send.asmx\"\n"
            "wrk.headers[\"Content-Type\"] = \"text/xml; charset=utf-8\"\n"
            "wrk.headers[\"SOAPAction\"] = '\"" +
                Action("QueryBalance2") + "\"'\n" + "wrk.body = [==[" + body +
                "]==]\n"
                "done = function(summary, latency, requests)\n"
                "  local e = summary.errors\n"
                "  io.write(string.format(\"TROVIK-WRK %d %d %d %.1f %.1f\\n\", summary.requests,\n"
                "    summary.duration, e.connect + e.read + e.write + e.status + e.timeout,\n"
                "    latency:percentile(50), latency:percentile(99)))\n"
                "end\n");
  return path.string();
}

WrkResult RunWrk(const Options& options, const std::string& script, int port, int connections, int seconds) {
  // wrk refuses more threads than connections: 1, 4 and 16 connections run on 1, 4 and 8 threads.
  const int threads = std::min(connections, 8);
  Child wrk({options.wrk, "-t", std::to_string(threads), "-c", std::to_string(connections), "-d",
             std::to_string(seconds) + "s", "--timeout", "5s", "--latency", "-s", script,
             "http://127.0.0.1:" + std::to_string(port) + "/send.asmx"});
  const std::string output = wrk.WaitForEnd();
  const std::size_t at = output.find("TROVIK-WRK ");
  if (at == std::string::npos) Fail("wrk gave no figures:\n" + output);
  // 11 is the length of the marker with its blank. What follows is read in the order in which the
  // script printed it.
  std::istringstream in(output.substr(at + 11));
  WrkResult result;
  double duration_us = 0, p50 = 0, p99 = 0;
  in >> result.requests >> duration_us >> result.errors >> p50 >> p99;
  // The duration comes from wrk itself rather than from the requested seconds: 50,000 requests in
  // 5,000,000 microseconds make 10,000 per second.
  result.rps = static_cast<double>(result.requests) / (duration_us / 1e6);
  result.p50_ms = p50 / 1000.0;
  result.p99_ms = p99 / 1000.0;
  return result;
}

const char* Goal(bool met) { return met ? "goal met" : "goal missed"; }

// The servers have to come as sandbox, PHP, gSOAP, because the ratios below take them by index 0,
// 1 and 2.
void Throughput(const Options& options, const TempDir& temp, std::vector<Server*> servers) {
  const std::string script = WrkScript(temp, BalanceBody(kDemoUser));
  const int counts[] = {1, 4, 16};
  std::printf("## QueryBalance2 under wrk: %d s per run, keep-alive, wrk threads min(connections, 8)\n",
              options.seconds);
  std::printf("load average before: %s; PHP: php -S with PHP_CLI_SERVER_WORKERS=%d\n\n",
              LoadAverage().c_str(), options.php_workers);
  // A second of load on each, so that none is measured cold.
  for (Server* server : servers) RunWrk(options, script, server->port, 16, 1);

  std::vector<std::vector<WrkResult>> results(std::size(counts), std::vector<WrkResult>(servers.size()));
  for (std::size_t c = 0; c < std::size(counts); ++c) {
    // Each server takes its turn at going first.
    for (std::size_t k = 0; k < servers.size(); ++k) {
      // With three servers the second connection count runs in the order 1, 2, 0. Results are
      // stored under the server's own index, so the turn does not change the table's columns.
      const std::size_t s = (c + k) % servers.size();
      results[c][s] = RunWrk(options, script, servers[s]->port, counts[c], options.seconds);
    }
  }
  std::printf("| connections |");
  for (Server* server : servers) std::printf(" %s req/s | p99 |", server->name.c_str());
  std::printf(" sandbox / PHP | sandbox / gSOAP |\n|---|");
  for (std::size_t s = 0; s < servers.size(); ++s) std::printf("---|---|");
  std::printf("---|---|\n");
  for (std::size_t c = 0; c < std::size(counts); ++c) {
    std::printf("| %d |", counts[c]);
    for (const WrkResult& r : results[c]) {
      std::printf(" %.0f | %.2f ms |", r.rps, r.p99_ms);
      if (r.errors > 0) std::printf(" (%ld errors)", r.errors);
    }
    std::printf(" %.2f x | %.2f x |\n", results[c][0].rps / results[c][1].rps,
                results[c][0].rps / results[c][2].rps);
  }
  std::printf("\n");
  for (std::size_t c = 0; c < std::size(counts); ++c) {
    const double php = results[c][0].rps / results[c][1].rps;
    const double gsoap = results[c][0].rps / results[c][2].rps;
    std::printf("%2d connections: sandbox >= 2 x PHP: %.2f x, %s; aim >= 0.5 x gSOAP: %.2f x, %s\n",
                counts[c], php, Goal(php >= 2.0), gsoap, gsoap >= 0.5 ? "reached" : "not reached");
  }
  // Index 2 is the row for 16 connections in counts; changing that list means changing this index
  // and the printed text.
  std::printf("16 connections: sandbox p99 < 20 ms: %.2f ms, %s\n", results[2][0].p99_ms,
              Goal(results[2][0].p99_ms < 20.0));
  for (std::size_t c = 0; c < std::size(counts); ++c) {
    for (std::size_t s = 0; s < servers.size(); ++s) {
      if (results[c][s].errors > 0) {
        std::printf("note: %s at %d connections: %ld of %ld requests failed (wrk's errors)\n",
                    servers[s]->name.c_str(), counts[c], results[c][s].errors, results[c][s].requests);
      }
    }
  }
  std::printf("load average after: %s\n\n", LoadAverage().c_str());
}

// ---------------------------------------------------------------------------------------------------
// Idle and silent connections, then a new client.

struct IdleResult {
  int answered = 0;
  double setup_ms = 0;
  int silent = 0;
  std::vector<std::string> new_client;
  // The slowest right answer, or 1e9 once any new client got none or a wrong one, so that the goal
  // is then missed.
  double worst_ms = 0;
  int still_open = 0;
};

// Opens `count` connections, each sends one request and reads its answer, all at once; returns the
// sockets (kept open) and how many were answered before the deadline.
std::vector<int> OpenAnsweredConnections(int port, int count, const std::string& request,
                                         std::chrono::milliseconds setup, int& answered) {
  // The progress of one connection: how much of the request has gone out, and what has come back
  // so far.
  struct Conn {
    int fd = -1;
    std::size_t sent = 0;
    std::string received;
    bool done = false;
  };
  std::vector<Conn> conns(static_cast<std::size_t>(count));
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < conns.size(); ++i) {
    // Non-blocking, so that all connections are being made at the same time. The first writable
    // event tells that one is ready to send.
    conns[i].fd = Connect(port, false);
    if (conns[i].fd < 0) Fail("cannot open connection " + std::to_string(i) + ": " + std::strerror(errno));
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT;
    // The index into conns identifies the connection when its event comes back.
    event.data.u64 = i;
    epoll_ctl(epoll, EPOLL_CTL_ADD, conns[i].fd, &event);
  }
  const auto deadline = Clock::now() + setup;
  answered = 0;
  std::vector<epoll_event> events(256);
  char chunk[16384];
  while (answered < count && Clock::now() < deadline) {
    // The 50 ms limit brings the loop back to its deadline check even when no socket has anything
    // to report.
    const int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 50);
    for (int e = 0; e < n; ++e) {
      Conn& conn = conns[events[static_cast<std::size_t>(e)].data.u64];
      if (conn.done) continue;
      if (conn.sent < request.size()) {
        const ssize_t w = send(conn.fd, request.data() + conn.sent, request.size() - conn.sent, MSG_NOSIGNAL);
        if (w > 0) conn.sent += static_cast<std::size_t>(w);
        if (conn.sent == request.size()) {
          // Stops watching for writability once the request is out. epoll reports a state for as
          // long as it lasts, and an idle socket is nearly always writable, so the loop would
          // otherwise spin.
          epoll_event event{};
          event.events = EPOLLIN;
          event.data.u64 = events[static_cast<std::size_t>(e)].data.u64;
          epoll_ctl(epoll, EPOLL_CTL_MOD, conn.fd, &event);
        }
      }
      const ssize_t r = recv(conn.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (r > 0) conn.received.append(chunk, static_cast<std::size_t>(r));
      // A connection that the server closed is finished too, but does not count as answered.
      if (r == 0 || CompleteAnswer(conn.received)) {
        conn.done = true;
        if (r != 0) ++answered;
        // Only taken out of epoll; the socket stays open, and that makes it one of the idle
        // connections.
        epoll_ctl(epoll, EPOLL_CTL_DEL, conn.fd, nullptr);
      }
    }
  }
  close(epoll);
  std::vector<int> fds;
  // Includes connections that got no answer. The caller owns all the descriptors and has to close
  // them.
  for (const Conn& conn : conns) fds.push_back(conn.fd);
  return fds;
}

IdleResult IdleRun(const Options& options, const Server& server) {
  IdleResult result;
  const std::string request = HttpPost(server.port, "QueryBalance2", BalanceBody(kDemoUser));
  const auto start = Clock::now();
  // These sockets have to stay open until the new clients below have been timed, for they are the
  // load being tested.
  std::vector<int> idle = OpenAnsweredConnections(
      server.port, options.idle, request, std::chrono::milliseconds(options.idle_setup_ms), result.answered);
  result.setup_ms = MsSince(start);
  std::vector<int> silent;
  for (int i = 0; i < options.silent; ++i) {
    const int fd = Connect(server.port, false);
    pollfd p{fd, POLLOUT, 0};
    // A non-blocking connect reports its end as writability; one that poll does not report within
    // 2 seconds is not counted, yet its descriptor is kept.
    if (fd >= 0 && poll(&p, 1, 2000) == 1) ++result.silent;
    silent.push_back(fd);
  }
  for (int i = 0; i < options.idle_repeats; ++i) {
    // The time includes connecting, sending and reading the answer, so a server slow to accept
    // shows up here as well.
    const auto asked = Clock::now();
    const Answer answer = Exchange(server.port, request, std::chrono::milliseconds(options.idle_wait_ms));
    const double ms = MsSince(asked);
    const bool right =
        answer.status == 200 && ElementText(answer.text, "QueryBalance2Result") == kDemoBalance;
    char text[64];
    if (right) {
      std::snprintf(text, sizeof text, "%.1f", ms);
    } else if (answer.timed_out) {
      std::snprintf(text, sizeof text, "none in %.0f s", options.idle_wait_ms / 1000.0);
    } else {
      std::snprintf(text, sizeof text, "%s after %.1f ms", answer.status == 0 ? "closed" : "wrong answer",
                    ms);
    }
    result.new_client.emplace_back(text);
    result.worst_ms = std::max(result.worst_ms, right ? ms : 1e9);
  }
  for (int fd : idle) {
    char byte = 0;
    // A connection still open with nothing to read gives EAGAIN. 0 means that the server closed
    // it, and unread bytes do not count as idle either. MSG_PEEK leaves any byte in place.
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++result.still_open;
    close(fd);
  }
  for (int fd : silent) close(fd);
  return result;
}

void Idle(const Options& options, std::vector<Server*> servers) {
  std::printf("## %d idle kept-alive connections and %d silent ones, then a new client's QueryBalance2\n",
              options.idle, options.silent);
  std::printf(
      "load average before: %s; each idle connection sent one request and read its answer (at most "
      "%.0f s for all); a new client waits at most %.0f s\n\n",
      LoadAverage().c_str(), options.idle_setup_ms / 1000.0, options.idle_wait_ms / 1000.0);
  std::printf(
      "| server | idle answered | silent connected | new client, ms (goal < 100) | idle still open "
      "after |\n|---|---|---|---|---|\n");
  // Collected during the loop and printed after it, so that the goal lines stand below the table.
  std::vector<std::string> goals;
  for (Server* server : servers) {
    const IdleResult r = IdleRun(options, *server);
    std::string times;
    for (const auto& text : r.new_client) times += (times.empty() ? "" : ", ") + text;
    // Asked after the run, so that a server which broke down under the connections is reported as
    // ended and not merely as slow.
    const bool ended = !server->process->Running();
    std::printf("| %s | %d of %d in %.0f ms | %d of %d | %s | %d%s |\n", server->name.c_str(), r.answered,
                options.idle, r.setup_ms, r.silent, options.silent, times.c_str(), r.still_open,
                ended ? "; the server ended" : "");
    if (ended) std::printf("its last output:\n%s\n", server->process->LastLines().c_str());
    const double worst = r.worst_ms;
    std::fflush(stdout);
    if (server->name == "sandbox") {
      goals.push_back(std::string("sandbox: every new client answered within 100 ms: ") + Goal(worst < 100));
    }
  }
  std::printf("\n");
  for (const auto& goal : goals) std::printf("%s\n", goal.c_str());
  std::printf("load average after: %s\n\n", LoadAverage().c_str());
}

// ---------------------------------------------------------------------------------------------------
// Peak memory for hostile requests.

constexpr std::size_t kMaxRequest = 4 * 1024 * 1024;
constexpr std::size_t kRoom = 1024;  // room for the envelope and the header

// One kind of request for Memory(): its label in the table, the result element to look for in the
// answer, and a builder. The builder takes the port because the Host header names it and the port
// is known only once the fresh gateway runs.
struct Shape {
  std::string name;
  std::string operation;
  std::string result_element;
  std::function<std::string(int port)> request;
};

// States the number of items in the SOAP array type, so the caller has to put exactly that many
// items behind it.
std::string ArrayOpen(std::size_t items) {
  return "<Recipient xsi:type=\"soapenc:Array\" soapenc:arrayType=\"xsd:string[" + std::to_string(items) +
         "]\">";
}

// SendSMS whose recipients are `references` items all referring to one text of `text_bytes` digits.
std::string SharedReferences(int port, std::size_t text_bytes, std::size_t references) {
  std::string items;
  items.reserve(references * 17);
  for (std::size_t i = 0; i < references; ++i) items += "<item href=\"#t\"/>";
  const std::string body =
      Envelope("<tns:SendSMS>" + Part("User", kDemoUser) + Part("Password", kPassword) +
               ArrayOpen(references) + items + "</Recipient>" + Part("SMSText", "x") +
               "</tns:SendSMS><t id=\"t\" xsi:type=\"xsd:string\">" + std::string(text_bytes, '7') + "</t>");
  return HttpPost(port, "SendSMS", body);
}

std::vector<Shape> Shapes() {
  std::vector<Shape> shapes;
  shapes.push_back({"href: 2,000 items referring to one text of 960 KiB", "SendSMS", "SendSMSResult",
                    [](int port) { return SharedReferences(port, 960 * 1024, 2000); }});
  const std::size_t text = 1024 * 1024;
  // Fills what the text leaves of 4 MiB: (4,194,304 - 1,024 - 1,048,576 - 600) / 17 = 184,947
  // items. The 600 bytes are extra room beside kRoom.
  const std::size_t references = (kMaxRequest - kRoom - text - 600) / 17;
  shapes.push_back({"href: " + std::to_string(references) + " items referring to one text of 1 MiB",
                    "SendSMS", "SendSMSResult",
                    [=](int port) { return SharedReferences(port, text, references); }});
  shapes.push_back({"message text of 4 MiB", "SendSimpleSMS", "SendSimpleSMSResult", [](int port) {
                      const std::string head =
                          Envelope("<tns:SendSimpleSMS>" + Part("User", kDemoUser) +
                                   Part("Password", kPassword) + Part("Recipient", "0170") +
                                   "<SMSText xsi:type=\"xsd:string\"></SMSText></tns:SendSimpleSMS>");
                      // The envelope is built with an empty text first, so its exact length is
                      // known. The padding then brings the body to 4,194,304 - 1,024 = 4,193,280
                      // bytes and leaves kRoom for the HTTP header.
                      std::string body = head;
                      const std::size_t at = body.find("</SMSText>");
                      body.insert(at, std::string(kMaxRequest - kRoom - head.size(), 'a'));
                      return HttpPost(port, "SendSimpleSMS", body);
                    }});
  shapes.push_back(
      {"4 MiB of header lines (8 bytes each)", "QueryBalance2", "QueryBalance2Result", [](int port) {
         std::string lines;
         // 4,193,280 / 8 = 524,160 lines, each "X-a: b" and its line break.
         const std::size_t count = (kMaxRequest - kRoom) / 8;
         lines.reserve(count * 8);
         for (std::size_t i = 0; i < count; ++i) lines += "X-a: b\r\n";
         return HttpPost(port, "QueryBalance2", BalanceBody(kDemoUser), lines);
       }});
  shapes.push_back(
      {"header at its bounds: 90 fields, 60 KiB", "QueryBalance2", "QueryBalance2Result", [](int port) {
         // A line is 673 bytes, or 674 from field 10 on, so the 90 lines make 10 x 673 + 80 x 674
         // = 60,650 bytes, just under 60 KiB.
         std::string lines;
         for (int i = 0; i < 90; ++i) {
           lines += "X-Field-" + std::to_string(i) + ": " + std::string(660, 'v') + "\r\n";
         }
         return HttpPost(port, "QueryBalance2", BalanceBody(kDemoUser), lines);
       }});
  // Returns a builder for the given item size. It captures item_bytes by value, because the
  // builder is called long after this function has returned.
  const auto array = [](std::size_t item_bytes) {
    return [item_bytes](int port) {
      const std::string item = "<item>" + std::string(item_bytes, '1') + "</item>";
      const std::string head =
          Envelope("<tns:SendSMS>" + Part("User", kDemoUser) + Part("Password", kPassword) + ArrayOpen(0) +
                   "</Recipient>" + Part("SMSText", "x") + "</tns:SendSMS>");
      // An item takes 13 bytes of tags and its digits, so 17 or 43 bytes here. The head is
      // measured with a count of one digit; the 16 bytes make up for the longer real count.
      const std::size_t items = (kMaxRequest - kRoom - head.size() - 16) / item.size();
      std::string all;
      all.reserve(items * item.size());
      for (std::size_t i = 0; i < items; ++i) all += item;
      // Swaps the empty array's opening tag for one with the true count, followed by the items, so
      // that count and content agree.
      std::string body = Replace(head, ArrayOpen(0), ArrayOpen(items) + all);
      return HttpPost(port, "SendSMS", body);
    };
  };
  shapes.push_back({"array of 4 MiB in items of 4 digits", "SendSMS", "SendSMSResult", array(4)});
  shapes.push_back({"array of 4 MiB in items of 30 digits", "SendSMS", "SendSMSResult", array(30)});
  return shapes;
}

void Memory(const Options& options, const TempDir& temp) {
  std::printf("## Peak memory of the sandbox for hostile requests of up to 4 MiB, a fresh sandbox each\n");
  std::printf(
      "load average before: %s; VmHWM of the sandbox process after one QueryBalance2, and after the "
      "request\n\n",
      LoadAverage().c_str());
  std::printf(
      "| request | bytes | answer | time | VmHWM before | VmHWM after | growth |\n"
      "|---|---|---|---|---|---|---|\n");
  double worst = 0;
  for (const Shape& shape : Shapes()) {
    Server server = StartDemoGateway(options, temp);
    CheckBalanceAnswer(server);
    // Copied now, because Running() below resets the Child's own pid once the process has ended.
    const pid_t pid = server.process->Pid();
    // VmHWM is a high-water mark that does not fall when memory is freed, which is why each shape
    // needs a new process. It is read after ordinary requests, so the growth leaves out what a
    // first request costs anyway.
    const long before = StatusKiB(pid, "VmHWM");
    // Built before the clock starts, so that assembling megabytes here does not count as the
    // server's time.
    const std::string request = shape.request(server.port);
    const auto start = Clock::now();
    const Answer answer = Exchange(server.port, request, std::chrono::seconds(60));
    const double ms = MsSince(start);
    const long after = StatusKiB(pid, "VmHWM");
    const bool alive = server.process->Running();
    std::string said = Summary(answer, shape.result_element);
    if (!alive) said += "; the sandbox ended";
    std::printf("| %s | %zu | %s | %.0f ms | %.1f MiB | %.1f MiB | %.1f MiB |\n", shape.name.c_str(),
                request.size(), said.c_str(), ms, MiB(before), MiB(after), MiB(after - before));
    std::fflush(stdout);
    // A sandbox that ended has no VmHWM left to read and would appear as 0; 1e9 makes the goal
    // fail instead.
    worst = std::max(worst, alive ? MiB(after) : 1e9);
  }
  std::printf("\npeak memory < 256 MiB for every shape: %.1f MiB at most, %s\n", worst, Goal(worst < 256));
  std::printf("load average after: %s\n\n", LoadAverage().c_str());
}

// ---------------------------------------------------------------------------------------------------
// A long run of sends.

std::string HashPassword(const Options& options) {
  // Standard output and error share one pipe, so anything printed ahead of the hash would also
  // make the prefix check below fail.
  Child hash({options.gateway, "--hash-password"}, {}, std::string(kPassword) + "\n");
  std::string output = hash.WaitForEnd();
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  if (output.rfind("pbkdf2-", 0) != 0) Fail("trovik-gateway --hash-password gave: " + output);
  return output;
}

void Sends(const Options& options, const TempDir& temp) {
  const auto accounts = temp.Path() / "accounts";
  // One account per line: the user, the balance and the password hash, separated by blanks.
  WriteFile(accounts, std::string(kSendUser) + " " + kSendBalance + " " + HashPassword(options) + "\n");
  Server server =
      StartGateway(options, {"--accounts", accounts.string(), "--keep", std::to_string(options.keep)});
  const pid_t pid = server.process->Pid();
  const std::string body =
      Envelope("<tns:SendSimpleSMS>" + Part("User", kSendUser) + Part("Password", kPassword) +
               Part("Recipient", "+49 170 1234567") + Part("SMSText", "bench") + "</tns:SendSimpleSMS>");
  const std::string request = HttpPost(server.port, "SendSimpleSMS", body);
  {
    // One send ahead of the clock proves that account and request are accepted; otherwise the run
    // would time a long row of faults.
    const Answer answer = Exchange(server.port, request, std::chrono::seconds(30));
    if (answer.status != 200 || ElementText(answer.text, "SendSimpleSMSResult").rfind("OK", 0) != 0) {
      Fail("the sandbox does not accept the send: " + Excerpt(answer.text, 600));
    }
  }
  const long total = options.sends;
  const long block = std::min(options.block, total);
  // Whole blocks only, the remainder is not sent: --sends 1005 gives blocks of 100, so 10 blocks
  // and 1,000 sends.
  const long blocks = total / block;
  // The send after which the store counts as full: the --keep value, but at least 10,000 and at
  // most the total. A --keep of 500 therefore gives 10,000, and the default gives 100,000.
  const long full_at = std::min(std::max(options.keep, 10'000L), total);
  std::printf("## %ld SendSimpleSMS sends in a row over %d kept-alive connections, --keep %ld\n", total,
              options.send_connections, options.keep);
  std::printf("load average before: %s; one recipient, text \"bench\"; VmRSS of the sandbox\n\n",
              LoadAverage().c_str());
  std::printf("| sends | rate /s | VmRSS at the end of the block |\n|---|---|---|\n");
  std::fflush(stdout);

  // Hands out the send numbers. Each thread takes the next one when it is free, so a slow
  // connection does not hold up a fixed share of the work.
  std::atomic<long> next{0};
  std::atomic<long> failures{0};
  std::mutex mutex;
  std::string first_failure;
  // Sized in advance, so that the threads write to different elements without a lock. They are
  // read only after the join.
  std::vector<double> block_end_ms(static_cast<std::size_t>(blocks), 0);
  std::vector<long> block_rss(static_cast<std::size_t>(blocks), 0);
  long rss_full = 0;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < options.send_connections; ++t) {
    threads.emplace_back([&] {
      int fd = Connect(server.port);
      std::string buffer;
      for (long i = next++; i < blocks * block; i = next++) {
        Answer answer;
        // At most two tries per send. Only status 0, meaning no answer, leads to the second; a
        // fault from the server is an answer and counts as a failure at once.
        for (int attempt = 0; attempt < 2; ++attempt) {
          if (fd < 0 || !SendAll(fd, request))
            answer = {};
          else
            answer = ReadAnswer(fd, buffer, std::chrono::seconds(30));
          if (answer.status != 0) break;
          // The server closed a kept-alive connection (it may bound requests per connection): again on a
          // new one.
          if (fd >= 0) close(fd);
          fd = Connect(server.port);
          // Bytes left over from the old connection would otherwise be taken for the start of the
          // next answer.
          buffer.clear();
        }
        if (answer.status != 200 || answer.text.find(">OK ") == std::string::npos) {
          // The atomic increment gives 0 to one thread only, so a single failure is described. Its
          // text is read after all threads have been joined.
          if (failures++ == 0) {
            std::lock_guard lock(mutex);
            first_failure = Summary(answer, "SendSimpleSMSResult");
          }
        }
        // Counts numbers handed out, not answers received: sends with lower numbers may still be
        // under way on the other connections, at most one on each. Against blocks of thousands of
        // sends this hardly shifts the rate.
        const long done = i + 1;
        if (done == full_at) rss_full = StatusKiB(pid, "VmRSS");
        if (done % block == 0) {
          block_end_ms[static_cast<std::size_t>(done / block - 1)] = MsSince(start);
          block_rss[static_cast<std::size_t>(done / block - 1)] = StatusKiB(pid, "VmRSS");
        }
      }
      if (fd >= 0) close(fd);
    });
  }
  for (auto& thread : threads) thread.join();
  const double elapsed = MsSince(start);
  std::vector<double> rates;
  for (long b = 0; b < blocks; ++b) {
    // The time from the end of the block before, or from the start for the first: ends at 10,000
    // and 21,000 ms give 11 s, so 100,000 sends make 9,091 per second.
    const double span = block_end_ms[static_cast<std::size_t>(b)] -
                        (b == 0 ? 0.0 : block_end_ms[static_cast<std::size_t>(b - 1)]);
    rates.push_back(static_cast<double>(block) / (span / 1000.0));
    std::printf("| %ld–%ld | %.0f | %.1f MiB |\n", b * block + 1, (b + 1) * block, rates.back(),
                MiB(block_rss[static_cast<std::size_t>(b)]));
  }
  const long rss_end = StatusKiB(pid, "VmRSS");
  const long hwm_end = StatusKiB(pid, "VmHWM");
  std::printf("\n%ld sends in %.1f s (%.0f /s); %ld failed%s%s\n", blocks * block, elapsed / 1000.0,
              static_cast<double>(blocks * block) / (elapsed / 1000.0), failures.load(),
              first_failure.empty() ? "" : ", the first: ", first_failure.c_str());
  const double ratio = rates.back() / rates.front();
  std::printf("last %ld no slower than the first: %.0f / %.0f /s = %.2f x, %s\n", block, rates.back(),
              rates.front(), ratio, Goal(ratio >= 1.0));
  const double growth = MiB(rss_end - rss_full);
  // Flat means at most a tenth above the size measured when the store became full: 200 MiB then
  // allows 220 MiB at the end.
  std::printf(
      "memory flat once the store is full: VmRSS %.1f MiB after %ld sends, %.1f MiB at the end "
      "(%+.1f MiB, %.2f x), VmHWM %.1f MiB: %s\n",
      MiB(rss_full), full_at, MiB(rss_end), growth,
      static_cast<double>(rss_end) / static_cast<double>(rss_full), MiB(hwm_end),
      Goal(rss_end <= rss_full + rss_full / 10));
  std::printf("load average after: %s\n\n", LoadAverage().c_str());
}

// Raises the soft limit as far as the hard one allows and ends the bench if that is too little. It
// has to run before the servers start, because they inherit the limit and need a descriptor for
// each connection as well.
void RaiseFileLimit(int wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= static_cast<rlim_t>(wanted)) return;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(wanted));
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(wanted)) {
    Fail("needs " + std::to_string(wanted) + " open files, the hard limit is " +
         std::to_string(limit.rlim_max));
  }
}

constexpr char kUsage[] =
    "usage: trovik-sandbox-bench [--quick] [--seconds N] [--sends N] [--keep N] [--php-workers N]\n"
    "                            [--only throughput,idle,memory,sends] [--gateway PATH]\n";

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the following argument and moves i past it, so the loop does not read the value as an
    // option.
    const auto value = [&]() -> std::string {
      if (i + 1 == argc) Fail(arg + " needs a value\n" + kUsage);
      return argv[++i];
    };
    const auto number = [&] {
      const long n = std::atol(value().c_str());
      // atol gives 0 for text that is not a number, so this refuses that as well.
      if (n < 1) Fail(arg + " wants a positive number");
      return n;
    };
    // Options apply in the order given: "--quick --sends 500000" keeps the 500,000 sends in blocks
    // of 50,000, while --quick in last place sets its own numbers again.
    if (arg == "--quick") {
      options.seconds = 2;
      options.sends = 100'000;
      options.block = 10'000;
      options.keep = 10'000;
      options.idle_repeats = 3;
    } else if (arg == "--seconds") {
      options.seconds = static_cast<int>(number());
    } else if (arg == "--sends") {
      options.sends = number();
      options.block = std::max(1L, options.sends / 10);
    } else if (arg == "--keep") {
      options.keep = number();
    } else if (arg == "--php-workers") {
      options.php_workers = static_cast<int>(number());
    } else if (arg == "--gateway") {
      options.gateway = value();
    } else if (arg == "--only") {
      // The commas at both ends let each name be searched with a comma on either side, so only
      // whole names match. All four parts are set from the list, and a name that is not in it
      // switches its part off.
      const std::string parts = "," + value() + ",";
      const auto has = [&](const char* name) {
        return parts.find("," + std::string(name) + ",") != std::string::npos;
      };
      options.throughput = has("throughput");
      options.idle_part = has("idle");
      options.memory = has("memory");
      options.send_part = has("sends");
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  // The idle connections, the silent ones and those of this process's own servers.
  RaiseFileLimit(options.idle + options.silent + 512);
  // Line buffering shows each finished row at once even when the output goes to a file or a pipe,
  // where stdout would normally be fully buffered.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Declared before any server and so destroyed after them, since their password, script and
  // account files lie in its folder.
  TempDir temp("trovik-sandbox-bench");
  if (temp.Path().empty()) Fail("cannot make a temporary folder");
  std::printf("# trovik-sandbox-bench, %u cores, load average %s\n\n", std::thread::hardware_concurrency(),
              LoadAverage().c_str());
  if (options.throughput || options.idle_part) {
    Server gateway = StartDemoGateway(options, temp);
    const std::string wsdl = GetText(gateway.port, "/send.asmx?WSDL");
    Server php = StartPhp(options, temp, wsdl);
    Server gsoap = StartGsoap(options);
    for (const Server* server : {&gateway, &php, &gsoap}) CheckBalanceAnswer(*server);
    // The gSOAP server was generated at build time from the gateway's WSDL as it was then.
    std::ifstream built(TROVIK_GSOAP_WSDL, std::ios::binary);
    const std::string built_wsdl((std::istreambuf_iterator<char>(built)), std::istreambuf_iterator<char>());
    // The built WSDL carries port 8088, so the live port is mapped to it before comparing. The
    // slash behind the port keeps a port such as 4012 from matching the start of 40123.
    if (Replace(wsdl, "127.0.0.1:" + std::to_string(gateway.port) + "/", "127.0.0.1:8088/") != built_wsdl) {
      std::printf(
          "note: the gSOAP server was generated from another WSDL than the one this sandbox serves; "
          "rebuild the bench\n\n");
    }
    // Throughput needs exactly this order. Idle, below, picks out the sandbox by its name and
    // takes any order.
    if (options.throughput) Throughput(options, temp, {&gateway, &php, &gsoap});
    if (options.idle_part) Idle(options, {&gateway, &gsoap, &php});
    // Stopped by hand to time the shutdown. PHP and gSOAP end with this block, so neither competes
    // with the memory and send parts that follow.
    const double stop_ms = gateway.process->Stop();
    std::printf("the sandbox ended %.0f ms after SIGTERM%s\n\n", stop_ms, stop_ms > 4900 ? " (killed)" : "");
  }
  if (options.memory) Memory(options, temp);
  if (options.send_part) Sends(options, temp);
  return 0;
}
