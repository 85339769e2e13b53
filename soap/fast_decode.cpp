#include "fast_decode.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text.h"
#include "value_codec.h"

namespace trovik::soap {

namespace {

// Bounds far inside those of the tree decoder, so that nothing read here could have failed there:
// libxml2's limits on text, names and depth, and the parser's bounds on attributes, namespaces in
// scope, distinct names and entity references. A document beyond them goes to the tree decoder.
constexpr std::size_t kMaxDocument = std::size_t{4} << 20;
constexpr std::size_t kMaxName = 256;
constexpr int kMaxElements = 64;
constexpr int kMaxDepth = 8;
constexpr int kMaxAttributes = 16;  // on one element, namespace declarations included
constexpr int kMaxNamespaces = 16;  // declared and in scope at once

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// An element as the tree decoder would see it once blank text is dropped. Set when it is read.
struct Element {
  std::string_view qname;  // as written, for its end tag
  std::string_view local;
  int first_child;
  int last_child;
  int next_sibling;
  int element_children;
  // The text between the tags of an element without element children, as written.
  std::string_view text;
  bool text_needs_decoding;  // holds a reference or a carriage return
  bool text_blank;           // only white space once decoded, so the tree holds no text node
};

struct Namespace {
  std::string_view prefix;  // empty for the default namespace
  std::string_view uri;
  int depth;
};

// Classes of ASCII bytes, looked up in one table.
enum CharClass : unsigned char {
  kSpaceChar = 1,      // white space
  kNameStartChar = 2,  // may start a name here: letters and '_'
  kNameChar = 4,       // may follow in a name: those, digits, '.' and '-'
  kUriChar = 8,        // may stand in the path, query or fragment of a namespace URI here
  kSchemeChar = 16,    // may follow the first letter of a URI scheme
  kHostChar = 32,      // may stand in a host name
  kValueChar = 64,     // stands for itself in an attribute value: neither markup nor a quote
};
constexpr std::array<unsigned char, 256> CharClasses() {
  std::array<unsigned char, 256> classes{};
  for (unsigned c = 0; c < 128; ++c) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    unsigned char k = 0;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') k |= kSpaceChar;
    if (alpha || c == '_') k |= kNameStartChar | kNameChar;
    if (digit || c == '.' || c == '-') k |= kNameChar;
    if (alpha || digit ||
        std::string_view("-._~/:@!$*+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
      k |= kUriChar;
    }
    if (alpha || digit || c == '+' || c == '-' || c == '.') k |= kSchemeChar;
    if (alpha || digit || c == '.' || c == '-') k |= kHostChar;
    if ((c >= 0x20 && c < 0x80 && c != '<' && c != '&' && c != '"' && c != '\'') || c == '\t' || c == '\n' ||
        c == '\r') {
      k |= kValueChar;
    }
    classes[c] = k;
  }
  return classes;
}
constexpr std::array<unsigned char, 256> kCharClasses = CharClasses();

bool Is(char c, CharClass k) { return (kCharClasses[static_cast<unsigned char>(c)] & k) != 0; }
// Storage for a T that is set before it is read, so that nothing is written when a Reader is made.
template <typename T>
union Slot {
  Slot() {}  // leaves the value unset on purpose
  T value;
};

bool IsSpace(unsigned char c) { return (kCharClasses[c] & kSpaceChar) != 0; }
bool IsNameStart(unsigned char c) { return (kCharClasses[c] & kNameStartChar) != 0; }
bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr std::uint64_t kMaxPort = 0x7FFFFFFF;

// A plain absolute URI, as libxml2 checks namespace names: a scheme, then either "//", a host of
// letters, digits, dots and hyphens, an optional port of at most 2^31 - 1 and a path, or a path that does not
// start with
// "//"; then optional query and fragment. Anything else is left to the parser's own check.
bool IsPlainUri(std::string_view uri) {
  std::size_t i = 0;
  if (uri.empty() || !IsAlpha(static_cast<unsigned char>(uri[0]))) return false;
  while (i < uri.size() && Is(uri[i], kSchemeChar)) ++i;
  if (i == uri.size() || uri[i] != ':') return false;
  ++i;
  if (uri.substr(i, 2) == "//") {
    i += 2;
    const std::size_t host = i;
    while (i < uri.size() && Is(uri[i], kHostChar)) ++i;
    if (i == host) return false;
    if (i < uri.size() && uri[i] == ':') {
      // libxml2 refuses a port beyond the range of an int; leading zeros do not count.
      const std::size_t port = ++i;
      std::uint64_t value = 0;
      for (; i < uri.size() && IsDigit(static_cast<unsigned char>(uri[i])); ++i) {
        value = value * 10 + static_cast<unsigned char>(uri[i] - '0');
        if (value > kMaxPort) return false;
      }
      if (i == port) return false;
    }
    if (i < uri.size() && uri[i] != '/' && uri[i] != '?' && uri[i] != '#') return false;
  } else if (i == uri.size()) {
    return false;
  }
  bool fragment = false;
  for (; i < uri.size(); ++i) {
    const auto c = static_cast<unsigned char>(uri[i]);
    if (c == '#') {
      if (fragment) return false;
      fragment = true;
    } else if (c != '?' && (kCharClasses[c] & kUriChar) == 0) {
      return false;
    }
  }
  return true;
}

// The namespaces nearly every answer declares, plain URIs all.
bool IsWellKnown(std::string_view uri) {
  return uri == kSoapEnvelopeNamespace || uri == kXmlSchemaInstanceNamespace || uri == kXmlSchemaNamespace ||
         uri == kSoapEncodingNamespace;
}

bool IsBlankCode(std::uint32_t c) { return c < 0x80 && IsBlank(static_cast<char>(c)); }

// The length of the shortest-form UTF-8 sequence at p of a character XML allows; 0 if there is none.
std::size_t Utf8Length(const char* p, const char* end) {
  const Utf8Char c = DecodeUtf8At(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
  return c.valid && IsXmlChar(c.code) ? c.length : 0;
}

// A reference to a predefined entity or to a character XML allows; length 0 for anything else.
struct Reference {
  std::size_t length = 0;
  std::uint32_t code = 0;
};

Reference ReadReference(const char* p, const char* end) {
  const std::string_view rest(p, std::min<std::size_t>(static_cast<std::size_t>(end - p), 12));
  static constexpr std::pair<std::string_view, char> kPredefined[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''},
  };
  for (const auto& [name, c] : kPredefined) {
    if (rest.substr(0, name.size()) == name) return {name.size(), static_cast<std::uint32_t>(c)};
  }
  if (rest.size() < 4 || rest[1] != '#') return {};
  const bool hex = rest[2] == 'x';
  std::size_t i = hex ? 3 : 2;
  std::uint32_t value = 0;
  std::size_t digits = 0;
  for (; i < rest.size() && rest[i] != ';'; ++i, ++digits) {
    const char d = rest[i];
    std::uint32_t digit = 0;
    if (d >= '0' && d <= '9') {
      digit = static_cast<std::uint32_t>(d - '0');
    } else if (hex && d >= 'a' && d <= 'f') {
      digit = static_cast<std::uint32_t>(d - 'a' + 10);
    } else if (hex && d >= 'A' && d <= 'F') {
      digit = static_cast<std::uint32_t>(d - 'A' + 10);
    } else {
      return {};
    }
    if (digits == 7) return {};
    value = value * (hex ? 16 : 10) + digit;
  }
  if (i >= rest.size() || digits == 0 || !IsXmlChar(value)) return {};
  return {i + 1, value};
}

// Text already read by Reader::Text, as parsed: references replaced, line ends made line feeds.
void DecodeText(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    if (*p == '&') {
      const Reference reference = ReadReference(p, end);
      AppendUtf8(out, reference.code);
      p += reference.length;
    } else if (*p == '\r') {
      out += '\n';
      ++p;
      if (p < end && *p == '\n') ++p;
    } else {
      out += *p++;
    }
  }
}

// How text treats a byte: passed over as a character, passed over as white space, or looked at.
enum class TextClass : unsigned char { Plain, Blank, Other };
constexpr std::array<TextClass, 256> TextClasses() {
  std::array<TextClass, 256> classes{};
  for (std::size_t c = 0; c < classes.size(); ++c) {
    classes[c] = c >= 0x20 && c < 0x80 ? TextClass::Plain : TextClass::Other;
  }
  classes[' '] = classes['\t'] = classes['\n'] = TextClass::Blank;
  classes['<'] = classes['&'] = classes['>'] = TextClass::Other;
  return classes;
}
constexpr std::array<TextClass, 256> kTextClasses = TextClasses();

// Reads a whole document into elements, or gives up on the first thing it does not read exactly.
class Reader {
 public:
  explicit Reader(std::string_view document) : p_(document.data()), end_(document.data() + document.size()) {}

