// End to end: trovik-gateway started by each test on a free loopback port, called by trovik-call and by
// the SOAP clients of other languages (the scripts in sandbox/examples).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/server.h"
#include "sandbox/slots.h"
#include "service/contract.h"
#include "soap/curl_transport.h"
#include "support/loopback_server.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

// Runs the gateway program as a child process on loopback and checks what real clients print, how
// they exit and what the gateway logs. Gateway forks the program, learns its port from the log
// file and is the hub for the tests: Call runs trovik-call against it, other clients get its WSDL
// address, and Log and Errors read back what it wrote. The SandboxEndToEnd fixture starts a fresh
// gateway per test, so balances and job numbers begin anew and the expected numbers hold only for
// the order of calls within one test. Tests that need other start options build their own Gateway.
extern char** environ;

namespace trovik::sandbox {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::ProgramRun;
using test::TempDir;

// The characters &, < and > have a meaning in XML, so a client that fails to escape them, or a
// gateway that fails to unescape them, breaks every test that logs in with this password.
constexpr std::string_view kPassword = "Sandkasten&<Pass>";
// 3145728 bytes, which must stay below the client's default answer bound: one test expects an
// answer of this size to arrive whole.
constexpr std::size_t kHugeBytes = 3 * 1024 * 1024;

// A file that does not exist yet reads as empty, since the failed stream delivers no characters.
// The Gateway constructor relies on this when it looks at the log before the child has created it.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// This process's environment without proxies (the tests stay on loopback), plus the given entries.
std::vector<std::string> Environment(const std::vector<std::string>& add) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    // Proxy variables are in use in both spellings, http_proxy and HTTP_PROXY, so the comparison
    // is made on a lower-case copy while the entry itself is kept unchanged.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A password variable set in the caller's shell is dropped as well, so that a test's own
    // TROVIK_PASSWORD entry is the only one the child sees.
    if (name.ends_with("_proxy") || name.starts_with("trovik_password")) continue;
    entries.emplace_back(text);
  }
  // The new entries are appended and replace nothing: a name that is already present and not
  // filtered above would appear twice.
  entries.insert(entries.end(), add.begin(), add.end());
  return entries;
}

// The result points into the given strings and ends with the null pointer that execv needs. The
// strings must outlive it and must not be changed or moved meanwhile.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs a program with this file's environment unless told otherwise, killed after `limit`.
ProgramRun RunProgram(std::vector<std::string> args, std::vector<std::string> env = Environment({}),
                      Clock::duration limit = seconds(60), const std::string& stdin_file = "/dev/null") {
  return test::RunProgram(std::move(args), std::move(env), limit, stdin_file);
}

