/*
 * Checks the conversion between Unix seconds and text in both directions, the numeric zone offset,
 * local day numbers and the mail date made from the current time. Calls go to the shared
 * FWStringUtils instance or to static functions, so no test owns an object under test. Local
 * readings depend on the time zone of the whole process, so every test that converts a time first
 * sets one with a ScopedTimeZone and keeps it in scope until its last check. Expected values are
 * fixed Unix seconds, except for the mail date, which is compared with the clock.
 */
#include <gtest/gtest.h>

#include <climits>
#include <ctime>

#include "FWMIMEParser.h"
#include "FWStringUtils.h"
#include "TestSupport.h"

namespace {

using testsupport::BerlinZone;
using testsupport::KolkataZone;
using testsupport::ScopedTimeZone;
using testsupport::StJohnsZone;
using testsupport::UtcZone;

const FWStringUtils& Utils() {
  return FWStringUtils::GetDefaultInstance();
}

const std::string DefaultFormat = "%b %d, %Y, %H:%M:%S";

// 2006-09-26 14:03:59 UTC and 2006-01-15 12:00:00 UTC.
const long SummerUtc = 1159279439;
const long WinterUtc = 1137326400;

// Reads text as UTC with the given field order, so expected values need no zone correction.
long Utc(const char* text, const char* order) {
  return Utils().Str2Time(text, order, true);
}

TEST(FWTimeTest, DefaultSettings) {
  EXPECT_EQ(Utils().GetTimeFormat(), DefaultFormat);
  EXPECT_EQ(Utils().GetDateOrder(), "mdy");
}

TEST(FWTimeTest, LocalStampReadsBackInEveryZone) {
  const struct {
    const char* zone;
    long offsetSeconds;  // east of UTC, on the summer date
  } zones[] = {{UtcZone, 0}, {BerlinZone, 7200}, {KolkataZone, 19800}, {StJohnsZone, -9000}};
  // Each zone is checked on its own, so an offset kept from the previous round would show up as a
  // wrong result in the next one.
  for (const auto& z : zones) {
    ScopedTimeZone tz(z.zone);
    const long local = Utils().Str2Time("Sep 26, 2006, 14:03:59", "mdy", false);
    // A clock east of UTC reaches the same wall time earlier, so the offset is subtracted: Berlin
    // gives 1159279439 - 7200 = 1159272239. St. John's has a negative offset, which moves the
    // result later.
    EXPECT_EQ(local, SummerUtc - z.offsetSeconds) << z.zone;
    EXPECT_EQ(Utils().Time2Str(local, DefaultFormat, false), "Sep 26, 2006, 14:03:59") << z.zone;
    // The UTC reading does not depend on the zone.
    EXPECT_EQ(Utils().Str2Time("Sep 26, 2006, 14:03:59", "mdy", true), SummerUtc) << z.zone;
    EXPECT_EQ(Utils().Time2Str(SummerUtc, DefaultFormat, true), "Sep 26, 2006, 14:03:59") << z.zone;
  }
}

TEST(FWTimeTest, RoundTripsThroughTheDefaultFormat) {
  // The values cover the epoch, the last second of its UTC day, a leap day, both halves of the
  // year for daylight saving, and a moment shortly before signed 32-bit seconds run out in January
  // 2038. West of UTC, time 0 is written as a date in 1969 and must still read back as 0.
  const long times[] = {0,         86399,     951782400 /* 2000-02-29 */,
                        WinterUtc, SummerUtc, 2145916799 /* 2037-12-31 23:59:59 */};
  for (const char* zone : {UtcZone, BerlinZone, KolkataZone, StJohnsZone}) {
    ScopedTimeZone tz(zone);
    for (long t : times) {
      for (bool utc : {true, false}) {
        const std::string text = Utils().Time2Str(t, DefaultFormat, utc);
        // Three letters of month, a two-digit day, a four-digit year and eight characters of time
        // make 22 with the commas and spaces. A day or hour without its leading zero would shorten
        // the text.
        EXPECT_EQ(text.size(), 22u) << text;
        EXPECT_EQ(Utils().Str2Time(text, "mdy", utc), t) << zone << " " << text << " " << utc;
      }
    }
  }
}

TEST(FWTimeTest, FieldOrdersAndCompactForms) {
  ScopedTimeZone tz(UtcZone);
  // Missing time fields count as zero: "26.09.2006 14:03" is SummerUtc less 59 seconds, and a bare
  // date is midnight, 1159228800. An unbroken run of digits is cut up by its length: 6 or 8 digits
  // are a date, 12 or 14 a date and time. The run 20060926143059 means 14:30:59, which is 52259
  // seconds after that midnight.
  const struct {
    const char* text;
    const char* order;
    long expected;
  } cases[] = {
      {"26.09.2006 14:03", "dmy", 1159279380},
      {"20060926143059", "ymd", 1159281059},
      {"060926", "ymd", 1159228800},
      {"20060926", "ymd", 1159228800},
      {"060926143059", "ymd", 1159281059},
      {"2006-09-26 14:03:59", "ymd", SummerUtc},
      {"09/26/2006", "MDY", 1159228800},  // the order is lower-cased
      {"Sep 26, 2006, 14:03:59", "mdy", SummerUtc},
      {"September 26, 2006, 14:03:59", "mdy", SummerUtc},
      {"SEP 26 2006 14:03:59", "mdy", SummerUtc},
      {"Se 9/26/06 14:03:59", "mdy", SummerUtc},              // two letters are no month
      {"Tue, 26 Sep 2006 14:03:59 +0200", "dmy", SummerUtc},  // weekday and zone ignored
      {"9/26/06 14:03:59 and 12 more", "mdy", SummerUtc},     // fields used up
      {"1/32/2006", "mdy", 1138752000},                       // normalised: Feb 1
  };
  for (const auto& c : cases) EXPECT_EQ(Utc(c.text, c.order), c.expected) << c.text;
}

TEST(FWTimeTest, TwoDigitYears) {
  ScopedTimeZone tz(UtcZone);
  // Two-digit years up to 37 belong to the 2000s and those from 38 to the 1900s. Three or four
  // digits are taken literally, so 206 stays the year 206.
  const struct {
    const char* text;
    int year;
  } cases[] = {{"1/1/37", 2037}, {"1/1/38", 1938},   {"1/1/06", 2006}, {"1/1/00", 2000},
               {"1/1/99", 1999}, {"1/1/2006", 2006}, {"1/1/206", 206}};
  for (const auto& c : cases) {
    const time_t t = static_cast<time_t>(Utc(c.text, "mdy"));
    struct tm broken;
    ASSERT_NE(gmtime_r(&t, &broken), nullptr) << c.text;
    EXPECT_EQ(broken.tm_year + 1900, c.year) << c.text;
    // Day 0 of the year is January 1, which shows that the unusual year has not shifted the month
    // or the day.
    EXPECT_EQ(broken.tm_yday, 0) << c.text;
  }
}

TEST(FWTimeTest, AmPmMarkers) {
  ScopedTimeZone tz(UtcZone);
  const long day = 1159228800;  // 2006-09-26
  // The seconds are counted from midnight of the day above. A "pm" turns 2 into 14 but leaves 14
  // alone, while "am" changes nothing, so "12:30 am" stays at 12:30.
  const struct {
    const char* text;
    long seconds;
  } cases[] = {
      {"9/26/06 2:03 pm", 14 * 3600 + 180},
      {"9/26/06 2:03 am", 2 * 3600 + 180},
      {"Sep 26, 2006, 9:03 am", 9 * 3600 + 180},
      {"9/26/06 2:03:10PM", 14 * 3600 + 190},
      {"9/26/06 2pm", 14 * 3600},              // the marker may follow the hour
      {"9/26/06 14:03 pm", 14 * 3600 + 180},   // an afternoon hour is kept
      {"9/26/06 12:30 am", 12 * 3600 + 1800},  // no noon/midnight rule
  };
  for (const auto& c : cases) EXPECT_EQ(Utc(c.text, "mdy"), day + c.seconds) << c.text;
}

TEST(FWTimeTest, TextWithoutDateIsLongPast) {
  ScopedTimeZone tz(UtcZone);
  // 31 December 1899, 00:00:00, or -1 where that cannot be represented.
  for (const char* text : {"", "no date here", "--:--"}) {
    // The long-past date is what a struct tm with all fields zero denotes: day 0 of January 1900,
    // one day before the 1st. The value -1 is also what the C library's conversion returns on
    // failure, so both are accepted.
    const long t = Utc(text, "mdy");
    EXPECT_TRUE(t == -2209075200L || t == -1) << text << " gave " << t;
  }
}

TEST(FWTimeTest, OversizedYearsSaturate) {
  ScopedTimeZone tz(UtcZone);
  // A year run beyond int reads as the largest year, not as a wrapped one.
  for (const char* text : {"1 1 12345678901234567", "1/1/99999999999"}) {
    const time_t t = static_cast<time_t>(Utc(text, "mdy"));
    struct tm broken;
    ASSERT_NE(gmtime_r(&t, &broken), nullptr) << text;
    // The tm_year field counts from 1900, so calendar year INT_MAX is stored as INT_MAX - 1900. A
    // year larger by one would still fit the field, so the exact comparison matters.
    EXPECT_EQ(broken.tm_year, INT_MAX - 1900) << text;
    EXPECT_EQ(broken.tm_yday, 0) << text;
  }
}

TEST(FWTimeTest, ZoneText) {
  // Zone strings in POSIX form count hours west of UTC as positive, so "<-05>5" is five hours
  // behind and prints as -0500. For "<-0030>0:30" the hour part is zero and cannot carry the
  // minus, so the sign has to come from the whole offset.
  const struct {
    const char* zone;
    long time;
    bool utc;
    const char* text;
  } cases[] = {
      {BerlinZone, WinterUtc, false, "+0100"},
      {BerlinZone, SummerUtc, false, "+0200"},
      {BerlinZone, SummerUtc, true, "+0000"},
      {KolkataZone, SummerUtc, false, "+0530"},
      {UtcZone, SummerUtc, false, "+0000"},
      {StJohnsZone, WinterUtc, false, "-0330"},
      {StJohnsZone, SummerUtc, false, "-0230"},
      {"<-0030>0:30", WinterUtc, false, "-0030"},  // less than an hour west keeps its sign
      {"<-05>5", WinterUtc, false, "-0500"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone tz(c.zone);
    EXPECT_EQ(Utils().Time2Str(c.time, "%O", c.utc), c.text) << c.zone;
  }
  ScopedTimeZone tz(BerlinZone);
  // The offset is filled in at both places while the other fields are formatted as usual: 14:03
  // UTC is 16:03 in Berlin's summer.
  EXPECT_EQ(Utils().Time2Str(SummerUtc, "%O %H:%M %O", false), "+0200 16:03 +0200");
  EXPECT_EQ(Utils().Time2Str(SummerUtc, "%Y-%m-%d", false), "2006-09-26");
}

TEST(FWTimeTest, LongAndUnrepresentableResults) {
  ScopedTimeZone tz(UtcZone);
  // Results beyond 79 characters are formatted in a larger buffer, up to
  // 3999 characters; longer ones give the empty text.
  const std::string pad100(100, 'x');
  EXPECT_EQ(Utils().Time2Str(SummerUtc, pad100 + "%Y", true), pad100 + "2006");
  // 3995 characters and a four-digit year make 3999, the longest text that is still returned. One
  // more "x" below makes 4000 and gives the empty text.
  const std::string pad3995(3995, 'x');
  EXPECT_EQ(Utils().Time2Str(SummerUtc, pad3995 + "%Y", true), pad3995 + "2006");
  EXPECT_EQ(Utils().Time2Str(SummerUtc, pad3995 + "x%Y", true), "");
  EXPECT_EQ(Utils().Time2Str(SummerUtc, "", true), "");
  // With a 64-bit long this lies about 292 billion years ahead, too far for the int year of a
  // struct tm, so there are no fields to format.
  EXPECT_EQ(Utils().Time2Str(LONG_MAX, DefaultFormat, true), "");
  EXPECT_EQ(Utils().Time2Str(LONG_MAX, DefaultFormat, false), "");
}

TEST(FWTimeTest, LocalDayNumber) {
  {
    ScopedTimeZone tz(UtcZone);
    // Days are counted from 1970-01-01: 1159228800 / 86400 is exactly 13417, so one second earlier
    // belongs to day 13416.
    EXPECT_EQ(FWStringUtils::LocalDayNumber(SummerUtc), 13417);
    EXPECT_EQ(FWStringUtils::LocalDayNumber(1159228800 - 1), 13416);
  }
  {
    // 2006-09-26 23:30 and 2006-09-27 00:30 in Berlin summer time.
    ScopedTimeZone tz(BerlinZone);
    // Both moments fall on the same UTC day, so dividing by 86400 without the zone would give
    // 13417 twice.
    EXPECT_EQ(FWStringUtils::LocalDayNumber(1159228800 + 21 * 3600 + 1800), 13417);
    EXPECT_EQ(FWStringUtils::LocalDayNumber(1159228800 + 22 * 3600 + 1800), 13418);
  }
  {
    ScopedTimeZone tz(KolkataZone);
    // Local midnight in Kolkata comes 19800 seconds before UTC midnight, so the day number changes
    // exactly there.
    EXPECT_EQ(FWStringUtils::LocalDayNumber(1159228800 - 19800), 13417);
    EXPECT_EQ(FWStringUtils::LocalDayNumber(1159228800 - 19801), 13416);
  }
}

TEST(FWTimeTest, MIMETimeIsAnRfc822DateOfNow) {
  const struct {
    const char* zone;
    const char* suffix;
  } zones[] = {{UtcZone, "+0000"}, {KolkataZone, "+0530"}};
  for (const auto& z : zones) {
    ScopedTimeZone tz(z.zone);
    // The clock is read on both sides of the call, because the second may change while the text is
    // being made.
    const long before = static_cast<long>(time(nullptr));
    const std::string text = FWMIMEParser::MIMETime();
    const long after = static_cast<long>(time(nullptr));
    EXPECT_TRUE(testsupport::MatchesShape(text, "Aaa, 99 Aaa 9999 99:99:99 #9999")) << text;
    const std::string weekdays = "Mon Tue Wed Thu Fri Sat Sun";
    EXPECT_NE(weekdays.find(text.substr(0, 3)), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 5), z.suffix) << text;
    // The text carries local time and the reader ignores the zone suffix, so it must be read as
    // local time to give the present moment again.
    const long read = Utils().Str2Time(text, "dmy", false);
    EXPECT_GE(read, before) << text;
    EXPECT_LE(read, after) << text;
  }
}

}  // namespace
