// trovik-call against an independent SOAP 1.1 RPC/encoded stack: PHP's SoapServer, run by PHP's built-in
// web server from tests/e2e/php/router.php. The peer decodes every request with its own encoder and
// answers with a canonical text of what it received, so neither side's codec judges itself.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/contract.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

// Runs trovik-call against a PHP SOAP server and compares what it prints with a text the server
// builds from the values it decoded. The fixture first writes the binary payload files, checks for
// PHP and its soap extension, then starts the server and waits until it accepts connections; the
// tests of a suite share that server through static members. Each call swaps file placeholders for
// real paths, sets a controlled environment and runs the program to its end. The expected line
// depends on the operation's style, which comes from the service contract. The server must stop
// before its directory goes, because its log lies there.
extern char** environ;

namespace trovik {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::ProgramRun;
using test::RunProgram;
using test::TempDir;

// The text the peer's fault carries as its faultstring.
constexpr std::string_view kFaultText = "Zugriff für Benutzer verweigert: <fault> & Co.";
// The password trovik-call takes from its environment when none is given.
constexpr std::string_view kEnvPassword = "Umgebung&<ß";
// 58 bytes: base64 of 76 characters, CR LF and 4 characters; NUL, CR, LF, markup, "+" and "/" in the text.
constexpr std::string_view kBin58Hex =
    "00ff0d0a3c263e80fffbefbe27007f204772c3bcc39f659ca7b2bdc8d3dee9f4ff0a15202b36414c57626d78838e99a4afbac5d0"
    "dbe6f1fc0712";

// Argument placeholders replaced by the files the fixture writes.
constexpr std::string_view kBin58File = "@bin58";
constexpr std::string_view kEmptyFile = "@empty";

// Takes two digits at a time, so "00ff" gives the bytes 00 and FF. An odd last digit is dropped,
// and a pair that does not start with a hex digit makes std::stoi throw.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// A copy of this process's environment without the given variables, plus the given ones, for execve.
class Environment {
 public:
  // Dropping applies to inherited entries only, and additions are appended without a check for
  // duplicates. To replace a variable, name it in both lists: with TROVIK_PASSWORD in drop, the
  // inherited entry is skipped and the new one is the only one left.
  Environment(const std::vector<std::string>& drop, const std::vector<std::string>& add) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      std::string_view name = text.substr(0, text.find('='));
      bool dropped = false;
      // Names are compared whole and by case, so http_proxy and HTTP_PROXY must both be listed to
      // be dropped.
      for (const auto& d : drop) dropped = dropped || name == d;
      if (!dropped) entries_.emplace_back(text);
    }
    entries_.insert(entries_.end(), add.begin(), add.end());
    // Pointers are taken after the last insert, because growing entries_ may move its strings and
    // leave earlier pointers dangling. The null entry at the end is how execve finds the end of
    // the list.
    for (auto& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
  }
  char** Get() { return pointers_.data(); }
  const std::vector<std::string>& Entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
  // Points into entries_, so the list holds only while this object lives and entries_ stays
  // unchanged.
  std::vector<char*> pointers_;
};

// The proxy variables libcurl honours: the test never leaves loopback.
const std::vector<std::string> kProxyVariables = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                                  "ALL_PROXY",  "all_proxy",   "no_proxy",   "NO_PROXY"};

