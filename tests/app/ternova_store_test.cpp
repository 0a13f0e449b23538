/*
 * Checks how profiles and file managers are kept on disk as JSON under a .ternova directory, down
 * to the exact text written. A test typically seeds a file, loads or changes it through
 * TernovaDirectory, then compares the reloaded entries or the raw file. Loading is lenient and
 * gives an empty list for bad content, while a change rewrites the file and first sets aside
 * content it could not decode. The last test alters HOME, USERPROFILE and the current directory,
 * which belong to the whole process, and so has to put them back.
 */
#include "core/ternova_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ternova {
namespace {
namespace fs = std::filesystem;

// Gives a test its own temporary directory, removed with its contents afterwards. SetUp() does not
// create .ternova, so a test starts from a missing root unless it makes one.
class TernovaStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() overwrites the six X characters in place, so the pattern must be a modifiable
    // string, and temp_ can take it only after the call.
    std::string pattern = (fs::temp_directory_path() / "ternova-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    temp_ = pattern;
    root_ = temp_ / ".ternova";
  }
  void TearDown() override { fs::remove_all(temp_); }

  // Builds a new object at each call, so what a later dir() loads has to come from the file and
  // not from an earlier object's memory.
  TernovaDirectory dir() const { return TernovaDirectory(root_.string()); }

  void write(const std::string& name, const std::string& text) {
    fs::create_directories(root_);
    std::ofstream(root_ / name, std::ios::binary) << text;
  }
  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path temp_;
  fs::path root_;
};

TEST_F(TernovaStoreTest, EnsureInitializedCreatesOnlyAnEmptyProfilesFile) {
  dir().ensureInitializedSync();
  EXPECT_EQ(read(root_ / "profiles.json"), "{\n  \"profiles\": []\n}");
  EXPECT_FALSE(fs::exists(root_ / "file_managers.json"));
  // An existing file is left alone.
  write("profiles.json", "[]");
  dir().ensureInitializedSync();
  EXPECT_EQ(read(root_ / "profiles.json"), "[]");
}

TEST_F(TernovaStoreTest, BareListLoadsAndIsRewrittenInObjectFormWithMemberOrder) {
  // The keys stand in reverse order here, so the name, shell, workingDirectory order expected
  // below cannot have been copied from the input.
  write("profiles.json", R"([{"workingDirectory": "/tmp", "shell": "/bin/zsh", "name": "dev"}])");
  auto profiles = dir().loadProfilesSync();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0], (LocalTerminalProfile{"dev", "/bin/zsh", "/tmp"}));

  dir().upsertProfileSync({"ops", "/bin/bash", ""});
  EXPECT_EQ(read(root_ / "profiles.json"),
            "{\n  \"profiles\": [\n"
            "    {\n      \"name\": \"dev\",\n      \"shell\": \"/bin/zsh\",\n      \"workingDirectory\": "
            "\"/tmp\"\n    },\n"
            "    {\n      \"name\": \"ops\",\n      \"shell\": \"/bin/bash\",\n      \"workingDirectory\": "
            "\"\"\n    }\n"
            "  ]\n}");
}

