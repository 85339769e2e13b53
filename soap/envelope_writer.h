#pragma once

#include <span>
#include <string>
#include <string_view>

#include "remotable.h"

namespace trovik::soap {

// The request body of one call: a SOAP 1.1 RPC/encoded envelope, UTF-8 encoded. The arguments stand
// in the operation's parameter order; the operation element is in operation_namespace. Arguments that
// do not match the operation's parameters in number or type throw std::invalid_argument.
std::string BuildRequest(const OperationInfo& operation, std::span<const ArgRef> args,
                         std::string_view operation_namespace);

}  // namespace trovik::soap
