/*
 * Checks how gateway profiles are read from an ini file, written back, renamed, chosen and turned
 * into a connection configuration, and which names, namespaces and settings are refused. The file
 * tests put text into a TempDir, open it as a ProfileFile and hand that to the profile functions.
 * Edits gather in the ProfileFile until UpdateFile, so that call has to come before the bytes on
 * disk are compared. The validity checks return an optional text, and an empty optional means that
 * nothing is wrong.
 */
#include "app/gateway_profiles.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/settings/temp_folder.h"
#include "service/contract.h"

namespace trovik::app {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// A hand-edited file: comments, another program's section, a profile, a second section of the same
// name in another letter case, a section named like the built-in profile and one that is no profile.
constexpr std::string_view kHandEdited =
    "; kept by hand\n"
    "[main]\n"
    "user=demo\n"
    "gateway=Staging\n"
    "\n"
    "[gateway Staging]\n"
    "wsdl=https://staging.example/send.wsdl\n"
    "namespace=urn:staging\n"
    "; the test authority\n"
    "cafile=/etc/trovik/ca.pem\n"
    "confirm=1\n"
    "user=stage-user\n"
    "[other tool]\n"
    "colour=blue\n"
    "[GATEWAY staging]\n"
    "wsdl=https://wrong.example/\n"
    "cert=/never/read.pem\n"
    "[gateway Sandbox]\n"
    "wsdl=https://not-the-builtin.example/\n"
    "[gateway Production]\n"
    "wsdl=https://prod.example/send.wsdl\n"
    "proxy=http://proxy.example:3128\n"
    "cert=client.pem\n"
    "key=client.key\n";

// Of the five gateway sections two give no profile: the repeated Staging and the one named like
// the built-in. That leaves Sandbox at index 0, then Staging and Production in file order, and one
// notice for each section passed over.
TEST(GatewayProfiles, ReadsTheBuiltInProfileFirstAndEveryFirstSectionOfAName) {
  TempDir dir;
  WriteFile(dir / "trovik.ini", std::string(kHandEdited));
  ProfileFile ini((dir / "trovik.ini"));
  const GatewayList list = ReadGatewayProfiles(ini);

  ASSERT_EQ(list.profiles.size(), 3u);
  const GatewayProfile& sandbox = list.profiles[0];
  EXPECT_TRUE(sandbox.built_in);
  EXPECT_EQ(sandbox.name, "Sandbox");
  EXPECT_EQ(sandbox.wsdl, service::DefaultWsdlLocation());
  // The built-in profile's user comes from [main], while its WSDL comes from the service and not
  // from [gateway Sandbox].
  EXPECT_EQ(sandbox.user, "demo");

  // Compared as a whole, so a field that picks up a stray value fails too. Key and proxy keep
  // their defaults because the first Staging section has no such lines.
  GatewayProfile staging;
  staging.name = "Staging";
  staging.wsdl = "https://staging.example/send.wsdl";
  staging.service_namespace = "urn:staging";
  staging.ca_file = "/etc/trovik/ca.pem";
  staging.confirm_sends = true;
  staging.user = "stage-user";
  EXPECT_EQ(list.profiles[1], staging);  // the second section's cert is not taken

  EXPECT_EQ(list.profiles[2].name, "Production");
  EXPECT_EQ(list.profiles[2].proxy, "http://proxy.example:3128");
  EXPECT_EQ(list.profiles[2].cert_file, "client.pem");
  EXPECT_EQ(list.profiles[2].key_file, "client.key");
  EXPECT_FALSE(list.profiles[2].confirm_sends);

  ASSERT_EQ(list.notices.size(), 2u);
  EXPECT_NE(list.notices[0].find("[GATEWAY staging]"), std::string::npos) << list.notices[0];
  EXPECT_NE(list.notices[1].find("built-in"), std::string::npos) << list.notices[1];

  // The chosen name comes back as [main] spells it; ChooseGateway then finds the profile in a
  // different letter case.
  EXPECT_EQ(ReadChosenGateway(ini), "Staging");
  EXPECT_EQ(list.profiles[ChooseGateway(list, "staging").index].name, "Staging");
}

TEST(GatewayProfiles, WritingAProfileChangesOnlyItsFirstSectionAndKeepsEverythingElse) {
  TempDir dir;
  WriteFile(dir / "trovik.ini", std::string(kHandEdited));
  {
    ProfileFile ini((dir / "trovik.ini"));
    GatewayList list = ReadGatewayProfiles(ini);
    GatewayProfile staging = list.profiles[1];
    staging.name = "STAGING";  // found in whatever letter case the file has it
    staging.cert_file = "mine.pem";
    // False is written as confirm=0; the line is not dropped.
    staging.confirm_sends = false;
    WriteGatewayProfile(ini, staging);
    // The built-in profile saves its user to [main]; the [gateway Sandbox] section in the file
    // stays as it is.
    GatewayProfile sandbox = list.profiles[0];
    sandbox.user = "demo2";
    WriteGatewayProfile(ini, sandbox);
    // A profile without a section gets one at the end of the file, with a line for each of its
    // eight keys, empty ones included.
    GatewayProfile fresh;
    fresh.name = "Kunde A";
    fresh.wsdl = "http://127.0.0.1:8080/wsdl";
    WriteGatewayProfile(ini, fresh);
    RemoveGatewayProfile(ini, "production");
    RemoveGatewayProfile(ini, "Sandbox");  // nothing: the built-in profile has no section
    ini.UpdateFile();
  }
  // In the Staging section the changed confirm line stays in its place, and cert, key and proxy,
  // which were not there, follow the last key. The header keeps its old spelling although the
  // profile was saved as STAGING.
  EXPECT_EQ(ReadFile((dir / "trovik.ini")),
            "; kept by hand\n"
            "[main]\n"
            "user=demo2\n"
            "gateway=Staging\n"
            "\n"
            "[gateway Staging]\n"
            "wsdl=https://staging.example/send.wsdl\n"
            "namespace=urn:staging\n"
            "; the test authority\n"
            "cafile=/etc/trovik/ca.pem\n"
            "confirm=0\n"
            "user=stage-user\n"
            "cert=mine.pem\n"
            "key=\n"
            "proxy=\n"
            "[other tool]\n"
            "colour=blue\n"
            "[GATEWAY staging]\n"
            "wsdl=https://wrong.example/\n"
            "cert=/never/read.pem\n"
            "[gateway Sandbox]\n"
            "wsdl=https://not-the-builtin.example/\n"
            "[gateway Kunde A]\n"
            "wsdl=http://127.0.0.1:8080/wsdl\n"
            "namespace=\n"
            "cafile=\n"
            "cert=\n"
            "key=\n"
            "proxy=\n"
            "confirm=0\n"
            "user=\n");
  ProfileFile again((dir / "trovik.ini"));
  const GatewayList list = ReadGatewayProfiles(again);
  ASSERT_EQ(list.profiles.size(), 3u);
  EXPECT_EQ(list.profiles[2].name, "Kunde A");
  EXPECT_EQ(list.profiles[2].wsdl, "http://127.0.0.1:8080/wsdl");
}

// Two profiles that swap their names in one edit: each section keeps its own lines.
TEST(GatewayProfiles, RenamingKeepsEachSectionsOwnLinesEvenWhenNamesAreSwapped) {
  TempDir dir;
  WriteFile(
      dir / "trovik.ini",
      "[gateway A] ; first\nwsdl=a\n; about a\n[gateway B]\nwsdl=b\nextra=kept\n[gateway a]\nwsdl=dup\n");
  ProfileFile ini(dir / "trovik.ini");
  // The renames all refer to the names before the edit. Done one after the other, A to B and then
  // B to A would meet two sections called B. The repeated [gateway a] keeps its header, and
  // Sandbox and gone match no section here.
  RenameGatewayProfiles(ini, {{"a", "B"}, {"B", "A"}, {"Sandbox", "X"}, {"gone", "C"}});
  ini.UpdateFile();
  EXPECT_EQ(
      ReadFile(dir / "trovik.ini"),
      "[gateway B] ; first\nwsdl=a\n; about a\n[gateway A]\nwsdl=b\nextra=kept\n[gateway a]\nwsdl=dup\n");
}

TEST(GatewayProfiles, AMissingProfileFallsBackToTheBuiltInOneWithANotice) {
  GatewayList list;
  list.profiles.push_back(BuiltInGateway());
  GatewayProfile other;
  other.name = "Staging";
  list.profiles.push_back(other);

  // An empty name counts as no choice and gives the built-in profile without a notice; a name that
  // is not in the list also gives index 0, but says so.
  EXPECT_EQ(ChooseGateway(list, "").index, 0u);
  EXPECT_FALSE(ChooseGateway(list, "").notice);
  const GatewayChoice gone = ChooseGateway(list, "Production");
  EXPECT_EQ(gone.index, 0u);
  ASSERT_TRUE(gone.notice);
  EXPECT_EQ(*gone.notice, "gateway \"Production\" not found in the settings; using \"Sandbox\"");
}

TEST(GatewayProfiles, NamesASectionCannotCarryAreRefused) {
  struct Case {
    std::string name;
    bool ok;
  };
  // A name has to fit into a header of the form [gateway NAME] and come back unchanged: a closing
  // bracket or a line break would end the header early, and blanks at its end would be lost. The
  // bytes C2 85 are the control character U+0085, and FF occurs in no UTF-8 text. The built-in
  // name is taken, in capitals too.
  const Case cases[] = {
      {"Staging", true},      {"Kunde A (prod)", true}, {"Größe €", true},   {"", false},
      {" lead", false},       {"trail ", false},        {"a]b", false},      {"[x", false},
      {"line\nbreak", false}, {"tab\tin", false},       {"\xC2\x85", false}, {"bad\xFF", false},
      {"sandbox", false},     {"SANDBOX", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!GatewayNameProblem(c.name).has_value(), c.ok) << "'" << c.name << "'";
  }
  // The built-in profile has the bare key pw; another profile's key is its section name, which
  // keeps their passwords apart.
  EXPECT_EQ(GatewayCredentialKey("Sandbox"), "pw");
  EXPECT_EQ(GatewayCredentialKey("Staging"), "gateway Staging");
}

TEST(GatewayProfiles, ANamespaceMustBeAUri) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},           {"urn:trovik", true},   {"http://tempuri.org/", true},
      {"x-y.z+1:a", true},  {"tempuri.org", false}, {":nothing", false},
      {"1http://a", false}, {"http:", false},       {"http://a b", false},
      {"urn:a\tb", false},  {"ht_tp://a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!NamespaceProblem(c.text).has_value(), c.ok) << "'" << c.text << "'";
  }
}

