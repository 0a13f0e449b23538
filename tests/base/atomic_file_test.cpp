// writeFileAtomically and changeFileMode: final modes regardless of umask, kept
// modes, symbolic links kept, failures reported, no temporary files left behind.
// readFileIfExists and keepUndecodableFile: "missing" told apart from "unreadable",
// copies that never replace anything.
#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

// stat() follows symbolic links, so a link gives its target's mode. The mask drops the file type
// and keeps the permission, set-id and sticky bits.
unsigned modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

// Counts direct entries, hidden ones included, so a temporary file left behind shows up as one too
// many.
std::size_t entryCount(const fs::path& directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory)) ++count;
  return count;
}

/// Sets the process umask for one scope.
struct ScopedUmask {
  mode_t saved;
  // umask() returns the old mask as it sets the new one, and that is what the destructor puts
  // back.
  explicit ScopedUmask(mode_t mask) : saved(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved); }
};

TEST(AtomicFileTest, WritesWithExactModeWhateverTheUmask) {
  TempDir dir;
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    ScopedUmask umask(mask);
    // 0400 comes last, so the next umask round has to replace a read-only file. That works since a
    // rename needs write permission on the directory and not on the file. A umask of 077 would
    // turn 0644 into 0600 if the mode were only passed to open().
    for (mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0400}}) {
      fs::path file = dir / "file";
      writeFileAtomically(file, asBytes("contents " + std::to_string(mode)), mode);
      EXPECT_EQ(modeOf(file), mode) << "umask " << mask;
      EXPECT_EQ(readFile(file), "contents " + std::to_string(mode));
    }
  }
  EXPECT_EQ(entryCount(dir.path()), 1u);
}

TEST(AtomicFileTest, ReplacesAndOptionallyKeepsTheExistingMode) {
  TempDir dir;
  fs::path file = dir / "known_hosts";
  // The old text is longer than the new, so a leftover tail would show, and 0640 differs from the
  // mode passed below, so the result tells which one was used.
  testing::writeFile(file, "old contents that are longer", 0640);
  writeFileAtomically(file, asBytes("new"), 0600, AtomicFileMode::kKeepExisting);
  EXPECT_EQ(readFile(file), "new");
  EXPECT_EQ(modeOf(file), 0640u);
  writeFileAtomically(file, asBytes("newer"), 0600);
  EXPECT_EQ(modeOf(file), 0600u);
  // With no file there to take a mode from, kKeepExisting falls back to the one passed.
  writeFileAtomically(dir / "fresh", asBytes(""), 0644, AtomicFileMode::kKeepExisting);
  EXPECT_EQ(modeOf(dir / "fresh"), 0644u);
  EXPECT_EQ(readFile(dir / "fresh"), "");
  EXPECT_EQ(entryCount(dir.path()), 2u);
}

TEST(AtomicFileTest, FollowsASymbolicLinkAndKeepsIt) {
  TempDir dir;
  fs::create_directory(dir / "dotfiles");
  testing::writeFile(dir / "dotfiles" / "config", "old", 0600);
  fs::create_symlink(dir / "dotfiles" / "config", dir / "config");
  writeFileAtomically(dir / "config", asBytes("new"), 0600);
  EXPECT_TRUE(fs::is_symlink(dir / "config"));
  EXPECT_EQ(readFile(dir / "dotfiles" / "config"), "new");
  // One entry means that no temporary file stayed beside the link's target.
  EXPECT_EQ(entryCount(dir / "dotfiles"), 1u);
}

TEST(AtomicFileTest, ReportsFailuresAndLeavesNothingBehind) {
  TempDir dir;
  try {
    writeFileAtomically(dir / "missing" / "file", asBytes("x"), 0600);
    ADD_FAILURE() << "no exception";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
  // A directory in the way of the rename.
  fs::create_directory(dir / "taken");
  testing::writeFile(dir / "taken" / "inside", "x", 0600);
  // A file cannot be renamed over a directory, so the write fails late, when the temporary file
  // already exists and has to be cleaned up.
  EXPECT_THROW(writeFileAtomically(dir / "taken", asBytes("x"), 0600), fs::filesystem_error);
  EXPECT_EQ(entryCount(dir.path()), 1u) << "the temporary file is removed";

  EXPECT_THROW(changeFileMode(dir / "missing", 0600), fs::filesystem_error);
  changeFileMode(dir / "taken", 0700);
  EXPECT_EQ(modeOf(dir / "taken"), 0700u);
}

TEST(StoreFileTest, MissingIsNothingButUnreadableThrows) {
  TempDir dir;
  testing::writeFile(dir / "plain", "text", 0600);
  EXPECT_EQ(readFileIfExists(dir / "plain"), "text");
  EXPECT_EQ(readFileIfExists(dir / "missing"), std::nullopt);
  // A path below a regular file fails with "not a directory" and not "no such file", yet counts as
  // missing too.
  EXPECT_EQ(readFileIfExists(dir / "plain" / "below-a-file"), std::nullopt);
  fs::create_directory(dir / "directory");
  try {
    readFileIfExists(dir / "directory");
    ADD_FAILURE() << "a directory was read";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
  }
}

TEST(StoreFileTest, KeptCopiesNeverReplaceAnythingAndKeepTheMode) {
  TempDir dir;
  const fs::path store = dir / "store.json";
  testing::writeFile(store, "{broken", 0640);
  // Whatever already has a copy's name stays, a symbolic link and its target included.
  testing::writeFile(dir / "store.json.bak", "first copy", 0600);
  testing::writeFile(dir / "victim", "untouched", 0600);
  // Following this link for writing would overwrite victim, so a link has to count as a taken
  // name. With .bak and .bak.1 taken, the copy becomes .bak.2.
  fs::create_symlink(dir / "victim", dir / "store.json.bak.1");

  std::vector<std::string> logged;
  const fs::path copy = keepUndecodableFile(store, [&](std::string_view line) { logged.emplace_back(line); });
  EXPECT_EQ(copy, dir / "store.json.bak.2");
  EXPECT_EQ(readFile(copy), "{broken");
  EXPECT_EQ(modeOf(copy), 0640u);
  EXPECT_EQ(readFile(dir / "store.json.bak"), "first copy");
  EXPECT_EQ(readFile(dir / "victim"), "untouched");
  EXPECT_EQ(readFile(store), "{broken");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], store.string() + " could not be decoded; kept a copy as " + copy.string() +
                           " before rewriting it.");

  // With no source there is nothing to copy, and that is reported by an exception, in contrast to
  // readFileIfExists(), which returns nullopt for a missing file.
  EXPECT_THROW(keepUndecodableFile(dir / "missing", {}), fs::filesystem_error);
}

}  // namespace
}  // namespace trel
