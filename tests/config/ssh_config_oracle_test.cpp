// Resolves every alias listed in the configuration corpus (tests/data/ssh_config,
// "# oracle: [-p PORT] [-l USER] ALIAS" lines) with SSHConfigFile and with OpenSSH's
// `ssh -G`, and compares the settings both understand.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/ssh_config.h"
#include "support/config_test_support.h"

namespace trel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The directory comes from the build as a macro. The test never writes there and works on a copy.
const std::filesystem::path kCorpus = std::filesystem::path(TREL_TEST_DATA_DIR) / "ssh_config";

// One query in two forms: port and user as values for our resolver, and the same options as words
// for the ssh command line.
struct OracleQuery {
  std::string alias;
  // Unset when the line gives no -p, so that the configuration decides the port on both sides.
  std::optional<int> port;
  std::optional<std::string> user;
  std::vector<std::string> arguments;  // as given to ssh
};

// Each configuration file carries its own queries in lines that ssh reads as comments. "# oracle:
// -p 2222 -l bob web" gives port 2222, user "bob", the arguments -p 2222 -l bob and the alias
// "web".
std::vector<OracleQuery> queriesOf(const std::string& text) {
  std::vector<OracleQuery> queries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string marker = "# oracle:";
    if (!line.starts_with(marker)) continue;
    std::istringstream words(line.substr(marker.size()));
    OracleQuery query;
    std::string word;
    while (words >> word) {
      // The second half of the condition reads the option's value into the same variable, so from
      // here on the word is the value and no longer "-p".
      if (word == "-p" && words >> word) {
        query.port = std::stoi(word);
        query.arguments.insert(query.arguments.end(), {"-p", word});
      } else if (word == "-l" && words >> word) {
        query.user = word;
        query.arguments.insert(query.arguments.end(), {"-l", word});
      } else {
        query.alias = word;
      }
    }
    queries.push_back(query);
  }
  return queries;
}

/// `ssh -G` output as keyword (lower-cased) to values, in order.
std::multimap<std::string, std::string> parseDump(const std::string& output) {
  // A multimap, because keywords such as identityfile can occur several times. Entries with equal
  // keys keep the order in which they were inserted, and the comparison of identity files depends
  // on that.
  std::multimap<std::string, std::string> values;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    auto blank = line.find(' ');
    if (blank == std::string::npos) continue;
    std::string key = line.substr(0, blank);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the first blank separates, so a value with blanks in it stays whole.
    values.emplace(key, line.substr(blank + 1));
  }
  return values;
}

// For keywords that are printed once, since find may return any of several equal keys. An absent
// keyword gives a text that shows up in the failure message.
std::string single(const std::multimap<std::string, std::string>& dump, const std::string& key) {
  auto it = dump.find(key);
  return it == dump.end() ? std::string("<missing>") : it->second;
}

// ssh -G prints "yes" as "true", and both "no" and "off" as "false", so the two policies share one
// result.
std::string policyAsOpenSSHPrints(StrictHostKeyCheckingPolicy policy) {
  switch (policy) {
    case StrictHostKeyCheckingPolicy::yes:
      return "true";
    case StrictHostKeyCheckingPolicy::no:
    case StrictHostKeyCheckingPolicy::off:
      return "false";
    case StrictHostKeyCheckingPolicy::acceptNew:
      return "accept-new";
    case StrictHostKeyCheckingPolicy::ask:
      return "ask";
  }
  return "?";
}

/// Copies the corpus into `target`, putting the copy's path in place of "@DIR@".
void copyCorpus(const std::filesystem::path& target) {
  // The iterator yields a directory before its contents, and the relative path keeps the layout,
  // so includes between files still work in the copy.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kCorpus)) {
    std::filesystem::path destination = target / std::filesystem::relative(entry.path(), kCorpus);
    if (entry.is_directory()) {
      std::filesystem::create_directories(destination);
      continue;
    }
    std::string text = testing::readFile(entry.path());
    // Searches from the start again after each replacement, so it ends only as long as the target
    // path does not contain "@DIR@" itself.
    for (std::size_t pos; (pos = text.find("@DIR@")) != std::string::npos;)
      text.replace(pos, 5, target.string());
    testing::writeFileCreatingDirectories(destination, text);
  }
}

