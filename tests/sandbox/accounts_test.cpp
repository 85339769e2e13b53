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

// Checks two things: a password hash verifies the password it was made from and refuses others,
// and an accounts file is either read into users, balances and hashes or refused with the line at
// fault. The plain tests work on strings alone. The tests on this fixture write a file first and
// hand its path to ReadAccounts, and then try the hashes it returns with VerifyPassword.
class AccountsFile : public ::testing::Test {
 protected:
  // Returns the path as a string, ready for ReadAccounts. The file name is the same on each call,
  // so a test has to read one text before it writes the next.
  std::string Write(const std::string& text) { return dir_.Write("accounts", text).string(); }

  test::TempDir dir_{"trovik-accounts"};
};

TEST(PasswordHash, VerifiesOnlyThePasswordItWasMadeFrom) {
  // The password mixes markup characters with a letter of several UTF-8 bytes, so a change in
  // escaping or encoding would show. Five iterations keep the test quick; the lower bound
  // kFileMinIterations applies when a file is read, not here.
  const std::string hash = HashPassword("geheim &<ß>", 5);
  EXPECT_EQ(hash.find("geheim"), std::string::npos);
  EXPECT_TRUE(VerifyPassword("geheim &<ß>", hash));
  // One character short of the right password, so a comparison that accepted a prefix would fail
  // here.
  EXPECT_FALSE(VerifyPassword("geheim &<ß", hash));
  EXPECT_FALSE(VerifyPassword("", hash));
  // A fresh salt every time.
  EXPECT_NE(HashPassword("x", 5), HashPassword("x", 5));
}

TEST(PasswordHash, MalformedHashesMatchNothing) {
  const std::string good = HashPassword("pw", 3);
  // One defect each, in order: nothing at all, the bare password, another algorithm name before a
  // good value, a value two characters short, an iteration count of zero, a count of 99999999, and
  // an extra separator at the end. VerifyPassword has to answer false for them, not throw.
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
  // The cast matters: std::isalnum is undefined for a negative char other than EOF.
  for (char c : password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << password;
  EXPECT_NE(GeneratePassword(), GeneratePassword());
}

TEST_F(AccountsFile, ReadsAccountsSkippingAByteOrderMarkCommentsAndBlankLines) {
  // ReadAccounts refuses hashes with fewer iterations, so the tests that read files start from
  // this count instead of 3 or 5.
  const std::string hash = HashPassword("pw", kFileMinIterations);
  // One text covers both line endings, leading blanks, a tab and runs of spaces between fields.
  // The later text splits its literal after the byte order mark because the a of anna is a
  // hexadecimal digit and would be taken into the \xBF escape; here the # ends it.
  const auto accounts = ReadAccounts(
      Write("\xEF\xBB\xBF# user balance hash\n\nanna 120 " + hash + "\r\n  bert\t0  " + hash + "\n"));
  // Has to be fatal, since the lines after it index both elements.
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].user, "anna");
  EXPECT_EQ(accounts[0].balance, 120);
  // Also shows that the carriage return was cut off, as a hash with a stray character at its end
  // matches nothing.
  EXPECT_TRUE(VerifyPassword("pw", accounts[0].password_hash));
  EXPECT_EQ(accounts[1].user, "bert");
  EXPECT_EQ(accounts[1].balance, 0);
  // A byte order mark before the first account, as some editors write it.
  const auto first =
      ReadAccounts(Write("\xEF\xBB\xBF"
                         "anna 5 " +
                         hash + "\n"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].user, "anna");
}

