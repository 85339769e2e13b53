// trovik-call --gateway takes a missing password from the profile's entry in the credential store: the
// entry the window's own store wrote, read by trovik-call through a library of its own without Qt. Run
// through scripts/session-bus.sh in each situation; without a store the call goes on without it.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/credential_store.h"
#include "app/gateway_profiles.h"
#include "app/settings/session.h"
#include "cli/gateway_fixture.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/soap_gateway.h"

namespace trovik::cli {
namespace {

class StoredPassword : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "gateway_store_test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
  }

  // trovik-call with the settings' HOME and the session of this test, and env besides.
  static test::ProgramRun Run(const test::Settings& settings, std::vector<std::string> args,
                              const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), test::TrovikCallExe());
    std::vector<std::string> with = {"HOME=" + settings.Home()};
    with.insert(with.end(), env.begin(), env.end());
    return test::RunProgram(args, test::Environment({"TROVIK_PASSWORD", "HOME"}, with),
                            std::chrono::minutes(1));
  }

  static std::string PasswordElement(const std::string& secret) {
    return secret.empty() ? "<Password xsi:type=\"xsd:string\"/>"
                          : "<Password xsi:type=\"xsd:string\">" + secret + "</Password>";
  }

  test::SoapGateway gateway_;
};

#ifdef TROVIK_STORE_KEEPS_ENTRIES
TEST_F(StoredPassword, ComesFromTheEntryTheWindowsStoreWrote) {
  TROVIK_REQUIRE_SESSION("unlocked");
  gateway_.Answer(200, test::kBalance);
  test::Settings settings("[main]\nuser=carl\n[gateway Staging]\nwsdl=" + gateway_.WsdlUrl() +
                          "\nuser=anna\n[gateway fresh]\nwsdl=" + gateway_.WsdlUrl() + "\n");
  auto staging =
      app::MakeKeychainCredentialStore(app::kCredentialService, app::GatewayCredentialKey("Staging"));
  auto built_in =
      app::MakeKeychainCredentialStore(app::kCredentialService, app::GatewayCredentialKey("Sandbox"));
  ASSERT_TRUE(staging->Write("st&ged<pw\xC3\xB6"));
  ASSERT_TRUE(built_in->Write("main-pw"));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string password;
  };
  const Case cases[] = {
      {{"--gateway", "Staging"}, {}, "st&amp;ged&lt;pw\xC3\xB6"},
      // The entry is the profile's as the file names it, whatever the command line's letter case.
      {{"--gateway", "STAGING"}, {}, "st&amp;ged&lt;pw\xC3\xB6"},
      {{"--gateway", "Staging"}, {"TROVIK_PASSWORD=from-env"}, "from-env"},
      {{"--gateway", "Sandbox", "--wsdl", gateway_.WsdlUrl()}, {}, "main-pw"},
      // No entry and no terminal: no password, as without a profile.
      {{"--gateway", "fresh"}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + (c.env.empty() ? "" : " " + c.env[0]));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"QueryBalance2", "User=u"});
    const std::size_t before = gateway_.Posts().size();
    const test::ProgramRun run = Run(settings, args, c.env);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "42\n");
    EXPECT_EQ(run.err, "");
    const auto posts = gateway_.Posts();
    ASSERT_EQ(posts.size(), before + 1);
    EXPECT_NE(posts.back().body.find(PasswordElement(c.password)), std::string::npos) << posts.back().body;
  }
  EXPECT_TRUE(staging->Remove());
  EXPECT_TRUE(built_in->Remove());
}
#endif

TEST_F(StoredPassword, WithoutAStoreTheCallGoesOnWithoutIt) {
  gateway_.Answer(200, test::kBalance);
  test::Settings settings("[gateway nowhere]\nwsdl=" + gateway_.WsdlUrl() + "\n");
  const test::ProgramRun run = Run(settings, {"--gateway", "nowhere", "QueryBalance2", "User=u"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "42\n");
  EXPECT_EQ(run.err, "");
  const auto posts = gateway_.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find(PasswordElement("")), std::string::npos) << posts[0].body;
}

}  // namespace
}  // namespace trovik::cli
