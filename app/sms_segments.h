#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sms/segments.h"

namespace trovik::app {

using SmsEncoding = sms::Encoding;

// What a message costs: its characters, the encoding it needs, its segments and the total over the
// recipients.
struct SmsCount {
  int characters = 0;  // Unicode characters of the text
  SmsEncoding encoding = SmsEncoding::Gsm7;
  int units = 0;  // septets for GSM 7-bit (an extension character takes two), UTF-16 units for UCS-2
  int segments = 1;
  int recipients = 0;
  int total = 0;  // segments times recipients
  // The characters outside the GSM 7-bit alphabets that make the text UCS-2, each once, in the order
  // they first appear.
  std::vector<char32_t> ucs2_characters;
};

// Counts the message (UTF-8) by the segment rule the sandbox charges by, for the recipients as the send
// passes them: split at commas and line breaks, blank entries not counted. An empty message shows as the
// one segment that typing begins.
SmsCount CountSms(std::string_view message, std::string_view recipients);

// "42 chars · GSM 7-bit · 1 segment × 3 = 3 SMS"; without recipients "… · 1 segment · no recipients".
std::string SmsCountText(const SmsCount& count);
// The counter's tooltip: the count and, for a UCS-2 text, the characters that force it, each with its
// code point so that a blank or an invisible one can be told: "UCS-2 because of: “ž” U+017E, …".
std::string SmsCountDetails(const SmsCount& count);

}  // namespace trovik::app
