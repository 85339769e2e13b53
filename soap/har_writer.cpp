/*
 * Turns recorded HTTP exchanges into one HAR 1.2 JSON document, returned as a string that ends in
 * a newline. All output is appended in order to a single string: nested writer objects hold
 * references to it and put their closing braces there when they go out of scope, so the block
 * scopes decide the JSON nesting. Each record becomes one entry, its phases worked out first from
 * cumulative times and its text passed through the JSON escaper. Nothing is parsed back or
 * reordered, so a value must be written right after its key and an inner object must end before
 * its parent gets another member.
 */
#include "soap/har_writer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "soap/text.h"
#include "soap/value_codec.h"

namespace trovik::soap {
namespace {

// HAR's times are milliseconds; libcurl's microseconds keep their precision as decimals.
std::string Ms(std::int64_t microseconds) {
  // Negative means not measured, and HAR writes that as a bare -1. Otherwise 12345 microseconds
  // give 12.345; the three-digit padding keeps 12005 as 12.005.
  if (microseconds < 0) return "-1";
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64 ".%03" PRId64, microseconds / 1000, microseconds % 1000);
  return text;
}

// Writes the members of one JSON object, commas between them.
class Object {
 public:
  // The brace goes out at construction and its partner at destruction. Copying is deleted because
  // a copy would write a second closing brace.
  explicit Object(std::string& out) : out_(out) { out_ += '{'; }
  ~Object() { out_ += '}'; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // Writes the comma if needed, the quoted name and the colon, then hands back the output so that
  // the caller can append exactly one JSON value, which may be a nested Object or an array.
  std::string& Key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    AppendJsonString(out_, name);
    out_ += "\":";
    return out_;
  }
  void String(std::string_view name, std::string_view value) {
    Key(name) += '"';
    AppendJsonString(out_, value);
    out_ += '"';
  }
  // The text goes in unescaped, so it must already be valid JSON, such as a number, [] or {}.
  void Raw(std::string_view name, std::string_view json) { Key(name) += json; }
  void Number(std::string_view name, long long value) { Key(name) += std::to_string(value); }

 private:
  std::string& out_;
  bool first_ = true;
};

void AppendNameValues(std::string& out, const std::vector<HeaderField>& fields) {
  out += '[';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    Object item(out);
    item.String("name", fields[i].name);
    item.String("value", fields[i].value);
  }
  out += ']';
}

// The cookies of the Cookie or Set-Cookie headers, already masked to NAME=********.
std::vector<HeaderField> CookiesOf(const std::vector<HeaderField>& headers, std::string_view header_name) {
  std::vector<HeaderField> cookies;
  for (const HeaderField& header : headers) {
    if (!EqualsIgnoringCase(header.name, header_name)) continue;
    std::string_view value = header.value;
    while (!value.empty()) {
      // Without a further semicolon, find gives npos and the minimum turns it into the rest of the
      // value.
      const std::size_t end = std::min(value.find(';'), value.size());
      const std::string_view pair = Trim(value.substr(0, end));
      if (!pair.empty()) {
        const std::size_t eq = pair.find('=');
        // With no equals sign eq is npos, so the whole pair becomes the name and the value stays
        // empty.
        cookies.push_back({std::string(Trim(pair.substr(0, eq))),
                           eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1))});
      }
      // Steps over the semicolon too. The last piece has none, and the minimum keeps remove_prefix
      // from running past the end, which would be undefined.
      value.remove_prefix(std::min(end + 1, value.size()));
    }
  }
  return cookies;
}

// Splits the query at each ampersand and leaves percent escapes as they stand in the URL. For
// "?a=1&&b#top" the fragment is cut and the empty piece skipped, which leaves a with value 1 and b
// with an empty value.
std::vector<HeaderField> QueryOf(std::string_view url) {
  std::vector<HeaderField> query;
  const std::size_t mark = url.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = url.substr(mark + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('&'), rest.size());
    const std::string_view pair = rest.substr(0, end);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      query.push_back({std::string(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1))});
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return query;
}

// "HTTP/1.1 200 OK": the version, and the reason after the code.
std::string_view FirstWord(std::string_view line) { return line.substr(0, line.find(' ')); }
std::string_view LastWord(std::string_view line) {
  const std::size_t blank = line.rfind(' ');
  return blank == std::string_view::npos ? line : line.substr(blank + 1);
}
// Everything after the second blank, so a reason of several words stays whole: "HTTP/1.1 404 Not
// Found" gives "Not Found". A line that ends at the code, like "HTTP/2 200", gives an empty
// reason.
std::string_view ReasonOf(std::string_view status_line) {
  const std::size_t code = status_line.find(' ');
  if (code == std::string_view::npos) return {};
  const std::size_t reason = status_line.find(' ', code + 1);
  return reason == std::string_view::npos ? std::string_view() : status_line.substr(reason + 1);
}

