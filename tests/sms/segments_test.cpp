// The segment rule at the edges of its segments: GSM 7-bit septets, UCS-2 UTF-16 units, binary bytes.

#include "sms/segments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trovik::sms {
namespace {

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SmsSegments, TextAtTheSegmentBoundaries) {
  const std::string kCyrillic = "ж";  // outside both GSM alphabets, one UTF-16 unit
  const std::string kEmoji = "😀";     // beyond U+FFFF: a surrogate pair
  struct Row {
    const char* name;
    std::string text;
    int characters;
    Encoding encoding;
    int units;
    int segments;
  };
  const Row rows[] = {
      {"empty", "", 0, Encoding::Gsm7, 0, 0},
      {"160 septets", Repeat("a", 160), 160, Encoding::Gsm7, 160, 1},
      {"161 septets", Repeat("a", 161), 161, Encoding::Gsm7, 161, 2},
      {"153 x 2 septets", Repeat("a", 306), 306, Encoding::Gsm7, 306, 2},
      {"153 x 2 + 1 septets", Repeat("a", 307), 307, Encoding::Gsm7, 307, 3},
      {"umlauts of the default alphabet", Repeat("äöüß", 40), 160, Encoding::Gsm7, 160, 1},
      {"80 euro signs fill one segment", Repeat("€", 80), 80, Encoding::Gsm7, 160, 1},
      {"81 euro signs", Repeat("€", 81), 81, Encoding::Gsm7, 162, 2},
      {"extension character ends the single segment", Repeat("a", 158) + "€", 159, Encoding::Gsm7, 160, 1},
      {"extension character one septet over", Repeat("a", 159) + "€", 160, Encoding::Gsm7, 161, 2},
      {"extension character fills the first part", Repeat("a", 151) + "€" + Repeat("a", 153), 305,
       Encoding::Gsm7, 306, 2},
      // 306 septets, but the escape and its character stay together: the "€" opens the second part.
      {"extension character straddles the parts", Repeat("a", 152) + "€" + Repeat("a", 152), 305,
       Encoding::Gsm7, 306, 3},
      {"the whole extension table", "\f^{}\\[~]|€", 10, Encoding::Gsm7, 20, 1},
      {"70 units", Repeat(kCyrillic, 70), 70, Encoding::Ucs2, 70, 1},
      {"71 units", Repeat(kCyrillic, 71), 71, Encoding::Ucs2, 71, 2},
      {"67 x 2 units", Repeat(kCyrillic, 134), 134, Encoding::Ucs2, 134, 2},
      {"67 x 2 + 1 units", Repeat(kCyrillic, 135), 135, Encoding::Ucs2, 135, 3},
      {"a Latin-1 letter outside the GSM alphabet", Repeat("á", 100), 100, Encoding::Ucs2, 100, 2},
      {"one grave accent makes the text UCS-2", Repeat("a", 100) + "`", 101, Encoding::Ucs2, 101, 2},
      {"35 emoji fill one segment", Repeat(kEmoji, 35), 35, Encoding::Ucs2, 70, 1},
      {"36 emoji", Repeat(kEmoji, 36), 36, Encoding::Ucs2, 72, 2},
      // 33 pairs fill 66 units of a part of 67; the 34th would be split, so it opens the next part.
      {"70 emoji", Repeat(kEmoji, 70), 70, Encoding::Ucs2, 140, 3},
      {"surrogate pair ends the single segment", Repeat("a", 68) + kEmoji, 69, Encoding::Ucs2, 70, 1},
      {"surrogate pair one unit over", Repeat("a", 69) + kEmoji, 70, Encoding::Ucs2, 71, 2},
      {"surrogate pair fills the first part", Repeat("a", 65) + kEmoji + Repeat("a", 67), 133, Encoding::Ucs2,
       134, 2},
      // 134 units, but 66 + 2 would be 68 units in a part of 67: the pair opens the second part.
      {"surrogate pair straddles the parts", Repeat("a", 66) + kEmoji + Repeat("a", 66), 133, Encoding::Ucs2,
       134, 3},
      {"a broken UTF-8 byte is one replacement character", Repeat("a", 70) + "\xFF", 71, Encoding::Ucs2, 71,
       2},
      {"CR LF are GSM", "a\r\nb", 4, Encoding::Gsm7, 4, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Segmentation segmentation = SegmentText(row.text);
    EXPECT_EQ(segmentation.characters, row.characters);
    EXPECT_EQ(segmentation.encoding, row.encoding);
    EXPECT_EQ(segmentation.units, row.units);
    EXPECT_EQ(segmentation.segments, row.segments);
  }
}

TEST(SmsSegments, NamesTheCharactersThatMakeTheTextUcs2OnceEach) {
  EXPECT_EQ(SegmentText("ž a ž 😀 €").ucs2_characters, (std::vector<char32_t>{U'ž', U'😀'}));
  EXPECT_TRUE(SegmentText("Grüße € [x]").ucs2_characters.empty());
}

TEST(SmsSegments, BinaryAtTheSegmentBoundaries) {
  const struct {
    std::size_t bytes;
    int segments;
  } rows[] = {{0, 0}, {1, 1}, {140, 1}, {141, 2}, {268, 2}, {269, 3}};
  for (const auto& row : rows) EXPECT_EQ(BinarySegments(row.bytes), row.segments) << row.bytes << " bytes";
}

}  // namespace
}  // namespace trovik::sms