// The result points into the caller's strings, hence the reference: args must outlive the result
// and must not be changed while it is in use.
std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Returns the first match in PATH order. An empty entry means the current directory, so
// "/usr/bin::/bin" tries "./php" second. Without PATH, the two usual directories are searched.
std::optional<std::string> FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Waits for a child for at most `limit`, then kills it; returns its wait status.
int WaitBounded(pid_t pid, Clock::duration limit, bool kill_group) {
  // No child to wait for. Zero and negative values must not go further, since kill and waitpid
  // take them as process groups or as any process.
  if (pid <= 0) return 0;
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < deadline) {
    // WNOHANG gives 0 while the child runs and its pid once it has been reaped. Any error but an
    // interrupted call also ends the wait, for example when there is no such child; status then
    // keeps its initial 0.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return status;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // A negative pid signals the whole process group, so the child must lead a group of its own when
  // kill_group is set. SIGKILL cannot be caught, so the blocking wait that follows is left only to
  // reap the child.
  kill(kill_group ? -pid : pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

// PHP's built-in web server running the peer, in a process group of its own that dies with this
// process; stopped (group killed) by the destructor.
class PhpPeer {
 public:
  // Returns only when the server accepts connections, and throws otherwise. Port 0 lets the system
  // choose a free port, so parallel runs do not collide.
  PhpPeer(const std::string& php, const TempDir& dir) : log_(dir.Path() / "php.log") {
    // The script is found through the path this source file had at compile time, so the source
    // tree must be present at run time.
    const fs::path router = fs::path(__FILE__).parent_path() / "php" / "router.php";
    if (!fs::exists(router)) throw std::runtime_error("peer script missing: " + router.string());
    std::vector<std::string> args = {
        php, "-S", "127.0.0.1:0", "-t", router.parent_path().string(), router.string()};
    auto argv = Argv(args);
    // Dropping PHP_CLI_SERVER_WORKERS keeps an inherited setting from changing how many processes
    // serve requests. The namespace is dropped and added again so that the peer sees one value,
    // the one the contract uses.
    Environment env({"PHP_CLI_SERVER_WORKERS", "TROVIK_SERVICE_NAMESPACE"},
                    {"TROVIK_SERVICE_NAMESPACE=" + std::string(service::ServiceNamespace())});
    // Arguments, environment and log path are all built before the fork. Between fork and execve
    // the child should make only plain system calls, since another thread could have held the
    // allocator's lock at the moment of the fork.
    const std::string log = log_.string();
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, no death signal would ever come. The child
      // then has another parent, which this comparison detects.
      if (getppid() != parent) _exit(126);
      int null_in = open("/dev/null", O_RDONLY);
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // _exit skips the exit handlers and stream buffers copied from the test process, which would
      // otherwise run or be flushed twice. Code 126 stands for a failed setup here, 127 for a
      // failed execve.
      if (null_in < 0 || out < 0) _exit(126);
      dup2(null_in, 0);
      // Both output streams go to the log, because AwaitPort looks there for the start line and
      // error messages quote it.
      dup2(out, 1);
      dup2(out, 2);
      execve(argv[0], argv.data(), env.Get());
      _exit(127);
    }
    // Done on both sides of the fork, since either process may run first and the group must exist
    // before Stop signals it. This call may fail once the child has reached execve, but by then
    // the child has made the group itself.
    setpgid(pid_, pid_);
    // A destructor does not run for an object whose constructor throws, so the child has to be
    // stopped here before the exception goes on.
    try {
      port_ = AwaitPort();
    } catch (...) {
      Stop();
      throw;
    }
  }
  ~PhpPeer() { Stop(); }
  PhpPeer(const PhpPeer&) = delete;
  PhpPeer& operator=(const PhpPeer&) = delete;

  int Port() const { return port_; }
  // Reads the whole file anew on each call, as the server keeps writing to it. A log the child has
  // not created yet gives an empty string, which AwaitPort takes as no start line so far.
  std::string Log() const {
    std::ifstream in(log_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  // Does nothing without a running child, so a second call has no effect. The group gets SIGTERM
  // first and, if its leader is still there after five seconds, SIGKILL.
  void Stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    WaitBounded(pid_, seconds(5), true);
    pid_ = -1;
  }

  // PHP picks the port and names it in its start line; the wait ends when that port accepts.
  int AwaitPort() {
    const auto deadline = Clock::now() + seconds(20);
    const std::regex started(R"(\(http://127\.0\.0\.1:([0-9]+)\) started)");
    int port = 0;
    while (Clock::now() < deadline) {
      int status = 0;
      // An early exit is noticed at once instead of after the full 20 seconds. The child is reaped
      // by this call, so pid_ is cleared: Stop must not signal a number the system may give to
      // another process.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("php exited at start:\n" + Log());
      }
      std::smatch match;
      // Kept in a variable because the match refers to positions inside this string.
      const std::string log = Log();
      // The port is parsed once and kept for later rounds; a start line that names port 40123 sets
      // it to 40123. The line alone is not enough, since a connection must succeed as well.
      if (port == 0 && std::regex_search(log, match, started)) port = std::stoi(match[1]);
      if (port != 0 && Accepts(port)) return port;
      std::this_thread::sleep_for(milliseconds(20));
    }
    throw std::runtime_error("php did not start listening:\n" + Log());
  }

  // Connects and closes again without sending a byte. A refused connection just means not yet, and
  // the caller tries again 20 milliseconds later.
  static bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
  }

  fs::path log_;
  // Is -1 whenever there is no child to stop: before the fork, after Stop, and after AwaitPort has
  // seen the child exit.
  pid_t pid_ = -1;
  int port_ = 0;
};

