// The SSH backend against a real sshd with the project's client: every
// operation, saves that keep what a file was, names that hold anything, login
// shells of every kind (and one without python3), transfers both ways.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/ssh_client.h"
#include "fs/local_file_system_backend.h"
#include "fs/ssh_file_system_backend.h"
#include "support/accept_any_host_key.h"
#include "support/async_test.h"
#include "support/expect_throws.h"
#include "support/process.h"
#include "support/small_tmpfs.h"
#include "support/sshd_fixture.h"

namespace trel {
namespace {

using namespace trel::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Inside coroutine bodies (where ASSERT_* cannot return): fail and end the body.
#define CO_ASSERT_TRUE(condition)                              \
  if (!(condition)) {                                          \
    ADD_FAILURE() << #condition;                               \
    throw std::runtime_error("assertion failed: " #condition); \
  }

/// Hands `path` and everything below it to the account, as if it had made them.
void giveTo(const TestAccount& account, const fs::path& path) {
  // Looks up the uid and gid for lchown. The account has to exist already: without it the test
  // fails here and nothing changes owner.
  const passwd* pw = ::getpwnam(account.user.c_str());
  ASSERT_NE(pw, nullptr);
  // lchown changes a link itself and never what it leads to, so a dangling link can be handed over
  // too. The ASSERT returns from this lambda alone, so one failure is recorded and the remaining
  // entries are still tried.
  auto own = [&](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p; };
  own(path);
  // symlink_status keeps a link to a directory from counting as a directory, and the recursive
  // iterator does not enter linked directories by default. The walk therefore stays below `path`,
  // even where a tree holds a link to its own parent.
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& child : fs::recursive_directory_iterator(path)) own(child.path());
  }
}

// Follows links, so for a link this is the mode of its target. The mask 07777 keeps setuid, setgid
// and sticky next to the nine permission bits. If stat fails, the failure is recorded and the
// zeroed struct gives mode 0.
mode_t modeOfPath(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A set drops duplicates, so an entry listed twice would not show here. Tests that care also
// compare entries.size() with the number of names expected.
std::set<std::string> namesOf(const std::vector<FsEntry>& entries) {
  std::set<std::string> names;
  for (const FsEntry& entry : entries) names.insert(entry.name);
  return names;
}

// Returns a pointer into `entries`, good only while that vector lives unchanged, or nullptr when
// no entry has the name. Inside coroutines the result goes through CO_ASSERT_TRUE before its
// fields are read.
const FsEntry* find(const std::vector<FsEntry>& entries, const std::string& name) {
  for (const FsEntry& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

/// Saves over a file that must stay the same file, on a 1 MiB disk: what the
/// file held, what is saved, and how the save ends ("" when it succeeds; the
/// file's path stands for "@").
struct InPlaceCase {
  const char* what;
  // At least 1: the tests build the old content as oldSize - 1 times 'o' and a final newline, so
  // 21 means twenty letters and "\n".
  std::size_t oldSize;
  std::size_t newSize;
  // Holds at most one "@", as withPath replaces just the first. An empty text also marks the case
  // where the save must succeed, which the backend test uses for its locked directory.
  std::string failure;
};

// The sizes pick the step that runs out of room on a disk of 1024 KiB. 2048 KiB of new content
// does not fit at all. 600 KiB fits once as a stored copy, but writing it again in place would
// need 1200 KiB. With 600 KiB of old content, a second copy of it cannot fit, though the 100 KiB
// of new content does. Changing the disk size means choosing these numbers again.
const std::vector<InPlaceCase>& inPlaceFailures() {
  static const std::vector<InPlaceCase> cases = {
      {"new content larger than the disk", 21, 2 << 20,
       "Cannot save @: the new content could not be stored first (No space left on device); the file was not "
       "changed"},
      {"new content larger than the room left", 21, 600 << 10,
       "Cannot write @ in place: No space left on device; its old content was put back"},
      {"no room for the old content", 600 << 10, 100 << 10,
       "Cannot save @: no copy of its old content could be kept (No space left on device); the file was not "
       "changed"},
  };
  return cases;
}

// Takes the text by value, so the shared table of cases stays as it is. Text without "@" comes
// back unchanged, and a "@" inside the path is not replaced again.
std::string withPath(std::string text, const std::string& path) {
  if (std::size_t at = text.find('@'); at != std::string::npos) text.replace(at, 1, path);
  return text;
}

/// The names below `dir`, sorted.
std::vector<std::string> namesBelow(const fs::path& dir) {
  std::vector<std::string> names;
  // Keeps the last part of each path only: a file in "locked" gives the two names "locked" and
  // "file". Duplicates stay, since this is a vector, so an extra file shows up in a comparison
  // even when its name is already there.
  for (const auto& child : fs::recursive_directory_iterator(dir)) names.push_back(child.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Shared ground for the tests that log in. A test prepares files straight on the disk, acts on
// them through the backend, and looks at the disk again; that works because sshd runs on this same
// machine and serves the same file system.
class SshBackendTest : public ::testing::Test {
 protected:
  // A skip during SetUp keeps the test body from running, so the bodies can take a usable sshd for
  // granted.
  void SetUp() override {
    if (auto reason = sshdUnavailableReason()) GTEST_SKIP() << *reason;
  }

  /// Runs `body` with a backend logged in to `account` on a fresh sshd.
  template <typename Body>
  void withBackend(const TestAccount& account, Body body) {
    // Declared outside the coroutine so that the server outlives the client and the backend
    // created inside it, and its log can still be read when the login fails.
    SshdServer server;
    // `body` is usually a lambda that is itself a coroutine. Such a lambda keeps its captures in
    // the closure object, not in the coroutine frame, so the closure must live until the coroutine
    // ends; withBackend holds it by value for the whole run.
    runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto client = co_await SSHClient::connect(ex, "127.0.0.1", static_cast<std::uint16_t>(server.port()),
                                                10s, acceptAnyHostKey());
      EXPECT_TRUE(co_await client->authenticatePassword(account.user, account.password)) << server.log();
      SshFileSystemBackend remote(client, "test-host");
      // The exception is kept and thrown again after close(), so the client is closed whether the
      // body ends normally or by a failed CO_ASSERT_TRUE, and the failure still reaches runAsync.
      std::exception_ptr failure;
      try {
        co_await body(remote);
      } catch (...) {
        failure = std::current_exception();
      }
      client->close();
      if (failure) std::rethrow_exception(failure);
    });
  }

  /// A fresh directory of the account's, in its home.
  fs::path remoteDir(const TestAccount& account, const std::string& name) {
    fs::path dir = account.home / name;
    // Clears what an earlier run left in the account's home, so a test that counts or compares
    // entries starts from nothing.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Hands over just the empty directory. Files a test adds afterwards belong to the user running
    // the tests, which is why tests call giveTo again once they have filled it.
    giveTo(account, dir);
    return dir;
  }
};

// Walks through the operations in one session, and the order matters: "ten" is read before it is
// renamed away, "sub" is copied before it is deleted, and the link to it is deleted while "sub" is
// still there to prove that the link was not followed.
TEST_F(SshBackendTest, Operations) {
  const TestAccount& account = testAccountWithShell(TestShell::sh);
  fs::path dir = remoteDir(account, "ops");
  writeFile(dir / "ten", "0123456789", 0640);
  fs::create_directories(dir / "sub" / "deeper");
  writeFile(dir / "sub" / "deeper" / "f", "deep");
  fs::create_directory_symlink("sub", dir / "to-sub");
  fs::create_symlink("missing", dir / "dangling");
  // Opening a fifo for reading normally blocks until a writer comes, so the backend has to refuse
  // it by its type rather than try to read it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  giveTo(account, dir);
  const std::string d = dir.string();
  withBackend(account, [&](SshFileSystemBackend& remote) -> asio::awaitable<void> {
    EXPECT_FALSE(remote.isLocal());
    EXPECT_EQ(remote.label(), "test-host");
    EXPECT_EQ(co_await remote.homeDirectory(), account.home.string());

    // The trailing slash is deliberate input: the entry paths checked below must still have a
    // single slash, as in d + "/ten".
    auto entries = co_await remote.listDirectory(d + "/");
    EXPECT_EQ(namesOf(entries), (std::set<std::string>{"ten", "sub", "to-sub", "dangling", "fifo"}));
    const FsEntry* ten = find(entries, "ten");
    CO_ASSERT_TRUE(ten);
    EXPECT_EQ(ten->path, d + "/ten");
    EXPECT_EQ(ten->size, 10);
    EXPECT_EQ(ten->mode, 0640u);
    EXPECT_GT(ten->modified, FsEntry::Time{});
    const FsEntry* toSub = find(entries, "to-sub");
    CO_ASSERT_TRUE(toSub);
    // A link to a directory sets both flags, and its target is the text stored in the link, "sub",
    // not a resolved path.
    EXPECT_TRUE(toSub->isLink && toSub->isDirectory);
    EXPECT_EQ(toSub->linkTarget, std::optional<std::string>("sub"));
    EXPECT_TRUE(find(entries, "dangling")->isLink);

    auto stat = co_await remote.stat(d + "/ten");
    EXPECT_TRUE(stat && stat->name == "ten" && stat->size == 10 && stat->mode == 0640u);
    // A missing path is an answer here, not an error: stat gives nullopt where listDirectory and
    // readFile throw.
    EXPECT_EQ(co_await remote.stat(d + "/nothing"), std::nullopt);

    co_await expectThrowsWithMessage<FsException>(
        remote.listDirectory(d + "/ten"), "Cannot list " + d + "/ten: Not a directory: " + d + "/ten");
    EXPECT_EQ(toText(co_await remote.readFile(d + "/ten")), "0123456789");
    struct Case {
      std::size_t limit;
      std::string bytes;
      bool truncated;
    };
    // The file has ten bytes. A limit of 4 gives "0123" and reports a cut; a limit of exactly 10
    // gives everything and must not report one, so a full buffer alone does not prove that more
    // follows; 11 lies beyond the end.
    for (const Case& c :
         std::vector<Case>{{4, "0123", true}, {10, "0123456789", false}, {11, "0123456789", false}}) {
      FsFileHead head = co_await remote.readFileHead(d + "/ten", c.limit);
      EXPECT_EQ(toText(head.bytes), c.bytes) << c.limit;
      EXPECT_EQ(head.truncated, c.truncated) << c.limit;
    }
    co_await expectThrowsWithMessage<FsException>(remote.readFile(d + "/fifo"),
                                                  "Not a regular file: " + d + "/fifo");
    // Only the fact of an error is checked, not its wording. The inner lambda drops the bytes to
    // make an awaitable<void>; it is a temporary with captures by reference, which lives until the
    // end of the full expression and so through the co_await.
    EXPECT_NE(co_await outcomeOf([&]() -> asio::awaitable<void> { co_await remote.readFile(d + "/none"); }()),
              "no error");

    // Neither "new" nor "new/dirs" exists yet, so the save has to create the parents, and empty
    // content must still produce a file.
    co_await remote.writeFile(d + "/new/dirs/empty", {});
    EXPECT_EQ(fs::file_size(dir / "new" / "dirs" / "empty"), 0u);
    co_await remote.createDirectory(d + "/made/two");
    EXPECT_TRUE(fs::is_directory(dir / "made" / "two"));
    co_await remote.rename(d + "/ten", d + "/made/ten");
    EXPECT_EQ(readFile(dir / "made" / "ten"), "0123456789");
    co_await remote.copyWithin(d + "/sub", d + "/sub-copy");
    EXPECT_EQ(readFile(dir / "sub-copy" / "deeper" / "f"), "deep");
    // Copying a link gives another link, not a copy of the directory it leads to.
    co_await remote.copyWithin(d + "/to-sub", d + "/link-copy");
    EXPECT_TRUE(fs::is_symlink(dir / "link-copy"));
    // Such a copy would keep meeting its own output below the source, so it must be refused before
    // anything is written.
    co_await expectThrowsWithMessage<FsException>(remote.copyWithin(d + "/sub", d + "/sub/deeper/x"),
                                                  "Cannot copy a directory into itself: " + d + "/sub");
    co_await expectThrowsWithMessage<FsException>(remote.rename(d + "/sub", d + "/sub/x"),
                                                  "Cannot move a directory into itself: " + d + "/sub");

    // These forms all mean the root or the current directory. "/x/.." does so only once it is
    // normalized, so comparing the text with "/" would not be enough. They are tried with the
    // recursive flag set, where a wrong answer would cost the most.
    for (const char* root : {"/", ".", "", "/x/.."}) {
      co_await expectThrowsWithMessage<FsException>(remote.deleteEntry(root, true),
                                                    "Refusing to delete root or current directory");
    }
    // Without the recursive flag a directory that is not empty must survive. rfind with position 0
    // tests for a prefix; the rest of the message is rm's own wording, which differs between
    // hosts.
    std::string failure = co_await outcomeOf(remote.deleteEntry(d + "/sub", false));
    EXPECT_EQ(failure.rfind("rm failed for " + d + "/sub: ", 0), 0u) << failure;
    // Even a recursive delete of a link removes the link alone; the file below "sub" must still be
    // there afterwards.
    co_await remote.deleteEntry(d + "/to-sub", true);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "to-sub")));
    EXPECT_TRUE(fs::exists(dir / "sub" / "deeper" / "f"));
    co_await remote.deleteEntry(d + "/sub", true);
    EXPECT_FALSE(fs::exists(dir / "sub"));
  });
}

// A command that hangs ends after its limit, with its channel closed.
TEST_F(SshBackendTest, AHangingCommandTimesOutWithItsChannelClosed) {
  const TestAccount& account = testAccountWithShell(TestShell::sh);
  withBackend(account, [&](SshFileSystemBackend& remote) -> asio::awaitable<void> {
    // exec makes sleep take the place of the shell, so the command itself is what hangs, for 100
    // seconds against a limit of one.
    co_await expectThrowsWithMessage<FsException>(remote.runSh("exec sleep 100", 1s),
                                                  "Remote command timed out");
    // A channel may already be gone from the connection's map, which is fine; one that is still
    // listed must be closed, otherwise each timeout would leave a channel open on a connection
    // that goes on being used.
    for (const auto& [id, channel] : remote.client()->connection()->channels()) {
      EXPECT_TRUE(channel->isClosed()) << id;
    }
  });
}

// A file that must stay the same file (other names, another owner) is written
// in place; on a nearly full disk that fails, and then every name still holds
// the old bytes, the failure names its cause, and nothing is left behind. In a
// directory the account cannot write, the private copies go to the temporary
// directory.
TEST_F(SshBackendTest, FailedInPlaceSavesKeepTheOldContent) {
  if (auto reason = SmallTmpfs::unavailableReason()) GTEST_SKIP() << *reason;
  const TestAccount& account = testAccountWithShell(TestShell::sh);
  const passwd* pw = ::getpwnam(account.user.c_str());
  ASSERT_NE(pw, nullptr);
  fs::remove_all(account.home / "disk");
  SmallTmpfs disk(account.home / "disk", 1 << 20);
  // Hands over the top directory of the new disk, so the account can create its private copies
  // beside the file in the cases without a locked directory.
  giveTo(account, disk.path());
  std::vector<InPlaceCase> cases = inPlaceFailures();
  // The sizes are those of the case that fails for lack of room, 600 KiB old and 100 KiB new. Here
  // the save succeeds, because the copies go to the temporary directory and take nothing from the
  // small disk.
  cases.push_back({"a directory the account cannot write", 600 << 10, 100 << 10, ""});
  withBackend(account, [&](SshFileSystemBackend& remote) -> asio::awaitable<void> {
    // Two reasons why a file must be written in place: a second name that would keep the old bytes
    // if the file were replaced, or an owner that the account could not give to a replacement.
    for (bool hardLink : {true, false}) {
      for (const InPlaceCase& c : cases) {
        const std::string what = std::string(c.what) + (hardLink ? ", hard-linked" : ", owned by root");
        // Each round starts with the whole disk free, since the cases depend on exactly how much
        // room is left.
        for (const auto& child : fs::directory_iterator(disk.path())) fs::remove_all(child.path());
        const bool locked = c.failure.empty();
        const fs::path dir = locked ? disk / "locked" : disk.path();
        fs::create_directories(dir);  // owned by root
        const std::string oldContent = std::string(c.oldSize - 1, 'o') + "\n";
        // Mode 0666 lets the account write the file even when it stays root's, so a save fails for
        // lack of room and not for lack of permission.
        writeFile(dir / "file", oldContent, 0666);
        if (hardLink) {
          giveTo(account, dir / "file");
          fs::create_hard_link(dir / "file", dir / "other-name");
        }
        const std::string file = (dir / "file").string();
        const std::string newContent(c.newSize, 'n');
        std::string outcome = co_await outcomeOf(remote.writeFile(file, toBytes(newContent)));
        EXPECT_EQ(outcome,
                  locked ? "no error" : "Failed to write " + file + " (exit 1): " + withPath(c.failure, file))
            << what;
        const std::string& expected = locked ? newContent : oldContent;
        // Compared inside EXPECT_TRUE so that a failure prints one short line and not hundreds of
        // KiB of content.
        EXPECT_TRUE(readFile(dir / "file") == expected) << what << ": the file holds other bytes";
        if (hardLink) {
          EXPECT_TRUE(readFile(dir / "other-name") == expected)
              << what << ": its other name holds other bytes";
        }
        EXPECT_EQ(modeOfPath(dir / "file"), 0666u) << what;
        // The exact list of names that may remain: a private copy left on the disk would be an
        // additional name and fail the comparison.
        std::vector<std::string> names =
            hardLink ? std::vector<std::string>{"file", "other-name"} : std::vector<std::string>{"file"};
        if (locked) names.push_back("locked");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(namesBelow(disk.path()), names) << what;
      }
    }
  });
  // Looks for copies left in the temporary directory. Files of other users may carry the same
  // prefix, so only the account's uid counts, and a file that vanishes before lstat is passed
  // over.
  for (const auto& child : fs::directory_iterator("/tmp")) {
    struct stat info {};
    if (child.path().filename().string().rfind(".trel_", 0) == 0 &&
        ::lstat(child.path().c_str(), &info) == 0) {
      EXPECT_NE(info.st_uid, pw->pw_uid) << child.path() << " was left behind";
    }
  }
}

// A new file gets the mode the shell gives new files, 0666 without the
// account's umask, whether a save or a copy from elsewhere made it; an existing
// file keeps its own.
TEST_F(SshBackendTest, NewFilesGetTheModeOfTheAccountsUmask) {
  const TestAccount& account = testAccountWithShell(TestShell::sh);
  fs::path dir = remoteDir(account, "modes");
  writeFile(dir / "existing", "old", 0640);
  giveTo(account, dir);
  TempDir local("trel-fs-modes");
  writeFile(local / "private", "from the local disk", 0600);
  LocalFileSystemBackend disk;
  const std::string d = dir.string();
  withBackend(account, [&](SshFileSystemBackend& remote) -> asio::awaitable<void> {
    FsScriptResult umask = co_await remote.runSh("umask\n");
    CO_ASSERT_TRUE(umask.exitCode == 0 && umask.marked);
    // umask prints octal, so the text is read in base 8, and stoul stops at the newline. With
    // "0022" the expected mode is 0666 & ~022 = 0644.
    const mode_t expected = 0666 & ~static_cast<mode_t>(std::stoul(toText(umask.output), nullptr, 8));
    // With a umask such as 077 the expected mode would be 0600, the same as the local source
    // file's. The test could then not tell a mode that follows the umask from one that was merely
    // carried over.
    CO_ASSERT_TRUE(expected != 0600);

    co_await remote.writeFile(d + "/saved", toBytes("new"));
    EXPECT_EQ(modeOfPath(dir / "saved"), expected);
    co_await remote.writeFile(d + "/new dir/saved", {});
    EXPECT_EQ(modeOfPath(dir / "new dir" / "saved"), expected);
    auto source = co_await disk.stat((local / "private").string());
    CO_ASSERT_TRUE(source);
    // The source has mode 0600, yet the copy must get the account's default mode: a copy from
    // another backend counts as a new file.
    co_await FsTransfer::copyEntry(remote, d, *source, {}, disk);
    EXPECT_EQ(readFile(dir / "private"), "from the local disk");
    EXPECT_EQ(modeOfPath(dir / "private"), expected);
    co_await remote.writeFile(d + "/existing", toBytes("new"));
    EXPECT_EQ(modeOfPath(dir / "existing"), 0640u);
  });
}

// Copies and moves between the local disk and the host, both ways: every
// path is reported once, directories before their contents, links stay links.
TEST_F(SshBackendTest, TransfersBothWays) {
  const TestAccount& account = testAccountWithShell(TestShell::sh);
  fs::path dir = remoteDir(account, "transfers");
  TempDir local("trel-fs-local");
  fs::create_directories(local / "tree" / "sub");
  writeFile(local / "tree" / "a", "A");
  // The middle line is the marker text itself, so file content that looks like the marker must
  // cross in both directions unharmed.
  writeFile(local / "tree" / "sub" / "b", "B\n@@TREL-FS1@@\nB");
  fs::create_directory_symlink("..", local / "tree" / "sub" / "up");  // a cycle
  LocalFileSystemBackend disk;
  const std::string d = dir.string();
  withBackend(account, [&](SshFileSystemBackend& remote) -> asio::awaitable<void> {
    std::vector<std::string> progress;
    auto record = [&](const std::string& p) { progress.push_back(p); };
    auto tree = co_await disk.stat((local / "tree").string());
    CO_ASSERT_TRUE(tree);
    // The destination backend and directory come first and the backend that holds the source comes
    // last; `record` receives source paths.
    co_await FsTransfer::copyEntry(remote, d, *tree, record, disk);
    EXPECT_EQ(readFile(dir / "tree" / "a"), "A");
    EXPECT_EQ(readFile(dir / "tree" / "sub" / "b"), "B\n@@TREL-FS1@@\nB");
    EXPECT_EQ(fs::read_symlink(dir / "tree" / "sub" / "up"), "..");
    std::vector<std::string> sorted = progress;
    std::sort(sorted.begin(), sorted.end());
    const std::string t = (local / "tree").string();
    // The sorted vector keeps duplicates, so equality proves that the five paths were each
    // reported exactly once. Their order is checked separately below on the unsorted list.
    EXPECT_EQ(sorted, (std::vector<std::string>{t, t + "/a", t + "/sub", t + "/sub/b", t + "/sub/up"}));
    auto position = [&](const std::string& p) { return std::find(progress.begin(), progress.end(), p); };
    EXPECT_LT(position(t + "/sub"), position(t + "/sub/b"));

    // Back again under another name, as a move: the source goes once the copy is whole.
    auto remoteTree = co_await remote.stat(d + "/tree");
    CO_ASSERT_TRUE(remoteTree);
    // An empty callback is allowed, and the last argument gives the copy a new name, so "tree"
    // arrives as "back" next to the original local tree.
    co_await FsTransfer::moveEntry(disk, local.path().string(), *remoteTree, {}, remote, "back");
    EXPECT_EQ(readFile(local / "back" / "sub" / "b"), "B\n@@TREL-FS1@@\nB");
    EXPECT_TRUE(fs::is_symlink(local / "back" / "sub" / "up"));
    EXPECT_FALSE(fs::exists(dir / "tree"));

    auto file = co_await disk.stat((local / "tree" / "a").string());
    co_await FsTransfer::moveEntry(remote, d, *file, {}, disk);
    EXPECT_EQ(readFile(dir / "a"), "A");
    EXPECT_FALSE(fs::exists(local / "tree" / "a"));
    // On one side the host copies by itself.
    auto moved = co_await remote.stat(d + "/a");
    co_await FsTransfer::copyEntry(remote, d, *moved, {}, remote, "a2");
    EXPECT_EQ(readFile(dir / "a2"), "A");
  });
}

// Names that hold anything: bytes that are not UTF-8, newlines, the marker
// text, a leading dash, quotes, " -> ", command substitutions.
const std::vector<std::string>& oddNames() {
  // Each name catches one kind of mistake. "$(touch pwned)" would leave a file "pwned" if a shell
  // ever expanded it, "a -> b" looks like a link in the output of ls, "*" would match its
  // neighbours, and "end\r" loses its last byte if line ends are trimmed.
  static const std::vector<std::string> names = {
      "plain.txt",   "caf\xc3\xa9",     "bad\xff\xfe", "new\nline",      "@@TREL-FS1@@", "@@TREL-FS1@@\nx",
      "-rf",         "it's \"quoted\"", "a -> b",      "$(touch pwned)", " lead space",  "tab\there",
      "back\\slash", ".hidden",         "*",           "car\rriage",     "end\r",
  };
  return names;
}

// Runs each test once per login shell. The test account comes from GetParam(), so the same body
// meets different shells and sets of tools.
class SshBackendShellTest : public SshBackendTest, public ::testing::WithParamInterface<TestShell> {
 protected:
  void SetUp() override {
    SshBackendTest::SetUp();
    // GTEST_SKIP in the base SetUp only returns from that function, so this one would go on; it
    // has to ask whether the test was already skipped.
    if (IsSkipped()) return;
    if (auto reason = testShellUnavailableReason(GetParam())) GTEST_SKIP() << *reason;
  }
};

// Whatever the login shell is or prints, and with or without python3, a
// listing gives every name exactly (never a phantom entry), each entry can be
// read through its path, and a file holding the marker survives a round trip.
TEST_P(SshBackendShellTest, NamesSurviveWhateverTheyHold) {
  const TestAccount& account = testAccountWithShell(GetParam());
  fs::path dir = remoteDir(account, "names");
  for (const std::string& name : oddNames()) writeFile(dir / name, "content of " + name);
  fs::create_directory(dir / "dir\xff");
  fs::create_symlink("bad\xff\xfe", dir / "link\n\xff");
  giveTo(account, dir);
  const std::string d = dir.string();
  withBackend(account, [&](SshFileSystemBackend& remote) -> asio::awaitable<void> {
    EXPECT_EQ(co_await remote.homeDirectory(), account.home.string());
    auto entries = co_await remote.listDirectory(d);
    std::set<std::string> expected(oddNames().begin(), oddNames().end());
    expected.insert("dir\xff");
    expected.insert("link\n\xff");
    EXPECT_EQ(namesOf(entries), expected);
    // The set comparison above hides duplicates; equal sizes rule out an entry that came twice.
    EXPECT_EQ(entries.size(), expected.size());
    for (const FsEntry& entry : entries) {
      EXPECT_EQ(entry.path, d + "/" + entry.name);
      if (entry.name == "dir\xff") {
        EXPECT_TRUE(entry.isDirectory);
      } else if (entry.name == "link\n\xff") {
        EXPECT_TRUE(entry.isLink);
        EXPECT_EQ(entry.linkTarget, std::optional<std::string>("bad\xff\xfe"));
      } else {
        EXPECT_EQ(toText(co_await remote.readFile(entry.path)), "content of " + entry.name)
            << entry.displayName();
      }
    }
    // An expanded command would run in the login directory or in the listed one, so both are
    // searched for the file it would create.
    EXPECT_FALSE(fs::exists(account.home / "pwned"));
    EXPECT_FALSE(fs::exists(dir / "pwned"));

    // The "s" suffix is needed: it keeps the length of the literal, whereas a conversion from a
    // plain C string would stop at the zero byte and lose " after".
    const std::string marked = "@@TREL-FS1@@\nbefore\n@@TREL-FS1@@\n\xff\x00 after"s;
    co_await remote.writeFile(d + "/-rf", toBytes(marked));
    EXPECT_EQ(readFile(dir / "-rf"), marked);
    EXPECT_EQ(toText(co_await remote.readFile(d + "/-rf")), marked);
    auto stat = co_await remote.stat(d + "/new\nline");
    // 19 is the 11 bytes of "content of " plus the 8 bytes of "new\nline", with the newline
    // counted as one.
    EXPECT_TRUE(stat && stat->name == "new\nline" && stat->size == 19);
    co_await remote.rename(d + "/new\nline", d + "/it's \"quoted\"2");
    co_await remote.deleteEntry(d + "/it's \"quoted\"2", false);
    EXPECT_FALSE(fs::exists(dir / "new\nline"));
  });
}

// A save keeps what the file was: its mode, a link to it, its other names; and
// it never replaces what the user could not write. Links are followed with
// readlink where the host has it, else by what ls says.
TEST_P(SshBackendShellTest, SavesKeepWhatTheFileWas) {
  const TestAccount& account = testAccountWithShell(GetParam());
  fs::path dir = remoteDir(account, "saves");
  writeFile(dir / "private", "old", 0600);
  writeFile(dir / "odd mode", "old", 04751);
  fs::create_directory(dir / "real");
  writeFile(dir / "real" / "target", "old", 0640);
  fs::create_symlink("real/target", dir / "link");
  writeFile(dir / "shared", "old", 0644);
  fs::create_hard_link(dir / "shared", dir / "other-name");
  giveTo(account, dir);
  fs::permissions(dir / "odd mode", static_cast<fs::perms>(04751));  // chown cleared setuid
  // Written after giveTo, so it does not become the account's.
  writeFile(dir / "roots", "root's", 0644);                          // owned by root in the user's directory
  const std::string d = dir.string();
  withBackend(account, [&](SshFileSystemBackend& remote) -> asio::awaitable<void> {
    co_await remote.writeFile(d + "/private", toBytes("new"));
    EXPECT_EQ(readFile(dir / "private"), "new");
    EXPECT_EQ(modeOfPath(dir / "private"), 0600u);
    co_await remote.writeFile(d + "/odd mode", toBytes("new"));
    EXPECT_EQ(modeOfPath(dir / "odd mode"), 04751u);

    // The link is relative, "real/target", so it must be resolved from the directory that holds
    // it. The save has to change the target and leave the link a link.
    co_await remote.writeFile(d + "/link", toBytes("through"));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(readFile(dir / "real" / "target"), "through");
    EXPECT_EQ(modeOfPath(dir / "real" / "target"), 0640u);

    // Reading through the other name proves that the save wrote into the same file; a replacement
    // would have left "old" there.
    co_await remote.writeFile(d + "/shared", toBytes("both"));
    EXPECT_EQ(readFile(dir / "other-name"), "both");

    // The account owns the directory and could therefore put a new file in place of this one by a
    // rename, although mode 0644 gives it no right to write. The save must respect the file's own
    // permission and refuse.
    std::string refused = co_await outcomeOf(remote.writeFile(d + "/roots", toBytes("mine")));
    EXPECT_EQ(refused, "Failed to write " + d + "/roots (exit 13): Permission denied: " + d + "/roots");
    EXPECT_EQ(readFile(dir / "roots"), "root's");

    std::vector<std::string> names;
    for (const auto& child : fs::directory_iterator(dir)) names.push_back(child.path().filename());
    // Seven entries at the top level: private, odd mode, real, link, shared, other-name and roots.
    // "target" lies inside "real" and is not counted.
    EXPECT_EQ(names.size(), 7u) << "a temporary file was left behind";
  });
}

// The last argument names each instance after its shell. GoogleTest needs these names to be unique
// and made of plain letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Shells, SshBackendShellTest,
                         ::testing::Values(TestShell::sh, TestShell::bare, TestShell::banner, TestShell::fish,
                                           TestShell::tcsh, TestShell::busyboxAsh, TestShell::noPython,
                                           TestShell::busyboxTools),
                         [](const ::testing::TestParamInfo<TestShell>& info) {
                           return std::string(testShellName(info.param));
                         });

