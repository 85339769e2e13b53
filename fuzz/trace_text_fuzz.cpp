// libFuzzer target for the trace text. The raw input goes through the response's line splitting, whose
// output must be CR LF lines holding the input's bytes up to a NUL, and through password masking, which
// must survive any text. The input also drives a generator of XML-shaped requests: elements with
// attributes (quoted values may hold ">", "/" and the other quote), text, comments, CDATA and processing
// instructions around password elements under each of their names, with and without a prefix. The
// generator writes the text it expects after masking beside it, so that masking must replace the
// content of exactly the password elements: none survives, nothing else changes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "soap/trace_text.h"

namespace {

constexpr std::string_view kMask = "********";

using trovik::fuzz::Bytes;

constexpr std::string_view kPasswordNames[] = {"Password", "password", "PASSWORD", "PASS"};
constexpr std::string_view kOtherNames[] = {"User",     "a",        "Passwords", "xPassword", "Pass",
                                            "PassWord", "Passwort", "PASSWORD2", "return",    "SMSText"};
constexpr std::string_view kPrefixes[] = {"", "", "NS1:", "soap:", "Password:"};
constexpr std::string_view kSpaces[] = {"", " ", "\t", "\r\n", "  "};

// The request text as built, and the text masking must make of it.
struct Document {
  std::string text;
  std::string masked;
  void Both(std::string_view part) {
    text.append(part);
    masked.append(part);
  }
};

class Generator {
 public:
  explicit Generator(Bytes& bytes) : bytes_(bytes) {}

  void Nodes(Document& out, int depth, bool passwords_allowed) {
    const int count = depth == 0 ? 1 + bytes_.Next() % 8 : bytes_.Next() % 4;
    for (int i = 0; i < count; ++i) Node(out, depth, passwords_allowed);
  }

 private:
  // Text free of "<" and of the ends of comments and CDATA sections, so that the markup stays as built.
  std::string Text(std::size_t most) {
    std::string text;
    const std::size_t length = bytes_.Next() % (most + 1);
    for (std::size_t i = 0; i < length; ++i) {
      char c = static_cast<char>(bytes_.Next());
      if (c == '<' || c == '-' || c == ']' || c == '\0') c = 'x';
      text.push_back(c);
    }
    return text;
  }

  std::string Attributes() {
    std::string attributes;
    const int count = bytes_.Next() % 3;
    for (int i = 0; i < count; ++i) {
      const char quote = bytes_.Next() % 2 ? '"' : '\'';
      std::string value = Text(12);
      for (char& c : value) {
        if (c == quote) c = '>';
      }
      attributes.append(bytes_.Pick(kSpaces).empty() ? " " : " \t");
      attributes.append(bytes_.Pick(kOtherNames)).append("=");
      attributes.push_back(quote);
      attributes.append(value);
      attributes.push_back(quote);
    }
    return attributes;
  }

  void Node(Document& out, int depth, bool passwords_allowed) {
    switch (bytes_.Next() % 8) {
      case 0:
        out.Both(Text(16));
        return;
      case 1:
        if (depth < 4) {
          const std::string name =
              std::string(bytes_.Pick(kPrefixes)) + std::string(bytes_.Pick(kOtherNames));
          TROVIK_FUZZ_CHECK(!trovik::soap::IsPasswordElementName(name));
          out.Both("<" + name + Attributes() + ">");
          Nodes(out, depth + 1, passwords_allowed);
          out.Both("</" + name + std::string(bytes_.Pick(kSpaces)) + ">");
        }
        return;
      case 2:
        out.Both("<" + std::string(bytes_.Pick(kOtherNames)) + Attributes() +
                 std::string(bytes_.Pick(kSpaces)) + "/>");
        return;
      case 3:
        out.Both("<!--" + Text(16) + "-->");
        return;
      case 4:
        out.Both("<![CDATA[" + Text(16) + "]]>");
        return;
      case 5:
        out.Both("<?pi " + Text(16) + "?>");
        return;
      default:
        if (passwords_allowed) Password(out, depth);
        return;
    }
  }

  // A password element; its content is text or markup that holds no password element itself.
  void Password(Document& out, int depth) {
    const std::string name = std::string(bytes_.Pick(kPrefixes)) + std::string(bytes_.Pick(kPasswordNames));
    TROVIK_FUZZ_CHECK(trovik::soap::IsPasswordElementName(name));
    const std::string start = "<" + name + Attributes();
    if (bytes_.Next() % 4 == 0) {
      out.Both(start + std::string(bytes_.Pick(kSpaces)) + "/>");
      return;
    }
    out.Both(start + ">");
    Document content;
    if (bytes_.Next() % 2) {
      content.Both(Text(24));
    } else if (depth < 4) {
      Nodes(content, depth + 1, false);
    }
    out.text.append(content.text);
    if (!content.text.empty()) out.masked.append(kMask);
    out.Both("</" + name + std::string(bytes_.Pick(kSpaces)) + ">");
  }

