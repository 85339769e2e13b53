/*
 * Gives libxml2 allocations unique_ptr owners, each paired with its matching libxml2 release
 * function.
 */
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlstring.h>

#include <memory>

namespace trovik::soap {

// Frees the whole tree, so node pointers into it dangle afterwards.
struct XmlDocFree {
  void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
};
// xmlFree follows libxml2's configured allocator; plain delete would mismatch it.
struct XmlCharFree {
  void operator()(xmlChar* text) const noexcept { xmlFree(text); }
};
struct XmlBufferFree {
  void operator()(xmlBuffer* buffer) const noexcept { xmlBufferFree(buffer); }
};

using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharFree>;
using XmlBufferPtr = std::unique_ptr<xmlBuffer, XmlBufferFree>;

}  // namespace trovik::soap
