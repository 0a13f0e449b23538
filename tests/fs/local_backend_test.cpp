// The local backend and transfers between local backends, on temporary directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fs/local_file_system_backend.h"
#include "support/async_test.h"
#include "support/config_test_support.h"
#include "support/expect_throws.h"
#include "support/process.h"
#include "support/small_tmpfs.h"

namespace trel {
namespace {

using namespace trel::testing;
namespace fs = std::filesystem;

// Runs the local backend on real files and checks the result by a second route. A test lays out
// files with std::filesystem and plain system calls, drives the backend in a coroutine through the
// fixture's run(), then looks at the disk itself: inode, mode, link count and names left over.
// Inodes come from lstat, so a link would give its own and not its target's. The last test needs
// no files of its own: it changes HOME and asks for the resolved home directory.
ino_t inodeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// Follows links, unlike inodeOf. The mask drops the file type bits, so a regular file of mode 0640
// gives just 0640. If stat fails, the zeroed struct makes this return 0 after the failure is
// recorded.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Makes the checks independent of listing order. Two entries of one name would collapse into one,
// and looking up an absent name with [] adds a default entry, so compare the size before looking
// names up.
std::map<std::string, FsEntry> byName(const std::vector<FsEntry>& entries) {
  std::map<std::string, FsEntry> map;
  for (const FsEntry& entry : entries) map[entry.name] = entry;
  return map;
}

class LocalBackendTest : public ::testing::Test {
 protected:
  // Bodies capture test locals by reference, and tests read those locals right after run(), so the
  // coroutine must have finished by the time it returns. Inside a body use EXPECT_ and not
  // ASSERT_: a fatal assertion expands to a plain return, which a coroutine does not allow.
  template <typename Body>
  void run(Body body) {
    runAsync([&](asio::any_io_executor) -> asio::awaitable<void> { co_await body(); });
  }
  // The backend takes paths as strings, while the disk helpers take dir_ / name. Both spell the
  // same absolute path, so error messages can be compared in full.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  TempDir dir_{"trel-fs"};
  LocalFileSystemBackend local_;
};

// Listing never follows links: a link has its target's type, size and time,
// a dangling one the not-found status.
TEST_F(LocalBackendTest, ListingShowsLinksAsLinks) {
  writeFile(dir_ / "file.txt", "hello", 0640);
  fs::create_directory(dir_ / "sub");
  writeFile(dir_ / "sub" / "inner", "x");
  // The target is relative to the link's own directory, and the listing must give it back as
  // written, "sub", not resolved.
  fs::create_directory_symlink("sub", dir_ / "to-sub");
  fs::create_symlink("missing", dir_ / "dangling");
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(local_.label(), "Local");
    EXPECT_TRUE(local_.isLocal());
    auto entries = byName(co_await local_.listDirectory(dir_.path().string()));
    // file.txt, sub, to-sub and dangling: the file inside sub is not counted, as a listing goes
    // one level deep.
    EXPECT_EQ(entries.size(), 4u);
    const FsEntry& file = entries["file.txt"];
    EXPECT_EQ(file.path, path("file.txt"));
    EXPECT_EQ(file.size, 5);
    // The mode carries the file type as well as the permissions, as st_mode does.
    EXPECT_EQ(file.mode, static_cast<std::uint32_t>(S_IFREG | 0640));
    EXPECT_FALSE(file.isLink);
    EXPECT_GT(file.modified, FsEntry::Time{});
    EXPECT_TRUE(entries["sub"].isDirectory);
    EXPECT_EQ(entries["sub"].size, 0);
    const FsEntry& toSub = entries["to-sub"];
    EXPECT_TRUE(toSub.isLink);
    EXPECT_TRUE(toSub.isDirectory);
    EXPECT_EQ(toSub.linkTarget, std::optional<std::string>("sub"));
    const FsEntry& dangling = entries["dangling"];
    EXPECT_TRUE(dangling.isLink);
    EXPECT_FALSE(dangling.isDirectory);
    // With no target to measure, the size is -1, which keeps it apart from an empty file or a
    // directory, both 0. Mode and time stay at their zero values.
    EXPECT_EQ(dangling.size, -1);
    EXPECT_EQ(dangling.mode, 0u);
    EXPECT_EQ(dangling.modified, FsEntry::Time{});

    auto stat = co_await local_.stat(path("to-sub"));
    EXPECT_TRUE(stat && stat->isLink && stat->isDirectory && stat->name == "to-sub");
    // A missing path is an ordinary answer for stat, an empty optional, whereas listing a missing
    // directory throws.
    EXPECT_EQ(co_await local_.stat(path("nothing")), std::nullopt);
    auto fileStat = co_await local_.stat(path("file.txt"));
    // Listing and stat must describe a file identically. The reference is still valid here because
    // adding to a std::map does not move its elements.
    EXPECT_EQ(fileStat, std::optional<FsEntry>(file));

    co_await expectThrowsWithMessage<FsException>(local_.listDirectory(path("nothing")),
                                                  "Directory does not exist: " + path("nothing"));
  });
}

