#include "soap/trace_text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "multipart.h"
#include "soap/text.h"

namespace trovik::soap {
namespace {

constexpr std::string_view kMask = "********";
constexpr std::string_view kCrLf = "\r\n";

constexpr bool EndsName(char c) {
  return IsBlank(c) || c == '/' || c == '>' || c == '<' || c == '"' || c == '\'' || c == '=';
}

// EndsName for every byte, looked up: names are read at every tag of every traced and recorded message.
constexpr std::array<bool, 256> NameEnds() {
  std::array<bool, 256> ends{};
  for (int c = 0; c < 256; ++c) ends[static_cast<std::size_t>(c)] = EndsName(static_cast<char>(c));
  return ends;
}

// The element name (prefix included) that starts at pos.
std::string_view NameAt(std::string_view text, std::size_t pos) {
  static constexpr std::array<bool, 256> kNameEnds = NameEnds();
  std::size_t end = pos;
  while (end < text.size() && !kNameEnds[static_cast<unsigned char>(text[end])]) ++end;
  return text.substr(pos, end - pos);
}

// Where each password element's end tag stands, by its full name, in text order. Looked up instead of
// searched for, so that many start tags without an end tag cost no more than one pass.
using EndTags = std::unordered_map<std::string_view, std::vector<std::size_t>>;

EndTags FindPasswordEndTags(std::string_view text) {
  EndTags end_tags;
  for (std::size_t pos = text.find("</"); pos != std::string_view::npos; pos = text.find("</", pos + 2)) {
    const std::string_view name = NameAt(text, pos + 2);
    const std::size_t after = pos + 2 + name.size();
    if (IsPasswordElementName(name) && (after == text.size() || text[after] == '>' || IsBlank(text[after]))) {
      end_tags[name].push_back(pos);
    }
  }
  return end_tags;
}

// The first c in [from, to), or npos.
std::size_t FindByte(std::string_view text, char c, std::size_t from, std::size_t to) {
  if (from >= to) return std::string_view::npos;
  const void* found = std::memchr(text.data() + from, c, to - from);
  return found == nullptr ? std::string_view::npos : static_cast<const char*>(found) - text.data();
}

// The ">" that closes the tag starting at pos, outside quoted attribute values, or npos. Once a quote
// stays open to the end, quotes are not trusted for the rest of the text and a tag ends at its first
// ">"; a malformed value thus hides no later password and the scan stays linear.
std::size_t FindTagEnd(std::string_view text, std::size_t pos, bool& trust_quotes) {
  if (trust_quotes) {
    std::size_t i = pos + 1;
    for (;;) {
      // The first ">" ends the tag unless a quote opens before it; a quoted value (a namespace URI,
      // mostly) is passed over in one search for its closing quote.
      const std::size_t close_angle = text.find('>', i);
      const std::size_t limit = std::min(close_angle, text.size());
      const std::size_t quote = std::min(FindByte(text, '"', i, limit), FindByte(text, '\'', i, limit));
      if (quote == std::string_view::npos) {
        if (close_angle != std::string_view::npos) return close_angle;
        break;
      }
      const std::size_t close = text.find(text[quote], quote + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
    }
    trust_quotes = false;
  }
  return text.find('>', pos + 1);
}

// The first end tag "</name" at or after from that ends there (text end, ">" or a blank follows).
std::size_t FindEndTag(std::string_view text, std::string_view name, std::size_t from) {
  for (std::size_t at = text.find('<', from); at != std::string_view::npos; at = text.find('<', at + 1)) {
    const std::size_t after = at + 2 + name.size();
    if (after <= text.size() && text[at + 1] == '/' && text.compare(at + 2, name.size(), name) == 0 &&
        (after == text.size() || text[after] == '>' || IsBlank(text[after]))) {
      return at;
    }
  }
  return std::string_view::npos;
}

// Whether "ass" stands in the text in any letter case, as it does in each of the four password names;
// sixteen places at a time where SSE2 is there. Most answers hold none and are passed over at this.
bool HoldsAss(std::string_view text) {
  const auto at = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]) | 0x20U; };
  std::size_t i = 0;
#if defined(__SSE2__)
  const auto lowered = [&text](std::size_t from) {
    return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from)),
                        _mm_set1_epi8(0x20));
  };
  for (; text.size() - i >= 18; i += 16) {
    const __m128i found = _mm_and_si128(_mm_cmpeq_epi8(lowered(i), _mm_set1_epi8('a')),
                                        _mm_and_si128(_mm_cmpeq_epi8(lowered(i + 1), _mm_set1_epi8('s')),
                                                      _mm_cmpeq_epi8(lowered(i + 2), _mm_set1_epi8('s'))));
    if (_mm_movemask_epi8(found) != 0) return true;
  }
