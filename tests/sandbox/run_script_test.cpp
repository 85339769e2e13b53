// scripts/run.sh, the script behind make run, on a build folder of links to the real programs and a
// WSDL location on a free port: it starts the sandbox unless something answers there, shows the demo
// account, runs the window (here a stand-in, or trovik-call when there is no display), and stops the
// sandbox when the window ends or the script is interrupted.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.h"

extern char** environ;

namespace trovik::sandbox {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const fs::path kSourceDir = fs::path(__FILE__).parent_path().parent_path().parent_path();

bool Answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

int FreePort() {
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

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

template <typename Predicate>
bool WaitFor(Predicate done, Clock::duration limit) {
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
  explicit FakeBuild(const std::string& window_script = {}) : port_(FreePort()) {
    std::string pattern = (fs::temp_directory_path() / "trovik-run-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    for (const char* folder : {"sandbox", "cli", "app"}) fs::create_directories(dir_ / folder);
    fs::create_symlink(TROVIK_GATEWAY_EXE, dir_ / "sandbox" / "trovik-gateway");
    fs::create_symlink(test::TrovikCallExe(), dir_ / "cli" / "trovik-call");
    if (!window_script.empty()) {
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
  RunScript(const FakeBuild& build, bool display) : output_(build.Dir() / "run.out") {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const std::string name = text.substr(0, text.find('='));
      if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM") continue;
      env.push_back(text);
    }
    if (display) env.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<std::string> args = {"/bin/sh", (kSourceDir / "scripts" / "run.sh").string(),
                                     build.Dir().string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (pid_ <= 0) throw std::runtime_error("cannot start run.sh");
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

TEST(RunScript, WithoutADisplayShowsTheDemoBalanceByCommandLineAndStopsTheSandbox) {
  FakeBuild build;
  RunScript run(build, false);
  ASSERT_EQ(run.Wait(seconds(30)), 0) << run.Output();
  const std::string output = run.Output();
  EXPECT_NE(output.find("Sandbox gateway at " + build.Wsdl()), std::string::npos) << output;
  EXPECT_NE(output.find("demo account: user demo, password "), std::string::npos) << output;
  EXPECT_TRUE(output.ends_with("\n100\n")) << output;
  EXPECT_FALSE(Answers(build.Port()));
}

TEST(RunScript, WindowClosingStopsTheSandbox) {
  // The stand-in window checks that the gateway answers, then closes.
  FakeBuild build(
      "curl --silent --noproxy '*' --max-time 5 \"$(sed -n 's/^TROVIK_WSDL_URL:STRING=//p' \"$(dirname "
      "\"$0\")/../CMakeCache.txt\")\" | grep -c '<wsdl:definitions' > \"$(dirname \"$0\")/window.out\"");
  RunScript run(build, true);
  ASSERT_EQ(run.Wait(seconds(30)), 0) << run.Output();
  EXPECT_EQ(ReadFile(build.Dir() / "app" / "window.out"), "1\n") << run.Output();
  EXPECT_FALSE(Answers(build.Port()));
}

TEST(RunScript, InterruptStopsTheSandbox) {
  FakeBuild build("sleep 30");
  RunScript run(build, true);
  ASSERT_TRUE(WaitFor([&] { return run.Output().find("press GET") != std::string::npos; }, seconds(20)))
      << run.Output();
  ASSERT_TRUE(Answers(build.Port()));
  run.Interrupt();
  EXPECT_EQ(run.Wait(seconds(10)), 130) << run.Output();
  EXPECT_TRUE(WaitFor([&] { return !Answers(build.Port()); }, seconds(5)));
}

TEST(RunScript, LeavesAGatewayThatAlreadyAnswersAlone) {
  FakeBuild build;
  // Another gateway already holds the port.
  const std::string log = (build.Dir() / "other.log").string();
  const std::string command = std::string(TROVIK_GATEWAY_EXE) + " --port " + std::to_string(build.Port()) +
                              " > " + log + " 2>&1 & echo $! > " + (build.Dir() / "other.pid").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  struct Stopper {
    pid_t pid;
    ~Stopper() { kill(pid, SIGTERM); }
  } other{static_cast<pid_t>(std::stoi(ReadFile(build.Dir() / "other.pid")))};
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("listening on") != std::string::npos; }, seconds(20)));
  RunScript run(build, false);
  EXPECT_EQ(run.Wait(seconds(30)), 0);
  EXPECT_NE(run.Output().find("already answers"), std::string::npos) << run.Output();
  // Its demo password is not known here, so the fallback query gets the gateway's login error.
  EXPECT_NE(run.Output().find("ERROR: wrong user or password"), std::string::npos) << run.Output();
  EXPECT_TRUE(Answers(build.Port()));
  kill(other.pid, SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return !Answers(build.Port()); }, seconds(5)));
}

}  // namespace
}  // namespace trovik::sandbox
