#include "xml_parse.h"

#include <libxml/SAX2.h>
#include <libxml/dict.h>
#include <libxml/encoding.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "text.h"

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
  // Attribute declarations of the document type seen so far.
  std::size_t attribute_declarations = 0;
};

// No reason quoted from libxml2 grows beyond this: its messages may quote what the document holds.
constexpr std::size_t kMaxReason = 300;

// text, cut at a character boundary once it is longer than kMaxReason.
std::string Capped(std::string_view text) {
  if (text.size() <= kMaxReason) return std::string(text);
  std::size_t end = kMaxReason;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

void Record(FirstError* first, const xmlError* error) {
  if (first == nullptr || error == nullptr || error->level < XML_ERR_ERROR || first->set) return;
  first->set = true;
  first->reason = Capped(error->message != nullptr ? error->message : "XML parse error");
  first->line = error->line;
}

void RecordError(void* user_data, xmlErrorPtr error) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(user_data);
  if (ctxt != nullptr) Record(static_cast<FirstError*>(ctxt->_private), error);
}

// What libxml2 reports on no parser context while a document is read: encoding and I/O errors, and
// running out of memory. Left to its defaults, it writes them to standard error, as often as they
// recur. Here an error counts as one of the document, at the line the parser has reached, and
// generic text is kept up to a bound for a failure that has no other reason.
struct ContextFreeErrors {
  FirstError* first = nullptr;
  xmlParserCtxtPtr ctxt = nullptr;
  std::string generic;
};

void RecordContextFreeError(void* user_data, xmlErrorPtr error) {
  auto* errors = static_cast<ContextFreeErrors*>(user_data);
  if (errors == nullptr || errors->first == nullptr || errors->first->set) return;
  Record(errors->first, error);
  if (errors->first->set && errors->first->line <= 0 && errors->ctxt != nullptr &&
      errors->ctxt->input != nullptr) {
    errors->first->line = errors->ctxt->input->line;
  }
}

// NOLINTNEXTLINE(cert-dcl50-cpp): the signature libxml2 calls
void CollectGenericError(void* user_data, const char* format, ...) {
  auto* errors = static_cast<ContextFreeErrors*>(user_data);
  if (errors == nullptr || format == nullptr || errors->generic.size() >= kMaxReason) return;
  std::array<char, kMaxReason + 1> text{};
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text.data(), text.size(), format, arguments);
  va_end(arguments);
  errors->generic += text.data();
  errors->generic = Capped(errors->generic);
}

// While it lives, libxml2's handlers for this thread report into errors; the ones before come back
// when it ends.
class ContextFreeErrorsTo {
 public:
  explicit ContextFreeErrorsTo(ContextFreeErrors& errors)
      : structured_(xmlStructuredError),
        structured_context_(xmlStructuredErrorContext),
        generic_(xmlGenericError),
        generic_context_(xmlGenericErrorContext) {
    xmlSetStructuredErrorFunc(&errors, RecordContextFreeError);
    xmlSetGenericErrorFunc(&errors, CollectGenericError);
  }
  ~ContextFreeErrorsTo() {
    xmlSetStructuredErrorFunc(structured_context_, structured_);
    xmlSetGenericErrorFunc(generic_context_, generic_);
  }
  ContextFreeErrorsTo(const ContextFreeErrorsTo&) = delete;
  ContextFreeErrorsTo& operator=(const ContextFreeErrorsTo&) = delete;

 private:
  xmlStructuredErrorFunc structured_;
  void* structured_context_;
  xmlGenericErrorFunc generic_;
  void* generic_context_;
};

// Ends the parse with reason as its first error, at the line the parser has reached.
void StopParse(xmlParserCtxtPtr ctxt, std::string reason) {
  auto* first = static_cast<FirstError*>(ctxt->_private);
  if (first != nullptr && !first->set) {
    first->set = true;
    first->reason = std::move(reason);
    first->line = ctxt->input != nullptr ? ctxt->input->line : 0;
  }
  xmlStopParser(ctxt);
}