// Reads the directory without the backend, as the reference a listing is compared with. The
// iterator leaves out "." and "..", so a listing must leave them out too.
std::set<std::string> localNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& child : fs::directory_iterator(dir)) names.insert(child.path().filename());
  return names;
}

// Listings on hosts without python3: with GNU tools, with BusyBox's alone, and
// with no more than ls.
using SshListingWithoutPythonTest = SshBackendShellTest;

// /dev as this machine has it: devices, links, directories, every entry.
TEST_P(SshListingWithoutPythonTest, DevIsComplete) {
  const TestAccount& account = testAccountWithShell(GetParam());
  withBackend(account, [&](SshFileSystemBackend& remote) -> asio::awaitable<void> {
    // An entry that came or went meanwhile may be there or not.
    const std::set<std::string> before = localNames("/dev");
    auto entries = co_await remote.listDirectory("/dev");
    const std::set<std::string> after = localNames("/dev");
    std::set<std::string> listed = namesOf(entries);
    EXPECT_EQ(listed.size(), entries.size()) << "an entry came twice";
    for (const std::string& name : before) {
      // Only a name seen both before and after the listing must be in it. The loop below checks
      // the other direction: a listed name must have been seen at least once, so an invented entry
      // fails.
      if (after.contains(name)) {
        EXPECT_TRUE(listed.contains(name)) << "missing /dev/" << name;
      }
    }
    for (const FsEntry& entry : entries) {
      SCOPED_TRACE(entry.displayName());
      EXPECT_TRUE(before.contains(entry.name) || after.contains(entry.name));
      EXPECT_EQ(entry.path, "/dev/" + entry.name);
      struct stat own {};
      if (::lstat(entry.path.c_str(), &own) != 0) continue;  // gone
      EXPECT_EQ(entry.isLink, S_ISLNK(own.st_mode));
      if (entry.isLink) {
        EXPECT_EQ(entry.linkTarget, std::optional<std::string>(fs::read_symlink(entry.path).string()));
      } else {
        EXPECT_EQ(entry.isDirectory, S_ISDIR(own.st_mode));
        EXPECT_EQ(entry.mode & 0777, own.st_mode & 0777);  // without ls, special bits too
        if (S_ISREG(own.st_mode)) {
          EXPECT_EQ(entry.size, own.st_size);
        }
      }
    }
    // /dev/null is there on any such host, so an empty result cannot pass.
    EXPECT_TRUE(listed.contains("null"));
    co_return;
  });
}

