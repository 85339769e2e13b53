/*
 * Turns one parsed HTTP request into one HttpAnswer and, once that answer is final, one log line.
 * Handle wraps Route, which picks a handler by method and path; the handler fills the answer and
 * an Outcome side by side, and Log joins the two. A SOAP request passes the host check, the
 * content type check, the preset header and the reader before the gateway runs it, so each step
 * may rely on what the earlier ones refused. An answer with stall or hash set is not final: it
 * asks the caller to call Handle again with the matching argument. Apart from the gateway's own
 * state, requests change only one shared thing, the atomic count of huge answers in flight.
 */
#include "dispatch.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <exception>

#include "sandbox/request_rules.h"
#include "sandbox/response_writer.h"
#include "sandbox/wsdl_document.h"
#include "sandbox/xml_out.h"
#include "soap/text.h"

namespace trovik::sandbox {

namespace {

// FindPreset lowers the name it looks for but not these, so an entry with a capital letter would
// not be found. The array size has to match the list: more entries do not compile, and a larger
// size would leave nameless entries at the end.
constexpr std::array<PresetInfo, 11> kPresets = {{
    {Preset::Stall, "stall", "waits --stall-seconds (30 by default) before it answers"},
    {Preset::Fault, "fault", "HTTP 500 with a SOAP fault \"Server was unable to process request.\""},
    {Preset::Auth, "auth", "HTTP 401 with a Basic challenge"},
    {Preset::NotFound, "notfound", "HTTP 404"},
    {Preset::Html, "html", "HTTP 200 with an HTML error page (Content-Type text/html)"},
    {Preset::Malformed, "malformed", "HTTP 200 with a response cut off in the middle of an element"},
    {Preset::Latin1, "latin1", "the answer encoded in ISO-8859-1"},
    {Preset::Huge, "huge",
     "an answer whose result is --huge-bytes (16 MiB by default, 64 MiB at most) longer; two at a time"},
    {Preset::MustUnderstand, "mustunderstand", "a SOAP header entry marked mustUnderstand"},
    {Preset::MultiRef, "multiref", "the result as a multi-reference value reached by href"},
    {Preset::Close, "close", "closes the connection without answering"},
}};

constexpr std::string_view kHtmlPage =
    "<!DOCTYPE html>\n<html><head><title>Service Unavailable</title></head>\n"
    "<body><h1>Service Unavailable</h1><p>The gateway is down for maintenance.</p></body></html>\n";

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = soap::AsciiLower(c);
  return out;
}

// The sizes are compared first because this form of std::equal reads as many characters of b as a
// has.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return soap::AsciiLower(x) == soap::AsciiLower(y);
         });
}

std::string UtcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the caller's own struct, so threads that log at the same time do not share a
  // static buffer.
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The digits 0 to 9 over and over, so 12 bytes give "012345678901". Digits are one byte each in
// UTF-8 and in ISO-8859-1, which keeps the length exact in both.
std::string Filler(std::size_t bytes) {
  std::string out(bytes, '0');
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>('0' + i % 10);
  return out;
}

// The path of an origin-form or absolute-form target ("http://host:port/path?query"), without the
// query, and the query.
std::pair<std::string_view, std::string_view> PathAndQuery(std::string_view target) {
  if (const auto authority = AbsoluteTargetAuthority(target)) {
    const std::size_t start = static_cast<std::size_t>(authority->data() + authority->size() - target.data());
    target.remove_prefix(start);
  }
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}};
  // Both parts are views into the caller's target and last only as long as that text does.
  return {target.substr(0, mark), target.substr(mark + 1)};
}

// True when the query has a parameter of this name (letter case aside), with or without a value.
bool HasParameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    // Without a further '&' find gives npos, which min turns into the rest of the query. For
    // "a=1&WSDL" the first round compares "a" and removes 4 characters; the second compares the
    // whole of "WSDL", which has no '='.
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view parameter = query.substr(0, end);
    if (SameName(parameter.substr(0, std::min(parameter.find('='), parameter.size())), name)) return true;
    // After the last parameter end + 1 lies past the end, and remove_prefix must not be given more
    // than the view holds.
    query.remove_prefix(std::min(end + 1, query.size()));
  }
  return false;
}

// One of kMaxHugeAnswersInFlight places for a huge answer, given back when destroyed.
class HugeSlot {
 public:
  // Does not count: Take has already raised the count for this slot, and the destructor lowers it.
  // The slot keeps a reference to the counter, so an answer that holds one must be gone before the
  // Dispatcher is.
  explicit HugeSlot(std::atomic<int>& count) : count_(count) {}
  ~HugeSlot() { --count_; }
  // A copy would lower the count a second time for a place taken once.
  HugeSlot(const HugeSlot&) = delete;
  HugeSlot& operator=(const HugeSlot&) = delete;

