/*
 * Exercises TrelDirectory on real files: creating the directory, its client config, credentials,
 * known hosts, identity keys and persistent-session files. Tests that touch the disk point it at a
 * path below a TempDir, call its synchronous or awaitable methods, then check the returned value
 * together with the text, permission bits and sometimes inode left on disk. The await overloads
 * turn the coroutine methods into plain calls, so both forms are checked in the same style.
 * Environment changes go through ScopedEnv, and a change of TZ also needs a tzset call before it
 * counts. Two fixtures share a store, a logger or a known_hosts file among their tests.
 */
#include "directory/trel_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "directory/identity_keys.h"
#include "support/async_test.h"
#include "support/config_test_support.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

// A failed stat gives 07777, which no successful call can return because the result is masked with
// 0777, so a missing file fails a mode comparison instead of matching by chance. The mask also
// drops the setuid, setgid and sticky bits.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 0777;
}

// Comparing this number before and after a call shows whether the file was replaced by another
// one. A write in place keeps the inode, so callers compare the text as well. A failed stat gives
// 0.
ino_t inodeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

/// Runs an awaitable to completion and gives its value.
template <typename T>
T await(asio::awaitable<T> awaitable) {
  // The optional lets T be a type without a default constructor, such as a key pair; the coroutine
  // constructs the value in place.
  std::optional<T> value;
  // The lambda captures the awaitable and the optional by reference, so runAsync must not return
  // before the coroutine has finished.
  testing::runAsync(
      [&](asio::any_io_executor) -> asio::awaitable<void> { value.emplace(co_await std::move(awaitable)); });
  // The optional is read unchecked and moved from, which also allows move-only results.
  return std::move(*value);
}

// A separate overload is needed because std::optional<void> cannot exist; for an awaitable<void>
// overload resolution prefers this non-template function.
void await(asio::awaitable<void> awaitable) {
  testing::runAsync([&](asio::any_io_executor) -> asio::awaitable<void> { co_await std::move(awaitable); });
}

