#pragma once

#include <string>
#include <string_view>

namespace trovik::app {

// The user's regional settings for times and dates, as the log's stamps and the send date use them.
// Every member starts at its fallback, the value a setting takes when it cannot be read.
struct RegionalSettings {
  bool leading_zero = false;   // hours in two digits
  bool clock_24 = false;       // else a 12-hour clock with a marker
  bool marker_before = false;  // the marker stands before the time, else after it
  std::string am = "am";
  std::string pm = "pm";
  // Each one character, in UTF-8: the one between hours and minutes and the one between minutes and
  // seconds, which some locales write differently ("14時05分09").
  std::string hour_separator = ":";
  std::string minute_separator = ":";
  // The short date as a C-library date format limited to %d %e %m %-m %-d %y %Y and literal text.
  std::string short_date = "%-m/%-d/%y";
  std::string date_separator = "/";
};

// Reads the clock settings from a Qt time pattern (such as "HH:mm:ss t" or "h:mm:ss AP t") and the
// locale's day-period symbols; a part the pattern does not show keeps its fallback.
void ApplyTimePattern(RegionalSettings& settings, std::string_view qt_pattern, std::string_view am,
                      std::string_view pm);
// Reads the short date from a C-library date format (such as "%d.%m.%Y"); one that uses anything but
// day, month, year and literal text keeps the fallback.
void ApplyDateFormat(RegionalSettings& settings, std::string_view c_format);

// The long time format: hours, separator, minutes, separator, seconds, and the marker on a 12-hour clock.
std::string FormatLongTime(const RegionalSettings& settings, int hour, int minute, int second);
std::string FormatShortDate(const RegionalSettings& settings, int year, int month, int day);
// The short date and, unless hours, minutes and seconds are all zero, a blank and the long time.
std::string FormatDateTime(const RegionalSettings& settings, int year, int month, int day, int hour,
                           int minute, int second);

// The locale that governs time formats: LC_ALL, else LC_TIME, else LANG; "C" when none is set.
std::string TimeLocaleName();

// The settings of the time locale. The clock comes from Qt's locale data for that locale (its 12-hour
// patterns show the hour without a leading zero, as desktops do); the short date from the C library's
// locale, whose short dates carry four-digit years where Qt's carry two.
RegionalSettings ReadRegionalSettings();

}  // namespace trovik::app
