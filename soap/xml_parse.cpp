#include "xml_parse.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors.h"

namespace trovik::soap {

namespace {

struct ParserCtxtFree {
  void operator()(xmlParserCtxt* ctxt) const noexcept { xmlFreeParserCtxt(ctxt); }
};
using ParserCtxtPtr = std::unique_ptr<xmlParserCtxt, ParserCtxtFree>;

// Every external entity, DTD or schema a document names is refused: answers come from outside.
xmlParserInputPtr RefuseExternalEntity(const char* /*url*/, const char* /*id*/, xmlParserCtxtPtr /*ctxt*/) {
  return nullptr;
}

// libxml2's global state is set up once; the loader is global, so it refuses for every user.
void InitLibxml() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(RefuseExternalEntity);
  });
}

// The first error of a parse; libxml2's own lastError holds the last one, often a consequence.
struct FirstError {
  bool set = false;
  std::string reason;
  int line = 0;
};

void RecordError(void* user_data, xmlErrorPtr error) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(user_data);
  if (ctxt == nullptr || error == nullptr || error->level < XML_ERR_ERROR) return;
  auto* first = static_cast<FirstError*>(ctxt->_private);
  if (first == nullptr || first->set) return;
  first->set = true;
  first->reason = error->message != nullptr ? error->message : "XML parse error";
  first->line = error->line;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// Decodes UTF-16 text to code points; an unpaired surrogate becomes the replacement character.
