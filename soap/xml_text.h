#pragma once

#include <string_view>

namespace trovik::soap {

// True when `text` is valid UTF-8 and every code point is an XML 1.0 Char
// (#x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] | [#x10000-#x10FFFF]): such text can be written
// into a document as character data (escaped) and read back unchanged. Overlong forms and surrogates
// are not valid UTF-8.
bool IsXmlText(std::string_view text);

}  // namespace trovik::soap
