/*
 * Judges a request by its content type and the host it is addressed to, and renders request text
 * for the log. AddressedToLoopback takes the authority out of an absolute target and puts it and
 * the Host header through the same loopback test. The functions keep no state; the views they
 * return point into the caller's text, which must outlive them.
 */
#include "sandbox/request_rules.h"

#include <algorithm>
#include <array>

#include "soap/text.h"

namespace trovik::sandbox {

namespace {

// The parameter is unsigned so that bytes from 0x80 up shift to an index of 8 to 15, not a
// negative one.
void AppendEscaped(std::string& out, unsigned char byte) {
  constexpr std::string_view kHex = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string LogField(std::string_view text, bool blank_separates, std::size_t max_bytes) {
  // The cut counts input bytes and may split a character, whose remaining bytes then come out
  // escaped; escapes can make the result longer than max_bytes.
  const std::string_view kept = text.substr(0, max_bytes);
  std::string out;
  out.reserve(kept.size());
  for (std::size_t at = 0; at < kept.size();) {
    const soap::Utf8Char c = soap::DecodeUtf8At(kept, at);
    const bool control = c.code < 0x20 || (c.code >= 0x7F && c.code < 0xA0);
    if (!c.valid || control || c.code == '\\' || (blank_separates && c.code == ' ')) {
      // Every byte of the character is escaped, so U+0085 becomes \xc2\x85.
      for (std::size_t k = 0; k < c.length; ++k) AppendEscaped(out, static_cast<unsigned char>(kept[at + k]));
    } else {
      out.append(kept.substr(at, c.length));
    }
    at += c.length;
  }
  if (text.size() > max_bytes) out += "...";
  return out;
}

bool IsXmlContentType(std::string_view content_type) {
  const std::string_view media = TrimBlanks(content_type.substr(0, content_type.find(';')));
  return soap::EqualsIgnoringCase(media, "text/xml");
}

bool IsLoopbackAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    // An IPv6 host has colons of its own, so the port is looked for only after the bracket:
    // "[::1]:8080" splits into "[::1]" and ":8080".
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    // The port keeps its colon, so "localhost:" has a non-empty port without digits and is
    // refused.
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    // ":" and up to five digits.
    const std::string_view digits = port.substr(1);
    if (port.front() != ':' || digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; })) {
      return false;
    }
  }
  constexpr std::array<std::string_view, 3> kLoopback = {"127.0.0.1", "localhost", "[::1]"};
  return std::any_of(kLoopback.begin(), kLoopback.end(),
                     [&](std::string_view name) { return soap::EqualsIgnoringCase(host, name); });
}

std::optional<std::string_view> AbsoluteTargetAuthority(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  if (!soap::StartsWithIgnoringCase(target, kScheme)) return std::nullopt;
  const std::string_view rest = target.substr(kScheme.size());
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool AddressedToLoopback(std::string_view target, const std::vector<std::string>& host_headers,
                         bool http_1_0) {
  const std::optional<std::string_view> absolute = AbsoluteTargetAuthority(target);
  if (absolute && !IsLoopbackAuthority(*absolute)) return false;
  if (host_headers.empty()) return http_1_0;
  return host_headers.size() == 1 && IsLoopbackAuthority(host_headers.front());
}

}  // namespace trovik::sandbox
