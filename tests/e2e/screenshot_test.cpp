// scripts/screenshot.sh with the real window under its own X server: the window runs on a session bus
// of its own, not the caller's (whose store holds the caller's password), and what the script types
// reaches xdotool on standard input, not on a command line.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace trovik::test {
namespace {

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::filesystem::path Executable(const TempDir& dir, const std::string& name, const std::string& script) {
  const auto path = dir.Write(name, script);
  ::chmod(path.c_str(), 0755);
  return path;
}

#ifdef TROVIK_TEST_EXE
TEST(Screenshot, PrivateBusAndTypedTextOffTheCommandLine) {
  for (const char* tool : {"Xvfb", "xdotool", "import", "dbus-run-session", "gnome-keyring-daemon"}) {
    if (!OnPath(tool)) GTEST_SKIP() << tool << " is missing";
  }
  TempDir dir("trovik-screenshot");
  const std::string real_xdotool = ShellOutput("command -v xdotool");
  std::filesystem::create_directory(dir.Path() / "bin");
  // Every xdotool command line is kept, then the real one runs.
  Executable(dir, "bin/xdotool",
             "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + (dir.Path() / "xdotool.log").string() + "'\nexec '" +
                 real_xdotool.substr(0, real_xdotool.find('\n')) + "' \"$@\"\n");
  // The window, started by a wrapper that notes the session bus it was given.
  const auto program =
      Executable(dir, "trovik-test",
                 "#!/bin/sh\nprintf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" >'" + (dir.Path() / "bus").string() +
                     "'\nexec '" TROVIK_TEST_EXE "' \"$@\"\n");
  const std::string caller_bus = "unix:path=" + (dir.Path() / "caller-bus").string();
  const auto run = RunProgram({"/bin/bash", TROVIK_SOURCE_DIR "/scripts/screenshot.sh", program.string(),
                               (dir.Path() / "w.png").string()},
                              {"PATH=" + (dir.Path() / "bin").string() + ":/usr/local/bin:/usr/bin:/bin",
                               "HOME=" + dir.Path().string(), "DBUS_SESSION_BUS_ADDRESS=" + caller_bus,
                               "TMPDIR=" + dir.Path().string()},
                              std::chrono::minutes(2));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "w.png"));
  const std::string bus = Slurp(dir.Path() / "bus");
  EXPECT_FALSE(bus.empty());
  EXPECT_NE(bus, caller_bus) << "the window ran on the caller's session bus";
  const std::string typed = Slurp(dir.Path() / "xdotool.log");
  EXPECT_NE(typed.find("type"), std::string::npos) << typed;
  EXPECT_EQ(typed.find("secret"), std::string::npos) << "the password stood on xdotool's command line:\n"
                                                     << typed;
}
#endif

}  // namespace
}  // namespace trovik::test
