/*
 * Checks the chain from a message and a recipient list to the text shown for them: CountSms
 * produces an SmsCount, SmsCountText turns it into one line, and SmsCountDetails adds the
 * characters that rule out GSM 7-bit. The tests go in that order, first the figures at the size
 * limits, then the recipients and the line, last the added reason. Each test builds its own table
 * and shares no state with the others.
 */
#include "app/sms_segments.h"

#include <string>

#include <gtest/gtest.h>

namespace trovik::app {
namespace {

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SmsSegments, EncodingAndSegmentsAtTheirEdges) {
  const std::string kCyrillic = "ж";  // outside the default alphabet
  const std::string kEmoji = "😀";     // two UTF-16 units
  // The units are septets for Gsm7 and UTF-16 units for Ucs2, so they can exceed the characters: a
  // € is one character but two septets, an emoji one character but two UTF-16 units.
  struct Row {
    std::string name;
    std::string message;
    int characters;
    SmsEncoding encoding;
    int units;
    int segments;
  };
  // Unused room at the end of a segment is not added to the units. In the row with € at the limit,
  // 152 septets leave one free, the second segment takes the € and 151 letters, and the last
  // letter needs a third, while the units stay 306.
  const Row rows[] = {
      {"empty", "", 0, SmsEncoding::Gsm7, 0, 1},
      {"160 septets", Repeat("a", 160), 160, SmsEncoding::Gsm7, 160, 1},
      {"161 septets", Repeat("a", 161), 161, SmsEncoding::Gsm7, 161, 2},
      {"306 septets", Repeat("a", 306), 306, SmsEncoding::Gsm7, 306, 2},
      {"307 septets", Repeat("a", 307), 307, SmsEncoding::Gsm7, 307, 3},
      {"umlauts stay GSM", Repeat("äöüß", 40), 160, SmsEncoding::Gsm7, 160, 1},
      {"€ counts two", Repeat("a", 158) + "€", 159, SmsEncoding::Gsm7, 160, 1},
      {"€ over the single limit", Repeat("a", 159) + "€", 160, SmsEncoding::Gsm7, 161, 2},
      {"€ fits the first segment", Repeat("a", 151) + "€" + Repeat("a", 153), 305, SmsEncoding::Gsm7, 306, 2},
      // 306 septets, but the escape and its character stay together: the € opens the second segment.
      {"€ at the segment limit", Repeat("a", 152) + "€" + Repeat("a", 152), 305, SmsEncoding::Gsm7, 306, 3},
      {"extension set", "[]{}|^~\\", 8, SmsEncoding::Gsm7, 16, 1},
      {"70 units", Repeat(kCyrillic, 70), 70, SmsEncoding::Ucs2, 70, 1},
      {"71 units", Repeat(kCyrillic, 71), 71, SmsEncoding::Ucs2, 71, 2},
      {"134 units", Repeat(kCyrillic, 134), 134, SmsEncoding::Ucs2, 134, 2},
      {"135 units", Repeat(kCyrillic, 135), 135, SmsEncoding::Ucs2, 135, 3},
      {"one emoji", kEmoji, 1, SmsEncoding::Ucs2, 2, 1},
      {"emoji over the single limit", Repeat("a", 69) + kEmoji, 70, SmsEncoding::Ucs2, 71, 2},
      // The surrogate pair is not split: 66 + 2 would be 68 units in a segment of 67.
      {"emoji at the segment limit", Repeat("a", 66) + kEmoji + Repeat("a", 67), 134, SmsEncoding::Ucs2, 135,
       3},
      {"one grave accent makes UCS-2", Repeat("a", 100) + "`", 101, SmsEncoding::Ucs2, 101, 2},
      {"CR LF are GSM", "a\r\nb", 4, SmsEncoding::Gsm7, 4, 1},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message; since EXPECT does not end the test, the rows after a
    // failing one are still checked.
    SCOPED_TRACE(row.name);
    const SmsCount count = CountSms(row.message, "+491");
    EXPECT_EQ(count.characters, row.characters);
    EXPECT_EQ(count.encoding, row.encoding);
    EXPECT_EQ(count.units, row.units);
    EXPECT_EQ(count.segments, row.segments);
    EXPECT_EQ(count.total, row.segments);
  }
}

TEST(SmsSegments, RecipientsCountedByTheCommaRuleAndTheText) {
  struct Row {
    std::string recipients;
    int expected;
  };
  const Row rows[] = {
      {"", 0}, {"+491", 1}, {"+491,+492", 2}, {"+491, +492 ,", 2}, {",,, ,", 0}, {"+491\r\n+492,+493", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.recipients);
    EXPECT_EQ(CountSms("hi", row.recipients).recipients, row.expected);
  }
  EXPECT_EQ(SmsCountText(CountSms(std::string(42, 'x'), "+491,+492,+493")),
            "42 chars · GSM 7-bit · 1 segment × 3 = 3 SMS");
  EXPECT_EQ(SmsCountText(CountSms(std::string(200, 'x') + "ж", "+491,+492")),
            "201 chars · UCS-2 · 3 segments × 2 = 6 SMS");
  // Without recipients there is nothing to multiply.
  EXPECT_EQ(SmsCountText(CountSms("x", "")), "1 char · GSM 7-bit · 1 segment · no recipients");
  // A list of blanks and commas reads the same as an empty one, because the wording follows the
  // counted recipients, not the length of the input.
  EXPECT_EQ(SmsCountText(CountSms("x", " , ")), "1 char · GSM 7-bit · 1 segment · no recipients");
}

// Which characters made the message cost double: named once each, in the order they first appear, with
// their code points; a blank or an invisible one by its code point alone.
TEST(SmsSegments, TheDetailsNameTheCharactersThatForceUcs2) {
  struct Row {
    std::string name;
    std::string message;
    std::string because;  // what follows the count's line; empty for a GSM 7-bit text
  };
  // The € and the brackets are in the GSM extension set, so the first row gives no reason. The
  // stray byte is read as U+FFFD, which itself forces UCS-2. The last row has 13 different
  // letters: ten are named and three counted.
  const Row rows[] = {
      {"GSM 7-bit", "Grüße, 5 € [ok]", ""},
      {"one letter", "Hello žena", "\nUCS-2 because of: “ž” U+017E"},
      {"each once, in order", "a`b´c`d´", "\nUCS-2 because of: “`” U+0060, “´” U+00B4"},
      {"curly quotes", "“hi”", "\nUCS-2 because of: ““” U+201C, “”” U+201D"},
      {"no-break space", "10\u00a0EUR", "\nUCS-2 because of: U+00A0"},
      {"tab", "a\tb", "\nUCS-2 because of: U+0009"},
      {"emoji", "ok 😀", "\nUCS-2 because of: “😀” U+1F600"},
      {"a byte that is not UTF-8", "a\xff", "\nUCS-2 because of: “\uFFFD” U+FFFD"},
      {"ten named, the rest counted", "абвгдежзийклм",
       "\nUCS-2 because of: “а” U+0430, “б” U+0431, “в” U+0432, “г” U+0433, “д” U+0434, “е” U+0435, "
       "“ж” U+0436, “з” U+0437, “и” U+0438, “й” U+0439 and 3 more"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SmsCount count = CountSms(row.message, "+491");
    // The first line is taken from SmsCountText, so this checks only what the details add; for a
    // GSM 7-bit text the two must be identical.
    EXPECT_EQ(SmsCountDetails(count), SmsCountText(count) + row.because);
  }
}

}  // namespace
}  // namespace trovik::app
