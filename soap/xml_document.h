#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trovik::soap {

// What a document may hold whatever its size. libxml2 2.9 checks the attributes of an element for
// duplicates in quadratic time, walks every namespace in scope to look a prefix up, slows down
// badly with many distinct names, makes a node of every reference to a declared entity, and applies
// declared attribute defaults to every start tag.
// Real SOAP answers and WSDL documents stay far below these.
inline constexpr std::size_t kMaxAttributesPerElement = 128;  // namespace declarations included
inline constexpr std::size_t kMaxNamespacesInScope = 64;
inline constexpr std::size_t kMaxDepth = 256;            // levels of elements, the document element the first
inline constexpr std::size_t kMaxDistinctNames = 20000;  // of elements, attributes, prefixes; short texts
inline constexpr std::size_t kMaxEntityReferences = 10000;  // to entities other than the predefined
// Attribute declarations of the document type, each applied to every start tag of its element;
// none may declare a namespace by default, which would add a node to each of them.
inline constexpr std::size_t kMaxAttributeDeclarations = 8;

class XmlDocument;

// One element of a parsed XmlDocument, or none (false); valid as long as its document. What it
// returns never expands an entity reference: a reference stays "&name;" in every text, so a document
// cannot make it allocate more than it holds.
class XmlElement {
 public:
  XmlElement() = default;

  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const XmlElement& other) const = default;

  std::string_view LocalName() const;
  // Empty when the element has none.
  std::string_view NamespaceUri() const;

  // The first element among the children; the next element among the siblings; the parent element.
  // Each is none when there is none.
  XmlElement FirstChild() const;
  XmlElement NextSibling() const;
  XmlElement Parent() const;

  // The value of the attribute with this local name in this namespace; an empty namespace_uri asks
  // for an attribute without a namespace (written without a prefix).
  std::optional<std::string> Attribute(std::string_view local_name,
                                       std::string_view namespace_uri = {}) const;
  // The text of the element's direct text and CDATA children, concatenated; child elements are skipped.
  std::string DirectText() const;
  // The element's own markup, tags included, as UTF-8.
  std::string Markup() const;

 private:
  friend class XmlDocument;
  explicit XmlElement(const void* node) : node_(node) {}
  const void* node_ = nullptr;
};

// A document received from outside, parsed safely: no network, no external entity, DTD or parameter
// entity is loaded, entity expansion, nesting depth and the bounds above are enforced, white-space-only
// text nodes are dropped. Parse throws EDOMParseError with the parser's reason, the line and the start
// of that line; running out of memory is an EDOMParseError too. The size of the document is bounded by
// whoever reads it in.
class XmlDocument {
 public:
  static XmlDocument Parse(std::string_view bytes);

  XmlDocument(XmlDocument&& other) noexcept;
  XmlDocument& operator=(XmlDocument&& other) noexcept;
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;
  ~XmlDocument();

  XmlElement Root() const;
  // Whether the document carries a document type declaration.
  bool HasDocumentType() const;

 private:
  explicit XmlDocument(void* doc) : doc_(doc) {}
  void* doc_ = nullptr;  // owned
};

}  // namespace trovik::soap
