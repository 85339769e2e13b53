// scripts/run.sh, the script behind make run, on a build folder of links to the real programs and a
// WSDL location on a free port: it starts the sandbox unless something answers there, shows the demo
// account, runs the window (here a stand-in, or trovik-call when there is no display), and stops the
// sandbox when the window ends or the script is interrupted.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/sandbox/run_fixtures.h"

namespace trovik::sandbox::run {
namespace {

TEST(RunScript, WithoutADisplayShowsTheDemoBalanceByCommandLineAndStopsTheSandbox) {
  FakeBuild build;
  RunScript run(build, {});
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
  RunScript run(build, {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_EQ(run.Wait(seconds(30)), 0) << run.Output();
  EXPECT_EQ(ReadFile(build.Dir() / "app" / "window.out"), "1\n") << run.Output();
  EXPECT_FALSE(Answers(build.Port()));
}

TEST(RunScript, InterruptStopsTheSandbox) {
  FakeBuild build("sleep 30");
  RunScript run(build, {"QT_QPA_PLATFORM=offscreen"});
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
  RunScript run(build, {});
  EXPECT_EQ(run.Wait(seconds(30)), 0);
  EXPECT_NE(run.Output().find("already answers"), std::string::npos) << run.Output();
  // Its demo password is not known here, so the fallback query gets the gateway's login error.
  EXPECT_NE(run.Output().find("ERROR: wrong user or password"), std::string::npos) << run.Output();
  EXPECT_TRUE(Answers(build.Port()));
  kill(other.pid, SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return !Answers(build.Port()); }, seconds(5)));
}

}  // namespace
}  // namespace trovik::sandbox::run
