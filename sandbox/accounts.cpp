#include "accounts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace trovik::sandbox {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// Bounds what a hash read from a file can make every login check cost.
constexpr int kMaxIterations = 1000000;

std::vector<unsigned char> RandomBytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes available");
  }
  return bytes;
}

std::string Hex(const std::vector<unsigned char>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

bool FromHex(std::string_view hex, std::vector<unsigned char>& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (error != std::errc() || end != hex.data() + i + 2) return false;
    out.push_back(static_cast<unsigned char>(value));
  }
  return true;
}

std::vector<unsigned char> Derive(std::string_view password, const std::vector<unsigned char>& salt,
                                  int iterations) {
  std::vector<unsigned char> out(kHashBytes);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(out.size()),
                        out.data()) != 1) {
    throw std::runtime_error("password hashing failed");
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t pos; (pos = text.find(separator, start)) != std::string_view::npos; start = pos + 1) {
    parts.push_back(text.substr(start, pos - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

std::string HashPassword(std::string_view password, int iterations) {
  const auto salt = RandomBytes(kSaltBytes);
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + Hex(salt) + "$" +
         Hex(Derive(password, salt, iterations));
}

bool VerifyPassword(std::string_view password, std::string_view password_hash) {
  const auto parts = Split(password_hash, '$');
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  int iterations = 0;
  auto [end, error] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  if (error != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1 ||
      iterations > kMaxIterations) {
    return false;
  }
  std::vector<unsigned char> salt;
  std::vector<unsigned char> expected;
  if (!FromHex(parts[2], salt) || !FromHex(parts[3], expected) || expected.size() != kHashBytes) return false;
  const auto actual = Derive(password, salt, iterations);
  return CRYPTO_memcmp(actual.data(), expected.data(), kHashBytes) == 0;
}

std::string GeneratePassword(std::size_t length) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string out;
  while (out.size() < length) {
    for (unsigned char b : RandomBytes(length)) {
      // Rejecting the top of the byte range keeps every letter equally likely.
      if (b < 256 - 256 % kAlphabet.size() && out.size() < length) out += kAlphabet[b % kAlphabet.size()];
    }
  }
  return out;
}

std::vector<Account> ReadAccounts(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read accounts file " + path);
  std::vector<Account> accounts;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string user;
    std::string balance;
    std::string hash;
    std::string extra;
    if (!(fields >> user) || user.starts_with('#')) continue;
    const auto where = path + ":" + std::to_string(number) + ": ";
    if (!(fields >> balance >> hash) || (fields >> extra)) {
      throw std::runtime_error(where + "expected USER BALANCE HASH");
    }
    Account account{user, 0, hash};
    auto [end, error] = std::from_chars(balance.data(), balance.data() + balance.size(), account.balance);
    if (error != std::errc() || end != balance.data() + balance.size() || account.balance < 0) {
      throw std::runtime_error(where + "balance '" + balance + "' is not a whole number of zero or more");
    }
    if (!hash.starts_with(std::string(kScheme) + "$") || Split(hash, '$').size() != 4) {
      throw std::runtime_error(where + "password hash is not of the form made by --hash-password");
    }
    for (const auto& other : accounts) {
      if (other.user == user) throw std::runtime_error(where + "account " + user + " is listed twice");
    }
    accounts.push_back(std::move(account));
  }
  return accounts;
}

}  // namespace trovik::sandbox
