#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trovik::soap {

using TByteDynArray = std::vector<std::uint8_t>;
using ArrayOfString = std::vector<std::string>;
// Same wire form as ArrayOfString: a request names neither, only the type of its items.
using ArrayOfString2 = std::vector<std::string>;

// A calendar date and time of day, to the second.
struct CalendarDateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  friend bool operator==(const CalendarDateTime&, const CalendarDateTime&) = default;
};

// An XML Schema dateTime held as its lexical text, which is what goes on the wire.
// The text is empty until set; every setter validates and leaves the text unchanged on failure
// (EDateTimeError).
class TXSDateTime {
 public:
  TXSDateTime() = default;

  const std::string& Text() const noexcept { return text_; }
  // Validates the text and stores it unchanged.
  void SetText(std::string_view text);

  // Components derived from the current text (0 where the text is empty or lacks them). Both offsets
  // carry the offset's sign (-05:30 gives -5 and -30); Millisecond is the fraction's first three digits.
  int Year() const;
  int Month() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Millisecond() const;
  int HourOffset() const;
  int MinuteOffset() const;

  // Each replaces one component and renders the whole text anew; the fraction stays as the text has it
  // until a millisecond is set. The offset's sign is the hour offset's, or the minute offset's when the
  // hour offset is zero.
  void SetYear(int value);
  void SetMonth(int value);
  void SetDay(int value);
  void SetHour(int value);
  void SetMinute(int value);
  void SetSecond(int value);
  void SetMillisecond(int value);
  void SetHourOffset(int value);
  void SetMinuteOffset(int value);

  // The value in UTC: the offset subtracted. Fails for an empty text or components that form no date
  // and time of day, and for an offset of 24 hours or more.
  CalendarDateTime AsUTCDateTime() const;
  // The value in the machine's local time zone (its current bias, daylight saving included).
  CalendarDateTime AsLocalDateTime() const;
  // As AsLocalDateTime, with the bias (UTC minus local time, in minutes) given; a bias of 24 hours or
  // more fails like such an offset.
  CalendarDateTime AsLocalDateTime(int bias_minutes) const;

 private:
  std::string text_;
};

}  // namespace trovik::soap
