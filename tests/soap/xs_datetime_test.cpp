/*
 * Pins down how TXSDateTime moves between its text, its components and calendar values. SetText
 * checks the form and keeps the text as given, the getters read numbers from it, and a component
 * setter renders the whole text anew. The conversions apply the offset, and for local time a bias,
 * and are stricter than SetText about real dates and times. A rejected text or component must
 * leave the old text in place, so the failure tests check the exact message and then the text.
 */
#include "soap/value_types.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>

#include "soap/errors.h"

namespace trovik::soap {

// Failures show the calendar value readably.
void PrintTo(const CalendarDateTime& v, std::ostream* out) {
  *out << v.year << '-' << v.month << '-' << v.day << ' ' << v.hour << ':' << v.minute << ':' << v.second;
}

namespace {

// The message of the EDateTimeError that f throws, or "(nothing thrown)".
template <typename F>
std::string FailureOf(F f) {
  // Only EDateTimeError is turned into a string. Another exception type escapes and fails the
  // test, so a wrong error class cannot pass as a matching message.
  try {
    f();
  } catch (const EDateTimeError& e) {
    return e.Message();
  }
  return "(nothing thrown)";
}

TXSDateTime FromText(const std::string& text) {
  TXSDateTime value;
  value.SetText(text);
  return value;
}

// The expected numbers follow the order of the text, with milliseconds and the two offset parts
// last.
struct ValidText {
  const char* text;
  int year, month, day, hour, minute, second, millisecond, hour_offset, minute_offset;
};

TEST(XSDateTime, ValidTextsAreStoredUnchangedAndGiveTheirComponents) {
  // These rows fix how lenient parsing is: month 13 or hour 25 is stored and returned as it
  // stands, and words after the seconds are ignored. The fraction is cut, not rounded, so .99999
  // gives 999, while .5 is scaled to 500. A negative offset puts its sign on both parts, so -05:30
  // reads as -5 and -30.
  const ValidText cases[] = {
      {"2004-05-06T07:08:09.1234567+02:00", 2004, 5, 6, 7, 8, 9, 123, 2, 0},
      {"2004-05-06T07:08:09Z", 2004, 5, 6, 7, 8, 9, 0, 0, 0},
      {"2004-05-06T07:08:09", 2004, 5, 6, 7, 8, 9, 0, 0, 0},
      {"2004-05-06T07:08:09whatever", 2004, 5, 6, 7, 8, 9, 0, 0, 0},
      {"2004-13-45T25:61:61", 2004, 13, 45, 25, 61, 61, 0, 0, 0},
      {"2004-05-06", 2004, 5, 6, 0, 0, 0, 0, 0, 0},
      {"2004-05-06T07:08:09.5-05:30", 2004, 5, 6, 7, 8, 9, 500, -5, -30},
      {"2004-05-06T07:08:09.99999", 2004, 5, 6, 7, 8, 9, 999, 0, 0},
      {"2004-05-06T07:08:09+99:59", 2004, 5, 6, 7, 8, 9, 0, 99, 59},
      {"-0044-03-15T12:00:00", -44, 3, 15, 12, 0, 0, 0, 0, 0},
      {"12004-05-06T00:00:00", 12004, 5, 6, 0, 0, 0, 0, 0, 0},
      {"-2147483648-01-01", INT_MIN, 1, 1, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const TXSDateTime value = FromText(c.text);
    // The text must come back byte for byte, although the components show only part of it, such as
    // three of seven fraction digits.
    EXPECT_EQ(value.Text(), c.text);
    EXPECT_EQ(value.Year(), c.year);
    EXPECT_EQ(value.Month(), c.month);
    EXPECT_EQ(value.Day(), c.day);
    EXPECT_EQ(value.Hour(), c.hour);
    EXPECT_EQ(value.Minute(), c.minute);
    EXPECT_EQ(value.Second(), c.second);
    EXPECT_EQ(value.Millisecond(), c.millisecond);
    EXPECT_EQ(value.HourOffset(), c.hour_offset);
    EXPECT_EQ(value.MinuteOffset(), c.minute_offset);
  }
}

// The message quotes only the half that failed: the date up to the T, or the time after it. A text
// ending in T therefore reports an empty time. Offsets have two further messages: one for
// characters that are not digits, and one for a minute part of 60, although +99:59 passes in the
// valid table.
TEST(XSDateTime, InvalidTextsFailAndLeaveTheTextAsItWas) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"2004-05-06T07:08", "Ungültiger Zeit-String: 07:08"},
      {"2004-05-06T", "Ungültiger Zeit-String: "},
      {"2004-05-06T07:08:09.", "Ungültiger Zeit-String: 07:08:09."},
      {"2004-05-06T07:08:09.Z", "Ungültiger Zeit-String: 07:08:09.Z"},
      {"2004-05-06T07:0x:09", "Ungültiger Zeit-String: 07:0x:09"},
      {"2004-05-06T07:08:09+02:0", "Ungültiger Zeit-String: 07:08:09+02:0"},
      {"2004-05-06T07:08:09.12-02", "Ungültiger Zeit-String: 07:08:09.12-02"},
      {"04-05-06", "Ungültiger Datums-String: 04-05-06"},
      {"", "Ungültiger Datums-String: "},
      {"2004-05-0", "Ungültiger Datums-String: 2004-05-0"},
      {"2004-05-0xT07:08:09", "Ungültiger Datums-String: 2004-05-0x"},
      {"-004-05-06", "Ungültiger Datums-String: -004-05-06"},
      {"1x004-05-06", "Ungültiger Datums-String: 1x004-05-06"},
      {"2147483648-05-06", "Ungültiger Datums-String: 2147483648-05-06"},
      {"2004-05-06T07:08:09+0a:00", "Der Stunden-Offset des Zeitwertes ist ungültig"},
      {"2004-05-06T07:08:09-02:3x", "Der Stunden-Offset des Zeitwertes ist ungültig"},
      {"2004-05-06T07:08:09+02:60", "Ungültige Minute: 60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts from a valid value so that a partly applied change would show up in the last check.
    TXSDateTime value = FromText("2001-02-03T04:05:06Z");
    EXPECT_EQ(FailureOf([&] { value.SetText(c.text); }), c.message);
    EXPECT_EQ(value.Text(), "2001-02-03T04:05:06Z");
  }
}

TEST(XSDateTime, TextsXmlCannotCarryFailAndLeaveTheTextAsItWas) {
  using namespace std::string_literals;
  const struct {
    // A std::string keeps the embedded NUL bytes and what follows them; the s suffix on those rows
    // preserves them in the literal too.
    std::string text;
    const char* message;
  } cases[] = {
      {"2004-05-06T07:08:09Z\0junk"s, "Ungültiger Zeit-String: 07:08:09Z\\x00junk"},
      {"2004-05-06T07:08:09\0"s, "Ungültiger Zeit-String: 07:08:09\\x00"},
      {"2004-05-06\0T07:08:09"s, "Ungültiger Datums-String: 2004-05-06\\x00"},
      {"2004-05-06\0"s, "Ungültiger Datums-String: 2004-05-06\\x00"},
      {"2004-05-06T07:08:09\x1B[2J", "Ungültiger Zeit-String: 07:08:09\\x1B[2J"},
      {"2004-05-06T07:08:09 caf\xE9", "Ungültiger Zeit-String: 07:08:09 caf\\xE9"},
      {"2004-05-06T07:08:09\xEF\xBF\xBE", "Ungültiger Zeit-String: 07:08:09\\xEF\\xBF\\xBE"},
  };
  for (const auto& c : cases) {
    // Traces the message rather than the text, because the text holds raw control bytes.
    SCOPED_TRACE(c.message);
    TXSDateTime value = FromText("2001-02-03T04:05:06Z");
    EXPECT_EQ(FailureOf([&] { value.SetText(c.text); }), c.message);
    EXPECT_EQ(value.Text(), "2001-02-03T04:05:06Z");
  }
  // Text XML carries may follow the seconds, as before.
  EXPECT_EQ(FromText("2004-05-06T07:08:09 Uhr \xE2\x82\xAC").Second(), 9);
}

TEST(XSDateTime, AnEmptyValueHasZeroComponents) {
  const TXSDateTime value;
  EXPECT_EQ(value.Text(), "");
  EXPECT_EQ(value.Year(), 0);
  EXPECT_EQ(value.Day(), 0);
  EXPECT_EQ(value.Millisecond(), 0);
  EXPECT_EQ(value.HourOffset(), 0);
}

TEST(XSDateTime, SettingComponentsRendersTheWholeText) {
  TXSDateTime value;
  // The first setter on an empty value renders the other components as zeros and the offset as Z.
  // Month and day 00 can arise this way even though their own setters refuse 0.
  value.SetYear(2004);
  EXPECT_EQ(value.Text(), "2004-00-00T00:00:00Z");
  value.SetMonth(5);
  value.SetDay(6);
  value.SetHour(7);
  value.SetMinute(8);
  value.SetSecond(9);
  EXPECT_EQ(value.Text(), "2004-05-06T07:08:09Z");
  // Setting 0 is not the same as having no fraction: from here on the text carries .000.
  value.SetMillisecond(0);
  EXPECT_EQ(value.Text(), "2004-05-06T07:08:09.000Z");
  // A non-zero offset takes the place of the Z.
  value.SetHourOffset(2);
  EXPECT_EQ(value.Text(), "2004-05-06T07:08:09.000+02:00");
  // Milliseconds are padded to three digits, since .45 would read back as 450.
  value.SetMillisecond(45);
  EXPECT_EQ(value.Text(), "2004-05-06T07:08:09.045+02:00");
  EXPECT_EQ(value.Millisecond(), 45);
}

TEST(XSDateTime, SettingAComponentKeepsTheFractionAsHeldAndNormalizesTheRest) {
  TXSDateTime value = FromText("2004-05-06T07:08:09.1234567+02:00");
  // Changing another component copies the seven fraction digits unchanged; only SetMillisecond
  // replaces them, with exactly three.
  value.SetHour(10);
  EXPECT_EQ(value.Text(), "2004-05-06T10:08:09.1234567+02:00");
  value.SetMillisecond(999);
  EXPECT_EQ(value.Text(), "2004-05-06T10:08:09.999+02:00");

  // A text with a date alone gains a time and a Z as soon as one component is set.
  value.SetText("2004-05-06");
  value.SetSecond(1);
  EXPECT_EQ(value.Text(), "2004-05-06T00:00:01Z");

  // Words after the seconds survive SetText but not the next rendering.
  value.SetText("2004-05-06T07:08:09 and more");
  value.SetMinute(0);
  EXPECT_EQ(value.Text(), "2004-05-06T07:00:09Z");
}

TEST(XSDateTime, YearsAreRenderedWithFourDigitsOrMore) {
  const struct {
    int year;
    const char* text;
  } cases[] = {
      {5, "0005-01-02T00:00:00Z"},
      {0, "0000-01-02T00:00:00Z"},
      {-1, "-0001-01-02T00:00:00Z"},
      {9999, "9999-01-02T00:00:00Z"},
      {12345, "12345-01-02T00:00:00Z"},
      {-12345, "-12345-01-02T00:00:00Z"},
      {INT_MAX, "2147483647-01-02T00:00:00Z"},
      {INT_MIN, "-2147483648-01-02T00:00:00Z"},
  };
  // The minus sign does not count towards the four digits, so -1 becomes -0001. INT_MIN is in the
  // table because its absolute value does not fit in an int.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.year);
    TXSDateTime value = FromText("2004-01-02");
    value.SetYear(c.year);
    EXPECT_EQ(value.Text(), c.text);
    EXPECT_EQ(value.Year(), c.year);
    // What a setter renders must be accepted by SetText again, for the extreme years too.
    EXPECT_EQ(FailureOf([&] { value.SetText(value.Text()); }), "(nothing thrown)");
  }
}

