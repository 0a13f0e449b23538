// The facade for one SSH connection: connect with a time-out and a host key
// check, authenticate with identity files or a password, open a shell or run
// commands, keep the connection alive, close.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth_client.h"
#include "base/async_semaphore.h"
#include "connection/channel.h"
#include "connection/connection.h"
#include "directory/trel_dir.h"
#include "transport/transport.h"

namespace trel {

/// A connect that did not finish within its time-out.
TREL_DECLARE_EXCEPTION(TimeoutException, TrelException);

/// The outcome of a command run to completion.
struct SSHCommandResult {
  /// The "exit-status" value, 128 after an "exit-signal", 0 when the channel closed without either.
  int exitCode = 0;
  /// Standard output and standard error as received.
  Bytes output;
  Bytes errorOutput;

  /// Standard output decoded as strict UTF-8 (FormatException when it is not).
  std::string stdoutString() const;
  /// Standard error decoded as strict UTF-8.
  std::string stderrString() const;
  /// "SSHCommandResult(exitCode: 3, stdout: 1 bytes, stderr: 0 bytes)".
  std::string toString() const;
};

/// Decides about the server's host key after the handshake; throws to refuse
/// it (the connect then fails with that error). Nothing authenticates before
/// it has accepted the key.
using HostKeyVerifier =
    std::function<asio::awaitable<void>(std::string host, std::uint16_t port, SSHPublicKeyPtr hostKey)>;

/// Called with an identity file and the error that kept it from authenticating.
using IdentityErrorHandler = std::function<void(const std::filesystem::path& file, std::exception_ptr error)>;

/// One SSH connection. Everything runs on the executor given to `connect`,
/// which must be single-threaded.
class SSHClient : public std::enable_shared_from_this<SSHClient> {
 public:
  /// Resolves and connects to host:port, completes the transport handshake
  /// (both within `timeout`, else TimeoutException), then asks `verifier`
  /// about the host key. On any failure the transport is closed and the error
  /// propagates.
  static asio::awaitable<std::shared_ptr<SSHClient>> connect(asio::any_io_executor executor, std::string host,
                                                             std::uint16_t port,
                                                             std::chrono::milliseconds timeout,
                                                             HostKeyVerifier verifier);
  /// The same over a byte stream that is already connected (an in-memory
  /// pipe, a proxy's pipes): the handshake within `timeout`, then `verifier`,
  /// which is told `host` and `port`. The client runs on the stream's executor.
  static asio::awaitable<std::shared_ptr<SSHClient>> connectOver(std::unique_ptr<SSHByteStream> stream,
                                                                 std::string host, std::uint16_t port,
                                                                 std::chrono::milliseconds timeout,
                                                                 HostKeyVerifier verifier);
  ~SSHClient();

  /// Requests the service, then password authentication. True on success;
  /// SSHAuthException otherwise.
  asio::awaitable<bool> authenticatePassword(std::string user, std::string password);

  /// Tries each identity file in order (missing, insecure, unreadable or
  /// refused files go to `onIdentityError` and the next is tried); true on the
  /// first success, false when none succeeded or the list is empty (nothing
  /// is sent then).
  asio::awaitable<bool> authenticateWithIdentities(std::vector<std::filesystem::path> files, std::string user,
                                                   IdentityErrorHandler onIdentityError = {});
  /// Same, with the configuration directory's identity files when `files` is absent.
  asio::awaitable<bool> authenticateWithIdentities(const TrelDirectory& directory,
                                                   std::optional<std::vector<std::filesystem::path>> files,
                                                   std::string user,
                                                   IdentityErrorHandler onIdentityError = {});

  /// A session channel with an "xterm-256color" pseudo-terminal and a shell.
  /// Throws SSHChannelException "Server rejected PTY request" / "Server
  /// rejected shell request" (the channel is closed then).
  asio::awaitable<std::shared_ptr<SSHChannel>> startShell(std::uint32_t columns, std::uint32_t rows);

