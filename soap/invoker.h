#pragma once

#include <cstddef>
#include <span>

#include "remotable.h"

namespace trovik::soap {

// Performs one call of a port type's operation; implemented by the SOAP client component.
class Invoker {
 public:
  virtual ~Invoker() = default;
  virtual CallResult Invoke(const PortTypeInfo& port_type, std::size_t operation_index,
                            std::span<const ArgRef> args) = 0;
};

}  // namespace trovik::soap