// trovik-gateway on a port the system picks, with the demo password from a file; stopped by the
// destructor.
class Gateway {
 public:
  // Without arguments: the demo account with kPassword, a one-second stall and kHugeBytes.
  explicit Gateway(const TempDir& dir, std::vector<std::string> options = {})
      : log_(dir.Path() / "gateway.log"), errors_(dir.Path() / "gateway.err") {
    // Given options replace this whole set and are not merged with it: a test that passes only
    // --huge-bytes gets neither the password file nor the one-second stall.
    if (options.empty()) {
      // The line break ends the line in the file and is not part of the password; Call later logs
      // in with kPassword alone.
      options = {"--demo-password-file", dir.Write("demo-password", std::string(kPassword) + "\n").string(),
                 "--stall-seconds",      "1",
                 "--huge-bytes",         std::to_string(kHugeBytes)};
    }
    std::vector<std::string> args = {TROVIK_GATEWAY_EXE, "--port", "0"};
    args.insert(args.end(), options.begin(), options.end());
    // The argument list and both path strings are built before the fork. The child of a process
    // with several threads may find the heap locked for good, so it makes only plain system calls
    // until execv.
    auto argv = Pointers(args);
    const std::string log = log_.string();
    const std::string errors = errors_.string();
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The kernel kills the gateway when its parent dies, so a crashed or killed test leaves no
      // server behind.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died between fork and prctl, that signal would never come. The child then
      // already has another parent, which this comparison detects.
      if (getppid() != parent) _exit(126);
      const int null_in = open("/dev/null", O_RDONLY);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (null_in < 0 || out < 0 || err < 0) _exit(126);
      dup2(null_in, 0);
      dup2(out, 1);
      dup2(err, 2);
      // execv returns only on failure. _exit then ends the child without running the exit handlers
      // or flushing the stream buffers it copied from the test process.
      execv(argv[0], argv.data());
      _exit(127);
    }
    const auto deadline = Clock::now() + seconds(20);
    const std::regex listening(R"(listening on http://127\.0\.0\.1:([0-9]+)/send\.asmx)");
    while (port_ == 0) {
      std::smatch match;
      const std::string text = Log();
      if (std::regex_search(text, match, listening)) {
        port_ = std::stoi(match[1]);
      } else if (Clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) == pid_) {
        Stop();
        throw std::runtime_error("trovik-gateway did not start:\n" + text + Errors());
      } else {
        std::this_thread::sleep_for(milliseconds(10));
      }
    }
  }
  ~Gateway() { Stop(); }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Error texts of the client quote this URL, and the preset and huge-answer tests compare against
  // it literally.
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/send.asmx"; }
  std::string Wsdl() const { return Endpoint() + "?WSDL"; }
  int Port() const { return port_; }
  // Standard output: the start lines and one line per request.
  std::string Log() const { return ReadFile(log_); }
  std::string Errors() const { return ReadFile(errors_); }

  // trovik-call against this gateway.
  ProgramRun Call(const std::string& operation, std::vector<std::string> args) const {
    // The operation follows the options and its arguments come last, each as name=value.
    std::vector<std::string> command = {test::TrovikCallExe(), "--wsdl", Wsdl(), operation};
    command.insert(command.end(), args.begin(), args.end());
    // The password goes in through the environment, so most calls need not name it. An explicit
    // Password= argument wins over it, which the wrong-password test uses.
    return RunProgram(command, Environment({"TROVIK_PASSWORD=" + std::string(kPassword)}));
  }

 private:
  // Asks with SIGTERM first and allows five seconds for an orderly end, then kills. waitpid with
  // WNOHANG gives 0 while the child still runs and its process number once it has been reaped.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + seconds(5);
    while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    // Marks the child as gone, so a second call returns at once and cannot signal a process that
    // has been given the same number since.
    pid_ = -1;
  }

  fs::path log_;
  fs::path errors_;
  pid_t pid_ = -1;
  // 0 until the start line has been found in the log; the constructor either sets it or throws.
  int port_ = 0;
};

class SandboxEndToEnd : public ::testing::Test {
 protected:
  SandboxEndToEnd() : gateway_(dir_) {}
  // Must stay declared before gateway_: the directory is then created before the gateway writes
  // its files there, and removed only after the gateway has stopped.
  TempDir dir_{"trovik-sandbox"};
  Gateway gateway_;
};

TEST_F(SandboxEndToEnd, DemoBalanceIsLoweredByASendAndAWrongPasswordGivesError) {
  auto balance = gateway_.Call("QueryBalance2", {"User=demo"});
  EXPECT_EQ(balance.exit_code, 0) << balance.err;
  EXPECT_EQ(balance.out, "100\n");
  // Two recipients cost two units, so the balance goes from 100 to 98. The first job of a fresh
  // gateway has number 1001.
  auto send = gateway_.Call("SendSimpleSMS",
                            {"User=demo", "Recipient=+4917012345,+4917012346", "SMSText=Hallo Welt"});
  EXPECT_EQ(send.out, "OK 1001\n") << send.err;
  EXPECT_EQ(gateway_.Call("QueryBalance2", {"User=demo"}).out, "98\n");
  auto wrong = gateway_.Call("QueryBalance2", {"User=demo", "Password=falsch"});
  // An ERROR answer is still an answer that arrived, so trovik-call prints it on standard output
  // and exits with 0; exit code 1 is for calls that failed.
  EXPECT_EQ(wrong.exit_code, 0);
  EXPECT_EQ(wrong.out, "ERROR: wrong user or password\n");
  // The log tells each request and never the password.
  const std::string log = gateway_.Log();
  EXPECT_NE(log.find("QueryBalance2 user=demo -> 100"), std::string::npos) << log;
  EXPECT_NE(log.find("SendSimpleSMS user=demo -> OK 1001"), std::string::npos) << log;
  // Searching for the start of the password also finds it cut short or XML-escaped, as in
  // "Sandkasten&amp;".
  EXPECT_EQ(log.find("Sandkasten&"), std::string::npos) << log;
  EXPECT_EQ(log.find("falsch"), std::string::npos) << log;
}

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The text takes ten characters and the closing null, as in "2031-05-09", so 16 bytes are
  // enough.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// Arguments that make a call of this operation one the demo account gets a real answer for.