// One call: trovik-call's arguments after the operation, and what the peer reports it decoded
// after its SOAPAction (nullopt: the peer answers with a nil record, so trovik-call prints nothing).
struct Case {
  // Becomes part of the test's name, so it must be unique and use only letters, digits and
  // underscores. Operations with two cases get a suffix, as in SendSMS_ItemsAndDate.
  std::string label;
  std::string op;
  // Name=value passes text and Name:=path passes the bytes of a file. A repeated Recipient fills
  // an array: three of them are echoed as array(3).
  std::vector<std::string> args;
  std::optional<std::string> echo;
};

// GoogleTest prints a failing parameter with this operator; without it the report would show raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.label; }

// Each echo starts with the operation and its number of parameters: SendSimpleSMS(4) has four
// separate ones, SendSimpleSMS2(1) a single record named parameters. Strings are quoted with
// escapes, numbers read int(-5), and a value that is not there reads nil. The cases keep near
// neighbours apart: a date left out arrives as nil but "SendDate=" as an empty string, no
// Recipient as array(0) but an empty one as an item. Numbers include both ends of the 32-bit
// range, and line breaks must arrive unnormalised.
std::vector<Case> Cases() {
  // The peer reports binary data as its length and hex digits, so the payload's 58 bytes appear as
  // 116 digits.
  const std::string bin58 = "bytes(58)" + std::string(kBin58Hex);
  return {
      {"SendSimpleSMS2",
       "SendSimpleSMS2",
       {"User=Grüße aus Köln", "Password=a&b<c>d]]>e \"q\" 'x'", "Recipient=+491701234567",
        "SMSText=Zeile 1\r\nZeile 2\rEnde\n\tTab"},
       R"(SendSimpleSMS2(1) parameters={User="Grüße aus Köln" Password="a&b<c>d]]>e \"q\" 'x'" Recipient="+491701234567" SMSText="Zeile 1\r\nZeile 2\rEnde\n\tTab"})"},
      {"SendSimpleSMS3",
       "SendSimpleSMS3",
       {"ID=42", "USERNAME=Ärger", "PASSWORD=p", "DESTADDR=0170", "SOURCEADDR=", "MESSAGE=Smile 😀 €"},
       R"(SendSimpleSMS3(1) parameters={ID="42" USERNAME="Ärger" PASSWORD="p" DESTADDR="0170" SOURCEADDR="" MESSAGE="Smile 😀 €"})"},
      {"SendSimpleSMS4",
       "SendSimpleSMS4",
       {"USER=u", "PASS=p", "VON=  innen  ", "AN=0170", "TEXT=<b>fett</b> & mehr"},
       R"(SendSimpleSMS4(1) parameters={USER="u" PASS="p" VON="  innen  " AN="0170" TEXT="<b>fett</b> & mehr"})"},
      {"SendSimpleSMS",
       "SendSimpleSMS",
       {"User=Müller", "Password=&<>", "Recipient=0170,0171", "SMSText=Hallo\r\nWelt"},
       R"(SendSimpleSMS(4) User="Müller" Password="&<>" Recipient="0170,0171" SMSText="Hallo\r\nWelt")"},
      {"SendText",
       "SendText",
       {"User=u", "Password=p", "Caption=Überschrift", "Sender=", "Recipient=0170", "SMSText=a<b",
        "SmsTyp=18", "SendDate=06.05.2004 07:08"},
       R"(SendText(8) User="u" Password="p" Caption="Überschrift" Sender="" Recipient="0170" SMSText="a<b" SmsTyp="18" SendDate="06.05.2004 07:08")"},
      {"SendText2",
       "SendText2",
       {"User=u", "Password=p", "Caption=", "Sender=Straße", "Recipient=0170", "SMSText=x&y", "SmsTyp=-1",
        "SendDate=2004-05-06T07:08:09"},
       R"(SendText2(1) parameters={User="u" Password="p" Caption="" Sender="Straße" Recipient="0170" SMSText="x&y" SmsTyp="-1" SendDate="2004-05-06T07:08:09"})"},
      {"SendSMS_ItemsAndDate",
       "SendSMS",
       {"User=u", "Password=p", "Caption=c", "Sender=s", "Recipient=+49 170", "Recipient=",
        "Recipient=a&<b ü", "SMSText=t\r\n", "SmsTyp=-5", "SendDate=2004-05-06T07:08:09.1234567+02:00"},
       R"(SendSMS(8) User="u" Password="p" Caption="c" Sender="s" Recipient=array(3)["+49 170","","a&<b ü"] SMSText="t\r\n" SmsTyp=int(-5) SendDate="2004-05-06T07:08:09.1234567+02:00")"},
      {"SendSMS_NoItemsNilDate",
       "SendSMS",
       {"User=u", "Password=p", "Caption=", "Sender=", "SMSText=", "SmsTyp=0"},
       R"(SendSMS(8) User="u" Password="p" Caption="" Sender="" Recipient=array(0)[] SMSText="" SmsTyp=int(0) SendDate=nil)"},
      {"SendSMS2_ItemsAndEmptyDate",
       "SendSMS2",
       {"User=u", "Password=p", "Caption=Grüße", "Sender=s", "Recipient=0170", "Recipient=0171",
        "Recipient=<0172>", "SMSText=t", "SmsTyp=2147483647", "SendDate="},
       R"(SendSMS2(1) parameters={User="u" Password="p" Caption="Grüße" Sender="s" Recipient=array(3)["0170","0171","<0172>"] SMSText="t" SmsTyp=int(2147483647) SendDate=""})"},
      {"SendSMS2_NoItemsNilDate",
       "SendSMS2",
       {"User=u", "Password=p", "Caption=", "Sender=", "SMSText=", "SmsTyp=-2147483648"},
       R"(SendSMS2(1) parameters={User="u" Password="p" Caption="" Sender="" Recipient=array(0)[] SMSText="" SmsTyp=int(-2147483648) SendDate=nil})"},
      {"TROVIK",
       "TROVIK",
       {"serial=S-1", "password=p", "caption=Köln", "Msg=m&m", "Sender=s",
        "bRecipient:=" + std::string(kBin58File), "SendDate=2004-05-06T07:08:09Z", "SmsTyp=-2147483648"},
       R"(TROVIK(8) serial="S-1" password="p" caption="Köln" Msg="m&m" Sender="s" bRecipient=)" + bin58 +
           R"( SendDate="2004-05-06T07:08:09Z" SmsTyp=int(-2147483648))"},
      {"SendBinURL",
       "SendBinURL",
       {"User=u", "Password=p", "Recipient=0170", "MsgType=-1", "binTyp=0",
        "URL=http://example.org/a?b=1&c=<2>", "sendDate=2004-13-45T25:61:61"},
       R"(SendBinURL(1) parameters={User="u" Password="p" Recipient="0170" MsgType=int(-1) binTyp=int(0) URL="http://example.org/a?b=1&c=<2>" sendDate="2004-13-45T25:61:61"})"},
      {"SendBinData_Bytes",
       "SendBinData",
       {"User=u", "Password=p", "Recipient=0170", "strMsg=ä", "MsgType=2147483647", "binTyp=-7",
        "Data:=" + std::string(kBin58File), "sendDate=2004-05-06T07:08:09.000+02:00"},
       R"(SendBinData(1) parameters={User="u" Password="p" Recipient="0170" strMsg="ä" MsgType=int(2147483647) binTyp=int(-7) Data=)" +
           bin58 + R"( sendDate="2004-05-06T07:08:09.000+02:00"})"},
      {"SendBinData_NoBytesNilDate",
       "SendBinData",
       {"User=u", "Password=p", "Recipient=", "strMsg=", "MsgType=0", "binTyp=0",
        "Data:=" + std::string(kEmptyFile)},
       R"(SendBinData(1) parameters={User="u" Password="p" Recipient="" strMsg="" MsgType=int(0) binTyp=int(0) Data=bytes(0) sendDate=nil})"},
      {"SendBinData2",
       "SendBinData2",
       {"User=u", "Password=p", "Recipient=0170", "strMsg=s", "MsgType=1", "binTyp=2", "Data=AP8N",
        "sendDate="},
       R"(SendBinData2(1) parameters={User="u" Password="p" Recipient="0170" strMsg="s" MsgType=int(1) binTyp=int(2) Data="AP8N" sendDate=""})"},
      {"SendUDH",
       "SendUDH",
       {"User=u", "Password=p", "Recipient=0170", "Sender=ß", "Daok=5P80909O7574J0", "sendDate=heute"},
       R"(SendUDH(1) parameters={User="u" Password="p" Recipient="0170" Sender="ß" Data="0B05040B8423F0" sendDate="heute"})"},
      {"WapPush",
       "WapPush",
       {"User=u", "Password=p", "Recipient=0170", "Text=Öffnen & lesen", "Url=http://example.org/?a=1&b=2",
        "sendDate="},
       R"(WapPush(1) parameters={User="u" Password="p" Recipient="0170" Text="Öffnen & lesen" Url="http://example.org/?a=1&b=2" sendDate=""})"},
      {"SendMMS",
       "SendMMS",
       {"User=u", "Password=p", "Recipient=0170", "Sender=s", "Data=<mms/>", "SendDate=x"},
       R"(SendMMS(1) parameters={User="u" Password="p" Recipient="0170" Sender="s" Data="<mms/>" SendDate="x"})"},
      {"QueryBalance_PasswordFromEnvironment",
       "QueryBalance",
       {"User=Jürgen"},
       R"(QueryBalance(1) parameters={User="Jürgen" Password="Umgebung&<ß"})"},
      {"QueryBalance2_PasswordFromEnvironment",
       "QueryBalance2",
       {"User=Jürgen"},
       R"(QueryBalance2(2) User="Jürgen" Password="Umgebung&<ß")"},
      {"RecivedSMS2",
       "RecivedSMS2",
       {"User=u", "Password=p", "strLastDate=2004-05-06 07:08:09"},
       R"(RecivedSMS2(3) User="u" Password="p" strLastDate="2004-05-06 07:08:09")"},
      {"RecivedSMS",
       "RecivedSMS",
       {"User=u", "Password=p", "strLastDate="},
       R"(RecivedSMS(1) parameters={User="u" Password="p" strLastDate=""})"},
      {"GetRecivedSMS2",
       "GetRecivedSMS2",
       {"User=u", "Password=p<", "SearchDate=06.05.2004"},
       R"(GetRecivedSMS2(3) User="u" Password="p<" SearchDate="06.05.2004")"},
      {"GetRecivedSMS",
       "GetRecivedSMS",
       {"User=u", "Password=p", "SearchDate=06.05.2004"},
       R"(GetRecivedSMS(1) parameters={User="u" Password="p" SearchDate="06.05.2004"})"},
      {"GetNewRecivedSMS2",
       "GetNewRecivedSMS2",
       {"User=ö", "Password="},
       R"(GetNewRecivedSMS2(2) User="ö" Password="")"},
      {"GetNewRecivedSMS",
       "GetNewRecivedSMS",
       {"User=u", "Password=&amp;"},
       R"(GetNewRecivedSMS(1) parameters={User="u" Password="&amp;"})"},
      {"GetJobs",
       "GetJobs",
       {"User=u", "Password=p", "StartDate=01.01.2004", "EndDate=31.12.2004"},
       R"(GetJobs(1) parameters={User="u" Password="p" StartDate="01.01.2004" EndDate="31.12.2004"})"},
      {"GetJobs_NoRecord",
       "GetJobs",
       {"User=norecord", "Password=p", "StartDate=", "EndDate="},
       std::nullopt},
      {"GetJobs1",
       "GetJobs1",
       {"User=u", "Password=p", "StartDate=a", "EndDate=b", "Trennzeichen=;", "JobId=007"},
       R"(GetJobs1(1) parameters={User="u" Password="p" StartDate="a" EndDate="b" Trennzeichen=";" JobId="007"})"},
      {"GetGetJobsWithStatusResult",
       "GetGetJobsWithStatusResult",
       {"User=u", "Password=p", "StartDate=a", "EndDate=b", "Trennzeichen=\t|", "JobId="},
       R"(GetGetJobsWithStatusResult(1) parameters={User="u" Password="p" StartDate="a" EndDate="b" Trennzeichen="\t|" JobId=""})"},
      {"StornoOpenJob",
       "StornoOpenJob",
       {"User=u", "Password=p", "JobId=-2147483648"},
       R"(StornoOpenJob(1) parameters={User="u" Password="p" JobId=int(-2147483648)})"},
  };
}

