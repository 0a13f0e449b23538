/*
 * Checks how a configuration is turned back into text, edited for one host and saved. Most cases
 * parse a text, change or serialise it, and compare the exact output, so layout and order count as
 * behaviour. Others parse the output again and compare what each alias resolves to, because
 * comments, spelling and include structure are not kept. Editing follows the lookup rule that the
 * first value wins, which decides where a new host section must go.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "config/ssh_config.h"
#include "support/config_test_support.h"

namespace trel {
namespace {

using testing::TempDir;
using Words = std::vector<std::string>;

// The directory matters only for Include lines, and as it doesn't exist, a relative include would
// find nothing.
SSHConfigFile parse(const std::string& text) {
  return SSHConfigFile::parse(text, "/nonexistent");
}

// Compares field by field. A field added to ResolvedHostConfig must be added here too, or the
// round-trip tests won't notice when it is lost.
bool sameResolution(const ResolvedHostConfig& a, const ResolvedHostConfig& b) {
  return a.alias == b.alias && a.hostName == b.hostName && a.user == b.user && a.port == b.port &&
         a.identityFiles == b.identityFiles && a.strictHostKeyChecking == b.strictHostKeyChecking &&
         a.serverAliveInterval == b.serverAliveInterval && a.serverAliveCountMax == b.serverAliveCountMax &&
         a.connectTimeout == b.connectTimeout;
}

// Comments are dropped, and the lists follow the other options whatever their place in the input.
// Options keep their order. Keywords are stored in lower case: those with a known spelling get it
// back, such as RequestTTY, while others only gain a capital, so LogLevel comes out as Loglevel.
TEST(SSHConfigWriterTest, SerializesLayoutKeywordsAndOrder) {
  SSHConfigFile file = parse(
      "# comment\n"
      "\n"
      "serveralivecountmax 4\n"
      "Host web\n"
      "  setenv \"A=1\"\n"
      "  sendenv LANG LC_*\n"
      "  identityfile ~/.ssh/id_web\n"
      "  hostname web.example.com\n"
      "  requesttty yes\n"
      "  macs hmac-sha2-256\n"
      "  LogLevel DEBUG\n"
      "  port 2222\n"
      "Match user admin exec \"test -f x\"\n"
      "  user root\n");
  EXPECT_EQ(file.serialize(),
            "ServerAliveCountMax 4\n"
            "\n"
            "Host web\n"
            "    HostName web.example.com\n"
            "    RequestTTY yes\n"
            "    Macs hmac-sha2-256\n"
            "    Loglevel DEBUG\n"
            "    Port 2222\n"
            "    IdentityFile ~/.ssh/id_web\n"
            "    SendEnv LANG LC_*\n"
            "    SetEnv \"A=1\"\n"
            "\n"
            "Match user admin exec \"test -f x\"\n"
            "    User root\n");
  // With nothing to write, the result is a single line break, not an empty string.
  EXPECT_EQ(parse("# only\n\n   # comments\n").serialize(), "\n");
  EXPECT_EQ(SSHConfigFile().serialize(), "\n");
}

// The values hold blanks, tabs, "#" and "=", which would split or cut a word if written without
// quotes. ProxyCommand has several unquoted words, which are joined by blanks into one value.
TEST(SSHConfigWriterTest, WrittenValuesReadBackUnchanged) {
  const std::string original =
      "User \"global user\"\n"
      "Host \"my host\" \"h#1\" \"a=b\" plain\n"
      "    HostName \"name with blanks\"\n"
      "    ProxyCommand ssh -W %h:%p bastion\n"
      "    LocalCommand \"echo a=b # not a comment\"\n"
      "    User \"tab\there\"\n"
      "    IdentityFile \"/keys/a b\"\n"
      "    IdentityFile \"/keys/c#d\"\n"
      "    IdentityFile \"/keys/e=f\"\n"
      "    SendEnv \"X#Y\" Z\n"
      "    SetEnv \"GREETING=hello world\"\n"
      "    SetEnv \"EQ=a=b\"\n"
      "    SetEnv \"HASH=#1\"\n"
      "Host\n"
      "    Port 2\n"
      "Match host \"a b\" exec \"test -f /x=y\"\n"
      "    Port 3\n";
  SSHConfigFile first = parse(original);
  std::string text = first.serialize();
  SSHConfigFile reread = parse(text);
  // Index 0 is the global section with the user line, so the first Host section is at index 1.
  const SSHConfigSection& host = reread.sections[1];
  ASSERT_NE(host.hostCondition(), nullptr);
  EXPECT_EQ(host.hostCondition()->patterns, (Words{"my host", "h#1", "a=b", "plain"}));
  EXPECT_EQ(host.options.get("hostname"), "name with blanks");
  EXPECT_EQ(host.options.get("proxycommand"), "ssh -W %h:%p bastion");
  EXPECT_EQ(host.options.get("localcommand"), "echo a=b # not a comment");
  EXPECT_EQ(host.options.get("user"), "tab\there");
  EXPECT_EQ(host.identityFiles, (Words{"/keys/a b", "/keys/c#d", "/keys/e=f"}));
  EXPECT_EQ(host.sendEnv, (Words{"X#Y", "Z"}));
  EXPECT_EQ(host.setEnv.get("GREETING"), "hello world");
  // An environment entry splits at its first "=", so "EQ=a=b" has the name EQ and the value "a=b".
  EXPECT_EQ(host.setEnv.get("EQ"), "a=b");
  EXPECT_EQ(host.setEnv.get("HASH"), "#1");
  EXPECT_EQ(reread.sections[0].options.get("user"), "global user");

  // Serialise, parse, serialise is stable, however often it is repeated.
  std::string again = text;
  for (int i = 0; i < 3; ++i) {
    again = parse(again).serialize();
    EXPECT_EQ(again, text);
  }
  // The aliases reach the different kinds of section: four are named by the first Host line, "a b"
  // also meets the Match line, and "other" is covered only by the bare Host and the global
  // section.
  for (const char* alias : {"my host", "h#1", "a=b", "plain", "a b", "other"}) {
    EXPECT_TRUE(sameResolution(first.resolve(alias, "/cfg"), parse(again).resolve(alias, "/cfg"))) << alias;
  }
}

// The included file starts with a global line, which lands after "Host x" once the includes are
// merged. Written out as it stands, "User included" would become part of "Host x" and be lost for
// y and z, so the writer has to keep its reach.
TEST(SSHConfigWriterTest, IncludedGlobalSectionsKeepApplyingToEveryHost) {
  TempDir dir;
  testing::writeFileCreatingDirectories(dir / "extra", "User included\nHost y\n    Port 7\n");
  testing::writeFileCreatingDirectories(dir / "config", "Host x\n    Port 1\nInclude extra\n");
  SSHConfigFile file = SSHConfigFile::fromFileSync(dir / "config");
  // Makes sure the include took effect. Otherwise the comparisons below could pass with the user
  // missing on both sides.
  ASSERT_EQ(file.resolve("z", "/cfg").user, "included");
  std::string text = file.serialize();
  SSHConfigFile flattened = parse(text);
  for (const char* alias : {"x", "y", "z"}) {
    EXPECT_TRUE(sameResolution(file.resolve(alias, "/cfg"), flattened.resolve(alias, "/cfg"))) << alias;
  }
  EXPECT_EQ(flattened.serialize(), text);
}

// A line feed inside a value is written as a blank, so the rest of the value can't be read as an
// option of its own. The four blanks after it stay, giving five in the expected host name. A lone
// carriage return doesn't end a line and comes back unchanged.
TEST(SSHConfigWriterTest, LineBreaksInValuesCannotAddLines) {
  SSHConfigFile file;
  file.upsertHostSection("web", {.hostName = "evil\n    ProxyCommand touch /tmp/x", .user = "u\rv"});
  SSHConfigFile reread = parse(file.serialize());
  ASSERT_EQ(reread.sections.size(), 2u);
  EXPECT_FALSE(reread.sections[1].options.contains("proxycommand"));
  EXPECT_EQ(reread.sections[1].options.get("hostname"), "evil     ProxyCommand touch /tmp/x");
  EXPECT_EQ(reread.sections[1].options.get("user"), "u\rv");
}

// The first value wins, so a new section placed below "Host *" could never override what that
// section sets. It has to go above.
TEST(SSHConfigWriterTest, UpsertInsertsAboveCatchAll) {
  SSHConfigFile file = parse("Host *\n    User all\n");
  file.upsertHostSection("web", {.port = 22});
  EXPECT_EQ(file.serialize(),
            "Host web\n"
            "    Port 22\n"
            "\n"
            "Host *\n"
            "    User all\n");
  SSHConfigFile empty;
  // Quotes around the alias are stripped before it is stored, and a global section without options
  // leaves no blank line at the top.
  empty.upsertHostSection("\"quoted\"", {.hostName = "h", .serverAliveCountMax = 3});
  EXPECT_EQ(empty.serialize(), "Host quoted\n    HostName h\n    ServerAliveCountMax 3\n");
}

// An update replaces the settings it owns instead of merging them: a host name, port or user not
// given is removed. Options it doesn't know, such as Ciphers, are left alone.
TEST(SSHConfigWriterTest, UpsertSetsAndRemovesOwnedKeysOnly) {
  SSHConfigFile file = parse(
      "Host web\n"
      "    HostName old\n"
      "    Ciphers aes128-ctr\n"
      "    ServerAliveInterval 5\n"
      "    ServerAliveCountMax 2\n"
      "    StrictHostKeyChecking yes\n"
      "    IdentityFile a\n");
  // A zero removes a numeric setting instead of writing 0. The identity files aren't given and
  // stay. C++20 requires designated initialisers to follow the declaration order of the fields,
  // hence their sequence.
  file.upsertHostSection("web", {.hostName = "new",
                                 .port = 0,
                                 .serverAliveCountMax = 0,
                                 .serverAliveInterval = 0,
                                 .strictHostKeyChecking = StrictHostKeyCheckingPolicy::acceptNew,
                                 .user = "deploy"});
  EXPECT_EQ(file.serialize(),
            "Host web\n"
            "    HostName new\n"
            "    Ciphers aes128-ctr\n"
            "    StrictHostKeyChecking accept-new\n"
            "    User deploy\n"
            "    IdentityFile a\n");
  // An empty list clears the identity files, unlike leaving the field out. The host key policy
  // isn't given and keeps its value, while HostName and User disappear.
  file.upsertHostSection("web", {.identityFiles = Words{}, .serverAliveInterval = 9});
  EXPECT_EQ(file.serialize(),
            "Host web\n"
            "    Ciphers aes128-ctr\n"
            "    StrictHostKeyChecking accept-new\n"
            "    ServerAliveInterval 9\n");

  SSHConfigFile star = parse(
      "Host *\n    HostName h\n    Port 2\n    User u\n    IdentityFile k\n    StrictHostKeyChecking no\n");
  // The catch-all can be updated by its own pattern under the same rules: HostName, Port and User
  // go, the policy and the key stay.
  star.upsertHostSection("*", {.serverAliveCountMax = 3, .serverAliveInterval = 30});
  EXPECT_EQ(star.serialize(),
            "Host *\n"
            "    StrictHostKeyChecking no\n"
            "    ServerAliveInterval 30\n"
            "    ServerAliveCountMax 3\n"
            "    IdentityFile k\n");
}

// An alias that shares its section with others is edited in place, so port 2 set for web also
// applies to db. Removal takes out just the one pattern, and the section goes only with its last
// pattern.
TEST(SSHConfigWriterTest, SharedSectionsAndMultiWordAliases) {
  SSHConfigFile file = parse("Host web db\n    User u\n");
  file.upsertHostSection("web", {.port = 2});
  ASSERT_EQ(file.sections.size(), 2u);
  EXPECT_EQ(file.sections[1].options.get("port"), "2");
  EXPECT_TRUE(file.removeHostSection("web"));
  // Settings not given are removed, for every alias of the shared section.
  EXPECT_EQ(file.serialize(), "Host db\n    Port 2\n");
  EXPECT_TRUE(file.removeHostSection("db"));
  EXPECT_EQ(file.sections.size(), 1u);

  SSHConfigFile pair = parse("Host a b\n    Port 1\n");
  // The alias "a b" finds the section whose patterns, joined by a blank, read the same. The update
  // then turns the two patterns into one quoted alias.
  pair.upsertHostSection("a b", {.port = 5});
  EXPECT_EQ(pair.serialize(), "Host \"a b\"\n    Port 5\n");
  EXPECT_EQ(parse(pair.serialize()).resolve("a b", "/cfg").port, 5);

  // Removal looks only at Host lines and compares case exactly, so neither the Match on x nor "A"
  // finds anything. A failed removal returns false and leaves the text as it was.
  SSHConfigFile unchanged = parse("Host a\n    Port 1\nMatch host x\n    Port 2\n");
  std::string before = unchanged.serialize();
  EXPECT_FALSE(unchanged.removeHostSection("x"));
  EXPECT_FALSE(unchanged.removeHostSection("A"));
  EXPECT_EQ(unchanged.serialize(), before);
  EXPECT_TRUE(unchanged.removeHostSection("\"a\""));
}

TEST(SSHConfigWriterTest, HostSectionIsTheOneAnUpsertWrites) {
  struct Case {
    const char* alias;
    /// The section's HostName, or none when no section is found.
    std::optional<std::string> hostName;
  };
  const SSHConfigFile file = parse(
      "Host *\n  HostName everyone\n"
      "Host web\n  HostName web-own\n"
      "Host a b\n  HostName shared\n"
      "Host web\n  HostName web-second\n");
  // "web" appears twice, and the earlier section is the one found, which also takes precedence
  // when resolving. "a b" is found through the joined patterns, with or without quotes. "db" would
  // match "Host *", but that section must not be returned for it.
  for (const Case& c : {Case{"web", "web-own"}, Case{"a", "shared"}, Case{"b", "shared"},
                        Case{"a b", "shared"}, Case{"\"a b\"", "shared"}, Case{"db", std::nullopt}}) {
    SCOPED_TRACE(c.alias);
    const SSHConfigSection* section = file.hostSection(c.alias);
    EXPECT_EQ(section == nullptr ? std::nullopt : section->options.get("hostname"), c.hostName);
  }
  // The catch-all is never a host's own section.
  EXPECT_EQ(file.hostSection("other"), nullptr);
}

// A new file is created readable and writable by its owner only, while overwriting an existing one
// keeps the mode it had.
TEST(SSHConfigWriterTest, SaveSyncWritesAtomicallyAndKeepsMode) {
  TempDir dir;
  SSHConfigFile file = parse("Host a\n    Port 1\n");
  std::filesystem::path target = dir / "config";
  file.saveSync(target);
  // The struct keyword is needed because stat is also the name of a function.
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::readFile(target), file.serialize());

  ::chmod(target.c_str(), 0640);
  file.upsertHostSection("b", {.port = 2});
  file.saveSync(target);
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(SSHConfigFile::fromFileSync(target).resolve("b", "/cfg").port, 2);
  // Counts what is left in the directory: a single entry shows that saving leaves no temporary
  // file behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  // The parent directory is not created, and the failure is reported by an exception instead of
  // being ignored.
  EXPECT_ANY_THROW(file.saveSync(dir / "missing-dir" / "config"));
}

}  // namespace
}  // namespace trel
