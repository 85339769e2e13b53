// libFuzzer target: the sandbox gateway's request reader and its handling of every operation. An input
// starting with "<" is a whole request body; any other input is a series of requests, each picked by a
// byte (an operation of the contract), its login (the test account's, a wrong password, an unknown user
// or texts of the input) and a text for each further input of the operation, written into a well-formed
// request. Each body goes through ReadRequest, which may only refuse with RequestError, and a request it
// reads goes to a Gateway with one account and a fixed clock, which answers with a text (or RequestError)
// and never lets the balance fall below zero or rise above what it was. Every text also goes to
// ParseWhen: a text it accepts names a real calendar date of the years 1 to 9999, and its instant is the
// one counted here day by day from the date and time as written, moved back by the text's offset (for a
// local time: by at most 18 hours).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "sandbox/accounts.h"
#include "sandbox/gateway.h"
#include "sandbox/request_reader.h"
#include "sandbox/slots.h"
#include "service/contract.h"
#include "soap/text.h"

namespace {

using trovik::fuzz::Bytes;
using trovik::sandbox::Gateway;
using trovik::sandbox::Instant;
using trovik::sandbox::RequestError;
using trovik::soap::OperationInfo;
using trovik::soap::ValueType;

constexpr std::string_view kUser = "anna";
constexpr std::string_view kPassword = "pw";
constexpr std::int64_t kStartBalance = 50;

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 0001-01-01, counted year by year and month by month.
std::int64_t CountedDays(int year, int month, int day) {
  std::int64_t days = 0;
  for (int y = 1; y < year; ++y) days += IsLeapYear(y) ? 366 : 365;
  for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
  return days + day - 1;
}

int Number(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// A text ParseWhen accepted, read once more by its shape: "YYYY-MM-DD" or "DD.MM.YYYY", then
// optionally a separator, "hh:mm", ":ss", ".fff…" and "Z" or "±hh:mm".
void CheckAcceptedDate(std::string_view text, Instant instant) {
  TROVIK_FUZZ_CHECK(text.size() >= 10);
  const bool iso = text[4] == '-';
  const int year = iso ? Number(text, 0, 4) : Number(text, 6, 4);
  const int month = Number(text, iso ? 5 : 3, 2);
  const int day = Number(text, iso ? 8 : 0, 2);
  TROVIK_FUZZ_CHECK(year >= 1 && year <= 9999);
  TROVIK_FUZZ_CHECK(month >= 1 && month <= 12);
  TROVIK_FUZZ_CHECK(day >= 1 && day <= DaysInMonth(year, month));
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  std::size_t pos = 10;
  bool has_offset = false;
  std::int64_t offset_minutes = 0;
  if (pos < text.size()) {
    hour = Number(text, pos + 1, 2);
    minute = Number(text, pos + 4, 2);
    pos += 6;
    if (pos < text.size() && text[pos] == ':') {
      second = Number(text, pos + 1, 2);
      pos += 3;
      if (pos < text.size() && text[pos] == '.') {
        int scale = 100;
        for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, scale /= 10) {
          millisecond += (text[pos] - '0') * scale;
        }
      }
    }
    if (pos < text.size()) {
      has_offset = true;
      if (text[pos] != 'Z') {
        offset_minutes =
            (text[pos] == '-' ? -1 : 1) * (Number(text, pos + 1, 2) * 60 + Number(text, pos + 4, 2));
      }
    }
  }
  TROVIK_FUZZ_CHECK(hour <= 23 && minute <= 59 && second <= 60);
  const std::int64_t wall =
      ((CountedDays(year, month, day) * 24 + hour) * 60 + minute) * 60'000 + second * 1'000 + millisecond;
  if (has_offset) {
    TROVIK_FUZZ_CHECK(instant == wall - offset_minutes * 60'000);
  } else {
    const std::int64_t shift = wall - instant;
    TROVIK_FUZZ_CHECK(shift >= -18 * 3'600'000LL && shift <= 18 * 3'600'000LL);
  }
}

void CheckWhen(std::string_view text) {
  if (const auto instant = trovik::sandbox::ParseWhen(text)) CheckAcceptedDate(text, *instant);
}

void AppendElement(std::string& out, std::string_view name, std::string_view text) {
  CheckWhen(text);
  out += '<';
  out += name;
  out += '>';
  trovik::soap::AppendXmlText(out, text);
  out += "</";
  out += name;
  out += '>';
}

bool IsUserName(std::string_view name) {
  return name == "User" || name == "USERNAME" || name == "USER" || name == "serial";
}

bool IsPasswordName(std::string_view name) {
  return name == "Password" || name == "PASSWORD" || name == "PASS" || name == "password";
}

// A well-formed request for the operation; the values come from the input.
std::string MakeRequest(const OperationInfo& operation, Bytes& bytes) {
  const unsigned char login = bytes.Next() % 4;
  std::string values;
  for (const auto& slot : trovik::sandbox::InputSlots(operation)) {
    if (IsUserName(slot.name) && login < 3) {
      AppendElement(values, slot.name, login == 2 ? "nobody" : kUser);
    } else if (IsPasswordName(slot.name) && login < 3) {
      AppendElement(values, slot.name, login == 1 ? "wrong" : kPassword);
    } else if (slot.type == ValueType::StringArray) {
      values += '<';
      values += slot.name;
      values += '>';
      for (int items = bytes.Next() % 4; items > 0; --items) AppendElement(values, "item", bytes.Text());
      values += "</";
      values += slot.name;
      values += '>';
    } else {
      AppendElement(values, slot.name, bytes.Text());
    }
  }
  const bool wrapped = operation.style == trovik::soap::OperationStyle::Wrapped;
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:m=\"" +
         std::string(trovik::service::ServiceNamespace()) +
         "\"><soap:Body><m:" + std::string(operation.name) + ">" +
         (wrapped ? "<parameters>" + values + "</parameters>" : values) +
         "</m:" + std::string(operation.name) + "></soap:Body></soap:Envelope>";
}

void Serve(Gateway& gateway, std::string_view body) {
  trovik::sandbox::SoapRequest request;
  try {
    request = trovik::sandbox::ReadRequest(body);
  } catch (const RequestError& e) {
    TROVIK_FUZZ_CHECK(!e.FaultCode().empty());
    return;
  } catch (...) {
    TROVIK_FUZZ_CHECK(!"ReadRequest threw something other than RequestError");
  }
  TROVIK_FUZZ_CHECK(request.operation != nullptr);
  try {
    const std::string answer = gateway.Handle(request);
    static_cast<void>(answer);
  } catch (const RequestError&) {
  } catch (...) {
    TROVIK_FUZZ_CHECK(!"Gateway::Handle threw something other than RequestError");
  }
  const auto balance = gateway.Balance(kUser);
  TROVIK_FUZZ_CHECK(balance.has_value() && *balance >= 0 && *balance <= kStartBalance);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::span<const OperationInfo> operations = [] { return trovik::service::Operations(); }();
  // One iteration keeps the login check cheap; what it costs is not what is fuzzed here.
  static const std::string password_hash = trovik::sandbox::HashPassword(kPassword, 1);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Gateway gateway({{std::string(kUser), kStartBalance, password_hash}}, [] {
    return std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 12 / 25));
  });
  if (!input.empty() && input.front() == '<') {
    CheckWhen(input);
    Serve(gateway, input);
    return 0;
  }
  Bytes bytes(input);
  // A few requests in a row, so that sends, lists and cancellations meet.
  for (int requests = 0; requests < 8 && !bytes.Empty(); ++requests) {
    const OperationInfo& operation = operations[bytes.Next() % operations.size()];
    Serve(gateway, MakeRequest(operation, bytes));
  }
  return 0;
}
