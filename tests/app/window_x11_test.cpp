// The program as a person uses it: started under a real X server, typed into and clicked with
// xdotool. The gateway is a loopback server that the program reaches as its HTTP proxy (the proxy
// settings of the environment apply to every call), so the program runs exactly as built.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "history/history_store.h"
#include "service/contract.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tests/app/app_fixtures.h"

extern char** environ;

namespace trovik::test {
namespace {

using namespace std::chrono_literals;

const std::string kPassword = "Xv-S3cret-77";

// A child process started without a shell, ended by the test that started it.
class Child {
 public:
  // Descriptors without close-on-exec stay open in the child.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& output) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool Started() const { return pid_ > 0; }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }
  // Once Running has seen the child end: its exit status, or 128 and the signal that ended it.
  std::optional<int> ExitStatus() const { return exit_status_; }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(WindowProgram, VersionAndHelpNeedNoDisplay) {
  EXPECT_EQ(ShellOutput("DISPLAY= QT_QPA_PLATFORM= " TROVIK_TEST_EXE " --version"),
            "Trovik Test 1.0 (file version 1.0.1.0)\n");
  const std::string help = ShellOutput("DISPLAY= QT_QPA_PLATFORM= " TROVIK_TEST_EXE " --help");
  EXPECT_EQ(help.rfind("usage: trovik-test", 0), 0U);
  EXPECT_NE(help.find("--gateway NAME"), std::string::npos) << help;
  EXPECT_NE(help.find("--wsdl URL"), std::string::npos) << help;
}

// A misused gateway option ends the program before it looks for a display: status 2, the reason and
// the usage on standard error.
TEST(WindowProgram, MisusedGatewayOptionsEndWithStatus2) {
  const std::pair<const char*, const char*> cases[] = {
      {"--gateway", "trovik-test: --gateway needs a value"},
      {"--wsdl=", "trovik-test: --wsdl needs a value"},
      {"--gateway Other --wsdl http://x/?WSDL", "trovik-test: --gateway and --wsdl cannot be given together"},
  };
  for (const auto& [arguments, message] : cases) {
    const std::string out = ShellOutput(std::string("DISPLAY= QT_QPA_PLATFORM= " TROVIK_TEST_EXE " ") +
                                        arguments + " 2>&1 >/dev/null; echo \"status $?\"");
    EXPECT_EQ(out.rfind(std::string(message) + "\nusage: trovik-test", 0), 0U) << arguments << ": " << out;
    EXPECT_NE(out.find("status 2\n"), std::string::npos) << arguments << ": " << out;
  }
}

// Xvfb, the program as built under it, and the gateway the program reaches as its proxy. A POST is
// answered after delay_ms.
class WindowUnderX : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "import", "timeout"})
      if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed";
    location_ = std::string(service::DefaultWsdlLocation());
    if (location_.rfind("http://", 0) != 0) GTEST_SKIP() << "the build's WSDL location is not plain http";

    // The build's WSDL document as it is: the calls it points at go through the proxy as well.
    proxy_ = std::make_unique<SoapGateway>();
    proxy_->Serve(UrlPath(location_), ReadDataFile("wsdl/send.wsdl"));
    proxy_->Answer([this](const HttpRequest&) {
      return Reply{
          HttpAnswer(200, "OK", "text/xml; charset=utf-8", ResultEnvelope("QueryBalance2", "42.00 EUR")),
          AfterReply::KeepOpen, std::chrono::milliseconds(delay_ms.load())};
    });

    home_ = home_dir_.Path();
    if (second_gateway_) {
      // A second profile whose gateway the program reaches through the profile's own proxy.
      other_ = std::make_unique<SoapGateway>();
      other_->Answer([](const HttpRequest&) {
        return Reply{
            HttpAnswer(200, "OK", "text/xml; charset=utf-8", ResultEnvelope("QueryBalance2", "77.00 EUR"))};
      });
      std::filesystem::create_directories(home_ / "config" / "Trovik");
      std::ofstream(home_ / "config" / "Trovik" / "trovik.ini")
          << "[main]\nuser=anna\n[gateway Other]\nwsdl=http://other.invalid/send.asmx?WSDL\nproxy="
          << other_->Url("") << "\nuser=otto\n";
    }

