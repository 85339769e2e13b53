#include "app/sms_segments.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <QString>
#include "soap/text.h"

namespace trovik::app {
namespace {

// The GSM 03.38 default alphabet, as Unicode code points.
constexpr char32_t kGsmBasic[] = {
    U'@', U'£', U'$', U'¥', U'è',  U'é', U'ù', U'ì', U'ò', U'Ç', U'\n', U'Ø', U'ø', U'\r', U'Å', U'å', U'Δ',
    U'_', U'Φ', U'Γ', U'Λ', U'Ω',  U'Π', U'Ψ', U'Σ', U'Θ', U'Ξ', U'Æ',  U'æ', U'ß', U'É',  U' ', U'!', U'"',
    U'#', U'¤', U'%', U'&', U'\'', U'(', U')', U'*', U'+', U',', U'-',  U'.', U'/', U':',  U';', U'<', U'=',
    U'>', U'?', U'¡', U'Ä', U'Ö',  U'Ñ', U'Ü', U'§', U'¿', U'ä', U'ö',  U'ñ', U'ü', U'à'};
// The extension table: each costs an escape septet and its own.
constexpr char32_t kGsmExtension[] = {U'\f', U'^', U'{', U'}', U'\\', U'[', U'~', U']', U'|', U'€'};

bool Contains(const auto& table, char32_t c) {
  return std::find(std::begin(table), std::end(table), c) != std::end(table);
}

// Septets of the character in the default alphabet, or 0 when it has none.
int GsmSeptets(char32_t c) {
  if ((c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) return 1;
  if (Contains(kGsmBasic, c)) return 1;
  if (Contains(kGsmExtension, c)) return 2;
  return 0;
}

// Decodes UTF-8; a byte that does not start a valid sequence stands for one character of its own.
std::vector<char32_t> CodePoints(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const soap::Utf8Char c = soap::DecodeUtf8At(text, i);
    out.push_back(c.valid ? c.code : U'\uFFFD');
    i += c.length;
  }
  return out;
}

// Segments for characters of the given sizes: one up to single, else segments of multi, no character
// split.
int Segments(const std::vector<int>& sizes, int total, int single, int multi) {
  if (total <= single) return 1;
  int segments = 1;
  int used = 0;
  for (int size : sizes) {
    if (used + size > multi) {
      ++segments;
      used = 0;
    }
    used += size;
  }
  return segments;
}

// "“ž” U+017E"; a control character or a blank shows by its code point alone.
std::string Described(char32_t c) {
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  if (c < 0x21 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || (c >= 0x2000 && c <= 0x200F) ||
      (c >= 0x2028 && c <= 0x202F) || c == 0x205F || c == 0x3000 || c == 0xFEFF) {
    return code;
  }
  return "“" + QString::fromUcs4(&c, 1).toStdString() + "” " + code;
}

bool IsBlank(std::string_view entry) { return soap::Trim(entry).empty(); }

int CountRecipients(std::string_view recipients) {
  int count = 0;
  std::size_t start = 0;
  while (start <= recipients.size()) {
    const std::size_t end = recipients.find_first_of(",\r\n", start);
    const std::string_view entry =
        recipients.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!IsBlank(entry)) ++count;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return count;
}

}  // namespace

SmsCount CountSms(std::string_view message, std::string_view recipients) {
  SmsCount count;
  const std::vector<char32_t> characters = CodePoints(message);
  count.characters = static_cast<int>(characters.size());
  std::vector<int> sizes;
  sizes.reserve(characters.size());
  for (char32_t c : characters) {
    const int septets = GsmSeptets(c);
    if (septets == 0) {
      count.encoding = SmsEncoding::Ucs2;
      if (std::find(count.ucs2_characters.begin(), count.ucs2_characters.end(), c) ==
          count.ucs2_characters.end()) {
        count.ucs2_characters.push_back(c);
      }
    }
    sizes.push_back(septets);
  }
  if (count.encoding == SmsEncoding::Ucs2) {
    sizes.clear();
    for (char32_t c : characters) sizes.push_back(c > 0xFFFF ? 2 : 1);
  }
  for (int size : sizes) count.units += size;
  count.segments = count.encoding == SmsEncoding::Gsm7 ? Segments(sizes, count.units, 160, 153)
                                                       : Segments(sizes, count.units, 70, 67);
  count.recipients = CountRecipients(recipients);
  count.total = count.segments * count.recipients;
  return count;
}

std::string SmsCountText(const SmsCount& count) {
  std::string text = std::to_string(count.characters) + (count.characters == 1 ? " char · " : " chars · ");
  text += count.encoding == SmsEncoding::Gsm7 ? "GSM 7-bit · " : "UCS-2 · ";
  text += std::to_string(count.segments) + (count.segments == 1 ? " segment" : " segments");
  if (count.recipients == 0) return text + " · no recipients";
  return text + " × " + std::to_string(count.recipients) + " = " + std::to_string(count.total) + " SMS";
}

std::string SmsCountDetails(const SmsCount& count) {
  std::string text = SmsCountText(count);
  if (count.ucs2_characters.empty()) return text;
  // Enough to find them in the text; the rest is only counted.
  constexpr std::size_t kNamed = 10;
  text += "\nUCS-2 because of: ";
  for (std::size_t i = 0; i < count.ucs2_characters.size() && i < kNamed; ++i) {
    if (i > 0) text += ", ";
    text += Described(count.ucs2_characters[i]);
  }
  if (count.ucs2_characters.size() > kNamed) {
    text += " and " + std::to_string(count.ucs2_characters.size() - kNamed) + " more";
  }
  return text;
}

}  // namespace trovik::app
