#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "soap/exchange_record.h"

namespace trovik::soap {

// A request as the curl command line is to send it again.
struct CurlRequest {
  std::string method = "POST";
  std::string url;
  // In order; an empty value takes away a header curl would add of its own.
  std::vector<HeaderField> headers;
  // With every password element's content masked; password_masked says where "********" stands for it.
  std::string body;
  bool password_masked = false;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

// The request of a recorded exchange: its URL, method, body and the headers it went out with, except
// Host, Content-Length and Transfer-Encoding (curl writes its own) and the masked credentials and cookies.
CurlRequest CurlRequestOf(const ExchangeRecord& record);

// A POSIX shell command that makes curl send the request byte for byte as it was sent: every word
// single-quoted, the body written to curl's standard input by printf so that line ends and any byte
// survive, and in place of a masked password the value of $TROVIK_PASSWORD, escaped as XML text is, so
// that the password never stands in the command. The command ends in LF.
std::string CurlCommand(const CurlRequest& request);

// The text as one word of a POSIX shell: in single quotes, each quote in it as '\''. A NUL cannot be
// carried and must not be in text.
std::string ShellQuoted(std::string_view text);

}  // namespace trovik::soap
