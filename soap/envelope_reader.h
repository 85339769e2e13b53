#pragma once

#include <string_view>

#include "remotable.h"

namespace trovik::soap {

// Decodes a response body as the answer to the operation: the result string of a plain operation,
// the response record (or none) of a wrapped one; throws the failure the answer stands for.
CallResult DecodeResponse(std::string_view body, const OperationInfo& operation);

}  // namespace trovik::soap