  Bytes& bytes_;
};

// The masking rule read the slow way, for any text at all: tags are read from the start; a quoted
// attribute value is passed over while quotes are trusted, and once one stays open to the end a tag ends
// at its first ">"; a password element's content runs to the next end tag of its name, else to the
// next "<".
std::string ReferenceMask(std::string_view text) {
  constexpr auto npos = std::string_view::npos;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  const auto ends_name = [&blank](char c) {
    return blank(c) || c == '/' || c == '>' || c == '<' || c == '"' || c == '\'' || c == '=';
  };
  std::string out;
  std::size_t copied = 0;
  bool trust_quotes = true;
  std::size_t pos = 0;
  while ((pos = text.find('<', pos)) != npos) {
    std::size_t name_end = pos + 1;
    while (name_end < text.size() && !ends_name(text[name_end])) ++name_end;
    const std::string_view name = text.substr(pos + 1, name_end - pos - 1);
    if (name.empty() || name.front() == '!' || name.front() == '?') {
      ++pos;
      continue;
    }
    std::size_t tag_end = npos;
    if (trust_quotes) {
      for (std::size_t i = pos + 1; i < text.size(); ++i) {
        if (text[i] == '"' || text[i] == '\'') {
          const std::size_t close = text.find(text[i], i + 1);
          if (close == npos) break;
          i = close;
        } else if (text[i] == '>') {
          tag_end = i;
          break;
        }
      }
      if (tag_end == npos) trust_quotes = false;
    }
    if (!trust_quotes) tag_end = text.find('>', pos + 1);
    if (tag_end == npos) break;
    pos = tag_end + 1;
    if (!trovik::soap::IsPasswordElementName(name) || text[tag_end - 1] == '/') continue;
    const std::size_t content = tag_end + 1;
    const std::string end_tag = "</" + std::string(name);
    std::size_t content_end = npos;
    for (std::size_t k = content; k + end_tag.size() <= text.size(); ++k) {
      const std::size_t after = k + end_tag.size();
      if (text.compare(k, end_tag.size(), end_tag) == 0 &&
          (after == text.size() || text[after] == '>' || blank(text[after]))) {
        content_end = k;
        break;
      }
    }
    if (content_end == npos) content_end = std::min(text.find('<', content), text.size());
    if (content_end > content) {
      out.append(text.substr(copied, content - copied)).append(kMask);
      copied = content_end;
    }
    pos = content_end;
  }
  return out.append(text.substr(copied));
}

void CheckLines(std::string_view input) {
  const std::string_view text = input.substr(0, input.find('\0'));
  const std::string lines = trovik::soap::ResponseTraceLines(input);
  TROVIK_FUZZ_CHECK(lines.find('\0') == std::string::npos);
  TROVIK_FUZZ_CHECK(lines.empty() == text.empty());
  // Rebuilt the slow way: each CR LF, CR or LF ends a line, and a last line without one gets one.
  std::string expected;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      expected.append("\r\n");
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      expected.push_back(text[i]);
    }
  }
  if (!text.empty() && text.back() != '\r' && text.back() != '\n') expected.append("\r\n");
  TROVIK_FUZZ_CHECK(lines == expected);
  // The response's entry is those lines, of the text with its password elements masked.
  TROVIK_FUZZ_CHECK(trovik::soap::ResponseTraceText(input) ==
                    "SOAP-Response\r\n" +
                        trovik::soap::ResponseTraceLines(trovik::soap::MaskPasswords(text)));
  // The block built in one allocation is the block built step by step.
  constexpr std::string_view kStamp = "12:34:56";
  TROVIK_FUZZ_CHECK(trovik::soap::ResponseTraceBlock(kStamp, input) ==
                    trovik::soap::TraceBlock(kStamp, trovik::soap::ResponseTraceText(input)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckLines(input);
  // Any text at all: masking neither fails nor grows the text by more than a mask per "<".
  const std::string masked_input = trovik::soap::MaskPasswords(input);
  std::size_t tags = 0;
  for (const char c : input) tags += c == '<';
  TROVIK_FUZZ_CHECK(masked_input.size() <= input.size() + tags * kMask.size());
  TROVIK_FUZZ_CHECK(masked_input == ReferenceMask(input));

  Bytes bytes(input);
  Document document;
  Generator(bytes).Nodes(document, 0, true);
  const std::string masked = trovik::soap::MaskPasswords(document.text);
  if (masked != document.masked) {
    std::fprintf(stderr, "request:  %s\nmasked:   %s\nexpected: %s\n", document.text.c_str(), masked.c_str(),
                 document.masked.c_str());
  }
  TROVIK_FUZZ_CHECK(masked == document.masked);
  TROVIK_FUZZ_CHECK(masked == ReferenceMask(document.text));
  TROVIK_FUZZ_CHECK(trovik::soap::RequestTraceText(document.text) == "SOAP-Request\r\n" + masked);
  return 0;
}
