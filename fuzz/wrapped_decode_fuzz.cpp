// libFuzzer target: any answer decoded for any of the contract's operations. The first input byte picks
// the operation, the rest is the response body. The decoder ends in a result of the operation's own
// kind (a string for a plain operation, the response record or none for a wrapped one) or in one of the
// call's failures; never in a crash, a leak or another exception.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_check.h"
#include "service/contract.h"
#include "soap/envelope_reader.h"
#include "soap/errors.h"

namespace {

using trovik::soap::OperationInfo;
using trovik::soap::OperationStyle;

std::span<const OperationInfo> Contract() {
  static const std::span<const OperationInfo> operations = [] { return trovik::service::Operations(); }();
  return operations;
}

void CheckResult(const trovik::soap::CallResult& result, const OperationInfo& operation) {
  if (operation.style == OperationStyle::Plain) {
    TROVIK_FUZZ_CHECK(std::holds_alternative<std::string>(result));
    return;
  }
  TROVIK_FUZZ_CHECK(std::holds_alternative<std::unique_ptr<trovik::soap::TRemotable>>(result));
  const auto& record = std::get<std::unique_ptr<trovik::soap::TRemotable>>(result);
  if (!record) return;
  TROVIK_FUZZ_CHECK(operation.response != nullptr && record->ClassName() == operation.response->name);
  // Reads every field, so that a value left pointing into the freed document shows under ASan.
  for (const auto& field : record->Fields()) {
    if (const auto* text = std::get_if<std::string*>(&field.ref)) {
      const std::string copy(**text);
      TROVIK_FUZZ_CHECK(copy.size() == (*text)->size());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const OperationInfo> operations = Contract();
  TROVIK_FUZZ_CHECK(operations.size() == 27);
  const OperationInfo& operation = operations[data[0] % operations.size()];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    CheckResult(trovik::soap::DecodeResponse(body, operation), operation);
  } catch (const trovik::soap::Exception&) {
    // Every failure of a call derives from this base; anything else escapes and is reported.
  }
  return 0;
}
