#pragma once

#include <optional>
#include <string_view>

#include "remotable.h"

namespace trovik::soap {

// Decodes the ordinary answer without libxml2 and without a tree: a UTF-8 envelope of a few plain
// elements holding text, no Header, no Fault, no references between elements, nothing but white
// space, elements, text and character references. Returns what DecodeResponse's tree decoder
// returns for the same bytes, or nullopt for any document it does not read exactly (malformed ones
// included); the tree decoder then decides. It never fails on its own: every failure an answer
// stands for is left to the tree decoder.
std::optional<CallResult> DecodeCommonAnswer(std::string_view body, const OperationInfo& operation);

}  // namespace trovik::soap
