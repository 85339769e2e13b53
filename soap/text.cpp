#include "soap/text.h"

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

// Appends text with the characters that need it replaced; the runs between them go in whole.
template <bool kAttribute>
void AppendEscaped(std::string& out, std::string_view text) {
  std::size_t done = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view escape = EscapeOf<kAttribute>(text[i]);
    if (escape.empty()) continue;
    out.append(text.substr(done, i - done)).append(escape);
    done = i + 1;
  }
  out.append(text.substr(done));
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

bool IsXmlText(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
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