  bool Read() {
    if (!Prolog() || p_ == end_ || *p_ != '<') return false;
    int open[kMaxDepth];
    int depth = 0;
    bool empty = false;
    if (!StartTag(-1, 0, empty) || empty) return false;
    open[depth++] = 0;
    if (!Text(&elements_[0].value)) return false;
    while (depth > 0) {
      // Text() stopped at '<'.
      if (end_ - p_ >= 2 && p_[1] == '/') {
        if (!EndTag(elements_[open[depth - 1]].value, depth - 1)) return false;
        --depth;
        if (depth == 0) break;
        if (!Text(nullptr)) return false;
        continue;
      }
      if (depth == kMaxDepth) return false;
      const int index = count_;
      if (!StartTag(open[depth - 1], depth, empty)) return false;
      if (empty) {
        PopNamespaces(depth);
        if (!Text(nullptr)) return false;
      } else {
        open[depth++] = index;
        if (!Text(&elements_[index].value)) return false;
      }
    }
    SkipSpace();
    return p_ == end_;
  }

  const Element& At(int index) const { return elements_[index].value; }
  std::string_view RootNamespace() const { return root_namespace_; }

 private:
  // The first byte from p on that is not of the class.
  const char* SkipWhile(const char* p, CharClass k) const {
    const char* const end = end_;
    const auto in = [k](char c) { return (kCharClasses[static_cast<unsigned char>(c)] & k) != 0; };
    if (k == kNameChar || k == kValueChar) {
      p = SkipWide(p, k);
      // Stopped inside a block at a byte of another class: that is the end.
      if (end - p >= 16 && !in(*p)) return p;
    }
    while (end - p >= 4 && in(p[0]) && in(p[1]) && in(p[2]) && in(p[3])) p += 4;
    while (p < end && in(*p)) ++p;
    return p;
  }

