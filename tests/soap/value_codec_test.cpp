/*
 * Checks how values become SOAP text and type names: decimal integers, Base64 in a line-broken and
 * a one-line form, the type string of a string array, and the wire type of each value kind. The
 * broken Base64 form is held against fixed vectors first; the one-line form is then held against
 * it and decoded back to the bytes.
 */
#include "soap/value_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "soap/errors.h"

namespace trovik::soap {
namespace {

TEST(IntegerTextTest, WritesPlainDecimal) {
  struct Case {
    std::int32_t value;
    const char* text;
  };
  // The smallest value has no positive counterpart in 32 bits, so a conversion that negates first
  // would overflow on it.
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {-5, "-5"},
      {1000, "1000"},
      {std::numeric_limits<std::int32_t>::max(), "2147483647"},
      {std::numeric_limits<std::int32_t>::min(), "-2147483648"},
  };
  for (const auto& c : cases) EXPECT_EQ(IntegerText(c.value), c.text) << c.value;
}

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64TextTest, EncodesTheStandardVectors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // A single byte left over gives two letters and two pads: "f" is 01100110, split into 011001 and
  // 10 filled up to 100000, which are "Z" and "g".
  const Case cases[] = {
      {{}, ""},
      {Bytes("f"), "Zg=="},
      {Bytes("fo"), "Zm8="},
      {Bytes("foo"), "Zm9v"},
      {Bytes("foob"), "Zm9vYg=="},
      {Bytes("fooba"), "Zm9vYmE="},
      {Bytes("foobar"), "Zm9vYmFy"},
      // Leading zero bytes are data, not padding.
      {{0x00, 0x00, 0x01, 0x02}, "AAABAg=="},
      // The last two letters of the alphabet are "+" and "/".
      {{0xFB, 0xEF, 0xBE}, "++++"},
      {{0xFB, 0xEF, 0xBF, 0xFF}, "+++//w=="},
      {{0xFF, 0xFF, 0xFF}, "////"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Text(c.bytes), c.text) << c.text;
}

TEST(Base64TextTest, BreaksLinesAfterEvery76Characters) {
  struct Case {
    std::size_t size;
    std::string text;
  };
  const std::string line(76, 'A');
  // 57 bytes make 19 groups of three and so exactly 76 characters; the break follows at once, even
  // with nothing after it.
  const Case cases[] = {
      // A pad character counts toward the line like any other.
      {56, std::string(75, 'A') + "=\r\n"},
      {57, line + "\r\n"},
      {58, line + "\r\n" + "AA=="},
      {114, line + "\r\n" + line + "\r\n"},
      {115, line + "\r\n" + line + "\r\n" + "AA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Text(std::vector<std::uint8_t>(c.size, 0)), c.text) << c.size << " bytes";
  }
}

TEST(Base64TextTest, OnOneLineIsTheSameWithoutItsBreaks) {
  for (const std::size_t size : {0, 1, 2, 3, 56, 57, 58, 115, 1000}) {
    std::vector<std::uint8_t> bytes(size);
    // 37 is odd, so the values run through all 256 bytes before they repeat; the 1000-byte row
    // therefore holds every byte value.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::string broken = Base64Text(bytes);
    std::erase(broken, '\r');
    std::erase(broken, '\n');
    EXPECT_EQ(Base64Line(bytes), broken) << size << " bytes";
    EXPECT_EQ(Base64Bytes(Base64Line(bytes)), bytes) << size << " bytes";
  }
}

TEST(StringArrayTypeTest, NamesItemTypeAndCount) {
  EXPECT_EQ(StringArrayType("xsd", 3), "xsd:string[3]");
  EXPECT_EQ(StringArrayType("xsd", 0), "xsd:string[0]");
}

TEST(WireTypeTest, NamesEveryKindButRecordAndRefusesARecordAsAnArgumentError) {
  EXPECT_EQ(WireType(ValueType::String).name, "string");
  EXPECT_EQ(WireType(ValueType::Integer).name, "int");
  EXPECT_EQ(WireType(ValueType::DateTime).name, "dateTime");
  EXPECT_EQ(WireType(ValueType::ByteArray).name, "base64Binary");
  EXPECT_EQ(WireType(ValueType::StringArray).namespace_uri, kSoapEncodingNamespace);
  // The client's own failure family, so that a caller catching it reports it instead of crashing.
  EXPECT_THROW(WireType(ValueType::Record), ESOAPArgumentError);
}

}  // namespace
}  // namespace trovik::soap
