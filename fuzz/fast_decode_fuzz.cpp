// libFuzzer target: the tree-less reading of the ordinary answer against the tree decoder. The first
// input byte picks the operation, the rest is the response body. Whenever the shortcut reads an answer,
// its result is the one the tree decoder gives for the same bytes (a string, no record, or a record of
// the same class with the same fields); and it never fails on its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_check.h"
#include "service/contract.h"
#include "soap/envelope_reader.h"
#include "soap/errors.h"
#include "soap/fast_decode.h"

namespace {

using trovik::soap::CallResult;
using trovik::soap::OperationInfo;

std::span<const OperationInfo> Contract() {
  static const std::span<const OperationInfo> operations = [] { return trovik::service::Operations(); }();
  return operations;
}

// What a caller can tell of a result.
std::string Describe(const CallResult& result) {
  if (const auto* text = std::get_if<std::string>(&result)) return "string:" + *text;
  const auto& record = std::get<std::unique_ptr<trovik::soap::TRemotable>>(result);
  if (!record) return "none";
  std::string out = "record:" + std::string(record->ClassName());
  for (const auto& field : record->Fields()) {
    out += '\n';
    out += field.name;
    if (const auto* text = std::get_if<std::string*>(&field.ref)) out += "=" + **text;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const OperationInfo> operations = Contract();
  const OperationInfo& operation = operations[data[0] % operations.size()];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::optional<CallResult> common = trovik::soap::DecodeCommonAnswer(body, operation);
  if (!common.has_value()) return 0;
  std::optional<std::string> tree;
  try {
    tree = Describe(trovik::soap::DecodeResponseTree(body, operation));
  } catch (const trovik::soap::Exception&) {
    // The tree decoder fails on an answer the shortcut read: a difference.
  }
  TROVIK_FUZZ_CHECK(tree.has_value() && *tree == Describe(*common));
  return 0;
}
