#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trovik::sandbox {

// A gateway account. The password is kept only as a salted PBKDF2 hash.
struct Account {
  std::string user;
  std::int64_t balance = 0;
  std::string password_hash;
};

// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" of the password, with a fresh random salt.
std::string HashPassword(std::string_view password, int iterations = 10000);
// Whether the password matches a hash made by HashPassword; false for a malformed hash.
bool VerifyPassword(std::string_view password, std::string_view password_hash);

// A random password of letters and digits.
std::string GeneratePassword(std::size_t length = 16);

// Reads an accounts file: one account per line as "USER BALANCE HASH" separated by blanks, HASH made by
// `trovik-gateway --hash-password`; blank lines and lines starting with "#" are skipped. Throws
// std::runtime_error naming the file and line of a mistake.
std::vector<Account> ReadAccounts(const std::string& path);

}  // namespace trovik::sandbox