  // Steps over bytes of a name or of an attribute value sixteen at a time, as far as whole blocks reach;
  // SkipWhile reads on from where this stops. Only bytes that are surely of the class are passed over:
  // for a value, printable ASCII other than markup and quotes (tabs and line ends are left to SkipWhile).
  const char* SkipWide(const char* p, CharClass k) const {
#if defined(__SSE2__)
    const auto at_least = [](__m128i v, char low) { return _mm_cmpgt_epi8(v, _mm_set1_epi8(low)); };
    const auto equal = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    while (end_ - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i in;
      if (k == kNameChar) {
        // Bytes are compared as signed: shifted so that the range starts at -128, a byte below the
        // range's end (-128 + its length) is in it, whatever it was before.
        const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
        const __m128i letter =
            _mm_cmplt_epi8(_mm_add_epi8(lower, _mm_set1_epi8(static_cast<char>(128 - 'a'))),
                           _mm_set1_epi8(static_cast<char>(-128 + 26)));
        const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(128 - '0'))),
                                             _mm_set1_epi8(static_cast<char>(-128 + 10)));
        in = _mm_or_si128(_mm_or_si128(letter, digit),
                          _mm_or_si128(equal(v, '_'), _mm_or_si128(equal(v, '.'), equal(v, '-'))));
      } else {
        // 0x20 to 0x7F: above 0x1F as a signed byte, which bytes from 0x80 on are not.
        const __m128i markup = _mm_or_si128(_mm_or_si128(equal(v, '<'), equal(v, '&')),
                                            _mm_or_si128(equal(v, '"'), equal(v, '\'')));
        in = _mm_andnot_si128(markup, at_least(v, 0x1F));
      }
      const auto outside = static_cast<unsigned>(~_mm_movemask_epi8(in)) & 0xFFFFU;
      if (outside != 0) return p + __builtin_ctz(outside);
      p += 16;
    }
#else
    (void)k;
