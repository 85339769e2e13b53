/*
 * Hashes and checks account passwords, remembers logins that verified, and reads the accounts from
 * a text file. New hashes and password checks both go through Derive, which also adds to the
 * process-wide iteration count; stored hashes are read through Parse, with a stricter iteration
 * minimum for files than for logins. An account is identified by its position in the vector:
 * CheckLogin returns that index and VerifiedLogins stores it, so remembered logins hold only for
 * the same list and must be cleared when it changes. The caller prepares the hash for unknown
 * users with UnknownUserHash before the first login.
 */
#include "accounts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace trovik::sandbox {

namespace {

// Parse compares this with the first field exactly, so changing it makes every stored hash
// malformed.
constexpr std::string_view kScheme = "pbkdf2-sha256";
// The length for new salts only; Parse takes a salt of any length but zero.
constexpr std::size_t kSaltBytes = 16;
// SHA-256 gives 32 bytes, so PBKDF2 computes a single block and the iteration count is the whole
// work.
constexpr std::size_t kHashBytes = 32;
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Atomic, so that derivations on several threads add up without a lock.
std::atomic<std::uint64_t> iterations_run{0};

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

// Takes two digits at a time, in either case. The check of end catches a half-valid pair: in "4g"
// the parse stops after "4", one character short. Empty text succeeds with no bytes, so callers
// check the length themselves; on failure out may hold the bytes read so far.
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
  iterations_run += static_cast<std::uint64_t>(iterations);
  return out;
}

// Keeps empty parts, so "a$$b" gives three, and text without a separator gives one. The views
// point into text and last no longer than it does.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t pos; (pos = text.find(separator, start)) != std::string_view::npos; start = pos + 1) {
    parts.push_back(text.substr(start, pos - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

struct ParsedHash {
  int iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> hash;
};

// Reads a hash made by HashPassword, allowing from `min_iterations` to kMaxIterations; the reason it is
// refused otherwise, a text that shows none of the hash.
std::optional<std::string> Parse(std::string_view text, int min_iterations, ParsedHash& out) {
  const auto parts = Split(text, '$');
  if (parts.size() != 4 || parts[0] != kScheme)
    return "password hash is not of the form made by --hash-password";
  // A number too large for int comes back as an error, a minus sign is parsed but then falls below
  // min_iterations, and trailing characters as in "1000x" leave end short of the field's end.
  auto [end, error] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), out.iterations);
  if (parts[1].empty() || error != std::errc() || end != parts[1].data() + parts[1].size() ||
      out.iterations < min_iterations || out.iterations > kMaxIterations) {
    return "password hash iteration count is not a number from " + std::to_string(min_iterations) + " to " +
           std::to_string(kMaxIterations);
  }
  if (parts[2].empty() || !FromHex(parts[2], out.salt)) return "password hash salt is not hexadecimal";
  if (!FromHex(parts[3], out.hash) || out.hash.size() != kHashBytes) {
    return "password hash is not " + std::to_string(2 * kHashBytes) + " hexadecimal digits";
  }
  return std::nullopt;
}

// CRYPTO_memcmp reads the same number of bytes from both, so the sizes must be found equal first.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string HashPassword(std::string_view password, int iterations) {
  const auto salt = RandomBytes(kSaltBytes);
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + Hex(salt) + "$" +
         Hex(Derive(password, salt, iterations));
}

// The minimum here is 1, not kFileMinIterations, so that hashes made with few iterations can still
// be checked. A malformed hash returns before anything is derived.
bool VerifyPassword(std::string_view password, std::string_view password_hash) {
  ParsedHash parsed;
  if (Parse(password_hash, 1, parsed)) return false;
  const auto actual = Derive(password, parsed.salt, parsed.iterations);
  return CRYPTO_memcmp(actual.data(), parsed.hash.data(), kHashBytes) == 0;
}

std::optional<int> HashIterations(std::string_view password_hash) {
  ParsedHash parsed;
  if (Parse(password_hash, 1, parsed)) return std::nullopt;
  return parsed.iterations;
}

std::uint64_t PasswordHashIterationsRun() { return iterations_run.load(); }

// Takes the highest count: accounts at 1000 and 600000 iterations give 600000. A malformed hash
// counts as 1, and so does an empty list.
std::string UnknownUserHash(const std::vector<Account>& accounts) {
  int iterations = 1;
  for (const auto& account : accounts)
    iterations = std::max(iterations, HashIterations(account.password_hash).value_or(1));
  // A random hash value: no password is known to derive it.
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + Hex(RandomBytes(kSaltBytes)) + "$" +
         Hex(RandomBytes(kHashBytes));
}

std::optional<std::size_t> CheckLogin(const std::vector<Account>& accounts, std::string_view user,
                                      std::string_view password, std::string_view unknown_user_hash) {
  std::optional<std::size_t> found;
  // Goes on after a match, so the position of the name does not change the work. If a name
  // occurred twice the last would win; ReadAccounts refuses such a list.
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (SameText(accounts[i].user, user)) found = i;
  }
  // unknown_user_hash must be well-formed, or the check returns without deriving and an unknown
  // name is answered sooner than a known one. With no name found the result is nullopt even if
  // this matches, because found is empty.
  const bool matches = VerifyPassword(password, found ? accounts[*found].password_hash : unknown_user_hash);
  return matches ? found : std::nullopt;
}

// At least one entry, because Remember writes to entries_[next_] and takes next_ modulo the size.
VerifiedLogins::VerifiedLogins(std::size_t capacity) : entries_(std::max<std::size_t>(capacity, 1)) {
  const auto key = RandomBytes(key_.size());
  std::copy(key.begin(), key.end(), key_.begin());
}

