/*
 * Holds an INI file as a list of text lines in memory, edits those lines and writes the whole text
 * back in one replacement. Reads and edits first go through EnsureLoaded, which cuts the bytes
 * into lines_ and notes the byte order mark, the encoding and the line end in use. FindKey scans
 * that list at each lookup, so there is no index to keep in step with edits. Changes stay in
 * memory until UpdateFile, which rebuilds the bytes with Serialize and compares them with
 * loaded_content_ to see whether a write is due. After a failed load lines_ is empty, and
 * unreadable_ or refusal_ tells UpdateFile to throw or to return quietly.
 */
#include "app/profile_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>

#include "soap/text.h"

namespace trovik::app {
namespace {

// Stripped before the lines are cut, so that a first line "[name]" begins with its bracket;
// Serialize puts it back.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

using soap::Trim;

// The section name of a header line "[name]", or nothing for any other line.
std::optional<std::string_view> SectionOf(std::string_view line) {
  const auto trimmed = Trim(line);
  // Text after the closing bracket is ignored, so "[net] ; note" is a header. A "[" without "]" is
  // none, and KeyOf refuses it too, so it stays as an inert line of the section around it.
  if (trimmed.empty() || trimmed.front() != '[') return std::nullopt;
  const auto close = trimmed.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(trimmed.substr(1, close - 1));
}

// raw_value points into the line given to KeyOf, so it is valid until that line's text changes; it
// still carries its surrounding blanks.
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
  // The first equals sign splits the line, so a value may hold others: "url = a=b" gives the key
  // "url" and the raw value " a=b".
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
    // Continuation bytes are not counted, so the cut falls on the first byte of a character. With
    // a limit of 2, "aéb" is cut at byte 3, after both bytes of "é".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  return text;
}

// A flag's value by the integer grammar: false for 0, true for any other number, else the default.
bool FlagOr(std::string_view text, bool default_value) {
  // Empty text parses to nothing, which is why the flag reads can pass "" as the text default and
  // still end up with default_value for an absent key.
  const auto number = ParseProfileInteger(text);
  return number ? *number != 0 : default_value;
}

// The length test keeps a lone quote from counting as both the opening and the closing one.
bool IsQuoted(std::string_view text) { return text.size() >= 2 && text.front() == '"' && text.back() == '"'; }

// True when the text consists of the escapes EncodeProfileValue writes and holds an escaped line break.
bool IsEscapedMultiLine(std::string_view text) {
  bool line_break = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') return false;
    if (text[i] != '\\') continue;
    // A backslash at the very end escapes nothing. Refusing it here is what lets Unescape step
    // past a backslash without a bounds test.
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

// Requires text that IsEscapedMultiLine has accepted, since the index moves past a backslash
// unchecked. An escaped backslash or quote stands for itself.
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

// The characters of Windows-1252's bytes 0x80 to 0x9F; the five bytes the code page leaves unassigned
// stand for the C1 control of the same number, so that every byte has a character and back.
constexpr std::array<char32_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string Windows1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char byte : bytes) {
    // Where char is signed, byte 0x80 would be negative and miss the range test below, hence the
    // unsigned value.
    const auto b = static_cast<unsigned char>(byte);
    soap::AppendUtf8(out, b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : char32_t{b});
  }
  return out;
}

// The Windows-1252 bytes of a UTF-8 text, or nothing when a character has no byte there.
std::optional<std::string> Utf8ToWindows1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const soap::Utf8Char character = soap::DecodeUtf8At(text, 0);
    if (!character.valid) return std::nullopt;
    text.remove_prefix(character.length);
    const char32_t c = character.code;
    // These characters have the same number as their byte. The range 0x80 to 0x9F has to go
    // through the table: U+0081 is there at index 1, while U+0080 is not and makes the conversion
    // fail.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    const auto* found = std::find(kWindows1252High.begin(), kWindows1252High.end(), c);
    if (found == kWindows1252High.end()) return std::nullopt;
    // The table position is the offset from 0x80: U+0192 sits at index 3 and becomes byte 0x83.
    out += static_cast<char>(0x80 + (found - kWindows1252High.begin()));
  }
  return out;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than offered, so the loop offers the remainder again, and a call
    // interrupted by a signal is repeated.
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
    // The name stays in the target's folder because rename cannot move a file to another file
    // system.
    temp_name = target + ".tmp-";
    for (int i = 0; i < 8; ++i) temp_name += kChars[pick(gen)];
    const int fd = ::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // O_EXCL reports a taken name as EEXIST, and that alone is worth another try; other errors go
    // straight to the caller.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Makes the rename durable: syncing the file covers its content, not the folder entry that names
