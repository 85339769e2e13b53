// A session bus that accepts connections and never answers must not keep the window from appearing:
// the toolkit's accessibility bridge would wait for it before the first control is made.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace trovik::test {
namespace {

#ifdef TROVIK_TEST_EXE
// A socket that takes connections into its backlog and never reads or writes a byte.
class MuteSocket {
 public:
  explicit MuteSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::listen(fd_, 64) == 0;
  }
  ~MuteSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  MuteSocket(const MuteSocket&) = delete;
  MuteSocket& operator=(const MuteSocket&) = delete;
  bool Listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

TEST(MuteSessionBus, WindowAppearsAllTheSame) {
  for (const char* tool : {"Xvfb", "xdotool", "timeout"}) {
    if (!OnPath(tool)) GTEST_SKIP() << tool << " is missing";
  }
  TempDir dir("trovik-mute-bus");
  MuteSocket bus((dir.Path() / "bus").string());
  ASSERT_TRUE(bus.Listening());
  // Waits for the window to be mapped, for at most a minute: the bridge's own waits add up to more.
  const auto script = dir.Write("run.sh", R"sh(
T=$1
Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 -auth /dev/null 3>"$T/display" >/dev/null 2>&1 &
x=$!
for _ in $(seq 300); do [ -s "$T/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$T/display")"
"$2" >"$T/app.log" 2>&1 &
app=$!
timeout 60 xdotool search --sync --onlyvisible --name '^Trovik Test$' >/dev/null
rc=$?
kill "$app" "$x" 2>/dev/null
wait
exit $rc
)sh");
  const auto run = RunProgram({"/bin/sh", script.string(), dir.Path().string(), TROVIK_TEST_EXE},
                              {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir.Path().string(),
                               "XDG_RUNTIME_DIR=" + dir.Path().string(),
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir.Path() / "bus").string()},
                              std::chrono::minutes(2));
  EXPECT_EQ(run.exit_code, 0) << "no window within a minute\n" << run.err;
}
#endif

}  // namespace
}  // namespace trovik::test
