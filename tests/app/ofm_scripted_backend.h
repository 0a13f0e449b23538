// A file-system backend for file-manager tests whose directories, failures and
// timing the test scripts: a listing of a gated path waits until the test
// opens the gate, so a test decides which of two loads ends first.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fs/file_system_backend.h"

namespace ternova::testing_ofm {

// The count is taken from the epoch of the entry's own clock type, so at(1000) is one thousand
// seconds after it and larger numbers are later.
inline trel::FsEntry::Time at(std::int64_t seconds) {
  return trel::FsEntry::Time(std::chrono::seconds(seconds));
}

// Only the root gets no extra slash: fileIn("/", "a") has the path "/a" and fileIn("/home", "a")
// has "/home/a". Pass any other directory without a trailing slash, or the path holds two and no
// longer equals the key a test looks up.
inline trel::FsEntry fileIn(const std::string& dir, const std::string& name, std::int64_t size = 0,
                            std::int64_t time = 1000, std::uint32_t mode = 0644) {
  trel::FsEntry entry;
  entry.name = name;
  entry.path = dir == "/" ? "/" + name : dir + "/" + name;
  entry.size = size;
  entry.modified = at(time);
  entry.mode = mode;
  return entry;
}

inline trel::FsEntry dirIn(const std::string& dir, const std::string& name, std::int64_t time = 1000) {
  trel::FsEntry entry = fileIn(dir, name, 0, time, 0755);
  entry.isDirectory = true;
  return entry;
}

class ScriptedBackend : public trel::FileSystemBackend {
 public:
  ScriptedBackend(asio::any_io_executor executor, std::string label)
      : executor_(std::move(executor)), label_(std::move(label)) {}

  std::string home = "/home/user";
  // Keyed by the exact path string. An empty vector lists as an empty directory, while a path that
  // has no key fails as missing.
  std::map<std::string, std::vector<trel::FsEntry>> directories;
  // Looked up before the directories, so a path in both fails with "Permission denied".
  std::set<std::string> failing;
  // Filled before the gate and the failure checks, so it also counts listings that still wait or
  // that throw.
  std::vector<std::string> listed;
  int releases = 0;
  bool homeFails = false;

  /// Listings of `path` wait from now on until open(path).
  void gate(const std::string& path) {
    // The timer's expiry is the clock's maximum, so it does not run out during a test; the wait
    // ends when open() cancels it.
    gates_[path] = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
  }
  void open(const std::string& path) {
    auto found = gates_.find(path);
    if (found == gates_.end()) return;
    // Cancelling wakes every listing waiting on this timer, and erasing the entry lets later
    // listings of the path through at once. Opening a path without a gate does nothing.
    found->second->cancel();
    gates_.erase(found);
  }
  int listings(const std::string& path) const {
    int count = 0;
    for (const std::string& each : listed) count += each == path ? 1 : 0;
    return count;
  }

  std::string label() const override { return label_; }
  bool isLocal() const override { return label_ == "Local"; }
  asio::awaitable<std::string> homeDirectory() override {
    if (homeFails) throw trel::FsException("no home on " + label_);
    co_return home;
  }
  asio::awaitable<std::vector<trel::FsEntry>> listDirectory(std::string path) override {
    listed.push_back(path);
    auto found = gates_.find(path);
    if (found != gates_.end()) {
      // The coroutine holds its own share of the timer, because open() erases the map's share
      // before the cancelled wait resumes here.
      std::shared_ptr<asio::steady_timer> timer = found->second;
      asio::error_code ignored;
      // A cancelled wait ends with an error code; redirecting it into a variable makes it a plain
      // wake-up instead of an exception.
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // Failures and entries are read after the wait, so a test can still change the outcome while
    // the listing is held at its gate.
    if (failing.count(path) != 0) throw trel::FsException("Permission denied: " + path);
    auto entries = directories.find(path);
    if (entries == directories.end()) throw trel::FsException("No such directory: " + path);
    co_return entries->second;
  }
  // With no co_await or co_return in its body this is a plain function, so the exception leaves
  // the call itself and not a later await. The other "unused" operations below behave the same
  // way.
  asio::awaitable<std::optional<trel::FsEntry>> stat(std::string) override {
    throw trel::FsException("unused");
  }
  asio::awaitable<trel::Bytes> readFile(std::string) override { throw trel::FsException("unused"); }
  asio::awaitable<trel::FsFileHead> readFileHead(std::string, std::size_t) override {
    throw trel::FsException("unused");
  }
  asio::awaitable<void> writeFile(std::string, trel::Bytes) override { throw trel::FsException("unused"); }
  asio::awaitable<void> createDirectory(std::string) override { throw trel::FsException("unused"); }
  asio::awaitable<void> createLink(std::string, std::string) override { throw trel::FsException("unused"); }
  asio::awaitable<void> rename(std::string, std::string) override { throw trel::FsException("unused"); }
  asio::awaitable<void> deleteEntry(std::string, bool) override { throw trel::FsException("unused"); }
  asio::awaitable<void> copyWithin(std::string, std::string) override { throw trel::FsException("unused"); }
  void release() override { ++releases; }

 private:
  asio::any_io_executor executor_;
  std::string label_;
  std::map<std::string, std::shared_ptr<asio::steady_timer>> gates_;
};

}  // namespace ternova::testing_ofm