// Ten thousand entries, all of them.
TEST_P(SshListingWithoutPythonTest, ListsTenThousandEntries) {
  if (GetParam() == TestShell::bare) GTEST_SKIP() << "one ls per entry there";
  const TestAccount& account = testAccountWithShell(GetParam());
  fs::path dir = remoteDir(account, "many");
  std::set<std::string> names;
  for (int i = 0; i < 10000; ++i) {
    // Every thousandth name, from entry-0 to entry-9000, ends in a carriage return, a newline and
    // a byte that is not UTF-8, so ten awkward names are spread through the long listing.
    std::string name = "entry-" + std::to_string(i) + (i % 1000 == 0 ? "\r\n\xff" : ".txt");
    writeFile(dir / name, std::to_string(i));
    names.insert(name);
  }
  giveTo(account, dir);
  withBackend(account, [&](SshFileSystemBackend& remote) -> asio::awaitable<void> {
    auto entries = co_await remote.listDirectory(dir.string());
    EXPECT_EQ(entries.size(), names.size());
    EXPECT_EQ(namesOf(entries), names);
    const FsEntry* last = find(entries, "entry-9999.txt");
    CO_ASSERT_TRUE(last);
    // The content is the number itself, so "9999" makes four bytes.
    EXPECT_EQ(last->size, 4);
    EXPECT_EQ(toText(co_await remote.readFile(dir.string() + "/entry-9000\r\n\xff")), "9000");
  });
}

