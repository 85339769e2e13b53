#include "soap/exchange_record.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "soap/text.h"
#include "soap/trace_text.h"

namespace trovik::soap {
namespace {

constexpr std::string_view kMask = "********";

std::string HeaderOf(const std::vector<HeaderField>& fields, std::string_view name) {
  for (const HeaderField& field : fields) {
    if (EqualsIgnoringCase(field.name, name)) return field.value;
  }
  return {};
}

// "a=1; b=2" as "a=********; b=********".
std::string MaskedCookies(std::string_view value) {
  std::string out;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t end = std::min(value.find(';', start), value.size());
    const std::string_view pair = Trim(value.substr(start, end - start));
    if (!pair.empty()) {
      if (!out.empty()) out += "; ";
      out += Trim(pair.substr(0, pair.find('=')));
      out += '=';
      out += kMask;
    }
    start = end + 1;
  }
  return out;
}

// The header whose value is masked that starts with this letter, letter case ignored; "" for none. Each
// of the four starts with a letter of its own, so that most names are told by their first byte.
std::string_view MaskedHeaderStartingWith(char initial) {
  switch (AsciiLower(initial)) {
    case 'a':
      return "Authorization";
    case 'p':
      return "Proxy-Authorization";
    case 'c':
      return "Cookie";
    case 's':
      return "Set-Cookie";
    default:
      return {};
  }
}

// Authorization, Proxy-Authorization, Cookie and Set-Cookie, letter case ignored.
bool IsMaskedHeader(std::string_view name) {
  return !name.empty() && EqualsIgnoringCase(name, MaskedHeaderStartingWith(name.front()));
}

// The value of one of those headers as a record keeps it.
std::string MaskedValueOf(std::string_view name, std::string_view value) {
  if (EqualsIgnoringCase(name, "Cookie")) return MaskedCookies(value);
  if (EqualsIgnoringCase(name, "Set-Cookie")) return MaskedCookies(value.substr(0, value.find(';')));
  const std::string_view trimmed = Trim(value);
  const std::size_t blank = trimmed.find(' ');
  if (blank == std::string_view::npos) return std::string(kMask);
  return std::string(trimmed.substr(0, blank + 1)) + std::string(kMask);
}

std::string Milliseconds(std::int64_t microseconds) {
  if (microseconds < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64 ".%03" PRId64 " ms", microseconds / 1000, microseconds % 1000);
  return text;
}

}  // namespace

void ExchangeRecord::Clear() {
  for (std::string* text :
       {&operation, &url, &method, &soap_action, &remote_address, &request_line, &request_head, &request_body,
        &status_line, &response_head, &response_body, &outcome_text, &fault_code, &fault_detail, &tls.version,
        &tls.cipher, &tls.subject, &tls.issuer, &tls.expiry}) {
    text->clear();
  }
  kind = ExchangeKind::Post;
  started = {};
  remote_port = 0;
  local_port = 0;
  connection_reused = false;
  request_header_bytes = 0;
  request_body_bytes = 0;
  request_password_masked = false;
  status = 0;
  response_header_bytes = 0;
  response_body_wire_bytes = 0;
  response_body_bytes = 0;
  times = PhaseTimes{};
  outcome = ExchangeOutcome::Failure;
}

namespace {

std::vector<HeaderField> FieldsOf(std::string_view head) {
  std::string first_line;
  std::vector<HeaderField> fields;
  ParseHeaderBlock(head, first_line, fields);
  return fields;
}

}  // namespace

std::vector<HeaderField> ExchangeRecord::RequestHeaders() const { return FieldsOf(request_head); }

std::vector<HeaderField> ExchangeRecord::ResponseHeaders() const { return FieldsOf(response_head); }

std::string ExchangeRecord::ResponseHeader(std::string_view name) const {
  return HeaderOf(ResponseHeaders(), name);
}

std::string ExchangeRecord::RequestHeader(std::string_view name) const {
  return HeaderOf(RequestHeaders(), name);
}

void ParseHeaderBlock(std::string_view block, std::string& first_line, std::vector<HeaderField>& fields) {
  first_line.clear();
  fields.clear();
  fields.reserve(16);
  bool first = true;
  std::size_t start = 0;
  while (start < block.size()) {
    const std::size_t end = std::min(block.find('\n', start), block.size());
    std::string_view line = block.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    if (first) {
      first_line = line;
      first = false;
    } else if (line.empty()) {
      break;
    } else if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
      fields.back().value.append(" ").append(Trim(line));
    } else {
      const std::size_t colon = std::min(line.find(':'), line.size());
      fields.push_back({std::string(line.substr(0, colon)),
                        std::string(Trim(line.substr(std::min(colon + 1, line.size()))))});
    }
  }
  // Masked once whole: a folded value is masked with the lines that continue it.
  for (HeaderField& field : fields) {
    if (IsMaskedHeader(field.name)) field.value = MaskedValueOf(field.name, field.value);
  }
}

namespace {

// Whether a line of the block (the first aside) starts a header whose value is masked.
bool HoldsMaskedHeader(std::string_view block) {
  for (std::size_t end = block.find('\n'); end != std::string_view::npos; end = block.find('\n', end + 1)) {
    const std::size_t start = end + 1;
    if (start == block.size()) break;
    const std::string_view name = MaskedHeaderStartingWith(block[start]);
    if (name.empty()) continue;
    // The name runs to the line's first ":", or to its end where it has none.
    const std::string_view rest = block.substr(start);
    if (rest.size() >= name.size() && EqualsIgnoringCase(rest.substr(0, name.size()), name) &&
        (rest.size() == name.size() || rest[name.size()] == ':' || rest[name.size()] == '\r' ||
         rest[name.size()] == '\n')) {
      return true;
    }
  }
  return false;
}

}  // namespace