#endif
    return p;
  }

  bool Starts(std::string_view text) const {
    return static_cast<std::size_t>(end_ - p_) >= text.size() && std::string_view(p_, text.size()) == text;
  }

  bool Match(std::string_view text) {
    if (!Starts(text)) return false;
    p_ += text.size();
    return true;
  }

  // Steps over white space; whether there was any.
  bool SkipSpace() {
    // Most places where space may stand have none.
    if (p_ == end_ || !IsSpace(static_cast<unsigned char>(*p_))) return false;
    p_ = SkipWhile(p_ + 1, kSpaceChar);
    return true;
  }

  bool Equals() {
    SkipSpace();
    if (!Match("=")) return false;
    SkipSpace();
    return true;
  }

  // A quoted value of the XML declaration.
  bool DeclarationValue(std::string_view& value) {
    if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return false;
    const char quote = *p_++;
    const char* start = p_;
    while (p_ < end_ && *p_ != quote && p_ - start < 32) ++p_;
    if (p_ == end_ || *p_ != quote) return false;
    value = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  // A byte order mark, an XML declaration of version 1.0 in UTF-8, white space.
  bool Prolog() {
    Match("\xEF\xBB\xBF");
    if (Starts("<?xml") && end_ - p_ > 5 && IsSpace(static_cast<unsigned char>(p_[5]))) {
      p_ += 5;
      SkipSpace();
      std::string_view value;
      if (!Match("version") || !Equals() || !DeclarationValue(value) || value != "1.0") return false;
      bool space = SkipSpace();
      if (Starts("encoding")) {
        if (!space) return false;
        p_ += 8;
        if (!Equals() || !DeclarationValue(value) || !EqualsIgnoringCase(value, "UTF-8")) return false;
        space = SkipSpace();
      }
      if (Starts("standalone")) {
        if (!space) return false;
        p_ += 10;
        if (!Equals() || !DeclarationValue(value) || (value != "yes" && value != "no")) return false;
        SkipSpace();
      }
      if (!Match("?>")) return false;
    }
    SkipSpace();
    return true;
  }

  bool NcName() {
    if (p_ == end_ || !IsNameStart(static_cast<unsigned char>(*p_))) return false;
    ++p_;
    p_ = SkipWhile(p_, kNameChar);
    return true;
  }

  bool QName(std::string_view& qname, std::string_view& prefix, std::string_view& local) {
    const char* start = p_;
    if (!NcName()) return false;
    const char* colon = nullptr;
    if (p_ < end_ && *p_ == ':') {
      colon = p_++;
      if (!NcName()) return false;
    }
    qname = std::string_view(start, static_cast<std::size_t>(p_ - start));
    if (qname.size() > kMaxName) return false;
    if (colon == nullptr) {
      prefix = {};
      local = qname;
    } else {
      prefix = std::string_view(start, static_cast<std::size_t>(colon - start));
      local = std::string_view(colon + 1, static_cast<std::size_t>(p_ - colon - 1));
    }
    return true;
  }

  // An attribute value up to its closing quote, which is stepped over.
  bool Value(char quote, std::string_view& value) {
    const char* start = p_;
    while (p_ < end_ && *p_ != quote) {
      const auto c = static_cast<unsigned char>(*p_);
      if ((kCharClasses[c] & kValueChar) != 0) {
        p_ = SkipWhile(p_ + 1, kValueChar);
      } else if (c == '&') {
        const Reference reference = ReadReference(p_, end_);
        if (reference.length == 0) return false;
        p_ += reference.length;
      } else if (c >= 0x80) {
        const std::size_t length = Utf8Length(p_, end_);
        if (length == 0) return false;
        p_ += length;
      } else if (c == '\'' || c == '"') {
        ++p_;  // the other quote
      } else {
        return false;  // '<' or a control character
      }
    }
    if (p_ == end_) return false;
    value = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  const Namespace* Lookup(std::string_view prefix) const {
    for (int i = namespace_count_; i-- > 0;) {
      if (namespaces_[i].value.prefix == prefix) return &namespaces_[i].value;
    }
    return nullptr;
  }

  void PopNamespaces(int depth) {
    while (namespace_count_ > 0 && namespaces_[namespace_count_ - 1].value.depth >= depth) --namespace_count_;
  }

  bool Declare(std::string_view prefix, std::string_view uri, int depth, int first_of_tag) {
    if (!prefix.empty() && (uri.empty() || StartsWithIgnoringCase(prefix, "xml"))) return false;
    if (!uri.empty() && !IsWellKnown(uri) && !IsPlainUri(uri)) return false;
    if (uri == kXmlNamespace || uri == kXmlnsNamespace) return false;
    for (int i = first_of_tag; i < namespace_count_; ++i) {
      if (namespaces_[i].value.prefix == prefix) return false;
    }
    if (namespace_count_ == kMaxNamespaces) return false;
    namespaces_[namespace_count_++].value = Namespace{prefix, uri, depth};
    return true;
  }

  // A start tag at p_ ('<'), of an element at depth below parent (-1 for the root).
  bool StartTag(int parent, int depth, bool& empty) {
    if (count_ == kMaxElements) return false;
    ++p_;
    std::string_view qname;
    std::string_view prefix;
    std::string_view local;
    if (!QName(qname, prefix, local)) return false;
    const int first_of_tag = namespace_count_;
    struct Attribute {
      std::string_view prefix;
      std::string_view local;
    };
    Slot<Attribute> seen[kMaxAttributes];
    int attributes = 0;
    int declarations = 0;
    for (;;) {
      const bool space = SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == '>') {
        ++p_;
        empty = false;
        break;
      }
      if (*p_ == '/') {
        if (!Match("/>")) return false;
        empty = true;
        break;
      }
      if (!space || attributes + declarations == kMaxAttributes) return false;
      std::string_view attribute;
      std::string_view attribute_prefix;
      std::string_view attribute_local;
      if (!QName(attribute, attribute_prefix, attribute_local) || !Equals() || p_ == end_ ||
          (*p_ != '"' && *p_ != '\'')) {
        return false;
      }
      const char quote = *p_++;
      std::string_view value;
      if (!Value(quote, value)) return false;
      if (attribute == "xmlns" || attribute_prefix == "xmlns") {
        if (!Declare(attribute_prefix.empty() ? std::string_view() : attribute_local, value, depth,
                     first_of_tag)) {
          return false;
        }
        ++declarations;
        continue;
      }
      // References between elements and nil values are the tree decoder's.
      if (StartsWithIgnoringCase(attribute_prefix, "xml") || StartsWithIgnoringCase(attribute_local, "xml") ||
          attribute_local == "href" || attribute_local == "nil" || attribute_local == "NULL") {
        return false;
      }
      for (int i = 0; i < attributes; ++i) {
        if (seen[i].value.local == attribute_local) return false;
      }
      seen[attributes].value = Attribute{attribute_prefix, attribute_local};
      ++attributes;
    }
    if (StartsWithIgnoringCase(prefix, "xml")) return false;
    const Namespace* own = Lookup(prefix);
    if (!prefix.empty() && own == nullptr) return false;
    for (int i = 0; i < attributes; ++i) {
      if (!seen[i].value.prefix.empty() && Lookup(seen[i].value.prefix) == nullptr) return false;
    }
    if (parent < 0) root_namespace_ = own != nullptr ? own->uri : std::string_view();

    const int index = count_++;
    elements_[index].value = Element{qname, local, -1, -1, -1, 0, {}, false, true};
    if (parent >= 0) {
      Element& up = elements_[parent].value;
      if (up.last_child < 0) {
        up.first_child = index;
      } else {
        elements_[up.last_child].value.next_sibling = index;
      }
      up.last_child = index;
      ++up.element_children;
    }
    return true;
  }

  // An end tag at p_ ("</") that must close element, at depth.
  bool EndTag(const Element& element, int depth) {
    p_ += 2;
    // The name as the start tag wrote it, then only white space before '>'.
    if (!Match(element.qname)) return false;
    SkipSpace();
    if (!Match(">")) return false;
    PopNamespaces(depth);
    return true;
  }

  // Character data up to the next '<', kept in into when it is the text of that element.
  bool Text(Element* into) {
    const char* start = p_;
    bool needs_decoding = false;
    bool blank = true;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      const TextClass kind = kTextClasses[c];
      if (kind == TextClass::Plain) {
        // Past the first character that is not white space, plain runs are passed over quickly.
        blank = false;
        const char* p = p_ + 1;
        const char* const end = end_;
        while (p < end && kTextClasses[static_cast<unsigned char>(*p)] != TextClass::Other) ++p;
        p_ = p;
      } else if (kind == TextClass::Blank) {
        ++p_;
      } else if (c == '<') {
        break;
      } else if (c == '&') {
        const Reference reference = ReadReference(p_, end_);
        if (reference.length == 0) return false;
        needs_decoding = true;
        blank = blank && IsBlankCode(reference.code);
        p_ += reference.length;
      } else if (c >= 0x80) {
        const std::size_t length = Utf8Length(p_, end_);
        if (length == 0) return false;
        blank = false;
        p_ += length;
      } else if (c == '\r') {
        needs_decoding = true;
        ++p_;
      } else if (c == '>') {
        // "]]>" may not stand in text.
        if (p_ - start >= 2 && p_[-1] == ']' && p_[-2] == ']') return false;
        blank = false;
        ++p_;
      } else {
        return false;  // a control character
      }
    }
    if (p_ == end_) return false;
    if (into != nullptr) {
      into->text = std::string_view(start, static_cast<std::size_t>(p_ - start));
      into->text_needs_decoding = needs_decoding;
      into->text_blank = blank;
    }
    return true;
  }

  const char* p_;
  const char* const end_;
  Slot<Element> elements_[kMaxElements];
  int count_ = 0;
  Slot<Namespace> namespaces_[kMaxNamespaces];
  int namespace_count_ = 0;
  std::string_view root_namespace_;
};

