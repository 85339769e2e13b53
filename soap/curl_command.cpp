#include "soap/curl_command.h"

#include "soap/text.h"
#include "soap/trace_text.h"

namespace trovik::soap {
namespace {

constexpr std::string_view kMask = "********";

// The password as the request writer puts it into character data: &, <, > and CR escaped.
constexpr std::string_view kPasswordAsXmlText =
    "printf '%s' \"$TROVIK_PASSWORD\" | sed -e 's/&/\\&amp;/g' -e 's/</\\&lt;/g' -e 's/>/\\&gt;/g' "
    "-e 's/\\r/\\&#13;/g'";

// Bytes for standard input: printf '%s' per run of bytes without NUL, printf '\000' for each NUL.
void AppendPrintf(std::string& out, std::string_view bytes, bool& first) {
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t nul = std::min(bytes.find('\0', start), bytes.size());
    if (nul > start) {
      out += first ? "" : "; ";
      out += "printf '%s' " + ShellQuoted(bytes.substr(start, nul - start));
      first = false;
    }
    if (nul < bytes.size()) {
      out += first ? "" : "; ";
      out += "printf '\\000'";
      first = false;
    }
    start = nul + 1;
  }
}

bool Has(const std::vector<HeaderField>& headers, std::string_view name) {
  for (const HeaderField& header : headers) {
    if (EqualsIgnoringCase(header.name, name)) return true;
  }
  return false;
}

}  // namespace

std::string ShellQuoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

CurlRequest CurlRequestOf(const ExchangeRecord& record) {
  CurlRequest request;
  request.method = record.method.empty() ? "POST" : record.method;
  request.url = record.url;
  for (const HeaderField& header : record.RequestHeaders()) {
    for (const std::string_view skipped :
         {"Host", "Content-Length", "Transfer-Encoding", "Authorization", "Proxy-Authorization", "Cookie"}) {
      if (EqualsIgnoringCase(header.name, skipped)) goto next;
    }
    request.headers.push_back(header);
  next:;
  }
  // Headers curl adds unless told not to, which the request did not carry.
  for (const std::string_view added : {"Accept", "User-Agent", "Expect"}) {
    if (!Has(request.headers, added)) request.headers.push_back({std::string(added), {}});
  }
  request.body = record.request_body;
  request.password_masked = record.request_password_masked;
  return request;
}

std::string CurlCommand(const CurlRequest& request) {
  std::string out;
  const bool posts = request.method == "POST";
  if (posts) {
    // Each masked password element's content comes from the environment.
    const std::string_view body = request.body;
    bool first = true;
    std::string input;
    if (request.password_masked) {
      std::size_t copied = 0;
      for (const auto& [start, end] : PasswordContentRanges(body)) {
        if (body.substr(start, end - start) != kMask) continue;
        AppendPrintf(input, body.substr(copied, start - copied), first);
        input += first ? "" : "; ";
        input += kPasswordAsXmlText;
        first = false;
        copied = end;
      }
      AppendPrintf(input, body.substr(copied), first);
    } else {
      AppendPrintf(input, body, first);
    }
    if (input.empty()) input = "printf ''";
    out += "{ " + input + "; } | ";
  }
  out += "curl --http1.1";
  if (request.method != "GET" && request.method != "POST") out += " -X " + ShellQuoted(request.method);
  for (const HeaderField& header : request.headers) {
    out += " -H " + ShellQuoted(header.value.empty() ? header.name + ":" : header.name + ": " + header.value);
  }
  if (!request.ca_file.empty()) out += " --cacert " + ShellQuoted(request.ca_file);
  if (!request.cert_file.empty()) out += " --cert " + ShellQuoted(request.cert_file);
  if (!request.key_file.empty()) out += " --key " + ShellQuoted(request.key_file);
  if (posts) out += " --data-binary @-";
  out += " " + ShellQuoted(request.url) + "\n";
  return out;
}

}  // namespace trovik::soap