// The alias is the same class as SshBackendShellTest but gives these tests a suite name of their
// own. That lets them run with these three shells only, while SetUp still skips a shell this
// machine lacks.
INSTANTIATE_TEST_SUITE_P(Hosts, SshListingWithoutPythonTest,
                         ::testing::Values(TestShell::bare, TestShell::noPython, TestShell::busyboxTools),
                         [](const ::testing::TestParamInfo<TestShell>& info) {
                           return std::string(testShellName(info.param));
                         });

/// A directory of every kind of entry, and many plain files.
void fillListedDirectory(const fs::path& dir, int plainFiles) {
  // Adds ten special entries to the plain files, so a call with 300 makes 310 in all.
  for (int i = 0; i < plainFiles; ++i) writeFile(dir / ("file-" + std::to_string(i)), "");
  writeFile(dir / "ten", "0123456789", 0640);
  writeFile(dir / "car\rriage", "cr");
  writeFile(dir / "new\nline\xff", "nl");
  writeFile(dir / "-rf", "dash");
  fs::create_directory(dir / "sub");
  fs::create_directory_symlink("sub", dir / "to-sub");
  fs::create_symlink("missing", dir / "dangling");
  // The target holds the same " -> " that ls prints between a link and its target, and ends in a
  // carriage return, so both splitting and trimming are put to the test.
  fs::create_symlink("a -> b\r", dir / "arrow");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (dir / "sock").string();
  // sun_path is a short fixed array. Strictly less leaves a byte for the terminating zero, which
  // the zeroed struct supplies, so `dir` must have a short path.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  // bind creates the socket's entry in the directory, and the entry stays there after the
  // descriptor is closed.
  EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(sock);
}

