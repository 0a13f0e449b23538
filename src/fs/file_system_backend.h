// File access for the file manager and the editor: one interface, with the
// local disk and remote hosts over SSH behind it. All paths are POSIX paths;
// a name or a path is kept as the bytes the file system holds (which need not
// be UTF-8), so that every entry of a listing can be opened, renamed or
// deleted; `FsEntry::displayName` is the name for showing.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/exception.h"

namespace trel {

/// A failure of a file operation, with a message for the user; its text form
/// is the message alone.
class FsException : public TrelException {
 public:
  explicit FsException(std::string message) : TrelException("", std::move(message)) {}
};

/// One directory entry, as a backend saw it (a snapshot).
struct FsEntry {
  using Time = std::chrono::system_clock::time_point;

  /// The file name (its bytes).
  std::string name;
  /// The full path.
  std::string path;
  /// A directory; for a symbolic link, whether its target is one (where the
  /// backend could tell).
  bool isDirectory = false;
  bool isLink = false;
  /// A link's target text.
  std::optional<std::string> linkTarget;
  /// Bytes; 0 for directories, -1 for a link whose target is missing.
  std::int64_t size = 0;
  /// Time of last modification.
  Time modified{};
  /// Its low 9 bits are the permission bits. Local entries carry the whole
  /// mode (file type bits included), remote ones the permission bits.
  std::uint32_t mode = 0;

  /// The lower-case text after the last "." of the name when that dot is
  /// neither its first nor its last character; empty for directories.
  std::string extension() const;
  /// The name starts with "." and is not "..".
  bool isHidden() const;
  /// "rwxr-xr-x" and the like, from the permission bits.
  std::string modeString() const;
  /// The name for showing: bytes that are not UTF-8 become U+FFFD.
  std::string displayName() const;

  bool operator==(const FsEntry&) const = default;
};

/// Gives progress messages of a transfer: the source path being worked on.
using FsProgress = std::function<void(const std::string& path)>;

/// The first bytes of a file, and whether the file holds more.
struct FsFileHead {
  Bytes bytes;
  bool truncated = false;
};

/// Access to the files of one side (the local disk, a remote host). Every
/// operation is asynchronous and resumes on the executor of its caller.
class FileSystemBackend {
 public:
  virtual ~FileSystemBackend() = default;

  /// The text shown for the backend: "Local", or the host's SSH alias.
  virtual std::string label() const = 0;
  virtual bool isLocal() const = 0;

  /// The user's home directory on that side.
  virtual asio::awaitable<std::string> homeDirectory() = 0;
  /// The entries of a directory in the order the system gives them, without "." and "..".
  virtual asio::awaitable<std::vector<FsEntry>> listDirectory(std::string path) = 0;
  /// What is at `path` (as a listing would show it, a link with its target's
  /// type, size, time and mode), or nothing when nothing is there.
  virtual asio::awaitable<std::optional<FsEntry>> stat(std::string path) = 0;
  /// The whole file. Only regular files are read.
  virtual asio::awaitable<Bytes> readFile(std::string path) = 0;
  /// At most `maxBytes` bytes from the start of the file; `truncated` when it holds more.
  virtual asio::awaitable<FsFileHead> readFileHead(std::string path, std::size_t maxBytes) = 0;
  /// Creates or replaces the file (and missing parent directories). A file
  /// keeps its mode, and a symbolic link stays a link whose target gets the bytes.
  virtual asio::awaitable<void> writeFile(std::string path, Bytes bytes) = 0;
  /// Creates the directory and its missing parents.
  virtual asio::awaitable<void> createDirectory(std::string path) = 0;
  /// Creates a symbolic link at `path` pointing to `target`.
  virtual asio::awaitable<void> createLink(std::string path, std::string target) = 0;
  /// Moves an entry.
  virtual asio::awaitable<void> rename(std::string from, std::string to) = 0;
  /// Deletes an entry; a directory's contents only with `recursive`.
  virtual asio::awaitable<void> deleteEntry(std::string path, bool recursive) = 0;
  /// Copies an entry on the same side, directories recursively (links as links).
  virtual asio::awaitable<void> copyWithin(std::string from, std::string to) = 0;
  /// The checksum POSIX `cksum` prints for the file (CRC-32 with the length
  /// folded in), when this side can give it without sending the bytes; none
  /// otherwise (the default), and none when the side cannot tell.
  virtual asio::awaitable<std::optional<std::uint32_t>> checksum(std::string path);
  /// Called when no pane uses the backend any more.
  virtual void release() {}

  /// The path with "." segments removed, ".." resolved against the segment
  /// before it, repeated slashes collapsed and a trailing slash dropped; an
  /// empty path gives ".".
  static std::string normalizePath(std::string_view path);
  /// The directory part of the normalized path; "/" for "/" and ".".
  static std::string parentPath(std::string_view path);
  /// `b` relative to `a` (an absolute `b` replaces `a`), normalized.
  static std::string joinPath(std::string_view a, std::string_view b);
  /// The last segment of the normalized path.
  static std::string baseName(std::string_view path);
  /// Whether `inner` is `outer` or lies below it (both normalized).
  static bool isSameOrInside(std::string_view outer, std::string_view inner);
};

/// Copies and moves entries between any two backends.
class FsTransfer {
 public:
  /// Copies `entry` of `source` into `destinationDirectory` of `destination`,
  /// under `dstName` when given and not empty. A directory is copied with its
  /// contents; a symbolic link is copied as a link, never followed. On one
  /// side the copy is made under a temporary name and renamed into place, so
  /// a failure leaves nothing of it at the target; a directory there is never
  /// replaced.
  static asio::awaitable<void> copyEntry(FileSystemBackend& destination, std::string destinationDirectory,
                                         FsEntry entry, FsProgress progress, FileSystemBackend& source,
                                         std::optional<std::string> dstName = std::nullopt);
  /// The same, then the source is gone (renamed on one side; deleted after the
  /// whole copy succeeded across sides).
  static asio::awaitable<void> moveEntry(FileSystemBackend& destination, std::string destinationDirectory,
                                         FsEntry entry, FsProgress progress, FileSystemBackend& source,
                                         std::optional<std::string> dstName = std::nullopt);
};

}  // namespace trel