// Reading takes regular files only (a FIFO would block), and a limited read
// says the file was cut only when it really holds more.
TEST_F(LocalBackendTest, ReadsRegularFilesOnly) {
  writeFile(dir_ / "ten", "0123456789");
  fs::create_directory(dir_ / "dir");
  // Nothing ever opens this FIFO for writing, so an ordinary blocking open for reading would hang
  // the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(toText(co_await local_.readFile(path("ten"))), "0123456789");
    struct Case {
      std::size_t limit;
      std::string bytes;
      bool truncated;
    };
    // The file has ten bytes, so the edge is between 9 and 10: a limit of 9 cuts one byte off, a
    // limit of 10 takes exactly everything and is not a cut. A limit of 0 returns nothing yet
    // still reports that there is more.
    for (const Case& c : std::vector<Case>{{4, "0123", true},
                                           {9, "012345678", true},
                                           {10, "0123456789", false},
                                           {11, "0123456789", false},
                                           {0, "", true}}) {
      FsFileHead head = co_await local_.readFileHead(path("ten"), c.limit);
      EXPECT_EQ(toText(head.bytes), c.bytes) << c.limit;
      EXPECT_EQ(head.truncated, c.truncated) << c.limit;
    }
    // A directory gets the same message as a missing file; only the FIFO is told apart as not
    // regular.
    co_await expectThrowsWithMessage<FsException>(local_.readFile(path("dir")),
                                                  "File not found: " + path("dir"));
    co_await expectThrowsWithMessage<FsException>(local_.readFile(path("none")),
                                                  "File not found: " + path("none"));
    co_await expectThrowsWithMessage<FsException>(local_.readFile(path("fifo")),
                                                  "Not a regular file: " + path("fifo"));
    co_await expectThrowsWithMessage<FsException>(local_.readFileHead(path("fifo"), 10),
                                                  "Not a regular file: " + path("fifo"));
  });
}