    // The X server picks a free display number itself and writes it to the pipe.
    int display_pipe[2];
    ASSERT_EQ(pipe(display_pipe), 0);
    xvfb_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(display_pipe[1]), "-screen", "0",
                                 "1024x768x24", "-nolisten", "tcp", "-auth", "/dev/null"},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, (home_ / "xvfb.log").string());
    close(display_pipe[1]);
    ASSERT_TRUE(xvfb_->Started());
    std::string number;
    pollfd readable{display_pipe[0], POLLIN, 0};
    for (char c = 0; poll(&readable, 1, 5000) == 1 && read(display_pipe[0], &c, 1) == 1 && c != '\n';)
      number += c;
    close(display_pipe[0]);
    ASSERT_FALSE(number.empty()) << ReadFile(home_ / "xvfb.log");
    display_ = ":" + number;

    if (window_manager_) {
      if (!OnPath("openbox") || !OnPath("xwininfo")) GTEST_SKIP() << "openbox or xwininfo is not installed";
      // The window manager gives up at once on a display that does not take clients yet.
      ASSERT_TRUE(WaitFor(
          [&] {
            return ShellOutput(X() + "xprop -root >/dev/null 2>&1 && echo answered").find("answered") == 0;
          },
          10s))
          << ReadFile(home_ / "xvfb.log");
      const auto start_window_manager = [&] {
        window_manager_process_ = std::make_unique<Child>(
            std::vector<std::string>{"openbox"},
            std::vector<std::string>{"DISPLAY=" + display_, "HOME=" + home_.string(), "PATH=/usr/bin:/bin"},
            (home_ / "openbox.log").string());
        return window_manager_process_->Started();
      };
      ASSERT_TRUE(start_window_manager());
      // The window manager announces itself on the root window once it manages the screen. On a busy
      // machine it sometimes fails to connect to the display at all, and ends: it is started again.
      int starts = 1;
      ASSERT_TRUE(WaitFor(
          [&] {
            if (!window_manager_process_->Running() && starts < 5) {
              ++starts;
              start_window_manager();
              return false;
            }
            return ShellOutput(X() + "xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
                   std::string::npos;
          },
          20s))
          << starts << " starts; " << ReadFile(home_ / "openbox.log");
    }

    std::vector<std::string> env = {
        "DISPLAY=" + display_,
        "HOME=" + home_.string(),
        "XDG_CONFIG_HOME=" + (home_ / "config").string(),
        "XDG_DATA_HOME=" + (home_ / "data").string(),
        "XDG_RUNTIME_DIR=" + home_.string(),
        "LC_ALL=en_US.UTF-8",
        "QT_QPA_PLATFORM=xcb",
        "http_proxy=" + proxy_->Url(""),
        "PATH=/usr/bin:/bin",
    };
    // A sanitizer build of the program reads its options, the leak check's suppressions among them.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* value = std::getenv(name); value != nullptr)
        env.push_back(std::string(name) + "=" + value);
    if (session_bus_) {
      const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      if (bus == nullptr || std::getenv("TROVIK_TEST_SESSION") == nullptr ||
          std::string(std::getenv("TROVIK_TEST_SESSION")) != "unlocked" || !OnPath("secret-tool"))
        GTEST_SKIP() << "needs the unlocked session of scripts/session-bus.sh and secret-tool";
      env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    }
    std::vector<std::string> argv{TROVIK_TEST_EXE};
    argv.insert(argv.end(), program_args_.begin(), program_args_.end());
    program_ = std::make_unique<Child>(argv, env, (home_ / "program.log").string());
    ASSERT_TRUE(program_->Started());

    window_ = ShellOutput(X() + "timeout 10 xdotool search --sync --onlyvisible --name '^" + title_ +
                          "$' | head -1");
    window_.erase(window_.find_last_not_of(" \r\n") + 1);
    ASSERT_FALSE(window_.empty()) << ReadFile(home_ / "program.log");
    // The status field, once the window has painted it, is dark grey.
    ASSERT_TRUE(WaitFor([&] { return ShellOutput(Panel()).find("#373737") != std::string::npos; }, 30s))
        << ReadFile(home_ / "program.log");
    Xdotool("windowfocus --sync " + window_);
  }

  void TearDown() override {
    program_.reset();
    window_manager_process_.reset();
    xvfb_.reset();
  }

  std::string X() const { return "DISPLAY=" + display_ + " "; }
  int Xdotool(const std::string& arguments) const {
    return std::system((X() + "timeout 10 xdotool " + arguments + " >/dev/null 2>&1").c_str());
  }
  // A click at a point of the window's client area.
  int Click(int x, int y) const {
    return Xdotool("mousemove --window " + window_ + " " + std::to_string(x) + " " + std::to_string(y) +
                   " click 1");
  }
  void Type(const std::string& text) const { Xdotool("type --delay 10 '" + text + "'"); }
  // User_Edit and Pw_Edit of the account box.
  void TypeAccount() const {
    ASSERT_EQ(Click(140, 43), 0);
    Type("anna");
    Click(140, 86);
    Type(kPassword);
  }
  void ClickGet() const { Click(453, 43); }
  int Posts() const { return static_cast<int>(proxy_->Posts().size()); }
  // The pixels of the status field, as text.
  std::string Panel() const {
    return "import -display " + display_ + " -window " + window_ + " -crop 121x24+288+32 -depth 8 txt:-";
  }
  bool PanelShowsLime() const {
    return WaitFor([&] { return ShellOutput(Panel()).find("#00FF00") != std::string::npos; }, 30s);
  }
  std::string ProgramOutput() const { return ReadFile(home_ / "program.log"); }
  // What a window manager sends when the person closes the window: WM_DELETE_WINDOW.
  bool RequestClose() const {
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection(c, xcb_disconnect);
    if (xcb_connection_has_error(c) != 0) return false;
    const auto atom = [c](const char* name) {
      std::unique_ptr<xcb_intern_atom_reply_t, void (*)(void*)> reply(
          xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name),
                                nullptr),
          std::free);
      return reply ? reply->atom : xcb_atom_t{XCB_NONE};
    };
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(std::stoul(window_));
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    if (message.type == XCB_NONE || message.data.data32[0] == XCB_NONE) return false;
    xcb_send_event(c, 0, message.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    // A round trip, so that the server has taken the request before the connection goes: a server
    // that sees the connection end may drop what it has not read yet.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return xcb_connection_has_error(c) == 0;
  }

  bool window_manager_ = false;  // set by a fixture that runs the program under a window manager
  bool second_gateway_ = false;  // set by a fixture that gives the settings a second gateway profile
  std::vector<std::string> program_args_;
  // The window's title at the start, as a pattern of xdotool's search.
  std::string title_ = "Trovik Test";
  std::unique_ptr<SoapGateway> other_;
  bool session_bus_ = false;  // set by a fixture that gives the program the test's session bus
  std::unique_ptr<Child> window_manager_process_;
  std::atomic<int> delay_ms{0};
  std::string location_;
  std::unique_ptr<SoapGateway> proxy_;
  TempDir home_dir_{"trovik-x11"};
  std::filesystem::path home_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> program_;
  std::string display_;
  std::string window_;
};