// The return element, as the tree decoder picks it: the only element child, or else the first one
// named Result or Return in any case; -1 when there is none.
int ReturnElement(const Reader& reader, const Element& response) {
  if (response.element_children == 1) return response.first_child;
  for (int child = response.first_child; child >= 0; child = reader.At(child).next_sibling) {
    const std::string_view name = reader.At(child).local;
    if (EqualsIgnoringCase(name, "Result") || EqualsIgnoringCase(name, "Return")) return child;
  }
  return -1;
}

// The text of a value element; false when the tree decoder would give its children's markup.
bool ValueText(const Element& element, std::string& out) {
  if (element.element_children > 0) return false;
  if (element.text_blank) {
    out.clear();
  } else if (element.text_needs_decoding) {
    DecodeText(element.text, out);
  } else {
    out.assign(element.text);
  }
  return true;
}

bool DecodeRecord(const Reader& reader, const Element& response, const OperationInfo& operation,
                  std::unique_ptr<TRemotable>& out) {
  out.reset();
  const int index = ReturnElement(reader, response);
  if (index < 0) return true;
  const Element& element = reader.At(index);
  if (element.element_children == 0 && element.text_blank) return true;
  if (operation.response == nullptr || operation.response->create == nullptr) return false;
  std::unique_ptr<TRemotable> record = operation.response->create();
  std::uint64_t taken = 0;
  static_assert(kMaxElements <= 64);
  for (const Field& field : record->Fields()) {
    auto* text = std::get_if<std::string*>(&field.ref);
    if (text == nullptr) continue;
    for (int child = element.first_child; child >= 0; child = reader.At(child).next_sibling) {
      const std::uint64_t bit = std::uint64_t{1} << child;
      if (reader.At(child).local != field.name || (taken & bit) != 0) continue;
      taken |= bit;
      if (!ValueText(reader.At(child), **text)) return false;
      break;
    }
  }
  out = std::move(record);
  return true;
}

}  // namespace

