#pragma once

#include <string_view>
#include <vector>

#include "soap/remotable.h"

namespace trovik::sandbox {

// One input value of an operation as the gateway receives it: a plain operation's parameter, or a field
// of a wrapped operation's request record.
struct Slot {
  std::string_view name;
  soap::ValueType type;
};

// The inputs of an operation in wire order; for a wrapped operation the fields of its request record.
std::vector<Slot> InputSlots(const soap::OperationInfo& operation);

}  // namespace trovik::sandbox
