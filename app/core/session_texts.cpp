/*
 * Words a multiplexer session's times and state for a list, and makes listing text displayable. A
 * time passes from the session through effectiveDuration or effectiveIdle to a formatter, staying
 * an empty optional when nothing is known and ending as "unknown". The caller supplies `now`, so
 * both times on one line are measured against the same instant.
 */
#include "core/session_texts.h"

#include <algorithm>

namespace ternova {
namespace {

/// Whole seconds, a negative duration counted as 0.
std::int64_t wholeSeconds(SessionDuration duration) {
  // The cast drops fractions, so 1999 ms counts as 1 second.
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

std::optional<SessionDuration> since(const std::optional<trel::TimePoint>& from, trel::TimePoint now) {
  if (!from) return std::nullopt;
  // Clamped to zero in case the recorded time lies ahead of `now`, as with clocks that disagree.
  return std::max(SessionDuration::zero(), now - *from);
}

/// "<h>h <m>m" or "<d>d <h>h" for at least an hour; empty below.
std::string hoursText(std::int64_t s) {
  // The totals are not reduced, so each text takes a remainder: 93784 s is h = 26 and d = 1,
  // giving "1d 2h", and 3725 s is m = 62, giving "1h 2m".
  const std::int64_t m = s / 60;
  const std::int64_t h = s / 3600;
  const std::int64_t d = s / 86400;
  if (s >= 86400) return std::to_string(d) + "d " + std::to_string(h % 24) + "h";
  if (s >= 3600) return std::to_string(h) + "h " + std::to_string(m % 60) + "m";
  return {};
}

}  // namespace

// Replaces control characters, newline and tab included, with U+FFFD, so that they show as visible
// marks; other bytes pass unchanged.
std::string plainListingText(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without this cast, bytes from 0x80 up would be negative where char is signed and would pass
    // the `< 0x20` test.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      shown += kReplacement;
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F
      shown += kReplacement;
      // Skips the second byte, so the pair yields one replacement.
      ++i;
    } else {
      shown += text[i];
    }
  }
  return shown;
}

std::string formatSessionDuration(std::optional<SessionDuration> duration) {
  if (!duration) return "unknown";
  const std::int64_t s = wholeSeconds(*duration);
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  // At least 3600 seconds remain here, so hoursText does not return its empty text.
  return hoursText(s);
}

std::string formatLastTraffic(std::optional<SessionDuration> idle) {
  if (!idle) return "unknown";
  const std::int64_t s = wholeSeconds(*idle);
  if (s < 5) return "just now";
  if (s < 60) return std::to_string(s) + "s ago";
  if (s < 3600) return std::to_string(s / 60) + "m ago";
  return hoursText(s) + " ago";
}

std::optional<SessionDuration> effectiveDuration(const trel::MuxSessionInfo& session, trel::TimePoint now) {
  // A duration the session carries wins over one computed from its start time.
  if (session.duration) return session.duration;
  return since(session.startedAt, now);
}

std::optional<SessionDuration> effectiveIdle(const trel::MuxSessionInfo& session, trel::TimePoint now) {
  if (session.idle) return session.idle;
  return since(session.lastActivityAt, now);
}

std::string sessionTimesLine(const trel::MuxSessionInfo& session, trel::TimePoint now) {
  return "Duration: " + formatSessionDuration(effectiveDuration(session, now)) +
         "  \xe2\x80\xa2  Last traffic: " + formatLastTraffic(effectiveIdle(session, now));
}

std::vector<SessionBadge> sessionBadges(const trel::MuxSessionInfo& session, bool openInTab, bool pinned) {
  std::vector<SessionBadge> badges;
  // An open tab takes the place of the attachment badge, whatever the client count. The two checks
  // further down add their badges independently, so the list holds one to three.
  if (openInTab) {
    badges.push_back({"Open in tab", session_colors::kBlue});
  } else if (session.attachedClients == 0) {
    badges.push_back({"Detached", session_colors::kGreen});
  } else {
    badges.push_back({"Attached (" + std::to_string(session.attachedClients) + ")", session_colors::kAmber});
  }
  if (session.outdated) badges.push_back({"Outdated", session_colors::kAmber});
  if (!pinned) badges.push_back({"Unverified", session_colors::kRed});
  return badges;
}

}  // namespace ternova
