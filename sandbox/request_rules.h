#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Rules on requests and on the request log that do not depend on the HTTP library serving them.
namespace trovik::sandbox {

// A field of the request log as printable text: a byte below 0x20, 0x7F, a backslash, a byte that is
// no part of valid UTF-8, a C1 control character and, when `blank_separates` (every field but the
// last), a blank each stand as \xNN, so that one request is one line and nothing reaches a terminal as a
// control sequence. Text beyond `max_bytes` bytes is cut and marked "...".
std::string LogField(std::string_view text, bool blank_separates = true, std::size_t max_bytes = 60);

// True when a Content-Type names text/xml (letter case aside, parameters such as charset allowed): the
// only bodies executed, since a web page can post text/plain, form and multipart bodies cross-site
// without the browser asking first.
bool IsXmlContentType(std::string_view content_type);

// True when an authority (a Host header, or the host of an absolute-form target) names this machine's
// loopback interface: 127.0.0.1, localhost or [::1], letter case aside, with an optional port of
// digits. Anything else may be a page elsewhere that reached the sandbox by rebinding its DNS name.
bool IsLoopbackAuthority(std::string_view authority);

// The authority of an absolute-form target ("http://host:port/path"); none for an origin-form one.
std::optional<std::string_view> AbsoluteTargetAuthority(std::string_view target);

// True when a request is addressed to this machine's loopback interface: exactly one Host header that
// names it (none at all only in HTTP/1.0, which has no Host header), and an absolute-form target, if
// the request has one, naming it as well.
bool AddressedToLoopback(std::string_view target, const std::vector<std::string>& host_headers,
                         bool http_1_0);

}  // namespace trovik::sandbox