TEST_F(WindowUnderX, TypedAccountAndTwoGetPressesMakeOneWsdlFetchAndTwoPostsOnOneConnection) {
  TypeAccount();
  ClickGet();
  ASSERT_TRUE(WaitFor([&] { return Posts() == 1; }, 30s)) << ProgramOutput();
  // The balance shows in lime on the dark status field once the call is over.
  EXPECT_TRUE(PanelShowsLime());
  ClickGet();
  ASSERT_TRUE(WaitFor([&] { return Posts() == 2; }, 30s));
  EXPECT_TRUE(program_->Running());
  program_->Stop();

  const auto requests = proxy_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].request_line, "GET " + location_ + " HTTP/1.1");
  EXPECT_EQ(requests[1].request_line.rfind("POST ", 0), 0u);
  EXPECT_EQ(requests[1].connection, requests[2].connection);
  EXPECT_NE(requests[0].connection, requests[1].connection);
  for (int i : {1, 2}) {
    EXPECT_EQ(ElementText(requests[i].body, "User").value_or("?"), "anna");
    EXPECT_EQ(ElementText(requests[i].body, "Password").value_or("?"), kPassword);
  }
  // Whatever the program printed, the password is not in it.
  EXPECT_EQ(ProgramOutput().find(kPassword), std::string::npos);
}

