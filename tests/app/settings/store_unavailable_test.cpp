// The credential store where it cannot keep anything. Built once per situation, each run through
// scripts/session-bus.sh in its mode (TROVIK_STORE_SITUATION names it):
//   locked      the keyring exists but stays locked, and there is no display to ask on
//   no-keyring  a session bus on which no Secret Service can start
//   no-bus      no session bus and no display
//   no-answer   an unlocked keyring, but Qt runs without the GLib event loop (QT_NO_GLIB=1), so the
//               store's answers never arrive: only the store's wait ends each operation, and a short
//               wait stands in for the window's 20 s
// Every operation must come back (the test's own time limit would fail it otherwise) without a
// secret, the settings file must never receive the password, and the window opens and closes
// without a message.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <QLineEdit>

#include <gtest/gtest.h>

#include "app/credential_store.h"
#include "app/settings/session.h"
#include "app/settings/temp_folder.h"
#include "app/settings/window_fixture.h"
#include "app/settings_file.h"

#ifndef TROVIK_STORE_SITUATION
#error "TROVIK_STORE_SITUATION names the situation"
#endif

namespace trovik::app {
namespace {

using Status = CredentialStore::ReadStatus;
const std::string kSituation = TROVIK_STORE_SITUATION;

std::string SessionModeOfSituation() { return kSituation == "no-answer" ? "unlocked" : kSituation; }

std::chrono::milliseconds Timeout() {
  // Short where only the limit can end a wait; the product's own limit elsewhere, which must not be needed.
  return kSituation == "no-answer" ? std::chrono::milliseconds(2000) : kCredentialTimeout;
}

std::chrono::milliseconds Elapsed(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

class StoreUnavailable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::EnsureApplication(); }
  void SetUp() override {
    TROVIK_REQUIRE_SESSION(SessionModeOfSituation());
    if (kSituation == "no-answer") {
      const char* no_glib = std::getenv("QT_NO_GLIB");
      ASSERT_TRUE(no_glib != nullptr && std::string(no_glib) == "1");
    }
  }
};

TEST_F(StoreUnavailable, EveryOperationComesBackWithoutKeeping) {
  EXPECT_EQ(SessionBusAvailable(), kSituation != "no-bus");
  auto store = MakeKeychainCredentialStore(kCredentialService, kCredentialKey, Timeout());
  const auto first = Elapsed([&] { EXPECT_FALSE(store->Write("secret")); });
  const auto second = Elapsed([&] { EXPECT_NE(store->Read().status, Status::kFound); });
  if (kSituation == "no-answer") {
    // The store waits once: while the first job has not finished, the next ones do not queue behind it.
    EXPECT_GE(first, Timeout() * 9 / 10) << "a coarse timer may end the wait a little early";
    EXPECT_LT(second, Timeout());
  }
  if (kSituation != "locked") {
    // A locked keyring reports a delete as done (and deletes nothing).
    EXPECT_FALSE(store->Remove());
  }
  EXPECT_FALSE(store->Write("again"));
  EXPECT_NE(store->Read().status, Status::kFound);
}

TEST_F(StoreUnavailable, PasswordIsNeverWrittenToTheFile) {
  test::TempDir dir;
  const std::string settings_dir = dir.Path().string() + "/";
  test::WriteFile(SettingsFileName(settings_dir), "[main]\nuser=anna\npw=old secret\n");
  auto store = MakeKeychainCredentialStore(kCredentialService, kCredentialKey, Timeout());

  auto values = ReadSettings(settings_dir, *store);
  EXPECT_EQ(values.user, "anna");
  EXPECT_EQ(values.pw, "old secret") << "the file's password, since the store gives none";
  values.pw = "typed secret";
  ASSERT_TRUE(WriteSettings(settings_dir, values, *store));
  const std::string content = test::ReadFile(SettingsFileName(settings_dir));
  EXPECT_EQ(content.find("secret"), std::string::npos) << content;
  EXPECT_EQ(content.find("pw"), std::string::npos) << content;
  EXPECT_EQ(ReadSettings(settings_dir, *store).pw, "") << "not kept between runs";
}

std::unique_ptr<CredentialStore> Store() {
  return MakeKeychainCredentialStore(kCredentialService, kCredentialKey, Timeout());
}

// The window is up before the store answers; where it never does, the wait ends the read, the log says
// so, and the close does not wait a second time.
TEST_F(StoreUnavailable, WindowOpensAndClosesWithoutAMessage) {
  ASSERT_TRUE(std::filesystem::create_directories(test::SettingsDir()));
  test::WriteFile(test::SettingsFile(), "[main]\nuser=anna\npw=old secret\n");
  {
    test::WindowRun run(Store(), false);
    if (kSituation == "no-answer") {
      EXPECT_TRUE(run.form->PasswordPending()) << "shown before the store answered";
    }
    run.WaitForPassword();
    auto* pw = run.form->findChild<QLineEdit*>(QStringLiteral("Pw_Edit"));
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->text(), "old secret");
    if (kSituation == "no-answer") {
      EXPECT_NE(run.LogText().find("password store not answering"), std::string::npos) << run.LogText();
    }
    pw->setText(QStringLiteral("typed secret"));
    const auto close = Elapsed([&] { EXPECT_TRUE(run.Close()); });
    EXPECT_LT(close, Timeout());
    EXPECT_EQ(run.dialogs.boxes, std::vector<std::string>{});
  }
  EXPECT_EQ(test::FilesHolding(test::HomeDir(), "secret"), std::vector<std::string>{});
  EXPECT_EQ(test::ReadFile(test::SettingsFile()).find("pw="), std::string::npos);

  test::WindowRun next(Store());
  EXPECT_EQ(next.form->findChild<QLineEdit*>(QStringLiteral("Pw_Edit"))->text(), "");
  EXPECT_EQ(next.form->findChild<QLineEdit*>(QStringLiteral("User_Edit"))->text(), "anna");
}

}  // namespace
}  // namespace trovik::app