  /// Command channels open at once; OpenSSH's sshd refuses more than ten
  /// sessions per connection by default, and shells need some of those.
  static constexpr std::size_t kMaxCommandChannels = 8;

  /// A session channel running `command`; the caller reads its streams.
  /// Throws "Server rejected command execution: <command>" when refused.
  /// While `kMaxCommandChannels` command channels are open, waits (in call
  /// order) until one of them has closed. When the command has not started by
  /// `deadline` (waiting for a free channel, the open and the "exec" request
  /// included) throws TimeoutException; the attempt is given up then and
  /// holds no channel any more.
  asio::awaitable<std::shared_ptr<SSHChannel>> exec(
      std::string command,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

  /// Calls of `exec` waiting for a command channel to close.
  std::size_t commandChannelsWaiting() const { return commandSlots_.waiting(); }

  /// Runs `command` to completion and collects its output. Throws the
  /// connection-lost error when the connection ends first.
  asio::awaitable<SSHCommandResult> execute(std::string command);

  /// Sends a keep-alive every `interval`; closes the client once `countMax`
  /// of them in a row went unanswered.
  void startKeepAlive(std::chrono::milliseconds interval, int countMax);
  /// Stops the keep-alive.
  void stopKeepAlive();
  /// How long a keep-alive waits for its reply for a given interval.
  static std::chrono::seconds keepAliveReplyTimeout(std::chrono::milliseconds interval);

  /// Stops the keep-alive, closes every channel and the transport (no DISCONNECT).
  void close();

  /// Why the connection ended without its owner closing it: "No reply to <n>
  /// keep-alives" when the keep-alive gave up, else the transport's end (the
  /// server disconnecting, a socket error, "Connection closed by the server").
  /// None while the connection is up and after close() ended it.
  std::optional<std::string> closeReason() const;

  const std::shared_ptr<SSHTransport>& transport() const { return transport_; }
  SSHAuthClient& authClient() { return authClient_; }
  const std::shared_ptr<SSHConnection>& connection() const { return connection_; }
  bool isAuthenticated() const { return isAuthenticated_; }
  /// Keep-alives sent and not answered since the last answer.
  int unansweredKeepAlives() const { return unansweredKeepAlives_; }

 private:
  explicit SSHClient(std::shared_ptr<SSHTransport> transport);
  /// Starts `transport`, waits for its handshake before `deadline` and asks
  /// `verifier` about the host key; closes the transport on any failure.
  static asio::awaitable<std::shared_ptr<SSHClient>> handshake(std::shared_ptr<SSHTransport> transport,
                                                               std::string host, std::uint16_t port,
                                                               asio::steady_timer& deadline,
                                                               std::chrono::milliseconds timeout,
                                                               HostKeyVerifier verifier);
  /// A session channel for a command; a refusal is tried again a few times.
  asio::awaitable<std::shared_ptr<SSHChannel>> openCommandSession();
  static asio::awaitable<void> keepAliveLoop(std::weak_ptr<SSHClient> weak,
                                             std::shared_ptr<asio::steady_timer> timer,
                                             std::chrono::milliseconds interval, int countMax);
  /// Closes everything; `close` and the keep-alive differ in the reason they leave.
  void shutDown();
  static asio::awaitable<void> awaitKeepAliveReply(std::weak_ptr<SSHClient> weak,
                                                   std::chrono::seconds timeout);

  std::shared_ptr<SSHTransport> transport_;
  SSHAuthClient authClient_;
  std::shared_ptr<SSHConnection> connection_;
  bool isAuthenticated_ = false;
  std::shared_ptr<asio::steady_timer> keepAliveTimer_;
  int unansweredKeepAlives_ = 0;
  std::optional<std::string> closeReason_;
  bool closedByOwner_ = false;
  AsyncSemaphore commandSlots_;
};

}  // namespace trel
