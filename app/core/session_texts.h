// What the session picker says about a running session: how long it has run,
// when it last saw traffic, and the badges of its row (open in a tab,
// detached or attached, outdated, unverified).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/iso_time.h"
#include "terminal/mux_manager.h"

namespace ternova {

/// A session name (or another text from a remote listing) for display on one
/// line: every control character (C0, DEL, C1, line breaks and tabs included)
/// becomes U+FFFD, so the text can be shown but never obeyed.
std::string plainListingText(std::string_view text);

/// A duration as the picker measures it.
using SessionDuration = std::chrono::microseconds;

/// "<s>s", "<m>m <s>s", "<h>h <m>m", "<d>d <h>h" by size; "unknown" without a
/// duration. A negative duration counts as 0.
std::string formatSessionDuration(std::optional<SessionDuration> duration);

/// "just now" below 5 s, then "<s>s ago", "<m>m ago", "<h>h <m>m ago",
/// "<d>d <h>h ago"; "unknown" without a duration.
std::string formatLastTraffic(std::optional<SessionDuration> idle);

/// The listing's duration, else the time from the start to `now` (not below
/// zero), else none.
std::optional<SessionDuration> effectiveDuration(const trel::MuxSessionInfo& session, trel::TimePoint now);

/// The listing's idle time, else the time from the last activity to `now`
/// (not below zero), else none.
std::optional<SessionDuration> effectiveIdle(const trel::MuxSessionInfo& session, trel::TimePoint now);

/// "Duration: <duration>  •  Last traffic: <last traffic>".
std::string sessionTimesLine(const trel::MuxSessionInfo& session, trel::TimePoint now);

/// Colours of the picker (0xAARRGGBB).
namespace session_colors {
inline constexpr std::uint32_t kBlue = 0xFF64B5F6;
inline constexpr std::uint32_t kGreen = 0xFF81C784;
inline constexpr std::uint32_t kAmber = 0xFFF9E2AF;
inline constexpr std::uint32_t kRed = 0xFFF38BA8;
}  // namespace session_colors

/// One badge of a session's row.
struct SessionBadge {
  std::string text;
  std::uint32_t color = 0;
  bool operator==(const SessionBadge&) const = default;
};

/// The badges of a session's row, in order: "Open in tab" when `openInTab`,
/// else "Detached" or "Attached (<n>)"; then "Outdated" when the listing says
/// so; then "Unverified" when no key is pinned for it.
std::vector<SessionBadge> sessionBadges(const trel::MuxSessionInfo& session, bool openInTab, bool pinned);

}  // namespace ternova
