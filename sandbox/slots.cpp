#include "slots.h"

namespace trovik::sandbox {

std::vector<Slot> InputSlots(const soap::OperationInfo& operation) {
  std::vector<Slot> slots;
  if (operation.style == soap::OperationStyle::Wrapped && operation.request != nullptr) {
    // Field names are string literals of the record classes, so the views outlive the instance.
    auto record = operation.request->create();
    for (const auto& field : record->Fields()) slots.push_back({field.name, soap::TypeOf(field.ref)});
    return slots;
  }
  for (const auto& param : operation.params) slots.push_back({param.name, param.type});
  return slots;
}

}  // namespace trovik::sandbox
