// Running small scripts on a remote host over SSH, whatever the account's login
// shell is (sh, bash, dash, BusyBox ash, fish, tcsh, ...). The client sends one
// fixed command that every shell passes unchanged to /bin/sh, with the script
// inside it encoded as printf escapes: the script's syntax, and every name or
// path in it, never reaches the login shell. A script prints a marker line of
// its own call first (a fixed text and a random token), so that nothing a
// login banner or a start-up file prints can pass for it; it prints one to
// standard error as well, and only what follows that one counts as the
// script's own errors.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async_queue.h"
#include "base/bytes.h"

namespace trel {

class SSHClient;
class SSHChannel;

/// The text in single quotes for a POSIX shell: every "'" becomes "'\''".
std::string shellQuote(std::string_view text);

/// The one command sent for `script`: every login shell hands it to /bin/sh
/// unchanged, and /bin/sh runs the script with the channel's standard input.
std::string remoteShellCommand(std::string_view script);

/// The marker line of one call: `marker`, a blank, a random token and a line feed.
std::string newCallMarker(std::string_view marker);

/// `script` preceded by printing `callMarker` (a line from newCallMarker).
std::string markedScript(std::string_view callMarker, std::string_view script);

/// `script` preceded by printing `errorMarker` (a line from newCallMarker) to standard
/// error: whatever the login shell and its start-up files wrote there (greetings, stty
/// complaints) comes before it, and only what follows is the script's own.
std::string errorMarkedScript(std::string_view errorMarker, std::string_view script);

/// What a script of errorMarkedScript wrote to standard error itself: the bytes after the
/// first `errorMarker`; all of them when it never came (the script did not start, and
/// what the login wrote tells why).
Bytes errorsAfterMarker(ByteView errorOutput, std::string_view errorMarker);

/// Where `needle` first occurs in `haystack` at or after `from`.
std::optional<std::size_t> findBytes(ByteView haystack, std::string_view needle, std::size_t from = 0);

/// Where `needle` last occurs in `haystack`.
std::optional<std::size_t> findLastBytes(ByteView haystack, std::string_view needle);

/// All chunks of a stream, joined.
asio::awaitable<Bytes> collectStream(AsyncQueue<Bytes>& queue);

/// Closes a channel when a limit passes, unless destroyed first.
class ChannelDeadline {
 public:
  ChannelDeadline(std::shared_ptr<SSHChannel> channel, std::chrono::steady_clock::duration limit,
                  asio::any_io_executor executor);
  ChannelDeadline(const ChannelDeadline&) = delete;
  ChannelDeadline& operator=(const ChannelDeadline&) = delete;
  ~ChannelDeadline();
  /// Whether the limit passed (and the channel was closed).
  bool expired() const { return *expired_; }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<bool> expired_;
};

/// How a remote script ended.
struct RemoteScriptResult {
  /// The exit status (0 when the channel closed without one).
  int exitCode = 0;
  /// Standard output as received, and what the script itself wrote to standard error
  /// (see errorsAfterMarker).
  Bytes output;
  Bytes errorOutput;
  /// The limit passed: the channel was closed, and the rest is what came before.
  bool timedOut = false;
};

/// Runs `script` (through remoteShellCommand) to completion, feeding it `input`
/// on standard input (then end-of-file), within `limit`, counted from the call
/// (starting the command included); when the limit passes the channel is
/// closed. The connection-lost error propagates.
asio::awaitable<RemoteScriptResult> runRemoteScript(const std::shared_ptr<SSHClient>& client,
                                                    std::string_view script,
                                                    std::chrono::steady_clock::duration limit,
                                                    Bytes input = {});

}  // namespace trel
