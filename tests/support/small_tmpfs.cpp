/*
 * Limits a test's disk space with a size-capped tmpfs that lives as long as its object;
 * unavailableReason learns whether mounting works by building and destroying a 64 KiB one.
 */
#include "support/small_tmpfs.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "support/process.h"

namespace trel::testing {

SmallTmpfs::SmallTmpfs(std::filesystem::path where, std::size_t bytes) : path_(std::move(where)) {
  if (!std::filesystem::create_directory(path_)) {
    throw std::runtime_error("SmallTmpfs: " + path_.string() + " exists already");
  }
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    // Saved before the clean-up, whose own system calls may overwrite errno.
    int error = errno;
    std::filesystem::remove(path_);
    throw std::system_error(error, std::generic_category(), "mounting a tmpfs at " + path_.string());
  }
}

SmallTmpfs::~SmallTmpfs() {
  ::umount2(path_.c_str(), MNT_DETACH);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::optional<std::string> SmallTmpfs::unavailableReason() {
  if (::geteuid() != 0) return "mounting a small tmpfs needs root";
  // Probed once per process, later calls reuse the answer. The probe is destroyed before dir, so
  // its mount is detached when the outer directory is deleted.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    try {
      TempDir dir("trel-tmpfs-probe");
      SmallTmpfs probe(dir / "mnt", 64 * 1024);
    } catch (const std::exception& e) {
      return std::string("cannot mount a tmpfs here: ") + e.what();
    }
    return std::nullopt;
  }();
  return reason;
}

}  // namespace trel::testing
