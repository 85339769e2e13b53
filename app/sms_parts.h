#pragma once

#include <string>
#include <string_view>

namespace trovik::app {

enum class SmsEncoding { Gsm7, Ucs2 };

// What a message costs: its characters, the encoding it needs, its parts and the total over the
// recipients.
struct SmsCount {
  int characters = 0;  // Unicode characters of the text
  SmsEncoding encoding = SmsEncoding::Gsm7;
  int units = 0;  // septets for GSM 7-bit (an extension character takes two), UTF-16 units for UCS-2
  int parts = 1;
  int recipients = 0;
  int total = 0;  // parts times recipients
};

// Counts the message (UTF-8) for the recipients as the send passes them: split at commas and line
// breaks, blank entries not counted. A message of up to 160 septets (70 UTF-16 units) is one part;
// longer ones go in parts of 153 (67), and a character is never split between two parts.
SmsCount CountSms(std::string_view message, std::string_view recipients);

// "42 chars · GSM 7-bit · 1 part × 3 = 3 SMS"
std::string SmsCountText(const SmsCount& count);

}  // namespace trovik::app
