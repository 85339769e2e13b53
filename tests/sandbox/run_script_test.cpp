// scripts/run.sh, the script behind make run, on a build folder of links to the real programs: it starts
// the sandbox unless something answers where the build points, shows the demo account, runs the window
// (here a stand-in, or trovik-call when there is no display), and stops the sandbox when the window ends
// or the script is interrupted.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sandbox/run_fixtures.h"

namespace trovik::sandbox::run {
namespace {

// The sandbox takes a free port of its own (--port 0); the build names a port that nothing listens on.
const std::vector<std::string> kAnyPort = {"--port", "0"};

TEST(RunScript, WithoutADisplayShowsTheDemoBalanceByCommandLineAndStopsTheSandbox) {
  FakeBuild build;
  RunScript run(build, {}, {}, kAnyPort);
  ASSERT_EQ(run.Wait(seconds(60)), 0) << run.Output();
  const std::string output = run.Output();
  const int port = run.SandboxPort();
  ASSERT_NE(port, 0) << output;
  EXPECT_NE(output.find("Sandbox gateway at http://127.0.0.1:" + std::to_string(port) + "/send.asmx?WSDL\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("demo account: user demo, password "), std::string::npos) << output;
  EXPECT_TRUE(output.ends_with("\n100\n")) << output;
  EXPECT_TRUE(run.GroupEnds(seconds(10)));
}

TEST(RunScript, WindowClosingStopsTheSandbox) {
  // The stand-in window fetches the WSDL location its build names, which it reaches only through the
  // sandbox as its proxy; then it closes.
  FakeBuild build(
      "curl --silent --max-time 20 \"$(sed -n 's/^TROVIK_WSDL_URL:STRING=//p' \"$(dirname "
      "\"$0\")/../CMakeCache.txt\")\" | grep -c '<wsdl:definitions' > \"$(dirname \"$0\")/window.out\"");
  RunScript run(build, {"QT_QPA_PLATFORM=offscreen"}, {}, kAnyPort);
  ASSERT_EQ(run.Wait(seconds(60)), 0) << run.Output();
  EXPECT_EQ(ReadFile(build.Dir() / "app" / "window.out"), "1\n") << run.Output();
  EXPECT_TRUE(run.GroupEnds(seconds(10)));
}

TEST(RunScript, InterruptStopsTheSandbox) {
  // The stand-in window says that it runs, then waits to be interrupted.
  FakeBuild build("echo running > \"$(dirname \"$0\")/window.out\"; exec sleep 60");
  RunScript run(build, {"QT_QPA_PLATFORM=offscreen"}, {}, kAnyPort);
  ASSERT_TRUE(
      WaitFor([&] { return ReadFile(build.Dir() / "app" / "window.out") == "running\n"; }, seconds(60)))
      << run.Output();
  const int port = run.SandboxPort();
  ASSERT_NE(port, 0) << run.Output();
  ASSERT_TRUE(Answers(port));
  run.Interrupt();
  EXPECT_EQ(run.Wait(seconds(20)), 130) << run.Output();
  EXPECT_TRUE(run.GroupEnds(seconds(10)));
}

TEST(RunScript, LeavesAGatewayThatAlreadyAnswersAlone) {
  // Another gateway already answers where the build points.
  test::TempDir dir("trovik-run-other");
  const fs::path log = dir.Path() / "other.log";
  const pid_t other = test::SpawnInGroup({TROVIK_GATEWAY_EXE, "--port", "0"}, {}, log);
  struct Stopper {
    pid_t pid;
    ~Stopper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } stopper{other};
  int port = 0;
  ASSERT_TRUE(WaitFor([&] { return (port = PortAfter(ReadFile(log), "listening on ")) != 0; }, seconds(30)))
      << ReadFile(log);
  FakeBuild build({}, {}, "http://127.0.0.1:" + std::to_string(port) + "/send.asmx?WSDL");
  RunScript run(build, {});
  EXPECT_EQ(run.Wait(seconds(60)), 0);
  EXPECT_NE(run.Output().find("already answers"), std::string::npos) << run.Output();
  // Its demo password is not known here, so the fallback query gets the gateway's login error.
  EXPECT_NE(run.Output().find("ERROR: wrong user or password"), std::string::npos) << run.Output();
  EXPECT_TRUE(run.GroupEnds(seconds(10)));
  // The other gateway still runs, and still answers.
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0);
  EXPECT_TRUE(Answers(port));
}

}  // namespace
}  // namespace trovik::sandbox::run