bool IsXmlSpace(xmlChar c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string TooMany(const char* what, std::size_t bound) {
  return "Too many " + std::string(what) + " (more than " + std::to_string(bound) + ")";
}

// libxml2 2.9 looks a prefix up by walking every namespace in scope, and its name dictionary stops
// growing its table at a fixed size; both are checked as the tree is built, before they cost much.
bool WithinTreeBounds(xmlParserCtxtPtr ctxt) {
  if (ctxt->nsNr / 2 > static_cast<int>(kMaxNamespacesInScope)) {
    StopParse(ctxt, TooMany("namespaces in scope", kMaxNamespacesInScope));
    return false;
  }
  if (ctxt->dict != nullptr && static_cast<std::size_t>(xmlDictSize(ctxt->dict)) > kMaxDistinctNames) {
    StopParse(ctxt, TooMany("distinct names", kMaxDistinctNames));
    return false;
  }
  return true;
}

void BoundedStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                         int nb_namespaces, const xmlChar** namespaces, int nb_attributes, int nb_defaulted,
                         const xmlChar** attributes) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  if (!WithinTreeBounds(ctxt)) return;
  // The elements this one stands in; libxml2's own bound lets one level more through.
  if (ctxt->nameNr >= static_cast<int>(kMaxDepth)) {
    StopParse(ctxt, TooMany("levels of nesting", kMaxDepth));
    return;
  }
  xmlSAX2StartElementNs(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted,
                        attributes);
}

// Short texts are interned in the dictionary too.
void BoundedCharacters(void* ctx, const xmlChar* text, int length) {
  if (!WithinTreeBounds(static_cast<xmlParserCtxtPtr>(ctx))) return;
  xmlSAX2Characters(ctx, text, length);
}

void BoundedProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data) {
  if (!WithinTreeBounds(static_cast<xmlParserCtxtPtr>(ctx))) return;
  xmlSAX2ProcessingInstruction(ctx, target, data);
}

constexpr const char* kParameterEntity = "Parameter entity in the document type";

// Parameter entities are refused outright: libxml2 neither counts nor bounds their references, and
// no answer or WSDL document needs one. Their declaration stops the parse, and so does a reference
// to one never declared.
xmlEntityPtr RefuseParameterEntity(void* ctx, const xmlChar* /*name*/) {
  StopParse(static_cast<xmlParserCtxtPtr>(ctx), kParameterEntity);
  return nullptr;
}

// Declarations of the document type intern their names too.
void BoundedEntityDecl(void* ctx, const xmlChar* name, int type, const xmlChar* public_id,
                       const xmlChar* system_id, xmlChar* content) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  if (type == XML_INTERNAL_PARAMETER_ENTITY || type == XML_EXTERNAL_PARAMETER_ENTITY) {
    StopParse(ctxt, kParameterEntity);
    return;
  }
  if (!WithinTreeBounds(ctxt)) return;
  xmlSAX2EntityDecl(ctx, name, type, public_id, system_id, content);
}

void BoundedElementDecl(void* ctx, const xmlChar* name, int type, xmlElementContentPtr content) {
  if (!WithinTreeBounds(static_cast<xmlParserCtxtPtr>(ctx))) return;
  xmlSAX2ElementDecl(ctx, name, type, content);
}

void BoundedNotationDecl(void* ctx, const xmlChar* name, const xmlChar* public_id, const xmlChar* system_id) {
  if (!WithinTreeBounds(static_cast<xmlParserCtxtPtr>(ctx))) return;
  xmlSAX2NotationDecl(ctx, name, public_id, system_id);
}

void BoundedUnparsedEntityDecl(void* ctx, const xmlChar* name, const xmlChar* public_id,
                               const xmlChar* system_id, const xmlChar* notation) {
  if (!WithinTreeBounds(static_cast<xmlParserCtxtPtr>(ctx))) return;
  xmlSAX2UnparsedEntityDecl(ctx, name, public_id, system_id, notation);
}

