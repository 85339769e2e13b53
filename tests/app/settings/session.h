#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace trovik::test {

// The mode of scripts/session-bus.sh this process runs in, empty outside it. Tests that touch a
// credential store run only inside it, so that they never reach the user's own store.
inline std::string SessionMode() {
  const char* mode = std::getenv("TROVIK_TEST_SESSION");
  return mode ? mode : "";
}

#define TROVIK_REQUIRE_SESSION(mode)                                                           \
  do {                                                                                         \
    if (::trovik::test::SessionMode() != (mode)) {                                             \
      GTEST_FAIL() << "run this test through scripts/session-bus.sh --" << (mode) << " (got '" \
                   << ::trovik::test::SessionMode() << "')";                                   \
    }                                                                                          \
  } while (false)

// The secret the store holds for the program's entry, read with secret-tool; nullopt when none.
// Reliable only with an unlocked keyring: a locked one answers "no entry" too.
inline std::optional<std::string> StoredSecret() {
  FILE* pipe = ::popen("secret-tool lookup server 'Trovik Test' user pw 2>/dev/null", "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[256];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Puts an entry into the store the way the program's own library does (with its "type" attribute).
inline bool SeedSecret(std::string_view secret) {
  FILE* pipe = ::popen(
      "secret-tool store --label='Trovik Test' server 'Trovik Test' user pw type plaintext 2>/dev/null", "w");
  if (pipe == nullptr) return false;
  std::fwrite(secret.data(), 1, secret.size(), pipe);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Removes the entries of both names the tests use, so that each test starts with an empty store.
inline void ClearSecrets() {
  const int ignored = std::system(
      "secret-tool clear server 'Trovik Test' user pw 2>/dev/null;"
      "secret-tool clear server 'Other Program' user pw 2>/dev/null");
  static_cast<void>(ignored);
  ASSERT_EQ(StoredSecret(), std::nullopt);
}

}  // namespace trovik::test
