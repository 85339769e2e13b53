// libFuzzer target: any text given to TXSDateTime::SetText. A text is either refused with
// EDateTimeError, leaving the value empty, or stored unchanged; a stored text renders, through each
// component setter given the component it already holds, to a text that SetText accepts and that holds
// the same components. Conversions give a real calendar date and time of day or EDateTimeError.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "soap/errors.h"
#include "soap/value_types.h"

namespace {

using trovik::soap::CalendarDateTime;
using trovik::soap::EDateTimeError;
using trovik::soap::TXSDateTime;

using Components = std::array<int, 9>;

Components Of(const TXSDateTime& value) {
  return {value.Year(),   value.Month(),       value.Day(),        value.Hour(),        value.Minute(),
          value.Second(), value.Millisecond(), value.HourOffset(), value.MinuteOffset()};
}

void SetComponent(TXSDateTime& value, std::size_t index, int component) {
  switch (index) {
    case 0:
      return value.SetYear(component);
    case 1:
      return value.SetMonth(component);
    case 2:
      return value.SetDay(component);
    case 3:
      return value.SetHour(component);
    case 4:
      return value.SetMinute(component);
    case 5:
      return value.SetSecond(component);
    case 6:
      return value.SetMillisecond(component);
    case 7:
      return value.SetHourOffset(component);
    default:
      return value.SetMinuteOffset(component);
  }
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

void CheckCalendar(const CalendarDateTime& value) {
  TROVIK_FUZZ_CHECK(value.month >= 1 && value.month <= 12);
  TROVIK_FUZZ_CHECK(value.day >= 1 && value.day <= DaysInMonth(value.year, value.month));
  TROVIK_FUZZ_CHECK(value.hour >= 0 && value.hour <= 23);
  TROVIK_FUZZ_CHECK(value.minute >= 0 && value.minute <= 59);
  TROVIK_FUZZ_CHECK(value.second >= 0 && value.second <= 59);
}

template <typename Convert>
void CheckConversion(Convert convert) {
  try {
    CheckCalendar(convert());
  } catch (const EDateTimeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TXSDateTime value;
  try {
    value.SetText(text);
  } catch (const EDateTimeError&) {
    TROVIK_FUZZ_CHECK(value.Text().empty());
    return 0;
  }
  TROVIK_FUZZ_CHECK(value.Text() == text);
  const Components components = Of(value);

  for (std::size_t index = 0; index < components.size(); ++index) {
    TXSDateTime rendered = value;
    try {
      SetComponent(rendered, index, components[index]);
    } catch (const EDateTimeError&) {
      // A component the text holds may be out of range, or the date no calendar date: nothing changes.
      TROVIK_FUZZ_CHECK(rendered.Text() == value.Text());
      continue;
    }
    TROVIK_FUZZ_CHECK(Of(rendered) == components);
    TXSDateTime parsed;
    try {
      parsed.SetText(rendered.Text());
    } catch (const EDateTimeError& error) {
      std::fprintf(stderr, "rendered text refused: %s\n", error.what());
      TROVIK_FUZZ_CHECK(!"a rendered text is valid");
    }
    TROVIK_FUZZ_CHECK(Of(parsed) == components);
  }

  CheckConversion([&] { return value.AsUTCDateTime(); });
  for (const int bias : {0, -120, 330, 24 * 60 - 1}) {
    CheckConversion([&] { return value.AsLocalDateTime(bias); });
  }
  return 0;
}
