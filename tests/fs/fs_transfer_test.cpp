// Transfers that fail half-way: the destination never keeps a partial file.
// The failure is a real one, the process's file size limit, so it strikes in
// the middle of writing whichever way the bytes are copied.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fs/local_file_system_backend.h"
#include "support/async_test.h"
#include "support/process.h"

namespace trel {
namespace {

using namespace trel::testing;
namespace fs = std::filesystem;

/// The local disk presented as another side, so that transfers go through
/// reading and writing whole files instead of the backend's own copy.
class OtherSide : public FileSystemBackend {
 public:
  std::string label() const override { return "Other"; }
  bool isLocal() const override { return false; }
  asio::awaitable<std::string> homeDirectory() override { return disk_.homeDirectory(); }
  asio::awaitable<std::vector<FsEntry>> listDirectory(std::string path) override {
    return disk_.listDirectory(std::move(path));
  }
  asio::awaitable<std::optional<FsEntry>> stat(std::string path) override {
    return disk_.stat(std::move(path));
  }
  asio::awaitable<Bytes> readFile(std::string path) override { return disk_.readFile(std::move(path)); }
  asio::awaitable<FsFileHead> readFileHead(std::string path, std::size_t maxBytes) override {
    return disk_.readFileHead(std::move(path), maxBytes);
  }
  asio::awaitable<void> writeFile(std::string path, Bytes bytes) override {
    return disk_.writeFile(std::move(path), std::move(bytes));
  }
  asio::awaitable<void> createDirectory(std::string path) override {
    return disk_.createDirectory(std::move(path));
  }
  asio::awaitable<void> createLink(std::string path, std::string target) override {
    return disk_.createLink(std::move(path), std::move(target));
  }
  asio::awaitable<void> rename(std::string from, std::string to) override {
    return disk_.rename(std::move(from), std::move(to));
  }
  asio::awaitable<void> deleteEntry(std::string path, bool recursive) override {
    return disk_.deleteEntry(std::move(path), recursive);
  }
  asio::awaitable<void> copyWithin(std::string from, std::string to) override {
    return disk_.copyWithin(std::move(from), std::move(to));
  }

 private:
  LocalFileSystemBackend disk_;
};

/// Files larger than `bytes` cannot be written while it lives (EFBIG instead of SIGXFSZ).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = nullptr;
};

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& child : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(child.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct HalfWayCase {
  const char* what;
  bool otherSide;  // across sides (read and write) or on one side (the backend's copy)
  bool directory;  // a directory holding the big file, or the big file itself
  bool targetExists;
};

void PrintTo(const HalfWayCase& c, std::ostream* out) {
  *out << c.what;
}

class FsTransferHalfWay : public ::testing::TestWithParam<HalfWayCase> {};

// The copy fails once 64 KiB of a 1 MiB file are written: nothing of the copy
// is left at the destination, and a file it was to replace stays as it was.
TEST_P(FsTransferHalfWay, LeavesNoPartialFile) {
  const HalfWayCase& c = GetParam();
  TempDir dir("trel-transfer");
  fs::create_directories(dir.path() / "src" / "tree");
  fs::create_directories(dir.path() / "dst");
  writeFile(dir.path() / "src" / "tree" / "big", std::string(1 << 20, 'x'));
  writeFile(dir.path() / "src" / "small", "small");
  const std::string name = c.directory ? "tree" : "big";
  const fs::path sourcePath = c.directory ? dir.path() / "src" / "tree" : dir.path() / "src" / "tree" / "big";
  if (c.targetExists) writeFile(dir.path() / "dst" / "big", "old");

  LocalFileSystemBackend local;
  OtherSide other;
  FileSystemBackend& destination = c.otherSide ? static_cast<FileSystemBackend&>(other) : local;
  bool failed = false;
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    std::optional<FsEntry> entry = co_await local.stat(sourcePath.string());
    EXPECT_TRUE(entry);
    if (!entry) co_return;
    FileSizeLimit limit(64 * 1024);
    try {
      co_await FsTransfer::copyEntry(destination, (dir.path() / "dst").string(), *entry, {}, local);
    } catch (const std::exception&) {
      failed = true;
    }
  });
  EXPECT_TRUE(failed) << c.what;
  std::vector<std::string> expected;
  // Across sides a directory is made first and its files one by one: what was
  // complete stays, and the big file is not there at all.
  if (c.directory && c.otherSide) expected.push_back("tree");
  if (c.targetExists) expected.push_back("big");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(dir.path() / "dst"), expected) << c.what;
  if (c.targetExists) {
    EXPECT_EQ(readFile(dir.path() / "dst" / "big"), "old") << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FsTransferHalfWay,
                         ::testing::Values(HalfWayCase{"one side, file", false, false, false},
                                           HalfWayCase{"one side, file over a file", false, false, true},
                                           HalfWayCase{"one side, directory", false, true, false},
                                           HalfWayCase{"across sides, file", true, false, false},
                                           HalfWayCase{"across sides, file over a file", true, false, true},
                                           HalfWayCase{"across sides, directory", true, true, false}));

// A complete copy on one side lands under its own name, replacing a file, and
// leaves nothing else behind.
TEST(FsTransfer, CopyOnOneSideLeavesOnlyTheTarget) {
  TempDir dir("trel-transfer");
  fs::create_directories(dir.path() / "dst");
  writeFile(dir.path() / "a.txt", "new");
  writeFile(dir.path() / "dst" / "b.txt", "old");
  LocalFileSystemBackend local;
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    std::optional<FsEntry> entry = co_await local.stat((dir.path() / "a.txt").string());
    EXPECT_TRUE(entry);
    if (!entry) co_return;
    co_await FsTransfer::copyEntry(local, (dir.path() / "dst").string(), *entry, {}, local, "b.txt");
  });
  EXPECT_EQ(namesIn(dir.path() / "dst"), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(readFile(dir.path() / "dst" / "b.txt"), "new");
}

// A directory at the target is never replaced nor copied into.
TEST(FsTransfer, CopyOnOneSideOntoADirectoryIsRefused) {
  TempDir dir("trel-transfer");
  fs::create_directories(dir.path() / "src" / "d");
  writeFile(dir.path() / "src" / "d" / "new", "N");
  writeFile(dir.path() / "src" / "f", "F");
  fs::create_directories(dir.path() / "dst" / "d");
  writeFile(dir.path() / "dst" / "d" / "old", "O");
  fs::create_directories(dir.path() / "dst" / "f");
  LocalFileSystemBackend local;
  int refused = 0;
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    for (const char* name : {"d", "f"}) {
      std::optional<FsEntry> entry = co_await local.stat((dir.path() / "src" / name).string());
      EXPECT_TRUE(entry);
      if (!entry) co_return;
      try {
        co_await FsTransfer::copyEntry(local, (dir.path() / "dst").string(), *entry, {}, local);
      } catch (const FsException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot copy onto the directory " + (dir.path() / "dst" / name).string() + ": it exists");
        ++refused;
      }
    }
  });
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(namesIn(dir.path() / "dst"), (std::vector<std::string>{"d", "d/old", "f"}));
}

}  // namespace
}  // namespace trel