// HAR's phases from libcurl's times: dns, then connect (ssl included, as HAR counts it), send up to
// libcurl's pretransfer mark, wait to the first byte, receive to the end. A reused connection has no
// dns, connect or ssl; phases not measured are -1 where HAR allows it and 0 where it does not.
struct HarTimings {
  std::int64_t dns = -1;
  std::int64_t connect = -1;
  std::int64_t ssl = -1;
  std::int64_t send = 0;
  std::int64_t wait = 0;
  std::int64_t receive = 0;
  std::int64_t Total() const {
    // ssl is left out because connect already contains it; adding it would count the handshake
    // twice. Phases at -1 count as 0.
    return std::max<std::int64_t>(dns, 0) + std::max<std::int64_t>(connect, 0) + send + wait + receive;
  }
};

// The input times are cumulative, so each phase is the distance from mark, the end of the phase
// before it. With lookup 1000, connect 3000, tls 8000, pretransfer 8100, first byte 20000 and
// total 21000, the result is dns 1000, connect 7000, ssl 5000, send 100, wait 11900 and receive
// 1000, which add up to 21000 again.
HarTimings TimingsOf(const ExchangeRecord& record) {
  const PhaseTimes& t = record.times;
  HarTimings h;
  std::int64_t mark = 0;
  if (!record.connection_reused && t.name_lookup_us >= 0) {
    h.dns = t.name_lookup_us;
    mark = t.name_lookup_us;
    if (t.connect_us >= 0) {
      // A tls time of 0 or less means no handshake was timed, so the connection counts as made at
      // connect_us.
      const std::int64_t connected = t.tls_us > 0 ? t.tls_us : t.connect_us;
      h.connect = std::max<std::int64_t>(connected - t.name_lookup_us, 0);
      if (t.tls_us > 0) h.ssl = std::max<std::int64_t>(t.tls_us - t.connect_us, 0);
      mark = std::max(mark, connected);
    }
  }
  if (t.pretransfer_us >= 0) {
    h.send = std::max<std::int64_t>(t.pretransfer_us - mark, 0);
    // mark only moves forward. If a later point is stamped earlier than mark, its phase becomes 0
    // and no time is counted twice.
    mark = std::max(mark, t.pretransfer_us);
  }
  if (t.first_byte_us >= 0) {
    h.wait = std::max<std::int64_t>(t.first_byte_us - mark, 0);
    mark = std::max(mark, t.first_byte_us);
  }
  if (t.total_us >= 0) {
    // Time spent in redirections is taken out of the total before mark is. With total 50000,
    // redirect 30000 and mark 18000, receive is 2000.
    h.receive = std::max<std::int64_t>(t.total_us - std::max<std::int64_t>(t.redirect_us, 0) - mark, 0);
  }
  return h;
}