#endif
  for (; i + 2 < text.size(); ++i) {
    if (at(i) == 'a' && at(i + 1) == 's' && at(i + 2) == 's') return true;
  }
  return false;
}

// Whether some "<" starts a tag of a password element's name: where none does, nothing is masked.
bool HasPasswordTag(std::string_view text) {
  for (std::size_t pos = text.find('<'); pos != std::string_view::npos; pos = text.find('<', pos + 1)) {
    if (IsPasswordElementName(NameAt(text, pos + 1))) return true;
  }
  return false;
}

constexpr std::string_view kRequestHeading = "SOAP-Request";
constexpr std::string_view kResponseHeading = "SOAP-Response";
constexpr std::string_view kStampSeparator = " : ";

// The bytes that reach the trace: a NUL ends the text.
std::string_view BeforeNul(std::string_view bytes) { return bytes.substr(0, bytes.find('\0')); }

// The size of ResponseTraceLines(bytes) for bytes that hold no NUL: every line end becomes CR LF, and
// a last line without its end gets one.
std::size_t TraceLinesSize(std::string_view bytes) {
  std::size_t size = 0;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = std::min(bytes.find_first_of("\r\n", start), bytes.size());
    size += end - start + kCrLf.size();
    start = end + (end + 1 < bytes.size() && bytes[end] == '\r' && bytes[end + 1] == '\n' ? 2 : 1);
  }
  return size;
}

// Appends the lines of bytes that hold no NUL, each followed by CR LF.
void AppendTraceLines(std::string& out, std::string_view bytes) {
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = std::min(bytes.find_first_of("\r\n", start), bytes.size());
    out.append(bytes.substr(start, end - start));
    out.append(kCrLf);
    // CR LF is one line end; LF CR is two.
    start = end + (end + 1 < bytes.size() && bytes[end] == '\r' && bytes[end + 1] == '\n' ? 2 : 1);
  }
}

std::size_t BlockSize(std::string_view stamp, std::size_t entry_size) {
  return kTraceOpen.size() + kCrLf.size() + stamp.size() + kStampSeparator.size() + entry_size +
         kCrLf.size() + kTraceClose.size() + kCrLf.size();
}

}  // namespace

// The account password travels under all four names; a prefix does not make it less secret.
bool IsPasswordElementName(std::string_view name) {
  // Each of the four names ends in d, D or S: most names are told apart by their last byte.
  if (name.size() < 4 || (name.back() != 'd' && name.back() != 'D' && name.back() != 'S')) return false;
  const std::size_t colon = name.rfind(':');
  const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
  return local == "Password" || local == "password" || local == "PASSWORD" || local == "PASS";
}

std::string MaskPasswords(std::string_view text) {
  std::string out;
  MaskAt(text, PasswordContentRanges(text), out);
  return out;
}

void MaskAt(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
            std::string& out) {
  out.clear();
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this position is in out
  for (const auto& [content, content_end] : ranges) {
    out.append(text.substr(copied, content - copied));
    out.append(kMask);
    copied = content_end;
  }
  out.append(text.substr(copied));
}

std::vector<std::pair<std::size_t, std::size_t>> PasswordContentRanges(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  // Most answers hold no password element; they are told by their tag names alone.
  if (!HoldsAss(text) || !HasPasswordTag(text)) return ranges;
  // Each password element's end tag is searched for from its content on. Once one is missing, every
  // end tag is looked up instead, so that many start tags without an end tag cost no more than one pass.
  std::optional<EndTags> end_tags;
  bool trust_quotes = true;
  std::size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    const std::string_view name = NameAt(text, pos + 1);
    // End tags, comments, CDATA, processing instructions and stray "<" are read as text.
    if (name.empty() || name.front() == '!' || name.front() == '?') {
      ++pos;
      continue;
    }
    const std::size_t tag_end = FindTagEnd(text, pos, trust_quotes);
    if (tag_end == std::string_view::npos) break;
    pos = tag_end + 1;
    if (!IsPasswordElementName(name) || text[tag_end - 1] == '/') continue;

    const std::size_t content = tag_end + 1;
    // The content ends at the element's end tag; without one, at the next tag, where text would end.
    std::size_t end_tag = std::string_view::npos;
    if (!end_tags) {
      end_tag = FindEndTag(text, name, content);
      if (end_tag == std::string_view::npos) end_tags = FindPasswordEndTags(text);
    } else if (auto found = end_tags->find(name); found != end_tags->end()) {
      const auto& positions = found->second;
      auto next = std::lower_bound(positions.begin(), positions.end(), content);
      if (next != positions.end()) end_tag = *next;
    }
    const std::size_t content_end =
        end_tag != std::string_view::npos ? end_tag : std::min(text.find('<', content), text.size());
    if (content_end > content) ranges.emplace_back(content, content_end);
    pos = content_end;
  }
  return ranges;
}

