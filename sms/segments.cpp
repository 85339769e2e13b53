#include "sms/segments.h"

#include <algorithm>
#include <iterator>

#include "soap/text.h"

namespace trovik::sms {
namespace {

// The GSM 03.38 default alphabet besides the ASCII letters and digits, as Unicode code points.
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

// Septets of the character in GSM 7-bit, or 0 when it has none.
int GsmSeptets(char32_t c) {
  if ((c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) return 1;
  if (Contains(kGsmBasic, c)) return 1;
  if (Contains(kGsmExtension, c)) return 2;
  return 0;
}

// Segments for characters of the given sizes: one up to single, else segments of multi, no character
// split.
int Segments(const std::vector<int>& sizes, int total, int single, int multi) {
  if (total == 0) return 0;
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

}  // namespace

Segmentation SegmentText(std::string_view utf8) {
  Segmentation out;
  std::vector<char32_t> characters;
  characters.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const soap::Utf8Char c = soap::DecodeUtf8At(utf8, i);
    characters.push_back(c.valid ? c.code : U'\uFFFD');
    i += c.length;
  }
  out.characters = static_cast<int>(characters.size());
  std::vector<int> sizes;
  sizes.reserve(characters.size());
  for (char32_t c : characters) {
    const int septets = GsmSeptets(c);
    if (septets == 0) {
      out.encoding = Encoding::Ucs2;
      if (std::find(out.ucs2_characters.begin(), out.ucs2_characters.end(), c) == out.ucs2_characters.end()) {
        out.ucs2_characters.push_back(c);
      }
    }
    sizes.push_back(septets);
  }
  if (out.encoding == Encoding::Ucs2) {
    sizes.clear();
    for (char32_t c : characters) sizes.push_back(c > 0xFFFF ? 2 : 1);
  }
  for (int size : sizes) out.units += size;
  out.segments = out.encoding == Encoding::Gsm7 ? Segments(sizes, out.units, kGsmSingle, kGsmMulti)
                                                : Segments(sizes, out.units, kUcs2Single, kUcs2Multi);
  return out;
}

int BinarySegments(std::size_t bytes) {
  if (bytes == 0) return 0;
  if (bytes <= kBinarySingle) return 1;
  return static_cast<int>((bytes + kBinaryMulti - 1) / kBinaryMulti);
}

}  // namespace trovik::sms
