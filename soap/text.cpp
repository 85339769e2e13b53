#include "soap/text.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace trovik::soap {

namespace {

// The reference that stands for c in character data, or in an attribute value too; empty for a
// character that stands for itself.
template <bool kAttribute>
constexpr std::string_view EscapeOf(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '\r':
      return "&#13;";
    case '"':
      return kAttribute ? "&quot;" : std::string_view();
    case '\t':
      return kAttribute ? "&#9;" : std::string_view();
    case '\n':
      return kAttribute ? "&#10;" : std::string_view();
    default:
      return {};
  }
}

// Whether a byte is replaced by EscapeOf, looked up in one table.
template <bool kAttribute>
constexpr std::array<bool, 256> EscapedBytes() {
  std::array<bool, 256> escaped{};
  for (std::size_t c = 0; c < escaped.size(); ++c)
    escaped[c] = !EscapeOf<kAttribute>(static_cast<char>(c)).empty();
  return escaped;
}

// The first byte from `from` on that may need replacing, found sixteen bytes at a time where SSE2 is
// there: every byte below 0x20 or from 0x80 on (both below 0x20 as signed bytes) is looked at, and
// '&', '<', '>' and, in an attribute, '"'.
template <bool kAttribute>
std::size_t NextToLookAt(std::string_view text, std::size_t from) {
#if defined(__SSE2__)
  const auto equal = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  for (; text.size() - from >= 16; from += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
    __m128i looked_at = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                     _mm_or_si128(equal(v, '&'), _mm_or_si128(equal(v, '<'), equal(v, '>'))));
    if (kAttribute) looked_at = _mm_or_si128(looked_at, equal(v, '"'));
    if (const int mask = _mm_movemask_epi8(looked_at); mask != 0) return from + __builtin_ctz(mask);
  }
#endif
  return from;
}

// Appends text with the characters that need it replaced; the runs between them go in whole.
template <bool kAttribute>
void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr std::array<bool, 256> kEscaped = EscapedBytes<kAttribute>();
  const auto escaped = [](char c) { return kEscaped[static_cast<unsigned char>(c)]; };
  std::size_t done = 0;
  for (std::size_t i = NextToLookAt<kAttribute>(text, 0); i < text.size();
       i = NextToLookAt<kAttribute>(text, i + 1)) {
    if (!escaped(text[i])) continue;
    out.append(text.substr(done, i - done)).append(EscapeOf<kAttribute>(text[i]));
    done = i + 1;
  }
  out.append(text.substr(done));
}

// The number of bytes at the start of text that are all printable ASCII (0x20 to 0x7F), read eight at a
// time: a word holds only such bytes when none has its top bit set and none is below 0x20, which
// subtracting 0x20 from every byte shows as a top bit (no byte borrows unless one is below 0x20).
std::size_t PrintableAsciiPrefix(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kTops = 0x8080808080808080;
  std::size_t i = 0;
  for (; text.size() - i >= sizeof(std::uint64_t); i += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (((word - 0x20 * kOnes) | word) & kTops) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) - 0x20U < 0x60U) ++i;
  return i;
}

}  // namespace

std::string QuotedStart(std::string_view text, std::size_t max_characters) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t at = 0;
  for (std::size_t taken = 0; at < text.size() && taken < max_characters; ++taken) {
    const char c = text[at];
    if (c == '\n' || (c == '\r' && (at + 1 == text.size() || text[at + 1] == '\n'))) break;
    const Utf8Char character = DecodeUtf8At(text, at);
    if (character.valid && character.code != 0) {
      out.append(text.substr(at, character.length));
    } else {
      out.append(kReplacement);
    }
    at += character.length;
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool IsUtf8(std::string_view text) {
  for (std::size_t i = PrintableAsciiPrefix(text); i < text.size();) {
    const Utf8Char c = DecodeUtf8At(text, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

bool IsXmlText(std::string_view text) {
  for (std::size_t i = PrintableAsciiPrefix(text); i < text.size();) {
    const Utf8Char c = DecodeUtf8At(text, i);
    if (!c.valid || !IsXmlChar(c.code)) return false;
    i += c.length;
  }
  return true;
}

void AppendXmlText(std::string& out, std::string_view text) { AppendEscaped<false>(out, text); }

void AppendXmlAttribute(std::string& out, std::string_view value) { AppendEscaped<true>(out, value); }

std::string XmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendXmlText(out, text);
  return out;
}

std::string XmlAttribute(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  AppendXmlAttribute(out, value);
  return out;
}

}  // namespace trovik::soap
