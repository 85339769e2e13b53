#pragma once

#include <span>
#include <string>
#include <string_view>

#include "soap/exchange_record.h"

namespace trovik::soap {

// A HAR 1.2 document (UTF-8 JSON) of the exchanges, in their order, as browsers' developer tools read
// one. A body that is not UTF-8 goes into the document base64-encoded; any other text that is not
// UTF-8 has each such byte as the character of the same number.
std::string HarDocument(std::span<const ExchangeRecord> records, std::string_view creator_name,
                        std::string_view creator_version);

// The time as HAR's startedDateTime writes it: ISO 8601 in local time with milliseconds and the zone's
// offset, e.g. "2026-12-26T03:04:05.678+01:00".
std::string IsoDateTime(std::chrono::system_clock::time_point time);

// Text as the content of a JSON string, quotes not included.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace trovik::soap
