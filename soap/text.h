#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

// Small text helpers shared by every layer (the protocol core, the sandbox, the command line and the
// window): blanks, ASCII letter case, UTF-8, quoting outside text in a failure and XML escaping. Plain
// C++ on bytes; no locale is consulted.
namespace trovik::soap {

// The blanks of XML markup and of HTTP and MIME header values: space, tab, CR and LF.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text without the blanks at either end.
constexpr std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A URL without the C0 control characters and spaces at either end, which a URL parser strips before
// it reads one.
constexpr std::string_view TrimUrl(std::string_view text) {
  const auto stripped = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && stripped(text.front())) text.remove_prefix(1);
  while (!text.empty() && stripped(text.back())) text.remove_suffix(1);
  return text;
}

// Letter case of ASCII letters only: wire names and header values are compared this way, never by locale.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Names usually come in the case they are compared with, so the bytes are compared as they stand first.
constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a == b || std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                                    return AsciiLower(x) == AsciiLower(y);
                                  }));
}

constexpr bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// One character of UTF-8 text: its code point and the bytes its sequence takes. A byte that starts no
// valid sequence (a stray continuation byte, a lead byte without its continuations, an overlong form, a
// surrogate, a code point beyond U+10FFFF, 0xF8 and above) is not valid and takes one byte, so that a
// caller can stand one replacement for each such byte and go on.
struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 1;
  bool valid = false;
};

// The character whose sequence starts at byte `at` of text, which must be less than its size.
constexpr Utf8Char DecodeUtf8At(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t shortest = 0;
  if (lead >= 0xC2 && lead < 0xE0) {
    length = 2;
    code = lead & 0x1Fu;
    shortest = 0x80;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3;
    code = lead & 0x0Fu;
    shortest = 0x800;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    length = 4;
    code = lead & 0x07u;
    shortest = 0x10000;
  } else {
    return {lead, 1, false};  // a continuation byte, an overlong lead 0xC0 or 0xC1, or 0xF5 and above
  }
  if (text.size() - at < length) return {lead, 1, false};
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0u) != 0x80u) return {lead, 1, false};
    code = code << 6 | (next & 0x3Fu);
  }
  if (code < shortest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {lead, 1, false};
  return {code, length, true};
}

// The UTF-8 sequence of a code point up to U+10FFFF.
void AppendUtf8(std::string& out, char32_t code);

// How many characters a failure message quotes of a text from outside: the start of a document's line,
// a server's reason phrase.
inline constexpr std::size_t kQuotedCharacters = 40;

// The start of a text from outside as a failure message quotes it: at most max_characters characters,
// up to the first line end (an LF, or a CR before an LF or at the end of the text), never cut inside a
// UTF-8 sequence. A byte that starts no valid sequence, and a NUL, each stand as one U+FFFD and count
// as one character, so that the quote is UTF-8 text that no C string cuts short.
std::string QuotedStart(std::string_view text, std::size_t max_characters = kQuotedCharacters);

// A character XML 1.0 can carry: #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] | [#x10000-#x10FFFF].
constexpr bool IsXmlChar(char32_t code) {
  return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// True when `text` is valid UTF-8: every byte belongs to a valid sequence of DecodeUtf8At's.
bool IsUtf8(std::string_view text);

// True when `text` is valid UTF-8 and every character is one XML 1.0 can carry: such text can be
// written into a document as character data (escaped) and read back unchanged.
bool IsXmlText(std::string_view text);

// Character data: "&", "<" and ">" as entity references, CR as a character reference so that a parser
// hands CR LF back intact instead of normalising it to LF; every other byte as itself.
void AppendXmlText(std::string& out, std::string_view text);
// An attribute value between double quotes: as character data, and besides the quote, and tab, LF and
// CR as character references, which attribute-value normalisation would otherwise turn into blanks.
void AppendXmlAttribute(std::string& out, std::string_view value);

std::string XmlText(std::string_view text);
std::string XmlAttribute(std::string_view value);

}  // namespace trovik::soap
