/*
 * Pins down how CountSms sizes a message and how SmsCountText words the result. The first test
 * varies the message around the points where the encoding or the number of parts changes, with one
 * fixed recipient. The second varies the recipient list, then checks the whole line, whose last
 * figure is parts times recipients.
 */
#include "app/sms_parts.h"

#include <string>

#include <gtest/gtest.h>

namespace trovik::app {
namespace {

// Here times counts copies, not characters or bytes: 40 copies of "äöüß" make 160 characters,
// though 320 bytes in UTF-8.
std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SmsParts, EncodingAndPartsAtTheirEdges) {
  const std::string kCyrillic = "ж";  // outside the default alphabet
  const std::string kEmoji = "😀";     // two UTF-16 units
  struct Row {
    std::string name;
    std::string message;
    int characters;
    SmsEncoding encoding;
    int units;
    int parts;
  };
  // A message sent alone may hold 160 septets or 70 UTF-16 units; once split, each part holds 153
  // or 67, hence the edges at 306 = 2 × 153 and 134 = 2 × 67. An empty message still counts as one
  // part.
  const Row rows[] = {
      {"empty", "", 0, SmsEncoding::Gsm7, 0, 1},
      {"160 septets", Repeat("a", 160), 160, SmsEncoding::Gsm7, 160, 1},
      {"161 septets", Repeat("a", 161), 161, SmsEncoding::Gsm7, 161, 2},
      {"306 septets", Repeat("a", 306), 306, SmsEncoding::Gsm7, 306, 2},
      {"307 septets", Repeat("a", 307), 307, SmsEncoding::Gsm7, 307, 3},
      {"umlauts stay GSM", Repeat("äöüß", 40), 160, SmsEncoding::Gsm7, 160, 1},
      {"€ counts two", Repeat("a", 158) + "€", 159, SmsEncoding::Gsm7, 160, 1},
      {"€ over the single limit", Repeat("a", 159) + "€", 160, SmsEncoding::Gsm7, 161, 2},
      {"€ fits the first part", Repeat("a", 151) + "€" + Repeat("a", 153), 305, SmsEncoding::Gsm7, 306, 2},
      // 306 septets, but the escape and its character stay together: the € opens the second part.
      {"€ at the part limit", Repeat("a", 152) + "€" + Repeat("a", 152), 305, SmsEncoding::Gsm7, 306, 3},
      {"extension set", "[]{}|^~\\", 8, SmsEncoding::Gsm7, 16, 1},
      {"70 units", Repeat(kCyrillic, 70), 70, SmsEncoding::Ucs2, 70, 1},
      {"71 units", Repeat(kCyrillic, 71), 71, SmsEncoding::Ucs2, 71, 2},
      {"134 units", Repeat(kCyrillic, 134), 134, SmsEncoding::Ucs2, 134, 2},
      {"135 units", Repeat(kCyrillic, 135), 135, SmsEncoding::Ucs2, 135, 3},
      {"one emoji", kEmoji, 1, SmsEncoding::Ucs2, 2, 1},
      {"emoji over the single limit", Repeat("a", 69) + kEmoji, 70, SmsEncoding::Ucs2, 71, 2},
      // The surrogate pair is not split: 66 + 2 would be 68 units in a part of 67.
      {"emoji at the part limit", Repeat("a", 66) + kEmoji + Repeat("a", 67), 134, SmsEncoding::Ucs2, 135, 3},
      {"one grave accent makes UCS-2", Repeat("a", 100) + "`", 101, SmsEncoding::Ucs2, 101, 2},
      {"CR LF are GSM", "a\r\nb", 4, SmsEncoding::Gsm7, 4, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SmsCount count = CountSms(row.message, "+491");
    EXPECT_EQ(count.characters, row.characters);
    EXPECT_EQ(count.encoding, row.encoding);
    EXPECT_EQ(count.units, row.units);
    EXPECT_EQ(count.parts, row.parts);
    // Equal to the parts only because the call above passes exactly one recipient.
    EXPECT_EQ(count.total, row.parts);
  }
}

TEST(SmsParts, RecipientsCountedByTheCommaRuleAndTheText) {
  struct Row {
    std::string recipients;
    int expected;
  };
  // A line break separates recipients as a comma does, and pieces that are empty or blank are not
  // counted.
  const Row rows[] = {
      {"", 0}, {"+491", 1}, {"+491,+492", 2}, {"+491, +492 ,", 2}, {",,, ,", 0}, {"+491\r\n+492,+493", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.recipients);
    EXPECT_EQ(CountSms("hi", row.recipients).recipients, row.expected);
  }
  EXPECT_EQ(SmsCountText(CountSms(std::string(42, 'x'), "+491,+492,+493")),
            "42 chars · GSM 7-bit · 1 part × 3 = 3 SMS");
  // The single ж turns 200 septets, which would fit two parts, into 201 UTF-16 units, exactly
  // three parts of 67.
  EXPECT_EQ(SmsCountText(CountSms(std::string(200, 'x') + "ж", "+491,+492")),
            "201 chars · UCS-2 · 3 parts × 2 = 6 SMS");
  EXPECT_EQ(SmsCountText(CountSms("x", "")), "1 char · GSM 7-bit · 1 part × 0 = 0 SMS");
}

}  // namespace
}  // namespace trovik::app
