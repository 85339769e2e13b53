/*
 * Works out how the user's locale writes times and dates, and formats values accordingly.
 * ReadRegionalSettings takes the locale name from the environment, gets the time pattern and day
 * markers from Qt and the date format from the C library, and has ApplyTimePattern and
 * ApplyDateFormat translate them into a RegionalSettings. Whatever a source does not supply keeps
 * the value the struct started with. The Format functions read nothing but those settings and
 * their arguments, so they can be used with settings filled in by hand.
 */
#include "app/regional_format.h"

#include <QLocale>
#include <QString>

#include <langinfo.h>
#include <locale.h>
#include <clocale>
#include <cstdlib>

#include "soap/text.h"

namespace trovik::app {
namespace {

// Counts characters, not bytes, so a separator of several UTF-8 bytes passes.
bool IsOneCharacter(std::string_view text) {
  return !text.empty() && soap::DecodeUtf8At(text, 0).length == text.size();
}

std::string TwoDigits(int value) {
  std::string out = std::to_string(value);
  if (out.size() < 2) out.insert(0, 1, '0');
  return out;
}

// A Qt pattern with its quoted literals blanked out, so that letters inside them are not read as fields.
std::string WithoutQuotedText(std::string_view pattern) {
  std::string out(pattern);
  bool quoted = false;
  // Characters are replaced and not removed, so that a position found in the result is valid in
  // the original pattern too. ApplyTimePattern depends on this.
  for (char& c : out) {
    if (c == '\'') {
      quoted = !quoted;
      c = ' ';
    } else if (quoted) {
      c = ' ';
    }
  }
  return out;
}

// The literal text of the pattern from begin to end, its quotes taken away ("''" is a quote), when that
// is one character; else the fallback ":".
std::string SeparatorBetween(std::string_view qt_pattern, std::size_t begin, std::size_t end) {
  const std::string_view between = qt_pattern.substr(begin, end - begin);
  std::string literal;
  for (std::size_t i = 0; i < between.size(); ++i) {
    // Quoted and unquoted characters are both literal here. In "HH.mm" the text between the fields
    // is ".", which is kept; in "H 'h' mm" it is " h ", three characters, so ":" is used.
    if (between[i] != '\'') {
      literal += between[i];
    } else if (i + 1 < between.size() && between[i + 1] == '\'') {
      literal += '\'';
      ++i;
    }
  }
  return IsOneCharacter(literal) ? literal : ":";
}

}  // namespace

// For "h:mm:ss AP" this gives no leading zero, the 12-hour clock, ":" for both separators and the
// marker after the time. Without an hour field the clock, the separators and the marker's place
// stay as they were.
void ApplyTimePattern(RegionalSettings& settings, std::string_view qt_pattern, std::string_view am,
                      std::string_view pm) {
  const std::string pattern = WithoutQuotedText(qt_pattern);
  const std::size_t hour = pattern.find_first_of("hH");
  const std::size_t marker = pattern.find_first_of("aA");
  if (hour != std::string::npos) {
    std::size_t hour_end = hour;
    while (hour_end < pattern.size() && pattern[hour_end] == pattern[hour]) ++hour_end;
    settings.leading_zero = hour_end - hour >= 2;
    // "H" is always the 24-hour clock; "h" is the 12-hour clock only next to a marker.
    settings.clock_24 = pattern[hour] == 'H' || marker == std::string::npos;
    const std::size_t minute = pattern.find('m', hour_end);
    if (minute != std::string::npos) {
      settings.hour_separator = SeparatorBetween(qt_pattern, hour_end, minute);
      const std::size_t minute_end = pattern.find_first_not_of('m', minute);
      // The search for seconds starts after the minutes; a pattern that ends with them has none.
      const std::size_t second = minute_end == std::string::npos ? minute_end : pattern.find('s', minute_end);
      // A pattern without seconds shows no separator of its own before them: the hour's serves.
      settings.minute_separator = second != std::string::npos
                                      ? SeparatorBetween(qt_pattern, minute_end, second)
                                      : settings.hour_separator;
    }
  }
  if (marker != std::string::npos && hour != std::string::npos) settings.marker_before = marker < hour;
  // An empty marker text leaves the present one, so a 12-hour time does not lose its marker.
  if (!am.empty()) settings.am = std::string(am);
  if (!pm.empty()) settings.pm = std::string(pm);
}

void ApplyDateFormat(RegionalSettings& settings, std::string_view c_format) {
  std::string separator;
  bool fields = false;
  for (std::size_t i = 0; i < c_format.size(); ++i) {
    if (c_format[i] != '%') {
      if (separator.empty()) separator = std::string(1, c_format[i]);
      continue;
    }
    std::string_view rest = c_format.substr(i + 1);
    if (rest.starts_with("-d") || rest.starts_with("-m")) {
      ++i;
    } else if (rest.empty() || std::string_view("demyY").find(rest[0]) == std::string_view::npos) {
      // A field outside the supported set, such as a month name, rejects the whole format. Nothing
      // has been stored yet, so the settings stay unchanged.
      return;
    }
    ++i;
    fields = true;
  }
  if (!fields) return;
  settings.short_date = std::string(c_format);
  if (!separator.empty()) settings.date_separator = separator;
}

std::string FormatLongTime(const RegionalSettings& settings, int hour, int minute, int second) {
  int shown = hour;
  // Hours 0 and 12 both show as 12, and 13 shows as 1.
  if (!settings.clock_24) shown = hour % 12 == 0 ? 12 : hour % 12;
  std::string time = settings.leading_zero ? TwoDigits(shown) : std::to_string(shown);
  // leading_zero governs the hour alone; minutes and seconds have two digits in either case.
  time += settings.hour_separator + TwoDigits(minute) + settings.minute_separator + TwoDigits(second);
  if (settings.clock_24) return time;
  const std::string& marker = hour < 12 ? settings.am : settings.pm;
  return settings.marker_before ? marker + " " + time : time + " " + marker;
}

std::string FormatShortDate(const RegionalSettings& settings, int year, int month, int day) {
  const std::string_view format = settings.short_date;
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A percent sign at the very end has no field letter and is copied as text.
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    // With "%-d.%m.%y", 7 March 2005 becomes "7.03.05": the dash turns off the padding for its own
    // field.
    char field = format[++i];
    bool padded = true;
    if (field == '-' && i + 1 < format.size()) {
      padded = false;
      field = format[++i];
    }
    switch (field) {
      case 'd':
        out += padded ? TwoDigits(day) : std::to_string(day);
        break;
      case 'e':
        out += std::to_string(day);
        break;
      case 'm':
        out += padded ? TwoDigits(month) : std::to_string(month);
        break;
      case 'y':
        out += TwoDigits(year % 100);
        break;
      case 'Y':
        out += std::to_string(year);
        break;
      default:
        out += field;
        break;
    }
  }
  return out;
}