TEST_F(TernovaStoreTest, IncompleteEntriesAreSkippedAndGoneAfterTheNextWrite) {
  // Of these seven entries two load: a missing shell, an empty name and the three values that are
  // not objects rule out the rest. Scalars are turned into text, so 42 and true give "42" and
  // "true", and a null workingDirectory gives an empty string.
  write("profiles.json", R"({"profiles": [
      {"name": "no-shell"},
      {"name": "", "shell": "/bin/sh"},
      7, "text", null,
      {"name": 42, "shell": true, "workingDirectory": null},
      {"name": "keep", "shell": "/bin/sh", "extra": 1}]})");
  auto profiles = dir().loadProfilesSync();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0], (LocalTerminalProfile{"42", "true", ""}));
  EXPECT_EQ(profiles[1], (LocalTerminalProfile{"keep", "/bin/sh", ""}));
  // No entry has this name, yet the call still rewrites the file from the loaded entries, which is
  // what drops the skipped ones and the unknown key.
  dir().removeProfileSync("nothing-of-that-name");
  auto text = read(root_ / "profiles.json");
  EXPECT_EQ(text.find("no-shell"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(dir().loadProfilesSync(), profiles);
  EXPECT_FALSE(fs::exists(root_ / "profiles.json.bak"));
}

TEST_F(TernovaStoreTest, UpsertReplacesInPlaceAndRemoveDropsEveryMatch) {
  write("profiles.json", R"({"profiles": [
      {"name": "a", "shell": "/bin/sh"}, {"name": "b", "shell": "/bin/sh"},
      {"name": "a", "shell": "/bin/zsh"}, {"name": "c", "shell": "/bin/sh"}]})");
  dir().upsertProfileSync({"b", "/usr/bin/fish", "/srv"});
  auto profiles = dir().loadProfilesSync();
  ASSERT_EQ(profiles.size(), 4u);
  EXPECT_EQ(profiles[1], (LocalTerminalProfile{"b", "/usr/bin/fish", "/srv"}));
  dir().upsertProfileSync({"a", "/bin/dash", ""});
  profiles = dir().loadProfilesSync();
  EXPECT_EQ(profiles[0].shell, "/bin/dash");
  EXPECT_EQ(profiles[2].shell, "/bin/zsh");       // only the first of that name
  dir().upsertProfileSync({"A", "/bin/sh", ""});  // names are case-sensitive
  // A matches none of the names, so it is appended and 4 entries become 5. Removing a then takes
  // indexes 0 and 2 and leaves 3.
  EXPECT_EQ(dir().loadProfilesSync().size(), 5u);
  dir().removeProfileSync("a");
  profiles = dir().loadProfilesSync();
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(profiles[0].name, "b");
  EXPECT_EQ(profiles[1].name, "c");
  EXPECT_EQ(profiles[2].name, "A");
}

TEST_F(TernovaStoreTest, FileManagerPanesAndLabels) {
  write("file_managers.json", R"({"fileManagers": [
      {"name": "deploy", "left": {"type": "ssh", "sshProfileAlias": "web", "initialPath": "/var/www"},
       "right": {"type": "local"}},
      {"name": "caps", "left": {"type": "SSH", "sshProfileAlias": "db"}, "right": "not an object"},
      {"name": "noalias", "left": {"type": "ssh", "sshProfileAlias": ""}},
      {"name": "", "left": {}}]})");
  auto managers = dir().loadFileManagersSync();
  ASSERT_EQ(managers.size(), 3u);
  EXPECT_EQ(managers[0].summaryLabel(), "web \u2194 Local");
  EXPECT_EQ(managers[0].left.initialPath, "/var/www");
  // The type is matched by exact case: "SSH" is not "ssh", so the pane falls back to local
  // although it names an alias.
  EXPECT_EQ(managers[1].left.type, FileManagerPaneType::kLocal);
  EXPECT_EQ(managers[1].left.displayLabel(), "Local");
  EXPECT_EQ(managers[1].right, FileManagerPaneConfig{});
  // An ssh pane with an empty alias keeps its type, but isSsh() also asks for an alias, so the
  // label becomes Local.
  EXPECT_EQ(managers[2].left.type, FileManagerPaneType::kSsh);
  EXPECT_FALSE(managers[2].left.isSsh());
  EXPECT_EQ(managers[2].left.displayLabel(), "Local");

  EXPECT_EQ(managers[0].toJson().dump(),
            R"({"name":"deploy","left":{"type":"ssh","sshProfileAlias":"web","initialPath":"/var/www"},)"
            R"("right":{"type":"local","sshProfileAlias":"","initialPath":""}})");
}

TEST_F(TernovaStoreTest, FileManagerWritesCreateTheProfilesFileToo) {
  FileManagerProfile profile{"pair", {FileManagerPaneType::kSsh, "web", ""}, {}};
  dir().upsertFileManagerSync(profile);
  EXPECT_TRUE(fs::exists(root_ / "profiles.json"));
  EXPECT_EQ(dir().loadFileManagersSync(), std::vector<FileManagerProfile>{profile});
  dir().removeFileManagerSync("pair");
  // Removing the last entry leaves a file with an empty list and does not delete it.
  EXPECT_EQ(read(root_ / "file_managers.json"), "{\n  \"fileManagers\": []\n}");
}

TEST_F(TernovaStoreTest, LoadsGiveEmptyListsForMissingBlankOrOddFiles) {
  EXPECT_TRUE(dir().loadProfilesSync().empty());
  for (std::string text :
       {"", "  \n", "42", "{\"profiles\": {\"name\": \"x\"}}", "{\"other\": []}", "{not json"}) {
    write("profiles.json", text);
    EXPECT_TRUE(dir().loadProfilesSync().empty()) << text;
  }
}

