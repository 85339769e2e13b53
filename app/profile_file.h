#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <stdexcept>

namespace trovik::app {

// A profile file that refuses a write; the message is "In <file> kann nicht geschrieben werden".
class EIniFileException : public std::runtime_error {
 public:
  explicit EIniFileException(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// A read returns at most this many characters of a value; a cut never splits a UTF-8 sequence.
inline constexpr std::size_t kMaxProfileValueChars = 2047;
// A file larger than this is not read (no settings file comes near it).
inline constexpr std::size_t kMaxProfileFileBytes = 1024 * 1024;

// One profile (INI) file: "[section]" header lines, "key=value" lines, comments (";" or "#") and
// blank lines. CR, LF and CR LF each end a line, and every line keeps its own end. The text is UTF-8;
// a file that is not valid UTF-8 is read as Windows-1252 and written back in it while every
// character fits, so that the lines nothing changed keep their bytes; when a written character does
// not fit, the whole file is written as UTF-8. Section and key names match without regard to ASCII letter
// case; a read trims the blanks around a value and strips one pair of quotes around it. Writes change only
// the line of the key they name, in memory, and UpdateFile puts them on disk; every other line stays as it
// was. Opening touches nothing on disk; the file is read at the first read or write.
class ProfileFile {
 public:
  explicit ProfileFile(std::string file_name);

  const std::string& FileName() const { return file_name_; }
  // Why the file is neither read nor written, when it is not: it is no regular file, or it is larger
  // than kMaxProfileFileBytes. Reads then give their defaults and UpdateFile leaves it alone.
  const std::optional<std::string>& Refusal();

  // The key's value, or default_value when the file, the section or the key is absent.
  // A key present with an empty value gives the empty text.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view default_value);
  // The value read by the flag grammar of ParseProfileInteger: false for 0, true for any other number,
  // default_value for anything that is not such a number.
  bool ReadBool(std::string_view section, std::string_view key, bool default_value);

  // Replaces the key's value, creating the section or the key as needed; a new key goes after the
  // last key of the section, a new section at the end of the file.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  // Writes "1" for true and "0" for false.
  void WriteBool(std::string_view section, std::string_view key, bool value);
  // Removes every line of the key in the section; nothing happens when it is absent.
  void DeleteKey(std::string_view section, std::string_view key);

  // Where the section-scoped reads and writes below look: only in the first header of the section
  // (a later header of the same name is left as it is), where the calls above look in every one.
  std::string ReadFirstString(std::string_view section, std::string_view key, std::string_view default_value);
  bool ReadFirstBool(std::string_view section, std::string_view key, bool default_value);
  void WriteFirstString(std::string_view section, std::string_view key, std::string_view value);
  void WriteFirstBool(std::string_view section, std::string_view key, bool value);
  // The names of the section headers, trimmed, in the file's order; a name that heads several parts
  // of the file comes as often.
  std::vector<std::string> SectionNames();
  // Removes every header of the section and every line under it up to the next header.
  void EraseSection(std::string_view section);
  // Gives the first header of the section the new name; its lines, and what follows the header on its
  // line, stay. Nothing happens when there is no such section.
  void RenameSection(std::string_view section, std::string_view new_name);

  // Puts the changes on disk when the content differs from what was read: the new content goes to a
  // file beside it, is flushed and synced, and is renamed over the file, which keeps its permission
  // bits (a symbolic link is followed, not replaced). A failure leaves the file as it was and throws
  // EIniFileException. A file that exists but cannot be read is never overwritten; a file of
  // Refusal() is left as it is, without a failure.
  void UpdateFile();

 private:
  struct KeyLine {
    std::size_t index;
    std::string_view raw_value;
  };
  // A line's text (UTF-8) and the bytes that ended it in the file (empty for a last line without).
  struct Line {
    std::string text;
    std::string end;
  };

  void EnsureLoaded();
  std::optional<KeyLine> FindKey(std::string_view section, std::string_view key,
                                 bool first_only = false) const;
  std::string Read(std::string_view section, std::string_view key, std::string_view default_value,
                   bool first_only);
  void Write(std::string_view section, std::string_view key, std::string_view value, bool first_only);
  [[noreturn]] void FailWrite() const;
  std::string Serialize() const;

  std::string file_name_;
  bool loaded_ = false;
  bool unreadable_ = false;
  bool existed_ = false;
  std::optional<std::string> refusal_;
  std::string loaded_content_;
  std::vector<Line> lines_;
  std::string newline_ = "\n";
  bool bom_ = false;
  bool windows_1252_ = false;
};

// The integer grammar of a flag value: blanks at the start skipped, an optional "+" or "-", then
// decimal digits, or hexadecimal digits of either case after "$", "x", "X", "0x" or "0X", and
// nothing after the digits. Decimal numbers must lie in the signed 32-bit range; hexadecimal digits
// give a 32-bit pattern (at most 8 significant digits). Anything else gives nothing.
std::optional<std::int32_t> ParseProfileInteger(std::string_view text);

// How a value is kept on its line. A value of one line is stored as it is, except that a value
// whose trimmed text begins and ends with a double quote gets one more pair around it (a read strips
// one pair). A value with line breaks is stored in double quotes with "\\", "\"", CR and LF written
// as \\, \", \r and \n, so that it comes back whole from a line of its own.
std::string EncodeProfileValue(std::string_view value);
// The value of a line as a read gives it: trimmed, one pair of quotes stripped, and the escapes of
// EncodeProfileValue undone when the quoted text is made of them and holds an escaped line break.
std::string DecodeProfileValue(std::string_view raw_value);

}  // namespace trovik::app