/// Collects logged lines.
struct LogLines {
  // Entries stay in the order they were logged, one per call of the logger.
  std::vector<std::string> lines;
  // The returned function keeps a pointer to this object, so the object must stay where it is and
  // outlive whatever holds the logger.
  TrelDirectory::Logger logger() {
    // The view is copied into a string because the text behind it need not live longer than the
    // call.
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
  // Joins the entries so that one substring search covers the whole log; the newline after each
  // entry keeps a match from running across two of them.
  std::string all() const {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }
};

// ---------------------------------------------------------------------------
// Default path

TEST(TrelDirectoryPathTest, DefaultPathTable) {
  // The optionals keep an absent value apart from an empty one: the third row sets TREL_HOME to an
  // empty string and still expects the home directory to be used.
  struct Case {
    std::optional<std::string> trelHome, home, userProfile;
    std::string expected;
  };
  // The rows fix the precedence: a non-empty TREL_HOME is taken as it stands, even when relative,
  // then HOME plus .trel, then USERPROFILE plus .trel, then ./.trel. A HOME inside a container
  // below /Users is cut back, so /Users/someone/Library/Containers/some.app/Data gives
  // /Users/someone/.trel, while the same tail below /home is kept whole.
  const std::vector<Case> cases = {
      {"/srv/trel-config", "/home/alice", std::nullopt, "/srv/trel-config"},
      {"relative/dir", "/home/alice", std::nullopt, "relative/dir"},
      {"", "/home/alice", std::nullopt, "/home/alice/.trel"},
      {std::nullopt, "/home/alice", "C:/Users/alice", "/home/alice/.trel"},
      {std::nullopt, std::nullopt, "C:/Users/alice", "C:/Users/alice/.trel"},
      {std::nullopt, "/Users/someone/Library/Containers/some.app/Data", std::nullopt, "/Users/someone/.trel"},
      {std::nullopt, "/home/x/Library/Containers/some.app/Data", std::nullopt,
       "/home/x/Library/Containers/some.app/Data/.trel"},
      {std::nullopt, std::nullopt, std::nullopt, "./.trel"},
  };
  for (const Case& c : cases) {
    // All three variables are put under control for each row, even those it doesn't use, so the
    // environment of the machine running the test can't decide the result. They go back at the end
    // of each iteration.
    ScopedEnv trelHome("TREL_HOME", c.trelHome);
    ScopedEnv home("HOME", c.home);
    ScopedEnv userProfile("USERPROFILE", c.userProfile);
    EXPECT_EQ(detail::resolveDefaultTrelPath(), fs::path(c.expected)) << c.expected;
  }
}

TEST(TrelDirectoryPathTest, FileNames) {
  // Only path accessors are called on this object, so /d doesn't have to exist.
  TrelDirectory dir("/d");
  EXPECT_EQ(dir.configFile(), "/d/config");
  EXPECT_EQ(dir.knownHostsFile(), "/d/known_hosts");
  EXPECT_EQ(dir.credentialsFile(), "/d/credentials.json");
  EXPECT_EQ(dir.muxSessionsFile(), "/d/mux_sessions.json");
  EXPECT_EQ(dir.muxInitiatorPrivateKey(), "/d/mux_initiator_ed25519");
  EXPECT_EQ(dir.muxInitiatorPublicKey(), "/d/mux_initiator_ed25519.pub");
  // The identity name is used unchanged for the private file, and the public file adds .pub to it.
  EXPECT_EQ(dir.identityPrivateKeyFile("id_rsa"), "/d/id_rsa");
  EXPECT_EQ(dir.identityPublicKeyFile("id_rsa"), "/d/id_rsa.pub");
  EXPECT_EQ(dir.directory(), "/d");
}

// ---------------------------------------------------------------------------
// Initialising

constexpr std::string_view kExpectedSample =
    "# TREL Client Configuration File\n"
    "# Modeled after OpenSSH ssh_config(5)\n"
    "\n"
    "Host *\n"
    "    ServerAliveInterval 60\n"
    "    ServerAliveCountMax 3\n"
    "    StrictHostKeyChecking accept-new\n"
    "    IdentityFile ~/.trel/id_ed25519\n"
    "    IdentityFile ~/.trel/id_rsa\n"
    "\n";

// Covers the first start with TREL_HOME set: the sample config is written once with private modes,
// and a config that exists by the second start is left alone.
TEST(TrelDirectoryInitTest, RelocatedDirectoryGetsSampleOncePrivately) {
  TempDir temp;
  // Two missing levels, so the call has to create the parent directory as well.
  const fs::path relocated = temp / "nested/custom-trel";
  ScopedEnv trelHome("TREL_HOME", relocated.string());
  TrelDirectory dir = TrelDirectory::atDefaultPath();
  // An assertion, not an expectation: with a wrong path the steps below would create and overwrite
  // files in some other directory, possibly the user's own.
  ASSERT_EQ(dir.path(), relocated);

  // The sample is written only on request; the default options leave it out, as the next test
  // shows.
  await(dir.ensureInitialized({.createSampleConfig = true}));
  EXPECT_EQ(modeOf(relocated), 0700u);
  EXPECT_EQ(testing::readFile(dir.configFile()), kExpectedSample);
  EXPECT_EQ(modeOf(dir.configFile()), 0600u);
  // Relocated or not, the sample and the messages name the home-relative paths.
  EXPECT_EQ(TrelDirectory::kConfigDisplayPath, "~/.trel/config");
  // Users read these constants in messages, so they stay fixed although this directory lives
  // elsewhere.
  EXPECT_EQ(TrelDirectory::kKnownHostsDisplayPath, "~/.trel/known_hosts");
  // Nothing but the directory and the config (no staging files left behind).
  std::vector<std::string> names;
  // The whole directory is listed because a forgotten staging file would not show up in checks on
  // known names.
  for (const auto& entry : fs::directory_iterator(relocated))
    names.push_back(entry.path().filename().string());
  // With a single expected name the unspecified order of directory_iterator doesn't matter.
  EXPECT_THAT(names, ElementsAre("config"));

  // Stands for a config edited by the user. The second call asks for the sample again and must
  // still keep this text, since an existing file counts as initialised.
  testing::writeFile(dir.configFile(), "Host mine\n    Port 2\n", 0644);
  await(dir.ensureInitialized({.createSampleConfig = true}));
  EXPECT_EQ(testing::readFile(dir.configFile()), "Host mine\n    Port 2\n");
}

// Permissions are tightened only on a directory the call itself creates: an existing 0755
// directory keeps its mode, a new one gets 0700.
TEST(TrelDirectoryInitTest, ExistingDirectoryKeepsModeAndSyncFormWritesNoSample) {
  TempDir temp;
  const fs::path path = temp / "trel";
  // The mode given by create_directory passes through the umask, so the chmod that follows sets
  // exactly 0755.
  fs::create_directory(path);
  ::chmod(path.c_str(), 0755);
  TrelDirectory dir(path);
  // The synchronous form and the awaitable form with default options run one after the other, and
  // neither may write a config.
  dir.ensureInitializedSync();
  await(dir.ensureInitialized());
  EXPECT_EQ(modeOf(path), 0755u);
  EXPECT_FALSE(fs::exists(dir.configFile()));

  // The same synchronous call on a path that doesn't exist yet, to show the mode of a directory it
  // creates.
  TrelDirectory fresh(temp / "fresh");
  fresh.ensureInitializedSync();
  EXPECT_EQ(modeOf(fresh.path()), 0700u);
  EXPECT_FALSE(fs::exists(fresh.configFile()));
}

// A regular file at the directory's path can't be used or replaced, so initialising reports a
// filesystem error.
TEST(TrelDirectoryInitTest, PathThatIsAFileFails) {
  TempDir temp;
  testing::writeFile(temp / "plain", "x");
  TrelDirectory dir(temp / "plain");
  EXPECT_THROW(dir.ensureInitializedSync(), fs::filesystem_error);
}

// ---------------------------------------------------------------------------
// Configuration file

TEST(TrelDirectoryConfigTest, UpsertCreatesPrivateConfigAndResolveUsesDirectory) {
  TempDir temp;
  TrelDirectory dir(temp / "trel");
  // No initialising call comes first: the upsert creates the directory and the config itself. The
  // two numbers are the keep-alive count and then the interval, so 3 and 30 appear below as
  // ServerAliveCountMax 3 and ServerAliveInterval 30.
  dir.upsertHostConfigSync("web", 3, 30,
                           {.hostName = "web.example.com",
                            .identityFiles = std::vector<std::string>{"%d/id_web"},
                            .port = 2222,
                            .strictHostKeyChecking = StrictHostKeyCheckingPolicy::acceptNew,
                            .user = "deploy"});
  EXPECT_EQ(modeOf(dir.path()), 0700u);
  EXPECT_EQ(modeOf(dir.configFile()), 0600u);
  // Options come out in the writer's own order, not in the order of the initialiser. The %d token
  // is stored unexpanded, so the entry still holds if the directory moves.
  EXPECT_EQ(testing::readFile(dir.configFile()),
            "Host web\n"
            "    HostName web.example.com\n"
            "    Port 2222\n"
            "    User deploy\n"
            "    ServerAliveInterval 30\n"
            "    ServerAliveCountMax 3\n"
            "    StrictHostKeyChecking accept-new\n"
            "    IdentityFile %d/id_web\n");

  // Resolving is where %d turns into the directory's path: %d/id_web becomes that path followed by
  // /id_web.
  ResolvedHostConfig resolved = dir.resolveHost("web");
  EXPECT_EQ(resolved.hostName, "web.example.com");
  EXPECT_EQ(resolved.port, 2222);
  EXPECT_EQ(resolved.user, "deploy");
  EXPECT_THAT(resolved.identityFiles, ElementsAre((dir.path().string() + "/id_web")));
  EXPECT_EQ(resolved.strictHostKeyChecking, StrictHostKeyCheckingPolicy::acceptNew);
  // Values given with the call win over the file, so port 22 replaces the stored 2222 and root
  // replaces deploy.
  EXPECT_EQ(dir.resolveHost("web", {.port = 22, .user = "root"}).port, 22);
  EXPECT_EQ(dir.resolveHost("web", {.port = 22, .user = "root"}).user, "root");
}

TEST(TrelDirectoryConfigTest, SaveMakesAnOpenConfigPrivate) {
  TempDir temp;
  TrelDirectory dir(temp / "trel");
  dir.ensureInitializedSync();
  // Written with 0644 on purpose, so that the 0600 checked below can only come from the save.
  testing::writeFile(dir.configFile(), "Host a\n    Port 1\n", 0644);
  SSHConfigFile config = dir.loadConfigSync();
  // Saving an unchanged config must give back the same text; only the mode differs.
  dir.saveConfigSync(config);
  EXPECT_EQ(modeOf(dir.configFile()), 0600u);
  EXPECT_EQ(testing::readFile(dir.configFile()), "Host a\n    Port 1\n");
}

// A removal that finds nothing must not touch the file at all, while one that finds the alias
// rewrites it with private permissions.
TEST(TrelDirectoryConfigTest, RemoveHostRewritesOnlyWhenFound) {
  TempDir temp;
  TrelDirectory dir(temp / "trel");
  dir.ensureInitializedSync();
  const std::string original = "# my notes\nHost a b\n    Port 1\n";
  testing::writeFile(dir.configFile(), original, 0644);
  // Taken before the first call, because identical text alone would not reveal a needless rewrite
  // through a new file.
  const ino_t before = inodeOf(dir.configFile());

  // An unknown alias gives false, and text, inode and the open 0644 mode all stay.
  EXPECT_FALSE(dir.removeHostConfigSync("zzz"));
  EXPECT_EQ(testing::readFile(dir.configFile()), original);
  EXPECT_EQ(inodeOf(dir.configFile()), before);
  EXPECT_EQ(modeOf(dir.configFile()), 0644u);

  // Only the named alias leaves a shared section: "Host a b" becomes "Host b" and keeps its
  // options. The expected text holds no free comment line from above the section, and the rewrite
  // brings the mode to 0600.
  EXPECT_TRUE(dir.removeHostConfigSync("a"));
  EXPECT_EQ(testing::readFile(dir.configFile()), "Host b\n    Port 1\n");
  EXPECT_EQ(modeOf(dir.configFile()), 0600u);

  // Removing from a directory that doesn't exist is a plain "not found" and must not create the
  // directory.
  TrelDirectory missing(temp / "none");
  EXPECT_FALSE(missing.removeHostConfigSync("a"));
  EXPECT_FALSE(fs::exists(missing.path()));
}

// Each load reflects the file at that moment. Both loads of the config use the same TrelDirectory
// object, so a cached first result would show up as x instead of y.
TEST(TrelDirectoryConfigTest, LoadsReadTheFilesAnew) {
  TempDir temp;
  TrelDirectory dir(temp / "trel");
  // Neither the directory nor its files exist yet; loading then gives empty results instead of an
  // error.
  EXPECT_TRUE(await(dir.loadConfig()).sections.empty());
  EXPECT_TRUE(await(dir.loadKnownHosts()).entries.empty());
  dir.ensureInitializedSync();
  testing::writeFile(dir.configFile(), "Host x\n");
  EXPECT_EQ(await(dir.loadConfig()).listHostAliases(), std::vector<std::string>{"x"});
  testing::writeFile(dir.configFile(), "Host y\n");
  EXPECT_EQ(dir.loadConfigSync().listHostAliases(), std::vector<std::string>{"y"});
}

// ---------------------------------------------------------------------------
// Credentials

TEST(TrelDirectoryCredentialsTest, CredentialsJsonTable) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> expected;
  };
  // A string counts as the password itself, and an object with a "password" member counts as that
  // member's value. Text that isn't valid JSON, or whose top level isn't an object, gives an empty
  // map and no exception.
  const std::vector<Case> cases = {
      {R"({"web": {"password": "pw1", "note": "x"}, "db": "pw2"})", {{"web", "pw1"}, {"db", "pw2"}}},
      // Every other value counts in its text form (compact JSON): no member is lost.
      {R"({"a": null, "b": ["x", 1], "c": {"user": "u", "n": [true]}, "d": {"password": null}, "e": "ok"})",
       {{"a", "null"}, {"b", R"(["x",1])"}, {"c", R"({"user":"u","n":[true]})"}, {"d", "null"}, {"e", "ok"}}},
      {R"({"num": 1234, "float": 1.5, "flag": true, "nested": {"password": 42}, "list": {"password": [1]}})",
       {{"num", "1234"}, {"float", "1.5"}, {"flag", "true"}, {"nested", "42"}, {"list", "[1]"}}},
      {R"({"o": {}, "l": []})", {{"o", "{}"}, {"l", "[]"}}},
      {R"({"empty": ""})", {{"empty", ""}}},
      {R"(["web", "pw"])", {}},
      {R"("just text")", {}},
      {"{not json", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::parseCredentialsJson(c.text), c.expected) << c.text;
  }
}

