#pragma once

// soap's own access to parsed trees in libxml2's types, which soap links privately; every other
// component reads documents through xml_document.h.

#include <libxml/tree.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "xml_document.h"
#include "xml_ptr.h"

namespace trovik::soap {

// Parses bytes received from outside as one XML document, safely: no network, no external entity or
// DTD is loaded, entity expansion, nesting depth and the bounds above are enforced. White-space-only
// text nodes are dropped. Throws EDOMParseError with the parser's reason, the line and the start of
// that line; running out of memory is an EDOMParseError too. The size of the document is bounded by
// whoever reads it in.
XmlDocPtr ParseXml(std::string_view bytes);

// The helpers below read a parsed tree without ever expanding an entity reference: a reference stays
// "&name;" in every text they return, so a document cannot make them allocate more than it holds.

// The local name of an element or attribute.
std::string_view LocalName(const xmlNode* node);
// The namespace URI of an element, empty when it has none.
std::string_view NamespaceUri(const xmlNode* node);

// The node's own markup, tags included, as UTF-8.
std::string NodeMarkup(const xmlNode* node);
// The markup of all child nodes of the node, concatenated.
std::string ChildrenMarkup(const xmlNode* node);
// The text of the node's direct text and CDATA children, concatenated; child elements are skipped.
std::string DirectText(const xmlNode* node);

// The value of the attribute with this local name in this namespace; an empty namespace_uri asks for
// an attribute without a namespace (written without a prefix).
std::optional<std::string> AttributeValue(const xmlNode* element, std::string_view local_name,
                                          std::string_view namespace_uri = {});

}  // namespace trovik::soap