std::vector<std::uint32_t> DecodeUtf16(std::string_view bytes, bool big_endian) {
  std::vector<std::uint32_t> out;
  auto unit = [&](std::size_t i) {
    auto hi = static_cast<unsigned char>(bytes[big_endian ? i : i + 1]);
    auto lo = static_cast<unsigned char>(bytes[big_endian ? i + 1 : i]);
    return static_cast<std::uint32_t>(hi << 8 | lo);
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      std::uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.push_back(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    out.push_back(u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
  }
  return out;
}

// Decodes UTF-8 text to code points; every byte of a malformed sequence becomes the replacement character.
std::vector<std::uint32_t> DecodeUtf8(std::string_view bytes) {
  std::vector<std::uint32_t> out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    std::uint32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < bytes.size();
    for (int k = 1; ok && k <= extra; ++k) {
      auto c = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
      ok = (c & 0xC0) == 0x80;
      cp = cp << 6 | (c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// The first 40 characters of the given line (counted from 1) of the source, as UTF-8. The source is
// read as UTF-16 when it starts like a UTF-16 document, else as UTF-8.
std::string LineStart(std::string_view bytes, int line) {
  std::vector<std::uint32_t> text;
  auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
  using namespace std::string_view_literals;
  if (starts("\xFE\xFF"sv) || starts("\0<\0?"sv)) {
    text = DecodeUtf16(bytes, true);
  } else if (starts("\xFF\xFE"sv) || starts("<\0?\0"sv)) {
    text = DecodeUtf16(bytes, false);
  } else {
    text = DecodeUtf8(bytes);
  }
  std::size_t pos = 0;
  for (int current = 1; current < line && pos < text.size(); ++pos) {
    if (text[pos] == '\n') ++current;
  }
  std::string out;
  for (int count = 0; pos < text.size() && count < 40; ++pos, ++count) {
    std::uint32_t cp = text[pos];
    if (cp == '\n' || (cp == '\r' && (pos + 1 == text.size() || text[pos + 1] == '\n'))) break;
    if (cp == 0xFEFF && pos == 0) {
      --count;
      continue;
    }
    // A NUL would cut the message short wherever it is read as a C string.
    AppendUtf8(out, cp == 0 ? kReplacement : cp);
  }
  return out;
}

[[noreturn]] void ThrowParseError(std::string reason, int line, std::string_view bytes) {
  // Some reasons carry a second line (the offending bytes); the frame wants the reason on one.
  for (char& c : reason) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!reason.empty() && (reason.back() == ' ')) {
    reason.pop_back();
  }
  if (line < 1) line = 1;
  throw EDOMParseError(reason + "\r\nLinie: " + std::to_string(line) + "\r\n" + LineStart(bytes, line));
}

bool IsXmlSpace(xmlChar c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsBlank(const xmlChar* text) {
  if (text == nullptr) return true;
  for (; *text != 0; ++text) {
    if (!IsXmlSpace(*text)) return false;
  }
  return true;
}

// Removes every text node that holds only white space, walking the tree without recursion. The
// content of entity references belongs to the DTD and is not entered.
void DropBlankText(xmlDoc* doc) {
  xmlNode* node = doc->children;
  while (node != nullptr) {
    if (node->type == XML_TEXT_NODE && IsBlank(node->content)) {
      xmlNode* next = node->next;
      xmlNode* parent = node->parent;
      xmlUnlinkNode(node);
      xmlFreeNode(node);
      node = next;
      while (node == nullptr && parent != nullptr && parent->type != XML_DOCUMENT_NODE) {
        node = parent->next;
        parent = parent->parent;
      }
      continue;
    }
    if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
      node = node->children;
      continue;
    }
    while (node != nullptr && node->next == nullptr) {
      node = node->parent;
      if (node != nullptr && node->type == XML_DOCUMENT_NODE) node = nullptr;
    }
    if (node != nullptr) node = node->next;
  }
}

const char* AsChars(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

// Appends a text or attribute child list as text; an entity reference is kept as its reference.
void AppendTextList(std::string& out, const xmlNode* child) {
  for (; child != nullptr; child = child->next) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      if (child->content != nullptr) out += AsChars(child->content);
    } else if (child->type == XML_ENTITY_REF_NODE) {
      out += '&';
      out += AsChars(child->name);
      out += ';';
    }
  }
}

void AppendEscaped(std::string& out, const xmlChar* text, bool attribute) {
  if (text == nullptr) return;
  for (; *text != 0; ++text) {
    switch (*text) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      default:
        out += static_cast<char>(*text);
    }
  }
}

void AppendQName(std::string& out, const xmlNs* ns, const xmlChar* name) {
  if (ns != nullptr && ns->prefix != nullptr) {
    out += AsChars(ns->prefix);
    out += ':';
  }
  out += AsChars(name);
}

void AppendStartTag(std::string& out, const xmlNode* element) {
  out += '<';
  AppendQName(out, element->ns, element->name);
  for (const xmlNs* ns = element->nsDef; ns != nullptr; ns = ns->next) {
    out += " xmlns";
    if (ns->prefix != nullptr) {
      out += ':';
      out += AsChars(ns->prefix);
    }
    out += "=\"";
    AppendEscaped(out, ns->href, true);
    out += '"';
  }
  for (const xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
    out += ' ';
    AppendQName(out, attr->ns, attr->name);
    out += "=\"";
    for (const xmlNode* part = attr->children; part != nullptr; part = part->next) {
      if (part->type == XML_TEXT_NODE) {
        AppendEscaped(out, part->content, true);
      } else if (part->type == XML_ENTITY_REF_NODE) {
        out += '&';
        out += AsChars(part->name);
        out += ';';
      }
    }
    out += '"';
  }
}

// Writes one node that has no children to write: everything but an element with children.
void AppendLeaf(std::string& out, const xmlNode* node) {
  switch (node->type) {
    case XML_ELEMENT_NODE:
      AppendStartTag(out, node);
      out += "/>";
      break;
    case XML_TEXT_NODE:
      AppendEscaped(out, node->content, false);
      break;
    case XML_CDATA_SECTION_NODE:
      out += "<![CDATA[";
      if (node->content != nullptr) out += AsChars(node->content);
      out += "]]>";
      break;
    case XML_COMMENT_NODE:
      out += "<!--";
      if (node->content != nullptr) out += AsChars(node->content);
      out += "-->";
      break;
    case XML_PI_NODE:
      out += "<?";
      out += AsChars(node->name);
      if (node->content != nullptr && *node->content != 0) {
        out += ' ';
        out += AsChars(node->content);
      }
      out += "?>";
      break;
    case XML_ENTITY_REF_NODE:
      out += '&';
      out += AsChars(node->name);
      out += ';';
      break;
    default:
      break;
  }
}

// Writes the subtree of node as markup, without recursion; an entity reference is written as
// the reference and never entered.
void AppendMarkup(std::string& out, const xmlNode* top) {
  const xmlNode* node = top;
  while (node != nullptr) {
    if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
      AppendStartTag(out, node);
      out += '>';
      node = node->children;
      continue;
    }
    AppendLeaf(out, node);
    // Close every element whose last child this was, up to the top of the subtree.
    while (node != top && node->next == nullptr) {
      node = node->parent;
      out += "</";
      AppendQName(out, node->ns, node->name);
      out += '>';
    }
    node = node == top ? nullptr : node->next;
  }
}

}  // namespace