// Gives each test an initialised directory backed by an in-memory store. Tests keep their own
// handle on that store, so they can plant or inspect entries without going through TrelDirectory.
class TrelDirectoryCredentialsStoreTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the temporary directory, the log and the store are
  // ready when dir_ takes them.
  TrelDirectoryCredentialsStoreTest()
      : store_(std::make_shared<InMemoryCredentialStore>()), dir_(temp_ / "trel", store_, log_.logger()) {
    // Tests write the credentials file directly, which needs the directory to exist.
    dir_.ensureInitializedSync();
  }

  TempDir temp_;
  LogLines log_;
  std::shared_ptr<InMemoryCredentialStore> store_;
  // Declared last and so destroyed first: its logger points into log_, and its path lies inside
  // temp_.
  TrelDirectory dir_;
};

// Passwords are saved to the store only; the file remains a source that is read for aliases the
// store doesn't hold.
TEST_F(TrelDirectoryCredentialsStoreTest, StoreWinsOverFileAndSavingNeverWritesTheFile) {
  testing::writeFile(dir_.credentialsFile(), R"({"web": {"password": "old"}, "db": "filepw"})", 0600);
  const std::string fileBefore = testing::readFile(dir_.credentialsFile());
  // This alias is in the file too, with the value "old", so the lookup below shows which source
  // wins.
  dir_.saveCredentialSync("web", "new-secret");
  dir_.saveCredentialSync("only-store", "s3");
  EXPECT_EQ(testing::readFile(dir_.credentialsFile()), fileBefore);

  EXPECT_EQ(dir_.getCredentialSync("web"), "new-secret");
  EXPECT_EQ(dir_.getCredentialSync("db"), "filepw");
  EXPECT_EQ(dir_.getCredentialSync("only-store"), "s3");
  // Aliases are compared with case, so "WEB" finds neither the stored nor the filed password of
  // "web".
  EXPECT_EQ(dir_.getCredentialSync("WEB"), std::nullopt);
  EXPECT_EQ(dir_.getCredentialSync("none"), std::nullopt);
  // Loading merges both sources: web takes the store's value, db comes from the file alone and
  // only-store from the store alone.
  const std::map<std::string, std::string> expected = {
      {"web", "new-secret"}, {"db", "filepw"}, {"only-store", "s3"}};
  EXPECT_EQ(dir_.loadCredentialsSync(), expected);
  EXPECT_EQ(await(dir_.loadCredentials()), expected);
}

