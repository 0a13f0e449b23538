/*
 * Formats times as UTC text and parses ISO-8601 text back into microsecond time points. The parser
 * moves a cursor once from left to right over date, time and zone, giving up at the first field
 * that does not fit. The fields then become a time point either by calendar arithmetic, when a
 * zone was given, or through the C library's local time rules.
 */
#include "base/iso_time.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace trel {

namespace {

// A cursor over the text with fixed-width digit reads.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  bool accept(char c) {
    // The atEnd test matters because peek gives '\0' at the end, which would otherwise match a
    // request for that character.
    if (peek() != c || atEnd()) return false;
    ++pos_;
    return true;
  }
  bool digitAhead() const { return !atEnd() && std::isdigit(static_cast<unsigned char>(text_[pos_])); }
  // Reads exactly `count` digits, or gives nothing and leaves the position where it was.
  std::optional<int> digits(std::size_t count) {
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

TimePoint currentTime() {
  // The system clock may tick finer than TimePoint, so the cast drops what is below a microsecond.
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string formatIsoUtc(TimePoint time) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970: one microsecond before the epoch becomes
  // 23:59:59.999 on 1969-12-31, and no clock field turns negative.
  const auto millis = floor<milliseconds>(time);
  const auto day = floor<days>(millis);
  const year_month_day date{day};
  const hh_mm_ss clock{millis - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return text;
}

std::optional<TimePoint> parseIsoTime(std::string_view text) {
  using namespace std::chrono;
  Cursor in(text);

  // Date: YYYY-MM-DD or YYYYMMDD, or a signed six-digit year.
  int sign = 1;
  std::optional<int> yearValue;
  if (in.peek() == '+' || in.peek() == '-') {
    sign = in.peek() == '-' ? -1 : 1;
    in.accept(in.peek());
    yearValue = in.digits(6);
  } else {
    yearValue = in.digits(4);
  }
  if (!yearValue) return std::nullopt;
  // The first hyphen settles the form: with it a second one is required, so "2024-0301" is
  // refused; without it the month and day must follow directly.
  const bool extended = in.accept('-');
  auto monthValue = in.digits(2);
  if (!monthValue || (extended && !in.accept('-'))) return std::nullopt;
  auto dayValue = in.digits(2);
  if (!dayValue) return std::nullopt;
  const year_month_day date{year{sign * *yearValue}, month{static_cast<unsigned>(*monthValue)},
                            std::chrono::day{static_cast<unsigned>(*dayValue)}};
  // Catches days the calendar lacks, such as February 30, and a month or day of zero.
  if (!date.ok()) return std::nullopt;

  int hour = 0, minute = 0, second = 0;
  std::int64_t micros = 0;
  bool hasZone = false;
  minutes offset{0};
  if (in.accept('T') || in.accept('t') || in.accept(' ')) {
    auto h = in.digits(2);
    if (!h) return std::nullopt;
    hour = *h;
    const bool colon = in.accept(':');
    if (colon || in.digitAhead()) {
      auto m = in.digits(2);
      if (!m) return std::nullopt;
      minute = *m;
      // Seconds must use the same style as the minutes: "12:30:45" and "123045" pass, while in
      // "12:3045" the last two digits stay unread and the final atEnd test refuses the text.
      if ((colon && in.accept(':')) || (!colon && in.digitAhead())) {
        auto s = in.digits(2);
        if (!s) return std::nullopt;
        second = *s;
        if (in.accept('.') || in.accept(',')) {
          if (!in.digitAhead()) return std::nullopt;
          // The weight of the first fraction digit in microseconds: ".25" adds 2 * 100000 + 5 *
          // 10000 = 250000. After six digits the weight is 0, so further digits are read but add
          // nothing.
          std::int64_t scale = 100000;
          while (in.digitAhead()) {
            int digit = *in.digits(1);
            micros += digit * scale;
            scale /= 10;
          }
        }
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (in.accept('Z') || in.accept('z')) {
      hasZone = true;
    } else if (in.peek() == '+' || in.peek() == '-') {
      const int zoneSign = in.peek() == '-' ? -1 : 1;
      in.accept(in.peek());
      auto zh = in.digits(2);
      if (!zh) return std::nullopt;
      int zm = 0;
      const bool zoneColon = in.accept(':');
      if (zoneColon || in.digitAhead()) {
        auto m = in.digits(2);
        if (!m) return std::nullopt;
        zm = *m;
      }
      if (*zh > 23 || zm > 59) return std::nullopt;
      hasZone = true;
      // Minutes east of UTC, negative to the west: "-05:30" gives -(5 * 60 + 30) = -330.
      offset = minutes{zoneSign * (*zh * 60 + zm)};
    }
  }
  // Refuses trailing text, including a zone after a bare date, since zones are read only behind a
  // time.
  if (!in.atEnd()) return std::nullopt;

  const auto sinceMidnight = hours{hour} + minutes{minute} + seconds{second} + microseconds{micros};
  // The offset is subtracted to reach UTC: 12:30 at +02:00 is 10:30 UTC.
  if (hasZone) return TimePoint{sys_days{date}} + sinceMidnight - offset;

  // No zone: the fields are local time.
  std::tm local{};
  local.tm_year = static_cast<int>(date.year()) - 1900;
  local.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  local.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative value makes mktime work out itself whether daylight saving time applies on that
  // date.
  local.tm_isdst = -1;
  const std::time_t epoch = std::mktime(&local);
  if (epoch == static_cast<std::time_t>(-1) && !(local.tm_year == 69 && local.tm_mon == 11))
    return std::nullopt;
  // mktime counts whole seconds, so the fraction is added afterwards.
  return TimePoint{seconds{epoch}} + microseconds{micros};
}

}  // namespace trel