XmlDocPtr ParseXml(std::string_view bytes) {
  InitLibxml();
  if (bytes.empty()) ThrowParseError("Document is empty", 1, bytes);
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) ThrowParseError("Document is too large", 1, bytes);

  ParserCtxtPtr ctxt(xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size())));
  if (!ctxt) throw std::bad_alloc();
  // No NOENT, DTDLOAD, HUGE or NOCDATA: references stay references, no DTD is fetched, libxml2's limits
  // on depth and entity amplification stay in force, and CDATA sections stay sections.
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  FirstError first;
  ctxt->_private = &first;
  ctxt->sax->serror = RecordError;

  xmlParseDocument(ctxt.get());
  XmlDocPtr doc(ctxt->myDoc);
  ctxt->myDoc = nullptr;

  if (first.set || !ctxt->wellFormed || !ctxt->nsWellFormed) {
    if (first.set) ThrowParseError(first.reason, first.line, bytes);
    const xmlError& last = ctxt->lastError;
    ThrowParseError(last.message != nullptr ? last.message : "XML parse error", last.line, bytes);
  }
  // libxml2 takes a NUL character for the end of the input and stops there without complaint.
  const xmlParserInput* input = ctxt->input;
  if (input != nullptr) {
    bool left = input->cur != nullptr && input->end != nullptr && input->cur < input->end;
    if (!left && input->buf != nullptr && input->buf->raw != nullptr) left = xmlBufUse(input->buf->raw) > 0;
    if (left) {
      bool nul = input->cur != nullptr && input->cur < input->end && *input->cur == 0;
      ThrowParseError(nul ? "NUL character in document" : "Extra content at the end of the document",
                      input->line, bytes);
    }
  }
  if (!doc) ThrowParseError("Document is empty", 1, bytes);
  DropBlankText(doc.get());
  return doc;
}

std::string_view LocalName(const xmlNode* node) {
  return node != nullptr && node->name != nullptr ? std::string_view(AsChars(node->name))
                                                  : std::string_view();
}

std::string_view NamespaceUri(const xmlNode* node) {
  if (node == nullptr || node->ns == nullptr || node->ns->href == nullptr) return {};
  return AsChars(node->ns->href);
}

std::string NodeMarkup(const xmlNode* node) {
  std::string out;
  if (node != nullptr) AppendMarkup(out, node);
  return out;
}

std::string ChildrenMarkup(const xmlNode* node) {
  std::string out;
  if (node == nullptr || node->type != XML_ELEMENT_NODE) return out;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) AppendMarkup(out, child);
  return out;
}

std::string DirectText(const xmlNode* node) {
  std::string out;
  if (node == nullptr || node->type == XML_ENTITY_REF_NODE) return out;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) &&
        child->content != nullptr) {
      out += AsChars(child->content);
    }
  }
  return out;
}

std::optional<std::string> AttributeValue(const xmlNode* element, std::string_view local_name,
                                          std::string_view namespace_uri) {
  if (element == nullptr || element->type != XML_ELEMENT_NODE) return std::nullopt;
  for (const xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
    if (LocalName(reinterpret_cast<const xmlNode*>(attr)) != local_name) continue;
    std::string_view ns = attr->ns != nullptr && attr->ns->href != nullptr ? AsChars(attr->ns->href) : "";
    if (ns != namespace_uri) continue;
    std::string value;
    AppendTextList(value, attr->children);
    return value;
  }
  return std::nullopt;
}

}  // namespace trovik::soap
