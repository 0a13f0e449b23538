// The local disk as a file-system backend.
#pragma once

#include <string>

#include "fs/file_system_backend.h"

namespace trel {

/// The files of the machine the app runs on. Blocking file work runs off the
/// caller's executor (see fs/file_work.h).
class LocalFileSystemBackend : public FileSystemBackend {
 public:
  explicit LocalFileSystemBackend(std::string label = "Local") : label_(std::move(label)) {}

  /// $HOME (else $USERPROFILE), outside a macOS sandbox container; the current
  /// directory when neither is set.
  static std::string resolveHomeDir();

  std::string label() const override { return label_; }
  bool isLocal() const override { return true; }

  asio::awaitable<std::string> homeDirectory() override;
  asio::awaitable<std::vector<FsEntry>> listDirectory(std::string path) override;
  asio::awaitable<std::optional<FsEntry>> stat(std::string path) override;
  asio::awaitable<Bytes> readFile(std::string path) override;
  asio::awaitable<FsFileHead> readFileHead(std::string path, std::size_t maxBytes) override;
  /// Through the atomic writer (temporary file, flush, rename), keeping the
  /// file's mode and writing through a symbolic link; a file with more than one
  /// hard link, or owned by someone else, is written in place instead, so that
  /// it stays what it was for its other names and its owner; a failed in-place
  /// write puts the old content back. A file the user may not write is never
  /// replaced.
  asio::awaitable<void> writeFile(std::string path, Bytes bytes) override;
  asio::awaitable<void> createDirectory(std::string path) override;
  asio::awaitable<void> createLink(std::string path, std::string target) override;
  /// Across file systems, a copy and then a delete.
  asio::awaitable<void> rename(std::string from, std::string to) override;
  asio::awaitable<void> deleteEntry(std::string path, bool recursive) override;
  asio::awaitable<void> copyWithin(std::string from, std::string to) override;

 private:
  std::string label_;
};

}  // namespace trel