std::vector<std::string> ArgumentsFor(const soap::OperationInfo& op, const std::string& recipient_file,
                                      const std::string& open_job) {
  std::vector<std::string> args;
  // The first branch that fits wins, so order matters: a Data slot of bytes must be caught before
  // the text branch that also lists Data, and JobId before the branch for integers. A slot that no
  // branch knows is left out of the call.
  for (const Slot& slot : InputSlots(op)) {
    const std::string name(slot.name);
    if (name == "User" || name == "USERNAME" || name == "USER" || name == "serial") {
      args.push_back(name + "=demo");
    } else if (name == "bRecipient" || (name == "Data" && slot.type == soap::ValueType::ByteArray)) {
      // With := the value is the path of a file, not the text itself.
      args.push_back(name + ":=" + recipient_file);
    } else if (name == "Recipient" || name == "DESTADDR" || name == "AN") {
      args.push_back(name + "=0170");
    } else if (name == "SMSText" || name == "MESSAGE" || name == "TEXT" || name == "Msg" || name == "Text" ||
               name == "URL" || name == "Data") {
      args.push_back(name + "=Hallo");
    } else if (name == "SearchDate") {
      args.push_back(name + "=" + Today());
    } else if (name == "JobId") {
      args.push_back(name + "=" + open_job);
    } else if (slot.type == soap::ValueType::Integer) {
      args.push_back(name + "=18");
    }
  }
  return args;
}

TEST_F(SandboxEndToEnd, EveryOperationAnswersThroughTrovikCall) {
  const std::string recipient_file = dir_.Write("recipient", "0170").string();
  // The date far in the future keeps this job open, so that the loop has a job it can cancel.
  auto open = gateway_.Call(
      "SendText", {"User=demo", "Recipient=0170", "SMSText=später", "SendDate=2099-01-01T00:00:00Z"});
  ASSERT_EQ(open.out.substr(0, 3), "OK ") << open.out << open.err;
  // Cuts the job number out of the line: "OK 1001\n" has 8 characters, less 3 for "OK " and 1 for
  // the line break leaves the 4 of "1001". The assertion before it ensures that the text is long
  // enough.
  const std::string open_job = open.out.substr(3, open.out.size() - 4);

  int answered = 0;
  for (const auto& op : service::Operations()) {
    const ProgramRun run = gateway_.Call(std::string(op.name), ArgumentsFor(op, recipient_file, open_job));
    EXPECT_EQ(run.exit_code, 0) << op.name << ": " << run.err;
    EXPECT_EQ(run.err, "") << op.name;
    EXPECT_EQ(run.out.find("ERROR"), std::string::npos) << op.name << ": " << run.out;
    if (op.style == soap::OperationStyle::Wrapped) {
      // 7 is the length of "Result=". For GetJobs1 the first 8 + 7 = 15 characters must read
      // "GetJobs1Result=".
      EXPECT_EQ(run.out.substr(0, op.name.size() + 7), std::string(op.name) + "Result=")
          << op.name << run.out;
    }
    const std::string name(op.name);
    if (name.starts_with("Send") || name == "TROVIK" || name == "WapPush") {
      // Job numbers start at 1001, so "OK 1" fits whichever number the send gets, which depends on
      // its place in the operation table.
      EXPECT_NE(run.out.find("OK 1"), std::string::npos) << op.name << ": " << run.out;
    }
    if (run.exit_code == 0) ++answered;
  }
  // The number of operations in the contract. The loop alone would pass with an empty or shortened
  // table; adding an operation means raising this number.
  EXPECT_EQ(answered, 27);
  // The open job was cancelled, and received messages came back for the texts sent.
  EXPECT_NE(gateway_.Log().find("StornoOpenJob user=demo -> OK " + open_job), std::string::npos);
  EXPECT_NE(gateway_.Log().find("GetNewRecivedSMS2 user=demo -> 1;"), std::string::npos) << gateway_.Log();
}

