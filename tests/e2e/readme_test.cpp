// The commands of README.md, run for real: every ```sh block is read from the README, each command line
// (or a block that starts with #!, as one script) runs under bash against a sandbox gateway this test
// starts on a free loopback port. The README's port-8088 WSDL location stands for that gateway's, the
// build's programs come first on PATH, and TROVIK_PASSWORD holds the demo password the gateway printed.
// Commands that cannot run here are listed below with where they are covered; any other command in a
// ```sh block runs, so a new one cannot go untested.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

// Reads README.md into fenced blocks, splits the sh blocks into commands, and runs them under bash
// with stdout and stderr captured in files. The fixture starts one gateway per test, waits until
// it has announced its location and password, and only then writes the trovik-call wrapper and the
// gateway profile, which both contain that location. The tables kCoveredElsewhere and OutputChecks
// are keyed by a command's exact README text without its comment, before any replacement, so a
// command edited in the README has to be edited here too. The remaining tests compare the README
// with these tables and with the PHP example file.
extern char** environ;

namespace trovik {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One parent_path() per level: tests/e2e/readme_test.cpp, tests/e2e, tests, the source folder.
// Moving this file to another depth changes the number needed.
const fs::path kSourceDir = fs::path(__FILE__).parent_path().parent_path().parent_path();
// Replaced as literal text, so the README has to spell it just so. With localhost:8088, for
// example, nothing would be replaced and Bash would refuse the command as not on loopback.
constexpr std::string_view kDefaultWsdl = "http://127.0.0.1:8088/send.asmx?WSDL";

// Commands of the README that this test does not run, and where they are run instead.
const std::map<std::string, std::string> kCoveredElsewhere = {
    {"make run", "tests/sandbox run_script_test and window_make_run_test (scripts/run.sh, the window)"},
    {"make test", "CI: .ci/run runs make test"},
    {"make run CMAKE_FLAGS=\"-DTROVIK_WSDL_URL=https://gateway.example/send.asmx?WSDL "
     "-DTROVIK_SERVICE_NAMESPACE=http://gateway.example/SendSMS\"",
     "names a gateway off this machine; make test's sanitizer build is configured the same way for "
     "another service namespace"},
    {"make bench", "run by hand, a release build; figures in bench/README.md"},
    {"make package", "make test builds the package and runs lintian on it (make package-check)"},
    {"sudo apt install ./build/package/trovik-test_1.0.1_amd64.deb",
     "installs on the machine itself, which no test does; make test checks what the package holds (the "
     "install tree and lintian)"},
    {"make fuzz", "run by hand; make test builds every fuzz target's replay and replays its corpus"},
    {"make fuzz FUZZ_SECONDS=600", "as make fuzz"},
    {"trovik-gateway", "listens on port 8088, the port scripts/run.sh gives it for the default build"},
    {"trovik-gateway --demo-password-file FILE", "tests/sandbox sandbox_e2e_test"},
    {"trovik-gateway --accounts FILE", "tests/sandbox sandbox_e2e_test"},
    {"trovik-gateway --hash-password < FILE", "tests/sandbox sandbox_e2e_test"},
};
// The README's way to start a gateway on a free port: this test starts its gateway so.
constexpr std::string_view kStartCommand = "trovik-gateway --port 0";

// The text is both what bash gets, after Prepared, and the key for the tables of exceptions and
// output checks.
struct Command {
  std::string text;     // without its comment
  std::string comment;  // after "# ", may be empty
  bool script = false;  // a whole block starting with #!
};

// The language is all that follows the three backticks, so a fence with a trailing space or an
// attribute after "sh" does not count as "sh". The lines carry no newline.
struct Block {
  std::string language;
  std::vector<std::string> lines;
};

// Throws if the file cannot be opened. Sandbox also calls it on a file that the gateway is still
// writing, so a caller may get only the first part of the text.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Any line that starts with three backticks switches between inside and outside. An indented fence
// is not seen, and a fence that is never closed takes in the rest of the document.
std::vector<Block> FencedBlocks(const std::string& markdown) {
  std::vector<Block> blocks;
  std::istringstream in(markdown);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with("```")) {
      if (inside) {
        inside = false;
      } else {
        inside = true;
        blocks.push_back({line.substr(3), {}});
      }
    } else if (inside) {
      blocks.back().lines.push_back(line);
    }
  }
  return blocks;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  // The second search cannot fail, as a character other than blank was found above. For "  make
  // run " first is 2 and the last such character is at 9, which gives a length of 8.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Each line is a command of its own, so one continued with a backslash would come out as two. Only