// it. Errors are ignored, as the new file is already in place by then.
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
  // Set before the attempt, so the file is read once per object whatever the outcome, and later
  // changes on disk by others are not noticed.
  loaded_ = true;
  // Non-blocking, so that a FIFO in the file's place cannot hold the open; only a regular file is read.
  const int fd = ::open(file_name_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // An absent file reads as empty and may be created; any other refusal keeps us off it.
    unreadable_ = errno != ENOENT;
    return;
  }
  existed_ = true;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // A folder in the file's place is refused at the save, as a file that cannot be read is.
    unreadable_ = true;
  } else if (!S_ISREG(st.st_mode)) {
    refusal_ = "Settings file " + file_name_ + " is not a regular file; it is neither read nor saved";
  }
  std::array<char, 8192> buffer;
  while (!unreadable_ && !refusal_) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      unreadable_ = true;
      break;
    }
    loaded_content_.append(buffer.data(), static_cast<std::size_t>(n));
    // Checked after each block, so memory holds at most one buffer beyond the limit. A file of
    // exactly 1048576 bytes still passes.
    if (loaded_content_.size() > kMaxProfileFileBytes) {
      refusal_ = "Settings file " + file_name_ + " is larger than " +
                 std::to_string(kMaxProfileFileBytes >> 20) + " MiB; it is neither read nor saved";
    }
  }
  ::close(fd);
  if (unreadable_ || refusal_) {
    // A partly read file must not show through: with no lines, reads give their defaults.
    loaded_content_.clear();
    return;
  }

  std::string_view rest = loaded_content_;
  if (rest.substr(0, kBom.size()) == kBom) {
    bom_ = true;
    rest.remove_prefix(kBom.size());
  }
  // Decided for the whole content: a single invalid sequence makes all lines decode as
  // Windows-1252.
  windows_1252_ = !soap::IsUtf8(rest);
  bool first_end = true;
  while (!rest.empty()) {
    const auto stop = rest.find_first_of("\r\n");
    Line line;
    // Cutting before decoding works because CR and LF are the same single bytes in both encodings.
    const std::string_view bytes = rest.substr(0, stop);
    line.text = windows_1252_ ? Windows1252ToUtf8(bytes) : std::string(bytes);
    if (stop == std::string_view::npos) {
      rest = {};
    } else {
      const std::size_t end_length =
          rest[stop] == '\r' && stop + 1 < rest.size() && rest[stop + 1] == '\n' ? 2 : 1;
      line.end = std::string(rest.substr(stop, end_length));
      rest.remove_prefix(stop + end_length);
      // The first line end found becomes the style of lines added later; a file without one keeps
      // the default "\n".
      if (first_end) newline_ = line.end;
      first_end = false;
    }
    lines_.push_back(std::move(line));
  }
}

const std::optional<std::string>& ProfileFile::Refusal() {
  EnsureLoaded();
  return refusal_;
}

// The returned raw_value points into lines_, so it must be used before that line is edited or
// lines are added or removed. Keys above the first header belong to no section and are not found.
std::optional<ProfileFile::KeyLine> ProfileFile::FindKey(std::string_view section, std::string_view key,
                                                         bool first_only) const {
  bool in_section = false;
  bool seen = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (const auto name = SectionOf(lines_[i].text)) {
      // With first_only the next header ends the search, even if it repeats the section's name.
      if (in_section && first_only) return std::nullopt;
      in_section = !(first_only && seen) && soap::EqualsIgnoringCase(*name, section);
      seen = seen || in_section;
      continue;
    }
    if (!in_section) continue;
    const auto split = KeyOf(lines_[i].text);
    if (split && soap::EqualsIgnoringCase(split->key, key)) return KeyLine{i, split->raw_value};
  }
  return std::nullopt;
}