// libxml2 applies each declared default to every start tag of its element, checking it against the
// attributes already there, and a defaulted namespace declaration becomes a node on every such
// element. The declarations are counted here, as the parser reads them.
void BoundedAttributeDecl(void* ctx, const xmlChar* element, const xmlChar* name, int type, int def,
                          const xmlChar* default_value, xmlEnumerationPtr values) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  if (!WithinTreeBounds(ctxt)) {
    xmlFreeEnumeration(values);
    return;
  }
  auto* first = static_cast<FirstError*>(ctxt->_private);
  const std::string_view attribute = name != nullptr ? reinterpret_cast<const char*>(name) : "";
  const bool namespace_default =
      default_value != nullptr && (attribute == "xmlns" || attribute.substr(0, 6) == "xmlns:");
  std::string problem;
  if (namespace_default) {
    problem = "Namespace declaration by default in the document type";
  } else if (first != nullptr && ++first->attribute_declarations > kMaxAttributeDeclarations) {
    problem = TooMany("attribute declarations", kMaxAttributeDeclarations);
  }
  if (!problem.empty()) {
    xmlFreeEnumeration(values);
    StopParse(ctxt, std::move(problem));
    return;
  }
  xmlSAX2AttributeDecl(ctx, element, name, type, def, default_value, values);
}

// The ASCII characters a scan stops at: in a start tag, and inside an attribute value.
using StopTable = std::array<bool, 128>;
constexpr StopTable Stops(std::string_view characters) {
  StopTable table{};
  for (char c : characters) table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr StopTable kTagStops = Stops("<>=\"'");
constexpr StopTable kValueStops = Stops("<&\"'");

// The document as libxml2 decodes it, in UTF-8.
struct ByteView {
  const unsigned char* data;
  std::size_t size;

  // The first byte from i on that is c; size when there is none.
  std::size_t Find(std::size_t i, unsigned char c) const {
    if (i >= size) return size;
    const void* found = std::memchr(data + i, c, size - i);
    return found ? static_cast<std::size_t>(static_cast<const unsigned char*>(found) - data) : size;
  }

  // The first byte from i on that is one of stops; size when there is none.
  std::size_t Skip(std::size_t i, const StopTable& stops) const {
    if (i >= size) return size;
    const unsigned char* p = data + i;
    const unsigned char* const end = data + size;
    while (p < end && (*p >= 128 || !stops[*p])) ++p;
    return static_cast<std::size_t>(p - data);
  }

  std::uint32_t operator[](std::size_t i) const { return i < size ? data[i] : 0; }
};

struct ShapeProblem {
  std::string reason;
  std::size_t unit = 0;  // where it was found
};

// The cheap look at a document before libxml2 sees it: counts the attributes of each start tag, whose
// duplicate check is quadratic in libxml2 2.9, and the references to declared entities, each of which
// becomes a node of its own (in attribute values too). Comments, CDATA sections, processing
// instructions and declarations are stepped over. A document this misreads is malformed, and libxml2
// refuses it anyway.
std::optional<ShapeProblem> ScanShape(const ByteView& v) {
  const std::size_t n = v.size;
  const auto starts = [&v](std::size_t i, std::string_view text) {
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (v[i + k] != static_cast<unsigned char>(text[k])) return false;
    }
    return true;
  };
  // The unit after the next occurrence of text from i; n when there is none.
  const auto after = [&](std::size_t i, std::string_view text) {
    while ((i = v.Find(i, static_cast<unsigned char>(text[0]))) + text.size() <= n) {
      if (starts(i, text)) return i + text.size();
      ++i;
    }
    return n;
  };
  std::size_t references = 0;
  // A reference at i ('&'), unless to a character or to a predefined entity.
  const auto counts_reference = [&](std::size_t i) {
    if (v[i + 1] == '#') return false;
    for (std::string_view predefined : {"amp;", "lt;", "gt;", "quot;", "apos;"}) {
      if (starts(i + 1, predefined)) return false;
    }
    return true;
  };
  std::size_t i = 0;
  // The next '<' and '&' from i on, each searched again only once i has passed it.
  std::size_t markup = v.Find(0, '<');
  std::size_t ampersand = v.Find(0, '&');
  while (i < n) {
    // Text is passed over to the next markup or reference.
    if (markup < i) markup = v.Find(i, '<');
    if (ampersand < i) ampersand = v.Find(i, '&');
    if (ampersand < markup) {
      if (counts_reference(ampersand) && ++references > kMaxEntityReferences) {
        return ShapeProblem{TooMany("entity references", kMaxEntityReferences), ampersand};
      }
      i = ampersand + 1;
      ampersand = v.Find(i, '&');
      continue;
    }
    i = markup;
    if (i >= n) break;
    const std::uint32_t next = v[i + 1];
    if (next == '!' && starts(i, "<!--")) {
      i = after(i + 4, "-->");
    } else if (next == '!' && starts(i, "<![CDATA[")) {
      i = after(i + 9, "]]>");
    } else if (next == '?') {
      i = after(i + 2, "?>");
    } else if (next == '!') {
      // A declaration, the document type with its internal subset included.
      std::size_t depth = 0;
      std::size_t nested = 0;
      for (i += 2; i < n; ++i) {
        const std::uint32_t d = v[i];
        if (d == '"' || d == '\'') {
          const std::uint32_t quote = d;
          for (++i; i < n && v[i] != quote; ++i) {
          }
        } else if (starts(i, "<!--")) {
          i = after(i + 4, "-->") - 1;
        } else if (starts(i, "<?")) {
          i = after(i + 2, "?>") - 1;
        } else if (d == '[') {
          ++depth;
        } else if (d == ']') {
          if (depth > 0) --depth;
        } else if (d == '<') {
          ++nested;
        } else if (d == '>') {
          if (nested > 0) {
            --nested;
          } else if (depth == 0) {
            break;
          }
        }
      }
      ++i;
    } else if (next == '/') {
      i = after(i + 2, ">");
    } else {
      // A start tag: one '=' outside the quotes per attribute, namespace declarations included.
      const std::size_t tag = i;
      std::size_t attributes = 0;
      for (++i; (i = v.Skip(i, kTagStops)) < n; ++i) {
        const std::uint32_t d = v[i];
        if (d == '>' || d == '<') break;
        if (d == '=') {
          if (++attributes > kMaxAttributesPerElement) {
            return ShapeProblem{TooMany("attributes on one element", kMaxAttributesPerElement), tag};
          }
        } else if (d == '"' || d == '\'') {
          const std::uint32_t quote = d;
          for (++i; (i = v.Skip(i, kValueStops)) < n; ++i) {
            const std::uint32_t e = v[i];
            if (e == quote || e == '<') break;
            if (e == '&' && counts_reference(i) && ++references > kMaxEntityReferences) {
              return ShapeProblem{TooMany("entity references", kMaxEntityReferences), i};
            }
          }
          if (i < n && v[i] == '<') break;
        }
      }
      if (i < n && v[i] == '>') ++i;
    }
  }
  return std::nullopt;
}