TEST(GatewayProfiles, AProfileThatCannotBeUsedSaysWhy) {
  TempDir dir;
  // One header line is enough: the profile check accepts this file as CA and as certificate, so it
  // does not ask for a complete certificate.
  WriteFile(dir / "ca.pem", "-----BEGIN CERTIFICATE-----\n");
  GatewayProfile good;
  good.name = "Staging";
  good.wsdl = "https://staging.example/send.wsdl";
  good.service_namespace = "urn:staging";
  good.ca_file = dir / "ca.pem";
  good.cert_file = dir / "ca.pem";
  good.proxy = "http://proxy.example:3128";
  EXPECT_FALSE(GatewayProfileProblem(good));
  const soap::RIOConfig config = GatewayRIOConfig(good);
  EXPECT_EQ(config.wsdl_location, good.wsdl);
  EXPECT_EQ(config.service_namespace, "urn:staging");
  EXPECT_EQ(config.service, "Send");
  EXPECT_EQ(config.transport.ca_file, good.ca_file);
  EXPECT_EQ(config.transport.cert_file, good.cert_file);
  EXPECT_EQ(config.transport.proxy, good.proxy);

  struct Case {
    const char* name;
    std::function<void(GatewayProfile&)> change;
    std::string says;
  };
  // Each change spoils one thing in a profile that is otherwise usable, so the text found must
  // name that cause. A WSDL location of one blank counts as none.
  const Case cases[] = {
      {"no WSDL", [](GatewayProfile& p) { p.wsdl = " "; }, "has no WSDL location"},
      {"namespace", [](GatewayProfile& p) { p.service_namespace = "staging"; }, "is not a URI"},
      {"CA file missing", [&](GatewayProfile& p) { p.ca_file = dir / "gone.pem"; },
       "gone.pem cannot be read"},
      {"certificate is a folder", [&](GatewayProfile& p) { p.cert_file = dir.Path().string(); },
       "it is a folder"},
      {"key without certificate",
       [&](GatewayProfile& p) {
         // The good profile has a certificate, which must go before the key stands alone.
         p.cert_file.clear();
         p.key_file = dir / "ca.pem";
       },
       "needs the certificate"},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so that the changes do not add up.
    GatewayProfile profile = good;
    c.change(profile);
    const auto problem = GatewayProfileProblem(profile);
    ASSERT_TRUE(problem) << c.name;
    EXPECT_NE(problem->find(c.says), std::string::npos) << c.name << ": " << *problem;
  }
}

}  // namespace
}  // namespace trovik::app