TEST_F(TrelDirectoryCredentialsStoreTest, SavingWithoutAFileCreatesNone) {
  dir_.saveCredentialSync("web", "pw");
  EXPECT_FALSE(fs::exists(dir_.credentialsFile()));
  // Asked of the store directly, because a lookup through dir_ would not tell where the password
  // was kept.
  EXPECT_EQ(store_->lookup("web"), "pw");
}

TEST_F(TrelDirectoryCredentialsStoreTest, DeleteRewritesFileWithoutAliasPrivately) {
  // The members cover each kind of value, and web2 begins with the deleted alias, so a prefix
  // match instead of an exact one would remove too much. The file starts at 0644 to show that the
  // rewrite tightens it.
  testing::writeFile(dir_.credentialsFile(),
                     R"({"web": {"password": "pw1"}, "bad": null, "db": "pw2", "n": 7, "web2": "x", )"
                     R"("list": ["a"], "other": {"user": "u"}})",
                     0644);
  // The alias now lives in both places, so a delete that clears just one of them would leave a
  // password to be found.
  store_->store("web", "stored");
  dir_.deleteCredentialSync("web");
  EXPECT_EQ(store_->lookup("web"), std::nullopt);
  // Only the deleted alias goes; every other member stays, as its text.
  EXPECT_EQ(testing::readFile(dir_.credentialsFile()),
            "{\n  \"bad\": \"null\",\n  \"db\": \"pw2\",\n  \"n\": \"7\",\n  \"web2\": \"x\",\n"
            "  \"list\": \"[\\\"a\\\"]\",\n  \"other\": \"{\\\"user\\\":\\\"u\\\"}\"\n}");
  EXPECT_EQ(modeOf(dir_.credentialsFile()), 0600u);
  EXPECT_EQ(dir_.getCredentialSync("web"), std::nullopt);
  // The rewrite turns other values into strings of their text form: 7 became "7" and null became
  // "null". Reading gives the same text before and after, so no password changes for the caller.
  const std::map<std::string, std::string> left = {{"bad", "null"},      {"db", "pw2"},
                                                   {"n", "7"},           {"web2", "x"},
                                                   {"list", R"(["a"])"}, {"other", R"({"user":"u"})"}};
  EXPECT_EQ(dir_.loadCredentialsSync(), left);

  // A second delete keeps the rest as it was.
  dir_.deleteCredentialSync("db");
  // The expectation is derived from the earlier one, so anything but db that changes is noticed.
  // The input is now the file the first delete wrote.
  std::map<std::string, std::string> rest = left;
  rest.erase("db");
  EXPECT_EQ(dir_.loadCredentialsSync(), rest);
}

// A delete rewrites the file only if it holds the alias. Three files are tried: one without the
// alias, one that isn't valid JSON and one that is missing.
TEST_F(TrelDirectoryCredentialsStoreTest, DeleteLeavesFileWithoutAliasUntouched) {
  const std::string text = R"({"db": "pw2"})";
  testing::writeFile(dir_.credentialsFile(), text, 0644);
  // Together with the 0644 mode this shows that the file was not written again with the same text.
  const ino_t before = inodeOf(dir_.credentialsFile());
  store_->store("web", "stored");
  dir_.deleteCredentialSync("web");
  EXPECT_EQ(store_->lookup("web"), std::nullopt);
  EXPECT_EQ(testing::readFile(dir_.credentialsFile()), text);
  EXPECT_EQ(inodeOf(dir_.credentialsFile()), before);
  EXPECT_EQ(modeOf(dir_.credentialsFile()), 0644u);

  // Text that can't be parsed is kept as it is, since writing back an empty result would destroy
  // what the user may still repair.
  testing::writeFile(dir_.credentialsFile(), "{broken", 0644);
  dir_.deleteCredentialSync("db");
  EXPECT_EQ(testing::readFile(dir_.credentialsFile()), "{broken");

  // Deleting must not bring an absent file into being.
  fs::remove(dir_.credentialsFile());
  dir_.deleteCredentialSync("db");
  EXPECT_FALSE(fs::exists(dir_.credentialsFile()));
}

