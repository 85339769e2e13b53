/*
 * Holds the namespace names used in the XML; readers compare them character by character, so even
 * a trailing slash counts.
 */
#pragma once

#include <string_view>

namespace trovik::sandbox {

inline constexpr std::string_view kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kSoapEncodingNs = "http://schemas.xmlsoap.org/soap/encoding/";
inline constexpr std::string_view kXsdNs = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";

}  // namespace trovik::sandbox
