// trovik-call --gateway: a profile of the settings file gives the WSDL location, the namespace, the TLS
// files, the proxy and the user; an option given on the command line wins over the profile's value.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/gateway_fixture.h"
#include "cli/run_call.h"
#include "support/loopback_server.h"
#include "support/mutual_tls_gateway.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/soap_gateway.h"
#include "support/temp_dir.h"

namespace trovik::cli {
namespace {

using test::kBalance;
using test::ReadFile;
using test::ScopedEnv;
using test::Settings;
using test::UserElement;

using test::Call;
using test::Outcome;

TEST(TrovikCallGateway, ProfileGivesWsdlNamespaceAndUserAndOptionsWinOverThem) {
  test::SoapGateway staging;
  test::SoapGateway other;
  staging.Answer(200, kBalance);
  other.Answer(200, kBalance);
  // Carriage returns, a comment and blank lines are in the text on purpose. The last check
  // compares the file byte for byte, so even a harmless-looking rewrite of the settings, such as
  // one that changes the line ends, would show.
  const std::string content =
      "[main]\r\nuser=carl\r\n; kept as it is\r\n\r\n[gateway Staging]\r\nwsdl=" + staging.WsdlUrl() +
      "\r\nnamespace=urn:staging\r\nuser=anna\r\n";
  Settings settings(content);
  ScopedEnv password("TROVIK_PASSWORD", "pw");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The gateway that must have got the request. Both give the same answer, so the output cannot
    // tell them apart; the count of POSTs at this one does.
    test::SoapGateway* reached;
    std::string operation_namespace;  // empty: the document's
    std::string user;
  };
  // The first case asks for "staging" while the section says "Staging", so the letter case does
  // not matter. The second overrides every value the profile gives. The third names a profile that
  // has no section in the file and takes its user, carl, from [main].
  const Case cases[] = {
      {"the profile's values", {"--gateway", "staging", "QueryBalance2"}, &staging, "urn:staging", "anna"},
      {"the options' values",
       {"--gateway", "Staging", "--wsdl", other.WsdlUrl(), "--namespace", "urn:cli", "QueryBalance2",
        "User=bob"},
       &other,
       "urn:cli",
       "bob"},
      {"the built-in profile, with the user of main",
       {"--gateway", "sandbox", "--wsdl", other.WsdlUrl(), "QueryBalance2"},
       &other,
       "",
       "carl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted per case because two cases share one gateway: when the third starts, `other` already
    // holds the POST of the second, and the call must bring the count from 1 to 2.
    const std::size_t before = c.reached->Posts().size();
    const Outcome run = Call(c.args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "42\n");
    EXPECT_EQ(run.err, "");
    const auto posts = c.reached->Posts();
    ASSERT_EQ(posts.size(), before + 1);
    const std::string& body = posts.back().body;
    EXPECT_NE(body.find(UserElement(c.user)), std::string::npos) << body;
    // An empty namespace skips both checks, so the third case asserts the user and the result
    // alone.
    if (!c.operation_namespace.empty()) {
      // The document names another namespace; the profile's or the option's rules the request.
      EXPECT_NE(body.find("<NS1:QueryBalance2 xmlns:NS1=\"" + c.operation_namespace + "\">"),
                std::string::npos)
          << body;
      // A request without the header gives "" here, which fails the search instead of throwing.
      // The search is for a part of the value, so quotes around it do not matter.
      EXPECT_NE(posts.back().Header("SOAPAction").value_or("").find(c.operation_namespace + "/QueryBalance2"),
                std::string::npos);
    }
  }
  EXPECT_EQ(ReadFile(settings.File()), content);
}

TEST(TrovikCallGateway, ProfileGivesTheProxyAndTheOptionWins) {
  // Nothing listens at the WSDL's own address: the document comes only through the proxy.
  test::SoapGateway proxy;
  // The fake gateway plays the proxy: it answers the GET of the WSDL document and the POST itself,
  // whatever host the request line names.
  proxy.Answer(200, kBalance);
  const test::ClosedPort closed;
  const std::string wsdl = "http://127.0.0.2:9/send.asmx?WSDL";
  Settings settings("[gateway proxied]\nwsdl=" + wsdl + "\nproxy=" + proxy.Url("") + "\n");
  ScopedEnv password("TROVIK_PASSWORD", "pw");
  // A no_proxy list in the environment of the test run could exempt the loopback address and send
  // the requests past the proxy, so both spellings are taken out for this test.
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

  const Outcome run = Call({"--gateway", "proxied", "QueryBalance2", "User=u"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "42\n");
  const auto requests = proxy.Requests();
  // One fetch of the WSDL document and one POST. An exact count shows that both went through the
  // proxy, not just the first.
  ASSERT_EQ(requests.size(), 2u);
  // A client that talks to an HTTP proxy puts the whole URL into the request line; sent straight
  // to the server it would be the path alone. This is what proves the proxy was used as a proxy.
  EXPECT_EQ(requests[0].request_line, "GET " + wsdl + " HTTP/1.1");
  EXPECT_EQ(requests[1].Method(), "POST");

  // The option points at a port where nothing listens while the profile's proxy still works. The
  // call can fail only if the option has replaced the profile's value.
  const Outcome elsewhere =
      Call({"--gateway", "proxied", "--proxy", closed.Url(""), "QueryBalance2", "User=u"});
  EXPECT_EQ(elsewhere.status, 1) << elsewhere.err;
  EXPECT_EQ(elsewhere.err.rfind("General Error -", 0), 0u) << elsewhere.err;
  // Still the two requests of the first call: after the failure the profile's proxy was not tried
  // as a second choice.
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

TEST(TrovikCallGateway, ProfileGivesTheTlsFilesOfAMutualTlsGateway) {
  test::TestPki pki;
  test::MutualTlsGateway gateway(pki.Issue("gateway", "IP:127.0.0.1"), pki.CaFile());
  ASSERT_TRUE(gateway.IsValid());
  const test::TestPki::Issued client = pki.Issue("client", "DNS:client.example");
  // Both sections share the location and the CA file and differ only in the certificate and key.
  // So when "bare" is refused, the client certificate is the reason, not the trust in the gateway.
  const std::string wsdl = "wsdl=" + gateway.Endpoint() + "?WSDL\ncafile=" + pki.CaFile() + "\n";
  Settings settings("[gateway secure]\n" + wsdl + "cert=" + client.certificate_file +
                    "\nkey=" + client.key_file + "\n[gateway bare]\n" + wsdl);
  ScopedEnv password("TROVIK_PASSWORD", "pw");

  const Outcome served = Call({"--gateway", "secure", "QueryBalance2", "User=u"});
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, "42\n");
  const Outcome refused = Call({"--gateway", "bare", "QueryBalance2", "User=u"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_EQ(refused.err.rfind("General Error -", 0), 0u) << refused.err;
  // The refused profile again, now with certificate and key from the command line: options also
  // fill in what a profile leaves out, and the CA file still comes from the profile.
  const Outcome with_options = Call({"--gateway", "bare", "--cert", client.certificate_file, "--key",
                                     client.key_file, "QueryBalance2", "User=u"});
  EXPECT_EQ(with_options.status, 0) << with_options.err;
  EXPECT_EQ(with_options.out, "42\n");
}

TEST(TrovikCallGateway, BadProfilesAndOptionsEndWithTheirStatusAndLeaveTheFileAsItWas) {
  test::SoapGateway gateway;
  gateway.Answer(200, kBalance);
  const test::ClosedPort closed;
  test::TempDir files("trovik-gateway-files");
  // A path inside a folder made for this test, where nothing is written, so the open is bound to
  // fail with "No such file or directory".
  const std::string missing_ca = files / "missing-ca.pem";
  const std::string folder = files.Path().string();
  const std::string wsdl = "wsdl=" + gateway.WsdlUrl() + "\n";
  // The two [gateway dup] sections stand apart and differ in location and user. The second points
  // at the closed port, so taking it, or mixing its values into the first, would break the
  // successful call at the end.
  const std::string content = "[main]\nuser=carl\n# a comment\n[gateway dup]\n" + wsdl +
                              "user=first\n[gateway nowsdl]\nuser=x\n[gateway badns]\n" + wsdl +
                              "namespace=not a uri\n[gateway noca]\n" + wsdl + "cafile=" + missing_ca +
                              "\n[gateway certdir]\n" + wsdl + "cert=" + folder +
                              "\n[gateway dup]\nwsdl=" + closed.Url("/send.asmx?WSDL") +
                              "\nuser=second\n[gateway gone]\nwsdl=" + closed.Url("/send.asmx?WSDL") + "\n";
  Settings settings(content);
  ScopedEnv password("TROVIK_PASSWORD", "pw");
  const std::string duplicate =
      "trovik-call: warning: settings: a second section [gateway dup] is ignored; the first one is used\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
    // Whether the settings are read before the error is found. Mistakes visible on the command
    // line alone end the run earlier, and then the warning about the second section must not
    // appear.
    bool reads_file = true;
  };
  // The list in the first message starts with the built-in Sandbox and names dup once, although
  // the file has two sections of that name. The last case differs from the rest: its profile is
  // sound, so it gets as far as the network and ends with 1, not 2.
  const Case cases[] = {
      {{"--gateway", "nobody", "QueryBalance2"},
       2,
       "there is no gateway \"nobody\" in " + settings.File() +
           " (gateways there: Sandbox, dup, nowsdl, badns, noca, certdir, gone)"},
      {{"--gateway"}, 2, "--gateway needs a NAME", false},
      {{"--gateway", "dup", "--wsdl", "", "QueryBalance2"}, 2, "--wsdl needs a URL", false},
      {{"--gateway", "nowsdl", "QueryBalance2"}, 2, "The gateway nowsdl has no WSDL location."},
      {{"--gateway", "badns", "QueryBalance2"}, 2, "The namespace \"not a uri\" is not a URI"},
      {{"--gateway", "noca", "QueryBalance2"},
       2,
       "The CA file " + missing_ca + " cannot be read: No such file or directory"},
      {{"--gateway", "certdir", "QueryBalance2"},
       2,
       "The certificate " + folder + " cannot be read: it is a folder"},
      {{"--gateway", "dup", "--namespace", "no-scheme", "QueryBalance2"}, 2, "is not a URI", false},
      {{"--namespace", "urn:", "--print-request", "QueryBalance2"}, 2, "nothing follows its scheme", false},
      {{"--gateway", "gone", "QueryBalance2"},
       1,
       "General Error -WSDL-Datei/-Ort kann nicht geladen werden: " + closed.Url("/send.asmx?WSDL")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Outcome run = Call(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    // The second section of a name is told of whenever the file is read.
    EXPECT_EQ(run.err.starts_with(duplicate), c.reads_file) << run.err;
  }
  // Every failing case is behind us and none has opened a connection here: the profiles that carry
  // this gateway's address were rejected before any fetch.
  EXPECT_EQ(gateway.Server().Connections(), 0);

  // Of two sections of one name, the first is the profile.
  const Outcome first = Call({"--gateway", "DUP", "QueryBalance2"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "42\n");
  EXPECT_EQ(first.err, duplicate);
  ASSERT_EQ(gateway.Posts().size(), 1u);
  EXPECT_NE(gateway.Posts()[0].body.find(UserElement("first")), std::string::npos);

  EXPECT_EQ(ReadFile(settings.File()), content);
  // The settings folder holds nothing but the file itself, so no backup, lock or temporary copy
  // was left beside it.
  EXPECT_EQ(settings.Names(), std::vector<std::string>{"trovik.ini"});
}

// A session bus that never answers a call: mute from the start (it takes connections into its backlog
// and never reads or writes a byte), or once it has gone through the authentication, after which it
// reads everything and answers nothing.
class SilentBus {
 public:
  enum class Mute { kFromTheStart, kAfterTheHandshake };

  // The address is zeroed first and the copy stops one byte short of the array, so the path in it
  // ends with a NUL whatever its length.
  SilentBus(const std::string& path, Mute mute) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // The steps run in order and stop at the first failure. The pipe comes last, so after an
    // earlier failure stop_ still holds -1 and the destructor has nothing to close there.
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::listen(fd_, 64) == 0 && ::pipe2(stop_, O_CLOEXEC) == 0;
    // Without a thread nobody accepts: the kernel completes the client's connect into the backlog,
    // and the client then waits for bytes that do not come.
    if (listening_ && mute == Mute::kAfterTheHandshake) thread_ = std::thread([this] { Serve(); });
  }
  ~SilentBus() {
    // The byte in the pipe wakes the poll in Serve, which has no timeout. The join must come
    // before the descriptors are closed, since the thread is still polling them until it ends.
    if (thread_.joinable()) {
      static_cast<void>(::write(stop_[1], "x", 1));
      thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;
  bool Listening() const { return listening_; }

 private:
  // One client at a time: each line of its authentication gets the answer that lets it go on.
  void Serve() {
    // Slot 0 is the stop pipe, slot 1 the listening socket, and slot 2, present only while a
    // client is connected, that client.
    std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    std::string lines;
    bool begun = false;
    while (::poll(fds.data(), fds.size(), -1) >= 0 && fds[0].revents == 0) {
      if ((fds[1].revents & POLLIN) != 0) {
        // A new client takes the place of the old one. The collected text and the BEGIN mark
        // belong to one connection and start afresh with it.
        if (fds.size() > 2) ::close(fds[2].fd);
        fds.resize(2);
        fds.push_back({::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
        lines.clear();
        begun = false;
      }
      // A client accepted just above has no events yet and is read after the next poll, so the
      // read below does not block.
      if (fds.size() < 3 || fds[2].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[2].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[2].fd);
        fds.resize(2);
        continue;
      }
      // After BEGIN the bytes are read and dropped. The client's writes go through and the
      // connection stays open, so all it can notice is the lack of an answer.
      if (begun) continue;
      lines.append(buffer, static_cast<std::size_t>(n));
      // One read may bring several lines or a part of one. Each full line is handled and then
      // erased by the loop's step; an unfinished rest waits in `lines` for the next read.
      for (std::size_t end; !begun && (end = lines.find("\r\n")) != std::string::npos;
           lines.erase(0, end + 2)) {
        // A D-Bus client sends one NUL byte ahead of its first line, and it is skipped here. For
        // "\0AUTH\r\n" the line end is found at 5, and substr(1, 4) gives "AUTH".
        const std::string line = lines.substr(lines[0] == '\0' ? 1 : 0, end - (lines[0] == '\0' ? 1 : 0));
        std::string answer;
        const std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
        // A bare AUTH asks for the mechanisms and gets EXTERNAL offered. AUTH EXTERNAL without an
        // identity gets DATA, which the client answers with a DATA line of its own, and that is
        // accepted. Refusing descriptor passing lets the client continue without it, and BEGIN
        // takes no answer.
        if (line == "AUTH") answer = "REJECTED EXTERNAL\r\n";
        if (line == "AUTH EXTERNAL") answer = "DATA\r\n";
        if (line.starts_with("AUTH EXTERNAL ") || line.starts_with("DATA")) answer = ok;
        if (line.starts_with("NEGOTIATE_UNIX_FD")) answer = "ERROR\r\n";
        begun = line == "BEGIN";
        if (!answer.empty()) static_cast<void>(::write(fds[2].fd, answer.data(), answer.size()));
      }
    }
    if (fds.size() > 2) ::close(fds[2].fd);
  }

  int fd_;
  int stop_[2] = {-1, -1};
  bool listening_ = false;
  std::thread thread_;
};

// A session bus that does not answer must not hold trovik-call: it goes on without the store, and says
// why it waited.
TEST(TrovikCallGateway, ABusThatNeverAnswersDoesNotHoldThePassword) {
  test::SoapGateway gateway;
  gateway.Answer(200, kBalance);
  Settings settings("[gateway staging]\nwsdl=" + gateway.WsdlUrl() + "\nuser=anna\n");
  const struct {
    SilentBus::Mute mute;
    std::string note;
  } cases[] = {
      {SilentBus::Mute::kFromTheStart, "trovik-call: the session bus did not answer in time\n"},
      {SilentBus::Mute::kAfterTheHandshake, "trovik-call: the credential store did not answer in time\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    // The socket is named "bus" in the folder that also becomes XDG_RUNTIME_DIR, the usual place
    // of a session bus. A client that looks there instead of at the address meets the same silent
    // bus.
    test::TempDir run_dir("trovik-silent-bus");
    const std::string socket = (run_dir.Path() / "bus").string();
    SilentBus bus(socket, c.mute);
    ASSERT_TRUE(bus.Listening());
    const std::size_t before = gateway.Posts().size();

    // The program runs as a process with its own environment. TROVIK_PASSWORD is left out because
    // a password from there would make the credential store unnecessary, and the silent bus would
    // not be asked.
    const test::ProgramRun run = test::RunProgram(
        {test::TrovikCallExe(), "--gateway", "staging", "QueryBalance2"},
        test::Environment(
            {"TROVIK_PASSWORD", "HOME", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "DISPLAY"},
            {"HOME=" + settings.Home(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket,
             "XDG_RUNTIME_DIR=" + run_dir.Path().string()}),
        std::chrono::minutes(1));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "42\n");
    // The whole of standard error is compared: one note for the case at hand, and no second one
    // from the other stage of the wait.
    EXPECT_EQ(run.err, c.note);
    const auto posts = gateway.Posts();
    ASSERT_EQ(posts.size(), before + 1);
    EXPECT_NE(posts.back().body.find(UserElement("anna")), std::string::npos);
    EXPECT_NE(posts.back().body.find("<Password xsi:type=\"xsd:string\"/>"), std::string::npos)
        << posts.back().body;
  }
}

TEST(TrovikCallGateway, TheProgramLinksNoQt) {
  const std::string libraries = test::ShellOutput("ldd '" + test::TrovikCallExe() + "' 2>&1");
  // Finding libsecret shows that ldd did list the program's libraries. Without this, an ldd that
  // failed would print no libQt either and the next check would pass for nothing.
  EXPECT_NE(libraries.find("libsecret-1"), std::string::npos) << libraries;
  EXPECT_EQ(libraries.find("libQt"), std::string::npos) << libraries;
}

}  // namespace
}  // namespace trovik::cli