std::string ProfileFile::Read(std::string_view section, std::string_view key, std::string_view default_value,
                              bool first_only) {
  EnsureLoaded();
  const auto found = FindKey(section, key, first_only);
  // Decoding comes before the cut, so the limit counts characters of the value and not its quotes
  // and escapes. The default passes through the same cut.
  return CutToChars(found ? DecodeProfileValue(found->raw_value) : std::string(default_value),
                    kMaxProfileValueChars);
}

std::string ProfileFile::ReadString(std::string_view section, std::string_view key,
                                    std::string_view default_value) {
  return Read(section, key, default_value, false);
}

bool ProfileFile::ReadBool(std::string_view section, std::string_view key, bool default_value) {
  return FlagOr(ReadString(section, key, ""), default_value);
}

void ProfileFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  Write(section, key, value, false);
}

void ProfileFile::Write(std::string_view section, std::string_view key, std::string_view value,
                        bool first_only) {
  EnsureLoaded();
  const std::string encoded = EncodeProfileValue(value);
  if (const auto found = FindKey(section, key, first_only)) {
    auto& line = lines_[found->index].text;
    // The key keeps its spelling in the file, but blanks around it go: "  Port = 1" written
    // through "port" with 2 becomes "Port=2". FindKey has just matched this line, so KeyOf cannot
    // come back empty.
    line = std::string(KeyOf(line)->key) + "=" + encoded;
    return;
  }
  Line line{std::string(key) + "=" + encoded, newline_};
  // After the last key of the first matching section, or right after its header.
  std::optional<std::size_t> insert_after;
  bool in_section = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (const auto name = SectionOf(lines_[i].text)) {
      // The next header closes the first matching section, so a later one of the same name gets
      // nothing.
      if (insert_after) break;
      in_section = soap::EqualsIgnoringCase(*name, section);
      if (in_section) insert_after = i;
      continue;
    }
    // Comments and blank lines do not move the point: in "[a]", "x=1", a blank line and "[b]", the
    // new key lands at index 2, above the blank line.
    if (in_section && KeyOf(lines_[i].text)) insert_after = i;
  }
  if (insert_after) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*insert_after + 1), std::move(line));
    return;
  }
  lines_.push_back(Line{"[" + std::string(section) + "]", newline_});
  lines_.push_back(std::move(line));
}

void ProfileFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void ProfileFile::DeleteKey(std::string_view section, std::string_view key) {
  EnsureLoaded();
  // One pass: every line of the key in every header of the section goes.
  bool in_section = false;
  // The flag is captured by reference, so copies the algorithm may make of the predicate share it.
  std::erase_if(lines_, [&](const Line& line) {
    if (const auto name = SectionOf(line.text)) {
      in_section = soap::EqualsIgnoringCase(*name, section);
      return false;
    }
    if (!in_section) return false;
    const auto split = KeyOf(line.text);
    return split && soap::EqualsIgnoringCase(split->key, key);
  });
}

std::string ProfileFile::ReadFirstString(std::string_view section, std::string_view key,
                                         std::string_view default_value) {
  return Read(section, key, default_value, true);
}

bool ProfileFile::ReadFirstBool(std::string_view section, std::string_view key, bool default_value) {
  return FlagOr(ReadFirstString(section, key, ""), default_value);
}

void ProfileFile::WriteFirstString(std::string_view section, std::string_view key, std::string_view value) {
  Write(section, key, value, true);
}

void ProfileFile::WriteFirstBool(std::string_view section, std::string_view key, bool value) {
  Write(section, key, value ? "1" : "0", true);
}

std::vector<std::string> ProfileFile::SectionNames() {
  EnsureLoaded();
  std::vector<std::string> names;
  for (const Line& line : lines_) {
    if (const auto name = SectionOf(line.text)) names.emplace_back(*name);
  }
  return names;
}

void ProfileFile::EraseSection(std::string_view section) {
  EnsureLoaded();
  bool in_section = false;
  std::erase_if(lines_, [&](const Line& line) {
    // The flag is set before it is returned, so the header goes with its lines, comments included.
    if (const auto name = SectionOf(line.text)) in_section = soap::EqualsIgnoringCase(*name, section);
    return in_section;
  });
}

