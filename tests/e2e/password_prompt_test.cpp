// trovik-call asks for a missing password on its terminal with the echo off; these tests give it a
// pseudo-terminal of its own and look at that terminal's settings from outside.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/mutual_tls_gateway.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace trovik {
namespace {

// trovik-call running with a pseudo-terminal as its controlling terminal and its stdin, stdout, stderr.
class OnTerminal {
 public:
  enum class Interrupt { Default, Ignored };

  explicit OnTerminal(std::vector<std::string> args, Interrupt interrupt = Interrupt::Default) {
    termios settings{};
    cfmakeraw(&settings);
    settings.c_lflag |= ECHO | ICANON | ISIG;
    settings.c_cc[VINTR] = 0x03;
    settings.c_cc[VMIN] = 1;
    if (openpty(&master_, &slave_, nullptr, &settings, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    const std::string exe = test::TrovikCallExe();
    std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // The child: a session of its own on the terminal, then the program.
      close(master_);
      if (login_tty(slave_) != 0) _exit(126);
      unsetenv("TROVIK_PASSWORD");
      // An ignored signal stays ignored across exec, as a shell's "trap '' INT" leaves it.
      if (interrupt == Interrupt::Ignored) signal(SIGINT, SIG_IGN);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
  }
  ~OnTerminal() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }

  // Reads what the program writes until `text` has appeared, for at most 30 s.
  bool WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd ready{master_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  bool EchoIsOn() const {
    termios settings{};
    EXPECT_EQ(tcgetattr(slave_, &settings), 0);
    return (settings.c_lflag & ECHO) != 0;
  }

  // Whether the program turns the echo off within 30 s: it writes the prompt first, then turns it off.
  bool EchoGoesOff() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (EchoIsOn()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Drain(10);
    }
    return true;
  }

  // The wait status once the program has ended (within 30 s), or -1.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // What the program wrote just before it ended may still wait in the terminal's buffer.
        while (Drain(0)) {
        }
        return status;
      }
      // Keep the terminal's buffer drained so that the program never blocks on a write.
      Drain(100);
    }
    return -1;
  }

  const std::string& Output() const { return output_; }

 private:
  // Reads what is ready within timeout_ms; false when nothing was.
  bool Drain(int timeout_ms) {
    pollfd ready{master_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0) return false;
    char buffer[256];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
};

TEST(PasswordPrompt, TheEchoIsOffWhileThePasswordIsTypedAndOnAgainAfterwards) {
  OnTerminal run({"--print-request", "QueryBalance2", "User=u"});
  ASSERT_TRUE(run.WaitFor("Password: ")) << run.Output();
  EXPECT_TRUE(run.EchoGoesOff());
  run.Type("hidden\n");
  const int status = run.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << run.Output();
  EXPECT_TRUE(run.EchoIsOn());
  EXPECT_EQ(run.Output().find("hidden"), std::string::npos) << run.Output();
  EXPECT_NE(run.Output().find("********"), std::string::npos) << run.Output();
}

TEST(PasswordPrompt, AnInterruptAtThePromptEndsTheProgramAndRestoresTheEcho) {
  for (const std::string& keys : {std::string("\x03"), std::string("half\x03")}) {
    SCOPED_TRACE(keys);
    OnTerminal run({"--print-request", "QueryBalance2", "User=u"});
    ASSERT_TRUE(run.WaitFor("Password: ")) << run.Output();
    ASSERT_TRUE(run.EchoGoesOff());
    run.Type(keys);  // Ctrl-C: the terminal sends SIGINT to the program
    const int status = run.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;  // ended by the interrupt, as without the prompt
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_TRUE(run.EchoIsOn());
  }
}

TEST(PasswordPrompt, AnInterruptThatTheProgramWasStartedToIgnoreStaysIgnored) {
  OnTerminal run({"--print-request", "QueryBalance2", "User=u"}, OnTerminal::Interrupt::Ignored);
  ASSERT_TRUE(run.WaitFor("Password: ")) << run.Output();
  ASSERT_TRUE(run.EchoGoesOff());
  run.Type("\x03");
  run.Type("pw\n");
  const int status = run.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << run.Output();
  EXPECT_TRUE(run.EchoIsOn());
}

// A gateway profile's client key that has a passphrase: it is asked for at the terminal, and a wrong one
// ends the call as a failure of the call.
TEST(PasswordPrompt, AProfilesEncryptedKeyAsksForItsPassphrase) {
  test::TestPki pki;
  test::MutualTlsGateway gateway(pki.Issue("gateway", "IP:127.0.0.1"), pki.CaFile());
  ASSERT_TRUE(gateway.IsValid());
  const test::TestPki::Issued client = pki.Issue("client", "DNS:client.example");
  test::TempDir home("trovik-prompt-home");
  const std::string key = home / "client-key.pem";
  ASSERT_EQ(std::system(("openssl pkey -in '" + client.key_file +
                         "' -aes-256-cbc -passout pass:right -out '" + key + "' 2>/dev/null")
                            .c_str()),
            0);
  std::filesystem::create_directories(home.Path() / ".config" / "Trovik");
  home.Write(".config/Trovik/trovik.ini", "[gateway secure]\nwsdl=" + gateway.Endpoint() +
                                              "?WSDL\ncafile=" + pki.CaFile() +
                                              "\ncert=" + client.certificate_file + "\nkey=" + key + "\n");
  // The program started below takes this process's environment.
  setenv("HOME", home.Path().c_str(), 1);
  const struct {
    const char* typed;
    int status;
    std::string output;
  } cases[] = {{"right\n", 0, "\n42\n"},
               {"wrong\n", 1, "General Error -WSDL-Datei/-Ort kann nicht geladen werden: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    OnTerminal run({"--gateway", "secure", "QueryBalance2", "User=u", "Password=pw"});
    ASSERT_TRUE(run.WaitFor("Passphrase of " + key + ": ")) << run.Output();
    ASSERT_TRUE(run.EchoGoesOff());
    run.Type(c.typed);
    const int status = run.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << run.Output();
    EXPECT_NE(run.Output().find(c.output), std::string::npos) << run.Output();
    EXPECT_EQ(run.Output().find(c.typed), std::string::npos) << run.Output();
  }
  unsetenv("HOME");
}

}  // namespace
}  // namespace trovik
