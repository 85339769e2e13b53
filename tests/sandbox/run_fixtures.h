#pragma once

// Fixtures for the tests of scripts/run.sh: a build folder of links to the built programs whose cache
// names a WSDL location on a free port, and the script run in a process group of its own.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/paths.h"
#include "support/process.h"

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

inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(address.sin_port);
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

// A build folder of links to the built programs, whose cache names a WSDL location on a free port; the
// window is a stand-in script given by the test.
class FakeBuild {
 public:
  // The window is a stand-in script, or with window_exe a link to that program.
  explicit FakeBuild(const std::string& window_script = {}, const std::string& window_exe = {})
      : port_(FreePort()) {
    std::string pattern = (fs::temp_directory_path() / "trovik-run-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    for (const char* folder : {"sandbox", "cli", "app"}) fs::create_directories(dir_ / folder);
    fs::create_symlink(TROVIK_GATEWAY_EXE, dir_ / "sandbox" / "trovik-gateway");
    fs::create_symlink(test::TrovikCallExe(), dir_ / "cli" / "trovik-call");
    if (!window_exe.empty()) {
      fs::create_symlink(window_exe, dir_ / "app" / "trovik-test");
    } else if (!window_script.empty()) {
      std::ofstream(dir_ / "app" / "trovik-test") << "#!/bin/sh\n" << window_script << "\n";
      fs::permissions(dir_ / "app" / "trovik-test", fs::perms::owner_all);
    }
    std::ofstream(dir_ / "CMakeCache.txt") << "TROVIK_WSDL_URL:STRING=" << Wsdl() << "\n";
  }
  ~FakeBuild() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  FakeBuild(const FakeBuild&) = delete;
  FakeBuild& operator=(const FakeBuild&) = delete;

  int Port() const { return port_; }
  std::string Wsdl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/send.asmx?WSDL"; }
  const fs::path& Dir() const { return dir_; }

 private:
  int port_;
  fs::path dir_;
};

// run.sh in a process group of its own, output to a file; stopped by the destructor if still running.
class RunScript {
 public:
  // This process's environment without the display variables and those named in drop, plus add.
  RunScript(const FakeBuild& build, const std::vector<std::string>& add,
            const std::vector<std::string>& drop = {})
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
    std::vector<std::string> args = {"/bin/sh", (kSourceDir / "scripts" / "run.sh").string(),
                                     build.Dir().string()};
    pid_ = test::SpawnInGroup(std::move(args), std::move(env), output_);
  }
  ~RunScript() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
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
  void Interrupt() const { kill(-pid_, SIGINT); }
  std::string Output() const { return ReadFile(output_); }

 private:
  fs::path output_;
  pid_t pid_ = -1;
};

}  // namespace trovik::sandbox::run