// The Exchanges window as a person reaches it: the window of that title, and its "Save as HAR…" (Ctrl+S)
// through the file dialog into a file of the test's folder; returns the file's text.
class ExchangesUnderX : public WindowUnderX {
 protected:
  std::string FindWindow(const std::string& title) const {
    std::string found = ShellOutput(X() + "timeout 20 xdotool search --sync --onlyvisible --name '^" + title +
                                    "$' | head -1");
    found.erase(found.find_last_not_of(" \r\n") + 1);
    return found;
  }
  std::string SaveHar(const std::string& exchanges, const std::string& name) const {
    Xdotool("windowfocus --sync " + exchanges);
    Xdotool("key --window " + exchanges + " ctrl+s");
    const std::string dialog = FindWindow("Save as HAR");
    if (dialog.empty()) return "no file dialog";
    Xdotool("windowfocus --sync " + dialog);
    // The file name field has the focus, its proposal selected: typed over.
    const std::filesystem::path file = home_ / name;
    Xdotool("key --window " + dialog + " ctrl+a");
    Type(file.string());
    Xdotool("key --window " + dialog + " Return");
    if (!WaitFor([&] { return std::filesystem::exists(file); }, 30s)) return "not saved";
    return ReadFile(file);
  }
  // How many entries a HAR document holds: each has one "startedDateTime".
  static int Entries(const std::string& har) {
    int count = 0;
    for (std::size_t at = har.find("\"startedDateTime\""); at != std::string::npos;
         at = har.find("\"startedDateTime\"", at + 1))
      ++count;
    return count;
  }
};

// Ctrl+E with the focus in the user field (where it would move to the end of the line) opens the
// Exchanges window, the call just made selected.
TEST_F(ExchangesUnderX, CtrlEAfterAGetOpensTheExchangesWithTheCallSelected) {
  TypeAccount();
  ClickGet();
  ASSERT_TRUE(WaitFor([&] { return Posts() == 1; }, 30s)) << ProgramOutput();
  EXPECT_TRUE(PanelShowsLime());
  ASSERT_EQ(Click(140, 43), 0);
  Xdotool("key ctrl+e");
  const std::string exchanges = FindWindow("Exchanges");
  ASSERT_FALSE(exchanges.empty()) << ProgramOutput();
  EXPECT_NE(exchanges, window_);
  const std::string har = SaveHar(exchanges, "last.har");
  EXPECT_EQ(Entries(har), 1) << har;
  EXPECT_NE(har.find("QueryBalance2"), std::string::npos) << har;
  EXPECT_EQ(har.find(kPassword), std::string::npos);
  // The open Exchanges window does not keep the program running once the main window is closed.
  ASSERT_TRUE(RequestClose());
  ASSERT_TRUE(WaitFor([&] { return !program_->Running(); }, 30s)) << ProgramOutput();
  EXPECT_EQ(program_->ExitStatus(), 0) << ProgramOutput();
  // The next start lists them: the WSDL fetch and the call are in the data folder's history.
  EXPECT_EQ(trovik::history::HistoryStore((home_ / "data" / "Trovik" / "history.sqlite").string()).Count(),
            2u);
}