TEST(SSHConfigOracleTest, CorpusResolvesLikeOpenSSH) {
  if (!testing::haveProgram("ssh")) GTEST_SKIP() << "ssh is not installed";
  TempDir home;
  TempDir corpus;
  copyCorpus(corpus.path());
  // Both sides must see the same empty home directory, or the settings of whoever runs the test
  // would leak in. Our resolver also gets it as an argument.
  ScopedEnv homeEnv("HOME", home.path().string());
  passwd* account = getpwuid(getuid());
  ASSERT_NE(account, nullptr);
  // Copied at once, because getpwuid returns a pointer to storage that later calls may overwrite.
  const std::string localUser = account->pw_name;
  ScopedEnv userEnv("USER", localUser);

  int compared = 0;
  // Only ".conf" files at the top level are queried. Whatever lies in subdirectories is copied but
  // not resolved by itself.
  for (const auto& entry : std::filesystem::directory_iterator(corpus.path())) {
    if (!entry.is_regular_file() || entry.path().extension() != ".conf") continue;
    const std::filesystem::path file = entry.path();
    SSHConfigFile config = SSHConfigFile::fromFileSync(file);
    for (const OracleQuery& query : queriesOf(testing::readFile(file))) {
      // With -G ssh prints the resolved settings and does not connect. With -F it reads this file
      // in place of the user's and the system's configuration.
      std::vector<std::string> argv = {"ssh", "-G", "-F", file.string()};
      argv.insert(argv.end(), query.arguments.begin(), query.arguments.end());
      argv.push_back(query.alias);
      testing::ProcessResult ssh = testing::runProcess(argv, "", {{"HOME", home.path().string()}});
      ASSERT_EQ(ssh.exitCode, 0) << file.filename() << " " << query.alias << ": " << ssh.errors;
      auto dump = parseDump(ssh.output);
      ResolvedHostConfig ours =
          config.resolve(query.alias, home.path().string(), {.port = query.port, .user = query.user});
      const std::string where = file.filename().string() + " " + query.alias;

      // OpenSSH lower-cases the host it was given; the corpus agrees with that.
      std::string hostName = ours.hostName;
      for (char& c : hostName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(single(dump, "hostname"), hostName) << where;
      // Without a User setting ours stays unset, while ssh fills in the local account.
      EXPECT_EQ(single(dump, "user"), ours.user.value_or(localUser)) << where;
      EXPECT_EQ(single(dump, "port"), std::to_string(ours.port)) << where;
      EXPECT_EQ(single(dump, "stricthostkeychecking"), policyAsOpenSSHPrints(ours.strictHostKeyChecking))
          << where;
      EXPECT_EQ(single(dump, "serveraliveinterval"), std::to_string(ours.serverAliveInterval)) << where;
      EXPECT_EQ(single(dump, "serveralivecountmax"), std::to_string(ours.serverAliveCountMax)) << where;
      // ssh prints "none" when no time-out is set.
      EXPECT_EQ(single(dump, "connecttimeout"),
                ours.connectTimeout ? std::to_string(*ours.connectTimeout) : std::string("none"))
          << where;
      // When no identity file is configured ssh prints its default ones, so an empty list on our
      // side is not compared.
      if (!ours.identityFiles.empty()) {
        // ssh -G prints identity files unexpanded; expand "~/" as our resolver does.
        std::vector<std::string> theirs;
        auto [begin, end] = dump.equal_range("identityfile");
        for (auto it = begin; it != end; ++it) {
          std::string path = it->second;
          // With the home /tmp/h, "~/.ssh/id" loses its first two characters and becomes
          // "/tmp/h/.ssh/id".
          if (path.starts_with("~/")) path = home.path().string() + "/" + path.substr(2);
          theirs.push_back(path);
        }
        // Compares the order too, since it is the order in which keys are tried.
        EXPECT_EQ(theirs, ours.identityFiles) << where;
      }
      ++compared;
    }
  }
  // Guards against passing without comparing anything, for example when the corpus is not found or
  // its query lines are no longer recognised.
  EXPECT_GE(compared, 30);
}

}  // namespace
}  // namespace trel
