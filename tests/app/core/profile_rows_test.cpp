// What the sidebar's rows say, without widgets: which live sessions belong to
// a local profile, the badge, tooltip and subtitle texts, and the live dot's pulse.
#include "core/profile_rows.h"

#include <gtest/gtest.h>

#include "config/ssh_config.h"
#include "core/keepalive_preset.h"

namespace ternova {
namespace {

// Fills in the name and group and leaves the rest of the info at its defaults. A std::nullopt
// group means the session carries no group at all, which the tests below keep apart from a group
// that is set.
trel::MuxSessionInfo session(std::string name, std::optional<std::string> group) {
  trel::MuxSessionInfo info;
  info.name = std::move(name);
  info.group = std::move(group);
  return info;
}

TEST(ProfileRowsTest, SessionsBelongByGroupOrByNameWithoutGroup) {
  struct Case {
    const char* name;
    std::optional<std::string> group;
    bool belongs;
  };
  const Case cases[] = {
      {"s-1", "dev", true},                                 // the profile's group
      {"dev", std::nullopt, true},                          // no group, the profile's name
      {"dev", "other", false},                              // another group wins over the name
      {"ops", std::nullopt, false}, {"s-2", "Dev", false},  // exact comparison
  };
  for (const Case& c : cases) {
    // The profile is called "dev" in each case, so the expected value depends on the case alone.
    // For {"dev", "other"} the name matches but the group is set and differs, so the session does
    // not belong.
    EXPECT_EQ(sessionBelongsToProfile(session(c.name, c.group), "dev"), c.belongs)
        << c.name << " / " << c.group.value_or("(none)");
  }
}

TEST(ProfileRowsTest, LiveSessionsKeepTheListOrder) {
  // Three of the four sessions belong to "dev": two by group and one by its name. The third entry
  // shares that name but has the group "other", so it has to drop out without disturbing the order
  // of its neighbours.
  std::vector<trel::MuxSessionInfo> sessions = {session("a", "dev"), session("dev", std::nullopt),
                                                session("dev", "other"), session("b", "dev")};
  std::vector<trel::MuxSessionInfo> found = liveSessionsForProfile(sessions, "dev");
  // Stops the test on a wrong size, because the lines below index the vector directly.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "a");
  EXPECT_EQ(found[1].name, "dev");
  EXPECT_EQ(found[2].name, "b");
}

TEST(ProfileRowsTest, BadgeTooltipAndCountTexts) {
  // A single session shows no number; counting starts at two.
  EXPECT_EQ(liveBadgeText(1), "live");
  EXPECT_EQ(liveBadgeText(2), "2 live");
  EXPECT_EQ(liveBadgeText(12), "12 live");
  EXPECT_EQ(stopSessionsTooltip(1), "Stop background session");
  EXPECT_EQ(stopSessionsTooltip(2), "Stop all 2 background sessions");
  EXPECT_EQ(profileCountText(0), "Profiles (0)");
  EXPECT_EQ(profileCountText(7), "Profiles (7)");
  EXPECT_EQ(kNoProfilesText,
            "No profiles yet.\nUse + to add an SSH host, local terminal,\nor Orthodox File Manager.");
}

TEST(ProfileRowsTest, LocalSubtitleIsTheShellNameAndTheTrimmedDirectory) {
  struct Case {
    const char* shell;
    const char* directory;
    const char* subtitle;
  };
  const Case cases[] = {
      {"/bin/zsh", "", "zsh"},
      {"/bin/zsh", "   ", "zsh"},
      {"/usr/bin/fish", "  ~/src  ", "fish \u2022 ~/src"},
      {"bash", "/tmp", "bash \u2022 /tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localProfileSubtitle({"p", c.shell, c.directory}), c.subtitle) << c.shell;
  }
}

TEST(ProfileRowsTest, EaseInOutStartsAndEndsSlowly) {
  EXPECT_NEAR(easeInOut(0), 0, 1e-9);
  EXPECT_NEAR(easeInOut(1), 1, 1e-9);
  EXPECT_NEAR(easeInOut(0.5), 0.5, 1e-6);
  EXPECT_LT(easeInOut(0.1), 0.1);
  EXPECT_GT(easeInOut(0.9), 0.9);
  // The curve has to be symmetric about its middle: the value at t and the one at 1 - t add up to
  // 1, for example at 0.05 and 0.95.
  for (double t = 0.05; t < 1; t += 0.05) EXPECT_NEAR(easeInOut(t) + easeInOut(1 - t), 1, 1e-6) << t;
}

TEST(ProfileRowsTest, DotPulsesBetweenTheTwoOpacitiesEach1100Ms) {
  EXPECT_NEAR(pulsingDotOpacity(0), 0.35, 1e-9);
  EXPECT_NEAR(pulsingDotOpacity(1100), 1.0, 1e-9);
  EXPECT_NEAR(pulsingDotOpacity(2200), 0.35, 1e-9);
  // Halfway up in time is halfway up in opacity: (0.35 + 1.0) / 2 = 0.675.
  EXPECT_NEAR(pulsingDotOpacity(550), 0.675, 1e-6);
  // Up for 1100 ms, then the same way back down, again and again.
  double previous = 0;
  // Each sample is compared with the one before it, starting from 0, which lies below the lowest
  // opacity. A full cycle lasts 2200 ms, so 2200 - ms mirrors the rise on the way down and ms +
  // 4400 lands on the same point two cycles later.
  for (int ms = 0; ms <= 1100; ms += 50) {
    double now = pulsingDotOpacity(ms);
    EXPECT_GE(now, previous);
    EXPECT_NEAR(pulsingDotOpacity(2200 - ms), now, 1e-9);
    EXPECT_NEAR(pulsingDotOpacity(ms + 4400), now, 1e-9);
    previous = now;
  }
}

TEST(KeepAlivePresetTest, PassesTheCatchAllSectionsOwnHostPortAndUser) {
  auto fields = [](const char* text) {
    return catchAllSectionFields(trel::SSHConfigFile::parse(text, "/tmp"));
  };
  trel::HostConfigFields own =
      fields("Host web\n  HostName 10.0.0.5\n  Port 2200\nHost *\n  HostName gw\n  Port 2222\n  User ops\n");
  EXPECT_EQ(own.hostName, "gw");
  EXPECT_EQ(own.port, 2222);
  EXPECT_EQ(own.user, "ops");
  // Settings that the section does not mention stay unset instead of turning into an empty list or
  // a default.
  EXPECT_FALSE(own.identityFiles.has_value());
  EXPECT_FALSE(own.strictHostKeyChecking.has_value());

  trel::HostConfigFields none = fields("Host web\n  User root\n");
  // Without a section that lists "*", the fields stay empty; the values of "web" are no
  // substitute.
  EXPECT_FALSE(none.hostName || none.port || none.user);

  // A section that only lists "*" among others is the one a write for "*" edits.
  trel::HostConfigFields shared = fields("Host * !bastion\n  User deploy\n");
  EXPECT_EQ(shared.user, "deploy");
  // The section of "*" alone wins over an earlier shared one.
  trel::HostConfigFields exact = fields("Host a *\n  User first\nHost *\n  User second\n");
  // ssh itself takes the first value it finds, which would be "first" here. This lookup picks a
  // section to edit and does not resolve a host, so the expected value differs.
  EXPECT_EQ(exact.user, "second");
}

}  // namespace
}  // namespace ternova