// The listing script, run by a local shell with GNU tools or BusyBox's alone
// on its PATH (no python3), each tool counting its runs: a few processes list
// a directory of any size, and every entry comes back as the disk has it.
TEST(SshListingScript, ListsAnyDirectoryWithAFewProcesses) {
  struct Host {
    std::string name;
    std::vector<std::string> shell;
    std::string tool;  // runs the tool named after it
  };
  // `tool` is a plain prefix: GNU gives "/usr/bin/find", while BusyBox gives "/usr/bin/busybox
  // find", which is why its prefix ends in a space.
  const std::vector<Host> hosts = {{"GNU", {"/bin/sh"}, "/usr/bin/"},
                                   {"BusyBox", {"/usr/bin/busybox", "sh"}, "/usr/bin/busybox "}};
  TempDir dir("trel-listed");
  fillListedDirectory(dir.path(), 300);
  const std::set<std::string> expected = localNames(dir.path());
  for (const Host& host : hosts) {
    if (!haveProgram(host.shell.front())) continue;
    SCOPED_TRACE(host.name);
    TempDir bin("trel-tools");
    const fs::path runs = bin / "runs";
    for (const char* tool : {"find", "stat", "ls", "readlink", "xargs"}) {
      writeFile(bin / tool,
                "#!/bin/sh\necho " + std::string(tool) + " >> '" + runs.string() + "'\nexec " + host.tool +
                    tool + " \"$@\"\n",
                0755);
    }
    std::vector<std::string> argv = host.shell;
    argv.push_back("-c");
    argv.push_back(SshFileSystemBackend::listingScript(dir.path().string()));
    ProcessResult ran = runProcess(argv, {}, {{"PATH", bin.path().string()}});
    ASSERT_EQ(ran.exitCode, 0) << ran.errors;
    // The file does not exist if the script ran none of the five tools, which counts as no runs.
    std::string counted = fs::exists(runs) ? readFile(runs) : "";
    // The directory has 310 entries, so a script that started a process for each one would go far
    // beyond eight.
    EXPECT_LE(std::count(counted.begin(), counted.end(), '\n'), 8) << counted;

    auto entries = SshFileSystemBackend::parseListing(dir.path().string(), ran.output);
    EXPECT_EQ(namesOf(entries), expected);
    EXPECT_EQ(entries.size(), expected.size());
    for (const FsEntry& entry : entries) {
      SCOPED_TRACE(entry.displayName());
      EXPECT_EQ(entry.path, (dir / entry.name).string());
      struct stat own {};
      ASSERT_EQ(::lstat(entry.path.c_str(), &own), 0);
      EXPECT_EQ(entry.isLink, S_ISLNK(own.st_mode));
      // A link tells about what it leads to, when that is there.
      struct stat status = own;
      // For a dangling link this stat fails, and the link's own times from lstat are what the
      // listing is compared with.
      if (S_ISLNK(own.st_mode)) ::stat(entry.path.c_str(), &status);
      EXPECT_EQ(entry.modified, FsEntry::Time(std::chrono::seconds(status.st_mtim.tv_sec)));
      if (entry.isLink) {
        EXPECT_EQ(entry.linkTarget, std::optional<std::string>(fs::read_symlink(entry.path).string()));
        // Of the three links only "to-sub" leads to a directory; "dangling" and "arrow" lead to
        // nothing.
        EXPECT_EQ(entry.isDirectory, entry.name == "to-sub");
      } else {
        EXPECT_EQ(entry.isDirectory, S_ISDIR(own.st_mode));
        EXPECT_EQ(entry.mode, own.st_mode & 07777);
        // A directory is listed with size 0, whatever size the file system gives it.
        EXPECT_EQ(entry.size, S_ISDIR(own.st_mode) ? 0 : own.st_size);
      }
    }
  }
}