// A double-click on the first call's trace block in the log, scrolled back to its top, opens the
// Exchanges window with that call's exchange selected, not the newer one.
TEST_F(ExchangesUnderX, DoubleClickOnATraceBlockSelectsThatExchange) {
  TypeAccount();
  ClickGet();
  ASSERT_TRUE(WaitFor([&] { return Posts() == 1; }, 30s)) << ProgramOutput();
  EXPECT_TRUE(PanelShowsLime());
  ASSERT_EQ(Click(140, 43), 0);
  Xdotool("key End");
  Type("x");
  ClickGet();
  ASSERT_TRUE(WaitFor([&] { return Posts() == 2; }, 30s)) << ProgramOutput();
  // The log below the two boxes: its top, then a line a few rows down, inside the first request's block.
  ASSERT_EQ(Click(300, 420), 0);
  Xdotool("key ctrl+Home");
  Xdotool("mousemove --window " + window_ + " 200 370 click --repeat 2 --delay 80 1");
  const std::string exchanges = FindWindow("Exchanges");
  ASSERT_FALSE(exchanges.empty()) << ProgramOutput();
  const std::string har = SaveHar(exchanges, "first.har");
  EXPECT_EQ(Entries(har), 1) << har;
  EXPECT_NE(har.find(">anna</User>"), std::string::npos) << har;
  EXPECT_EQ(har.find(">annax</User>"), std::string::npos) << har;
}

