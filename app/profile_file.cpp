#include "app/profile_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <utility>

#include "soap/text.h"

namespace trovik::app {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

using soap::Trim;

// The section name of a header line "[name]", or nothing for any other line.
std::optional<std::string_view> SectionOf(std::string_view line) {
  const auto trimmed = Trim(line);
  if (trimmed.empty() || trimmed.front() != '[') return std::nullopt;
  const auto close = trimmed.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(trimmed.substr(1, close - 1));
}

struct SplitKey {
  std::string_view key;
  std::string_view raw_value;
};

// The key and the raw value of a "key=value" line; comments, blank lines and lines without an
// equals sign hold no key.
std::optional<SplitKey> KeyOf(std::string_view line) {
  const auto trimmed = Trim(line);
  if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#' || trimmed.front() == '[') {
    return std::nullopt;
  }
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto key = Trim(line.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return SplitKey{key, line.substr(eq + 1)};
}

// The first max_chars characters of a UTF-8 text (a byte that continues a sequence counts with it).
std::string CutToChars(std::string text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  return text;
}

bool IsQuoted(std::string_view text) { return text.size() >= 2 && text.front() == '"' && text.back() == '"'; }

// True when the text consists of the escapes EncodeProfileValue writes and holds an escaped line break.
bool IsEscapedMultiLine(std::string_view text) {
  bool line_break = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') return false;
    if (text[i] != '\\') continue;
    if (++i == text.size()) return false;
    switch (text[i]) {
      case 'r':
      case 'n':
        line_break = true;
        break;
      case '\\':
      case '"':
        break;
      default:
        return false;
    }
  }
  return line_break;
}

std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    out += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A name beside target that no file holds yet, opened for writing with the usual creation mode.
int CreateTempBeside(const std::string& target, std::string& temp_name) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937 gen(seed());
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_name = target + ".tmp-";
    for (int i = 0; i < 8; ++i) temp_name += kChars[pick(gen)];
    const int fd = ::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void SyncFolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

ProfileFile::ProfileFile(std::string file_name) : file_name_(std::move(file_name)) {}

void ProfileFile::EnsureLoaded() {
  if (loaded_) return;
  loaded_ = true;
  const int fd = ::open(file_name_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // An absent file reads as empty and may be created; any other refusal keeps us off it.
    unreadable_ = errno != ENOENT;
    return;
  }
  existed_ = true;
  std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      unreadable_ = true;
      loaded_content_.clear();
      break;
    }
    loaded_content_.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (unreadable_) return;

  std::string_view rest = loaded_content_;
  if (rest.substr(0, kBom.size()) == kBom) {
    bom_ = true;
    rest.remove_prefix(kBom.size());
  }
  const auto first_lf = rest.find('\n');
  if (first_lf != std::string_view::npos && first_lf > 0 && rest[first_lf - 1] == '\r') newline_ = "\r\n";
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines_.emplace_back(line);
  }
}

std::optional<ProfileFile::KeyLine> ProfileFile::FindKey(std::string_view section,
                                                         std::string_view key) const {
  bool in_section = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (const auto name = SectionOf(lines_[i])) {
      in_section = soap::EqualsIgnoringCase(*name, section);
      continue;
    }
    if (!in_section) continue;
    const auto split = KeyOf(lines_[i]);
    if (split && soap::EqualsIgnoringCase(split->key, key)) return KeyLine{i, split->raw_value};
  }
  return std::nullopt;
}

std::string ProfileFile::ReadString(std::string_view section, std::string_view key,
                                    std::string_view default_value) {
  EnsureLoaded();
  const auto found = FindKey(section, key);
  return CutToChars(found ? DecodeProfileValue(found->raw_value) : std::string(default_value),
                    kMaxProfileValueChars);
}

bool ProfileFile::ReadBool(std::string_view section, std::string_view key, bool default_value) {
  const auto number = ParseProfileInteger(ReadString(section, key, ""));
  return number ? *number != 0 : default_value;
}

void ProfileFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  EnsureLoaded();
  const std::string encoded = EncodeProfileValue(value);
  if (const auto found = FindKey(section, key)) {
    const std::string spelled(KeyOf(lines_[found->index])->key);
    lines_[found->index] = spelled + "=" + encoded;
    return;
  }
  std::string line = std::string(key) + "=" + encoded;
  // After the last key of the first matching section, or right after its header.
  std::optional<std::size_t> insert_after;
  bool in_section = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (const auto name = SectionOf(lines_[i])) {
      if (insert_after) break;
      in_section = soap::EqualsIgnoringCase(*name, section);
      if (in_section) insert_after = i;
      continue;
    }
    if (in_section && KeyOf(lines_[i])) insert_after = i;
  }
  if (insert_after) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*insert_after + 1), std::move(line));
    return;
  }
  lines_.push_back("[" + std::string(section) + "]");
  lines_.push_back(std::move(line));
}

void ProfileFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void ProfileFile::DeleteKey(std::string_view section, std::string_view key) {
  EnsureLoaded();
  while (const auto found = FindKey(section, key)) {
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(found->index));
  }
}

std::string ProfileFile::Serialize() const {
  std::string out = bom_ ? std::string(kBom) : std::string();
  for (const auto& line : lines_) {
    out += line;
    out += newline_;
  }
  return out;
}

void ProfileFile::FailWrite() const {
  throw EIniFileException("In " + file_name_ + " kann nicht geschrieben werden");
}

void ProfileFile::UpdateFile() {
  EnsureLoaded();
  if (unreadable_) FailWrite();
  const std::string content = Serialize();
  if (existed_ ? content == loaded_content_ : lines_.empty()) return;

  // Write through a symbolic link to the file it names, so that the link stays a link.
  std::string target = file_name_;
  if (char* resolved = ::realpath(file_name_.c_str(), nullptr)) {
    target = resolved;
    std::free(resolved);
  }
  struct stat old_stat {};
  const bool exists = ::stat(target.c_str(), &old_stat) == 0;
  if (exists && (!S_ISREG(old_stat.st_mode) || ::access(target.c_str(), W_OK) != 0)) FailWrite();

  std::string temp_name;
  const int fd = CreateTempBeside(target, temp_name);
  if (fd < 0) FailWrite();
  bool ok =
      (!exists || ::fchmod(fd, old_stat.st_mode & 07777) == 0) && WriteAll(fd, content) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp_name.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp_name.c_str());
    FailWrite();
  }
  SyncFolderOf(target);
  loaded_content_ = content;
  existed_ = true;
}

std::optional<std::int32_t> ParseProfileInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i == text.size()) return std::nullopt;

  std::uint64_t value = 0;
  const std::uint64_t limit = hex ? 0xFFFFFFFFull : negative ? 2147483648ull : 2147483647ull;
  for (; i < text.size(); ++i) {
    const int digit = hex ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
    if (value > limit) return std::nullopt;
  }
  // Two's complement on 32 bits: a hexadecimal pattern above 0x7FFFFFFF is negative.
  const auto bits = static_cast<std::uint32_t>(negative ? (~value + 1) : value);
  return static_cast<std::int32_t>(bits);
}

std::string EncodeProfileValue(std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    std::string out = "\"";
    for (const char c : value) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        default:
          out += c;
      }
    }
    return out + "\"";
  }
  if (IsQuoted(Trim(value))) return "\"" + std::string(value) + "\"";
  return std::string(value);
}

std::string DecodeProfileValue(std::string_view raw_value) {
  const auto trimmed = Trim(raw_value);
  if (!IsQuoted(trimmed)) return std::string(trimmed);
  const auto inner = trimmed.substr(1, trimmed.size() - 2);
  return IsEscapedMultiLine(inner) ? Unescape(inner) : std::string(inner);
}

}  // namespace trovik::app
