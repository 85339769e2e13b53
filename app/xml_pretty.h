#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trovik::app {

// What a piece of pretty-printed XML is, for its colour.
enum class XmlPiece {
  Layout,          // the line breaks and indentation the printer adds, and the space between attributes
  Punctuation,     // "<", "</", ">", "/>", "=" and the quotes around a value
  ElementName,     // with its prefix, as written
  AttributeName,   // with its prefix, as written
  NamespaceName,   // "xmlns" or "xmlns:prefix"
  AttributeValue,  // between the quotes, as written (references unexpanded)
  Text,            // character data, as written
  CData,           // "<![CDATA[...]]>"
  Comment,         // "<!--...-->"
  Instruction,     // "<?...?>", the XML declaration included
  Doctype,         // "<!DOCTYPE ...>"
};

struct XmlSpan {
  XmlPiece kind = XmlPiece::Layout;
  std::string text;
  // An attribute value "#id" of an href: the id it refers to. On an element name: the value of the
  // element's id attribute, where it has one.
  std::string link;
  std::string anchor;
};

// A document laid out one element per line, indented by two spaces a level. Only white space that
// stands alone between markup inside an element holding elements is replaced by the layout; every
// other byte stays as written: names with their prefixes, namespace declarations and attributes in
// their order with their quotes, text (its white space included), CDATA sections, comments and
// processing instructions. An element whose content mixes text and elements keeps that content as
// written, on its line. Only the white space between the attributes of a tag becomes one space.
struct PrettyXml {
  std::vector<XmlSpan> spans;
  // The spans' text, concatenated.
  std::string Text() const;
};

// Lays out bytes that are taken to be a well-formed document (see XmlProblem); markup the tokenizer
// cannot read is passed on as text, so nothing is ever lost.
PrettyXml PrettyPrint(std::string_view document);

// The XML parser's reason why the bytes are not a well-formed document; empty when they are.
std::string XmlProblem(std::string_view document);

}  // namespace trovik::app