// Without a store, saving fails with an explanation, while reading and deleting still work on the
// file. Passwords may appear neither in the message nor in the log.
TEST(TrelDirectoryNoStoreTest, SavingFailsClearlyAndReadsFallBackToFile) {
  TempDir temp;
  LogLines log;
  TrelDirectory dir(temp / "trel", nullptr, log.logger());
  dir.ensureInitializedSync();
  testing::writeFile(dir.credentialsFile(), R"({"web": "file-secret-1", "db": "file-secret-2"})", 0600);

  // A try block instead of EXPECT_THROW, because the wording of the exception is checked as well.
  try {
    dir.saveCredentialSync("web", "typed-secret");
    FAIL() << "saving without a credential store succeeded";
  } catch (const CredentialStoreUnavailableException& e) {
    EXPECT_THAT(e.message(),
                StartsWith("Cannot save the password for \"web\": no credential store is configured"));
    EXPECT_THAT(e.message(), HasSubstr("never written to a file"));
    EXPECT_THAT(e.what(), StartsWith("CredentialStoreUnavailableException: "));
    // The message has to name the alias but never repeat the password that was being saved.
    EXPECT_THAT(e.message(), Not(HasSubstr("typed-secret")));
  }
  EXPECT_EQ(testing::readFile(dir.credentialsFile()), R"({"web": "file-secret-1", "db": "file-secret-2"})");

  EXPECT_EQ(dir.getCredentialSync("web"), "file-secret-1");
  EXPECT_EQ(dir.loadCredentialsSync().size(), 2u);
  dir.deleteCredentialSync("db");  // the store's absence is logged, the file still loses the alias
  EXPECT_EQ(dir.getCredentialSync("db"), std::nullopt);
  // Guards the loop below: in an empty log the search for secrets would pass without having looked
  // at anything.
  EXPECT_FALSE(log.lines.empty());
  for (const char* secret : {"file-secret-1", "file-secret-2", "typed-secret"}) {
    EXPECT_THAT(log.all(), Not(HasSubstr(secret)));
  }
}

/// A store whose service answers but refuses to delete.
class RefusingStore final : public CredentialStore {
 public:
  // Accepts and drops the password, which is enough because the test never saves one.
  void store(std::string_view, std::string_view) override {}
  std::optional<std::string> lookup(std::string_view) override { return std::nullopt; }
  // Always throws, built with the same message helper and exception type as a real failure, with
  // "locked" as the reason.
  bool remove(std::string_view alias) override {
    throw CredentialStoreException(credentialFailureMessage(CredentialAction::kRemove, alias, "locked"));
  }
  std::vector<std::string> aliases() override { return {}; }
};

// A failing store must not stop the file from losing the alias, and the failure must still reach
// the caller.
TEST(TrelDirectoryNoStoreTest, DeleteRefusedByTheStorePropagatesAfterTheFile) {
  TempDir temp;
  TrelDirectory dir(temp / "trel", std::make_shared<RefusingStore>(), [](std::string_view) {});
  dir.ensureInitializedSync();
  testing::writeFile(dir.credentialsFile(), R"({"web": "pw"})", 0600);
  EXPECT_THROW(dir.deleteCredentialSync("web"), CredentialStoreException);
  // An empty object shows that the file was already rewritten when the exception left the call.
  EXPECT_EQ(testing::readFile(dir.credentialsFile()), "{}");
}

// ---------------------------------------------------------------------------
// Host key check

class TrelDirectoryHostKeyTest : public ::testing::Test {
 protected:
  TrelDirectoryHostKeyTest() : dir_(temp_ / "trel") {}

  // Each call generates a fresh pair, so two results are different keys of the same type.
  static SSHPublicKeyPtr newKey() { return Ed25519KeyPair::generate().publicKey(); }

  // Without a confirm argument there is nobody to ask, which matters only under the ask policy.
  KnownHostVerificationResult verify(const std::string& host, int port, const SSHPublicKeyPtr& key,
                                     StrictHostKeyCheckingPolicy policy,
                                     HostKeyConfirmation confirm = nullptr) {
    return await(dir_.verifyServerHostKey(host, port, key, policy, std::move(confirm)));
  }

  // A missing file reads as empty text here; a test that has to tell the two apart checks
  // fs::exists itself.
  std::string knownHosts() const {
    return fs::exists(dir_.knownHostsFile()) ? testing::readFile(dir_.knownHostsFile()) : std::string();
  }

  TempDir temp_;
  TrelDirectory dir_;
};

