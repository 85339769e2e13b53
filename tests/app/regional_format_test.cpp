#include "app/regional_format.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <locale.h>

#include <gtest/gtest.h>

namespace trovik::app {
namespace {

RegionalSettings FromPattern(const std::string& pattern, const std::string& am = "AM",
                             const std::string& pm = "PM") {
  RegionalSettings settings;
  ApplyTimePattern(settings, pattern, am, pm);
  return settings;
}

TEST(RegionalFormat, TimePatternsGiveTheClockSettings) {
  struct Row {
    std::string pattern;
    bool leading_zero;
    bool clock_24;
    bool marker_before;
    std::string hour_separator;
    std::string minute_separator;
  };
  const Row rows[] = {
      {"HH:mm:ss t", true, true, false, ":", ":"},
      {"h:mm:ss AP t", false, false, false, ":", ":"},
      {"hh:mm:ss ap", true, false, false, ":", ":"},
      {"AP h:mm:ss", false, false, true, ":", ":"},
      {"a h.mm.ss", false, false, true, ".", "."},
      {"H.mm.ss", false, true, false, ".", "."},
      // "h" without a marker is the 24-hour clock.
      {"hh:mm:ss", true, true, false, ":", ":"},
      // Each separator from its own place.
      {"H時mm分ss秒", false, true, false, "時", "分"},
      {"HH.mm:ss", true, true, false, ".", ":"},
      {"HH'h'mm'm'ss", true, true, false, "h", "m"},
      // Without seconds, the one separator the pattern shows stands before them too.
      {"H.mm", false, true, false, ".", "."},
      // A separator of several characters cannot be read; the other one still is.
      {"HH::mm::ss", true, true, false, ":", ":"},
      {"HH' h 'mm", true, true, false, ":", ":"},
      {"HH' h 'mm.ss", true, true, false, ":", "."},
      // Nothing to read: every fallback.
      {"", false, false, false, ":", ":"},
      {"'hh' mm", false, false, false, ":", ":"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    const RegionalSettings settings = FromPattern(row.pattern);
    EXPECT_EQ(settings.leading_zero, row.leading_zero);
    EXPECT_EQ(settings.clock_24, row.clock_24);
    EXPECT_EQ(settings.marker_before, row.marker_before);
    EXPECT_EQ(settings.hour_separator, row.hour_separator);
    EXPECT_EQ(settings.minute_separator, row.minute_separator);
  }
  EXPECT_EQ(FromPattern("h:mm AP", "", "").am, "am");
  EXPECT_EQ(FromPattern("h:mm AP", "", "").pm, "pm");
}

TEST(RegionalFormat, LongTime) {
  struct Row {
    std::string pattern;
    int hour, minute, second;
    std::string expected;
  };
  const Row rows[] = {
      {"HH:mm:ss t", 14, 5, 9, "14:05:09"},
      {"HH:mm:ss t", 0, 0, 0, "00:00:00"},
      {"H.mm.ss", 7, 8, 9, "7.08.09"},
      {"h:mm:ss AP t", 14, 5, 9, "2:05:09 PM"},
      {"h:mm:ss AP t", 0, 30, 0, "12:30:00 AM"},
      {"h:mm:ss AP t", 11, 59, 59, "11:59:59 AM"},
      {"h:mm:ss AP t", 12, 0, 0, "12:00:00 PM"},
      {"h:mm:ss AP t", 23, 59, 59, "11:59:59 PM"},
      {"hh:mm:ss AP", 9, 1, 2, "09:01:02 AM"},
      {"AP h:mm:ss", 13, 0, 1, "PM 1:00:01"},
      // The fallbacks: 12-hour clock, no leading zero, "am" and "pm" after the time.
      {"", 0, 30, 0, "12:30:00 am"},
      {"", 18, 45, 3, "6:45:03 pm"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern + " " + row.expected);
    const std::string am = row.pattern.empty() ? "" : "AM";
    const std::string pm = row.pattern.empty() ? "" : "PM";
    EXPECT_EQ(FormatLongTime(FromPattern(row.pattern, am, pm), row.hour, row.minute, row.second),
              row.expected);
  }
}

TEST(RegionalFormat, ShortDateAndSendDate) {
  struct Row {
    std::string c_format;
    std::string expected;  // 1 February 2006
    std::string separator;
  };
  const Row rows[] = {
      {"%d.%m.%Y", "01.02.2006", "."},
      {"%m/%d/%Y", "02/01/2006", "/"},
      {"%m/%d/%y", "02/01/06", "/"},
      {"%Y-%m-%d", "2006-02-01", "-"},
      {"%e.%-m.%Y", "1.2.2006", "."},
      // Anything but day, month and year keeps the fallback m/d/yy.
      {"%a %d %b %Y", "2/1/06", "/"},
      {"", "2/1/06", "/"},
      {"%", "2/1/06", "/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.c_format);
    RegionalSettings settings;
    ApplyDateFormat(settings, row.c_format);
    EXPECT_EQ(FormatShortDate(settings, 2006, 2, 1), row.expected);
    EXPECT_EQ(settings.date_separator, row.separator);
  }

  RegionalSettings german = FromPattern("HH:mm:ss t");
  ApplyDateFormat(german, "%d.%m.%Y");
  EXPECT_EQ(FormatDateTime(german, 2006, 12, 21, 14, 5, 9), "21.12.2006 14:05:09");
  // The first second after midnight: the date alone.
  EXPECT_EQ(FormatDateTime(german, 2006, 12, 21, 0, 0, 0), "21.12.2006");
  EXPECT_EQ(FormatDateTime(german, 2006, 12, 21, 0, 0, 1), "21.12.2006 00:00:01");
  EXPECT_EQ(FormatDateTime(german, 2006, 12, 21, 0, 1, 0), "21.12.2006 00:01:00");
}

// Sets the locale variables for one test and puts the old values back.
class LocaleEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  static constexpr const char* kNames[] = {"LC_ALL", "LC_TIME", "LANG"};
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(LocaleEnvironment, TheTimeLocaleIsLcAllThenLcTimeThenLang) {
  EXPECT_EQ(TimeLocaleName(), "C");
  setenv("LANG", "en_US.UTF-8", 1);
  EXPECT_EQ(TimeLocaleName(), "en_US.UTF-8");
  setenv("LC_TIME", "de_DE.UTF-8", 1);
  EXPECT_EQ(TimeLocaleName(), "de_DE.UTF-8");
  setenv("LC_ALL", "", 1);
  EXPECT_EQ(TimeLocaleName(), "de_DE.UTF-8");
  setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_EQ(TimeLocaleName(), "C.UTF-8");
}

TEST_F(LocaleEnvironment, GermanUsAndCSettingsFromTheLocale) {
  setenv("LC_TIME", "de_DE.UTF-8", 1);
  const RegionalSettings german = ReadRegionalSettings();
  EXPECT_EQ(FormatLongTime(german, 14, 5, 9), "14:05:09");
  EXPECT_EQ(FormatDateTime(german, 2006, 12, 21, 14, 5, 9), "21.12.2006 14:05:09");

  setenv("LC_TIME", "en_US.UTF-8", 1);
  const RegionalSettings us = ReadRegionalSettings();
  EXPECT_EQ(FormatLongTime(us, 14, 5, 9), "2:05:09 PM");
  EXPECT_EQ(FormatLongTime(us, 0, 30, 0), "12:30:00 AM");
  EXPECT_EQ(FormatDateTime(us, 2006, 12, 21, 14, 5, 9), "12/21/2006 2:05:09 PM");

  // Qt's own long format would add the time zone here; the stamp has none.
  setenv("LC_TIME", "C.UTF-8", 1);
  EXPECT_EQ(FormatLongTime(ReadRegionalSettings(), 9, 50, 6), "09:50:06");
}

// The stamp and the send date as the window writes them under each locale, at 14:05:09 and at 00:30:00 on
// 21 December 2006. The clock comes from Qt's locale data, the date from the C library's locale, which
// scripts/install-deps.sh generates.
TEST_F(LocaleEnvironment, StampsAndSendDatesOfLocalesAroundTheWorld) {
  struct Row {
    std::string locale;
    std::string afternoon;
    std::string night;
    std::string send_date;
  };
  const Row rows[] = {
      {"de_DE", "14:05:09", "00:30:00", "21.12.2006 14:05:09"},
      {"en_US", "2:05:09 PM", "12:30:00 AM", "12/21/2006 2:05:09 PM"},
      {"en_GB", "14:05:09", "00:30:00", "21/12/06 14:05:09"},
      // " h " and " min " are separators of several characters: the fallback.
      {"fr_CA", "14:05:09", "00:30:00", "2006-12-21 14:05:09"},
      {"fi_FI", "14.05.09", "0.30.00", "21.12.2006 14.05.09"},
      {"ja_JP", "14時05分09", "0時30分00", "2006年12月21日 14時05分09"},
      {"ko_KR", "오후 2:05:09", "오전 12:30:00", "2006년 12월 21일 오후 2:05:09"},
      {"zh_CN", "14:05:09", "00:30:00", "2006年12月21日 14:05:09"},
      // The short date names the month: the fallback m/d/yy.
      {"ar_EG", "2:05:09 م", "12:30:00 ص", "12/21/06 2:05:09 م"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.locale);
    const std::string name = row.locale + ".UTF-8";
    locale_t generated = newlocale(LC_TIME_MASK, name.c_str(), locale_t{});
    ASSERT_NE(generated, locale_t{}) << name << " is not generated: scripts/install-deps.sh generates it";
    freelocale(generated);
    setenv("LC_TIME", name.c_str(), 1);
    const RegionalSettings settings = ReadRegionalSettings();
    EXPECT_EQ(FormatLongTime(settings, 14, 5, 9), row.afternoon);
    EXPECT_EQ(FormatLongTime(settings, 0, 30, 0), row.night);
    EXPECT_EQ(FormatDateTime(settings, 2006, 12, 21, 14, 5, 9), row.send_date);
  }
}

}  // namespace
}  // namespace trovik::app