// Starts the peer once per test suite; every test fails (never skips) when it cannot start.
class PhpPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      dir_ = std::make_unique<TempDir>("trovik-e2e");
      // The payloads are written before any call, since trovik-call opens them by path.
      bin58_ = dir_->Write("bin58.bin", FromHex(kBin58Hex));
      empty_ = dir_->Write("empty.bin", "");
      const auto php = FindOnPath("php");
      if (!php) throw std::runtime_error("php not found on PATH (install php-cli and php-soap)");
      Environment env({}, {});
      // Asked before the server starts, so a missing extension gives its own message instead of a
      // failure in every call.
      ProgramRun soap =
          RunProgram({*php, "-r", "exit(extension_loaded('soap') ? 0 : 3);"}, env.Entries(), seconds(30));
      if (soap.exit_code != 0) throw std::runtime_error("php has no soap extension (install php-soap)");
      peer_ = std::make_unique<PhpPeer>(*php, *dir_);
    } catch (const std::exception& e) {
      // The message is stored, not thrown: peer_ stays null, and SetUp then fails each test with
      // this text.
      start_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    // The server goes first, as its log is open inside the directory. Both resets also work when
    // the setup stopped halfway and left a pointer null.
    peer_.reset();
    dir_.reset();
  }
  // A fatal failure in SetUp keeps the test body from running, so the bodies may use peer_ without
  // checking it.
  void SetUp() override { ASSERT_TRUE(peer_) << "PHP peer not running: " << start_error_; }

  // Placeholders are resolved here because the case table is built when GoogleTest registers the
  // tests, before the files exist. The text after ":=" must equal the placeholder as a whole:
  // "Data:=@empty" becomes "Data:=" plus the path of empty.bin.
  static ProgramRun Call(const std::string& op, std::vector<std::string> args) {
    for (auto& arg : args) {
      auto colon = arg.find(":=");
      // Other arguments pass unchanged, including those with a colon elsewhere, such as
      // "SendDate=06.05.2004 07:08".
      if (colon == std::string::npos) continue;
      const std::string file = arg.substr(colon + 2);
      if (file == kBin58File) arg = arg.substr(0, colon + 2) + bin58_.string();
      if (file == kEmptyFile) arg = arg.substr(0, colon + 2) + empty_.string();
    }
    std::vector<std::string> command = {test::TrovikCallExe(), "--wsdl", WsdlLocation(), op};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<std::string> drop = kProxyVariables;
    drop.push_back("TROVIK_PASSWORD");
    // Both added names are also in the drop list, so an inherited password or no_proxy cannot
    // compete with them. For libcurl, no_proxy=* turns proxies off for every host.
    Environment env(drop, {"TROVIK_PASSWORD=" + std::string(kEnvPassword), "no_proxy=*"});
    return RunProgram(command, env.Entries(), seconds(60));
  }

  // Needs a running peer, because the port is known only after the start.
  static std::string WsdlLocation() {
    return "http://127.0.0.1:" + std::to_string(peer_->Port()) + "/send.asmx?WSDL";
  }

  // Static because GoogleTest builds a new fixture object for each test while the peer serves a
  // whole suite.
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<PhpPeer> peer_;
  // Read only while peer_ is null.
  static inline std::string start_error_;
  static inline fs::path bin58_;
  static inline fs::path empty_;
};

