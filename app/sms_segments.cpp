/*
 * Works out what a message costs for its recipients and puts that into words. CountSms takes the
 * segment rule from sms::SegmentText and adds the recipient count and the total. SmsCountText
 * makes one line of the result, and SmsCountDetails builds on that same line. No state is kept
 * between calls.
 */
#include "app/sms_segments.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <QString>
#include "soap/text.h"

namespace trovik::app {
namespace {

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

// Every separator ends an entry, so "a,,b\r\n" gives "a", "", "b", "" and "", which counts as 2. A
// number listed twice counts twice. The loop also runs with start at the very end, where the last
// entry is empty.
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
  sms::Segmentation segmentation = sms::SegmentText(message);
  SmsCount count;
  count.characters = segmentation.characters;
  count.encoding = segmentation.encoding;
  count.units = segmentation.units;
  // Raised to one before the total is formed, so three recipients never come to less than 3 SMS.
  count.segments = std::max(1, segmentation.segments);
  count.ucs2_characters = std::move(segmentation.ucs2_characters);
  count.recipients = CountRecipients(recipients);
  count.total = count.segments * count.recipients;
  return count;
}

// The main window breaks this line into rows at " · " and " = ", so those separators must change
// in both places together.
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
  // With 12 such characters, ten are named and the text ends in "and 2 more".
  if (count.ucs2_characters.size() > kNamed) {
    text += " and " + std::to_string(count.ucs2_characters.size() - kNamed) + " more";
  }
  return text;
}

}  // namespace trovik::app
