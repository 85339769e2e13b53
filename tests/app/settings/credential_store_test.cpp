// The credential store against a real Secret Service: a private session bus with an unlocked,
// throw-away gnome-keyring (scripts/session-bus.sh --unlocked).
#include "app/credential_store.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/settings/session.h"

namespace trovik::app {
namespace {

using Status = CredentialStore::ReadStatus;
using test::SeedSecret;
using test::StoredSecret;

// Exercises the stores from MakeKeychainCredentialStore against a running keyring and uses
// StoredSecret and SeedSecret to look at or fill that keyring apart from the store under test. The
// suite first makes sure a QCoreApplication exists. Each test then asks for an unlocked session
// and clears the secrets, because entries live in the keyring and not in the store objects.
class KeychainStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // QCoreApplication keeps references to argc and argv for its whole life, so they must be
    // static. An existing instance is reused, since a process may have only one.
    static int argc = 1;
    static char name[] = "credential_store_test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
  }
  void SetUp() override {
    TROVIK_REQUIRE_SESSION("unlocked");
    test::ClearSecrets();
  }
};

TEST_F(KeychainStore, WritesReadsAndRemovesTheEntry) {
  ASSERT_TRUE(SessionBusAvailable());
  auto store = MakeKeychainCredentialStore();
  EXPECT_EQ(store->Read().status, Status::kNoEntry);

  // Mixes markup characters, quotes, a space and a two-byte UTF-8 letter, so any escaping or
  // re-encoding on the way would show.
  const std::string secret = "p&ss<w\xC3\xB6rt> \"x\"";
  ASSERT_TRUE(store->Write(secret));
  EXPECT_EQ(StoredSecret(), secret) << "the keyring itself holds it";
  const auto read = store->Read();
  EXPECT_EQ(read.status, Status::kFound);
  EXPECT_EQ(read.secret, secret);

  ASSERT_TRUE(store->Write("second"));
  EXPECT_EQ(StoredSecret(), "second") << "one entry, replaced";

  ASSERT_TRUE(store->Remove());
  EXPECT_EQ(StoredSecret(), std::nullopt);
  EXPECT_EQ(store->Read().status, Status::kNoEntry);
  EXPECT_TRUE(store->Remove()) << "removing no entry is no failure";
}

TEST_F(KeychainStore, ReadsAnEntryLeftByAnEarlierRun) {
  ASSERT_TRUE(SeedSecret("from before"));
  const auto read = MakeKeychainCredentialStore()->Read();
  EXPECT_EQ(read.status, Status::kFound);
  EXPECT_EQ(read.secret, "from before");
}

TEST_F(KeychainStore, EntriesOfOtherNamesAreApart) {
  auto mine = MakeKeychainCredentialStore();
  // Differs from the default store in both service and key.
  auto other = MakeKeychainCredentialStore("Other Program", "pw");
  ASSERT_TRUE(other->Write("theirs"));
  EXPECT_EQ(mine->Read().status, Status::kNoEntry);
  ASSERT_TRUE(mine->Write("mine"));
  EXPECT_EQ(other->Read().secret, "theirs");
  ASSERT_TRUE(mine->Remove());
  EXPECT_EQ(other->Read().secret, "theirs");
}

// A wait that ends before the store answers leaves the job running; until it finishes nothing else is
// started (it would only queue behind it), and afterwards the store serves again.
TEST_F(KeychainStore, StoreThatAnsweredLateServesAgain) {
  auto hasty = MakeKeychainCredentialStore(kCredentialService, kCredentialKey, std::chrono::milliseconds(0));
  EXPECT_FALSE(hasty->Write("late")) << "no answer can arrive before a wait of 0 ms ends";
  auto patient = MakeKeychainCredentialStore();
  // A separate store object is refused too, so the running job blocks more than the store that
  // started it.
  EXPECT_EQ(patient->Read().status, Status::kUnavailable) << "while the late write still runs";

  CredentialStore::ReadResult read;
  // Up to 250 pauses of 20 ms, about 5 s in all. Each pause runs an event loop, because a plain
  // sleep would leave Qt events undelivered.
  for (int i = 0; i < 250 && read.status != Status::kFound; ++i) {
    QEventLoop pause;
    QTimer::singleShot(20, &pause, &QEventLoop::quit);
    pause.exec();
    read = patient->Read();
  }
  EXPECT_EQ(read.status, Status::kFound);
  EXPECT_EQ(read.secret, "late");
}

}  // namespace
}  // namespace trovik::app
