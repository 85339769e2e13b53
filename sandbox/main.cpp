// trovik-gateway: the sandbox gateway on 127.0.0.1.

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "sandbox/accounts.h"
#include "sandbox/gateway.h"
#include "sandbox/server.h"

namespace {

using namespace trovik::sandbox;

constexpr std::string_view kUsage =
    "usage: trovik-gateway [--port N] [--accounts FILE | --demo-password-file FILE]\n"
    "                      [--stall-seconds N] [--huge-bytes N] [--keep N]\n"
    "                      [--idle-seconds N] [--header-seconds N] [--body-seconds N]\n"
    "                      [--max-connections-per-client N] [--max-connections N] [--threads N]\n"
    "       trovik-gateway --hash-password    (reads a password on standard input, prints its hash)\n"
    "       trovik-gateway --presets\n"
    "       trovik-gateway --version\n";

constexpr std::string_view kDemoUser = "demo";
constexpr std::int64_t kDemoBalance = 100;
// A login that verified runs no hash again, but every failed one does, and every start's first login
// pays it once; the demo account's hash stays cheap for test suites that start the gateway often or
// try wrong passwords. Its password is made up afresh at every start anyway.
constexpr int kDemoHashIterations = 10000;

class UsageError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

long Number(const std::string& option, const std::string& text, long low, long high) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    throw UsageError(option + " wants a number from " + std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) throw std::runtime_error("cannot read a password from " + path);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) throw std::runtime_error("the first line of " + path + " is empty");
  return line;
}

// Lines to standard output from several threads at once, each in one write of its own, so that lines
// never mix (Linux keeps one write whole on a terminal, a pipe up to 4 KiB and a regular file; log
// lines are far shorter) and no thread waits for another's output. A line is out when Add() returns,
// so a request's line is written before its answer.
class LineWriter {
 public:
  void Add(const std::string& line) const {
    const std::string out = line + '\n';
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t wrote = write(STDOUT_FILENO, out.data() + done, out.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      // Nobody reads the output any more: the gateway goes on serving.
      if (wrote <= 0) return;
      done += static_cast<std::size_t>(wrote);
    }
  }
};

int Run(const std::vector<std::string>& args) {
  ServerOptions options;
  std::string accounts_file;
  std::string password_file;
  std::size_t keep = Gateway::kDefaultKeep;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> const std::string& {
      if (++i == args.size()) throw UsageError(arg + " needs a value");
      return args[i];
    };
    if (arg == "--port") {
      options.port = static_cast<int>(Number(arg, value(), 0, 65535));
    } else if (arg == "--accounts") {
      accounts_file = value();
    } else if (arg == "--demo-password-file") {
      password_file = value();
    } else if (arg == "--stall-seconds") {
      options.stall_seconds = static_cast<int>(Number(arg, value(), 0, 3600));
    } else if (arg == "--huge-bytes") {
      const long bytes = Number(arg, value(), 0, std::numeric_limits<long>::max());
      if (bytes > static_cast<long>(kMaxHugeBytes)) {
        throw UsageError("--huge-bytes is at most " + std::to_string(kMaxHugeBytes) +
                         " (64 MiB): the huge preset needs no password, so its answer is bounded");
      }
      options.huge_bytes = static_cast<std::size_t>(bytes);
    } else if (arg == "--idle-seconds") {
      options.idle_time = std::chrono::seconds(Number(arg, value(), 1, 86400));
    } else if (arg == "--header-seconds") {
      options.header_time = std::chrono::seconds(Number(arg, value(), 1, 3600));
    } else if (arg == "--body-seconds") {
      options.body_time = std::chrono::seconds(Number(arg, value(), 1, 3600));
    } else if (arg == "--max-connections-per-client") {
      options.max_connections_per_client = static_cast<int>(Number(arg, value(), 1, 65536));
    } else if (arg == "--max-connections") {
      options.max_connections = static_cast<int>(Number(arg, value(), 1, 65536));
    } else if (arg == "--threads") {
      options.threads = static_cast<int>(Number(arg, value(), 1, 256));
    } else if (arg == "--keep") {
      keep = static_cast<std::size_t>(Number(arg, value(), 1, 100'000'000));
    } else if (arg == "--hash-password") {
      std::string password;
      std::getline(std::cin, password);
      if (!password.empty() && password.back() == '\r') password.pop_back();
      std::cout << HashPassword(password) << "\n";
      return 0;
    } else if (arg == "--presets") {
      for (const auto& preset : Presets()) std::cout << preset.name << "\t" << preset.description << "\n";
      return 0;
    } else if (arg == "--version") {
      std::cout << "trovik-gateway " TROVIK_VERSION "\n";
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      throw UsageError("unknown argument " + arg);
    }
  }
  if (!accounts_file.empty() && !password_file.empty()) {
    throw UsageError("--demo-password-file goes with the demo account, not with --accounts");
  }

  std::vector<Account> accounts;
  std::string announce;
  if (!accounts_file.empty()) {
    accounts = ReadAccounts(accounts_file);
    announce = "accounts: " + std::to_string(accounts.size()) + " from " + accounts_file;
  } else {
    const std::string password = password_file.empty() ? GeneratePassword() : FirstLine(password_file);
    accounts.push_back({std::string(kDemoUser), kDemoBalance, HashPassword(password, kDemoHashIterations)});
    announce = "demo account: user " + std::string(kDemoUser) + ", password " +
               (password_file.empty() ? password : "from " + password_file) + ", balance " +
               std::to_string(kDemoBalance);
  }

  // The signals end the server from this thread; every thread started later inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Gateway gateway(std::move(accounts), std::chrono::system_clock::now, keep);
  // The server's request lines and the gateway's notices come from several threads.
  LineWriter writer;
  options.log = [&writer](const std::string& line) { writer.Add(line); };
  gateway.SetNotice(options.log);
  SandboxServer server(gateway, options);
  server.Start();
  writer.Add("trovik-gateway listening on " + server.EndpointUrl() + " (WSDL " + server.EndpointUrl() +
             "?WSDL)");
  writer.Add(announce);
  int received = 0;
  sigwait(&stop_signals, &received);
  server.Stop();
  writer.Add("trovik-gateway stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "trovik-gateway: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const AccountsFileError& e) {
    std::cerr << "trovik-gateway: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "trovik-gateway: " << e.what() << "\n";
    return 1;
  }
}