// A save replaces the file by a rename, keeping its mode and any link to it;
// a file with other hard links is written in place, so they see the change.
TEST_F(LocalBackendTest, WritesKeepWhatTheFileWas) {
  writeFile(dir_ / "private", "old", 0600);
  writeFile(dir_ / "target", "old", 0640);
  fs::create_symlink("target", dir_ / "link");
  writeFile(dir_ / "shared", "old", 0644);
  fs::create_hard_link(dir_ / "shared", dir_ / "other-name");
  run([&]() -> asio::awaitable<void> {
    // Writing in place would keep the inode. A replacement exists beside the old file until the
    // rename, so it cannot have the same number.
    ino_t before = inodeOf(dir_ / "private");
    co_await local_.writeFile(path("private"), toBytes("new"));
    EXPECT_EQ(readFile(dir_ / "private"), "new");
    EXPECT_EQ(modeOf(dir_ / "private"), 0600u);
    EXPECT_NE(inodeOf(dir_ / "private"), before) << "not replaced by a rename";

    co_await local_.writeFile(path("link"), toBytes("through"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
    EXPECT_EQ(readFile(dir_ / "target"), "through");
    EXPECT_EQ(modeOf(dir_ / "target"), 0640u);

    // A rename here would leave other-name on the old bytes and drop the link count to 1.
    co_await local_.writeFile(path("shared"), toBytes("seen by both"));
    EXPECT_EQ(readFile(dir_ / "other-name"), "seen by both");
    EXPECT_EQ(fs::hard_link_count(dir_ / "shared"), 2u);

    // Missing parent directories are made on the way, and empty content still creates a file.
    co_await local_.writeFile(path("new/deeper/empty"), {});
    EXPECT_EQ(fs::file_size(dir_ / "new" / "deeper" / "empty"), 0u);
    std::vector<std::string> names;
    for (const auto& child : fs::directory_iterator(dir_.path())) names.push_back(child.path().filename());
    // private, target, link, shared, other-name and new. The iterator does not descend, so new
    // counts once.
    EXPECT_EQ(names.size(), 6u) << "a temporary file was left behind";
  });
}

// A file that must stay the same file (other names, another owner) is written
// in place; on a nearly full disk that fails, and then every name still holds
// the old bytes, the failure names its cause, and nothing is left behind. The
// copy of the old content goes next to the file, else to $TMPDIR; with room
// for it in neither, the file is not touched.
TEST_F(LocalBackendTest, FailedInPlaceSavesKeepTheOldContent) {
  if (auto reason = SmallTmpfs::unavailableReason()) GTEST_SKIP() << *reason;
  // The disk holds 1 MiB in all, which the sizes in the cases below are chosen against.
  SmallTmpfs disk(dir_ / "disk", 1 << 20);
  // Lies on the small disk, so that pointing $TMPDIR here offers no extra room.
  fs::create_directory(disk / "tmp");
  const std::string file = (disk / "file").string();
  const std::string refused =
      "Cannot save " + file +
      ": no copy of its old content could be kept (No space left on device); the file "
      "was not changed";
  const std::string putBack =
      "Cannot write " + file + " in place: No space left on device; its old content was put back";
  struct Case {
    const char* what;
    std::size_t oldSize;
    std::size_t newSize;
    bool tmpOnTheDisk;    // $TMPDIR on the full disk too
    std::string failure;  // empty: the save succeeds
  };
  // In the first case the 21 old bytes are easily kept, then 2 MiB cannot fit on 1 MiB and they
  // are put back. In the others the file takes 600 of 1024 KiB, so a second 600 KiB does not fit
  // beside it. The 100 KiB of new content would fit, so the outcome depends only on whether
  // $TMPDIR can take the old content.
  const std::vector<Case> cases = {
      {"new content larger than the disk", 21, 2 << 20, false, putBack},
      {"no room for the old content anywhere", 600 << 10, 100 << 10, true, refused},
      {"the old content kept in $TMPDIR", 600 << 10, 100 << 10, false, ""},
  };
  // Either reason alone must force writing in place: a second name with the owner unchanged, or a
  // foreign owner with a single name.
  for (bool hardLink : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (hardLink ? ", hard-linked" : ", owned by someone else"));
      // A file left from the previous round would use up the space the case counts on, and would
      // bring its links or owner along.
      for (const auto& child : fs::directory_iterator(disk.path())) {
        if (child.path().filename() != "tmp") fs::remove(child.path());
      }
      // The newline is part of the count, so the file has exactly oldSize bytes.
      const std::string oldContent = std::string(c.oldSize - 1, 'o') + "\n";
      writeFile(disk / "file", oldContent);
      if (hardLink) {
        fs::create_hard_link(disk / "file", disk / "other-name");
      } else {
        ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
      }
      ScopedEnv tmpdir("TMPDIR",
                       c.tmpOnTheDisk ? std::optional<std::string>((disk / "tmp").string()) : std::nullopt);
      const std::string newContent(c.newSize, 'n');
      std::string outcome;
      run([&]() -> asio::awaitable<void> {
        // The outcome is the error's message, or "no error" when the save went through.
        outcome = co_await outcomeOf(local_.writeFile(file, toBytes(newContent)));
      });
      const std::string& expected = c.failure.empty() ? newContent : oldContent;
      EXPECT_EQ(outcome, c.failure.empty() ? "no error" : c.failure);
      // Compared inside EXPECT_TRUE so that a failure does not print hundreds of kilobytes.
      EXPECT_TRUE(readFile(disk / "file") == expected) << "the file holds other bytes";
      if (hardLink) {
        EXPECT_TRUE(readFile(disk / "other-name") == expected) << "its other name holds other bytes";
      } else {
        EXPECT_EQ(fs::status(disk / "file").permissions() & fs::perms::all, fs::perms(0644));
      }
      std::vector<std::string> names;
      // Goes into tmp as well, so a copy of the old content forgotten there shows up as an extra
      // name.
      for (const auto& child : fs::recursive_directory_iterator(disk.path())) {
        names.push_back(child.path().filename());
      }
      std::sort(names.begin(), names.end());
      const std::vector<std::string> expectedNames =
          hardLink ? std::vector<std::string>{"file", "other-name", "tmp"}
                   : std::vector<std::string>{"file", "tmp"};
      EXPECT_EQ(names, expectedNames);
    }
  }
}

