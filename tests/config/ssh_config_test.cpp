/*
 * Feeds short ssh_config texts and temporary files through tokenizing, parsing, include handling
 * and resolving, and checks the settings that come out. A text becomes an ordered list of
 * sections, the global one first, and resolving walks them in that order. For single settings the
 * first value found wins, while identity files accumulate. The include cases build small file
 * trees in a temporary directory, because paths and read order matter there. Where the result
 * depends on the home directory or the local user, the environment is set first, so the expected
 * strings stay fixed on any machine.
 */
#include "config/ssh_config.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "config/ssh_config_text.h"
#include "support/config_test_support.h"

namespace trel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
// Creates missing parent directories, so a test can write "conf.d/extra" straight into a fresh
// temporary directory.
const auto writeFile = testing::writeFileCreatingDirectories;
using Words = std::vector<std::string>;

// An unquoted "=" separates words wherever it stands, so SetEnv FOO=bar gives three words and only
// the quoted form keeps FOO=bar whole. An unquoted "#" ends the line even inside a word, so a#b
// yields "a". Quotes join with the text around them, which turns a"b c"d into the single word "ab
// cd", and an empty quoted word vanishes.
TEST(SSHConfigTokenizeTest, SplitsQuotesAndComments) {
  struct Case {
    std::string line;
    Words words;
  };
  const std::vector<Case> cases = {
      {"Port 2222", {"Port", "2222"}},
      {"Port=2222", {"Port", "2222"}},
      {"Port = 2222", {"Port", "2222"}},
      {"Port\t \t2222", {"Port", "2222"}},
      {"IdentityFile \"~/my key\"", {"IdentityFile", "~/my key"}},
      {"HostName a # comment", {"HostName", "a"}},
      {"HostName a#b", {"HostName", "a"}},
      {"HostName \"a#b\"", {"HostName", "a#b"}},
      {"SetEnv FOO=bar", {"SetEnv", "FOO", "bar"}},
      {"SetEnv \"FOO=bar\"", {"SetEnv", "FOO=bar"}},
      {"User \"\"", {"User"}},
      {"a\"b c\"d", {"ab cd"}},
      {"# only a comment", {}},
      {"=", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(configtext::tokenize(c.line), c.words) << c.line;
  }
}

// Parsing opens the global section before it reads a line, so even empty text has one section
// without a condition. A missing file differs: it gives no sections.
TEST(SSHConfigParseTest, EmptyTextGivesOneEmptyGlobalSection) {
  SSHConfigFile file = SSHConfigFile::parse("", "/nonexistent");
  ASSERT_EQ(file.sections.size(), 1u);
  EXPECT_FALSE(file.sections[0].condition.has_value());
  EXPECT_TRUE(file.sections[0].options.empty());
  EXPECT_TRUE(file.sections[0].identityFiles.empty());
}

// A missing file is no error. Resolving against zero sections must still fill in each setting,
// with the alias standing in as host name, while user and connect timeout stay unset.
TEST(SSHConfigParseTest, MissingFileHasNoSectionsAndResolvesToDefaults) {
  TempDir dir;
  SSHConfigFile file = SSHConfigFile::fromFileSync(dir / "missing");
  EXPECT_TRUE(file.sections.empty());
  ResolvedHostConfig r = file.resolve("web", dir.path().string());
  EXPECT_EQ(r.alias, "web");
  EXPECT_EQ(r.hostName, "web");
  EXPECT_EQ(r.port, 22);
  EXPECT_FALSE(r.user.has_value());
  EXPECT_TRUE(r.identityFiles.empty());
  EXPECT_EQ(r.strictHostKeyChecking, StrictHostKeyCheckingPolicy::ask);
  EXPECT_EQ(r.serverAliveInterval, 0);
  EXPECT_EQ(r.serverAliveCountMax, 3);
  EXPECT_FALSE(r.connectTimeout.has_value());
}

// One text covers the rules for storing values: line ends may be CRLF, keywords ignore case, a
// repeated option keeps its first value, and list options append, duplicates included. SetEnv is
// the exception, where the last value for a name wins.
TEST(SSHConfigParseTest, SectionsOptionsAndLists) {
  SSHConfigFile file = SSHConfigFile::parse(
      "  User global\r\n"
      "HOST web \"my host\"\n"
      "    PORT 1\n"
      "    Port 2\n"
      "    IdentityFile a\n"
      "    IdentityFile a\n"
      "    SendEnv LANG, LC_*  TERM\n"
      "    SetEnv FOO=lost\n"
      "    SetEnv \"BAR = one\"\n"
      "    SetEnv \"BAR=two\"\n"
      "    Ciphers\n"
      "Match host \"a b\" exec \"x=y\"\n"
      "    User m\n",
      "/nonexistent");
  ASSERT_EQ(file.sections.size(), 3u);
  EXPECT_EQ(file.sections[0].options.get("user"), "global");
  const SSHConfigSection& web = file.sections[1];
  ASSERT_NE(web.hostCondition(), nullptr);
  EXPECT_EQ(web.hostCondition()->patterns, (Words{"web", "my host"}));
  EXPECT_EQ(web.options.get("port"), "1");
  // A keyword without a value is not stored, and IdentityFile goes to its own list instead of the
  // options map. Code that looks for it among the options finds nothing.
  EXPECT_FALSE(web.options.contains("ciphers"));
  EXPECT_FALSE(web.options.contains("identityfile"));
  EXPECT_EQ(web.identityFiles, (Words{"a", "a"}));
  EXPECT_EQ(web.sendEnv, (Words{"LANG", "LC_*", "TERM"}));
  // Unquoted, FOO=lost splits into two words and is dropped. The blanks in "BAR = one" are trimmed
  // from the name, so the later "BAR=two" replaces that entry instead of adding a second one.
  EXPECT_FALSE(web.setEnv.contains("FOO"));
  EXPECT_EQ(web.setEnv.size(), 1u);
  EXPECT_EQ(web.setEnv.get("BAR"), "two");
  // The condition is an optional holding a variant, and dereferencing it is valid only when it is
  // set. That holds for index 2, a Match section.
  const auto* match = std::get_if<MatchCondition>(&*file.sections[2].condition);
  ASSERT_NE(match, nullptr);
  // Words that hold a blank or "=" keep their quotes, so they stay one word.
  EXPECT_EQ(match->criteria, "host \"a b\" exec \"x=y\"");
  // The arguments are host name, local user, requested host and remote user. The exec criterion
  // counts as met, so the quoted host name "a b" decides the result.
  EXPECT_TRUE(match->matches("a b", "me", "a b", ""));
}

// A pattern must cover the whole text, ignoring case. "*" may stand for nothing, "?" takes exactly
// one character. For "a*b*c" on "axxbyyc", the stars take "xx" and "yy". Without the final "c"
// nothing is left for the last literal, so the match fails. The long run of "b" makes the star try
// many positions before giving up.
TEST(SSHConfigGlobTest, Table) {
  struct Case {
    std::string pattern;
    std::string text;
    bool match;
  };
  const std::vector<Case> cases = {
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "a", false},
      {"web", "WEB", true},
      {"*.Example.com", "db.example.COM", true},
      {"*.example.com", "example.com", false},
      {"db?", "db1", true},
      {"db?", "db", false},
      {"db?", "db12", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"**", "", true},
      {"*a", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", false},
      {"10.0.*.?", "10.0.3.7", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostPatternCondition::matchGlob(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

// A list that is empty or holds only negations matches any host it doesn't exclude. With a
// positive pattern present, one must match, and a matching negation overrides it wherever it
// stands in the list. Patterns are tested against both names: "*.example.com" accepts
// prod.example.com requested as prod, while "!*.internal" rejects prod.internal although "prod"
// matches the request.
TEST(SSHConfigConditionTest, HostPatterns) {
  struct Case {
    Words patterns;
    std::string host;
    std::string requested;
    bool match;
  };
  const std::vector<Case> cases = {
      {{}, "web", "web", true},
      {{"!bastion"}, "web", "web", true},
      {{"!bastion"}, "bastion", "bastion", false},
      {{"*", "!bastion"}, "bastion", "bastion", false},
      {{"web", "db"}, "db", "db", true},
      {{"web"}, "other", "other", false},
      {{"*.example.com"}, "prod.example.com", "prod", true},
      {{"prod", "!*.internal"}, "prod.internal", "prod", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostPatternCondition(c.patterns).matches(c.host, "me", c.requested, ""), c.match)
        << ::testing::PrintToString(c.patterns) << " " << c.host;
  }
}

// Criteria are combined with "and", so one that fails or lacks its argument fails the whole line,
// as "host h user" shows. Empty criteria and the keyword "canonical" do not match either. "!" may
// precede the keyword or the argument. Commas don't split patterns here, so "a,h" doesn't match
// "h".
TEST(SSHConfigConditionTest, MatchCriteria) {
  struct Case {
    std::string criteria;
    std::string user;
    bool match;
  };
  // host "h.example.com", requested "h", local user "me".
  const std::vector<Case> cases = {
      {"all", "", true},
      {"ALL", "", true},
      {"", "", false},
      {"host", "", false},
      {"host h", "", true},
      {"host *.example.com", "", true},
      {"originalhost h", "", true},
      {"host other", "", false},
      {"host !other", "", true},
      {"host !h", "", false},
      {"user admin", "admin", true},
      {"user admin", "", false},
      {"user !admin", "guest", true},
      {"localuser me", "", true},
      {"localuser root", "", false},
      {"exec x", "", true},
      {"exec \"test -f /nonexistent\"", "", true},
      {"!exec x", "", false},
      {"!host other", "", true},
      {"!host h", "", false},
      {"exec !x", "", false},
      {"all host h", "", true},
      {"host h user", "", false},
      {"host a,h", "", false},
      {"canonical", "", false},
  };
  for (const Case& c : cases) {
    // The exec command is taken as successful without being run: testing for /nonexistent would
    // fail, yet that row expects a match. "host h" also matches, through the requested name,
    // although the host name is longer.
    EXPECT_EQ(MatchCondition(c.criteria).matches("h.example.com", "me", "h", c.user), c.match) << c.criteria;
  }
}

// Sections are visited top to bottom, and later conditions see what earlier ones have set. In
// "host tests earlier hostname", prod first gets the name prod.example.com, which then satisfies
// "Host *.example.com" and brings in user ops. "match user" works the same way, with the user set
// by the section above it.
TEST(SSHConfigResolveTest, Table) {
  ScopedEnv home("HOME", "/home/tester");
  ScopedEnv user("USER", "tester");
  struct Case {
    std::string name;
    std::string text;
    std::string alias;
    // Values given here beat those in the file. They also feed the tokens: user bob from the file,
    // port 99 from here and alias x turn "%r.%p.%h" into "bob.99.x".
    ResolveOverrides overrides;
    std::string hostName;
    int port;
    std::optional<std::string> user;
  };
  const std::vector<Case> cases = {
      {"bare host applies", "Host\n  User u\n", "web", {}, "web", 22, "u"},
      {"negation alone applies", "Host !bastion\n  User u\n", "web", {}, "web", 22, "u"},
      {"negation excludes", "Host !bastion\n  User u\n", "bastion", {}, "bastion", 22, std::nullopt},
      {"host tests earlier hostname",
       "Host prod\n  HostName prod.example.com\nHost *.example.com\n  User ops\n",
       "prod",
       {},
       "prod.example.com",
       22,
       "ops"},
      {"first port wins", "Host a\n  Port 1\nHost *\n  Port 2\n", "a", {}, "a", 1, std::nullopt},
      {"port argument wins",
       "Host a\n  Port 1\nHost *\n  Port 2\n",
       "a",
       {.port = 2222},
       "a",
       2222,
       std::nullopt},
      {"user argument wins", "Host a\n  User file\n", "a", {.user = "arg"}, "a", 22, "arg"},
      {"bad port", "Port z\n", "a", {}, "a", 22, std::nullopt},
      {"hostname token", "Host db\n  HostName %h.internal\n", "db", {}, "db.internal", 22, std::nullopt},
      {"percent escape", "HostName a%%b\n", "x", {}, "a%b", 22, std::nullopt},
      {"unknown token kept", "HostName a%zb%\n", "x", {}, "a%zb%", 22, std::nullopt},
      {"hostname user and port tokens",
       "Host x\n  User bob\n  HostName %r.%p.%h\n",
       "x",
       {.port = 99},
       "bob.99.x",
       99,
       "bob"},
      {"global before host", "User g\nHost a\n  User a\n", "a", {}, "a", 22, "g"},
      {"match user", "Host a\n  User admin\nMatch user admin\n  Port 7\n", "a", {}, "a", 7, "admin"},
      {"match user without user", "Match user admin\n  Port 7\n", "a", {}, "a", 22, std::nullopt},
      {"match exec always", "Match exec false\n  Port 7\n", "a", {}, "a", 7, std::nullopt},
      {"match host without argument", "Match host\n  Port 7\n", "a", {}, "a", 22, std::nullopt},
      {"quoted equals", "Host \"a=b\"\n  Port 5\n", "a=b", {}, "a=b", 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SSHConfigFile file = SSHConfigFile::parse(c.text, "/nonexistent");
    ResolvedHostConfig r = file.resolve(c.alias, "/cfg", c.overrides);
    EXPECT_EQ(r.hostName, c.hostName) << c.name;
    EXPECT_EQ(r.port, c.port) << c.name;
    EXPECT_EQ(r.user, c.user) << c.name;
  }
}

// A number or policy word that can't be read falls back to the default instead of throwing, so one
// bad line doesn't make the whole configuration unusable. The connect timeout has no default and
// stays unset.
TEST(SSHConfigResolveTest, NumbersAndPolicy) {
  SSHConfigFile bad = SSHConfigFile::parse(
      "ServerAliveInterval abc\nServerAliveCountMax x\nConnectTimeout y\nStrictHostKeyChecking maybe\n",
      "/x");
  ResolvedHostConfig r = bad.resolve("a", "/cfg");
  EXPECT_EQ(r.serverAliveInterval, 0);
  EXPECT_EQ(r.serverAliveCountMax, 3);
  EXPECT_FALSE(r.connectTimeout.has_value());
  EXPECT_EQ(r.strictHostKeyChecking, StrictHostKeyCheckingPolicy::ask);

  SSHConfigFile good = SSHConfigFile::parse(
      "Host a\n  ServerAliveInterval 15\n  ServerAliveCountMax 5\n  ConnectTimeout 8\n"
      "  StrictHostKeyChecking Accept-New\n",
      "/x");
  r = good.resolve("a", "/cfg");
  EXPECT_EQ(r.serverAliveInterval, 15);
  EXPECT_EQ(r.serverAliveCountMax, 5);
  EXPECT_EQ(r.connectTimeout, 8);
  EXPECT_EQ(r.strictHostKeyChecking, StrictHostKeyCheckingPolicy::acceptNew);

  // The word is trimmed and compared without regard to case, so " NO " means no. Anything unknown,
  // such as "true" or an empty word, becomes ask.
  struct Case {
    std::string word;
    StrictHostKeyCheckingPolicy policy;
  };
  for (const Case& c : std::vector<Case>{{"yes", StrictHostKeyCheckingPolicy::yes},
                                         {" NO ", StrictHostKeyCheckingPolicy::no},
                                         {"ask", StrictHostKeyCheckingPolicy::ask},
                                         {"accept-new", StrictHostKeyCheckingPolicy::acceptNew},
                                         {"Off", StrictHostKeyCheckingPolicy::off},
                                         {"true", StrictHostKeyCheckingPolicy::ask},
                                         {"", StrictHostKeyCheckingPolicy::ask}}) {
    EXPECT_EQ(strictHostKeyCheckingPolicyFromString(c.word), c.policy) << c.word;
  }
}

// Identity files are gathered from each matching section in file order, so the catch-all's key
// follows those of "Host web" instead of being shadowed by them.
TEST(SSHConfigResolveTest, IdentityFilesExpandTokens) {
  ScopedEnv home("HOME", "/home/tester");
  ScopedEnv user("USER", "me");
  SSHConfigFile file = SSHConfigFile::parse(
      "Host web\n"
      "  HostName web.example.com\n"
      "  IdentityFile ~/.trel/id_%r\n"
      "  IdentityFile %d/%h_%p_%u\n"
      "  IdentityFile ~\n"
      "Host *\n"
      "  IdentityFile \"/keys/a b\"\n",
      "/x");
  // "%d" is the directory passed to resolve, not the home directory, which "~" stands for. "%h" is
  // the final host name, "%r" the remote user and "%u" the local one. With port 2200,
  // "%d/%h_%p_%u" therefore becomes "/cfg/web.example.com_2200_me".
  ResolvedHostConfig r = file.resolve("web", "/cfg", {.port = 2200, .user = "deploy"});
  EXPECT_EQ(r.identityFiles, (Words{"/home/tester/.trel/id_deploy", "/cfg/web.example.com_2200_me",
                                    "/home/tester", "/keys/a b"}));
}

TEST(SSHConfigResolveTest, HomeAndUserFallBackToPasswordDatabase) {
  // getpwuid may return static storage that a later call overwrites. The strings are copied before
  // the functions under test run, since those may look up the same entry.
  passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  std::string pwHome = entry->pw_dir;
  std::string pwName = entry->pw_name;
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv user("USER", std::nullopt);
  // These two variables hold wrong values on purpose: if the fallback read them instead of the
  // password database, the comparisons below would fail.
  ScopedEnv profile("USERPROFILE", "/wrong");
  ScopedEnv userName("USERNAME", "wrong");
  EXPECT_EQ(configHomeDirectory(), pwHome);
  EXPECT_EQ(configLocalUser(), pwName);
  SSHConfigFile file = SSHConfigFile::parse("IdentityFile ~/k_%u\n", "/x");
  // A home directory such as "/" already ends in a slash, and expanding "~/" must not double it.
  std::string expectedHome = pwHome.ends_with('/') ? pwHome : pwHome + "/";
  EXPECT_EQ(file.resolve("a", "/cfg").identityFiles, (Words{expectedHome + "k_" + pwName}));
}

// Patterns with wildcards or a leading "!" name no single host, so they are left out, and Match
// sections contribute nothing. Repeats are dropped by exact spelling: the second "a" of the first
// text disappears, while "A" and "a" both stay. File order is kept.
TEST(SSHConfigAliasesTest, LiteralAliasesOnly) {
  EXPECT_EQ(SSHConfigFile::parse("Host a b*\nHost a !c\n", "/x").listHostAliases(), (Words{"a"}));
  EXPECT_EQ(SSHConfigFile::parse("Host db? web\nMatch host m\nHost A a \"x y\"\n", "/x").listHostAliases(),
            (Words{"web", "A", "a", "x y"}));
}

TEST(SSHConfigIncludeTest, RelativeIncludeUsesOwnDirectoryOnly) {
  TempDir dir;
  writeFile(dir / "extra", "Host a\n  Port 1\n");
  writeFile(dir / "conf.d/extra", "Host a\n  Port 2\n");
  writeFile(dir / "config", "Include conf.d/extra\n");
  SSHConfigFile file = SSHConfigFile::fromFileSync(dir / "config");
  // Both candidate files exist and differ only in the port, so the number tells which one was
  // read. Port 1 means the "extra" beside the config, not the one in conf.d.
  EXPECT_EQ(file.resolve("a", "/cfg").port, 1);
}

TEST(SSHConfigIncludeTest, GlobReadsFilesInNameOrderAndKeepsCurrentSection) {
  TempDir dir;
  // Created out of order, so directory order and name order are likely to differ.
  writeFile(dir / "conf.d/20-b.conf", "Host x\n  Port 20\n  User b\n");
  // The global line at the top of this file gets a section of its own, which applies to hosts
  // beyond those the file names.
  writeFile(dir / "conf.d/10-a.conf", "User global-a\nHost x\n  Port 10\n");
  writeFile(dir / "conf.d/30-c.conf", "Host x\n  Port 30\n  HostName c\n");
  writeFile(dir / "conf.d/10-a.txt", "Host x\n  Port 99\n");
  writeFile(dir / "config",
            "Host first\n"
            "Include " +
                (dir / "conf.d/*.conf").string() +
                "\n"
                "  User first-user\n");
  SSHConfigFile file = SSHConfigFile::fromFileSync(dir / "config");
  // global, Host first, [10-a global, Host x], [20-b global, Host x], [30-c global, Host x]
  ASSERT_EQ(file.sections.size(), 8u);
  // After an include, reading returns to the section that was open before it. The user line below
  // the Include belongs to "Host first" at index 1, not to the last section of 30-c.conf.
  EXPECT_EQ(file.sections[1].options.get("user"), "first-user");
  EXPECT_EQ(file.sections[2].options.get("user"), "global-a");
  // Port 10 comes from the file that sorts first. Its global user beats "User b" from 20-b.conf,
  // and the host name comes from 30-c.conf, the only file that sets one. The .txt file doesn't
  // match the glob, so 99 must not appear.
  ResolvedHostConfig r = file.resolve("x", "/cfg");
  EXPECT_EQ(r.port, 10);
  EXPECT_EQ(r.user, "global-a");
  EXPECT_EQ(r.hostName, "c");
  // "Host first" precedes the included sections, so its own user wins over global-a.
  EXPECT_EQ(file.resolve("first", "/cfg").user, "first-user");
}

// The files include themselves and each other. An include is skipped when its file is already
// being read further up the chain, so the config leads to loop_a, then loop_b, and stops there.
TEST(SSHConfigIncludeTest, SelfInclusionTerminates) {
  TempDir dir;
  writeFile(dir / "config", "Host self\n  Port 1\nInclude config\nInclude loop_a\nInclude config\n");
  writeFile(dir / "loop_a", "Host a\n  Port 2\nInclude loop_b\n");
  writeFile(dir / "loop_b", "Host b\n  Port 3\nInclude loop_a\nInclude config\n");
  SSHConfigFile file = SSHConfigFile::fromFileSync(dir / "config");
  // Each file is read once along any chain of includes.
  EXPECT_EQ(file.listHostAliases(), (Words{"self", "a", "b"}));
  // Three files are read once each, and each gives a global section and one Host section.
  EXPECT_EQ(file.sections.size(), 6u);
  // Parsed from text, the main file itself is not known, but the chain still ends.
  SSHConfigFile fromText = SSHConfigFile::parse("Include config\n", dir.path());
  EXPECT_EQ(fromText.resolve("b", "/cfg").port, 3);
}

// Thirty distinct files form a chain, so the check for repeated files never ends it and only the
// depth limit can.
TEST(SSHConfigIncludeTest, DepthIsLimited) {
  TempDir dir;
  for (int i = 0; i < 30; ++i) {
    writeFile(dir / ("f" + std::to_string(i)),
              "Host h" + std::to_string(i) + "\n  Port 1\nInclude f" + std::to_string(i + 1) + "\n");
  }
  SSHConfigFile file = SSHConfigFile::parse("Include f0\n", dir.path());
  Words aliases = file.listHostAliases();
  // f0 is the first level and f15 the sixteenth. The include of f16 is ignored without an error,
  // and what was read up to there is kept.
  ASSERT_EQ(aliases.size(), 16u);
  EXPECT_EQ(aliases.back(), "h15");
}

// A glob in a missing directory, a directory, a missing file and a missing path under home are all
// skipped without throwing.
TEST(SSHConfigIncludeTest, MissingOrUnreadableIncludesContributeNothing) {
  TempDir dir;
  std::filesystem::create_directories(dir / "sub");
  SSHConfigFile file = SSHConfigFile::parse(
      "Include /nonexistent/dir/*\nInclude sub\nInclude missing\nInclude ~/nonexistent-trel-include\nPort "
      "5\n",
      dir.path());
  // The skipped includes add no sections, so the Port line after them still lands in the global
  // section.
  ASSERT_EQ(file.sections.size(), 1u);
  EXPECT_EQ(file.resolve("a", "/cfg").port, 5);
}

}  // namespace
}  // namespace trel