  // A slot, or none when all are taken.
  static std::shared_ptr<HugeSlot> Take(std::atomic<int>& count) {
    // Raised first and checked after, in one atomic step, so two threads cannot both take the last
    // place. A taker that finds the bound passed puts the count back.
    if (++count > kMaxHugeAnswersInFlight) {
      --count;
      return nullptr;
    }
    return std::make_shared<HugeSlot>(count);
  }

 private:
  std::atomic<int>& count_;
};

}  // namespace

std::span<const PresetInfo> Presets() { return kPresets; }

std::optional<Preset> FindPreset(std::string_view name) {
  const std::string lower = Lower(name);
  for (const auto& info : kPresets) {
    if (info.name == lower) return info.preset;
  }
  return std::nullopt;
}

std::string PresetResult(std::string_view preset_name) {
  // The letters ü and ß take two bytes in UTF-8 and one in ISO-8859-1, so the same result gives
  // different bytes under the Latin1 preset.
  return "Grüße aus dem Sandkasten: " + std::string(preset_name);
}

std::optional<std::string> HttpRequest::Field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (SameName(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpRequest::Fields(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : fields) {
    if (SameName(key, name)) out.push_back(value);
  }
  return out;
}

void HttpAnswer::SetBody(std::string text, std::string_view content_type) {
  // The body is shared and constant, so copying an HttpAnswer copies a pointer, not a text of many
  // megabytes.
  body = std::make_shared<const std::string>(std::move(text));
  // The old Content-Type goes first, so a second call leaves one field and not two. Other fields,
  // such as a Retry-After added before, stay.
  std::erase_if(fields, [](const auto& field) { return SameName(field.first, "Content-Type"); });
  fields.emplace_back("Content-Type", std::string(content_type));
}

// What one request did, for its log line.
struct Dispatcher::Outcome {
  std::string operation = "-";
  std::string user = "-";
  std::string preset;
  std::string result;
};

// The gateway and the options are kept by reference and must outlive the dispatcher; the limits
// are copied.
Dispatcher::Dispatcher(Gateway& gateway, const ServerOptions& options, ReaderLimits limits)
    : gateway_(gateway), options_(options), limits_(limits) {}

void Dispatcher::Log(std::string_view method, std::string_view target, const HttpAnswer& answer,
                     const Outcome& outcome) {
  // An exception thrown by the log callback in a handler reaches Handle, which replaces the
  // finished answer with a fault and tries the log once more.
  if (!options_.log) return;
  // A connection dropped without an answer has no status.
  const std::string status = answer.drop ? "---" : std::to_string(answer.status);
  // Every field escaped, the result (the rest of the line) keeping its blanks.
  std::string line = UtcStamp() + " " + LogField(method) + " " + LogField(target) + " " + status + " " +
                     LogField(outcome.operation) + " user=" + LogField(outcome.user);
  if (!outcome.preset.empty()) line += " preset=" + LogField(outcome.preset);
  line += " -> " + LogField(outcome.result, false);
  options_.log(line);
}

namespace {

// Sets the answer and the log's result together so that they agree. The status is 500 for Client
// faults as well as for Server faults.
void SetFault(HttpAnswer& answer, std::string& result, std::string_view code, std::string_view text) {
  answer.status = 500;
  answer.SetBody(WriteFault(code, text), ContentType(BodyCharset::Utf8));
  result = "fault " + std::string(code) + ": " + std::string(text);
}

}  // namespace

HttpAnswer Dispatcher::Handle(const HttpRequest& request, bool stalled, bool may_hash) {
  std::string reason = "unknown exception";
  try {
    return Route(request, stalled, may_hash);
  } catch (const std::exception& e) {
    // Copied here, because the text that what() points to ends with the exception.
    reason = e.what();
  } catch (...) {
  }
  // Nothing of the handler's answer stays: fields, body or a huge answer's slot.
  HttpAnswer answer;
  Outcome outcome;
  SetFault(answer, outcome.result, "SOAP-ENV:Server", "Server was unable to process request.");
  // Replaces the result SetFault wrote: the client reads the general sentence only, while the
  // exception's own text goes to the log.
  outcome.result = "exception: " + reason + "; answered with a SOAP-ENV:Server fault";
  try {
    Log(request.method, request.target, answer, outcome);
  } catch (...) {
    // The answer goes out even when the log cannot take its line.
  }
  return answer;
}

HttpAnswer Dispatcher::Refuse(Refusal refusal, std::string_view method, std::string_view target) {
  HttpAnswer answer;
  // The rest of the refused request may still be under way and could not be told from a next one,
  // so the connection ends with this answer.
  answer.close = true;
  Outcome outcome;
  // The status, the text the client reads and the log's reason.
  const auto refuse = [&](int status, const std::string& text, std::string reason) {
    answer.status = status;
    answer.SetBody("trovik-gateway " + text + "\n", kPlainText);
    outcome.result = "refused: " + std::move(reason);
  };
  // A bound of so many units, above which a part of the request is refused.
  const auto above = [&](int status, std::string_view part, std::string_view parts, std::size_t bound,
                         std::string_view unit) {
    // The client and the log are told the same bound in different words. With a body bound of 1000
    // the client reads "trovik-gateway reads request bodies of at most 1000 bytes" and the log
    // gets "refused: body above 1000 bytes".
    const std::string limit = std::to_string(bound) + " " + std::string(unit);
    refuse(status, "reads request " + std::string(parts) + " of at most " + limit,
           std::string(part) + " above " + limit);
  };
  // There is no default, so a compiler can warn about a Refusal without a case. Such a value would
  // otherwise go out as a 200 without a body.
  switch (refusal) {
    case Refusal::BadRequest:
      refuse(400, "could not read this HTTP request", "not a well-formed HTTP/1.1 request");
      break;
    case Refusal::HeaderTooLarge:
      above(431, "header", "headers", options_.max_header_bytes, "bytes");
      break;
    case Refusal::TooManyFields:
      above(431, "header", "headers", options_.max_header_fields, "fields");
      break;
    case Refusal::BodyTooLarge:
      above(413, "body", "bodies", limits_.max_bytes, "bytes");
      break;
    case Refusal::BodyCutShort:
      refuse(400, "could not read this request's body", "body cut short");
      break;
    case Refusal::TimedOut:
      // count() gives the bare number, so the "ms" in the text holds only while both options are
      // kept in milliseconds.
      refuse(408,
             "waits at most " + std::to_string(options_.header_time.count()) +
                 " ms for a request's header and " + std::to_string(options_.body_time.count()) +
                 " ms for its body",
             "request not complete in time");
      break;
    case Refusal::Busy:
      answer.fields.emplace_back("Retry-After", "1");
      refuse(503,
             "serves at most " + std::to_string(options_.max_connections_per_client) +
                 " connections from one address and " + std::to_string(options_.max_connections) +
                 " in all, and every one is inside a request",
             "connection bound reached");
      break;
  }
  Log(method, target, answer, outcome);
  return answer;
}

HttpAnswer Dispatcher::Route(const HttpRequest& request, bool stalled, bool may_hash) {
  const auto [path, query] = PathAndQuery(request.target);
  // HEAD takes the same way as GET and gets the same answer, body included.
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (get && path == "/send.asmx") return Wsdl(request);
  if (get && path == "/" + std::string(kSoapEncodingSchemaFile)) return EncodingSchema(request);
  if (request.method == "POST" && path == "/send.asmx") return Soap(request, stalled, may_hash);
  // Reached by another path and also by another method at a known path: a PUT to /send.asmx gets
  // 404 too.
  HttpAnswer answer;
  Outcome outcome;
  answer.status = 404;
  answer.SetBody("trovik-gateway serves GET and POST at /send.asmx\n", kPlainText);
  outcome.result = "not found";
  Log(request.method, request.target, answer, outcome);
  return answer;
}

// Refuses (421, logged) a request addressed to another name than the loopback interface's, as a page
// elsewhere sends once its DNS name is rebound to 127.0.0.1; true when refused.
bool Dispatcher::Misdirected(const HttpRequest& request, HttpAnswer& answer, Outcome& outcome) {
  // All Host fields are taken, not just the first, so that a request with several can be told from
  // one with a single name.
  const std::vector<std::string> hosts = request.Fields("Host");
  if (AddressedToLoopback(request.target, hosts, request.http_1_0)) return false;
  answer.status = 421;
  answer.SetBody("trovik-gateway answers only requests addressed to 127.0.0.1, localhost or [::1]\n",
                 kPlainText);
  outcome.result = hosts.size() == 1
                       ? "refused: Host \"" + hosts.front() + "\" is not this machine's loopback"
                       : "refused: " + std::to_string(hosts.size()) + " Host headers";
  // With an absolute-form target either name may have caused the refusal, so the log line mentions
  // both.
  if (hosts.size() == 1 && AbsoluteTargetAuthority(request.target))
    outcome.result += " or the target names another";
  Log(request.method, request.target, answer, outcome);
  return true;
}

// Refuses (415, logged) a body that is not text/xml, so that nothing a web page can post cross-site
// without the browser's preflight is executed; true when refused.
bool Dispatcher::NotXml(const HttpRequest& request, HttpAnswer& answer, Outcome& outcome) {
  // A request without a Content-Type is refused just as one with another type; only the log's
  // wording differs.
  const std::optional<std::string> type = request.Field("Content-Type");
  if (type && IsXmlContentType(*type)) return false;
  answer.status = 415;
  answer.SetBody("trovik-gateway executes SOAP 1.1 requests sent as text/xml only\n", kPlainText);
  outcome.result = type ? "refused: Content-Type \"" + *type + "\"" : "refused: no Content-Type";
  Log(request.method, request.target, answer, outcome);
  return true;
}

HttpAnswer Dispatcher::Wsdl(const HttpRequest& request) {
  HttpAnswer answer;
  Outcome outcome;
  // Set before the host check, because Misdirected logs this outcome itself when it refuses.
  outcome.operation = "WSDL";
  if (Misdirected(request, answer, outcome)) return answer;
  if (HasParameter(PathAndQuery(request.target).second, "wsdl")) {
    // endpoint_ is read here without a lock, so SetEndpoint has to be done before requests are
    // handled.
    answer.SetBody(GenerateWsdl(endpoint_), "text/xml; charset=utf-8");
    outcome.result = "WSDL document";
  } else {
    answer.SetBody(
        "trovik-gateway: POST SOAP 1.1 requests here; the WSDL document is at " + endpoint_ + "?WSDL\n",
        kPlainText);
    outcome.result = "help text";
  }
  Log(request.method, request.target, answer, outcome);
  return answer;
}

HttpAnswer Dispatcher::EncodingSchema(const HttpRequest& request) {
  HttpAnswer answer;
  Outcome outcome;
  outcome.operation = "schema";
  if (Misdirected(request, answer, outcome)) return answer;
  answer.SetBody(std::string(SoapEncodingSchema()), "text/xml; charset=utf-8");
  outcome.result = std::string(kSoapEncodingSchemaFile);
  Log(request.method, request.target, answer, outcome);
  return answer;
}

HttpAnswer Dispatcher::Soap(const HttpRequest& request, bool stalled, bool may_hash) {
  HttpAnswer answer;
  Outcome outcome;
  // Each check logs its own refusal, and the || stops at the first one, so a refused request gets
  // one log line.
  if (Misdirected(request, answer, outcome) || NotXml(request, answer, outcome)) return answer;
  std::optional<Preset> preset;
  // True when the preset came from the user name and not from the header. Such a request is
  // answered without the gateway: no login, no job and no cost.
  bool by_account = false;
  if (const auto name = request.Field(kPresetHeader)) {
    // Kept in lower case, so the lookup, the log line and the text of PresetResult use one
    // spelling.
    outcome.preset = Lower(*name);
    preset = FindPreset(outcome.preset);
    if (!preset) {
      SetFault(answer, outcome.result, "SOAP-ENV:Client", "no preset named \"" + outcome.preset + "\"");
      Log(request.method, request.target, answer, outcome);
      return answer;
    }
  }
  // Presets that do not depend on the request act before it is read.
  if (preset && ActBeforeReading(*preset, stalled, answer, outcome)) {
    // A stalled request comes back through Handle and is logged then; a line here would count it
    // twice.
    if (!answer.stall) Log(request.method, request.target, answer, outcome);
    return answer;
  }

  SoapRequest soap_request;
  try {
    // Only a RequestError becomes a fault with its own code; another exception goes up to Handle
    // and is answered there.
    soap_request = ReadRequest(request.body, limits_);
  } catch (const RequestError& e) {
    SetFault(answer, outcome.result, e.FaultCode(), e.what());
    Log(request.method, request.target, answer, outcome);
    return answer;
  }
  outcome.operation = std::string(soap_request.operation->name);
  outcome.user = Gateway::UserOf(soap_request);
  // The header wins: with a preset from there, a user name with the prefix is left as an ordinary
  // login.
  if (!preset && outcome.user.starts_with(kPresetAccountPrefix)) {
    outcome.preset = Lower(std::string_view(outcome.user).substr(kPresetAccountPrefix.size()));
    preset = FindPreset(outcome.preset);
    by_account = true;
    if (!preset) {
      SetFault(answer, outcome.result, "SOAP-ENV:Client", "no preset named \"" + outcome.preset + "\"");
      Log(request.method, request.target, answer, outcome);
      return answer;
    }
    // The user name is known only after reading, so the presets that answer by themselves get
    // their turn here a second time.
    if (ActBeforeReading(*preset, stalled, answer, outcome)) {
      if (!answer.stall) Log(request.method, request.target, answer, outcome);
      return answer;
    }
  }

  // A huge answer holds its slot until it is written or the connection fails.
  if (preset == Preset::Huge) {
    // Taken before the gateway runs, so a request refused for want of a slot creates no job and
    // costs nothing.
    auto slot = HugeSlot::Take(huge_in_flight_);
    if (!slot) {
      answer.status = 503;
      answer.fields.emplace_back("Retry-After", "1");
      answer.SetBody("trovik-gateway writes at most " + std::to_string(kMaxHugeAnswersInFlight) +
                         " huge answers at a time; try again when one is done\n",
                     kPlainText);
      outcome.result = "refused: " + std::to_string(kMaxHugeAnswersInFlight) + " huge answers in flight";
      Log(request.method, request.target, answer, outcome);
      return answer;
    }
    // A shared_ptr<void> made from this one still runs HugeSlot's destructor, so the place is
    // given back when the last copy of the answer goes.
    answer.hold = std::move(slot);
  }

  ResponseOptions response;
  std::string result;
  if (by_account) {
    result = PresetResult(outcome.preset);
  } else if (may_hash) {
    result = gateway_.Handle(soap_request);
  } else if (auto remembered = gateway_.HandleIfRemembered(soap_request)) {
    result = std::move(*remembered);
  } else {
    // Nothing is kept of this attempt, a huge answer's slot included.
    HttpAnswer again;
    // The repeated call starts from the top, so a huge request takes a slot anew and can then get
    // the 503. The caller has to pass stalled as it was, or the Stall preset would wait again.
    again.hash = true;
    return again;
  }
  if (preset == Preset::Latin1) response.charset = BodyCharset::Latin1;
  if (preset == Preset::MustUnderstand) response.must_understand_header = true;
  if (preset == Preset::MultiRef) response.form = ResultForm::MultiRef;
  if (preset == Preset::Huge) result += " " + Filler(options_.huge_bytes);
  answer.status = 200;
  // The result is read here and moved into the outcome only afterwards; the other order would
  // write an empty result.
  answer.SetBody(WriteResponse(*soap_request.operation, result, response), ContentType(response.charset));
  outcome.result = std::move(result);
  Log(request.method, request.target, answer, outcome);
  return answer;
}

// Acts on a preset that needs nothing from the request; true when the answer is made (and, but for a
// stall, to be logged).
bool Dispatcher::ActBeforeReading(Preset preset, bool stalled, HttpAnswer& answer, Outcome& outcome) {
  switch (preset) {
    case Preset::Stall:
      // The second pass of a stall: false lets Soap go on, and the request is then run and
      // answered like one without a preset.
      if (stalled) return false;
      answer.stall = true;
      return true;
    case Preset::Fault:
      SetFault(answer, outcome.result, "SOAP-ENV:Server", "Server was unable to process request.");
      break;
    case Preset::Auth:
      answer.status = 401;
      answer.fields.emplace_back("WWW-Authenticate", "Basic realm=\"trovik-gateway\"");
      answer.SetBody("<html><body><h1>401 Unauthorized</h1></body></html>\n", "text/html");
      outcome.result = "401 with a Basic challenge";
      break;
    case Preset::NotFound:
      answer.status = 404;
      answer.SetBody("<html><body><h1>404 Not Found</h1></body></html>\n", "text/html");
      outcome.result = "404";
      break;
    case Preset::Html:
      answer.status = 200;
      answer.SetBody(std::string(kHtmlPage), "text/html");
      outcome.result = "HTML error page";
      break;
    case Preset::Malformed:
      answer.status = 200;
      // The text stops inside Result with four elements still open, so an XML parser reaches the
      // end of input too early although the status is 200.
      answer.SetBody("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" +
                         std::string(kSoapEnvelopeNs) + "\"><SOAP-ENV:Body><Response><Result>12",
                     ContentType(BodyCharset::Utf8));
      outcome.result = "malformed body";
      break;
    case Preset::Close:
      // The status keeps its default of 200, which is why Log looks at drop before it writes one.
      answer.drop = true;
      outcome.result = "connection closed without an answer";
      break;
    // These four change only how a real result is written, so the request still has to be read and
    // run.
    case Preset::Latin1:
    case Preset::Huge:
    case Preset::MustUnderstand:
    case Preset::MultiRef:
      return false;
  }
  return true;
}

}  // namespace trovik::sandbox