// The text has one sign for the whole offset. With hours at -5, setting the minutes to 30 gives
// -05:30 and reads back as -30, and changing the hours to 3 turns the same minutes positive. Only
// with zero hours does the sign of the minutes decide, as in -00:45.
TEST(XSDateTime, TheOffsetSignIsTheHourOffsetsUnlessThatIsZero) {
  TXSDateTime value = FromText("2004-05-06T07:08:09Z");
  value.SetHourOffset(-5);
  value.SetMinuteOffset(30);
  EXPECT_EQ(value.Text(), "2004-05-06T07:08:09-05:30");
  EXPECT_EQ(value.HourOffset(), -5);
  EXPECT_EQ(value.MinuteOffset(), -30);
  value.SetHourOffset(3);
  EXPECT_EQ(value.Text(), "2004-05-06T07:08:09+03:30");
  value.SetHourOffset(0);
  value.SetMinuteOffset(-45);
  EXPECT_EQ(value.Text(), "2004-05-06T07:08:09-00:45");
  value.SetMinuteOffset(0);
  EXPECT_EQ(value.Text(), "2004-05-06T07:08:09Z");
  value.SetHourOffset(-12);
  value.SetMinuteOffset(59);
  EXPECT_EQ(value.Text(), "2004-05-06T07:08:09-12:59");
}

