/*
 * These tests pin down both directions between a TimePoint and ISO 8601 text: output in UTC with
 * three decimals, and input in several spellings. Expected values are built from calendar fields
 * by utc(), so they don't depend on the parser.
 */
#include "base/iso_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace trel {
namespace {

using namespace std::chrono;

TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return TimePoint{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(IsoTimeTest, FormatsUtcWithMillisecondsAndZ) {
  // Digits below the millisecond are cut, not rounded: 123456 microseconds print as .123.
  EXPECT_EQ(formatIsoUtc(utc(2026, 12, 16, 11, 9, 33, 123456)), "2026-12-16T11:09:33.123Z");
  EXPECT_EQ(formatIsoUtc(utc(1970, 1, 1, 0, 0, 0)), "1970-01-01T00:00:00.000Z");
  // One microsecond before the epoch must round down. Cutting towards zero would print the epoch
  // itself.
  EXPECT_EQ(formatIsoUtc(utc(1969, 12, 31, 23, 59, 59, 999999)), "1969-12-31T23:59:59.999Z");
  const TimePoint now = currentTime();
  EXPECT_EQ(formatIsoUtc(*parseIsoTime(formatIsoUtc(now))), formatIsoUtc(now));
}

TEST(IsoTimeTest, ParsesIso8601Forms) {
  struct Case {
    const char* text;
    TimePoint expected;
  };
  // An offset is subtracted to reach UTC: 13:09:33+02:00 and 06:39:33-0430 both mean 11:09:33. A
  // seventh decimal is dropped.
  const Case cases[] = {
      {"2026-12-16T11:09:33.123Z", utc(2026, 12, 16, 11, 9, 33, 123000)},
      {"2026-12-16T11:09:33.1234567Z", utc(2026, 12, 16, 11, 9, 33, 123456)},
      {"2026-12-16T11:09:33Z", utc(2026, 12, 16, 11, 9, 33)},
      {"2026-12-16t11:09z", utc(2026, 12, 16, 11, 9, 0)},
      {"2026-12-16 11:09:33,5Z", utc(2026, 12, 16, 11, 9, 33, 500000)},
      {"2026-12-16T13:09:33+02:00", utc(2026, 12, 16, 11, 9, 33)},
      {"2026-12-16T06:39:33-0430", utc(2026, 12, 16, 11, 9, 33)},
      {"2026-12-16T12:09:33+01", utc(2026, 12, 16, 11, 9, 33)},
      {"20261216T110933Z", utc(2026, 12, 16, 11, 9, 33)},
      {"2026-01-01T00:30:00+01:00", utc(2025, 12, 31, 23, 30, 0)},
      {"2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseIsoTime(c.text);
    // The next line dereferences the result, so a failed parse has to stop the test here.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(IsoTimeTest, RejectsWhatIsNotADateTime) {
  for (const char* text :
       {"", "yesterday", "2026-13-01T00:00:00Z", "2026-02-30", "2023-02-29T00:00:00Z", "2026-12-16T24:00:00Z",
        "2026-12-16T11:60Z", "2026-12-16T11:09:33.Z", "2026-12-16T11:09:33Zjunk", "2026-12-16T11:09:33+2",
        "2026-1216", "12/16/2026", " 2026-12-16"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseIsoTime(text).has_value());
  }
}

TEST(IsoTimeTest, TimesWithoutZoneAreLocal) {
  const char* saved = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv.
  const std::string previous = saved ? saved : "";
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  // EST5 is five hours behind UTC with no daylight saving, so 03:04 becomes 08:04 and a bare date,
  // taken as local midnight, becomes 05:00.
  EXPECT_EQ(parseIsoTime("2026-01-02T03:04:05.25"), utc(2026, 1, 2, 8, 4, 5, 250000));
  EXPECT_EQ(parseIsoTime("2026-01-02"), utc(2026, 1, 2, 5, 0, 0));
  if (saved) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace trel
