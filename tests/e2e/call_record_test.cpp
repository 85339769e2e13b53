// trovik-call --verbose, --har and --as-curl, run as a person runs them, against a loopback gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "soap/text.h"
#include "support/loopback_server.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/soap_gateway.h"
#include "support/temp_dir.h"

namespace trovik {
namespace {

using std::chrono::seconds;

// Runs trovik-call as a child process against a gateway on loopback and judges it by exit code,
// both output streams and the requests that reached the gateway. Each test sets the gateway's
// answer before the run, because the program may fetch the WSDL and post within that one run. In
// the last test the printed command goes through a real shell, and the POST it makes is compared
// with the one from a direct call.
const std::string kBalanceAnswer =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
    "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
    "<r><QueryBalance2Result>1000</QueryBalance2Result></r></soap:Body></soap:Envelope>";

// Markup characters need escaping in XML, quotes and the space matter to a shell, a bare CR LF
// would be normalised by an XML parser, and C3 A9 is one character in two UTF-8 bytes.
const std::string kPassword = "p<&>\"' x\r\n\xC3\xA9";

std::string XmlText(std::string_view text) {
  std::string out;
  soap::AppendXmlText(out, text);
  return out;
}

// A file that cannot be opened reads as an empty string, so a search that expects no match passes
// on it too.
std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// TROVIK_PASSWORD is set only for a non-empty password, so a caller that leaves it out runs the
// program without that variable.
test::ProgramRun TrovikCall(std::vector<std::string> args, const std::string& password = {}) {
  args.insert(args.begin(), test::TrovikCallExe());
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  if (!password.empty()) env.push_back("TROVIK_PASSWORD=" + password);
  return test::RunProgram(std::move(args), env, seconds(60));
}

TEST(TrovikCallRecord, VerboseShowsBothExchangesLikeCurlMasked) {
  test::SoapGateway gateway;
  gateway.Answer(200, kBalanceAnswer);
  const test::ProgramRun run =
      TrovikCall({"--verbose", "--wsdl", gateway.WsdlUrl(), "QueryBalance2", "User=anna"}, kPassword);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "1000\n");
  for (const std::string& expected :
       {std::string("> GET /send.asmx?WSDL HTTP/1.1\n"), std::string("> POST /send.asmx HTTP/1.1\n"),
        "> Host: 127.0.0.1:" + std::to_string(gateway.Port()) + "\n",
        std::string("> Content-Type: text/xml\n"), std::string("< HTTP/1.1 200 OK\n"),
        std::string("< Content-Type: text/xml; charset=utf-8\n"), std::string("* Times: name lookup "),
        std::string("* Result: 1000\n")}) {
    // Whole lines end in a line feed; the times line is matched by its start alone, since
    // durations vary.
    EXPECT_NE(run.err.find(expected), std::string::npos) << expected << "\n" << run.err;
  }
  // The escaped form would come from a request body, the raw start from text printed as it was
  // given.
  EXPECT_EQ(run.err.find(XmlText(kPassword)), std::string::npos);
  EXPECT_EQ(run.err.find("p<&>"), std::string::npos);
}

// Written whether the call succeeds or not, with what happened; Python's JSON parser reads it.
TEST(TrovikCallRecord, HarHoldsTheExchangesOfTheCall) {
  test::SoapGateway gateway;
  gateway.Answer(200, kBalanceAnswer);
  test::ClosedPort closed;
  struct Case {
    std::string wsdl;
    int exit_code;
    std::string entries;
  };
  // With the closed port the WSDL fetch already fails, so no POST follows: one entry with status
  // 0, and exit code 1.
  for (const Case& c : {Case{gateway.WsdlUrl(), 0, "GET 200\nPOST 200\n"},
                        Case{closed.Url("/send.asmx?WSDL"), 1, "GET 0\n"}}) {
    SCOPED_TRACE(c.wsdl);
    // A new directory for each case lets the count at the end expect exactly one file.
    const test::TempDir dir("har-call");
    const std::string file = dir / "call.har";
    const test::ProgramRun run =
        TrovikCall({"--har", file, "--wsdl", c.wsdl, "QueryBalance2", "User=anna"}, kPassword);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    const std::string har = ReadFile(file);
    EXPECT_EQ(har.find(XmlText(kPassword)), std::string::npos);
    // Prints one line per entry; a missing file or broken JSON makes Python exit with an error.
    const test::ProgramRun check = test::RunProgram(
        {"/usr/bin/python3", "-c",
         "import json,sys\n"
         "for e in json.load(open(sys.argv[1]))['log']['entries']: print(e['request']['method'], "
         "e['response']['status'])",
         file},
        {"PATH=/usr/bin:/bin"}, seconds(60));
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_EQ(check.out, c.entries);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
  }
}

// The command posts nothing itself (the WSDL fetch that finds the endpoint is shown with --verbose); run with
// the password in the environment it posts what the call posts, whether the password was given on the command
// line or not.
TEST(TrovikCallRecord, AsCurlPrintsACommandThatPostsWhatTheCallPosts) {
  ASSERT_TRUE(test::OnPath("curl"));
  // The first pass gives no password at all, the second gives it as an argument; both must print
  // the variable in its place.
  for (const std::vector<std::string>& password_argument :
       {std::vector<std::string>{}, std::vector<std::string>{"Password=" + kPassword}}) {
    SCOPED_TRACE(password_argument.size());
    test::SoapGateway gateway;
    gateway.Answer(200, kBalanceAnswer);
    std::vector<std::string> args = {"--as-curl",       "--verbose",     "--wsdl",
                                     gateway.WsdlUrl(), "QueryBalance2", "User=anna"};
    args.insert(args.end(), password_argument.begin(), password_argument.end());
    const test::ProgramRun printed = TrovikCall(args);
    ASSERT_EQ(printed.exit_code, 0) << printed.err;
    EXPECT_TRUE(gateway.Posts().empty());
    // The WSDL fetch that found the endpoint is shown; no POST is.
    EXPECT_NE(printed.err.find("> GET /send.asmx?WSDL HTTP/1.1\n"), std::string::npos) << printed.err;
    EXPECT_EQ(printed.err.find("> POST"), std::string::npos) << printed.err;
    EXPECT_EQ(printed.out.find(XmlText(kPassword)), std::string::npos) << printed.out;
    // Inside double quotes the shell expands the variable without splitting it at spaces or line
    // breaks.
    EXPECT_NE(printed.out.find("\"$TROVIK_PASSWORD\""), std::string::npos) << printed.out;

    const test::ProgramRun curl = test::RunProgram(
        {"/bin/sh", "-c", printed.out}, {"PATH=/usr/bin:/bin", "TROVIK_PASSWORD=" + kPassword}, seconds(60));
    EXPECT_EQ(curl.exit_code, 0) << curl.err;
    EXPECT_EQ(curl.out, kBalanceAnswer);
    const test::ProgramRun call =
        TrovikCall({"--wsdl", gateway.WsdlUrl(), "QueryBalance2", "User=anna", "Password=" + kPassword});
    ASSERT_EQ(call.exit_code, 0) << call.err;
    // Printing posted nothing, so the first POST is curl's and the second the direct call's.
    const auto posts = gateway.Posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].body, posts[1].body);
    // Equal bodies alone would also pass if both lacked the password.
    EXPECT_NE(posts[0].body.find(XmlText(kPassword)), std::string::npos);
    EXPECT_EQ(posts[0].Header("SOAPAction"), posts[1].Header("SOAPAction"));
    EXPECT_EQ(posts[0].Header("Content-Type"), posts[1].Header("Content-Type"));
    // Covers the headers curl would add by itself, which the two checks by name do not.
    EXPECT_EQ(posts[0].headers, posts[1].headers);
  }
}

}  // namespace
}  // namespace trovik