TEST_F(AccountsFile, NamesTheLineOfAMistake) {
  const std::string hash = HashPassword("pw", kFileMinIterations);
  // hash = head + "$" + value, head = at + salt_hex
  const std::string head = hash.substr(0, hash.rfind('$'));
  // Takes the 64 hexadecimal digits after the last separator. Together with the salt this lets
  // each case below spoil one field and keep the others well formed.
  const std::string value = hash.substr(hash.rfind('$') + 1);
  const std::string at = "pbkdf2-sha256$" + std::to_string(kFileMinIterations) + "$";
  // Cutting by the length of the prefix works because the hash spells its count in plain decimal,
  // just as std::to_string does.
  const std::string salt_hex = head.substr(at.size());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"anna 10\n", " line 1: expected USER BALANCE HASH"},
      {"# x\nanna 10 " + hash + " extra\n", " line 2: expected USER BALANCE HASH"},
      {"anna -1 " + hash + "\n", " line 1: balance '-1'"},
      {"anna ten " + hash + "\n", " line 1: balance 'ten'"},
      {"anna 10 geheim\n", " line 1: password hash is not of the form"},
      {"anna 1 " + hash + "\nanna 2 " + hash + "\n", " line 2: account anna is listed twice"},
      // Hashes no password could ever match.
      {"# x\nanna 10 pbkdf2-sha256$0$" + salt_hex + "$" + value + "\n",
       " line 2: password hash iteration count"},
      {"anna 10 pbkdf2-sha256$2000000000$" + salt_hex + "$" + value + "\n",
       " line 1: password hash iteration count"},
      {"anna 10 pbkdf2-sha256$99999999999$" + salt_hex + "$" + value + "\n",
       " line 1: password hash iteration"},
      {"anna 10 pbkdf2-sha256$$" + salt_hex + "$" + value + "\n", " line 1: password hash iteration count"},
      {"anna 10 pbkdf2-sha256$999$" + salt_hex + "$" + value + "\n",
       " line 1: password hash iteration count"},
      {"anna 10 " + at + "zz" + salt_hex.substr(2) + "$" + value + "\n", " line 1: password hash salt"},
      {"anna 10 " + at + "$" + value + "\n", " line 1: password hash salt"},
      {"anna 10 " + head + "$" + value.substr(0, 62) + "\n", " line 1: password hash is not 64 hexadecimal"},
      {"anna 10 " + head + "$" + value.substr(0, 63) + "\n", " line 1: password hash is not 64 hexadecimal"},
      {"anna 10 " + head + "$" + value.substr(0, 63) + "g\n", " line 1: password hash is not 64 hexadecimal"},
      {"anna 10 " + head + "$\n", " line 1: password hash is not 64 hexadecimal"},
      // Such names choose a preset, so the account could never be reached.
      {"anna 1 " + hash + "\n\npreset-x 2 " + hash + "\n",
       " line 3: user name preset-x is kept for the presets"},
      {"preset-fault 2 " + hash + "\n", " line 1: user name preset-fault"},
  };
  for (const auto& [text, message] : cases) {
    const std::string path = Write(text);
    try {
      ReadAccounts(path);
      // Reached when ReadAccounts did not throw. It records the failure without leaving the loop,
      // so the remaining cases still run.
      ADD_FAILURE() << "accepted " << text;
    } catch (const AccountsFileError& e) {
      EXPECT_NE(std::string(e.what()).find("accounts " + path + message), std::string::npos) << e.what();
      // A password written in clear by mistake does not show in the message.
      EXPECT_EQ(std::string(e.what()).find("geheim"), std::string::npos) << e.what();
    }
  }
  // A file that cannot be opened is an error as well, not an empty list of accounts.
  EXPECT_THROW(ReadAccounts(dir_ / "missing"), std::runtime_error);
}

TEST_F(AccountsFile, TakesTheIterationCountsAtTheBoundsAndWhatTheProgramMakes) {
  // A hash at the lowest count and one at the count for new hashes must both be accepted from a
  // file and still verify afterwards.
  for (const int iterations : {kFileMinIterations, kNewHashIterations}) {
    const auto accounts = ReadAccounts(Write("anna 1 " + HashPassword("pw", iterations) + "\n"));
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_TRUE(VerifyPassword("pw", accounts[0].password_hash)) << iterations;
  }
  // Only its form is read at the start, so the costliest count allowed costs nothing here.
  const std::string costly =
      "pbkdf2-sha256$" + std::to_string(kMaxIterations) + "$00$" + std::string(64, '0');
  EXPECT_EQ(ReadAccounts(Write("anna 1 " + costly + "\n")).size(), 1u);
}

}  // namespace
}  // namespace trovik::sandbox