struct PresetCase {
  std::string preset;
  std::string operation;
  int exit_code;
  // Standard output, or a pattern standard error must match; ENDPOINT and ACTION stand for the endpoint
  // URL and the SOAP action.
  std::string out;
  // Must match standard error from start to end, so an empty pattern demands that nothing was
  // written there.
  std::string err_pattern;
};

// GoogleTest uses this to print the parameter when a case fails.
std::ostream& operator<<(std::ostream& os, const PresetCase& c) {
  return os << c.preset << "_" << c.operation;
}

class SandboxPreset : public SandboxEndToEnd, public ::testing::WithParamInterface<PresetCase> {};

std::string RegexEscape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

TEST_P(SandboxPreset, GivesTheFailureTheClientReports) {
  const auto& c = GetParam();
  // The user name selects the preset: "preset-stall" makes the gateway stall before it answers.
  const ProgramRun run = gateway_.Call(c.operation, {"User=preset-" + c.preset});
  EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
  EXPECT_EQ(run.out, c.out);
  std::string pattern = c.err_pattern;
  // The URL is escaped because it becomes part of a pattern. The added backslashes survive the
  // insertion, since only $ is special in this replacement format.
  pattern = std::regex_replace(pattern, std::regex("ENDPOINT"), RegexEscape(gateway_.Endpoint()));
  pattern = std::regex_replace(pattern, std::regex("ACTION"), RegexEscape(service::ActionURI(c.operation)));
  EXPECT_TRUE(std::regex_match(run.err, std::regex(pattern))) << run.err << "\ndoes not match\n" << pattern;
  // Without this check, a gateway that ignored the stall would still pass on its text. The default
  // options set the stall to one second.
  if (c.preset == "stall") {
    EXPECT_GE(run.took, seconds(1));
  }
}

// The part all preset results share; the cases below append the name of the preset.
const std::string kGreeting = PresetResult("");

// Plain operations print the bare result, wrapped ones put the operation's name and "Result="
// before it. Test names need both preset and operation, because latin1 and multiref occur twice
// and names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Presets, SandboxPreset,
    ::testing::Values(
        PresetCase{"stall", "QueryBalance2", 0, kGreeting + "stall\n", ""},
        PresetCase{"fault", "QueryBalance2", 1, "",
                   "General Error -Server was unable to process request\\.\n"},
        PresetCase{"auth", "QueryBalance2", 1, "", "General Error -Unauthorized \\(401\\) - 'ENDPOINT'\n"},
        PresetCase{"notfound", "SendSMS2", 1, "", "General Error -Not Found \\(404\\) - 'ENDPOINT'\n"},
        PresetCase{
            "html", "QueryBalance2", 1, "",
            "General Error -Empfang von Inhalt mit ungültigen Einstellungen für Inhaltstyp: text/html - "
            "SOAP erwartet \"text/xml\"\n"},
        PresetCase{"malformed", "QueryBalance2", 1, "",
                   "General Error -[^\r\n]+\r\nLinie: 2\r\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http:\n"},
        PresetCase{"latin1", "QueryBalance2", 0, kGreeting + "latin1\n", ""},
        PresetCase{"latin1", "SendSimpleSMS2", 0, "SendSimpleSMS2Result=" + kGreeting + "latin1\n", ""},
        PresetCase{
            "mustunderstand", "QueryBalance2", 1, "",
            "General Error -SOAP-Header Session mit Attribut 'mustUnderstand' true wurde nicht behandelt\n"},
        PresetCase{"multiref", "QueryBalance2", 0, kGreeting + "multiref\n", ""},
        PresetCase{"multiref", "GetJobs1", 0, "GetJobs1Result=" + kGreeting + "multiref\n", ""},
        PresetCase{"close", "QueryBalance2", 1, "",
                   "General Error -[^\n]+ - URL:ENDPOINT - SOAPAction:ACTION\n"},
        PresetCase{"nosuchpreset", "QueryBalance2", 1, "",
                   "General Error -no preset named \"nosuchpreset\"\n"}),
    [](const auto& info) { return info.param.preset + "_" + info.param.operation; });

