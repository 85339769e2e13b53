#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace trovik::sandbox {

// A user name with this prefix chooses a preset of the server, so no account may have one.
inline constexpr std::string_view kPresetAccountPrefix = "preset-";

// A gateway account. The password is kept only as a salted PBKDF2 hash.
struct Account {
  std::string user;
  std::int64_t balance = 0;
  std::string password_hash;
};

// The iterations of a hash `trovik-gateway --hash-password` makes.
inline constexpr int kNewHashIterations = 600000;
// The iteration counts an accounts file may name: fewer are too cheap to guess against, more make every
// login check take seconds.
inline constexpr int kFileMinIterations = 1000;
inline constexpr int kMaxIterations = 10000000;

// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" of the password, with a fresh random salt.
std::string HashPassword(std::string_view password, int iterations = kNewHashIterations);
// Whether the password matches a hash made by HashPassword (of 1 to kMaxIterations iterations); false for
// a malformed hash.
bool VerifyPassword(std::string_view password, std::string_view password_hash);
// The iteration count of a well-formed hash; nullopt for a malformed one.
std::optional<int> HashIterations(std::string_view password_hash);
// The total of password hash iterations this process has run, to show what a login check costs.
std::uint64_t PasswordHashIterationsRun();

// A well-formed hash that no password matches, as costly to check as the costliest of the accounts'
// hashes: what a login of a user that does not exist is checked against.
std::string UnknownUserHash(const std::vector<Account>& accounts);
// The index of the account of `user` when the password matches it; nullopt otherwise. The work is the
// same whether or not the user exists: every name is compared in constant time, and exactly one hash is
// checked, the user's or else `unknown_user_hash`.
std::optional<std::size_t> CheckLogin(const std::vector<Account>& accounts, std::string_view user,
                                      std::string_view password, std::string_view unknown_user_hash);

// The logins whose password hash has verified, so that a user's next request with the same password
// need not run the hash again. What is kept is not the password but a keyed digest of user and password
// under a key made at random for this object, with the account's index; a lookup finds the entry by the
// digest and compares it whole in constant time. Without the key no one can tell which digest a login
// has, so the time a lookup takes tells nothing about what is kept. Only
// successes are kept: a wrong password always runs the full hash. The oldest entry goes when the cache
// is full. Safe to call from several threads.
class VerifiedLogins {
 public:
  explicit VerifiedLogins(std::size_t capacity = 1024);

  // The account index remembered for this user and password; nullopt when they are not remembered.
  std::optional<std::size_t> Find(std::string_view user, std::string_view password) const;
  // Remembers that this user and password verified for the account at `index`.
  void Remember(std::string_view user, std::string_view password, std::size_t index);
  // Forgets every login, as when the accounts change.
  void Clear();

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Entry {
    Digest digest{};
    std::size_t index = 0;
    bool used = false;
  };

  Digest DigestOf(std::string_view user, std::string_view password) const;
  // Where an entry stands in the index: the digest's first eight bytes.
  static std::uint64_t SlotKey(const Digest& digest);

  std::array<unsigned char, 32> key_{};
  mutable std::mutex mutex_;
  // Oldest first from next_ on, in a ring; the index maps each used entry's slot key to its place.
  std::vector<Entry> entries_;
  std::unordered_map<std::uint64_t, std::size_t> slots_;
  std::size_t next_ = 0;
};

// CheckLogin with the logins already verified: a remembered user and password skip the hash, one that
// verifies is remembered.
std::optional<std::size_t> CheckLogin(const std::vector<Account>& accounts, std::string_view user,
                                      std::string_view password, std::string_view unknown_user_hash,
                                      VerifiedLogins& verified);

// A random password of letters and digits.
std::string GeneratePassword(std::size_t length = 16);

// A mistake in the text of an accounts file, named "accounts FILE line N: ...".
class AccountsFileError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads an accounts file: one account per line as "USER BALANCE HASH" separated by blanks, HASH made by
// `trovik-gateway --hash-password`; a byte order mark at the start, blank lines and lines starting with
// "#" are skipped. A user name starting with "preset-" is refused (such names choose a preset), and so
// is a hash that no password could match. Throws AccountsFileError naming the file and line of a
// mistake, std::runtime_error when the file cannot be read.
std::vector<Account> ReadAccounts(const std::string& path);

}  // namespace trovik::sandbox