// The close a person asks for from the window manager: the program saves and ends on its own, and
// what it saved is on disk, whole, when it has ended.
TEST_F(WindowUnderX, CloseRequestSavesTheSettingsAndEndsTheProgram) {
  ASSERT_EQ(Click(140, 43), 0);
  Type("anna");
  ASSERT_TRUE(RequestClose());
  ASSERT_TRUE(WaitFor([&] { return !program_->Running(); }, 30s)) << ProgramOutput();
  EXPECT_EQ(program_->ExitStatus(), 0) << ProgramOutput();
  const std::string saved = ReadFile(home_ / "config" / "Trovik" / "trovik.ini");
  EXPECT_NE(saved.find("user=anna\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("simple="), std::string::npos) << saved;
}

TEST_F(WindowUnderX, PressesDuringASlowCallAreNotTaken) {
  TypeAccount();
  delay_ms = 1000;
  ClickGet();
  ASSERT_TRUE(WaitFor([&] { return Posts() == 1; }, 30s)) << ProgramOutput();
  // Pressed twice more while the answer is on its way.
  ClickGet();
  ClickGet();
  EXPECT_TRUE(PanelShowsLime());
  // The window takes its input in order: a press after a change of the user name posts that name, and
  // the two presses before it, had they been taken after the call, would have posted before it.
  delay_ms = 0;
  ASSERT_EQ(Click(140, 43), 0);
  Type("x");
  ClickGet();
  ASSERT_TRUE(WaitFor([&] { return Posts() >= 2; }, 30s)) << ProgramOutput();
  const auto posts = proxy_->Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(ElementText(posts[1].body, "User").value_or("?"), "annax");
  EXPECT_TRUE(program_->Running());
}

class WindowWithTwoGateways : public WindowUnderX {
 protected:
  WindowWithTwoGateways() { second_gateway_ = true; }
};

// Tab from the account to the gateway box, the arrow key to the next profile: the title names it, the
// account is its own, and GET fetches the other gateway's document and posts there; the close keeps
// the choice.
TEST_F(WindowWithTwoGateways, ProfileChosenByKeyboardTakesTheNextGetToItsGateway) {
  ASSERT_EQ(Click(140, 43), 0);
  for (int i = 0; i < 3; ++i) Xdotool("key Tab");
  Xdotool("key Down");
  const std::string titled = ShellOutput(
      X() + "timeout 10 xdotool search --sync --onlyvisible --name '^Trovik Test - Other$' | head -1");
  EXPECT_EQ(titled.substr(0, titled.find_last_not_of(" \r\n") + 1), window_) << ProgramOutput();
  Click(140, 86);
  Type(kPassword);
  ClickGet();
  ASSERT_TRUE(WaitFor([&] { return other_->Posts().size() == 1; }, 30s)) << ProgramOutput();
  EXPECT_TRUE(PanelShowsLime());
  const auto requests = other_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request_line, "GET http://other.invalid/send.asmx?WSDL HTTP/1.1");
  EXPECT_EQ(ElementText(requests[1].body, "User").value_or("?"), "otto");
  EXPECT_EQ(ElementText(requests[1].body, "Password").value_or("?"), kPassword);
  EXPECT_EQ(proxy_->Requests().size(), 0u) << "nothing went to the sandbox";

  ASSERT_TRUE(RequestClose());
  ASSERT_TRUE(WaitFor([&] { return !program_->Running(); }, 30s)) << ProgramOutput();
  const std::string saved = ReadFile(home_ / "config" / "Trovik" / "trovik.ini");
  EXPECT_NE(saved.find("gateway=Other\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("[gateway Other]\n"), std::string::npos) << saved;
}

class WindowStartedOnAProfile : public WindowUnderX {
 protected:
  WindowStartedOnAProfile() {
    second_gateway_ = true;
    program_args_ = {"--gateway", "Other"};
    title_ = "Trovik Test - Other";
  }
};

TEST_F(WindowStartedOnAProfile, TheFirstGetGoesToThatProfilesGateway) {
  // The title a window manager shows is the one the window sets, nothing added to it.
  EXPECT_EQ(ShellOutput(X() + "xprop -id " + window_ + " _NET_WM_NAME"),
            "_NET_WM_NAME(UTF8_STRING) = \"Trovik Test - Other\"\n");
  ASSERT_EQ(Click(140, 86), 0);
  Type(kPassword);
  ClickGet();
  ASSERT_TRUE(WaitFor([&] { return other_->Posts().size() == 1; }, 30s)) << ProgramOutput();
  EXPECT_EQ(ElementText(other_->Posts()[0].body, "User").value_or("?"), "otto");
  EXPECT_EQ(proxy_->Requests().size(), 0u);
}

// A WSDL location of the command line: the calls go there, and nothing of it reaches the settings.
class WindowStartedOnAWsdl : public WindowUnderX {
 protected:
  WindowStartedOnAWsdl() {
    program_args_ = {"--wsdl", "http://other.invalid/send.asmx?WSDL"};
    title_ = "Trovik Test - http://other[.]invalid/send[.]asmx[?]WSDL";
  }
};

TEST_F(WindowStartedOnAWsdl, CallsGoThereAndTheCloseSavesNothingOfIt) {
  TypeAccount();
  ClickGet();
  ASSERT_TRUE(WaitFor([&] { return Posts() == 1; }, 30s)) << ProgramOutput();
  EXPECT_EQ(proxy_->Requests()[0].request_line, "GET http://other.invalid/send.asmx?WSDL HTTP/1.1");
  ASSERT_TRUE(RequestClose());
  ASSERT_TRUE(WaitFor([&] { return !program_->Running(); }, 30s)) << ProgramOutput();
  const std::string saved = ReadFile(home_ / "config" / "Trovik" / "trovik.ini");
  EXPECT_NE(saved.find("[main]\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("other.invalid"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("anna"), std::string::npos) << "its account is not kept either: " << saved;
}

// The same under a window manager that puts a frame with a title bar around the window.
// The program on the test's session bus, with its unlocked keyring.
class WindowOnSessionBus : public WindowUnderX {
 protected:
  WindowOnSessionBus() { session_bus_ = true; }
};

// A password typed before the close is in the store once the program has ended.
TEST_F(WindowOnSessionBus, CloseRequestWritesTheChangedPasswordToTheStoreBeforeTheProgramEnds) {
  ASSERT_EQ(Click(140, 86), 0);
  Type(kPassword);
  ASSERT_TRUE(RequestClose());
  ASSERT_TRUE(WaitFor([&] { return !program_->Running(); }, 30s)) << ProgramOutput();
  EXPECT_EQ(program_->ExitStatus(), 0) << ProgramOutput();
  EXPECT_EQ(ShellOutput("secret-tool lookup server 'Trovik Test' user pw"), kPassword);
  EXPECT_EQ(ReadFile(home_ / "config" / "Trovik" / "trovik.ini").find("pw="), std::string::npos);
}

class WindowUnderWindowManager : public WindowUnderX {
 protected:
  WindowUnderWindowManager() { window_manager_ = true; }

  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // The client area as the X server has it (xwininfo's absolute position; xdotool's is off by the frame).
  std::optional<Rect> Client() const {
    const std::string info = ShellOutput(X() + "xwininfo -id " + window_);
    Rect r;
    if (std::sscanf(Field(info, "Absolute upper-left X:").c_str(), "%d", &r.x) != 1 ||
        std::sscanf(Field(info, "Absolute upper-left Y:").c_str(), "%d", &r.y) != 1 ||
        std::sscanf(Field(info, "Width:").c_str(), "%d", &r.width) != 1 ||
        std::sscanf(Field(info, "Height:").c_str(), "%d", &r.height) != 1)
      return std::nullopt;
    return r;
  }
  // The client area grown by the frame extents the window manager announces.
  std::optional<Rect> Frame() const {
    const std::optional<Rect> client = Client();
    const std::string extents = ShellOutput(X() + "xprop -id " + window_ + " _NET_FRAME_EXTENTS");
    int left = 0, right = 0, top = 0, bottom = 0;
    const std::size_t at = extents.find('=');
    if (!client || at == std::string::npos ||
        std::sscanf(extents.c_str() + at + 1, "%d, %d, %d, %d", &left, &right, &top, &bottom) != 4)
      return std::nullopt;
    return Rect{client->x - left, client->y - top, client->width + left + right,
                client->height + top + bottom};
  }
  static std::string Field(const std::string& text, const std::string& name) {
    const std::size_t at = text.find(name);
    return at == std::string::npos ? std::string() : text.substr(at + name.size());
  }
};

TEST_F(WindowUnderWindowManager, TheFrameIsCentredAndTheWindowGoesAsLowAsItsGroupBoxes) {
  // The frame, title bar included, in the middle of the 1024 × 768 screen.
  std::optional<Rect> frame;
  const bool centred = WaitFor(
      [&] {
        frame = Frame();
        return frame && frame->height > 515 && std::abs(2 * frame->x + frame->width - 1024) <= 1 &&
               std::abs(2 * frame->y + frame->height - 768) <= 1;
      },
      30s);
  ASSERT_TRUE(frame.has_value()) << ProgramOutput();
  EXPECT_TRUE(centred) << "frame at " << frame->x << "," << frame->y << " size " << frame->width << "x"
                       << frame->height;

  // Made as low as the window manager lets it: the group boxes alone, 104 + 225 pixels.
  Xdotool("windowsize " + window_ + " 592 150");
  std::optional<Rect> client;
  EXPECT_TRUE(WaitFor(
      [&] {
        client = Client();
        return client && client->height == 329;
      },
      30s))
      << (client ? client->height : -1);
  EXPECT_TRUE(program_->Running());
}

}  // namespace
}  // namespace trovik::test