// A root is refused however it is spelled, "/tmp/.." included, even for a recursive delete.
// Deleting something missing is no error, a link is removed without touching its target, and a
// directory with content goes only when recursive is set.
TEST_F(LocalBackendTest, DeleteRefusesRootAndRemovesLinksOnly) {
  fs::create_directories(dir_ / "full" / "sub");
  writeFile(dir_ / "full" / "sub" / "f", "x");
  fs::create_directory_symlink("full", dir_ / "link");
  run([&]() -> asio::awaitable<void> {
    for (const char* root : {"/", ".", "", "/tmp/.."}) {
      co_await expectThrowsWithMessage<FsException>(local_.deleteEntry(root, true),
                                                    "Refusing to delete root directory");
    }
    co_await local_.deleteEntry(path("missing"), false);
    co_await local_.deleteEntry(path("link"), true);
    // symlink_status looks at the link itself. A plain exists() on the path would follow the link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
    EXPECT_TRUE(fs::exists(dir_ / "full" / "sub" / "f"));
    EXPECT_NE(co_await outcomeOf(local_.deleteEntry(path("full"), false)), "no error");
    co_await local_.deleteEntry(path("full"), true);
    EXPECT_FALSE(fs::exists(dir_ / "full"));
  });
}

// A copy never follows a link (a cycle cannot make it loop) and never goes
// into its own source; neither does a move.
TEST_F(LocalBackendTest, CopiesAndMovesStayOutOfTheirOwnSubtree) {
  fs::create_directories(dir_ / "tree" / "sub");
  writeFile(dir_ / "tree" / "sub" / "f", "data", 0600);
  fs::create_directory_symlink("..", dir_ / "tree" / "sub" / "up");  // a cycle
  // A second way into tree whose spelling does not start with tree's path.
  fs::create_directory_symlink("tree", dir_ / "alias");
  run([&]() -> asio::awaitable<void> {
    co_await local_.copyWithin(path("tree"), path("copy"));
    EXPECT_EQ(readFile(dir_ / "copy" / "sub" / "f"), "data");
    EXPECT_EQ(modeOf(dir_ / "copy" / "sub" / "f"), 0600u);
    EXPECT_TRUE(fs::is_symlink(dir_ / "copy" / "sub" / "up"));
    // The link's text is copied unchanged, so in the copy it leads to copy and no longer to tree.
    EXPECT_EQ(fs::read_symlink(dir_ / "copy" / "sub" / "up"), "..");
    // The source itself, a path below it that does not exist yet, and one that gets inside only
    // through the alias. Comparing path strings would miss the last, so links have to be resolved
    // first.
    for (const std::string& into : {path("tree"), path("tree/sub/x"), path("alias/sub/y")}) {
      co_await expectThrowsWithMessage<FsException>(local_.copyWithin(path("tree"), into),
                                                    "Cannot copy a directory into itself: " + path("tree"));
      co_await expectThrowsWithMessage<FsException>(local_.rename(path("tree"), into),
                                                    "Cannot move a directory into itself: " + path("tree"));
    }
    co_await expectThrowsWithMessage<FsException>(local_.copyWithin(path("none"), path("x")),
                                                  "Source not found: " + path("none"));
    co_await expectThrowsWithMessage<FsException>(local_.rename(path("none"), path("x")),
                                                  "Not found: " + path("none"));
    co_await local_.rename(path("copy"), path("moved"));
    EXPECT_EQ(readFile(dir_ / "moved" / "sub" / "f"), "data");
    EXPECT_FALSE(fs::exists(dir_ / "copy"));
  });
}

