/*
 * Runs a shell script over an SSH exec channel and gathers its output, error output and exit code
 * within a time limit. The script is prefixed with a command that prints a random marker line to
 * standard error, then encoded so that any login shell passes it intact to /bin/sh. One deadline
 * spans starting the command and running it. Input is written by a separate coroutine while both
 * output streams are drained; afterwards error text up to the marker is cut away. The quoting,
 * marker and byte-search helpers can also be used on their own.
 */
#include "remote/remote_command.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/multiple_exceptions.hpp>
#include <cstdio>
#include <tuple>
#include <utility>

#include "client/ssh_client.h"
#include "connection/channel.h"
#include "crypto/random.h"

namespace trel {

namespace {

using namespace asio::experimental::awaitable_operators;

/// Bytes printf's %b turns back into themselves: letters, digits and a few marks
/// that mean nothing inside double quotes, single quotes, fish or csh quoting.
bool keptAsIs(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Quotes, backslash, $, backtick, !, % and line breaks are absent from this list, so they get
  // escaped.
  return std::string_view(" _./,:=+@-").find(static_cast<char>(c)) != std::string_view::npos;
}

/// The text of the line a script prints to standard error before anything else.
constexpr std::string_view kErrorMarker = "@@TREL-ERR@@";

bool sameByte(std::uint8_t a, char b) {
  // char may be signed: a byte of 0xE9 is 233 on one side and could be -23 on the other without
  // the cast.
  return a == static_cast<std::uint8_t>(b);
}

}  // namespace

std::string shellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and reopens: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

std::string remoteShellCommand(std::string_view script) {
  // The login shell sees one single-quoted word without line breaks, quotes or
  // backslash pairs (the same in sh, bash, fish and csh); /bin/sh decodes the
  // script with printf's %b and evaluates it.
  std::string encoded;
  encoded.reserve(script.size() * 2);
  for (char c : script) {
    auto byte = static_cast<unsigned char>(c);
    if (keptAsIs(byte)) {
      encoded += c;
    } else {
      char escape[8];
      // Three octal digits are always written, so a digit that follows in the script is not
      // absorbed: a line break and then 7 become \00127, which %b reads as \0012 and 7.
      std::snprintf(escape, sizeof escape, "\\0%03o", byte);
      encoded += escape;
    }
  }
  // The script travels in the command line, leaving standard input free for its data. The command
  // substitution drops line breaks at the script's end.
  return "/bin/sh -c 'eval \"$(printf %b \"" + encoded + "\")\"'";
}

std::string newCallMarker(std::string_view marker) {
  // The random part keeps other output from matching by chance. The line break belongs to the
  // marker, so cutting after a match lands at the start of the next line.
  return std::string(marker) + " " + toHex(secureRandomBytes(8)) + "\n";
}

std::string markedScript(std::string_view callMarker, std::string_view script) {
  // Drops the marker's final line break, which printf adds back. The marker stands unescaped in
  // single quotes, so it must not contain one.
  std::string_view markerText = callMarker.substr(0, callMarker.size() - 1);
  return "printf '%s\\n' '" + std::string(markerText) + "'\n" + std::string(script);
}

std::string errorMarkedScript(std::string_view errorMarker, std::string_view script) {
  std::string_view markerText = errorMarker.substr(0, errorMarker.size() - 1);
  return "printf '%s\\n' '" + std::string(markerText) + "' >&2\n" + std::string(script);
}

Bytes errorsAfterMarker(ByteView errorOutput, std::string_view errorMarker) {
  auto at = findBytes(errorOutput, errorMarker);
  // With no marker the script never got as far as printing it, so everything is kept, such as a
  // login shell's own error message.
  if (!at) return Bytes(errorOutput.begin(), errorOutput.end());
  return Bytes(errorOutput.begin() + static_cast<std::ptrdiff_t>(*at + errorMarker.size()),
               errorOutput.end());
}

std::optional<std::size_t> findBytes(ByteView haystack, std::string_view needle, std::size_t from) {
  if (from > haystack.size()) return std::nullopt;
  auto it = std::search(haystack.begin() + static_cast<std::ptrdiff_t>(from), haystack.end(), needle.begin(),
                        needle.end(), sameByte);
  if (it == haystack.end()) return std::nullopt;
  // The offset counts from the start of haystack, not from `from`: looking for "ab" in "abab" from
  // 1 gives 2.
  return static_cast<std::size_t>(it - haystack.begin());
}

std::optional<std::size_t> findLastBytes(ByteView haystack, std::string_view needle) {
  auto it = std::find_end(haystack.begin(), haystack.end(), needle.begin(), needle.end(), sameByte);
  if (it == haystack.end()) return std::nullopt;
  return static_cast<std::size_t>(it - haystack.begin());
}

asio::awaitable<Bytes> collectStream(AsyncQueue<Bytes>& queue) {
  Bytes all;
  while (auto chunk = co_await queue.next()) {
    if (all.empty()) {
      // The first chunk is moved, so output that arrives in one piece is not copied.
      all = std::move(*chunk);
    } else {
      append(all, *chunk);
    }
  }
  co_return all;
}

ChannelDeadline::ChannelDeadline(std::shared_ptr<SSHChannel> channel,
                                 std::chrono::steady_clock::duration limit, asio::any_io_executor executor)
    : timer_(std::make_shared<asio::steady_timer>(executor, limit)), expired_(std::make_shared<bool>(false)) {
  // The handler shares ownership of the timer, flag and channel and does not use this object, so
  // it may still run after the destructor. A cancelled wait arrives with an error and changes
  // nothing.
  timer_->async_wait(
      [timer = timer_, expired = expired_, channel = std::move(channel)](asio::error_code error) {
        if (error) return;
        *expired = true;
        channel->close();
      });
}

ChannelDeadline::~ChannelDeadline() {
  timer_->cancel();
}

asio::awaitable<RemoteScriptResult> runRemoteScript(const std::shared_ptr<SSHClient>& client,
                                                    std::string_view script,
                                                    std::chrono::steady_clock::duration limit, Bytes input) {
  auto executor = client->transport()->executor();
  const std::string errorMarker = newCallMarker(kErrorMarker);
  // The limit covers starting the command too: a server that never answers the
  // open or the request times out like one that never finishes.
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  std::shared_ptr<SSHChannel> channel;
  try {
    channel = co_await client->exec(remoteShellCommand(errorMarkedScript(errorMarker, script)), giveUp);
  } catch (const TimeoutException&) {
  }
  if (!channel) {
    RemoteScriptResult result;
    result.timedOut = true;
    co_return result;
  }
  // Only the remaining time is left: with a limit of 10 s and 4 s spent starting, the script gets
  // 6 s.
  ChannelDeadline deadline(channel, giveUp - std::chrono::steady_clock::now(), executor);
  if (input.empty()) {
    // Ends standard input at once, so a script that reads it does not wait.
    channel->sendEof();
  } else {
    // Writing runs alongside the reading below; otherwise a script that fills its output before
    // taking all its input could stall both sides. Channel and bytes are parameters, not captures,
    // because the coroutine frame keeps parameters after the lambda is gone.
    asio::co_spawn(
        executor,
        [](std::shared_ptr<SSHChannel> channel, Bytes bytes) -> asio::awaitable<void> {
          try {
            co_await channel->write(std::move(bytes));
            channel->sendEof();
          } catch (const std::exception&) {
            // The script ended early; its exit status and standard error tell why.
          }
        }(channel, std::move(input)),
        asio::detached);
  }
  RemoteScriptResult result;
  try {
    // Both streams are drained together, so a script blocked on a full one cannot hold up the
    // other.
    std::tie(result.output, result.errorOutput) =
        co_await (collectStream(channel->output()) && collectStream(channel->errorOutput()));
  } catch (const asio::multiple_exceptions& both) {
    std::rethrow_exception(both.first_exception());  // the connection-lost error twice
  }
  co_await channel->done().wait();
  result.exitCode = co_await channel->exitStatus().wait();
  result.errorOutput = errorsAfterMarker(result.errorOutput, errorMarker);
  // A script that ran out of time still returns the output collected so far, with this flag set.
  result.timedOut = deadline.expired();
  channel->close();
  co_return result;
}

}  // namespace trel
