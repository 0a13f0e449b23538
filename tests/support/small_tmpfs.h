// A small file system of its own for tests that need a nearly full disk: a
// tmpfs mounted on a fresh directory. Mounting needs root.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace trel::testing {

/// A tmpfs of a given size mounted at a fresh directory, unmounted (and the
/// directory removed) when destroyed.
class SmallTmpfs {
 public:
  /// Mounts a tmpfs of `bytes` at `where` (created; it must not exist yet).
  /// Throws when mounting fails.
  SmallTmpfs(std::filesystem::path where, std::size_t bytes);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  /// Why no tmpfs can be mounted here (not root, mounting not allowed), or
  /// nothing when one can.
  static std::optional<std::string> unavailableReason();

 private:
  std::filesystem::path path_;
};

}  // namespace trel::testing
