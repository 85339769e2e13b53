// The gateway's login check: a failed login costs the same for a known and an unknown user.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/accounts.h"
#include "sandbox/gateway.h"
#include "sandbox/request_reader.h"
#include "service/contract.h"

namespace trovik::sandbox {
namespace {

constexpr int kCost = 2000;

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
  const std::uint64_t before = PasswordHashIterationsRun();
  answer = QueryBalance(gateway, user, password);
  return PasswordHashIterationsRun() - before;
}

TEST(Login, AnUnknownUserRunsTheHashOfTheCostliestAccount) {
  Gateway gateway({{"anna", 10, HashPassword("pw", kCost / 2)}, {"bert", 5, HashPassword("pw2", kCost)}});
  struct Case {
    std::string user;
    std::string password;
    std::string answer;
    std::uint64_t iterations;
  };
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

TEST(Login, TheUnknownUserHashMatchesNoPassword) {
  const std::vector<Account> accounts = {{"anna", 10, HashPassword("", kCost)}};
  const std::string unknown = UnknownUserHash(accounts);
  EXPECT_EQ(HashIterations(unknown), kCost);
  EXPECT_NE(unknown, UnknownUserHash(accounts));
  EXPECT_FALSE(CheckLogin(accounts, "nobody", "", unknown).has_value());
  EXPECT_EQ(CheckLogin(accounts, "anna", "", unknown), 0u);
}

}  // namespace
}  // namespace trovik::sandbox