// a block whose first line starts with #! stays whole, with its comments and line ends.
std::vector<Command> Commands(const Block& block) {
  std::vector<Command> commands;
  if (!block.lines.empty() && block.lines.front().starts_with("#!")) {
    std::string text;
    for (const auto& line : block.lines) text += line + "\n";
    commands.push_back({text, {}, true});
    return commands;
  }
  // The first "#" with white space on both sides starts the comment, even inside quotes: "cmd  #
  // exit status 1" gives the text "cmd" and the comment "exit status 1". A "#" directly followed
  // by another character stays part of the command.
  static const std::regex comment(R"(\s+#\s(.*)$)");
  for (const auto& line : block.lines) {
    std::smatch match;
    Command command;
    if (std::regex_search(line, match, comment)) {
      command.text = Trim(match.prefix().str());
      command.comment = match[1].str();
    } else {
      command.text = Trim(line);
    }
    // Drops blank lines and comment lines. An indented comment matches the expression above and
    // leaves an empty text; one at the start of the line has no white space before it and still
    // starts with "#".
    if (!command.text.empty() && !command.text.starts_with("#")) commands.push_back(command);
  }
  return commands;
}

// Keeps the README's order, on which the test of the first block and the order of the commands'
// runs depend.
std::vector<Block> ShellBlocks() {
  std::vector<Block> blocks;
  for (auto& block : FencedBlocks(ReadFile(kSourceDir / "README.md"))) {
    if (block.language == "sh") blocks.push_back(std::move(block));
  }
  return blocks;
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // does not loop. An empty from would never end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct Outcome {
  // Stays -1 when a command was refused and not run, so that it cannot pass for a success.
  int status = -1;
  std::string out;
  std::string err;
};

// This process's environment without proxies and passwords (the tests stay on loopback), plus add.
std::vector<std::string> Environment(const std::vector<std::string>& add) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    std::string name = text.substr(0, text.find('='));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The name is in lower case by now, so HTTP_PROXY and http_proxy both go, and so does an
    // inherited no_proxy, which is set anew below. PATH and the password go because Bash adds its
    // own.
    if (name.ends_with("_proxy") || name == "trovik_password" || name == "path") continue;
    entries.push_back(text);
  }
  entries.insert(entries.end(), add.begin(), add.end());
  entries.emplace_back("no_proxy=*");
  return entries;
}

