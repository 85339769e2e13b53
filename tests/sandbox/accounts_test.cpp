// The sandbox's accounts file and password hashes.

#include "sandbox/accounts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace trovik::sandbox {
namespace {

namespace fs = std::filesystem;

class AccountsFile : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) { return dir_.Write("accounts", text).string(); }

  test::TempDir dir_{"trovik-accounts"};
};

TEST(PasswordHash, VerifiesOnlyThePasswordItWasMadeFrom) {
  const std::string hash = HashPassword("geheim &<ß>", 5);
  EXPECT_EQ(hash.find("geheim"), std::string::npos);
  EXPECT_TRUE(VerifyPassword("geheim &<ß>", hash));
  EXPECT_FALSE(VerifyPassword("geheim &<ß", hash));
  EXPECT_FALSE(VerifyPassword("", hash));
  // A fresh salt every time.
  EXPECT_NE(HashPassword("x", 5), HashPassword("x", 5));
}

TEST(PasswordHash, MalformedHashesMatchNothing) {
  const std::string good = HashPassword("pw", 3);
  const std::vector<std::string> bad_hashes = {std::string(),
                                               std::string("pw"),
                                               "sha1$3$00$" + good.substr(good.rfind('$') + 1),
                                               good.substr(0, good.size() - 2),
                                               "pbkdf2-sha256$0$00$00",
                                               "pbkdf2-sha256$99999999$00$" + std::string(64, '0'),
                                               good + "$"};
  for (const std::string& bad : bad_hashes) {
    EXPECT_FALSE(VerifyPassword("pw", bad)) << bad;
  }
}

TEST(GeneratedPassword, HasTheLengthAndOnlyLettersAndDigits) {
  const std::string password = GeneratePassword(24);
  EXPECT_EQ(password.size(), 24u);
  for (char c : password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << password;
  EXPECT_NE(GeneratePassword(), GeneratePassword());
}

TEST_F(AccountsFile, ReadsAccountsSkippingCommentsAndBlankLines) {
  const std::string hash = HashPassword("pw", 2);
  const auto accounts =
      ReadAccounts(Write("# user balance hash\n\nanna 120 " + hash + "\r\n  bert\t0  " + hash + "\n"));
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].user, "anna");
  EXPECT_EQ(accounts[0].balance, 120);
  EXPECT_TRUE(VerifyPassword("pw", accounts[0].password_hash));
  EXPECT_EQ(accounts[1].user, "bert");
  EXPECT_EQ(accounts[1].balance, 0);
}

TEST_F(AccountsFile, NamesTheLineOfAMistake) {
  const std::string hash = HashPassword("pw", 2);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"anna 10\n", ":1: expected USER BALANCE HASH"},
      {"# x\nanna 10 " + hash + " extra\n", ":2: expected USER BALANCE HASH"},
      {"anna -1 " + hash + "\n", ":1: balance '-1'"},
      {"anna ten " + hash + "\n", ":1: balance 'ten'"},
      {"anna 10 geheim\n", ":1: password hash is not of the form"},
      {"anna 1 " + hash + "\nanna 2 " + hash + "\n", ":2: account anna is listed twice"},
  };
  for (const auto& [text, message] : cases) {
    try {
      ReadAccounts(Write(text));
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
      // A password written in clear by mistake does not show in the message.
      EXPECT_EQ(std::string(e.what()).find("geheim"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(ReadAccounts(dir_ / "missing"), std::runtime_error);
}

}  // namespace
}  // namespace trovik::sandbox
