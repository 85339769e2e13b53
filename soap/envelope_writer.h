#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remotable.h"

namespace trovik::soap {

// The request body of one call: a SOAP 1.1 RPC/encoded envelope, UTF-8 encoded, written straight into
// its text. The arguments stand in the operation's parameter order; the operation element is in
// operation_namespace. Arguments that do not match the operation's parameters in number or type, and
// text that is not valid UTF-8 or holds a character XML 1.0 cannot carry, throw ESOAPArgumentError
// naming the parameter; nothing that is not well-formed is ever returned. Records are typed in
// types_namespace when it is given (the namespace the gateway's WSDL document defines its types in),
// else in their class's namespace. Where password_ranges is given, it receives where the content of
// each password element stands, as PasswordContentRanges would find it in the text, so that the masked
// text can be made without reading the text again.
std::string BuildRequest(const OperationInfo& operation, std::span<const ArgRef> args,
                         std::string_view operation_namespace, std::string_view types_namespace = {},
                         std::vector<std::pair<std::size_t, std::size_t>>* password_ranges = nullptr);

}  // namespace trovik::soap
