#include "soap/value_types.h"

#include <charconv>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "soap/errors.h"
#include "soap/text.h"

namespace trovik::soap {
namespace {

constexpr int kMinutesPerDay = 24 * 60;

// The components of a date-time text. The offsets both carry the offset's sign; the fraction is
// kept as its digits (empty when the text has none), so that setting another component keeps it.
struct Fields {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::string fraction;
  int hour_offset = 0;
  int minute_offset = 0;
};

[[noreturn]] void Fail(std::string message) { throw EDateTimeError(std::move(message)); }

std::string Decimal(long long value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

[[noreturn]] void FailWith(std::string_view message, long long value) {
  Fail(std::string(message) + Decimal(value));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool DigitsAt(std::string_view text, std::initializer_list<std::size_t> positions) {
  for (std::size_t pos : positions) {
    if (pos >= text.size() || !IsDigit(text[pos])) return false;
  }
  return true;
}

int TwoDigits(std::string_view text, std::size_t pos) {
  return (text[pos] - '0') * 10 + (text[pos + 1] - '0');
}

// Date part: [-]YYYY[Y...]-MM-DD; only the digit positions are checked, values are not.
void ParseDate(std::string_view date, Fields& fields) {
  auto fail = [&] { Fail("Ungültiger Datums-String: " + std::string(date)); };
  std::string_view rest = date;
  const bool negative = !rest.empty() && rest.front() == '-';
  if (negative) rest.remove_prefix(1);
  // A year of more than four digits: its first "-" stands after the fifth character.
  const std::size_t dash = rest.find('-');
  const std::size_t year_digits = dash != std::string_view::npos && dash > 4 ? dash : 4;
  if (rest.size() < year_digits + 6) fail();
  // The date from the year's last four digits on: YYYY-MM-DD.
  const std::string_view tail = rest.substr(year_digits - 4);
  if (!DigitsAt(tail, {0, 1, 2, 3, 5, 6, 8, 9})) fail();
  long long year = 0;
  const char* last = rest.data() + year_digits;
  auto [ptr, ec] = std::from_chars(rest.data(), last, year);
  if (ec != std::errc() || ptr != last) fail();
  if (negative) year = -year;
  if (year < std::numeric_limits<int>::min() || year > std::numeric_limits<int>::max()) fail();
  fields.year = static_cast<int>(year);
  fields.month = TwoDigits(tail, 5);
  fields.day = TwoDigits(tail, 8);
}

// Time part: hh:mm:ss, then optionally "." and digits, then optionally an offset "+hh:mm" or "-hh:mm";
// anything else after the seconds and the fraction means offset zero.
void ParseTime(std::string_view time, Fields& fields) {
  auto fail = [&] { Fail("Ungültiger Zeit-String: " + std::string(time)); };
  if (time.size() < 8 || !DigitsAt(time, {0, 1, 3, 4, 6, 7})) fail();
  fields.hour = TwoDigits(time, 0);
  fields.minute = TwoDigits(time, 3);
  fields.second = TwoDigits(time, 6);
  std::size_t pos = 8;
  if (pos < time.size() && time[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < time.size() && IsDigit(time[pos])) ++pos;
    if (pos == start) fail();
    fields.fraction = std::string(time.substr(start, pos - start));
  }
  if (pos < time.size() && (time[pos] == '+' || time[pos] == '-')) {
    if (time.size() - pos < 6) fail();
    if (!DigitsAt(time, {pos + 1, pos + 2, pos + 4, pos + 5}))
      Fail("Der Stunden-Offset des Zeitwertes ist ungültig");
    const int sign = time[pos] == '-' ? -1 : 1;
    const int minutes = TwoDigits(time, pos + 4);
    if (minutes >= 60) FailWith("Ungültige Minute: ", minutes);
    fields.hour_offset = sign * TwoDigits(time, pos + 1);
    fields.minute_offset = sign * minutes;
  }
}

// The part of a text quoted in a message, every byte outside printable ASCII as \xNN: the message of a
// text holding a NUL or a control character must not hold it itself.
std::string Quoted(std::string_view part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// Validates a text and returns its components.
Fields Parse(std::string_view text) {
  Fields fields;
  const std::size_t t = text.find('T');
  // The text is written into requests as it stands, so it must be text XML can carry; a NUL would cut
  // it short on the way. The rest of the grammar lets anything follow the seconds.
  if (!IsXmlText(text)) {
    const std::string_view date = text.substr(0, t);
    if (!IsXmlText(date)) Fail("Ungültiger Datums-String: " + Quoted(date));
    Fail("Ungültiger Zeit-String: " + Quoted(text.substr(t + 1)));
  }
  ParseDate(text.substr(0, t), fields);
  if (t != std::string_view::npos) ParseTime(text.substr(t + 1), fields);
  return fields;
}

// The components of a stored text, which is valid or empty; an empty text gives all zeros.
Fields FieldsOf(const std::string& text) { return text.empty() ? Fields{} : Parse(text); }

void AppendTwoDigits(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

int Abs(int value) { return value < 0 ? -value : value; }

std::string Render(const Fields& fields) {
  std::string out;
  long long year = fields.year;
  if (year < 0) {
    out += '-';
    year = -year;
  }
  const std::string digits = Decimal(year);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
  out += '-';
  AppendTwoDigits(out, fields.month);
  out += '-';
  AppendTwoDigits(out, fields.day);
  out += 'T';
  AppendTwoDigits(out, fields.hour);
  out += ':';
  AppendTwoDigits(out, fields.minute);
  out += ':';
  AppendTwoDigits(out, fields.second);
  if (!fields.fraction.empty()) out += '.' + fields.fraction;
  if (fields.hour_offset == 0 && fields.minute_offset == 0) {
    out += 'Z';
  } else {
    // The sign lives with the hour offset unless that is zero, so -5 and 30 render as -05:30.
    const bool negative = fields.hour_offset != 0 ? fields.hour_offset < 0 : fields.minute_offset < 0;
    out += negative ? '-' : '+';
    AppendTwoDigits(out, Abs(fields.hour_offset));
    out += ':';
    AppendTwoDigits(out, Abs(fields.minute_offset));
  }
  return out;
}

bool IsLeapYear(long long year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

bool IsCalendarDate(long long year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  return day <= kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
long long DaysFromCivil(long long year, int month, int day) {
  year -= month <= 2;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const long long year_of_era = year - era * 400;
  const long long day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

void CivilFromDays(long long days, long long& year, int& month, int& day) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long day_of_era = days - era * 146097;
  const long long year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const long long shifted_month = (5 * day_of_year + 2) / 153;
  day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  year = year_of_era + era * 400 + (month <= 2);
}

// An offset or a bias shifts the time by less than a day; each is one adjustment and is checked on its
// own, so that a far offset seen from a far zone (-12:00 from UTC+14) still converts.
void CheckAdjustment(long long minutes) {
  if (minutes <= -kMinutesPerDay || minutes >= kMinutesPerDay)
    Fail("Ungültiges Argument zum Codieren der Uhrzeit");
}

// The value moved back by the offset and the bias (UTC = text - offset; local = UTC - bias).
CalendarDateTime Convert(const Fields& f, long long bias_minutes) {
  if (!IsCalendarDate(f.year, f.month, f.day)) Fail("Ungültiges Argument zum Codieren des Datums");
  if (f.hour > 23 || f.minute > 59 || f.second > 59) Fail("Ungültiges Argument zum Codieren der Uhrzeit");
  const long long offset_minutes = f.hour_offset * 60LL + f.minute_offset;
  CheckAdjustment(offset_minutes);
  CheckAdjustment(bias_minutes);
  // Minutes since 1970-01-01T00:00, split again with floor division so that earlier days carry too.
  const long long minutes = DaysFromCivil(f.year, f.month, f.day) * kMinutesPerDay + f.hour * 60LL +
                            f.minute - offset_minutes - bias_minutes;
  long long days = minutes / kMinutesPerDay;
  long long minute_of_day = minutes % kMinutesPerDay;
  if (minute_of_day < 0) {
    minute_of_day += kMinutesPerDay;
    --days;
  }
  CalendarDateTime result;
  long long year = 0;
  CivilFromDays(days, year, result.month, result.day);
  if (year < std::numeric_limits<int>::min() || year > std::numeric_limits<int>::max()) {
    Fail("Ungültiges Argument zum Codieren des Datums");
  }
  result.year = static_cast<int>(year);
  result.hour = static_cast<int>(minute_of_day / 60);
  result.minute = static_cast<int>(minute_of_day % 60);
  result.second = f.second;
  return result;
}

// UTC minus local time now, in minutes, daylight saving included, as the C library sees the zone.
int CurrentBiasMinutes() {
  tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  std::tm utc{};
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
  auto minutes = [](const std::tm& t) {
    return DaysFromCivil(t.tm_year + 1900LL, t.tm_mon + 1, t.tm_mday) * kMinutesPerDay + t.tm_hour * 60 +
           t.tm_min;
  };
  return static_cast<int>(minutes(utc) - minutes(local));
}

// The text with one component changed; throws, changing nothing, when the result is no calendar date.
template <typename Change>
std::string Changed(const std::string& text, Change change) {
  Fields fields = FieldsOf(text);
  change(fields);
  if (fields.year != 0 && fields.month != 0 && fields.day != 0 &&
      !IsCalendarDate(fields.year, fields.month, fields.day)) {
    Fail("Ungültiges Argument zum Codieren des Datums");
  }
  return Render(fields);
}

void CheckRange(int value, int low, int high, std::string_view message) {
  if (value < low || value > high) FailWith(message, value);
}

}  // namespace

void TXSDateTime::SetText(std::string_view text) {
  Parse(text);
  text_ = std::string(text);
}

int TXSDateTime::Year() const { return FieldsOf(text_).year; }
int TXSDateTime::Month() const { return FieldsOf(text_).month; }
int TXSDateTime::Day() const { return FieldsOf(text_).day; }
int TXSDateTime::Hour() const { return FieldsOf(text_).hour; }
int TXSDateTime::Minute() const { return FieldsOf(text_).minute; }
int TXSDateTime::Second() const { return FieldsOf(text_).second; }
int TXSDateTime::HourOffset() const { return FieldsOf(text_).hour_offset; }
int TXSDateTime::MinuteOffset() const { return FieldsOf(text_).minute_offset; }

int TXSDateTime::Millisecond() const {
  // The first three digits of the fraction, as thousandths; further digits are cut off.
  const Fields fields = FieldsOf(text_);
  const std::string_view fraction = fields.fraction;
  int value = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const char digit = i < fraction.size() ? fraction[i] : '0';
    value = value * 10 + (digit - '0');
  }
  return value;
}

void TXSDateTime::SetYear(int value) {
  text_ = Changed(text_, [&](Fields& f) { f.year = value; });
}

void TXSDateTime::SetMonth(int value) {
  CheckRange(value, 1, 12, "Ungültiger Monat: ");
  text_ = Changed(text_, [&](Fields& f) { f.month = value; });
}

void TXSDateTime::SetDay(int value) {
  CheckRange(value, 1, 31, "Ungültiger Tag: ");
  text_ = Changed(text_, [&](Fields& f) { f.day = value; });
}

void TXSDateTime::SetHour(int value) {
  CheckRange(value, 0, 23, "Ungültige Stunde: ");
  text_ = Changed(text_, [&](Fields& f) { f.hour = value; });
}

void TXSDateTime::SetMinute(int value) {
  CheckRange(value, 0, 59, "Ungültige Minute: ");
  text_ = Changed(text_, [&](Fields& f) { f.minute = value; });
}

void TXSDateTime::SetSecond(int value) {
  CheckRange(value, 0, 59, "Ungültige Sekunde: ");
  text_ = Changed(text_, [&](Fields& f) { f.second = value; });
}

void TXSDateTime::SetMillisecond(int value) {
  CheckRange(value, 0, 999, "Ungültige Millisekunde: ");
  text_ = Changed(text_, [&](Fields& f) {
    f.fraction = {static_cast<char>('0' + value / 100), static_cast<char>('0' + value / 10 % 10),
                  static_cast<char>('0' + value % 10)};
  });
}

void TXSDateTime::SetHourOffset(int value) {
  CheckRange(value, -12, 12, "Ungültiger Stunden-Offset: ");
  text_ = Changed(text_, [&](Fields& f) { f.hour_offset = value; });
}

void TXSDateTime::SetMinuteOffset(int value) {
  CheckRange(value, -59, 59, "Ungültige Minute: ");
  text_ = Changed(text_, [&](Fields& f) { f.minute_offset = value; });
}

CalendarDateTime TXSDateTime::AsUTCDateTime() const { return Convert(FieldsOf(text_), 0); }

CalendarDateTime TXSDateTime::AsLocalDateTime() const { return AsLocalDateTime(CurrentBiasMinutes()); }

CalendarDateTime TXSDateTime::AsLocalDateTime(int bias_minutes) const {
  return Convert(FieldsOf(text_), bias_minutes);
}

}  // namespace trovik::soap
