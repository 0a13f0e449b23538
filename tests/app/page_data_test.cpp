// What the main page derives from files and from the connection form: the saved
// hosts the sidebar lists, and whether the form has unsaved changes.
#include <gtest/gtest.h>

#include "core/config_form_snapshot.h"
#include "core/config_host_item.h"

namespace ternova {
namespace {

using trel::StrictHostKeyCheckingPolicy;

// Walks one config through every source an item draws on: its own Host section, the shared "Host
// *" section, built-in defaults, the known hosts and the saved passwords.
TEST(ConfigHostItems, ResolvedFromTheConfigWithSavedPasswordsAndKnownHosts) {
  auto config = trel::SSHConfigFile::parse(
      "Host web\n"
      "    HostName web.example.com\n"
      "    User deploy\n"
      "    Port 2200\n"
      "    IdentityFile %d/id_web\n"
      "Host bare\n"
      "Host lab\n"
      "    HostName 10.0.0.5\n"
      "    ServerAliveCountMax 7\n"
      "    StrictHostKeyChecking yes\n"
      "Host *.internal !skip\n"
      "Host *\n"
      "    ServerAliveInterval 60\n"
      "    StrictHostKeyChecking accept-new\n",
      "/cfg");
  auto known = trel::KnownHostsFile::parse(
      "[web.example.com]:2200 ssh-ed25519 "
      "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n"
      "10.0.0.5 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n");
  // A password saved under the host name counts for the alias too.
  std::map<std::string, std::string> credentials{{"bare", "x"}, {"10.0.0.5", "y"}};

  auto items = buildConfigHostItems(config, known, credentials, "/cfg");
  // Five Host lines give three items: the two made of patterns are not listed, though "Host *"
  // still supplies values to the others.
  ASSERT_EQ(items.size(), 3u);

  EXPECT_EQ(items[0].alias, "web");
  EXPECT_EQ(items[0].hostName, "web.example.com");
  EXPECT_EQ(items[0].port, 2200);
  EXPECT_EQ(items[0].user, "deploy");
  // The %d in the config has become "/cfg", the directory passed in.
  EXPECT_EQ(items[0].identityFiles, std::vector<std::string>{"/cfg/id_web"});
  EXPECT_FALSE(items[0].hasSavedPassword);
  EXPECT_TRUE(items[0].isKnown);
  // web sets no policy, so the value comes from "Host *", as does the interval of 60 below.
  EXPECT_EQ(items[0].strictHostKeyChecking, StrictHostKeyCheckingPolicy::acceptNew);
  EXPECT_EQ(items[0].serverAliveInterval, 60);
  // No section that matches web sets this, so 3 is the default.
  EXPECT_EQ(items[0].serverAliveCountMax, 3);

  // No User: "root"; no HostName: the alias; a key on port 22 does not make port 2200 known.
  EXPECT_EQ(items[1].alias, "bare");
  EXPECT_EQ(items[1].hostName, "bare");
  EXPECT_EQ(items[1].user, "root");
  EXPECT_EQ(items[1].port, 22);
  EXPECT_TRUE(items[1].hasSavedPassword);
  EXPECT_FALSE(items[1].isKnown);

  EXPECT_EQ(items[2].alias, "lab");
  EXPECT_TRUE(items[2].hasSavedPassword);
  EXPECT_TRUE(items[2].isKnown);
  // lab's own "yes" stands before the accept-new of "Host *", and the first value found wins.
  EXPECT_EQ(items[2].strictHostKeyChecking, StrictHostKeyCheckingPolicy::yes);
  EXPECT_EQ(items[2].serverAliveCountMax, 7);
}

TEST(ConfigFormSnapshotTest, ChangesAreCountedAgainstTheSnapshotOnlyWithAHostOrAlias) {
  ConfigFormSnapshot saved;
  saved.alias = "web";
  saved.host = "web.example.com";
  saved.port = "22";
  saved.user = "root";
  saved.keepAliveInterval = "60";
  saved.keepAliveCount = "3";

  struct Case {
    const char* what;
    // A plain function pointer is enough because none of the lambdas below captures anything.
    void (*edit)(ConfigFormSnapshot&);
    bool withSnapshot;
    bool expected;
  };
  const Case cases[] = {
      {"unchanged", [](ConfigFormSnapshot&) {}, true, false},
      {"port", [](ConfigFormSnapshot& s) { s.port = "2222"; }, true, true},
      {"password", [](ConfigFormSnapshot& s) { s.password = " p "; }, true, true},
      {"save switch", [](ConfigFormSnapshot& s) { s.savePassword = true; }, true, true},
      {"policy", [](ConfigFormSnapshot& s) { s.strictHostKeyChecking = StrictHostKeyCheckingPolicy::ask; },
       true, true},
      {"host and alias empty, user typed",
       [](ConfigFormSnapshot& s) {
         // The user differs from the snapshot, yet false is expected: with neither host nor alias
         // there is nothing to save.
         s.host.clear();
         s.alias.clear();
         s.user = "admin";
       },
       true, false},
      {"no snapshot", [](ConfigFormSnapshot&) {}, false, true},
      {"no snapshot, nothing to save",
       [](ConfigFormSnapshot& s) {
         // The counterpart of the case above it: without a snapshot an unedited form counts as
         // changed, but not once host and alias are both empty.
         s.host.clear();
         s.alias.clear();
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case edits a fresh copy, so no edit carries over into the next case or into the
    // snapshot.
    ConfigFormSnapshot current = saved;
    c.edit(current);
    EXPECT_EQ(computeHasChanges(c.withSnapshot ? std::optional(saved) : std::nullopt, current), c.expected);
  }
}

}  // namespace
}  // namespace ternova