int LineOfUnit(const ByteView& v, std::size_t unit) {
  int line = 1;
  for (std::size_t i = 0; i < unit && i < v.size; ++i) {
    if (v[i] == '\n') ++line;
  }
  return line;
}

[[noreturn]] void ThrowParseError(std::string reason, int line, std::string_view bytes);

void IgnoreError(void* /*user_data*/, xmlErrorPtr /*error*/) {}

// Refuses a document that libxml2 2.9 would spend far more time or memory on than its size suggests.
// The look is taken at the document as libxml2 decodes it: a parser of its own reads the byte-order
// mark and the XML declaration exactly as the real parse will, switching encodings where that one
// will, and then converts the rest the same way. What it finds is reported at the line of the source.
void CheckShape(std::string_view bytes) {
  ParserCtxtPtr ctxt(xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size())));
  if (!ctxt) throw std::bad_alloc();
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  // Its errors are the real parse's to report.
  ctxt->sax->serror = IgnoreError;
  xmlParserInputPtr input = ctxt->input;
  if (input == nullptr) throw std::bad_alloc();
  // How xmlParseDocument begins.
  if (input->end - input->cur >= 4) {
    const xmlCharEncoding detected = xmlDetectCharEncoding(input->cur, 4);
    if (detected != XML_CHAR_ENCODING_NONE) xmlSwitchEncoding(ctxt.get(), detected);
  }
  if (input->end - input->cur < 35) xmlParserInputGrow(input, INPUT_CHUNK);
  if (input->end - input->cur >= 6 && std::memcmp(input->cur, "<?xml", 5) == 0 && IsXmlSpace(input->cur[5])) {
    xmlParseXMLDecl(ctxt.get());
  }
  input = ctxt->input;
  if (ctxt->instate == XML_PARSER_EOF || input == nullptr || input->buf == nullptr || input->cur == nullptr) {
    return;  // the real parse stops there as well
  }
  // Everything libxml2 can decode, converted into the parser's buffer as the real parse will.
  const auto offset = static_cast<std::size_t>(input->cur - input->base);
  while (input->buf->encoder != nullptr && input->buf->raw != nullptr && xmlBufUse(input->buf->raw) > 0 &&
         xmlParserInputBufferGrow(input->buf, INPUT_CHUNK) > 0) {
  }
  const xmlChar* content = xmlBufContent(input->buf->buffer);
  const std::size_t size = xmlBufUse(input->buf->buffer);
  if (content == nullptr || offset > size) return;
  const ByteView view{content + offset, size - offset};
  if (std::optional<ShapeProblem> problem = ScanShape(view)) {
    ThrowParseError(std::move(problem->reason), input->line + LineOfUnit(view, problem->unit) - 1, bytes);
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

// The start of the given line (counted from 1) of the source, as a failure quotes it (QuotedStart). The
// source is read as UTF-16 when it starts like a UTF-16 document, else as UTF-8; a byte order mark at
// its very start is not quoted. Only the start of that line is decoded: a line feed is one unit in
// either encoding, and 40 characters and the one after them take at most 43 units of four bytes.
std::string LineStart(std::string_view bytes, int line) {
  auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
  using namespace std::string_view_literals;
  const bool big_endian = starts("\xFE\xFF"sv) || starts("\0<\0?"sv);
  const bool utf16 = big_endian || starts("\xFF\xFE"sv) || starts("<\0?\0"sv);
  std::size_t offset = 0;
  if (utf16) {
    const std::size_t lf_at = big_endian ? 1 : 0;
    for (int current = 1; current < line && offset + 1 < bytes.size(); offset += 2) {
      if (bytes[offset + lf_at] == '\n' && bytes[offset + 1 - lf_at] == '\0') ++current;
    }
  } else {
    for (int current = 1; current < line && offset < bytes.size(); ++current) {
      const std::size_t lf = bytes.find('\n', offset);
      offset = lf == std::string_view::npos ? bytes.size() : lf + 1;
    }
  }
  offset = std::min(offset, bytes.size());
  constexpr std::size_t kWindow = 43 * 4;
  const std::string_view window = bytes.substr(offset, kWindow);
  std::string utf8;
  if (utf16) {
    for (const std::uint32_t code : DecodeUtf16(window, big_endian)) AppendUtf8(utf8, code);
  }
  std::string_view text = utf16 ? std::string_view(utf8) : window;
  if (offset == 0 && text.starts_with("\xEF\xBB\xBF"sv)) text.remove_prefix(3);
  return QuotedStart(text, kQuotedCharacters);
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

bool IsBlank(const xmlChar* text) {
  if (text == nullptr) return true;
  for (; *text != 0; ++text) {
    if (!soap::IsBlank(static_cast<char>(*text))) return false;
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
  if (attribute) {
    AppendXmlAttribute(out, AsChars(text));
  } else {
    AppendXmlText(out, AsChars(text));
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

namespace {

// `options`: parser options beyond the safe ones every parse has.
XmlDocPtr Parse(std::string_view bytes, int options) {
  InitLibxml();
  if (bytes.empty()) ThrowParseError("Document is empty", 1, bytes);
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) ThrowParseError("Document is too large", 1, bytes);
  {
    // What the look reports is the real parse's to report again.
    ContextFreeErrors ignored;
    const ContextFreeErrorsTo during_look(ignored);
    CheckShape(bytes);
  }
  FirstError first;
  ContextFreeErrors context_free;
  context_free.first = &first;
  const ContextFreeErrorsTo during_parse(context_free);

  ParserCtxtPtr ctxt(xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size())));
  if (!ctxt) throw std::bad_alloc();
  // No NOENT, DTDLOAD, HUGE or NOCDATA: references stay references, no DTD is fetched, libxml2's limits
  // on depth and entity amplification stay in force, and CDATA sections stay sections.
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | options);
  context_free.ctxt = ctxt.get();
  ctxt->_private = &first;
  ctxt->sax->serror = RecordError;
  ctxt->sax->startElementNs = BoundedStartElement;
  ctxt->sax->characters = BoundedCharacters;
  ctxt->sax->processingInstruction = BoundedProcessingInstruction;
  ctxt->sax->attributeDecl = BoundedAttributeDecl;
  ctxt->sax->entityDecl = BoundedEntityDecl;
  ctxt->sax->elementDecl = BoundedElementDecl;
  ctxt->sax->notationDecl = BoundedNotationDecl;
  ctxt->sax->unparsedEntityDecl = BoundedUnparsedEntityDecl;
  ctxt->sax->getParameterEntity = RefuseParameterEntity;

  xmlParseDocument(ctxt.get());
  XmlDocPtr doc(ctxt->myDoc);
  ctxt->myDoc = nullptr;

  if (first.set || !ctxt->wellFormed || !ctxt->nsWellFormed) {
    if (first.set) ThrowParseError(first.reason, first.line, bytes);
    const xmlError& last = ctxt->lastError;
    std::string reason = last.message != nullptr ? Capped(last.message) : "";
    if (reason.empty()) reason = !context_free.generic.empty() ? context_free.generic : "XML parse error";
    ThrowParseError(std::move(reason), last.line, bytes);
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

}  // namespace

namespace {

// Parse with every failure an EDOMParseError.
XmlDocPtr ParseOrThrow(std::string_view bytes, int options) {
  try {
    return Parse(bytes, options);
  } catch (const Exception&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw EDOMParseError("Not enough memory to parse the document of " + std::to_string(bytes.size()) +
                         " bytes");
  } catch (const std::exception& e) {
    throw EDOMParseError(std::string("The document cannot be parsed: ") + e.what());
  }
}

}  // namespace

XmlDocPtr ParseXml(std::string_view bytes) { return ParseOrThrow(bytes, 0); }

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

namespace trovik::soap {

namespace {

const xmlNode* AsNode(const void* node) { return static_cast<const xmlNode*>(node); }

const xmlNode* ElementFrom(const xmlNode* node) {
  while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->next;
  return node;
}

}  // namespace

std::string_view XmlElement::LocalName() const { return soap::LocalName(AsNode(node_)); }

std::string_view XmlElement::NamespaceUri() const { return soap::NamespaceUri(AsNode(node_)); }

XmlElement XmlElement::FirstChild() const {
  return node_ != nullptr ? XmlElement(ElementFrom(AsNode(node_)->children)) : XmlElement();
}

XmlElement XmlElement::NextSibling() const {
  return node_ != nullptr ? XmlElement(ElementFrom(AsNode(node_)->next)) : XmlElement();
}

XmlElement XmlElement::Parent() const {
  const xmlNode* parent = node_ != nullptr ? AsNode(node_)->parent : nullptr;
  return parent != nullptr && parent->type == XML_ELEMENT_NODE ? XmlElement(parent) : XmlElement();
}

std::optional<std::string> XmlElement::Attribute(std::string_view local_name,
                                                 std::string_view namespace_uri) const {
  return AttributeValue(AsNode(node_), local_name, namespace_uri);
}

std::string XmlElement::DirectText() const { return soap::DirectText(AsNode(node_)); }

std::string XmlElement::Markup() const { return NodeMarkup(AsNode(node_)); }

// The tree's names are its own, not shared with the parser's name dictionary: libxml2 counts the
// references to every dictionary under one lock of the whole process, which threads parsing at once
// (the sandbox's) would wait for.
XmlDocument XmlDocument::Parse(std::string_view bytes) {
  return XmlDocument(ParseOrThrow(bytes, XML_PARSE_NODICT).release());
}

XmlDocument::XmlDocument(XmlDocument&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}

XmlDocument& XmlDocument::operator=(XmlDocument&& other) noexcept {
  if (this != &other) {
    if (doc_ != nullptr) xmlFreeDoc(static_cast<xmlDoc*>(doc_));
    doc_ = std::exchange(other.doc_, nullptr);
  }
  return *this;
}

XmlDocument::~XmlDocument() {
  if (doc_ != nullptr) xmlFreeDoc(static_cast<xmlDoc*>(doc_));
}

XmlElement XmlDocument::Root() const {
  return doc_ != nullptr ? XmlElement(xmlDocGetRootElement(static_cast<const xmlDoc*>(doc_))) : XmlElement();
}

bool XmlDocument::HasDocumentType() const {
  const auto* doc = static_cast<const xmlDoc*>(doc_);
  return doc != nullptr && (doc->intSubset != nullptr || doc->extSubset != nullptr);
}

}  // namespace trovik::soap