VerifiedLogins::Digest VerifiedLogins::DigestOf(std::string_view user, std::string_view password) const {
  // The user name cannot hold a zero byte (XML text has none), so the zero keeps user and password apart.
  std::string message(user);
  // Without the zero, user "ab" with password "c" and user "a" with password "bc" would give the
  // same digest.
  message += '\0';
  message += password;
  Digest digest{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
           &length) == nullptr ||
      length != digest.size()) {
    OPENSSL_cleanse(message.data(), message.size());
    throw std::runtime_error("login digest failed");
  }
  OPENSSL_cleanse(message.data(), message.size());
  return digest;
}

// The first byte ends up highest: a digest starting 01 02 and then six zero bytes gives
// 0x0102000000000000.
std::uint64_t VerifiedLogins::SlotKey(const Digest& digest) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < sizeof key; ++i) key = key << 8 | digest[i];
  return key;
}

std::optional<std::size_t> VerifiedLogins::Find(std::string_view user, std::string_view password) const {
  const Digest digest = DigestOf(user, password);
  // The digest is made before locking; it needs only key_, which does not change after
  // construction.
  std::lock_guard lock(mutex_);
  // The digest is keyed by a secret, so where it falls in the index tells nothing; the entry found is
  // compared whole in constant time.
  const auto slot = slots_.find(SlotKey(digest));
  if (slot == slots_.end()) return std::nullopt;
  const Entry& entry = entries_[slot->second];
  if (!entry.used || CRYPTO_memcmp(entry.digest.data(), digest.data(), digest.size()) != 0)
    return std::nullopt;
  return entry.index;
}

void VerifiedLogins::Remember(std::string_view user, std::string_view password, std::size_t index) {
  const Digest digest = DigestOf(user, password);
  std::lock_guard lock(mutex_);
  const std::uint64_t key = SlotKey(digest);
  // A login already held keeps its place and age, so entries leave in the order they were added,
  // not by last use. This also covers two threads that verified the same login at once.
  if (const auto slot = slots_.find(key); slot != slots_.end()) {
    const Entry& entry = entries_[slot->second];
    if (entry.used && CRYPTO_memcmp(entry.digest.data(), digest.data(), digest.size()) == 0) return;
  }
  Entry& oldest = entries_[next_];
  // The old index key is computed from the old digest, so it has to be erased before the entry is
  // overwritten.
  if (oldest.used) slots_.erase(SlotKey(oldest.digest));
  oldest = Entry{digest, index, true};
  slots_[key] = next_;
  // With 1024 entries, place 1023 is followed by 0, which by then holds the oldest.
  next_ = (next_ + 1) % entries_.size();
}

// The entries and the index are emptied under one lock, so no lookup sees one without the other.
// The key stays as it was.
void VerifiedLogins::Clear() {
  std::lock_guard lock(mutex_);
  std::fill(entries_.begin(), entries_.end(), Entry{});
  slots_.clear();
  next_ = 0;
}

std::optional<std::size_t> CheckLogin(const std::vector<Account>& accounts, std::string_view user,
                                      std::string_view password, std::string_view unknown_user_hash,
                                      VerifiedLogins& verified) {
  // A hit returns without looking at accounts or running the hash. The lock is held only inside
  // Find and Remember, so a slow hash does not hold up other threads' lookups.
  if (auto remembered = verified.Find(user, password)) return remembered;
  auto found = CheckLogin(accounts, user, password, unknown_user_hash);
  if (found) verified.Remember(user, password, *found);
  return found;
}

std::string GeneratePassword(std::size_t length) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string out;
  // Rejected bytes leave the text short, so another batch is drawn until it is full; a length of 0
  // draws none. The alphabet has 57 characters, without I, O, l, 0 and 1: 256 % 57 is 28, so bytes
  // below 228 are used and each character has exactly four byte values.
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
    // Left in place, the mark would become part of the first user name, or hide a leading "#".
    if (number == 1 && line.starts_with(kUtf8ByteOrderMark)) line.erase(0, kUtf8ByteOrderMark.size());
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string user;
    std::string balance;
    std::string hash;
    std::string extra;
    // Tests the first field, so an indented "#" also starts a comment. One after the hash does
    // not: it counts as a fourth field and is refused below.
    if (!(fields >> user) || user.starts_with('#')) continue;
    const auto where = "accounts " + path + " line " + std::to_string(number) + ": ";
    if (!(fields >> balance >> hash) || (fields >> extra)) {
      throw AccountsFileError(where + "expected USER BALANCE HASH");
    }
    if (user.starts_with(kPresetAccountPrefix)) {
      throw AccountsFileError(where + "user name " + user + " is kept for the presets (" +
                              std::string(kPresetAccountPrefix) + "<name>)");
    }
    Account account{user, 0, hash};
    auto [end, error] = std::from_chars(balance.data(), balance.data() + balance.size(), account.balance);
    // The whole field must be digits of a number that fits 64 bits: "12.5" stops at the point and
    // is refused.
    if (error != std::errc() || end != balance.data() + balance.size() || account.balance < 0) {
      throw AccountsFileError(where + "balance '" + balance + "' is not a whole number of zero or more");
    }
    ParsedHash parsed;
    // Only the verdict is used; the account keeps the text, which is parsed again at each password
    // check. Checking here reports a bad hash with its line instead of leaving an account whose
    // logins always fail.
    if (auto problem = Parse(hash, kFileMinIterations, parsed)) throw AccountsFileError(where + *problem);
    // Names are compared exactly, so "Ann" and "ann" are two accounts.
    for (const auto& other : accounts) {
      if (other.user == user) throw AccountsFileError(where + "account " + user + " is listed twice");
    }
    accounts.push_back(std::move(account));
  }
  return accounts;
}

}  // namespace trovik::sandbox
