/*
 * Lays XML out for display in two passes. The tokenizer cuts the document into a flat list of
 * tokens whose views point into the caller's bytes, and passes on markup it cannot read as text.
 * The printer first decides for each start tag whether its content may be re-indented, then walks
 * the same list again and writes coloured spans. The spans own their text, so the result outlives
 * both the tokens and the document. A separate check asks the XML parser whether the bytes are
 * well-formed; the layout neither calls it nor depends on it.
 */
#include "app/xml_pretty.h"

#include <cstddef>
#include <optional>

#include "soap/errors.h"
#include "soap/xml_document.h"

namespace trovik::app {
namespace {

// These four are all that XML counts as white space, so other blanks, such as a no-break space,
// are treated as text and kept.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True for empty text too, which the end tag check relies on: "</a>" has nothing between its name
// and ">".
bool AllSpace(std::string_view text) {
  for (char c : text) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

struct Attribute {
  std::string_view name;
  std::string_view equals;  // "=" with the white space around it, as written
  char quote = '"';
  std::string_view value;
};

enum class TokenKind { StartTag, EmptyTag, EndTag, Text, CData, Comment, Instruction, Doctype };

struct Token {
  TokenKind kind = TokenKind::Text;
  // The whole token with its delimiters. Text, CDATA, comments, instructions and doctypes are
  // printed from it, while tags are rebuilt from the fields below.
  std::string_view raw;
  std::string_view name;
  std::vector<Attribute> attributes;
  std::string_view tail;  // what stands between the name (or the last attribute) and ">", end tags only
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // Each round consumes at least one character, so the loop ends, and the raw views of the tokens
  // joined in order give back the input.
  std::vector<Token> Run() {
    std::vector<Token> tokens;
    while (at_ < text_.size()) {
      const std::size_t start = at_;
      if (text_[at_] != '<') {
        const std::size_t next = text_.find('<', at_);
        at_ = next == std::string_view::npos ? text_.size() : next;
        tokens.push_back({TokenKind::Text, text_.substr(start, at_ - start), {}, {}, {}});
        continue;
      }
      // The readers move at_ only once they succeed, so after a failure it still stands on the
      // "<".
      std::optional<Token> token = Markup();
      if (!token) {
        // Not markup this reader knows: up to the next "<" it stays as it is.
        at_ = start + 1;
        // Searching from one past the "<" guarantees progress. In "a < b<c/>" the tokens are the
        // text "a ", the text "< b" (no name follows the "<") and the empty tag "<c/>".
        const std::size_t next = text_.find('<', at_);
        at_ = next == std::string_view::npos ? text_.size() : next;
        token = Token{TokenKind::Text, text_.substr(start, at_ - start), {}, {}, {}};
      }
      tokens.push_back(std::move(*token));
    }
    return tokens;
  }

 private:
  bool StartsWith(std::string_view prefix) const { return text_.substr(at_).starts_with(prefix); }

  // Takes everything from at_ through the closing mark, so a "<" or ">" inside a comment or CDATA
  // section starts no token. Without a closing mark it gives nothing.
  std::optional<Token> Until(TokenKind kind, std::string_view close) {
    const std::size_t start = at_;
    const std::size_t end = text_.find(close, at_ + 1);
    if (end == std::string_view::npos) return std::nullopt;
    at_ = end + close.size();
    return Token{kind, text_.substr(start, at_ - start), {}, {}, {}};
  }

  // Finds the ">" that really ends the declaration by passing over those in quotes or inside the
  // bracketed part. In <!DOCTYPE a [<!ENTITY b "x>y">]> the first ">" is quoted and the second is
  // met with brackets at 1, so the third one ends it.
  std::optional<Token> Doctype() {
    const std::size_t start = at_;
    int brackets = 0;
    char quote = 0;
    for (std::size_t i = at_ + 2; i < text_.size(); ++i) {
      const char c = text_[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        at_ = i + 1;
        return Token{TokenKind::Doctype, text_.substr(start, at_ - start), {}, {}, {}};
      }
    }
    return std::nullopt;
  }

  // Returns from itself when no name stands there, which callers take as a failure. Only the end
  // of the name is looked for; its characters are not checked against XML's rules for names.
  std::size_t NameEnd(std::size_t from) const {
    std::size_t i = from;
    while (i < text_.size() && !IsSpace(text_[i]) && text_[i] != '>' && text_[i] != '/' && text_[i] != '=' &&
           text_[i] != '<')
      ++i;
    return i;
  }

  std::size_t SkipSpace(std::size_t from) const {
    while (from < text_.size() && IsSpace(text_[from])) ++from;
    return from;
  }

  // Reads a start, empty or end tag, or gives nothing at the first thing that does not fit,
  // leaving at_ untouched. A ">" inside a quoted attribute value does not end the tag, because
  // values are skipped as a whole.
  std::optional<Token> Tag() {
    const std::size_t start = at_;
    Token token;
    if (StartsWith("</")) {
      const std::size_t name_end = NameEnd(at_ + 2);
      const std::size_t close = text_.find('>', name_end);
      if (name_end == at_ + 2 || close == std::string_view::npos ||
          !AllSpace(text_.substr(name_end, close - name_end)))
        return std::nullopt;
      token.kind = TokenKind::EndTag;
      token.name = text_.substr(at_ + 2, name_end - at_ - 2);
      token.tail = text_.substr(name_end, close - name_end);
      at_ = close + 1;
      token.raw = text_.substr(start, at_ - start);
      return token;
    }
    const std::size_t name_end = NameEnd(at_ + 1);
    if (name_end == at_ + 1) return std::nullopt;
    token.name = text_.substr(at_ + 1, name_end - at_ - 1);
    std::size_t i = name_end;
    while (true) {
      i = SkipSpace(i);
      if (i >= text_.size()) return std::nullopt;
      if (text_[i] == '>') {
        token.kind = TokenKind::StartTag;
        ++i;
        break;
      }
      if (text_.substr(i).starts_with("/>")) {
        token.kind = TokenKind::EmptyTag;
        i += 2;
        break;
      }
      Attribute attribute;
      const std::size_t attribute_end = NameEnd(i);
      // Also catches a "/" that is not followed by ">", since a name cannot start there.
      if (attribute_end == i) return std::nullopt;
      attribute.name = text_.substr(i, attribute_end - i);
      std::size_t value_start = SkipSpace(attribute_end);
      if (value_start >= text_.size() || text_[value_start] != '=') return std::nullopt;
      value_start = SkipSpace(value_start + 1);
      if (value_start >= text_.size() || (text_[value_start] != '"' && text_[value_start] != '\''))
        return std::nullopt;
      attribute.equals = text_.substr(attribute_end, value_start - attribute_end);
      attribute.quote = text_[value_start];
      // Only the quote that opened the value closes it, so the other kind may stand inside, as in
      // a='say "x"'.
      const std::size_t value_end = text_.find(attribute.quote, value_start + 1);
      if (value_end == std::string_view::npos) return std::nullopt;
      attribute.value = text_.substr(value_start + 1, value_end - value_start - 1);
      token.attributes.push_back(attribute);
      i = value_end + 1;
      // Attributes are separated by white space.
      if (i < text_.size() && !IsSpace(text_[i]) && text_[i] != '>' && text_[i] != '/') return std::nullopt;
    }
    at_ = i;
    token.raw = text_.substr(start, at_ - start);
    return token;
  }

  std::optional<Token> Markup() {
    // The order matters: comments and CDATA sections also start with "<!", so they must be tried
    // before the doctype reader, which takes whatever else does.
    if (StartsWith("<?")) return Until(TokenKind::Instruction, "?>");
    if (StartsWith("<!--")) return Until(TokenKind::Comment, "-->");
    if (StartsWith("<![CDATA[")) return Until(TokenKind::CData, "]]>");
    if (StartsWith("<!")) return Doctype();
    return Tag();
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// How an element's content is laid out.
enum class Content {
  Indented,  // elements, comments and instructions, with white space alone between them
  AsWritten  // text, CDATA or nothing: kept on the element's line, exactly as written
};

// Keeps a reference to the token list, which must outlive the printer.
class Printer {
 public:
  explicit Printer(const std::vector<Token>& tokens)
      : tokens_(tokens), layout_(tokens.size(), Content::AsWritten) {
    // The content of each start tag, from its direct children.
    std::vector<std::size_t> open;
    // Both flags are indexed by token and set only at the positions of start tags that have such
    // children.
    std::vector<bool> has_element(tokens.size(), false);
    std::vector<bool> has_text(tokens.size(), false);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // A start tag is counted as its parent's child before it is pushed, otherwise it would count
      // as its own. End tags close the innermost open element by position, without comparing
      // names; one with nothing open is ignored.
      const Token& token = tokens[i];
      if (!open.empty()) {
        const std::size_t parent = open.back();
        if (token.kind == TokenKind::Text || token.kind == TokenKind::CData) {
          if (token.kind == TokenKind::CData || !AllSpace(token.raw)) has_text[parent] = true;
        } else if (token.kind != TokenKind::EndTag) {
          has_element[parent] = true;
        }
      }
      if (token.kind == TokenKind::StartTag) open.push_back(i);
      if (token.kind == TokenKind::EndTag && !open.empty()) open.pop_back();
    }
    // Needs the finished flags, as text may follow the last child element. In <a><b>x</b><c/></a>,
    // a has elements and no text and is indented, while b has only text and stays as written.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (has_element[i] && !has_text[i]) layout_[i] = Content::Indented;
    }
  }

  // Moves the spans out at the end, so it is good for one call. For <a><b>x</b><c/></a> it writes
  // <a>, then <b>x</b> and <c/> on lines of their own indented by two spaces, then </a> at the
  // margin.
  PrettyXml Run() {
    int depth = 0;
    // Inside an element kept as written: how many of its elements are open, its own included.
    int written_open = 0;
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      const Token& token = tokens_[i];
      // No line break is added in here, whatever the nested elements hold, because new white space
      // would become part of mixed content. The count returns to 0 at the element's own end tag,
      // which is thus still written on the same line.
      if (written_open > 0) {
        Emit(token);
        if (token.kind == TokenKind::StartTag) ++written_open;
        if (token.kind == TokenKind::EndTag) --written_open;
        continue;
      }
      switch (token.kind) {
        // Text other than white space inside an element makes that element stay as written, so
        // what is broken onto its own line here stands outside the elements.
        case TokenKind::Text:
          // White space between markup is the old layout; anything else is kept, on its own line.
          if (AllSpace(token.raw)) continue;
          Break(depth);
          Emit(token);
          break;
        case TokenKind::StartTag:
          Break(depth);
          Emit(token);
          if (layout_[i] == Content::Indented) {
            ++depth;
          } else {
            written_open = 1;
          }
          break;
        case TokenKind::EndTag:
          // A stray end tag must not push the depth below zero, as Break converts it to an
          // unsigned count of spaces.
          if (depth > 0) --depth;
          Break(depth);
          Emit(token);
          break;
        default:
          Break(depth);
          Emit(token);
          break;
      }
    }
    return std::move(out_);
  }

 private:
  // Neighbouring pieces of one kind grow into a single span, such as a closing quote and the ">"
  // after it. Element names and attribute values always start their own, since each may carry its
  // own anchor or link.
  void Add(XmlPiece kind, std::string_view text) {
    if (text.empty()) return;
    if (!out_.spans.empty() && out_.spans.back().kind == kind && kind != XmlPiece::ElementName &&
        kind != XmlPiece::AttributeValue) {
      out_.spans.back().text += text;
      return;
    }
    out_.spans.push_back({kind, std::string(text), {}, {}});
  }

  void Break(int depth) {
    // Nothing is written yet, so the output does not begin with an empty line.
    if (out_.spans.empty()) return;
    Add(XmlPiece::Layout, "\n" + std::string(static_cast<std::size_t>(depth) * 2, ' '));
  }

  void Emit(const Token& token) {
    switch (token.kind) {
      case TokenKind::Text:
        Add(XmlPiece::Text, token.raw);
        return;
      case TokenKind::CData:
        Add(XmlPiece::CData, token.raw);
        return;
      case TokenKind::Comment:
        Add(XmlPiece::Comment, token.raw);
        return;
      case TokenKind::Instruction:
        Add(XmlPiece::Instruction, token.raw);
        return;
      case TokenKind::Doctype:
        Add(XmlPiece::Doctype, token.raw);
        return;
      case TokenKind::EndTag:
        Add(XmlPiece::Punctuation, "</");
        Add(XmlPiece::ElementName, token.name);
        Add(XmlPiece::Punctuation, std::string(token.tail) + ">");
        return;
      case TokenKind::StartTag:
      case TokenKind::EmptyTag:
        break;
    }
    Add(XmlPiece::Punctuation, "<");
    Add(XmlPiece::ElementName, token.name);
    // The anchor belongs on the element name's span, which is the last one only until the first
    // attribute is written; hence a separate pass before the attributes.
    for (const Attribute& attribute : token.attributes) {
      if (attribute.name == "id") out_.spans.back().anchor = std::string(attribute.value);
    }
    for (const Attribute& attribute : token.attributes) {
      Add(XmlPiece::Layout, " ");
      const bool declaration = attribute.name == "xmlns" || attribute.name.starts_with("xmlns:");
      Add(declaration ? XmlPiece::NamespaceName : XmlPiece::AttributeName, attribute.name);
      Add(XmlPiece::Punctuation, std::string(attribute.equals) + attribute.quote);
      Add(XmlPiece::AttributeValue, attribute.value);
      // A value starting with "#" is not empty, so Add has just made a span for it and the link
      // lands there: "#id1" gives "id1".
      if (attribute.name == "href" && attribute.value.starts_with('#'))
        out_.spans.back().link = std::string(attribute.value.substr(1));
      Add(XmlPiece::Punctuation, std::string(1, attribute.quote));
    }
    Add(XmlPiece::Punctuation, token.kind == TokenKind::EmptyTag ? "/>" : ">");
  }

  const std::vector<Token>& tokens_;
  std::vector<Content> layout_;
  PrettyXml out_;
};

}  // namespace

std::string PrettyXml::Text() const {
  std::string text;
  for (const XmlSpan& span : spans) text += span.text;
  return text;
}

PrettyXml PrettyPrint(std::string_view document) {
  const std::vector<Token> tokens = Tokenizer(document).Run();
  return Printer(tokens).Run();
}

// The parsed document is discarded; only failure matters. Exceptions of other types pass through
// to the caller.
std::string XmlProblem(std::string_view document) {
  try {
    soap::XmlDocument::Parse(document);
  } catch (const soap::EDOMParseError& failure) {
    // A failure without a message still needs some text, because an empty result means
    // well-formed.
    return failure.Message().empty() ? std::string("not well-formed") : failure.Message();
  }
  return {};
}

}  // namespace trovik::app