// Inherits the static members, but GoogleTest counts it as a suite of its own. The peer is
// therefore started and stopped for these tests separately from the plain PhpPeerTest ones.
class EchoTest : public PhpPeerTest, public ::testing::WithParamInterface<Case> {};

// Every value arrives at the peer intact, and the peer's answer comes back intact: the result line of a
// plain operation, the Result field of a wrapped one, nothing for a nil record.
TEST_P(EchoTest, PeerDecodesWhatWasSentAndItsAnswerDecodes) {
  const Case& c = GetParam();
  const auto* operation = service::FindOperation(c.op);
  // Must be fatal, since the style is read through this pointer below.
  ASSERT_NE(operation, nullptr);
  std::string expected;
  // Without an echo the expected output stays empty, which is how a nil record must print.
  if (c.echo) {
    // The quoted action URI comes from the SOAPAction the peer received, so the comparison covers
    // that header as well as the body.
    const std::string echo = "\"" + service::ActionURI(c.op) + "\" " + *c.echo;
    // For GetJobs the wrapped form would begin with "GetJobsResult="; the other form is the echo
    // alone.
    expected =
        operation->style == soap::OperationStyle::Wrapped ? c.op + "Result=" + echo + "\n" : echo + "\n";
  }

  ProgramRun result = Call(c.op, c.args);

  // These checks are not fatal, so one failure reports output, error text and exit code together.
  // The error stream must be empty, so even a stray warning fails the case.
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 0);
  // The peer's log is added only to a failed case, where it can show an error on the PHP side.
  if (HasFailure()) std::cerr << "peer log:\n" << peer_->Log();
}