void ProfileFile::RenameSection(std::string_view section, std::string_view new_name) {
  EnsureLoaded();
  for (Line& line : lines_) {
    const auto name = SectionOf(line.text);
    if (!name || !soap::EqualsIgnoringCase(*name, section)) continue;
    // SectionOf has already established that both brackets exist. "[old] ; note" becomes "[new] ;
    // note".
    const std::size_t open = line.text.find('[');
    const std::size_t close = line.text.find(']', open);
    line.text = line.text.substr(0, open + 1) + std::string(new_name) + line.text.substr(close);
    return;
  }
}

// For unchanged lines this gives back the bytes that were read, mixed line ends included;
// UpdateFile relies on that to detect changes.
std::string ProfileFile::Serialize() const {
  std::string text;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    text += lines_[i].text;
    // A last line without an end keeps it so; one that others now follow gets one.
    text += lines_[i].end.empty() && i + 1 < lines_.size() ? newline_ : lines_[i].end;
  }
  if (windows_1252_) {
    // The conversion is all or nothing, so one file does not end up in two encodings.
    if (auto bytes = Utf8ToWindows1252(text)) text = std::move(*bytes);
  }
  return bom_ ? std::string(kBom) + text : text;
}

void ProfileFile::FailWrite() const {
  throw EIniFileException("In " + file_name_ + " kann nicht geschrieben werden");
}

void ProfileFile::UpdateFile() {
  EnsureLoaded();
  if (refusal_) return;
  // Comes before the comparison below, so it throws even when no value was changed.
  if (unreadable_) FailWrite();
  const std::string content = Serialize();
  // An absent file is created once there is a line to put in it, while an existing file whose
  // lines were all removed is still rewritten.
  if (existed_ ? content == loaded_content_ : lines_.empty()) return;

  // Write through a symbolic link to the file it names, so that the link stays a link.
  std::string target = file_name_;
  if (char* resolved = ::realpath(file_name_.c_str(), nullptr)) {
    target = resolved;
    std::free(resolved);
  }
  struct stat old_stat {};
  const bool exists = ::stat(target.c_str(), &old_stat) == 0;
  // rename needs write permission on the folder, not on the file, so without the access test a
  // read-only settings file would be replaced.
  if (exists && (!S_ISREG(old_stat.st_mode) || ::access(target.c_str(), W_OK) != 0)) FailWrite();

  std::string temp_name;
  const int fd = CreateTempBeside(target, temp_name);
  if (fd < 0) FailWrite();
  // The sync has to precede the rename, or a crash could leave the name on a file whose content
  // had not reached the disk.
  bool ok =
      (!exists || ::fchmod(fd, old_stat.st_mode & 07777) == 0) && WriteAll(fd, content) && ::fsync(fd) == 0;
  // close stands on the left so that it runs even after a failed step.
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp_name.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp_name.c_str());
    FailWrite();
  }
  SyncFolderOf(target);
  // The written bytes become the new baseline, so another call without changes returns early.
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
  // Negative decimals reach one further, which admits -2147483648.
  const std::uint64_t limit = hex ? 0xFFFFFFFFull : negative ? 2147483648ull : 2147483647ull;
  for (; i < text.size(); ++i) {
    const int digit = hex ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
    // Testing at each digit keeps value within 32 bits, so the next multiplication cannot overflow
    // 64 bits however long the text is.
    if (value > limit) return std::nullopt;
  }
  // Two's complement on 32 bits: a hexadecimal pattern above 0x7FFFFFFF is negative.
  const auto bits = static_cast<std::uint32_t>(negative ? (~value + 1) : value);
  // For "-$10" the negated value cut to 32 bits is 0xFFFFFFF0, which gives -16.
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
  // The value is wrapped with its blanks, so they survive the trim of a read.
  if (IsQuoted(Trim(value))) return "\"" + std::string(value) + "\"";
  return std::string(value);
}

std::string DecodeProfileValue(std::string_view raw_value) {
  const auto trimmed = Trim(raw_value);
  if (!IsQuoted(trimmed)) return std::string(trimmed);
  const auto inner = trimmed.substr(1, trimmed.size() - 2);
  // Quoted text that does not fit the escapes is kept as it stands: "C:\temp" holds "\t", which
  // EncodeProfileValue does not write, so its backslash stays.
  return IsEscapedMultiLine(inner) ? Unescape(inner) : std::string(inner);
}

}  // namespace trovik::app
