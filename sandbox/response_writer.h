#pragma once

#include <string>
#include <string_view>

#include "soap/remotable.h"

namespace trovik::sandbox {

// How a result travels in the response envelope.
enum class ResultForm {
  // The return element holds the value (a wrapped operation's record holds its field).
  InPlace,
  // The value stands in a multi-reference element after the response element, reached by href; a
  // wrapped operation's record and its field both travel by reference.
  MultiRef,
};

enum class BodyCharset { Utf8, Latin1 };

struct ResponseOptions {
  ResultForm form = ResultForm::InPlace;
  BodyCharset charset = BodyCharset::Utf8;
  // A header entry that the receiver must understand, ahead of the Body.
  bool must_understand_header = false;
};

// The SOAP 1.1 RPC/encoded response of an operation whose result text is result: the response element
// <operation>Response in the service namespace, holding <operation>Result for a plain operation, or the
// record "parameters" whose one field is <operation>Result for a wrapped one.
std::string WriteResponse(const soap::OperationInfo& operation, std::string_view result,
                          const ResponseOptions& options = {});

// A SOAP 1.1 fault with this faultcode (a qualified name with the prefix SOAP-ENV) and faultstring.
std::string WriteFault(std::string_view fault_code, std::string_view fault_string);

// The Content-Type value that goes with a body in this charset.
std::string_view ContentType(BodyCharset charset);

}  // namespace trovik::sandbox