TEST(SandboxHuge, AnswerAboveTheClientsBoundIsRefused) {
  TempDir dir{"trovik-sandbox"};
  // Taken from the client's own defaults, so the test follows when the bound changes. With the 1
  // MiB added below it must stay within the 64 MiB that the gateway accepts for --huge-bytes.
  const std::size_t bound = soap::TransportSettings{}.max_answer_bytes;
  Gateway gateway(dir, {"--huge-bytes", std::to_string(bound + 1024 * 1024)});
  const ProgramRun run = gateway.Call("QueryBalance2", {"User=preset-huge"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "General Error -" + soap::AnswerTooLargeText(bound) + " - URL:" + gateway.Endpoint() +
                         " - SOAPAction:" + service::ActionURI("QueryBalance2") + "\n");
}

TEST_F(SandboxEndToEnd, HugePresetAnswerWithinTheBoundArrivesWhole) {
  const ProgramRun run = gateway_.Call("QueryBalance2", {"User=preset-huge"});
  EXPECT_EQ(run.exit_code, 0) << run.err.substr(0, 500);
  const std::string head = kGreeting + "huge 0123456789";
  EXPECT_EQ(run.out.substr(0, head.size()), head);
  // After the greeting come the 4 letters of "huge", a space, the kHugeBytes of filling and the
  // line break that trovik-call adds.
  EXPECT_EQ(run.out.size(), kGreeting.size() + 4 + 1 + kHugeBytes + 1);
}

TEST(SandboxProgram, AccountsFileWithAHashMadeByTheProgramItself) {
  TempDir dir{"trovik-sandbox"};
  const std::string password_file = dir.Write("password", "Konto&<2>\n").string();
  // The program reads the password from standard input, here the file, so it never appears among
  // the arguments.
  const ProgramRun hash =
      RunProgram({TROVIK_GATEWAY_EXE, "--hash-password"}, Environment({}), seconds(20), password_file);
  ASSERT_EQ(hash.exit_code, 0) << hash.err;
  ASSERT_EQ(hash.out.rfind("pbkdf2-sha256$", 0), 0u) << hash.out;
  // A line that cannot be parsed gives no value, counts as 0 and fails the comparison.
  EXPECT_GE(HashIterations(hash.out.substr(0, hash.out.find('\n'))).value_or(0), 600000) << hash.out;
  EXPECT_EQ(hash.out.find("Konto"), std::string::npos);
  // The program's output already ends with a line break, which completes the account line: user,
  // balance, hash.
  const std::string accounts = dir.Write("accounts", "# user balance hash\nanna 7 " + hash.out).string();
  Gateway gateway(dir, {"--accounts", accounts});
  EXPECT_NE(gateway.Log().find("accounts: 1 from " + accounts), std::string::npos) << gateway.Log();
  EXPECT_EQ(gateway.Log().find("demo account"), std::string::npos) << gateway.Log();
  // Run directly and not through Call, which would pass kPassword instead of this account's
  // password.
  const auto balance =
      RunProgram({test::TrovikCallExe(), "--wsdl", gateway.Wsdl(), "QueryBalance2", "User=anna"},
                 Environment({"TROVIK_PASSWORD=Konto&<2>"}));
  EXPECT_EQ(balance.out, "7\n") << balance.err;
  // An accounts file replaces the demo account. An unknown user gets the same text as a wrong
  // password.
  EXPECT_EQ(gateway.Call("QueryBalance2", {"User=demo"}).out, "ERROR: wrong user or password\n");
}

TEST(SandboxProgram, ListsThePresetsAndRefusesBadArguments) {
  const ProgramRun list = RunProgram({TROVIK_GATEWAY_EXE, "--presets"});
  EXPECT_EQ(list.exit_code, 0);
  for (const auto& preset : Presets()) {
    EXPECT_NE(list.out.find(std::string(preset.name) + "\t"), std::string::npos) << preset.name;
  }
  // In turn: a port that is no number, one above 65535, an option without its value, an unknown
  // option, two account sources at once, and a size one byte above 64 MiB.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--port", "http"},
                                               {"--port", "70000"},
                                               {"--accounts"},
                                               {"--frobnicate"},
                                               {"--accounts", "a", "--demo-password-file", "b"},
                                               {"--huge-bytes", "67108865"}}) {
    std::vector<std::string> command = {TROVIK_GATEWAY_EXE};
    command.insert(command.end(), args.begin(), args.end());
    // If the gateway accepted such arguments it would serve on; the limit then ends it and the
    // test fails instead of hanging.
    const ProgramRun run = RunProgram(command, Environment({}), seconds(20));
    EXPECT_EQ(run.exit_code, 2) << args[0] << run.err;
    EXPECT_NE(run.err.find("usage: trovik-gateway"), std::string::npos) << run.err;
  }
  const ProgramRun huge = RunProgram({TROVIK_GATEWAY_EXE, "--port", "0", "--huge-bytes", "1073741824"});
  EXPECT_EQ(huge.exit_code, 2);
  EXPECT_NE(huge.err.find("--huge-bytes is at most 67108864 (64 MiB)"), std::string::npos) << huge.err;
  TempDir dir{"trovik-sandbox"};
  const ProgramRun missing =
      RunProgram({TROVIK_GATEWAY_EXE, "--port", "0", "--accounts", (dir.Path() / "none").string()});
  // A file that cannot be read ends with 1, while wrong arguments and, in the next test, wrong
  // file contents end with 2.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("cannot read accounts file"), std::string::npos) << missing.err;
}