using Setter = void (TXSDateTime::*)(int);

TEST(XSDateTime, ComponentsOutsideTheirRangeFailAndLeaveTheTextAsItWas) {
  // Setters check ranges that SetText does not: hour 24 fails here but is stored when it comes as
  // text, and the hour offset is limited to -12 through 12.
  const struct {
    Setter set;
    int value;
    const char* message;
  } cases[] = {
      {&TXSDateTime::SetMonth, 0, "Ungültiger Monat: 0"},
      {&TXSDateTime::SetMonth, 13, "Ungültiger Monat: 13"},
      {&TXSDateTime::SetDay, 0, "Ungültiger Tag: 0"},
      {&TXSDateTime::SetDay, 32, "Ungültiger Tag: 32"},
      {&TXSDateTime::SetHour, -1, "Ungültige Stunde: -1"},
      {&TXSDateTime::SetHour, 24, "Ungültige Stunde: 24"},
      {&TXSDateTime::SetMinute, -1, "Ungültige Minute: -1"},
      {&TXSDateTime::SetMinute, 60, "Ungültige Minute: 60"},
      {&TXSDateTime::SetSecond, -1, "Ungültige Sekunde: -1"},
      {&TXSDateTime::SetSecond, 60, "Ungültige Sekunde: 60"},
      {&TXSDateTime::SetMillisecond, -1, "Ungültige Millisekunde: -1"},
      {&TXSDateTime::SetMillisecond, 1000, "Ungültige Millisekunde: 1000"},
      {&TXSDateTime::SetHourOffset, -13, "Ungültiger Stunden-Offset: -13"},
      {&TXSDateTime::SetHourOffset, 13, "Ungültiger Stunden-Offset: 13"},
      {&TXSDateTime::SetMinuteOffset, -60, "Ungültige Minute: -60"},
      {&TXSDateTime::SetMinuteOffset, 60, "Ungültige Minute: 60"},
      // Year, month and day all non-zero but no calendar date.
      {&TXSDateTime::SetDay, 31, "Ungültiges Argument zum Codieren des Datums"},
      {&TXSDateTime::SetYear, 2003, "Ungültiges Argument zum Codieren des Datums"},
      {&TXSDateTime::SetDay, 30, "Ungültiges Argument zum Codieren des Datums"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The start value is a leap day, which is why day 30, day 31 and the year 2003 pass their own
    // range checks and then fail as calendar dates.
    TXSDateTime value = FromText("2004-02-29T07:08:09.5+01:00");
    EXPECT_EQ(FailureOf([&] { (value.*c.set)(c.value); }), c.message);
    EXPECT_EQ(value.Text(), "2004-02-29T07:08:09.5+01:00");
  }
}

// With the year still 0, 31 February is accepted, so that components can be set one after another.
// The check comes with the setter that completes the date, here SetYear. Code that fills in a date
// must therefore expect the failure from whichever setter runs last.
TEST(XSDateTime, TheCalendarIsCheckedOnlyWhenYearMonthAndDayAreAllSet) {
  TXSDateTime value;
  value.SetDay(31);
  value.SetMonth(2);
  EXPECT_EQ(value.Text(), "0000-02-31T00:00:00Z");
  EXPECT_EQ(FailureOf([&] { value.SetYear(2004); }), "Ungültiges Argument zum Codieren des Datums");
  value.SetText("2000-02-01");
  value.SetDay(29);  // 2000 is a leap year, 1900 is not
  EXPECT_EQ(value.Text(), "2000-02-29T00:00:00Z");
  EXPECT_EQ(FailureOf([&] { value.SetYear(1900); }), "Ungültiges Argument zum Codieren des Datums");
  // Moving from 31 March to April fails instead of shifting the day to the 30th.
  value.SetText("2004-03-31T12:00:00");
  EXPECT_EQ(FailureOf([&] { value.SetMonth(4); }), "Ungültiges Argument zum Codieren des Datums");
  EXPECT_EQ(value.Text(), "2004-03-31T12:00:00");
}

CalendarDateTime At(int year, int month, int day, int hour, int minute, int second) {
  return {year, month, day, hour, minute, second};
}

// UTC is the written time minus the offset, so a positive offset can move the date back. For
// 2004-03-01T00:10 at +05:30 the result is 18:40 on 29 February, and in 2003 on 28 February. The
// result has no fraction: .999 is dropped without rounding the second up.
TEST(XSDateTime, AsUTCDateTimeSubtractsTheOffsetAcrossDaysMonthsAndYears) {
  const struct {
    const char* text;
    CalendarDateTime utc;
  } cases[] = {
      {"2004-05-06T07:08:09.999Z", At(2004, 5, 6, 7, 8, 9)},
      {"2004-05-06T07:08:09", At(2004, 5, 6, 7, 8, 9)},
      {"2004-05-06T07:08:09+02:00", At(2004, 5, 6, 5, 8, 9)},
      {"2004-05-06T01:08:09+02:00", At(2004, 5, 5, 23, 8, 9)},
      {"2004-12-31T23:30:00-01:00", At(2005, 1, 1, 0, 30, 0)},
      {"2005-01-01T00:10:00+00:30", At(2004, 12, 31, 23, 40, 0)},
      {"2004-03-01T00:10:00+05:30", At(2004, 2, 29, 18, 40, 0)},
      {"2003-03-01T00:10:00+05:30", At(2003, 2, 28, 18, 40, 0)},
      {"2004-02-28T23:00:00-12:59", At(2004, 2, 29, 11, 59, 0)},
      {"2004-05-06", At(2004, 5, 6, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FromText(c.text).AsUTCDateTime(), c.utc);
  }
}

// The bias is in minutes and counts as UTC minus local time, so zones east of Greenwich are
// negative. The text is 05:08:09 in UTC; a bias of -120 adds two hours and gives 07:08:09.
TEST(XSDateTime, AsLocalDateTimeAlsoSubtractsTheBias) {
  const TXSDateTime value = FromText("2004-05-06T07:08:09+02:00");
  EXPECT_EQ(value.AsLocalDateTime(-120), At(2004, 5, 6, 7, 8, 9));  // UTC+2
  EXPECT_EQ(value.AsLocalDateTime(0), At(2004, 5, 6, 5, 8, 9));
  EXPECT_EQ(value.AsLocalDateTime(300), At(2004, 5, 6, 0, 8, 9));  // UTC-5
  EXPECT_EQ(value.AsLocalDateTime(420), At(2004, 5, 5, 22, 8, 9));
  EXPECT_EQ(FromText("2004-12-31T22:00:00Z").AsLocalDateTime(-180), At(2005, 1, 1, 1, 0, 0));
  // Offset and bias are each less than a day but may add up to more: the result moves by two days.
  EXPECT_EQ(FromText("2004-12-31T23:30:00-12:00").AsLocalDateTime(-840), At(2005, 1, 2, 1, 30, 0));
  EXPECT_EQ(FromText("2004-03-01T00:30:00+12:00").AsLocalDateTime(720), At(2004, 2, 29, 0, 30, 0));
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned. The tzset call makes the C library take up the new zone. The environment belongs to
  // the whole process, so no other thread may use it meanwhile.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    // An unset TZ differs from an empty one, so a variable that was absent is removed again rather
    // than set to "".
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(XSDateTime, AsLocalDateTimeUsesTheMachinesTimeZone) {
  const TXSDateTime value = FromText("2004-05-06T07:08:09+02:00");
  {
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(value.AsLocalDateTime(), At(2004, 5, 6, 5, 8, 9));
  }
  {
    // POSIX zone strings count offsets westward, the reverse of the sign in the name: -5:30 here
    // means five and a half hours ahead of UTC.
    ScopedTimeZone zone("<+0530>-5:30");  // UTC+5:30 all year
    EXPECT_EQ(value.AsLocalDateTime(), At(2004, 5, 6, 10, 38, 9));
  }
  {
    ScopedTimeZone zone("<-03>3");  // UTC-3 all year
    EXPECT_EQ(value.AsLocalDateTime(), At(2004, 5, 6, 2, 8, 9));
  }
  // The bias in force now counts, daylight saving included. One of these zones keeps summer time at any
  // moment of the year, so a bias without daylight saving fails in one of them whatever the date.
  const struct {
    const char* zone;
    CalendarDateTime standard, summer;
  } zones[] = {
      {"<+01>-1<+02>,M3.5.0,M10.5.0/3", At(2004, 5, 6, 6, 8, 9), At(2004, 5, 6, 7, 8, 9)},
      {"<+10>-10<+11>,M10.1.0,M4.1.0/3", At(2004, 5, 6, 15, 8, 9), At(2004, 5, 6, 16, 8, 9)},
  };
  bool summer_seen = false;
  for (const auto& z : zones) {
    SCOPED_TRACE(z.zone);
    ScopedTimeZone zone(z.zone);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The C library's own view of the present moment decides which of the two results is expected.
    summer_seen = summer_seen || local.tm_isdst > 0;
    EXPECT_EQ(value.AsLocalDateTime(), local.tm_isdst > 0 ? z.summer : z.standard);
  }
  // Guards the test itself: had neither zone been in summer time, the daylight saving case would
  // have gone untested.
  EXPECT_TRUE(summer_seen);
}

// The offset and the bias must each stay under 24 hours, so 23:59 passes and 24:00 or 1440 minutes
// fails with the time message. Values that SetText stored without a range check, such as month 13,
// hour 24 or second 60, are refused here. An empty value fails as a date, because its year, month
// and day are zero.
TEST(XSDateTime, ConversionsFailForAdjustmentsOfADayOrMoreAndForNoDateOrTime) {
  const char* const date = "Ungültiges Argument zum Codieren des Datums";
  const char* const time = "Ungültiges Argument zum Codieren der Uhrzeit";
  EXPECT_EQ(FailureOf([] { FromText("2004-05-06T07:08:09+24:00").AsUTCDateTime(); }), time);
  EXPECT_EQ(FailureOf([] { FromText("2004-05-06T07:08:09-24:00").AsUTCDateTime(); }), time);
  EXPECT_EQ(FailureOf([] { FromText("2004-05-06T07:08:09+23:59").AsUTCDateTime(); }), "(nothing thrown)");
  EXPECT_EQ(FailureOf([] { FromText("2004-05-06T07:08:09").AsLocalDateTime(1440); }), time);
  EXPECT_EQ(FailureOf([] { FromText("2004-05-06T07:08:09").AsLocalDateTime(-1440); }), time);
  EXPECT_EQ(FailureOf([] { FromText("2004-05-06T07:08:09+24:00").AsLocalDateTime(0); }), time);
  EXPECT_EQ(FailureOf([] { FromText("2004-13-45T07:08:09").AsUTCDateTime(); }), date);
  EXPECT_EQ(FailureOf([] { FromText("2003-02-29T07:08:09").AsUTCDateTime(); }), date);
  EXPECT_EQ(FailureOf([] { FromText("2004-05-06T24:00:00").AsUTCDateTime(); }), time);
  EXPECT_EQ(FailureOf([] { FromText("2004-05-06T07:08:60").AsUTCDateTime(); }), time);
  EXPECT_EQ(FailureOf([] { TXSDateTime().AsUTCDateTime(); }), date);
  // Adding two hours would carry the date into a year beyond INT_MAX, which must be an error and
  // not an overflow.
  EXPECT_EQ(FailureOf([] { FromText("2147483647-12-31T23:00:00-02:00").AsUTCDateTime(); }), date);
}

}  // namespace
}  // namespace trovik::soap