// Runs five policies against four states of the server's key, twenty cases in all, and checks
// status, message, whether the user was asked and what became of the file.
TEST_F(TrelDirectoryHostKeyTest, PolicyTimesKeyStateTable) {
  using P = StrictHostKeyCheckingPolicy;
  using S = KnownHostStatus;
  // How the file relates to the offered key: no entry for the host, the same key, a different key,
  // or the same key marked as revoked.
  enum class State { unknown, known, changed, revoked };
  const std::string host = "example.com";
  const int port = 2222;
  const SSHPublicKeyPtr serverKey = newKey();
  const SSHPublicKeyPtr otherKey = newKey();
  // The text ends with a newline, so these strings can be placed one after the other as complete
  // known_hosts lines.
  const std::string serverLine = serverKey->toOpenSSHPublicKey();
  const std::string otherLine = otherKey->toOpenSSHPublicKey();
  const std::string added = "Permanently added 'example.com:2222' (ssh-ed25519) to the list of known hosts.";
  const std::string notFound = "Host key for example.com:2222 is not in known_hosts file.";
  const std::string changed =
      "WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! Host key for example.com:2222 differs from the key "
      "stored in known_hosts. Someone could be eavesdropping right now (man-in-the-middle attack)!";
  const std::string revoked = "WARNING: The host key for example.com:2222 is marked as REVOKED!";
  const std::string matched = "Host key matches known host entry (" + serverKey->fingerprint() + ").";

  // The adds flag says whether the check is expected to append a line to the file.
  struct Case {
    P policy;
    State state;
    S status;
    std::string message;
    bool adds;
  };
  std::vector<Case> cases;
  for (P policy : {P::yes, P::no, P::ask, P::acceptNew, P::off}) {
    // These three policies store an unknown key without a question. The yes policy refuses it, and
    // ask ends the same way here because the callback below declines.
    const bool addsUnknown = policy == P::acceptNew || policy == P::no || policy == P::off;
    cases.push_back({policy, State::unknown, addsUnknown ? S::matched : S::notFound,
                     addsUnknown ? added : notFound, addsUnknown});
    // The remaining states give the same result under each policy: even no and off don't accept a
    // changed or revoked key.
    cases.push_back({policy, State::known, S::matched, matched, false});
    cases.push_back({policy, State::changed, S::keyChanged, changed, false});
    cases.push_back({policy, State::revoked, S::revoked, revoked, false});
  }

  for (const Case& c : cases) {
    // Names the policy and the state's number in a failure, since the expectations below look
    // alike for each case.
    SCOPED_TRACE(std::string(strictHostKeyCheckingPolicyWord(c.policy)) + " state " +
                 std::to_string(static_cast<int>(c.state)));
    // Clears what the previous case left, including the .old copy, so each case sees only its own
    // files.
    fs::remove_all(dir_.path());
    std::string initial;
    switch (c.state) {
      case State::unknown:
        // An entry for another host on the same port: the file isn't empty, yet nothing in it
        // applies.
        initial = "[other.example.com]:2222 " + otherLine;
        break;
      case State::known:
        initial = "[example.com]:2222 " + serverLine;
        break;
      case State::changed:
        initial = "[example.com]:2222 " + otherLine;
        break;
      case State::revoked:
        // The revoked line is followed by an ordinary line with the same key. Revocation has to
        // win although a plain match is present.
        initial = "@revoked [example.com]:2222 " + serverLine + "[example.com]:2222 " + serverLine;
        break;
    }
    testing::writeFileCreatingDirectories(dir_.knownHostsFile(), initial);
    bool asked = false;
    // Records the question and declines it. It refers to a local of this iteration, which is fine
    // because verify returns only when the check is complete.
    HostKeyConfirmation refuse = [&](std::string, int, SSHPublicKeyPtr) -> asio::awaitable<bool> {
      asked = true;
      co_return false;
    };
    KnownHostVerificationResult result = verify(host, port, serverKey, c.policy, refuse);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.message, c.message);
    // A question makes sense only when the policy is ask and the host has no entry; a known,
    // changed or revoked key is decided without the user.
    EXPECT_EQ(asked, c.policy == P::ask && c.state == State::unknown);
    const std::string after = knownHosts();
    if (!c.adds) {
      EXPECT_EQ(after, initial);
      continue;
    }
    // One new line: the host, the key and the comment with the local time.
    ASSERT_THAT(after, StartsWith(initial));
    // What follows the old content is exactly the appended part.
    const std::string line = after.substr(initial.size());
    // Drops the newline at the end of the key text, because in the stored line the comment follows
    // the key.
    const std::string keyPart = serverLine.substr(0, serverLine.size() - 1);
    const std::string prefix = "[example.com]:2222 " + keyPart + " Added by TREL on ";
    ASSERT_THAT(line, StartsWith(prefix));
    // The fraction has three or six digits, and the pattern includes the closing newline;
    // regex_match covers the whole rest, so a second appended line would fail.
    EXPECT_TRUE(std::regex_match(line.substr(prefix.size()),
                                 std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.(\\d{3}|\\d{6})\n")))
        << line;
    // Before the line is added, the previous content is kept beside the file under .old.
    EXPECT_EQ(testing::readFile(dir_.knownHostsFile().string() + ".old"), initial);
  }
}

// Accepting new keys applies to the first contact only: once a key is stored, a different one for
// the same host is a change and isn't added.
TEST_F(TrelDirectoryHostKeyTest, AcceptNewThenAnotherKeyIsAChange) {
  const SSHPublicKeyPtr first = newKey();
  KnownHostVerificationResult result = verify("host.test", 22, first, StrictHostKeyCheckingPolicy::acceptNew);
  EXPECT_EQ(result.status, KnownHostStatus::matched);
  EXPECT_EQ(result.message, "Permanently added 'host.test:22' (ssh-ed25519) to the list of known hosts.");
  EXPECT_EQ(modeOf(dir_.path()), 0700u);
  const std::string afterFirst = knownHosts();
  // Port 22 is the default and is left out of the entry, so the host stands without brackets.
  EXPECT_THAT(afterFirst, StartsWith("host.test ssh-ed25519 "));
  EXPECT_THAT(afterFirst, HasSubstr(" Added by TREL on "));
  EXPECT_EQ(std::count(afterFirst.begin(), afterFirst.end(), '\n'), 1);

  // The strict policy now succeeds, which shows that the stored line is read back and matched.
  EXPECT_EQ(verify("host.test", 22, first, StrictHostKeyCheckingPolicy::yes).status,
            KnownHostStatus::matched);
  result = verify("host.test", 22, newKey(), StrictHostKeyCheckingPolicy::acceptNew);
  EXPECT_EQ(result.status, KnownHostStatus::keyChanged);
  EXPECT_EQ(knownHosts(), afterFirst);
}

TEST_F(TrelDirectoryHostKeyTest, AskAddsOnlyAfterConfirmation) {
  const SSHPublicKeyPtr key = newKey();
  // Under ask without a callback an unknown key counts as not found, and no file is created.
  EXPECT_EQ(verify("h", 22, key, StrictHostKeyCheckingPolicy::ask).status, KnownHostStatus::notFound);
  EXPECT_FALSE(fs::exists(dir_.knownHostsFile()));

  std::string askedHost;
  int askedPort = 0;
  std::string askedFingerprint;
  // Copies what it is shown, so the test can check that the user sees the very host, port and key
  // being verified.
  HostKeyConfirmation trust = [&](std::string host, int port,
                                  SSHPublicKeyPtr offered) -> asio::awaitable<bool> {
    askedHost = host;
    askedPort = port;
    askedFingerprint = offered->fingerprint();
    co_return true;
  };
  KnownHostVerificationResult result = verify("h", 2200, key, StrictHostKeyCheckingPolicy::ask, trust);
  EXPECT_EQ(result.status, KnownHostStatus::matched);
  EXPECT_EQ(result.message, "Permanently added 'h:2200' (ssh-ed25519) to the list of known hosts.");
  EXPECT_EQ(askedHost, "h");
  EXPECT_EQ(askedPort, 2200);
  EXPECT_EQ(askedFingerprint, key->fingerprint());
  // A port other than 22 is written into the entry, so host h on 2200 becomes [h]:2200.
  EXPECT_THAT(knownHosts(), StartsWith("[h]:2200 ssh-ed25519 "));
}

TEST_F(TrelDirectoryHostKeyTest, AskUsesTheFileAsItIsAfterTheQuestion) {
  const SSHPublicKeyPtr key = newKey();
  const SSHPublicKeyPtr rival = newKey();
  // While the dialog is open, another window stores a different key for the host.
  HostKeyConfirmation trust = [&](std::string, int, SSHPublicKeyPtr) -> asio::awaitable<bool> {
    // Port 22 again, so the plain name h is the entry that the check will look up.
    testing::writeFileCreatingDirectories(dir_.knownHostsFile(), "h " + rival->toOpenSSHPublicKey());
    co_return true;
  };
  // The user agreed, but the answer must not override the key stored meanwhile. The file is
  // evaluated again after the question, and the result is a change, with nothing appended.
  KnownHostVerificationResult result = verify("h", 22, key, StrictHostKeyCheckingPolicy::ask, trust);
  EXPECT_EQ(result.status, KnownHostStatus::keyChanged);
  EXPECT_EQ(knownHosts(), "h " + rival->toOpenSSHPublicKey());
}

// Whole milliseconds print three fraction digits and anything finer prints six: 123000
// microseconds give .123, while 7 give .000007.
TEST(TrelDirectoryTimeTest, LocalIsoTimeFractions) {
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  using std::chrono::microseconds;
  // The instant is 12:30:45 UTC on 1 March 2024, built from calendar parts so it doesn't depend on
  // the zone of the machine.
  const TimePoint base = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + std::chrono::hours(12) +
                         std::chrono::minutes(30) + std::chrono::seconds(45);
  EXPECT_EQ(detail::formatLocalIsoTime(base), "2024-03-01T12:30:45.000");
  EXPECT_EQ(detail::formatLocalIsoTime(base + microseconds(123000)), "2024-03-01T12:30:45.123");
  EXPECT_EQ(detail::formatLocalIsoTime(base + microseconds(123456)), "2024-03-01T12:30:45.123456");
  EXPECT_EQ(detail::formatLocalIsoTime(base + microseconds(7)), "2024-03-01T12:30:45.000007");
  {
    // The inner scope ends before the last tzset, so that call picks up UTC again.
    ScopedEnv shifted("TZ", "UTC-2");  // POSIX: two hours east of UTC
    ::tzset();
    EXPECT_EQ(detail::formatLocalIsoTime(base), "2024-03-01T14:30:45.000");
  }
  ::tzset();
}

// ---------------------------------------------------------------------------
// Identity keys and persistent-session files

TEST(TrelDirectoryIdentityTest, ListsOnlyPrivateIdentityFilesInListingOrder) {
  TempDir temp;
  TrelDirectory dir(temp / "trel");
  // The directory doesn't exist yet, and listing it gives an empty result instead of an error.
  EXPECT_TRUE(dir.listIdentityFiles().empty());
  dir.ensureInitializedSync();
  // A name has to begin with id_ and must not end in .pub or .old; the bare prefix id_ is enough,
  // while xid_rsa has it in the wrong place.
  for (const char* name :
       {"id_ed25519", "id_ed25519.pub", "id_rsa.old", "config", "id_rsa", "xid_rsa", "id_"}) {
    testing::writeFile(dir.path() / name, "x", 0600);
  }
  // Neither the directory nor the file inside it may be listed: only regular files count, and the
  // search doesn't descend.
  fs::create_directory(dir.path() / "id_directory");
  testing::writeFile(dir.path() / "id_directory" / "id_inner", "x", 0600);
  // Links are followed, so one leading to a file is listed and one leading nowhere is not.
  fs::create_symlink(dir.path() / "id_rsa", dir.path() / "id_link");
  fs::create_symlink(dir.path() / "missing", dir.path() / "id_dangling");

  std::vector<fs::path> expected;
  // The order of directory_iterator is unspecified, so the expected list is collected by the same
  // kind of walk instead of being written out.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name == "id_ed25519" || name == "id_rsa" || name == "id_" || name == "id_link")
      expected.push_back(entry.path());
  }
  // Makes sure the walk really met the four names; otherwise two lists that are both too short
  // could agree.
  EXPECT_EQ(expected.size(), 4u);
  EXPECT_EQ(dir.listIdentityFiles(), expected);

  TrelDirectory sample(temp / "sample");
  sample.ensureInitializedSync();
  for (const char* name : {"id_ed25519", "id_ed25519.pub", "id_rsa.old", "config"}) {
    testing::writeFile(sample.path() / name, "x", 0600);
  }
  EXPECT_THAT(sample.listIdentityFiles(), ElementsAre(sample.path() / "id_ed25519"));
}

