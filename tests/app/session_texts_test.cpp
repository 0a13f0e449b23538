// What the session picker says about a session: its duration and last
// traffic, measured from the listing or from its times, and its badges.
#include "core/session_texts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ternova {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// Checks the texts layer by layer with tables of cases: formatting of a plain duration, choice
// between a listed value and one counted from a time, the line that joins both, cleaning of raw
// text, and the badges. Times are counted from a fixed now passed in by the test, so no result
// depends on the real clock. An absent optional means unknown and is kept apart from zero
// throughout.
TEST(SessionTexts, DurationAndLastTrafficBySize) {
  struct Case {
    std::optional<SessionDuration> value;
    std::string duration;
    std::string traffic;
  };
  // The rows sit on both sides of each change of unit. Values are cut, not rounded, to the two
  // largest units: 3661s is 1h 1m, and the second left over is dropped. Negative values count as
  // zero. Traffic reads "just now" below 5s and shows minutes alone below an hour, so 61s gives
  // "1m 1s" but "1m ago".
  const std::vector<Case> cases = {
      {std::nullopt, "unknown", "unknown"},
      {-seconds(30), "0s", "just now"},
      {0s, "0s", "just now"},
      {999ms, "0s", "just now"},
      {4s, "4s", "just now"},
      {5s, "5s", "5s ago"},
      {59s, "59s", "59s ago"},
      {60s, "1m 0s", "1m ago"},
      {61s, "1m 1s", "1m ago"},
      {3599s, "59m 59s", "59m ago"},
      {3600s, "1h 0m", "1h 0m ago"},
      {3661s, "1h 1m", "1h 1m ago"},
      {86399s, "23h 59m", "23h 59m ago"},
      {86400s, "1d 0h", "1d 0h ago"},
      {90000s, "1d 1h", "1d 1h ago"},
      {seconds(40 * 86400 + 5 * 3600 + 59), "40d 5h", "40d 5h ago"},
  };
  for (const Case& c : cases) {
    // The count is in microseconds, the unit of SessionDuration, which is why the 999ms row fits
    // without loss.
    const std::string name = c.value ? std::to_string(c.value->count()) + " us" : "none";
    EXPECT_EQ(formatSessionDuration(c.value), c.duration) << name;
    EXPECT_EQ(formatLastTraffic(c.value), c.traffic) << name;
  }
}