std::optional<CallResult> DecodeCommonAnswer(std::string_view body, const OperationInfo& operation) {
  if (body.size() > kMaxDocument) return std::nullopt;
  Reader reader(body);
  if (!reader.Read()) return std::nullopt;
  const Element& envelope = reader.At(0);
  if (envelope.local != "Envelope" || reader.RootNamespace() != kSoapEnvelopeNamespace ||
      envelope.element_children == 0) {
    return std::nullopt;
  }
  const bool wrapped = operation.style == OperationStyle::Wrapped;
  std::optional<CallResult> result;
  if (wrapped) {
    result.emplace(std::unique_ptr<TRemotable>());
  } else {
    result.emplace(std::string());
  }
  bool body_seen = false;
  for (int child = envelope.first_child; child >= 0; child = reader.At(child).next_sibling) {
    const std::string_view name = reader.At(child).local;
    if (name == "Header") return std::nullopt;
    if (name != "Body") continue;
    if (body_seen) return std::nullopt;
    body_seen = true;
    const int first = reader.At(child).first_child;
    if (first < 0) continue;
    const Element& response = reader.At(first);
    if (response.local == "Fault") return std::nullopt;
    if (wrapped) {
      if (!DecodeRecord(reader, response, operation, std::get<std::unique_ptr<TRemotable>>(*result))) {
        return std::nullopt;
      }
    } else {
      const int index = ReturnElement(reader, response);
      if (index < 0 || !ValueText(reader.At(index), std::get<std::string>(*result))) return std::nullopt;
    }
  }
  return result;
}

}  // namespace trovik::soap
