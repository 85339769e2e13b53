#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trovik::soap {

struct HeaderField {
  std::string name;
  std::string value;
  bool operator==(const HeaderField&) const = default;
};

// The phase times libcurl measures for the last request of a transfer, in microseconds from its start
// (redirect: all redirections before it; total: the whole transfer, redirections included); -1 where
// nothing was measured.
struct PhaseTimes {
  std::int64_t name_lookup_us = -1;
  std::int64_t connect_us = -1;
  std::int64_t tls_us = -1;
  std::int64_t pretransfer_us = -1;
  std::int64_t first_byte_us = -1;
  std::int64_t total_us = -1;
  std::int64_t redirect_us = -1;
  bool operator==(const PhaseTimes&) const = default;
};

// What the TLS handshake of the exchange's connection agreed on and the server's certificate; empty
// over http and where the handshake did not get that far.
struct TlsDetails {
  std::string version;
  std::string cipher;
  std::string subject;
  std::string issuer;
  std::string expiry;
  bool operator==(const TlsDetails&) const = default;
};

enum class ExchangeKind { WsdlFetch, Post };

enum class ExchangeOutcome { Result, Fault, Failure };

// One exchange of the SOAP client component as it happened on the wire, passwords masked: the content
// of every password element (both ways), the values of Authorization and Proxy-Authorization, and every
// cookie's value are replaced by eight asterisks before they enter the record.
struct ExchangeRecord {
  ExchangeKind kind = ExchangeKind::Post;
  std::chrono::system_clock::time_point started;
  // The operation of the call the exchange belongs to (a WSDL fetch: the call that needed it).
  std::string operation;
  // The URL of the last request (after redirections), without user name or password.
  std::string url;
  std::string method;
  std::string soap_action;
  std::string remote_address;
  int remote_port = 0;
  // The local port of the connection: two exchanges with the same one went over the same connection.
  int local_port = 0;
  bool connection_reused = false;

  std::string request_line;
  // The request line and header lines as sent, blank line included, with the values masked as
  // MaskHeaderBlock masks them; RequestHeaders() splits them into fields.
  std::string request_head;
  // The size of the request line and headers as sent, blank line included.
  std::size_t request_header_bytes = 0;
  std::string request_body;
  std::size_t request_body_bytes = 0;
  // A password element's content was masked in request_body.
  bool request_password_masked = false;

  std::string status_line;
  int status = 0;
  // The status line and header lines as received, masked the same way.
  std::string response_head;
  std::size_t response_header_bytes = 0;
  std::string response_body;
  // The body as it came over the wire (chunk framing included) and as decoded, before masking.
  std::size_t response_body_wire_bytes = 0;
  std::size_t response_body_bytes = 0;

  PhaseTimes times;
  TlsDetails tls;

  ExchangeOutcome outcome = ExchangeOutcome::Failure;
  // The result (a record as NAME=VALUE lines), the fault string, or the failure's message.
  std::string outcome_text;
  std::string fault_code;
  std::string fault_detail;

  // Every field as a new record has it; the storage of the texts and lists stays for the next exchange.
  // A field added to the record is added here too.
  void Clear();
  bool operator==(const ExchangeRecord&) const = default;

  // The header fields of the request and of the answer, in their order; split from the heads each time.
  std::vector<HeaderField> RequestHeaders() const;
  std::vector<HeaderField> ResponseHeaders() const;
  // The first value of a header of the answer, letter case ignored; empty when absent.
  std::string ResponseHeader(std::string_view name) const;
  std::string RequestHeader(std::string_view name) const;
};

// Splits a header block (a request or status line, header lines, the blank line) into its first line and
// its fields; a folded line continues the value before it. Values enter the fields as they may enter a
// record: the credentials of Authorization and Proxy-Authorization behind their scheme, and the value of
// each cookie of Cookie and Set-Cookie (the attributes of Set-Cookie dropped), masked; every other value
// as it is.
void ParseHeaderBlock(std::string_view block, std::string& first_line, std::vector<HeaderField>& fields);
// The header block with the values ParseHeaderBlock masks replaced by their masked form (a folded value
// on one line), every other line as it is; written into out. It splits into the fields of the block.
void MaskHeaderBlock(std::string_view block, std::string& out);
// A header block of the first line and the fields, CR LF after each line and the blank line.
std::string HeaderBlock(std::string_view first_line, const std::vector<HeaderField>& fields);

// The text with the password of every URL in it ("scheme://user:password@host") masked.
std::string MaskUrlPasswords(std::string_view text);
// A failure's message as it may be shown or kept: it can quote an answer (a password element in it) or
// name a URL with its password; both are masked.
std::string MaskFailureText(std::string_view message);

// The record as curl -v shows an exchange: "* " lines of what happened, "> " the request line and
// headers, "< " the status line and headers, then sizes, phase times and the outcome. Lines end in LF.
std::string VerboseText(const ExchangeRecord& record);

}  // namespace trovik::soap
