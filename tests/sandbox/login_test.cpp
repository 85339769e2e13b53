// The gateway's login check: a failed login costs the same for a known and an unknown user, and a login
// that verified once runs no hash again.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/accounts.h"
#include "sandbox/gateway.h"
#include "sandbox/request_reader.h"
#include "service/contract.h"

namespace trovik::sandbox {
namespace {

// Sends balance queries as SOAP text through a gateway built over a small account list, and
// measures each one by how far the running count of password hash iterations moves. Two tests go
// through the whole gateway in this way; the other two call the login cache, the unknown-user hash
// and the login check directly. Cost is compared as iteration counts, not as time, so the expected
// numbers are exact.
constexpr int kCost = 2000;

// User and password go into the XML unescaped, so test values must not contain markup characters
// such as & or <.
std::string QueryBalance(Gateway& gateway, const std::string& user, const std::string& password) {
  return gateway.Handle(ReadRequest(
      "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body><m:QueryBalance2 "
      "xmlns:m=\"" +
      std::string(service::ServiceNamespace()) + "\"><User>" + user + "</User><Password>" + password +
      "</Password></m:QueryBalance2></e:Body></e:Envelope>"));
}

// The password hash iterations one balance query runs.
std::uint64_t IterationsOf(Gateway& gateway, const std::string& user, const std::string& password,
                           std::string& answer) {
  // The counter only gives a running total, so the cost is a difference of two readings. The
  // accounts were hashed earlier, when the gateway was built, and stay out of it.
  const std::uint64_t before = PasswordHashIterationsRun();
  answer = QueryBalance(gateway, user, password);
  return PasswordHashIterationsRun() - before;
}

TEST(Login, AnUnknownUserRunsTheHashOfTheCostliestAccount) {
  // The costs differ on purpose: an unknown user must cost 2000 like bert, not 1000 like anna and
  // not the sum of 3000.
  Gateway gateway({{"anna", 10, HashPassword("pw", kCost / 2)}, {"bert", 5, HashPassword("pw2", kCost)}});
  struct Case {
    std::string user;
    std::string password;
    std::string answer;
    std::uint64_t iterations;
  };
  // No correct login appears twice, because a repeat on the same gateway would run 0 iterations.
  const std::vector<Case> cases = {
      {"bert", "pw2", "5", kCost},
      {"bert", "wrong", "ERROR: wrong user or password", kCost},
      {"anna", "pw", "10", kCost / 2},
      {"nobody", "pw", "ERROR: wrong user or password", kCost},
      {"ann", "pw", "ERROR: wrong user or password", kCost},
      {"", "", "ERROR: wrong user or password", kCost},
  };
  for (const auto& c : cases) {
    std::string answer;
    EXPECT_EQ(IterationsOf(gateway, c.user, c.password, answer), c.iterations) << c.user;
    EXPECT_EQ(answer, c.answer) << c.user;
  }
}

TEST(Login, AVerifiedLoginRunsNoHashAgainAndNoOtherPasswordGetsIn) {
  Gateway gateway({{"anna", 10, HashPassword("pw", kCost)}, {"bert", 5, HashPassword("pw2", kCost)}});
  const std::string wrong = "ERROR: wrong user or password";
  struct Step {
    std::string user;
    std::string password;
    std::string answer;
    std::uint64_t iterations;
  };
  // In order, on one gateway.
  const std::vector<Step> steps = {
      {"anna", "pw", "10", kCost},     {"anna", "pw", "10", 0},         {"anna", "pw ", wrong, kCost},
      {"anna", "wrong", wrong, kCost}, {"anna", "wrong", wrong, kCost}, {"bert", "pw", wrong, kCost},
      {"annapw", "", wrong, kCost},    {"nobody", "pw", wrong, kCost},  {"bert", "pw2", "5", kCost},
      {"anna", "pw2", wrong, kCost},   {"bert", "pw2", "5", 0},         {"anna", "pw", "10", 0},
  };
  // Order matters: step 1 costs 0 only because step 0 verified the same pair. The user "annapw"
  // with an empty password would match anna's login if the two strings were simply joined into one
  // key.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    std::string answer;
    EXPECT_EQ(IterationsOf(gateway, s.user, s.password, answer), s.iterations) << "step " << i;
    EXPECT_EQ(answer, s.answer) << "step " << i;
  }
}

TEST(Login, VerifiedLoginsForgetTheOldestWhenFullAndAllWhenCleared) {
  VerifiedLogins verified(2);
  verified.Remember("anna", "pw", 0);
  verified.Remember("bert", "pw", 1);
  EXPECT_EQ(verified.Find("anna", "pw"), 0u);
  EXPECT_EQ(verified.Find("bert", "pw"), 1u);
  EXPECT_FALSE(verified.Find("bert", "pw2").has_value());
  EXPECT_FALSE(verified.Find("anna", "").has_value());
  EXPECT_FALSE(verified.Find("", "").has_value());
  // The capacity is 2, so a third login pushes out anna, the first one remembered.
  verified.Remember("carl", "pw", 2);
  EXPECT_FALSE(verified.Find("anna", "pw").has_value());
  EXPECT_EQ(verified.Find("bert", "pw"), 1u);
  EXPECT_EQ(verified.Find("carl", "pw"), 2u);
  verified.Clear();
  EXPECT_FALSE(verified.Find("bert", "pw").has_value());
  EXPECT_FALSE(verified.Find("carl", "pw").has_value());
}

TEST(Login, TheUnknownUserHashMatchesNoPassword) {
  // Anna's real password is empty, so the empty password is valid for her and must still fail for
  // an unknown user.
  const std::vector<Account> accounts = {{"anna", 10, HashPassword("", kCost)}};
  const std::string unknown = UnknownUserHash(accounts);
  EXPECT_EQ(HashIterations(unknown), kCost);
  // Two calls on the same accounts must give different hashes.
  EXPECT_NE(unknown, UnknownUserHash(accounts));
  EXPECT_FALSE(CheckLogin(accounts, "nobody", "", unknown).has_value());
  EXPECT_EQ(CheckLogin(accounts, "anna", "", unknown), 0u);
}

}  // namespace
}  // namespace trovik::sandbox