// /dev/shm is a file system of its own: rename(2) cannot cross it.
TEST_F(LocalBackendTest, MovesAcrossFileSystemsCopyThenDelete) {
  struct stat here {
  }, there{};
  // With both on one device a plain rename would succeed and the copy-then-delete path would not
  // be exercised, hence the skip.
  if (::stat(dir_.path().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  fs::create_directories(dir_ / "tree" / "sub");
  writeFile(dir_ / "tree" / "sub" / "f", "data");
  // The process id keeps test runs at the same time from sharing a directory.
  fs::path away = fs::path("/dev/shm") / ("trel-fs-" + std::to_string(::getpid()));
  run([&]() -> asio::awaitable<void> {
    // A whole directory crosses on the way out, a single file on the way back.
    co_await local_.rename(path("tree"), away.string());
    EXPECT_FALSE(fs::exists(dir_ / "tree"));
    EXPECT_EQ(readFile(away / "sub" / "f"), "data");
    co_await local_.rename((away / "sub" / "f").string(), path("back"));
    EXPECT_EQ(readFile(dir_ / "back"), "data");
  });
  // This lies outside dir_ and still holds the emptied sub directory.
  fs::remove_all(away);
}

// Two local backends are one side: the copy is the backend's own.
TEST_F(LocalBackendTest, TransfersBetweenLocalBackends) {
  fs::create_directories(dir_ / "src" / "tree");
  writeFile(dir_ / "src" / "tree" / "a", "A");
  fs::create_directory(dir_ / "dst");
  LocalFileSystemBackend other("Other");
  run([&]() -> asio::awaitable<void> {
    auto entry = co_await local_.stat(path("src/tree"));
    EXPECT_TRUE(entry);
    std::vector<std::string> progress;
    auto record = [&](const std::string& p) { progress.push_back(p); };
    // The destination backend and directory come first, the source backend after the progress
    // callback.
    co_await FsTransfer::copyEntry(other, path("dst"), *entry, record, local_);
    EXPECT_EQ(readFile(dir_ / "dst" / "tree" / "a"), "A");
    // The last argument replaces the entry's own name, so the move does not meet the tree just
    // copied to dst.
    co_await FsTransfer::moveEntry(other, path("dst"), *entry, record, local_, "renamed");
    EXPECT_EQ(readFile(dir_ / "dst" / "renamed" / "a"), "A");
    EXPECT_FALSE(fs::exists(dir_ / "src" / "tree"));
    // One call for the copy and one for the move, each with the source path; the file inside the
    // tree is not reported separately.
    EXPECT_EQ(progress, (std::vector<std::string>{path("src/tree"), path("src/tree")}));
    // Source and destination directory are the same here, so the target would be
    // dst/renamed/renamed, inside the source.
    co_await expectThrowsWithMessage<FsException>(
        FsTransfer::copyEntry(local_, path("dst/renamed"), *co_await local_.stat(path("dst/renamed")), {},
                              local_),
        "Cannot copy a directory into itself: " + path("dst/renamed"));
  });
}

// A home inside an app container is cut back to the part before /Library/Containers, so
// /Users/someone/Library/Containers/app.id/Data gives /Users/someone; another home is returned as
// it is. The paths need not exist.
TEST(LocalHome, SandboxContainersAreLeft) {
  const char* saved = std::getenv("HOME");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  std::string keep = saved ? saved : "";
  struct Case {
    std::string home, resolved;
  };
  for (const Case& c : std::vector<Case>{{"/Users/someone/Library/Containers/app.id/Data", "/Users/someone"},
                                         {"/home/u", "/home/u"}}) {
    ::setenv("HOME", c.home.c_str(), 1);
    EXPECT_EQ(LocalFileSystemBackend::resolveHomeDir(), c.resolved);
  }
  ::setenv("HOME", "", 1);
  ::unsetenv("USERPROFILE");
  // An empty HOME counts as none, and with USERPROFILE unset too the current directory is the last
  // resort.
  EXPECT_EQ(LocalFileSystemBackend::resolveHomeDir(), fs::current_path().string());
  if (saved) ::setenv("HOME", keep.c_str(), 1);
}

}  // namespace
}  // namespace trel
