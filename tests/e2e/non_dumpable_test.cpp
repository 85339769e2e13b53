// The programs that hold a password make themselves non-dumpable, so that a crash writes no core file
// with the password in it. The kernel gives the /proc files of such a process to root; the programs
// run here as an ordinary user (nobody, when the tests run as root), so that the owner tells.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_server.h"
#include "support/paths.h"

namespace trovik::test {
namespace {

constexpr uid_t kNobody = 65534;

class Started {
 public:
  Started(std::vector<std::string> args, std::vector<std::string> env) : program_(args.at(0)) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const bool as_root = ::geteuid() == 0;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
        _exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Started() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  // Waits until the program runs (its image replaced this test's) and its /proc files belong to root,
  // or the program ends, or a minute has passed; true for the owner root.
  bool BecomesNonDumpable() const {
    const std::string proc = "/proc/" + std::to_string(pid_);
    const auto program = std::filesystem::canonical(program_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
      std::error_code ec;
      struct stat st {};
      if (std::filesystem::read_symlink(proc + "/exe", ec) == program &&
          ::stat((proc + "/status").c_str(), &st) == 0 && st.st_uid == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  std::string program_;
  pid_t pid_ = -1;
};

TEST(NonDumpable, TrovikCallDuringACall) {
  // The WSDL document never comes, so the call stays open while the test looks.
  LoopbackServer server([](const HttpRequest&) { return Reply{"", AfterReply::Stall}; });
  Started call(
      {TrovikCallExe(), "--wsdl", server.Url("/send.asmx?WSDL"), "QueryBalance2", "User=u", "Password=p"},
      {"PATH=/usr/bin:/bin", "no_proxy=*"});
  EXPECT_TRUE(call.BecomesNonDumpable());
}

#ifdef TROVIK_TEST_EXE
TEST(NonDumpable, TheWindow) {
  Started window({TROVIK_TEST_EXE}, {"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen"});
  EXPECT_TRUE(window.BecomesNonDumpable());
}
#endif

}  // namespace
}  // namespace trovik::test
