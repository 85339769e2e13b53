/*
 * Turns values into the text that a SOAP message carries, and base64 text back into bytes. Both
 * base64 writers go through one encoder that differs only in its line length, while the decoder
 * reads either form because it skips line breaks. The functions share constants but no mutable
 * state, so they can be called in any order.
 */
#include "value_codec.h"

#include <charconv>
#include <optional>
#include <system_error>

#include "errors.h"

namespace trovik::soap {

namespace {

// Gives 0 to 63, or -1 for any other character; "=" is among those, so the decoder must handle
// padding before it asks here.
int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kBase64LineLength = 76;

}  // namespace

WireTypeName WireType(ValueType type) {
  switch (type) {
    case ValueType::String:
      return {kXmlSchemaNamespace, "string"};
    case ValueType::Integer:
      return {kXmlSchemaNamespace, "int"};
    case ValueType::DateTime:
      return {kXmlSchemaNamespace, "dateTime"};
    case ValueType::ByteArray:
      return {kXmlSchemaNamespace, "base64Binary"};
    case ValueType::StringArray:
      return {kSoapEncodingNamespace, "Array"};
    case ValueType::Record:
      break;
  }
  // A record's type is its class name, which only the writer knows.
  throw ESOAPArgumentError("a record has no built-in wire type: it is typed by its class");
}

std::string IntegerText(std::int32_t value) {
  // "-2147483648" is the longest: eleven characters.
  char digits[12];
  // to_chars writes no terminating NUL, so the returned end pointer alone bounds the text.
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, end);
}

namespace {

// Base64 broken after every line_length characters; 0 for one line.
std::string Base64Of(std::span<const std::uint8_t> bytes, std::size_t line_length) {
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  const std::size_t chars = (bytes.size() + 2) / 3 * 4;
  std::string text;
  text.reserve(line_length == 0 ? chars : chars + chars / line_length * 2);
  std::size_t line = 0;
  auto put = [&](char c) {
    text += c;
    // The count is raised before it is compared, so a line_length of 0 is not met and no break is
    // written.
    if (++line == line_length) {
      text += "\r\n";
      line = 0;
    }
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    put(kBase64Alphabet[(group >> 18) & 0x3F]);
    put(kBase64Alphabet[(group >> 12) & 0x3F]);
    put(kBase64Alphabet[(group >> 6) & 0x3F]);
    put(kBase64Alphabet[group & 0x3F]);
  }
  // One byte left over gives two digits and "==", two give three digits and "=": "M" becomes
  // "TQ==", "Ma" becomes "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    put(kBase64Alphabet[(group >> 18) & 0x3F]);
    put(kBase64Alphabet[(group >> 12) & 0x3F]);
    put(rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=');
    put('=');
  }
  return text;
}

}  // namespace

std::string Base64Text(std::span<const std::uint8_t> bytes) { return Base64Of(bytes, kBase64LineLength); }

std::string Base64Line(std::span<const std::uint8_t> bytes) { return Base64Of(bytes, 0); }

std::string StringArrayType(std::string_view xml_schema_prefix, std::size_t count) {
  std::string text(xml_schema_prefix);
  text += ":string[";
  text += std::to_string(count);
  text += ']';
  return text;
}

// Digits gather in group, six bits each, and every fourth one releases three bytes. Empty or
// all-blank text gives an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> Base64Bytes(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t group = 0;
  int count = 0;
  int pad = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    const int digit = Base64Digit(c);
    // Once a "=" was seen, only blanks and further "=" may follow.
    if (digit < 0 || pad > 0) return std::nullopt;
    group = group << 6 | static_cast<std::uint32_t>(digit);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  // A single leftover digit holds six bits, too few for a byte. "TQ" and "TQ==" pass, "TQ=" and
  // "TWFu=" do not.
  if (count == 1 || (count == 0 && pad > 0) || (count > 0 && pad != 4 - count && pad != 0))
    return std::nullopt;
  // Two digits hold 12 bits, of which the low four are dropped: "TQ" is 19 * 64 + 16 = 1232, and
  // 1232 >> 4 = 77, "M". Three digits hold 18 and drop two.
  if (count == 2) {
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

}  // namespace trovik::soap
