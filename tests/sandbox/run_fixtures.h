#pragma once

// Fixtures for the tests of scripts/run.sh: a build folder of links to the built programs whose cache
// names a WSDL location, and the script run in a process group of its own.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_server.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace trovik::sandbox::run {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline const fs::path kSourceDir = fs::path(__FILE__).parent_path().parent_path().parent_path();

inline bool Answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

template <typename Predicate>
inline bool WaitFor(Predicate done, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// The port of the first "http://127.0.0.1:PORT/" after marker in text; 0 when there is none.
inline int PortAfter(const std::string& text, const std::string& marker) {
  static const std::regex address(R"(http://127\.0\.0\.1:([0-9]+)/)");
  const std::size_t at = text.find(marker);
  std::smatch match;
  if (at == std::string::npos) return 0;
  const std::string rest = text.substr(at + marker.size());
  return std::regex_search(rest, match, address) ? std::stoi(match[1]) : 0;
}

// A build folder of links to the built programs, whose cache names the WSDL location wsdl; the window is
// a stand-in script given by the test, or a link to a real program.
class FakeBuild {
 public:
  // By default the build names a port that nothing listens on while the build lives.
  explicit FakeBuild(const std::string& window_script = {}, const std::string& window_exe = {},
                     std::string wsdl = {})
      : wsdl_(wsdl.empty() ? closed_.Url("/send.asmx?WSDL") : std::move(wsdl)) {
    for (const char* folder : {"sandbox", "cli", "app"}) fs::create_directories(Dir() / folder);
    fs::create_symlink(TROVIK_GATEWAY_EXE, Dir() / "sandbox" / "trovik-gateway");
    fs::create_symlink(test::TrovikCallExe(), Dir() / "cli" / "trovik-call");
    if (!window_exe.empty()) {
      fs::create_symlink(window_exe, Dir() / "app" / "trovik-test");
    } else if (!window_script.empty()) {
      std::ofstream(Dir() / "app" / "trovik-test") << "#!/bin/sh\n" << window_script << "\n";
      fs::permissions(Dir() / "app" / "trovik-test", fs::perms::owner_all);
    }
    std::ofstream(Dir() / "CMakeCache.txt") << "TROVIK_WSDL_URL:STRING=" << Wsdl() << "\n";
  }

  const std::string& Wsdl() const { return wsdl_; }
  const fs::path& Dir() const { return dir_.Path(); }

 private:
  test::ClosedPort closed_;
  test::TempDir dir_{"trovik-run"};
  std::string wsdl_;
};

// run.sh in a process group of its own, output to a file; stopped by the destructor if still running.
class RunScript {
 public:
  // This process's environment without the display variables and those named in drop, plus add.
  // run.sh's own options go before the build folder.
  RunScript(const FakeBuild& build, const std::vector<std::string>& add,
            const std::vector<std::string>& drop = {}, const std::vector<std::string>& options = {})
      : output_(build.Dir() / "run.out") {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const std::string name = text.substr(0, text.find('='));
      bool dropped = name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM";
      for (const auto& d : drop) dropped = dropped || name == d;
      if (!dropped) env.push_back(text);
    }
    env.insert(env.end(), add.begin(), add.end());
    std::vector<std::string> args = {"/bin/sh", (kSourceDir / "scripts" / "run.sh").string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(build.Dir().string());
    pid_ = test::SpawnInGroup(std::move(args), std::move(env), output_);
    group_ = pid_;
  }
  ~RunScript() {
    // While run.sh is not reaped, its group's id is not anyone else's.
    if (pid_ > 0) {
      kill(-group_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  RunScript(const RunScript&) = delete;
  RunScript& operator=(const RunScript&) = delete;

  // Its exit status, or -1 when it has not ended within the limit.
  int Wait(Clock::duration limit) {
    int status = 0;
    if (!WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Ctrl-C at the terminal: SIGINT to the whole foreground group.
  void Interrupt() const { kill(-group_, SIGINT); }
  std::string Output() const { return ReadFile(output_); }
  // The port of the sandbox it started, once it said so; 0 before.
  int SandboxPort() const { return PortAfter(Output(), "Sandbox gateway at "); }
  // Whether every process it started has ended (the sandbox among them), within the limit.
  bool GroupEnds(Clock::duration limit) const {
    return WaitFor([&] { return kill(-group_, 0) != 0 && errno == ESRCH; }, limit);
  }

 private:
  fs::path output_;
  pid_t pid_ = -1;
  pid_t group_ = -1;
};

}  // namespace trovik::sandbox::run