// The upload script run by a local sh: an input cut short (a connection lost
// during the upload) leaves the old file; the whole input replaces it.
TEST(SshWriteScript, PutsTheFileInPlaceOnlyWhenEveryByteArrived) {
  for (const char* shell : {"sh", "bash", "busybox"}) {
    if (!haveProgram(shell)) continue;
    SCOPED_TRACE(shell);
    TempDir dir;
    const fs::path target = dir / "notes.txt";
    writeFile(target, "old content\n", 0640);
    std::vector<std::string> argv = {shell};
    // busybox picks its program from the first argument, so it needs "sh" before "-c".
    if (std::string(shell) == "busybox") argv.push_back("sh");
    argv.push_back("-c");
    // 12 is the length of "new content\n", and the script is told it in advance: that is how it
    // can tell a shortened input from a complete one. The old content is also 12 bytes long, so
    // only the bytes themselves show which version is there.
    argv.push_back(SshFileSystemBackend::writeScript(target.string(), 12));

    // Seven of the twelve bytes, then end of input, which is what the script sees when a
    // connection drops.
    ProcessResult cut = runProcess(argv, "new con");
    EXPECT_NE(cut.exitCode, 0);
    EXPECT_NE(cut.errors.find("Incomplete upload: 7 of 12 bytes"), std::string::npos) << cut.errors;
    EXPECT_EQ(readFile(target), "old content\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
              1);  // no temporary left

    // The same arguments run again, so the failed attempt must not have left anything that hinders
    // the next one.
    ProcessResult whole = runProcess(argv, "new content\n");
    EXPECT_EQ(whole.exitCode, 0) << whole.errors;
    EXPECT_EQ(readFile(target), "new content\n");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
  }
}