std::string FormatDateTime(const RegionalSettings& settings, int year, int month, int day, int hour,
                           int minute, int second) {
  std::string out = FormatShortDate(settings, year, month, day);
  // Exactly midnight is shown as the date alone, while one second later brings the time back.
  if (hour != 0 || minute != 0 || second != 0) out += " " + FormatLongTime(settings, hour, minute, second);
  return out;
}

std::string TimeLocaleName() {
  // The order is the POSIX precedence, and a variable set to empty text counts as unset.
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

RegionalSettings ReadRegionalSettings() {
  RegionalSettings settings;
  const std::string name = TimeLocaleName();
  // "de_DE.UTF-8@euro" names the Qt locale "de_DE".
  const std::string language = name.substr(0, name.find_first_of(".@"));
  const QLocale locale =
      language == "C" || language == "POSIX" ? QLocale::c() : QLocale(QString::fromStdString(language));
  ApplyTimePattern(settings, locale.timeFormat(QLocale::LongFormat).toStdString(),
                   locale.amText().toStdString(), locale.pmText().toStdString());
  // A locale object of its own leaves the process-wide locale untouched. When the system lacks the
  // named locale, newlocale gives null and the date settings keep their defaults.
  if (locale_t c_locale = newlocale(LC_TIME_MASK, name.c_str(), locale_t{}); c_locale != locale_t{}) {
    // The text belongs to c_locale, so it has to be copied into the settings before freelocale.
    ApplyDateFormat(settings, nl_langinfo_l(D_FMT, c_locale));
    freelocale(c_locale);
  }
  return settings;
}

}  // namespace trovik::app
