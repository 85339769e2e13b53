#pragma once

#include <string_view>

#include "remotable.h"

namespace trovik::soap {

// Decodes a response body as the answer to the operation: the result string of a plain operation,
// the response record (or none) of a wrapped one; throws the failure the answer stands for.
// The ordinary answer is read without a tree (fast_decode.h); every other one as DecodeResponseTree
// reads it.
CallResult DecodeResponse(std::string_view body, const OperationInfo& operation);

// The same through the parsed tree of the whole document (xml_parse.h), whatever it holds.
CallResult DecodeResponseTree(std::string_view body, const OperationInfo& operation);

}  // namespace trovik::soap