// The label as name lets one case be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(AllOperations, EchoTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.label; });

// A SOAP fault from the peer (status 500) ends the call with its faultstring, umlaut and markup intact.
TEST_F(PhpPeerTest, PeerFaultEndsTheCallWithItsFaultstring) {
  // One call of each shape: QueryBalance2 sends separate parameters, SendSMS2 a single record with
  // the word in an array item. Both must end the same way.
  const std::vector<std::pair<std::string, std::vector<std::string>>> calls = {
      {"QueryBalance2", {"User=fault", "Password=p"}},
      {"SendSMS2",
       {"User=u", "Password=p", "Caption=", "Sender=", "Recipient=fault", "SMSText=", "SmsTyp=1"}},
  };
  for (const auto& [op, args] : calls) {
    SCOPED_TRACE(op);
    ProgramRun result = Call(op, args);
    // A fault must leave standard output empty, so that a script reading it does not take the
    // error for a result.
    EXPECT_EQ(result.out, "");
    // The fault text arrives escaped as XML and must be printed decoded, with "<fault> & Co."
    // readable again. No space stands between the hyphen and the text.
    EXPECT_EQ(result.err, "General Error -" + std::string(kFaultText) + "\n");
    EXPECT_EQ(result.exit_code, 1);
  }
}

}  // namespace
}  // namespace trovik
