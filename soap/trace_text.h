#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trovik::soap {

// The separator lines that open and close one traced message.
inline constexpr std::string_view kTraceOpen = "++++++++++++++++++++++++++++++++++++++++++++++++++++";
inline constexpr std::string_view kTraceClose = "----------------------------------------------------";

// The one rule for which element names hold a password: Password, password, PASSWORD or PASS, with or
// without a namespace prefix. The masking below and every prompt for a password use it.
bool IsPasswordElementName(std::string_view name);

// The request text with the content of every element named Password, password, PASSWORD or PASS
// (with or without a namespace prefix) replaced by eight asterisks; an element without content stays
// empty. Works on the text as text: it need not be well-formed.
std::string MaskPasswords(std::string_view request_text);
// Where MaskPasswords puts its asterisks: the content of each password element that has content, as
// [first byte, end) in text order.
std::vector<std::pair<std::size_t, std::size_t>> PasswordContentRanges(std::string_view text);
// The text with each of those ranges replaced by eight asterisks, written into out.
void MaskAt(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
            std::string& out);

// The bytes split into lines (at CR LF, CR or LF; a NUL ends the text) and joined again with CR LF
// after every line, the last included. Bytes pass through undecoded.
std::string ResponseTraceLines(std::string_view bytes);

// The charset a traced body declares: the encoding of its XML declaration (what the decoder reads it
// by), else the charset parameter of its Content-Type; empty when neither names one. A body that starts
// with a UTF-8 byte order mark is UTF-8, whatever is declared.
std::string DeclaredCharset(std::string_view body, std::string_view content_type);

// "SOAP-Request", CR LF and the masked request: the text of the request's log entry.
std::string RequestTraceText(std::string_view request_bytes);
// "SOAP-Response", CR LF and the response's lines, password elements masked as in a request: the text
// of the response's log entry.
std::string ResponseTraceText(std::string_view response_bytes);

// One log entry: the stamp, " : ", the text and CR LF. The caller formats the stamp.
std::string LogEntry(std::string_view stamp, std::string_view text);
// One traced message as the log shows it: the opening separator line, the entry, the closing separator
// line, each ended by CR LF.
std::string TraceBlock(std::string_view stamp, std::string_view entry_text);
// TraceBlock(stamp, ResponseTraceText(response_bytes)), built in one allocation: a large answer is not
// copied on its way into the block.
std::string ResponseTraceBlock(std::string_view stamp, std::string_view response_bytes);

}  // namespace trovik::soap