// Waits for pid up to limit; then ends its whole process group. Returns the exit status, or -1.
int Finish(pid_t pid, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  int status = 0;
  pid_t done = 0;
  // With WNOHANG, waitpid returns 0 as long as the process runs, so done is still 0 after the loop
  // only if the time ran out.
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Done after a normal end as well, so that nothing a command left in the background outlives it.
  // The negative number addresses the group, which pid has to lead.
  kill(-pid, SIGKILL);
  if (done == 0) {
    waitpid(pid, &status, 0);
    return -1;
  }
  // A process ended by a signal has no exit status and counts as -1, like one that ran out of
  // time.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// trovik-gateway on a free loopback port, started as the README starts one, stopped by the destructor.
class Sandbox {
 public:
  Sandbox(const fs::path& exe, const fs::path& dir) : out_(dir / "gateway.out") {
    std::vector<std::string> args = {exe.string()};
    // Split at white space only, with no shell quoting: the arguments become the program's path,
    // "--port" and "0".
    std::istringstream words{std::string(kStartCommand)};
    std::string word;
    words >> word;  // the program's name
    while (words >> word) args.push_back(word);
    pid_ = test::SpawnInGroup(args, Environment({}), out_, dir / "gateway.err", dir);
    // Both expressions require text behind the value they capture, the closing parenthesis here
    // and ", balance 100" below. A location or password that is only half written therefore does
    // not match, and the loop reads the file again.
    static const std::regex listening(R"(\(WSDL (http://127\.0\.0\.1:[0-9]+/send\.asmx\?WSDL)\))");
    static const std::regex demo(R"(demo account: user demo, password ([^,\s]+), balance 100)");
    const auto end = Clock::now() + seconds(10);
    while (Clock::now() < end) {
      const std::string text = ReadFile(out_);
      std::smatch wsdl;
      std::smatch password;
      if (std::regex_search(text, wsdl, listening) && std::regex_search(text, password, demo)) {
        wsdl_ = wsdl[1].str();
        password_ = password[1].str();
        return;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    throw std::runtime_error("trovik-gateway did not announce itself: " + ReadFile(out_));
  }
  ~Sandbox() {
    kill(pid_, SIGTERM);
    // Only exit status 0 within five seconds passes. A gateway that SIGTERM kills outright,
    // without a handler, gives -1 and fails the test as well.
    if (Finish(pid_, seconds(5)) != 0) ADD_FAILURE() << "trovik-gateway did not stop cleanly";
  }
  // A copy would signal and wait for the same process a second time in its destructor.
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& Wsdl() const { return wsdl_; }
  const std::string& Password() const { return password_; }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  std::string wsdl_;
  std::string password_;
};

// A folder for PATH: trovik-gateway, and a trovik-call that calls the given WSDL location whenever the
// command names none (the build's own location is the port-8088 one the README speaks of).
void WriteBin(const fs::path& bin, const fs::path& call_exe, const fs::path& gateway_exe,
              const std::string& wsdl) {
  fs::create_directories(bin);
  fs::create_symlink(gateway_exe, bin / "trovik-gateway");
  // The blanks around $* let an option match as a whole word at any position, first and last
  // included. "trovik-call QueryBalance2 User=demo" runs as the real program with "--wsdl", the
  // location, and then these two arguments. Through exec the script sees the program's own exit
  // status. Neither the path nor the location may contain a single quote.
  std::ofstream(bin / "trovik-call") << "#!/bin/sh\n"
                                     << "case \" $* \" in\n"
                                     << "  *\" --wsdl \"*|\" --list \"*|\" --decode \"*) exec '"
                                     << call_exe.string() << "' \"$@\" ;;\n"
                                     << "esac\n"
                                     << "exec '" << call_exe.string() << "' --wsdl '" << wsdl << "' \"$@\"\n";
  // A file made by ofstream is not executable, and bash could not start it as a command.
  fs::permissions(bin / "trovik-call", fs::perms::owner_all);
}

// Goes two levels up from trovik-call: from X/cli/trovik-call to X/sandbox/trovik-gateway.
fs::path GatewayExe() {
  return fs::path(test::TrovikCallExe()).parent_path().parent_path() / "sandbox" / "trovik-gateway";
}

class ReadmeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test's body from running, so no test uses the null
    // sandbox_.
    ASSERT_TRUE(fs::exists(GatewayExe())) << GatewayExe() << " is not built";
    sandbox_ = std::make_unique<Sandbox>(GatewayExe(), dir_.Path());
    WriteBin(dir_.Path() / "bin", test::TrovikCallExe(), GatewayExe(), sandbox_->Wsdl());
    // The README's gateway profile "Staging", on the sandbox's demo account.
    fs::create_directories(dir_.Path() / "config" / "Trovik");
    // Bash points XDG_CONFIG_HOME at the config folder. The profile names no password; that comes
    // from TROVIK_PASSWORD. The temporary stream closes the file at the end of the statement,
    // before a command can read it.
    std::ofstream(dir_.Path() / "config" / "Trovik" / "trovik.ini")
        << "[gateway Staging]\nwsdl=" << sandbox_->Wsdl() << "\nuser=demo\n";
  }

  // A README command as it runs here: build paths dropped (the build's folders are on PATH), the
  // default WSDL location replaced by the sandbox's.
  std::string Prepared(const std::string& text) const {
    std::string prepared = Replace(text, kDefaultWsdl, sandbox_->Wsdl());
    // Without its path the program is looked up on PATH, where the wrapper comes first. With the
    // path, the build's own program would run and call its built-in location.
    prepared = Replace(prepared, "build/debug/cli/", "");
    return Replace(prepared, "build/debug/sandbox/", "");
  }

  // Runs a command, or a script, with bash from the source folder.
  Outcome Bash(const Command& command, const std::string& password, const std::string& bin) {
    const std::string prepared = Prepared(command.text);
    static const std::regex location(R"(\w+://([^/\s'"]+))");
    for (std::sregex_iterator it(prepared.begin(), prepared.end(), location), end; it != end; ++it) {
      if ((*it)[1].str().rfind("127.0.0.1:", 0) != 0) {
        ADD_FAILURE() << "not on loopback: " << prepared;
        return {};
      }
    }
    std::vector<std::string> args = {"/bin/bash"};
    if (command.script) {
      const fs::path script = dir_.Path() / "script.sh";
      // Bash gets the script as an argument, so the file needs no execute permission and the #!
      // line is a mere comment.
      std::ofstream(script) << prepared;
      args.push_back(script.string());
    } else {
      args.insert(args.end(), {"-c", prepared});
    }
    const char* path = std::getenv("PATH");
    const auto env = Environment({"TROVIK_PASSWORD=" + password,
                                  "PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                                  "XDG_CONFIG_HOME=" + (dir_.Path() / "config").string()});
    const fs::path out = dir_.Path() / "out";
    const fs::path err = dir_.Path() / "err";
    Outcome run;
    // Started in the source folder, so that relative paths such as
    // sandbox/examples/balance_and_send.php resolve. The output is read only after Finish, when
    // the command has ended.
    run.status = Finish(test::SpawnInGroup(args, env, out, err, kSourceDir), seconds(20));
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
  }
  Outcome Bash(const Command& command) { return Bash(command, sandbox_->Password(), Bin()); }
  std::string Bin() const { return (dir_.Path() / "bin").string(); }

  // Declared before sandbox_ and so destroyed after it: the gateway has stopped before its folder
  // goes.
  test::TempDir dir_{"trovik-readme"};
  std::unique_ptr<Sandbox> sandbox_;
};

std::set<std::string> PresetNames() {
  std::set<std::string> names;
  // Takes the name from a row such as "| `abc1` | ...". Only lower-case letters and digits match,
  // so a preset named otherwise would be left out here and show up as a difference from the
  // gateway's own list.
  static const std::regex row(R"(^\| `([a-z0-9]+)` \|)");
  std::istringstream in(ReadFile(kSourceDir / "README.md"));
  std::string line;
  // The rows of the presets' table, which other tables of the README may look like.
  bool in_table = false;
  while (std::getline(in, line)) {
    if (line.starts_with("| Preset |")) in_table = true;
    if (!line.starts_with("|")) in_table = false;
    std::smatch match;
    if (in_table && std::regex_search(line, match, row)) names.insert(match[1].str());
  }
  return names;
}

// Checks beyond the exit status, for the commands whose output is cheap to judge.
const std::map<std::string, std::function<void(const Outcome&)>>& OutputChecks() {
  static const std::map<std::string, std::function<void(const Outcome&)>> checks = {
      {"trovik-call --list",
       [](const Outcome& run) {
         std::istringstream lines(run.out);
         std::string line;
         int count = 0;
         while (std::getline(lines, line)) ++count;
         EXPECT_EQ(count, 27) << run.out;
         EXPECT_NE(run.out.find("QueryBalance2("), std::string::npos) << run.out;
       }},
      {"trovik-call QueryBalance2 User=demo",
       [](const Outcome& run) { EXPECT_TRUE(std::regex_match(run.out, std::regex("[0-9]+\n"))) << run.out; }},
      {"trovik-call --trace SendSimpleSMS User=demo Recipient=+4917012345 SMSText='Hallo Welt'",
       [](const Outcome& run) {
         EXPECT_TRUE(run.out.starts_with("OK ")) << run.out;
         // Finds 52 or more of the sign directly before a line end, so a longer rule would pass
         // too.
         EXPECT_NE(run.err.find(std::string(52, '+') + "\n"), std::string::npos) << run.err;
         EXPECT_NE(run.err.find(std::string(52, '-') + "\n"), std::string::npos) << run.err;
         EXPECT_NE(run.err.find("Hallo Welt"), std::string::npos) << run.err;
         EXPECT_NE(run.err.find("********"), std::string::npos) << run.err;
       }},
      {"trovik-call --wsdl http://127.0.0.1:8088/send.asmx?WSDL GetJobs1 User=demo StartDate=2026-01-01 "
       "EndDate=2026-12-31",
       [](const Outcome& run) { EXPECT_TRUE(run.out.starts_with("GetJobs1Result=")) << run.out; }},
      {"php sandbox/examples/balance_and_send.php http://127.0.0.1:8088/send.asmx?WSDL demo +4917012345",
       [](const Outcome& run) {
         EXPECT_TRUE(std::regex_match(run.out, std::regex("[0-9]+\nOK [0-9]+\n[0-9]+\n"))) << run.out;
       }},
      {"trovik-call QueryBalance2 User=preset-fault",
       [](const Outcome& run) {
         EXPECT_NE(run.err.find("General Error -Server was unable to process request."), std::string::npos)
             << run.err;
       }},
      {"trovik-gateway --presets",
       [](const Outcome& run) {
         const auto names = PresetNames();
         // If the table's heading changed, no names would be found, and an empty listing would
         // then compare equal.
         EXPECT_FALSE(names.empty());
         std::istringstream lines(run.out);
         std::string line;
         std::set<std::string> listed;
         while (std::getline(lines, line)) listed.insert(line.substr(0, line.find('\t')));
         // Compared as sets, so a preset missing on either side fails. A line without a tab counts
         // as a name as a whole.
         EXPECT_EQ(listed, names) << run.out;
       }},
  };
  return checks;
}

TEST(Readme, OpensWithTheTwoCommands) {
  const auto blocks = ShellBlocks();
  ASSERT_FALSE(blocks.empty());
  std::vector<std::string> first;
  for (const auto& command : Commands(blocks.front())) first.push_back(command.text);
  EXPECT_EQ(first, (std::vector<std::string>{"make run", "make test"}));
}

// A key that matches no command would have no effect in EveryShellCommandRuns: its exception or
// its output check would just not be used. This test makes such a key fail.
TEST(Readme, EveryCommandListedAsCoveredElsewhereIsInIt) {
  std::set<std::string> commands;
  for (const auto& block : ShellBlocks()) {
    for (const auto& command : Commands(block)) commands.insert(command.text);
  }
  EXPECT_TRUE(commands.contains(std::string(kStartCommand)));
  for (const auto& [command, where] : kCoveredElsewhere) {
    EXPECT_TRUE(commands.contains(command)) << "no longer in README.md: " << command;
  }
  for (const auto& [command, check] : OutputChecks()) {
    EXPECT_TRUE(commands.contains(command)) << "no longer in README.md: " << command;
  }
}

TEST(Readme, ThePhpExampleIsTheExampleFile) {
  const std::string file = ReadFile(kSourceDir / "sandbox" / "examples" / "balance_and_send.php");
  bool seen = false;
  for (const auto& block : FencedBlocks(ReadFile(kSourceDir / "README.md"))) {
    if (block.language != "php") continue;
    seen = true;
    std::string text;
    for (const auto& line : block.lines) text += line + "\n";
    // The block has to appear in the file as one unbroken piece, but it may be shorter than the
    // file.
    EXPECT_NE(file.find(text), std::string::npos) << text;
  }
  EXPECT_TRUE(seen);
}

// The commands share one gateway and run in the README's order, so later ones see what earlier
// ones did. The checks are not fatal, so one failing command does not hide the rest.
TEST_F(ReadmeCommands, EveryShellCommandRuns) {
  static const std::regex exit_status(R"(exit status ([0-9]+))");
  int ran = 0;
  for (const auto& block : ShellBlocks()) {
    for (const auto& command : Commands(block)) {
      if (kCoveredElsewhere.contains(command.text) || command.text == kStartCommand) continue;
      SCOPED_TRACE(command.text);
      int expected = 0;
      std::smatch match;
      // A comment with "exit status 1" makes 1 the expected result; without such words it is 0.
      if (std::regex_search(command.comment, match, exit_status)) expected = std::stoi(match[1].str());
      const Outcome run = Bash(command);
      EXPECT_EQ(run.status, expected) << "stdout:\n" << run.out << "stderr:\n" << run.err;
      // OutputChecks returns a reference to one static map, so both calls here give iterators of
      // the same map.
      if (const auto check = OutputChecks().find(command.text); check != OutputChecks().end()) {
        check->second(run);
      }
      if (command.script) {
        EXPECT_TRUE(std::regex_match(run.out, std::regex("balance: [0-9]+\n"))) << run.out;
      }
      ++ran;
    }
  }
  // Fails if the parsing finds nothing to run, which would otherwise pass unnoticed.
  EXPECT_GE(ran, 1);
}

// The balance check script tells its three outcomes apart by the exit status.
TEST_F(ReadmeCommands, TheBalanceCheckScriptFailsAsItSays) {
  std::vector<Command> scripts;
  for (const auto& block : ShellBlocks()) {
    for (const auto& command : Commands(block)) {
      if (command.script) scripts.push_back(command);
    }
  }
  // Fatal, because front() of an empty vector is undefined.
  ASSERT_EQ(scripts.size(), 1U);
  const Command& script = scripts.front();

  const Outcome wrong_password = Bash(script, "not-the-password", Bin());
  EXPECT_EQ(wrong_password.status, 1) << wrong_password.out << wrong_password.err;
  EXPECT_NE(wrong_password.err.find("balance check: the gateway said: ERROR"), std::string::npos)
      << wrong_password.err;
  EXPECT_EQ(wrong_password.out, "");

  // Nothing listens on the port the call is sent to: the call fails.
  const fs::path unreachable = dir_.Path() / "unreachable";
  const test::ClosedPort nobody_listens;
  const std::string nobody = nobody_listens.Url("/send.asmx?WSDL");
  // The wrapper has its location written into it, so another location needs a folder of its own,
  // which replaces the usual one on PATH.
  WriteBin(unreachable, test::TrovikCallExe(), GatewayExe(), nobody);
  const Outcome failed = Bash(script, sandbox_->Password(), unreachable.string());
  // The same status as for the wrong password; the messages on stderr tell the two cases apart.
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  EXPECT_NE(failed.err.find("General Error -"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("balance check: the call failed"), std::string::npos) << failed.err;

  // A trovik-call that is called wrongly: a usage error.
  const fs::path wrong = dir_.Path() / "wrong";
  fs::create_directories(wrong);
  // Ignores the arguments the script passes and gives the real program an unknown option instead,
  // so the usage error is the program's own.
  std::ofstream(wrong / "trovik-call")
      << "#!/bin/sh\nexec '" << test::TrovikCallExe() << "' --no-such-option\n";
  fs::permissions(wrong / "trovik-call", fs::perms::owner_all);
  const Outcome usage = Bash(script, sandbox_->Password(), wrong.string());
  EXPECT_EQ(usage.status, 2) << usage.out << usage.err;
  EXPECT_NE(usage.err.find("balance check: trovik-call was called wrongly"), std::string::npos) << usage.err;
}

}  // namespace
}  // namespace trovik
