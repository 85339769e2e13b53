/*
 * Checks in one pass that a byte string is well-formed UTF-8 holding only characters XML 1.0
 * allows. Each lead byte gives the sequence length and the smallest value that length may carry;
 * the decoded code point is then tested. The first violation returns false, and an empty text
 * passes.
 */
#include "soap/xml_text.h"

#include <cstddef>
#include <cstdint>

namespace trovik::soap {

namespace {

constexpr bool IsXmlChar(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

constexpr bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool IsXmlText(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (!IsXmlChar(lead)) return false;
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t cp = 0;
    std::uint32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      cp = lead & 0x1F;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      cp = lead & 0x0F;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      cp = lead & 0x07;
      minimum = 0x10000;
    } else {
      return false;  // a stray continuation byte or 0xF8..0xFF
    }
    // A sequence cut off by the end of the text fails here, which also keeps text[i + k] below in
    // bounds.
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (!IsContinuation(c)) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // C1 81 decodes to 0x41, below 0x80, so it is refused.
    if (cp < minimum) return false;                  // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // surrogates are not characters
    if (!IsXmlChar(cp)) return false;
    i += length;
  }
  return true;
}

}  // namespace trovik::soap