// Generates three pairs in a row. Each generation moves the current pair to .old, so exactly one
// earlier pair survives.
TEST(TrelDirectoryIdentityTest, GenerateDefaultIdentityKeepsThePreviousPairAsOld) {
  TempDir temp;
  TrelDirectory dir(temp / "trel");
  const fs::path privateFile = dir.identityPrivateKeyFile("id_ed25519");
  const fs::path publicFile = dir.identityPublicKeyFile("id_ed25519");
  const fs::path oldPrivate = dir.path() / "id_ed25519.old";
  const fs::path oldPublic = dir.path() / "id_ed25519.pub.old";

  // There is no earlier pair at this point, so no .old files may appear.
  Ed25519KeyPair first = await(dir.generateDefaultIdentity("me@laptop"));
  EXPECT_EQ(modeOf(dir.path()), 0700u);
  EXPECT_EQ(modeOf(privateFile), 0600u);
  EXPECT_EQ(modeOf(publicFile), 0644u);
  EXPECT_EQ(testing::readFile(publicFile), first.toOpenSSHPublicKey());
  EXPECT_EQ(first.comment(), "me@laptop");
  EXPECT_FALSE(fs::exists(oldPrivate));
  EXPECT_FALSE(fs::exists(oldPublic));
  // Read before the next call, which moves this text to the .old files.
  const std::string firstPrivateText = testing::readFile(privateFile);
  const std::string firstPublicText = testing::readFile(publicFile);

  Ed25519KeyPair second = dir.generateDefaultIdentitySync("again");
  // Ensures that a new key was made and the old one not merely written again.
  EXPECT_NE(first.seed(), second.seed());
  // The previous pair is kept byte for byte, still private.
  EXPECT_EQ(testing::readFile(oldPrivate), firstPrivateText);
  EXPECT_EQ(testing::readFile(oldPublic), firstPublicText);
  EXPECT_EQ(modeOf(oldPrivate), 0600u);
  // Loading the kept file proves that it is still a usable key, not just the same bytes.
  EXPECT_EQ(SSHKeyPair::fromFileSync(oldPrivate)->publicKey()->blob(), first.publicKey()->blob());
  // The new pair is in place, private, and loads.
  EXPECT_NE(testing::readFile(privateFile), firstPrivateText);
  EXPECT_EQ(testing::readFile(publicFile), second.toOpenSSHPublicKey());
  EXPECT_EQ(modeOf(privateFile), 0600u);
  EXPECT_EQ(modeOf(publicFile), 0644u);
  std::unique_ptr<SSHKeyPair> loaded = SSHKeyPair::fromFileSync(privateFile);
  EXPECT_EQ(loaded->publicKey()->blob(), second.publicKey()->blob());
  // The .old private key is left out of the listing, so it isn't offered as an identity.
  EXPECT_EQ(dir.listIdentityFiles(), std::vector<fs::path>{privateFile});
  // No temporary files are left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("id_ed25519", "id_ed25519.old", "id_ed25519.pub", "id_ed25519.pub.old"));

  // A third generation replaces the .old pair with the second one.
  const std::string secondPrivateText = testing::readFile(privateFile);
  // The .old files already exist now and have to be replaced by the second pair; the first pair is
  // gone after this.
  dir.generateDefaultIdentitySync("third");
  EXPECT_EQ(testing::readFile(oldPrivate), secondPrivateText);
  EXPECT_EQ(testing::readFile(oldPublic), second.toOpenSSHPublicKey());

  // An outside check of the key format, made only where the program is installed. With -l it
  // prints the fingerprint of the given key file.
  if (testing::haveProgram("ssh-keygen")) {
    auto printed = testing::runProcess({"ssh-keygen", "-l", "-f", oldPrivate.string()});
    ASSERT_EQ(printed.exitCode, 0) << printed.errors;
    EXPECT_THAT(printed.output, HasSubstr(second.publicKey()->fingerprint()));
  }
}