void MaskHeaderBlock(std::string_view block, std::string& out) {
  if (!HoldsMaskedHeader(block)) {
    out.assign(block);
    return;
  }
  out.clear();
  out.reserve(block.size());
  const auto line_at = [&block](std::size_t start) {
    const std::size_t end = std::min(block.find('\n', start), block.size());
    std::string_view line = block.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::pair{line, std::min(end + 1, block.size())};
  };
  bool first = true;
  std::size_t start = 0;
  while (start < block.size()) {
    const auto [line, next] = line_at(start);
    const std::size_t colon = std::min(line.find(':'), line.size());
    const std::string_view name = line.substr(0, colon);
    if (first || line.empty() || line.front() == ' ' || line.front() == '\t' || !IsMaskedHeader(name)) {
      out.append(block.substr(start, next - start));
      first = false;
      start = next;
      continue;
    }
    // The value with the lines that continue it, as the fields read it.
    std::string value(Trim(line.substr(std::min(colon + 1, line.size()))));
    start = next;
    while (start < block.size() && (block[start] == ' ' || block[start] == '\t')) {
      const auto [folded, after] = line_at(start);
      value.append(" ").append(Trim(folded));
      start = after;
    }
    out.append(name).append(": ").append(MaskedValueOf(name, value)).append("\r\n");
  }
}

std::string HeaderBlock(std::string_view first_line, const std::vector<HeaderField>& fields) {
  std::string block(first_line);
  block += "\r\n";
  for (const HeaderField& field : fields)
    block.append(field.name).append(": ").append(field.value).append("\r\n");
  block += "\r\n";
  return block;
}

std::string MaskUrlPasswords(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    const std::size_t start = at + 3;
    const std::size_t end = std::min(text.find_first_of("/?#'\" \t\r\n", start), text.size());
    const std::string_view authority = text.substr(start, end - start);
    const std::size_t at_sign = authority.rfind('@');
    if (at_sign == std::string_view::npos) continue;
    const std::size_t colon = authority.substr(0, at_sign).find(':');
    if (colon == std::string_view::npos) continue;
    out.append(text.substr(copied, start + colon + 1 - copied)).append(kMask);
    copied = start + at_sign;
  }
  out.append(text.substr(copied));
  return out;
}

std::string VerboseText(const ExchangeRecord& record) {
  std::string out;
  // A text of several lines goes on under its mark, indented.
  const auto line = [&out](std::string_view mark, std::string_view text) {
    out.append(mark);
    for (std::size_t start = 0;;) {
      const std::size_t end = text.find('\n', start);
      out.append(text.substr(start, end - start)).append("\n");
      if (end == std::string_view::npos) break;
      start = end + 1;
      out.append(mark.starts_with('*') ? "*   " : mark);
    }
  };
  line("* ", std::string(record.kind == ExchangeKind::WsdlFetch ? "WSDL document for " : "Operation ") +
                 record.operation + ": " + record.method + " " + record.url);
  if (!record.remote_address.empty()) {
    line("* ", std::string(record.connection_reused ? "Re-using connection to " : "Connected to ") +
                   record.remote_address + " port " + std::to_string(record.remote_port) +
                   (record.local_port > 0 ? " from local port " + std::to_string(record.local_port) : ""));
  }
  if (!record.tls.version.empty() || !record.tls.cipher.empty()) {
    line("* ", "TLS: " + record.tls.version + " / " + record.tls.cipher);
  }
  if (!record.tls.subject.empty()) line("*  subject: ", record.tls.subject);
  if (!record.tls.issuer.empty()) line("*  issuer: ", record.tls.issuer);
  if (!record.tls.expiry.empty()) line("*  expire date: ", record.tls.expiry);
  if (!record.request_line.empty()) {
    line("> ", record.request_line);
    for (const HeaderField& field : record.RequestHeaders()) line("> ", field.name + ": " + field.value);
    line(">", "");
  }
  if (!record.status_line.empty()) {
    line("< ", record.status_line);
    for (const HeaderField& field : record.ResponseHeaders()) line("< ", field.name + ": " + field.value);
    line("<", "");
  }
  if (!record.request_line.empty()) {
    line("* ", "Sent " + std::to_string(record.request_header_bytes) + " header bytes and " +
                   std::to_string(record.request_body_bytes) + " body bytes; received " +
                   std::to_string(record.response_header_bytes) + " header bytes and " +
                   std::to_string(record.response_body_wire_bytes) + " body bytes (" +
                   std::to_string(record.response_body_bytes) + " decoded)");
  }
  const PhaseTimes& t = record.times;
  line("* ", "Times: name lookup " + Milliseconds(t.name_lookup_us) + ", connect " +
                 Milliseconds(t.connect_us) + ", TLS " + Milliseconds(t.tls_us) + ", pretransfer " +
                 Milliseconds(t.pretransfer_us) + ", first byte " + Milliseconds(t.first_byte_us) +
                 ", total " + Milliseconds(t.total_us) + ", redirects " + Milliseconds(t.redirect_us));
  switch (record.outcome) {
    case ExchangeOutcome::Result:
      line("* ",
           record.kind == ExchangeKind::WsdlFetch ? "Document loaded" : "Result: " + record.outcome_text);
      break;
    case ExchangeOutcome::Fault:
      line("* ", "Fault " + record.fault_code + ": " + record.outcome_text);
      if (!record.fault_detail.empty()) line("*  detail: ", record.fault_detail);
      break;
    case ExchangeOutcome::Failure:
      line("* ", "Failure: " + record.outcome_text);
      break;
  }
  return out;
}

std::string MaskFailureText(std::string_view message) { return MaskUrlPasswords(MaskPasswords(message)); }

}  // namespace trovik::soap
