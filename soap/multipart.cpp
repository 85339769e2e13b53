#include "multipart.h"

#include "text.h"

#include <algorithm>
#include <optional>

namespace trovik::soap {

namespace {

bool IsMultipartRelated(std::string_view content_type) {
  return StartsWithIgnoringCase(content_type, "multipart/related");
}

bool IsTokenCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > ' ' && byte < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Reads the parameters of a Content-Type in order: ';' name '=' (token or quoted-string), blanks allowed
// around each piece. A parameter that does not take this form is skipped up to the next ';' that no
// quoted string holds, so no text inside a quoted value or a broken parameter is ever read as a name.
class ParameterReader {
 public:
  explicit ParameterReader(std::string_view content_type)
      : text_(content_type), at_(std::min(content_type.find(';'), content_type.size())) {}

  // The next well-formed parameter's name and value; false at the end.
  bool Next(std::string_view& name, std::string& value) {
    while (at_ < text_.size()) {
      ++at_;  // the ';'
      SkipBlanks();
      const std::size_t name_start = at_;
      while (at_ < text_.size() && IsTokenCharacter(text_[at_])) ++at_;
      name = text_.substr(name_start, at_ - name_start);
      SkipBlanks();
      if (!name.empty() && at_ < text_.size() && text_[at_] == '=') {
        ++at_;
        SkipBlanks();
        if (ReadValue(value)) {
          SkipBlanks();
          if (at_ >= text_.size() || text_[at_] == ';') return true;
        }
      }
      SkipToSeparator();
    }
    return false;
  }

 private:
  void SkipBlanks() {
    while (at_ < text_.size() && IsBlank(text_[at_])) ++at_;
  }

  bool ReadValue(std::string& value) {
    value.clear();
    if (at_ < text_.size() && text_[at_] == '"') {
      for (++at_; at_ < text_.size(); ++at_) {
        if (text_[at_] == '"') {
          ++at_;
          return true;
        }
        if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
        value += text_[at_];
      }
      return false;  // the quote never closes
    }
    // Lenient about what a bare value holds (a Content-ID in angle brackets, say), but it ends at a
    // blank or ';'.
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] != ';' && !IsBlank(text_[at_]) && text_[at_] != '"') ++at_;
    value.assign(text_.substr(start, at_ - start));
    return !value.empty();
  }

  void SkipToSeparator() {
    bool quoted = false;
    for (; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (quoted && c == '\\') {
        ++at_;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ';' && !quoted) {
        return;
      }
    }
  }

  std::string_view text_;
  std::size_t at_;
};

// The value of the first well-formed parameter of that name, letter case ignored.
std::optional<std::string> Parameter(std::string_view content_type, std::string_view name) {
  ParameterReader reader(content_type);
  std::string_view key;
  std::string value;
  while (reader.Next(key, value)) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

// A Content-ID and a start value name the same part whether or not either carries the angle brackets.
std::string_view WithoutAngleBrackets(std::string_view id) {
  id = Trim(id);
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  return id;
}

// Calls visit(name, value) for each header of a part; a line that begins with a blank continues the
// header before it, and the value is read with each fold as one blank.
template <typename Visit>
void ForEachHeader(std::string_view headers, Visit visit) {
  std::string_view name;
  std::string value;
  bool open = false;
  const auto finish = [&] {
    if (open) visit(name, std::string_view(value));
    open = false;
  };
  while (!headers.empty()) {
    const std::size_t end = headers.find('\n');
    std::string_view line = headers.substr(0, end);
    headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      const std::string_view more = Trim(line);
      if (open && !more.empty()) {
        if (!value.empty()) value += ' ';
        value += more;
      }
      continue;
    }
    finish();
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    name = Trim(line.substr(0, colon));
    value.assign(Trim(line.substr(colon + 1)));
    open = true;
  }
  finish();
}

bool HasContentId(std::string_view headers, std::string_view wanted) {
  bool found = false;
  ForEachHeader(headers, [&](std::string_view name, std::string_view value) {
    if (EqualsIgnoringCase(name, "Content-ID") &&
        WithoutAngleBrackets(value) == WithoutAngleBrackets(wanted)) {
      found = true;
    }
  });
  return found;
}

struct Part {
  std::string_view headers;
  std::string_view content;
  // Where the next delimiter starts, or npos.
  std::size_t next = std::string_view::npos;
};

// The part that follows a delimiter line; nullopt when its headers never end.
std::optional<Part> PartAt(std::string_view body, std::size_t after_delimiter, std::string_view delimiter) {
  // The part's headers end at the first empty line.
  std::size_t headers_end = body.find("\r\n\r\n", after_delimiter);
  std::size_t content = headers_end == std::string_view::npos ? std::string_view::npos : headers_end + 4;
  if (content == std::string_view::npos) {
    headers_end = body.find("\n\n", after_delimiter);
    if (headers_end == std::string_view::npos) return std::nullopt;
    content = headers_end + 2;
  }
  Part part;
  part.headers = body.substr(after_delimiter, headers_end - after_delimiter);
  part.next = body.find(delimiter, content);
  part.content = body.substr(
      content, part.next == std::string_view::npos ? std::string_view::npos : part.next - content);
  // The line end before the next delimiter belongs to the delimiter.
  if (part.content.ends_with("\r\n")) {
    part.content.remove_suffix(2);
  } else if (part.content.ends_with("\n")) {
    part.content.remove_suffix(1);
  }
  return part;
}

}  // namespace

std::string MultipartBoundary(std::string_view content_type) {
  if (!IsMultipartRelated(content_type)) return {};
  return Parameter(content_type, "boundary").value_or(std::string());
}

std::string MultipartStart(std::string_view content_type) {
  if (!IsMultipartRelated(content_type)) return {};
  return Parameter(content_type, "start").value_or(std::string());
}

std::string ExtractMultipartEnvelope(std::string_view body, std::string_view boundary,
                                     std::string_view start) {
  const std::string delimiter = "--" + std::string(boundary);
  std::size_t at = body.find(delimiter);
  if (at == std::string_view::npos) return std::string(body);
  std::optional<std::string_view> first;
  while (at != std::string_view::npos) {
    const std::size_t after = at + delimiter.size();
    // The close delimiter ends the parts.
    if (body.substr(after, 2) == "--") break;
    const std::optional<Part> part = PartAt(body, after, delimiter);
    if (!part) break;
    if (start.empty() || HasContentId(part->headers, start)) return std::string(part->content);
    if (!first) first = part->content;
    at = part->next;
  }
  return first ? std::string(*first) : std::string();
}

std::optional<std::string> ContentTypeParameter(std::string_view content_type, std::string_view name) {
  return Parameter(content_type, name);
}

}  // namespace trovik::soap
