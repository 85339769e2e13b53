#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// How many SMS segments a message takes, one rule for the window's counter and the sandbox's charge.
namespace trovik::sms {

enum class Encoding { Gsm7, Ucs2 };

// Septets per segment of a GSM 7-bit text: one message, or each part of a longer one.
inline constexpr int kGsmSingle = 160;
inline constexpr int kGsmMulti = 153;
// UTF-16 units per segment of a UCS-2 text.
inline constexpr int kUcs2Single = 70;
inline constexpr int kUcs2Multi = 67;
// Bytes per segment of binary data.
inline constexpr int kBinarySingle = 140;
inline constexpr int kBinaryMulti = 134;

struct Segmentation {
  int characters = 0;  // Unicode characters of the text
  Encoding encoding = Encoding::Gsm7;
  int units = 0;     // septets for GSM 7-bit (an extension character takes two), UTF-16 units for UCS-2
  int segments = 0;  // none for an empty text
  // The characters outside the GSM 7-bit alphabets that make the text UCS-2, each once, in the order
  // they first appear.
  std::vector<char32_t> ucs2_characters;
};

// A UTF-8 text is GSM 7-bit when every character is in the GSM 03.38 default alphabet or its extension
// table (an escape septet and its own), else UCS-2. Up to 160 septets (70 UTF-16 units; a character
// beyond U+FFFF takes two) is one segment; a longer text goes in segments of 153 (67), and no character
// is split between two segments. A byte that starts no valid UTF-8 sequence counts as one U+FFFD.
Segmentation SegmentText(std::string_view utf8);

// Binary data: up to 140 bytes in one segment, else 134 per segment; no data needs none.
int BinarySegments(std::size_t bytes);

}  // namespace trovik::sms
