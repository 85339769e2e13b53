#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remotable.h"

namespace trovik::soap {

inline constexpr std::string_view kSoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kSoapEncodingNamespace = "http://schemas.xmlsoap.org/soap/encoding/";
inline constexpr std::string_view kXmlSchemaNamespace = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view kXmlSchemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";

// A type as its type attribute names it: the namespace (written as a prefix) and the local name.
struct WireTypeName {
  std::string_view namespace_uri;
  std::string_view name;
};

// The wire type of every value kind but Record, whose type is its class name.
WireTypeName WireType(ValueType type);

// Decimal text as the wire wants it: "-" for negatives, no "+", no leading zeros, "0" for zero.
std::string IntegerText(std::int32_t value);

// Standard base64 with "=" padding, broken by a CR LF after every 76 characters, a final full line
// included; empty input gives empty text. Base64Line is the same on one line.
std::string Base64Text(std::span<const std::uint8_t> bytes);
std::string Base64Line(std::span<const std::uint8_t> bytes);
// The bytes of base64 text, blanks and line breaks anywhere skipped, padding optional but, when
// present, right; nothing for text that is not base64.
std::optional<std::vector<std::uint8_t>> Base64Bytes(std::string_view text);

// The SOAP-ENC:arrayType value of a string array, e.g. "xsd:string[3]" for the prefix "xsd".
std::string StringArrayType(std::string_view xml_schema_prefix, std::size_t count);

}  // namespace trovik::soap