TEST_F(TernovaStoreTest, UndecodableFileIsKeptAsBakBeforeItIsRewritten) {
  std::vector<std::string> logged;
  auto store = dir();
  store.setLog([&](const std::string& line) { logged.push_back(line); });

  const std::string corrupt = "{\"profiles\": [{\"name\": \"precious\", \"shell\": \"/bin/sh\"},";
  write("profiles.json", corrupt);
  EXPECT_TRUE(store.loadProfilesSync().empty());
  store.upsertProfileSync({"new", "/bin/sh", ""});
  EXPECT_EQ(read(root_ / "profiles.json.bak"), corrupt);
  ASSERT_EQ(store.loadProfilesSync().size(), 1u);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("[Notice] ", 0), 0u);
  EXPECT_NE(logged[0].find("profiles.json.bak"), std::string::npos);

  // A later corrupt file does not replace the earlier copy; a wrong shape counts too.
  write("profiles.json", "{\"profiles\": \"not a list\"}");
  // This text is valid JSON, but profiles is not a list. The name profiles.json.bak is taken, so
  // the copy goes to profiles.json.bak.1.
  store.removeProfileSync("new");
  EXPECT_EQ(read(root_ / "profiles.json.bak"), corrupt);
  EXPECT_EQ(read(root_ / "profiles.json.bak.1"), "{\"profiles\": \"not a list\"}");
  EXPECT_EQ(logged.size(), 2u);

  // A healthy file is rewritten without copies.
  store.upsertProfileSync({"x", "/bin/sh", ""});
  EXPECT_EQ(logged.size(), 2u);
  EXPECT_FALSE(fs::exists(root_ / "profiles.json.bak.2"));
}

TEST_F(TernovaStoreTest, FileThatCannotBeReadIsNotReplaced) {
  // A directory under the file's name makes reading fail even for root, whom permission bits would
  // not stop. Loading hides that failure behind an empty list, but a write has to throw, or it
  // would replace content it could not see.
  fs::create_directories(root_ / "file_managers.json");
  EXPECT_TRUE(dir().loadFileManagersSync().empty());
  EXPECT_THROW(dir().upsertFileManagerSync({"x", {}, {}}), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(root_ / "file_managers.json"));
}

TEST_F(TernovaStoreTest, RootFollowsHomeThenUserProfileThenTheCurrentDirectory) {
  auto restore = [](const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  };
  // The values are copied because setenv() and unsetenv() may invalidate what getenv() returned;
  // savedProfile serves later only to tell unset from set.
  std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
  const char* savedProfile = getenv("USERPROFILE");
  std::string profileCopy = savedProfile ? savedProfile : "";
  auto savedCwd = fs::current_path();

  setenv("HOME", "/home/alice", 1);
  EXPECT_EQ(TernovaDirectory().rootPath(), "/home/alice/.ternova");
  EXPECT_EQ(TernovaDirectory().profilesFile(), "/home/alice/.ternova/profiles.json");
  EXPECT_EQ(TernovaDirectory().fileManagersFile(), "/home/alice/.ternova/file_managers.json");
  // A HOME inside a container under /Users is cut back to /Users/bob. The next path has
  // Library/Containers too, but neither that start nor the closing Data, and is used unchanged.
  setenv("HOME", "/Users/bob/Library/Containers/com.example.ternova/Data", 1);
  EXPECT_EQ(TernovaDirectory().rootPath(), "/Users/bob/.ternova");
  setenv("HOME", "/srv/x/Library/Containers/y", 1);
  EXPECT_EQ(TernovaDirectory().rootPath(), "/srv/x/Library/Containers/y/.ternova");
  unsetenv("HOME");
  setenv("USERPROFILE", "/win/carol", 1);
  EXPECT_EQ(TernovaDirectory().rootPath(), "/win/carol/.ternova");
  unsetenv("USERPROFILE");
  fs::current_path(temp_);
  // current_path() is asked again in place of using temp_, since the system may report the
  // directory with symbolic links resolved.
  EXPECT_EQ(TernovaDirectory().rootPath(), fs::current_path().string() + "/.ternova");
  TernovaDirectory().ensureInitializedSync();
  EXPECT_TRUE(fs::exists(temp_ / ".ternova" / "profiles.json"));

  // The process has to leave temp_ before TearDown() deletes it.
  fs::current_path(savedCwd);
  restore("HOME", savedHome.empty() ? nullptr : savedHome.c_str());
  restore("USERPROFILE", savedProfile ? profileCopy.c_str() : nullptr);
}

}  // namespace
}  // namespace ternova