TEST(SessionTexts, EffectiveTimesPreferTheListingThenCountFromTheTimes) {
  const trel::TimePoint now = trel::TimePoint(seconds(1'800'000'000));
  struct Case {
    const char* name;
    std::optional<SessionDuration> listed;
    std::optional<trel::TimePoint> since;
    std::optional<SessionDuration> effective;
  };
  // A listed value wins even when it is zero: with a start 100s ago, "listed zero" stays 0 and
  // does not become 100s. A time in the future gives zero, not a negative duration.
  const std::vector<Case> cases = {
      {"listed", SessionDuration(seconds(42)), now - seconds(100), SessionDuration(seconds(42))},
      {"listed zero", SessionDuration::zero(), now - seconds(100), SessionDuration::zero()},
      {"from the time", std::nullopt, now - seconds(100), SessionDuration(seconds(100))},
      {"time in the future", std::nullopt, now + seconds(100), SessionDuration::zero()},
      {"none", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Only the duration pair is filled here and only the idle pair below, so the crossed calls at
    // the end must find nothing.
    trel::MuxSessionInfo duration;
    duration.duration = c.listed;
    duration.startedAt = c.since;
    EXPECT_EQ(effectiveDuration(duration, now), c.effective) << c.name;
    trel::MuxSessionInfo idle;
    idle.idle = c.listed;
    idle.lastActivityAt = c.since;
    EXPECT_EQ(effectiveIdle(idle, now), c.effective) << c.name;
    // Each reads its own fields only.
    EXPECT_EQ(effectiveIdle(duration, now), std::nullopt) << c.name;
    EXPECT_EQ(effectiveDuration(idle, now), std::nullopt) << c.name;
  }
}

TEST(SessionTexts, TimesLine) {
  const trel::TimePoint now = trel::TimePoint(seconds(1'800'000'000));
  trel::MuxSessionInfo unknown;
  EXPECT_EQ(sessionTimesLine(unknown, now), "Duration: unknown  \xe2\x80\xa2  Last traffic: unknown");
  trel::MuxSessionInfo known;
  // The duration is counted from a start time while the idle time is listed, so one line draws on
  // both sources: 3661s gives "1h 1m" and 2s gives "just now".
  known.startedAt = now - seconds(3661);
  known.idle = seconds(2);
  EXPECT_EQ(sessionTimesLine(known, now), "Duration: 1h 1m  \xe2\x80\xa2  Last traffic: just now");
}

TEST(SessionTexts, ListingTextsAreShownNotObeyed) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // Each control character becomes one U+FFFD, so "\r\t" gives two. The bytes C2 9B are a single
  // character, U+009B, and give one. Printable text beyond ASCII passes unchanged. Some literals
  // are split because a hex escape would otherwise swallow a following "b", "c" or "1".
  const std::vector<Case> cases = {
      {"AB12CD", "AB12CD"},
      {"", ""},
      {"x\x1b[2Jy", "x\xef\xbf\xbd[2Jy"},
      {"a\nb\r\tc",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd"
       "c"},
      {"del\x7f", "del\xef\xbf\xbd"},
      {"csi\xc2\x9b"
       "1m",
       "csi\xef\xbf\xbd"
       "1m"},
      {"caf\xc3\xa9 \xe2\x80\xa2", "caf\xc3\xa9 \xe2\x80\xa2"},
  };
  for (const Case& c : cases) EXPECT_EQ(plainListingText(c.text), c.shown) << c.text;
}

TEST(SessionTexts, BadgesInOrder) {
  using namespace session_colors;
  const SessionBadge open{"Open in tab", kBlue};
  const SessionBadge detached{"Detached", kGreen};
  const SessionBadge outdated{"Outdated", kAmber};
  const SessionBadge unverified{"Unverified", kRed};
  // Builds the expected badge with the client count in its text, so one and three clients must
  // give different badges.
  auto attached = [](int n) { return SessionBadge{"Attached (" + std::to_string(n) + ")", kAmber}; };
  struct Case {
    const char* name;
    std::int64_t clients;
    bool outdated;
    bool openInTab;
    bool pinned;
    std::vector<SessionBadge> badges;
  };
  // The first badge tells the connection: open in a tab, else attached with its count, else
  // detached. Outdated and then Unverified follow when they apply. With 2 clients, outdated, open
  // and not pinned, the result is open, outdated, unverified, and the count is not shown.
  const std::vector<Case> cases = {
      {"detached", 0, false, false, true, {detached}},
      {"attached once", 1, false, false, true, {attached(1)}},
      {"attached thrice", 3, false, false, true, {attached(3)}},
      {"open in a tab wins over the clients", 1, false, true, true, {open}},
      {"outdated", 0, true, false, true, {detached, outdated}},
      {"unpinned", 0, false, false, false, {detached, unverified}},
      {"all of them", 2, true, true, false, {open, outdated, unverified}},
      {"attached, outdated, unpinned", 2, true, false, false, {attached(2), outdated, unverified}},
  };
  for (const Case& c : cases) {
    trel::MuxSessionInfo session;
    session.name = "ABC123";
    session.attachedClients = c.clients;
    session.outdated = c.outdated;
    // Whether the session is open in a tab or pinned is passed by the caller, as the listing entry
    // filled above carries only clients and outdated.
    EXPECT_EQ(sessionBadges(session, c.openInTab, c.pinned), c.badges) << c.name;
  }
}

}  // namespace
}  // namespace ternova