TEST(SandboxProgram, RefusesAnAccountsFileItCouldNeverServe) {
  TempDir dir{"trovik-sandbox"};
  // The lowest iteration count accepted in a file keeps the hashing short. The hash is valid, so
  // the first case can be refused only for its user name.
  const std::string hash = HashPassword("pw", kFileMinIterations);
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"anna 1 " + hash + "\npreset-fault 2 " + hash + "\n", " line 2: user name preset-fault"},
           {"# x\nanna 1 pbkdf2-sha256$0$00$" + std::string(64, '0') + "\n", " line 2: password hash"}}) {
    const std::string accounts = dir.Write("accounts", text).string();
    const ProgramRun run = RunProgram({TROVIK_GATEWAY_EXE, "--port", "0", "--accounts", accounts});
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find("trovik-gateway: accounts " + accounts + message), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("listening"), std::string::npos) << run.out;
  }
}

// Posts the body to the gateway as text/xml over a new connection and returns the whole answer.
std::string RawPost(int port, const std::string& body) {
  // Built by hand so that malformed bytes reach the gateway unchanged. The length counts bytes,
  // not characters, and Connection: close lets the end of the connection mark the end of the
  // answer.
  const std::string request =
      "POST /send.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  return test::RawExchange(port, request);
}

// A request whose bytes do not fit its encoding: the parser's reason goes into the fault, nothing to the
// gateway's standard error (where it would interleave with a test suite's output).
TEST_F(SandboxEndToEnd, ABrokenEncodingIsReportedInTheFaultAndNotOnStandardError) {
  struct BrokenEncoding {
    std::string declared;
    std::string bytes;
    std::string reason;
  };
  // The bytes are placed in the middle of the user name, as "de" + bytes + "mo". Where they are
  // empty the document is plain ASCII and only the declared encoding is wrong.
  const std::vector<BrokenEncoding> cases = {
      {"UTF-8", "\xff\xfe\x80", "Input is not proper UTF-8"},
      {"x-no-such-encoding", "", "Unsupported encoding x-no-such-encoding"},
      {"UTF-16", "", "Document labelled UTF-16 but has UTF-8 content"},
      {"EUC-JP", "\xff\xff", "input conversion failed due to input error"},
  };
  for (const auto& c : cases) {
    const std::string body = "<?xml version=\"1.0\" encoding=\"" + c.declared +
                             "\"?><e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body>"
                             "<m:QueryBalance2 xmlns:m=\"" +
                             std::string(service::ServiceNamespace()) + "\"><User>de" + c.bytes +
                             "mo</User><Password>x</Password></m:QueryBalance2></e:Body></e:Envelope>";
    const std::string answer = RawPost(gateway_.Port(), body);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 ")) << c.declared << ": " << answer;
    EXPECT_NE(answer.find("<faultcode>SOAP-ENV:Client</faultcode>"), std::string::npos) << answer;
    EXPECT_NE(answer.find(c.reason), std::string::npos) << c.declared << ": " << answer;
  }
  // The parser runs before the answer is sent: anything it wrote is in the file by now.
  EXPECT_EQ(gateway_.Errors(), "");
}

