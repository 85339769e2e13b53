// trovik-call --complete: the names the shell's completion offers, taken from what the program itself
// accepts, so that they cannot drift from the usage text, the operation list or the settings file.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/gateway_fixture.h"
#include "support/temp_dir.h"

namespace trovik::cli {
namespace {

using test::Call;
using test::Outcome;

// The last newline adds no empty entry: "a\nb\n" gives two lines and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Serves the successful requests only: a nonzero status or any error output fails the calling
// test, which still goes on with the lines it got.
std::vector<std::string> Completed(const std::vector<std::string>& what) {
  std::vector<std::string> args = {"--complete"};
  args.insert(args.end(), what.begin(), what.end());
  const Outcome run = Call(args);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  return Lines(run.out);
}

TEST(TrovikCallComplete, OptionsAreTheOnesOfTheUsageText) {
  const Outcome help = Call({"--help"});
  ASSERT_EQ(help.status, 0);
  // Being a set, it takes --help once whether or not the usage text mentions it, and folds options
  // that the text repeats.
  std::set<std::string> usage = {"--help"};
  const std::regex option("--[a-z-]+");
  for (std::sregex_iterator it(help.out.begin(), help.out.end(), option), end; it != end; ++it)
    usage.insert(it->str());
  const std::vector<std::string> completed = Completed({"options"});
  EXPECT_EQ(std::set<std::string>(completed.begin(), completed.end()), usage);
  // The set comparison above hides duplicates; the sizes reveal them.
  EXPECT_EQ(completed.size(), usage.size()) << "an option offered twice";
}

// Each line of --list is OPERATION(NAME: TYPE, ...) or OPERATION(parameters: RECORD {NAME: TYPE, ...}).
TEST(TrovikCallComplete, OperationsAndTheirParametersAreTheOnesOfTheList) {
  const Outcome list = Call({"--list"});
  ASSERT_EQ(list.status, 0);
  std::vector<std::string> operations;
  for (const std::string& line : Lines(list.out)) {
    const std::string operation = line.substr(0, line.find('('));
    operations.push_back(operation);
    std::string params = line.substr(line.find('(') + 1);
    // For "parameters: R {A: T, B: T})" this leaves "A: T, B: T})". Without the cut, "parameters"
    // would match as a name and A, which follows a brace, would not.
    if (params.starts_with("parameters: ")) params = params.substr(params.find('{') + 1);
    std::vector<std::string> expected;
    // A name counts only at the start or after a comma and space, and the second group holds it
    // without that separator.
    const std::regex name("(^|, )([A-Za-z0-9_]+): ");
    for (std::sregex_iterator it(params.begin(), params.end(), name), end; it != end; ++it)
      expected.push_back((*it)[2].str());
    SCOPED_TRACE(operation);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(Completed({"parameters", operation}), expected);
  }
  // Also keeps an empty list from passing, since the loop would then check nothing.
  EXPECT_EQ(operations.size(), 27U);
  EXPECT_EQ(Completed({"operations"}), operations);
  // Written out by hand, so a mistake shared by the list and the completion still shows.
  EXPECT_EQ(Completed({"parameters", "SendSMS"}),
            (std::vector<std::string>{"User", "Password", "Caption", "Sender", "Recipient", "SMSText",
                                      "SmsTyp", "SendDate"}));
}

TEST(TrovikCallComplete, GatewaysAreTheProfilesOfTheSettingsFileWhichStaysAsItWas) {
  // Staging and staging differ only in case and are expected once, under the first spelling.
  // Sandbox, which is offered even without a file, must not appear twice. The expected names are
  // in sorted order, not file order.
  const std::string content =
      "[main]\r\nuser=carl\r\n\r\n[gateway Staging]\r\nwsdl=http://127.0.0.1:1/a?WSDL\r\n"
      "[gateway Test Two]\r\nwsdl=http://127.0.0.1:1/b?WSDL\r\n[gateway staging]\r\nwsdl=x\r\n"
      "[gateway Sandbox]\r\nwsdl=y\r\n";
  test::Settings settings(content);
  EXPECT_EQ(Completed({"gateways"}), (std::vector<std::string>{"Sandbox", "Staging", "Test Two"}));
  // Both sides are raw bytes, so even a changed CRLF line ending would fail.
  EXPECT_EQ(test::ReadFile(settings.File()), content);
  // No backup or temporary file may be left beside the settings.
  EXPECT_EQ(settings.Names(), std::vector<std::string>{"trovik.ini"});
}

TEST(TrovikCallComplete, WithoutASettingsFileOnlyTheBuiltInGatewayAndNothingIsCreated) {
  const test::TempDir home("trovik-complete-test");
  const test::ScopedEnv home_env("HOME", home.Path().c_str());
  // A value inherited from the caller would take precedence over HOME/.config and lead the lookup
  // out of the temporary folder.
  const test::ScopedEnv config_env("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(Completed({"gateways"}), std::vector<std::string>{"Sandbox"});
  // Not even an empty .config folder may appear.
  EXPECT_TRUE(std::filesystem::is_empty(home.Path()));
}

TEST(TrovikCallComplete, AnythingElseIsAUsageErrorThatPrintsNoName) {
  // In order: no kind, an unknown kind, a missing operation, an unknown operation, and one
  // argument too many.
  const std::vector<std::vector<std::string>> cases = {
      {"--complete"},
      {"--complete", "files"},
      {"--complete", "parameters"},
      {"--complete", "parameters", "NoSuchOperation"},
      {"--complete", "operations", "extra"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    const Outcome run = Call(args);
    EXPECT_EQ(run.status, 2);
    // Standard output is what the shell would offer as names, so the message must go to the error
    // stream alone.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err, "");
  }
}

}  // namespace
}  // namespace trovik::cli