TEST(TrelDirectoryMuxTest, InitiatorAndSessionStoreLiveInTheDirectory) {
  TempDir temp;
  TrelDirectory dir(temp / "trel");
  // Creates the directory and the key pair on first use.
  MuxInitiator initiator = dir.loadOrCreateMuxInitiatorSync();
  EXPECT_EQ(modeOf(dir.path()), 0700u);
  EXPECT_EQ(modeOf(dir.muxInitiatorPrivateKey()), 0600u);
  EXPECT_EQ(modeOf(dir.muxInitiatorPublicKey()), 0644u);
  // The second call has to load the stored key; a newly generated one would give another id.
  EXPECT_EQ(dir.loadOrCreateMuxInitiatorSync().initiatorId(), initiator.initiatorId());

  // Removes everything so that opening the session store has to create the directory by itself.
  fs::remove_all(dir.path());
  MuxSessionStore store = dir.openMuxSessionStore();
  EXPECT_EQ(store.file(), dir.muxSessionsFile());
  EXPECT_EQ(modeOf(dir.path()), 0700u);
  store.putSync("local", "ABC123",
                MuxPinnedSession(Bytes(32, 7), initiator.initiatorId(), "s_0123456789abcdef"));
  EXPECT_EQ(modeOf(dir.muxSessionsFile()), 0600u);
  // A second store object has to get the entry from disk, which shows that it was written and not
  // only held in memory.
  std::optional<MuxPinnedSession> pinned = dir.openMuxSessionStore().getSync("local", "ABC123");
  // An assertion because the next line dereferences the optional.
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(pinned->sessionKey, Bytes(32, 7));
}

}  // namespace
}  // namespace trel
