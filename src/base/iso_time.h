// ISO-8601 times as written to and read from JSON files and replies: written as
// UTC with milliseconds and "Z"; read from any ISO-8601 date or date-time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace trel {

/// A point in time with microsecond precision.
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

/// The current time.
TimePoint currentTime();

/// "YYYY-MM-DDTHH:MM:SS.mmmZ" for `time` in UTC (the fraction truncated to milliseconds).
std::string formatIsoUtc(TimePoint time);

/// Parses an ISO-8601 date or date-time: extended ("2024-03-01T12:30:45.123+02:00") or basic
/// ("20240301T123045Z") form, "T", "t" or a blank between date and time, minutes and seconds
/// optional, a fraction of any length (kept to microseconds), a zone of "Z", "z", "+HH", "+HHMM"
/// or "+HH:MM" (a time without zone is local time). Gives nothing for anything else,
/// including out-of-range fields.
std::optional<TimePoint> parseIsoTime(std::string_view text);

}  // namespace trel
