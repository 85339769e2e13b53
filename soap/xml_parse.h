#pragma once

#include <string_view>

#include "xml_ptr.h"

namespace trovik::soap {

// Parses bytes received from outside as one XML document, safely: no network, no external entity or
// DTD is loaded, entity expansion is bounded. White-space-only text nodes are dropped. Throws
// EDOMParseError with the parser's reason, the line and the start of that line.
XmlDocPtr ParseXml(std::string_view bytes);

}  // namespace trovik::soap
