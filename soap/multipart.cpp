#include "multipart.h"

#include "text.h"

#include <cstring>
#include <optional>

namespace trovik::soap {

namespace {

std::size_t FindIgnoringCase(std::string_view text, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (EqualsIgnoringCase(text.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

bool IsMultipartRelated(std::string_view content_type) {
  return StartsWithIgnoringCase(content_type, "multipart/related");
}

// The value of a Content-Type parameter, quoted or not; parameters are read in order, so a name inside
// another parameter's quoted value is never taken for a parameter.
std::optional<std::string> Parameter(std::string_view content_type, std::string_view name) {
  std::size_t at = content_type.find(';');
  while (at < content_type.size()) {
    ++at;
    const std::size_t name_start = at;
    while (at < content_type.size() && content_type[at] != '=' && content_type[at] != ';') ++at;
    const std::string_view key = Trim(content_type.substr(name_start, at - name_start));
    if (at >= content_type.size() || content_type[at] == ';') continue;
    ++at;
    while (at < content_type.size() && IsBlank(content_type[at])) ++at;
    std::string value;
    if (at < content_type.size() && content_type[at] == '"') {
      for (++at; at < content_type.size() && content_type[at] != '"'; ++at) {
        if (content_type[at] == '\\' && at + 1 < content_type.size()) ++at;
        value += content_type[at];
      }
      at = content_type.find(';', at);
    } else {
      const std::size_t end = content_type.find(';', at);
      value =
          Trim(content_type.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
      at = end;
    }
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

bool HasContentId(std::string_view headers, std::string_view wanted) {
  while (!headers.empty()) {
    const std::size_t end = headers.find('\n');
    const std::string_view line = headers.substr(0, end);
    headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !EqualsIgnoringCase(Trim(line.substr(0, colon)), "Content-ID")) {
      continue;
    }
    if (WithoutAngleBrackets(line.substr(colon + 1)) == WithoutAngleBrackets(wanted)) return true;
  }
  return false;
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
  const std::size_t at = FindIgnoringCase(content_type, "boundary=");
  if (at == std::string_view::npos) return {};
  std::string_view value = content_type.substr(at + std::strlen("boundary="));
  value = Trim(value.substr(0, value.find(';')));
  // A quoted boundary is the text inside the quotes; the delimiter lines carry it without them.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return std::string(value);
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
