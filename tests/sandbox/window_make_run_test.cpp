// make run as a person meets it: scripts/run.sh with the real window under a private X server. The
// window reaches the sandbox as its HTTP proxy (the sandbox takes absolute-form targets), so it runs
// exactly as built, whatever port its build names. GET shows the demo balance in lime, a SEND lowers
// it, a wrong password turns the light red, and closing the window ends the sandbox.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "support/process.h"
#include "tests/sandbox/run_fixtures.h"

namespace trovik::sandbox::run {
namespace {

using test::OnPath;
using test::ShellOutput;

// Asks the window to close as a window manager would: a WM_DELETE_WINDOW message.
constexpr std::string_view kCloseWindow = R"(import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]
class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
display = x.XOpenDisplay(sys.argv[1].encode())
window = int(sys.argv[2])
event = XEvent()
event.xclient.type = 33
event.xclient.window = window
event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.l[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(display, window, 0, 0, ctypes.byref(event))
x.XFlush(display)
x.XCloseDisplay(display)
)";

// Xvfb on a display number it picks itself (-displayfd) and writes out once it takes connections;
// killed by the destructor.
class XServer {
 public:
  explicit XServer(const fs::path& dir) : display_file_(dir / "xvfb.display"), log_(dir / "xvfb.log") {
    pid_ = test::SpawnInGroup({"/usr/bin/env", "Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24",
                               "-nolisten", "tcp", "-auth", "/dev/null"},
                              {"PATH=/usr/bin:/bin"}, display_file_, log_);
  }
  ~XServer() {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  // ":N" once the server takes connections, empty before.
  std::string Name() const {
    const std::string number = ReadFile(display_file_);
    return number.ends_with('\n') ? ":" + number.substr(0, number.size() - 1) : "";
  }
  std::string Log() const { return ReadFile(log_); }

 private:
  fs::path display_file_;
  fs::path log_;
  pid_t pid_ = -1;
};

TEST(MakeRunWindow,
     GetShowsTheDemoBalanceInLimeASendLowersItAWrongPasswordTurnsItRedAndClosingEndsTheSandbox) {
  for (const char* tool : {"Xvfb", "xdotool", "import", "timeout", "curl"}) {
    if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  FakeBuild build({}, TROVIK_TEST_EXE);
  XServer x(build.Dir());
  ASSERT_TRUE(WaitFor([&] { return !x.Name().empty(); }, seconds(30))) << x.Log();
  const std::string close_script = (build.Dir() / "close_window.py").string();
  std::ofstream(close_script) << kCloseWindow;

  // The sandbox on a free port, which the window reaches as its proxy.
  RunScript run(build, {"DISPLAY=" + x.Name(), "QT_QPA_PLATFORM=xcb", "LC_ALL=en_US.UTF-8"},
                {"http_proxy", "HTTP_PROXY", "LC_ALL"}, {"--port", "0"});
  std::string password;
  const std::regex demo("demo account: user demo, password ([A-Za-z0-9]+),");
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string out = run.Output();
        std::smatch account;
        if (std::regex_search(out, account, demo)) password = account[1];
        return !password.empty();
      },
      seconds(60)))
      << run.Output();
  const int port = run.SandboxPort();
  ASSERT_NE(port, 0) << run.Output();

  const std::string on = "DISPLAY=" + x.Name() + " ";
  std::string window =
      ShellOutput(on + "timeout 15 xdotool search --sync --onlyvisible --name '^Trovik Test$' | head -1");
  window.erase(window.find_last_not_of(" \r\n") + 1);
  ASSERT_FALSE(window.empty()) << run.Output();
  auto xdotool = [&](const std::string& arguments) {
    return std::system((on + "timeout 10 xdotool " + arguments + " >/dev/null 2>&1").c_str());
  };
  // The status field, once the window has painted it, is dark grey.
  const std::string panel =
      "import -display " + x.Name() + " -window " + window + " -crop 121x24+288+32 -depth 8 txt:-";
  ASSERT_TRUE(WaitFor([&] { return ShellOutput(panel).find("#373737") != std::string::npos; }, seconds(30)))
      << run.Output();
  xdotool("windowfocus --sync " + window);
  // User_Edit and Pw_Edit of the account box, then GET.
  ASSERT_EQ(xdotool("mousemove --window " + window + " 140 43 click 1"), 0);
  xdotool("type --delay 10 demo");
  xdotool("mousemove --window " + window + " 140 86 click 1");
  xdotool("type --delay 10 " + password);
  xdotool("mousemove --window " + window + " 453 43 click 1");

  // The status field shows the balance in lime on its dark background.
  EXPECT_TRUE(WaitFor([&] { return ShellOutput(panel).find("#00FF00") != std::string::npos; }, seconds(10)))
      << run.Output();
  EXPECT_TRUE(Answers(port));

  // A send from the window (Rec_Memo, Msg_Memo, SEND) lowers the balance by its one part.
  xdotool("mousemove --window " + window + " 240 150 click 1");
  xdotool("type --delay 10 +4917012345");
  xdotool("mousemove --window " + window + " 240 272 click 1");
  xdotool("type --delay 10 'Hallo aus dem Fenster'");
  xdotool("mousemove --window " + window + " 524 300 click 1");
  const auto balance = [&] {
    return ShellOutput("TROVIK_PASSWORD=" + password + " " + test::TrovikCallExe() +
                       " --wsdl http://127.0.0.1:" + std::to_string(port) +
                       "/send.asmx?WSDL QueryBalance2 User=demo 2>&1");
  };
  EXPECT_TRUE(WaitFor([&] { return balance() == "99\n"; }, seconds(10))) << balance() << run.Output();

  // A wrong password turns the light red.
  xdotool("mousemove --window " + window + " 140 86 click 1");
  xdotool("key --delay 10 ctrl+a BackSpace");
  xdotool("type --delay 10 falsch");
  xdotool("mousemove --window " + window + " 453 43 click 1");
  EXPECT_TRUE(WaitFor([&] { return ShellOutput(panel).find("#FF0000") != std::string::npos; }, seconds(10)))
      << run.Output();

  ASSERT_EQ(std::system(("/usr/bin/python3 " + close_script + " " + x.Name() + " " + window).c_str()), 0);
  EXPECT_EQ(run.Wait(seconds(30)), 0) << run.Output();
  EXPECT_TRUE(run.GroupEnds(seconds(10)));
  EXPECT_EQ(run.Output().find("ERROR"), std::string::npos) << run.Output();
}

}  // namespace
}  // namespace trovik::sandbox::run