// The same script run by a local sh and by BusyBox on a nearly full disk: a
// hard-linked file keeps its old bytes under both names whatever step fails.
TEST(SshWriteScript, FailedInPlaceSavesKeepTheOldContent) {
  if (auto reason = SmallTmpfs::unavailableReason()) GTEST_SKIP() << *reason;
  TempDir dir;
  // Declared after `dir`, so it is destroyed first, while the directory it lies in still exists.
  SmallTmpfs disk(dir / "disk", 1 << 20);
  for (const char* shell : {"sh", "busybox"}) {
    if (!haveProgram(shell)) continue;
    for (const InPlaceCase& c : inPlaceFailures()) {
      SCOPED_TRACE(std::string(shell) + ": " + c.what);
      for (const auto& child : fs::directory_iterator(disk.path())) fs::remove_all(child.path());
      const std::string oldContent = std::string(c.oldSize - 1, 'o') + "\n";
      writeFile(disk / "file", oldContent);
      // The second name is what forces the script to write in place; without it the file could be
      // replaced as a whole.
      fs::create_hard_link(disk / "file", disk / "other-name");
      const std::string file = (disk / "file").string();
      std::vector<std::string> argv = {shell};
      if (std::string(shell) == "busybox") argv.push_back("sh");
      argv.push_back("-c");
      // The announced size equals the length of the input, so the check for an incomplete upload
      // passes and the failure comes from the full disk.
      argv.push_back(SshFileSystemBackend::writeScript(file, c.newSize));

      ProcessResult ran = runProcess(argv, std::string(c.newSize, 'n'));
      EXPECT_EQ(ran.exitCode, 1);
      // Here the script's own error text is compared, a single line. The prefix "Failed to write
      // ... (exit 1): " seen in the test over SSH is added by the backend.
      EXPECT_EQ(ran.errors, withPath(c.failure, file) + "\n");
      EXPECT_TRUE(readFile(disk / "file") == oldContent) << "the file holds other bytes";
      EXPECT_TRUE(readFile(disk / "other-name") == oldContent) << "its other name holds other bytes";
      EXPECT_EQ(namesBelow(disk.path()), (std::vector<std::string>{"file", "other-name"}));
    }
  }
}

}  // namespace
}  // namespace trel
