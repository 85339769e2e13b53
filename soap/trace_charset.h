#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trovik::soap {

// A traced response body as UTF-8 text, converted from the charset it declares (DeclaredCharset: its
// XML declaration, else the charset of content_type) when that charset writes ASCII as ASCII, as every
// 8-bit charset does; a byte that does not decode there becomes U+FFFD. nullopt when the body is to be
// traced as it is: declared as UTF-8 or not at all, or in a charset unknown here or one (such as
// UTF-16) that the byte-wise trace cannot follow. The window and trovik-call both trace by it.
std::optional<std::string> TraceBodyAsUtf8(std::string_view body, std::string_view content_type);

}  // namespace trovik::soap