// A SOAP client of another language, run on one of the example scripts.
struct Client {
  // Names the test case, and also decides below whether the script gets the extra argument.
  std::string label;
  std::string interpreter;
  std::string script;
};

std::ostream& operator<<(std::ostream& os, const Client& c) { return os << c.label; }

class OtherLanguageClient : public SandboxEndToEnd, public ::testing::WithParamInterface<Client> {};

TEST_P(OtherLanguageClient, QueriesTheBalanceAndSendsAWrappedMessage) {
  const auto& c = GetParam();
  if (access(c.interpreter.c_str(), X_OK) != 0) GTEST_SKIP() << c.interpreter << " is not installed";
  // Three steps up from this source file, past tests/sandbox, is the root of the source tree. The
  // path is the one given at compile time, so the sources must still be there when the test runs.
  const fs::path examples =
      fs::path(__FILE__).parent_path().parent_path().parent_path() / "sandbox" / "examples";
  std::vector<std::string> command = {c.interpreter, (examples / c.script).string(), gateway_.Wsdl(), "demo",
                                      "+4917012345"};
  // The Perl script takes the service namespace as an additional last argument.
  if (c.label == "perl") command.push_back(std::string(service::ServiceNamespace()));
  const ProgramRun run = RunProgram(command, Environment({"TROVIK_PASSWORD=" + std::string(kPassword)}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Balance, send, balance: one recipient lowers 100 to 99. Every script must print exactly these
  // three lines.
  EXPECT_EQ(run.out, "100\nOK 1001\n99\n") << run.err;
  EXPECT_NE(gateway_.Log().find("SendSimpleSMS2 user=demo -> OK 1001"), std::string::npos) << gateway_.Log();
}

INSTANTIATE_TEST_SUITE_P(Sandbox, OtherLanguageClient,
                         ::testing::Values(Client{"php", "/usr/bin/php", "balance_and_send.php"},
                                           Client{"suds", "/usr/bin/python3", "balance_and_send_suds.py"},
                                           Client{"zeep", "/usr/bin/python3", "balance_and_send_zeep.py"},
                                           Client{"perl", "/usr/bin/perl", "balance_and_send.pl"}),
                         [](const auto& info) { return info.param.label; });

// zeep checks a call against the WSDL before it sends: fields the gateway reads as empty when left out
// must be optional there, or it refuses ("Missing element StartDate").
TEST_F(SandboxEndToEnd, ZeepSendsARecordWithoutItsOptionalFields) {
  const std::string python = "/usr/bin/python3";
  if (access(python.c_str(), X_OK) != 0) GTEST_SKIP() << python << " is not installed";
  const std::string script =
      "import os, sys\n"
      "from zeep import Client\n"
      "gateway = Client(sys.argv[1])\n"
      "password = os.environ['TROVIK_PASSWORD']\n"
      "print(gateway.service.SendSimpleSMS2({'User': 'demo', 'Password': password, 'Recipient': '0170',\n"
      "                                    'SMSText': 'x'}))\n"
      "print(gateway.service.GetJobs1({'User': 'demo', 'Password': password}))\n";
  // An installed interpreter does not mean the module is there, so a trial import decides between
  // skipping and failing.
  if (RunProgram({python, "-c", "import zeep"}).exit_code != 0)
    GTEST_SKIP() << "python3-zeep is not installed";
  const ProgramRun run = RunProgram({python, "-c", script, gateway_.Wsdl()},
                                    Environment({"TROVIK_PASSWORD=" + std::string(kPassword)}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The second line begins with the number of the job just sent, which shows that GetJobs1 lists
  // it; what follows the number is left open.
  EXPECT_TRUE(run.out.starts_with("OK 1001\n1001")) << run.out << run.err;
}

}  // namespace
}  // namespace trovik::sandbox
