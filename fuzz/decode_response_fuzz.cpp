// libFuzzer target: any bytes given to DecodeResponse end in a result or in one of the call's failures,
// never in a crash, a leak, a hang or another exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/contract.h"
#include "soap/envelope_reader.h"
#include "soap/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const trovik::soap::OperationInfo* const operations[] = {
      trovik::service::FindOperation("QueryBalance2"),
      trovik::service::FindOperation("SendSMS2"),
  };
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto* operation : operations) {
    try {
      trovik::soap::DecodeResponse(body, *operation);
    } catch (const trovik::soap::Exception&) {
      // Every failure of a call derives from this base; anything else escapes and is reported.
    }
  }
  return 0;
}