std::string DeclaredCharset(std::string_view body, std::string_view content_type) {
  constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
  if (body.starts_with(kUtf8Mark)) return "UTF-8";
  // <?xml version="1.0" encoding="ISO-8859-1"?>: the declaration comes first or not at all.
  if (body.starts_with("<?xml") && body.size() > 5 && IsBlank(body[5])) {
    const std::string_view declaration = body.substr(0, body.find("?>"));
    std::size_t at = declaration.find("encoding");
    if (at != std::string_view::npos) {
      at += std::string_view("encoding").size();
      while (at < declaration.size() && IsBlank(declaration[at])) ++at;
      if (at < declaration.size() && declaration[at] == '=') {
        ++at;
        while (at < declaration.size() && IsBlank(declaration[at])) ++at;
        if (at < declaration.size() && (declaration[at] == '"' || declaration[at] == '\'')) {
          const std::size_t end = declaration.find(declaration[at], at + 1);
          if (end != std::string_view::npos) return std::string(declaration.substr(at + 1, end - at - 1));
        }
      }
    }
  }
  return ContentTypeParameter(content_type, "charset").value_or(std::string());
}

std::string ResponseTraceLines(std::string_view bytes) {
  bytes = BeforeNul(bytes);
  std::string out;
  out.reserve(TraceLinesSize(bytes));
  AppendTraceLines(out, bytes);
  return out;
}

std::string RequestTraceText(std::string_view request_bytes) {
  std::string masked = MaskPasswords(request_bytes);
  std::string text;
  text.reserve(kRequestHeading.size() + kCrLf.size() + masked.size());
  text.append(kRequestHeading).append(kCrLf).append(masked);
  return text;
}

namespace {

// An answer that echoes a password element shows it masked, as the request shows it: the log may be
// saved or shown to others.
std::string_view MaskedIfNeeded(std::string_view bytes, std::string& masked) {
  if (PasswordContentRanges(bytes).empty()) return bytes;
  masked = MaskPasswords(bytes);
  return masked;
}

}  // namespace

std::string ResponseTraceText(std::string_view response_bytes) {
  std::string masked;
  const std::string_view bytes = MaskedIfNeeded(BeforeNul(response_bytes), masked);
  std::string text;
  text.reserve(kResponseHeading.size() + kCrLf.size() + TraceLinesSize(bytes));
  text.append(kResponseHeading).append(kCrLf);
  AppendTraceLines(text, bytes);
  return text;
}

std::string LogEntry(std::string_view stamp, std::string_view text) {
  std::string entry;
  entry.reserve(stamp.size() + kStampSeparator.size() + text.size() + kCrLf.size());
  entry.append(stamp).append(kStampSeparator).append(text).append(kCrLf);
  return entry;
}

std::string TraceBlock(std::string_view stamp, std::string_view entry_text) {
  std::string block;
  block.reserve(BlockSize(stamp, entry_text.size()));
  block.append(kTraceOpen).append(kCrLf);
  block.append(stamp).append(kStampSeparator).append(entry_text).append(kCrLf);
  block.append(kTraceClose).append(kCrLf);
  return block;
}

std::string ResponseTraceBlock(std::string_view stamp, std::string_view response_bytes) {
  std::string masked;
  const std::string_view bytes = MaskedIfNeeded(BeforeNul(response_bytes), masked);
  std::string block;
  block.reserve(BlockSize(stamp, kResponseHeading.size() + kCrLf.size() + TraceLinesSize(bytes)));
  block.append(kTraceOpen).append(kCrLf);
  block.append(stamp).append(kStampSeparator).append(kResponseHeading).append(kCrLf);
  AppendTraceLines(block, bytes);
  block.append(kCrLf);
  block.append(kTraceClose).append(kCrLf);
  return block;
}

}  // namespace trovik::soap
