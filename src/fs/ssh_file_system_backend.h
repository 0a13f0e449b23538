// A remote host as a file-system backend: small POSIX shell scripts run over
// one SSH connection, and what they print becomes entries and bytes. Every
// script is run the way src/remote runs remote commands (whatever the login
// shell is, with every name and path quoted and nothing reaching the login
// shell), and prints a marker line with a token of its own call first; what
// comes before it (login banners, messages of start-up files) is left out. A
// directory is listed as JSON by python3 where the host has it, else by find
// and stat (GNU or BusyBox), else by the shell and `ls`, keeping every name's
// bytes in each case.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fs/file_system_backend.h"

namespace trel {

class SSHClient;

/// The output of a remote script after its call's marker line.
struct FsScriptResult {
  int exitCode = 0;
  /// Whether the marker line was printed at all.
  bool marked = false;
  /// Standard output after the marker line (the first one for file bytes,
  /// the last one otherwise).
  Bytes output;
  Bytes errorOutput;
};

/// The files of one remote host. The client is owned elsewhere and never
/// closed here; several operations may run at once, each on its own channel.
class SshFileSystemBackend : public FileSystemBackend {
 public:
  /// The text before each call's token: "@@TREL-FS1@@".
  static constexpr std::string_view kMarker = "@@TREL-FS1@@";
  /// Limit of the short commands (home directory, listing, mkdir, mv, rm).
  static constexpr std::chrono::seconds kCommandTimeout{30};
  /// Limit of copying on the host and of moving a file's bytes.
  static constexpr std::chrono::seconds kTransferTimeout{300};

  SshFileSystemBackend(std::shared_ptr<SSHClient> client, std::string label);

  std::string label() const override { return label_; }
  bool isLocal() const override { return false; }
  const std::shared_ptr<SSHClient>& client() const { return client_; }

  asio::awaitable<std::string> homeDirectory() override;
  asio::awaitable<std::vector<FsEntry>> listDirectory(std::string path) override;
  asio::awaitable<std::optional<FsEntry>> stat(std::string path) override;
  asio::awaitable<Bytes> readFile(std::string path) override;
  asio::awaitable<FsFileHead> readFileHead(std::string path, std::size_t maxBytes) override;
  /// Through a private temporary file next to the file (through a symbolic
  /// link, next to its target) that gets the file's mode and is then moved
  /// over it; a new file gets 0666 without the account's umask. A file with
  /// more than one hard link, or owned by someone else, is written in place,
  /// once the new content arrived whole and a copy of the old content is kept
  /// to put back if that fails. A file the user may not write is never replaced.
  asio::awaitable<void> writeFile(std::string path, Bytes bytes) override;
  asio::awaitable<void> createDirectory(std::string path) override;
  asio::awaitable<void> createLink(std::string path, std::string target) override;
  asio::awaitable<void> rename(std::string from, std::string to) override;
  asio::awaitable<void> deleteEntry(std::string path, bool recursive) override;
  asio::awaitable<void> copyWithin(std::string from, std::string to) override;
  /// By the host's `cksum`.
  asio::awaitable<std::optional<std::uint32_t>> checksum(std::string path) override;

  /// Runs `script` after the call's marker line within `timeout`: FsException
  /// "Remote command timed out" (with the channel closed) when it passes.
  /// `firstMarker` picks the first marker line instead of the last.
  asio::awaitable<FsScriptResult> runSh(std::string script,
                                        std::chrono::steady_clock::duration timeout = kCommandTimeout,
                                        Bytes input = {}, bool firstMarker = false);

  /// Entries from the listing program's JSON text.
  static std::vector<FsEntry> parseJsonListing(std::string_view directory, std::string_view text);
  /// Entries from the text of `ls -la` (GNU, BusyBox or BSD style). Times are
  /// not read (the epoch), links carry no directory flag.
  static std::vector<FsEntry> parseLsListing(std::string_view directory, std::string_view text);
  /// Entries from the last-resort listing without python3, find or stat: per
  /// entry the name, the output of `ls -ld` for it and the link target, each
  /// ended by a NUL byte.
  static std::vector<FsEntry> parseLsRecords(std::string_view directory, std::string_view text);
  /// Entries from the listing by find and stat: fields closed by `token`; per
  /// entry "E", the raw mode in hex, size, modification time in seconds, the
  /// path and the path as stat's %N describes it; per link then "F" and the
  /// first four of those for what it leads to.
  static std::vector<FsEntry> parseStatRecords(std::string_view directory, std::string_view token,
                                               std::string_view text);
  /// The script that lists `directory`, printing the kind of listing on its
  /// first line and then the listing (see parseListing).
  static std::string listingScript(std::string_view directory);
  /// A listing script's output (after the marker) into entries.
  static std::vector<FsEntry> parseListing(std::string_view directory, std::string_view text);
  /// The permission bits of "rwxr-x---" (setuid, setgid and sticky left out); 0
  /// unless exactly nine characters.
  static int parsePermString(std::string_view text);
  /// The shell script `writeFile` runs: it reads the content from its input
  /// and puts it in place only when all `size` bytes arrived.
  static std::string writeScript(std::string_view path, std::size_t size);

 private:
  asio::awaitable<void> simpleCommand(std::string script, std::string failure,
                                      std::chrono::steady_clock::duration timeout = kCommandTimeout);

  std::shared_ptr<SSHClient> client_;
  std::string label_;
};

}  // namespace trel