void AppendEntry(std::string& out, const ExchangeRecord& record) {
  Object entry(out);
  entry.String("startedDateTime", IsoDateTime(record.started));
  const HarTimings timings = TimingsOf(record);
  entry.Raw("time", Ms(timings.Total()));
  {
    // The block ends the request object here, before the entry gets its next key; otherwise the
    // response would land inside the request.
    std::string& o = entry.Key("request");
    Object request(o);
    request.String("method", record.method);
    request.String("url", record.url);
    request.String("httpVersion", record.request_line.empty() ? "HTTP/1.1" : LastWord(record.request_line));
    const std::vector<HeaderField> request_headers = record.RequestHeaders();
    AppendNameValues(request.Key("cookies"), CookiesOf(request_headers, "Cookie"));
    AppendNameValues(request.Key("headers"), request_headers);
    AppendNameValues(request.Key("queryString"), QueryOf(record.url));
    if (record.method == "POST") {
      Object post(request.Key("postData"));
      post.String("mimeType", record.RequestHeader("Content-Type"));
      post.Raw("params", "[]");
      post.String("text", record.request_body);
    }
    // -1 is HAR's value for a size that is not known, used when no request line was recorded.
    request.Number("headersSize",
                   record.request_line.empty() ? -1 : static_cast<long long>(record.request_header_bytes));
    request.Number("bodySize", static_cast<long long>(record.request_body_bytes));
  }
  {
    // An exchange without a status line still gets a response object, since HAR requires one; its
    // texts are then empty and its header and body sizes -1.
    const bool answered = !record.status_line.empty();
    Object response(entry.Key("response"));
    response.Number("status", record.status);
    response.String("statusText", ReasonOf(record.status_line));
    response.String("httpVersion", FirstWord(record.status_line));
    const std::vector<HeaderField> response_headers = record.ResponseHeaders();
    AppendNameValues(response.Key("cookies"), CookiesOf(response_headers, "Set-Cookie"));
    AppendNameValues(response.Key("headers"), response_headers);
    {
      Object content(response.Key("content"));
      // This is the size of the body itself, while bodySize below is what came over the wire; the
      // two can differ, for example with compression.
      content.Number("size", static_cast<long long>(record.response_body_bytes));
      content.String("mimeType", record.ResponseHeader("Content-Type"));
      // A body that is not UTF-8 goes out as Base64 so that its bytes can be restored exactly. The
      // JSON escaper would rewrite each stray byte as a character.
      if (IsUtf8(record.response_body)) {
        content.String("text", record.response_body);
      } else {
        const std::string& body = record.response_body;
        content.String("text", Base64Line({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}));
        content.String("encoding", "base64");
      }
    }
    response.String("redirectURL", record.ResponseHeader("Location"));
    response.Number("headersSize", answered ? static_cast<long long>(record.response_header_bytes) : -1);
    response.Number("bodySize", answered ? static_cast<long long>(record.response_body_wire_bytes) : -1);
  }
  entry.Raw("cache", "{}");
  {
    Object t(entry.Key("timings"));
    t.Raw("blocked", "-1");
    t.Raw("dns", Ms(timings.dns));
    t.Raw("connect", Ms(timings.connect));
    t.Raw("ssl", Ms(timings.ssl));
    t.Raw("send", Ms(timings.send));
    t.Raw("wait", Ms(timings.wait));
    t.Raw("receive", Ms(timings.receive));
    if (record.times.redirect_us > 0) {
      t.String("comment", "redirections before this request took " + Ms(record.times.redirect_us) + " ms");
    }
  }
  if (!record.remote_address.empty()) entry.String("serverIPAddress", record.remote_address);
  if (record.local_port > 0) entry.String("connection", std::to_string(record.local_port));
  // Builds a one-line summary: a call reads "NAME: result TEXT", while a WSDL fetch that succeeded
  // adds nothing after the operation's name.
  std::string comment = record.kind == ExchangeKind::WsdlFetch ? "WSDL document for " : "";
  comment += record.operation;
  switch (record.outcome) {
    case ExchangeOutcome::Result:
      comment += record.kind == ExchangeKind::WsdlFetch ? "" : ": result " + record.outcome_text;
      break;
    case ExchangeOutcome::Fault:
      comment += ": fault " + record.fault_code + ": " + record.outcome_text;
      break;
    case ExchangeOutcome::Failure:
      comment += ": failure: " + record.outcome_text;
      break;
  }
  entry.String("comment", comment);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escape = [&out](unsigned code) {
    out += "\\u00";
    out += kHex[code >> 4];
    out += kHex[code & 0xFu];
  };
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // Valid UTF-8 is copied unchanged. A stray byte is read as Latin-1 and re-encoded, so the
    // output stays UTF-8: 0xA9 becomes C2 A9, and 0xE9 becomes C3 A9.
    if (byte >= 0x80) {
      const Utf8Char c = DecodeUtf8At(text, at);
      if (c.valid) {
        out.append(text.substr(at, c.length));
      } else if (byte < 0xC0) {
        // The character of the same number: U+0080 to U+00BF.
        out += static_cast<char>(0xC2);
        out += static_cast<char>(byte);
      } else {
        out += static_cast<char>(0xC3);
        out += static_cast<char>(0x80 | (byte & 0x3Fu));
      }
      // After an invalid byte only that one is skipped, so a valid character starting right behind
      // it is still recognised.
      at += c.valid ? c.length : 1;
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          escape(byte);
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++at;
  }
}

std::string IsoDateTime(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  // floor rounds down even before 1970, which keeps the milliseconds between 0 and 999: a quarter
  // second before the epoch is second -1 plus 750 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is in seconds east of UTC, here turned into minutes. The sign is printed apart and
  // both parts use the magnitude: -12600 gives -210 minutes, written as -03:30.
  const long offset = local.tm_gmtoff / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03d%c%02ld:%02ld", stamp, static_cast<int>(millis),
                offset < 0 ? '-' : '+', (offset < 0 ? -offset : offset) / 60,
                (offset < 0 ? -offset : offset) % 60);
  return text;
}

// No records give a valid document with an empty entries array. The outer block makes log and then
// root write their closing braces before the final newline; without it they would be written after
// the newline.
std::string HarDocument(std::span<const ExchangeRecord> records, std::string_view creator_name,
                        std::string_view creator_version) {
  std::string out;
  {
    Object root(out);
    Object log(root.Key("log"));
    log.String("version", "1.2");
    {
      Object creator(log.Key("creator"));
      creator.String("name", creator_name);
      creator.String("version", creator_version);
    }
    std::string& entries = log.Key("entries");
    entries += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i > 0) entries += ',';
      AppendEntry(entries, records[i]);
    }
    entries += ']';
  }
  out += '\n';
  return out;
}

}  // namespace trovik::soap
