#include "client/ssh_client.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/use_awaitable.hpp>

#include "base/utf8.h"
#include "keys/keys.h"

namespace trel {

using namespace asio::experimental::awaitable_operators;

std::string SSHCommandResult::stdoutString() const {
  return decodeUtf8(output);
}
std::string SSHCommandResult::stderrString() const {
  return decodeUtf8(errorOutput);
}

std::string SSHCommandResult::toString() const {
  return "SSHCommandResult(exitCode: " + std::to_string(exitCode) +
         ", stdout: " + std::to_string(output.size()) +
         " bytes, stderr: " + std::to_string(errorOutput.size()) + " bytes)";
}

namespace {

/// Runs `operation` against `deadline`. Whatever finishes first decides: the
/// operation's own result or error comes out as soon as it has one; when the
/// deadline expires first, the operation is cancelled and `expired()` is
/// thrown. (The `||` operator would not do: when one side throws it waits for
/// the other, so every failure would look like an expired deadline.) A
/// deadline that never expires costs nothing: the operation is awaited as is.
template <typename T, typename Expired>
asio::awaitable<T> beforeDeadline(asio::awaitable<T> operation, asio::steady_timer& deadline,
                                  Expired expired) {
  if (deadline.expiry() == asio::steady_timer::time_point::max()) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      co_return;
    } else {
      co_return co_await std::move(operation);
    }
  }
  auto executor = co_await asio::this_coro::executor;
  auto results = co_await asio::experimental::make_parallel_group(
                     asio::co_spawn(executor, std::move(operation), asio::experimental::deferred),
                     deadline.async_wait(asio::experimental::deferred))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (std::get<0>(results)[0] != 0) throw expired();
  if (std::exception_ptr error = std::get<1>(results)) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) co_return std::move(std::get<2>(results));
}

asio::awaitable<Bytes> collect(AsyncQueue<Bytes>& queue) {
  Bytes all;
  while (auto chunk = co_await queue.next()) append(all, *chunk);
  co_return all;
}

}  // namespace

SSHClient::SSHClient(std::shared_ptr<SSHTransport> transport)
    : transport_(std::move(transport)),
      authClient_(transport_),
      connection_(SSHConnection::create(transport_)),
      commandSlots_(transport_->executor(), kMaxCommandChannels) {}

SSHClient::~SSHClient() {
  // A client dropped without close() ends its connection all the same: the
  // transport's read loop would otherwise keep the socket, the server's
  // session and the event loop's work alive for good.
  try {
    shutDown();
  } catch (...) {
    // Nothing is left to report to.
  }
}

namespace {

TimeoutException connectTimedOut(const std::string& host, std::uint16_t port,
                                 std::chrono::milliseconds timeout) {
  return TimeoutException("Connection to " + host + ":" + std::to_string(port) + " timed out after " +
                          std::to_string(timeout.count()) + " ms");
}

}  // namespace

asio::awaitable<std::shared_ptr<SSHClient>> SSHClient::connect(asio::any_io_executor executor,
                                                               std::string host, std::uint16_t port,
                                                               std::chrono::milliseconds timeout,
                                                               HostKeyVerifier verifier) {
  if (!verifier) throw std::invalid_argument("SSHClient::connect needs a host key verifier");
  auto timedOut = [&] { return connectTimedOut(host, port, timeout); };
  asio::steady_timer deadline(executor, timeout);
  asio::ip::tcp::socket socket(executor);
  {
    asio::ip::tcp::resolver resolver(executor);
    auto endpoints = co_await beforeDeadline(
        resolver.async_resolve(host, std::to_string(port), asio::use_awaitable), deadline, timedOut);
    co_await beforeDeadline(asio::async_connect(socket, endpoints, asio::use_awaitable), deadline, timedOut);
  }
  socket.set_option(asio::ip::tcp::no_delay(true));
  co_return co_await handshake(SSHTransport::create(std::move(socket)), std::move(host), port, deadline,
                               timeout, std::move(verifier));
}

asio::awaitable<std::shared_ptr<SSHClient>> SSHClient::connectOver(std::unique_ptr<SSHByteStream> stream,
                                                                   std::string host, std::uint16_t port,
                                                                   std::chrono::milliseconds timeout,
                                                                   HostKeyVerifier verifier) {
  if (!verifier) throw std::invalid_argument("SSHClient::connect needs a host key verifier");
  asio::steady_timer deadline(stream->executor(), timeout);
  co_return co_await handshake(SSHTransport::create(std::move(stream)), std::move(host), port, deadline,
                               timeout, std::move(verifier));
}

asio::awaitable<std::shared_ptr<SSHClient>> SSHClient::handshake(std::shared_ptr<SSHTransport> transport,
                                                                 std::string host, std::uint16_t port,
                                                                 asio::steady_timer& deadline,
                                                                 std::chrono::milliseconds timeout,
                                                                 HostKeyVerifier verifier) {
  try {
    transport->start();
    co_await beforeDeadline(transport->ready(), deadline,
                            [&] { return connectTimedOut(host, port, timeout); });
    co_await verifier(host, port, transport->serverHostKey());
  } catch (...) {
    transport->close();
    throw;
  }
  co_return std::shared_ptr<SSHClient>(new SSHClient(std::move(transport)));
}

asio::awaitable<bool> SSHClient::authenticatePassword(std::string user, std::string password) {
  auto self = shared_from_this();
  co_await authClient_.requestService();
  isAuthenticated_ = co_await authClient_.authenticatePassword(std::move(user), std::move(password));
  co_return isAuthenticated_;
}

asio::awaitable<bool> SSHClient::authenticateWithIdentities(std::vector<std::filesystem::path> files,
                                                            std::string user,
                                                            IdentityErrorHandler onIdentityError) {
  if (files.empty()) co_return false;
  auto self = shared_from_this();
  co_await authClient_.requestService();
  for (const auto& file : files) {
    std::exception_ptr error;
    try {
      // Missing file, insecure mode, unreadable or unparsable key: SSHKeyException and kin.
      std::unique_ptr<SSHKeyPair> pair = SSHKeyPair::fromFileSync(file);
      if (co_await authClient_.authenticatePublicKey(*pair, user)) {
        isAuthenticated_ = true;
        co_return true;
      }
    } catch (...) {
      error = std::current_exception();
    }
    // A lost connection ends the attempt; other errors move on to the next file.
    if (transport_->state() == SSHTransportState::closed) std::rethrow_exception(error);
    if (error && onIdentityError) onIdentityError(file, error);
  }
  co_return false;
}

asio::awaitable<bool> SSHClient::authenticateWithIdentities(
    const TrelDirectory& directory, std::optional<std::vector<std::filesystem::path>> files, std::string user,
    IdentityErrorHandler onIdentityError) {
  std::vector<std::filesystem::path> list = files ? std::move(*files) : directory.listIdentityFiles();
  bool ok = co_await authenticateWithIdentities(std::move(list), std::move(user), std::move(onIdentityError));
  co_return ok;
}

asio::awaitable<std::shared_ptr<SSHChannel>> SSHClient::startShell(std::uint32_t columns,
                                                                   std::uint32_t rows) {
  auto self = shared_from_this();
  auto channel = co_await connection_->openSession();
  if (!co_await channel->requestPty(columns, rows)) {
    channel->close();
    throw SSHChannelException("Server rejected PTY request");
  }
  if (!co_await channel->requestShell()) {
    channel->close();
    throw SSHChannelException("Server rejected shell request");
  }
  co_return channel;
}

asio::awaitable<std::shared_ptr<SSHChannel>> SSHClient::exec(std::string command,
                                                             std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  asio::steady_timer timer(transport_->executor(), deadline);
  auto timedOut = [] { return TimeoutException("Timed out starting the command"); };
  // The slot is held until the channel has closed, however it closes. A
  // server that never answers the open or the request keeps it no longer
  // than the deadline.
  auto slot = std::make_shared<AsyncSemaphore::Permit>(
      co_await beforeDeadline(commandSlots_.acquire(), timer, timedOut));
  auto channel = co_await beforeDeadline(openCommandSession(), timer, timedOut);
  channel->done().onComplete([slot] { slot->release(); });
  bool accepted = false;
  try {
    accepted = co_await beforeDeadline(channel->executeCommand(command), timer, timedOut);
  } catch (...) {
    channel->close();
    throw;
  }
  if (!accepted) {
    channel->close();
    throw SSHChannelException("Server rejected command execution: " + command);
  }
  co_return channel;
}

asio::awaitable<std::shared_ptr<SSHChannel>> SSHClient::openCommandSession() {
  // sshd counts a session until it has cleaned it up, a moment after both sides
  // closed its channel: right after others of ours closed, it may still refuse one
  // as a session too many. Such a refusal is tried again a few times, a little later
  // each time; other failures (the connection lost) end at once.
  asio::steady_timer pause(transport_->executor());
  for (std::chrono::milliseconds wait(50);; wait *= 2) {
    try {
      co_return co_await connection_->openSession();
    } catch (const SSHChannelException&) {
      if (wait > std::chrono::milliseconds(800)) throw;
    }
    pause.expires_after(wait);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<SSHCommandResult> SSHClient::execute(std::string command) {
  auto channel = co_await exec(command);
  SSHCommandResult result;
  try {
    // Both streams are read at once: either one left unread would hold the other back.
    std::tie(result.output, result.errorOutput) =
        co_await (collect(channel->output()) && collect(channel->errorOutput()));
  } catch (const asio::multiple_exceptions& both) {
    std::rethrow_exception(both.first_exception());  // the same connection-lost error twice
  }
  co_await channel->done().wait();
  result.exitCode = co_await channel->exitStatus().wait();
  co_return result;
}

std::chrono::seconds SSHClient::keepAliveReplyTimeout(std::chrono::milliseconds interval) {
  if (interval < std::chrono::seconds(1)) return std::chrono::seconds(10);
  auto half = std::chrono::duration_cast<std::chrono::seconds>(interval).count() / 2;
  return std::chrono::seconds(std::clamp<std::int64_t>(half, 5, 30));
}

void SSHClient::startKeepAlive(std::chrono::milliseconds interval, int countMax) {
  stopKeepAlive();
  unansweredKeepAlives_ = 0;
  keepAliveTimer_ = std::make_shared<asio::steady_timer>(transport_->executor());
  asio::co_spawn(transport_->executor(), keepAliveLoop(weak_from_this(), keepAliveTimer_, interval, countMax),
                 asio::detached);
}

void SSHClient::stopKeepAlive() {
  if (!keepAliveTimer_) return;
  keepAliveTimer_->cancel();
  keepAliveTimer_.reset();
}

asio::awaitable<void> SSHClient::keepAliveLoop(std::weak_ptr<SSHClient> weak,
                                               std::shared_ptr<asio::steady_timer> timer,
                                               std::chrono::milliseconds interval, int countMax) {
  while (true) {
    // Stopped before the loop first ran: no wait may be left pending.
    if (auto owner = weak.lock(); !owner || owner->keepAliveTimer_ != timer) co_return;
    timer->expires_after(interval);
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto self = weak.lock();
    if (ec || !self || self->keepAliveTimer_ != timer) co_return;  // stopped or replaced
    if (self->unansweredKeepAlives_ >= countMax) {
      if (!self->closedByOwner_ && !self->closeReason_) {
        self->closeReason_ = "No reply to " + std::to_string(countMax) + " keep-alives";
      }
      self->shutDown();
      co_return;
    }
    ++self->unansweredKeepAlives_;
    asio::co_spawn(self->transport_->executor(), awaitKeepAliveReply(weak, keepAliveReplyTimeout(interval)),
                   asio::detached);
  }
}

asio::awaitable<void> SSHClient::awaitKeepAliveReply(std::weak_ptr<SSHClient> weak,
                                                     std::chrono::seconds timeout) {
  auto self = weak.lock();
  if (!self) co_return;
  auto connection = self->connection_;
  self.reset();  // a pending keep-alive does not keep the client alive
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  try {
    co_await beforeDeadline(connection->sendGlobalRequest(), timer,
                            [] { return TimeoutException("No keep-alive reply"); });
    // Any reply, success or failure, shows the server alive and resets the
    // count, whichever keep-alive the server meant it for.
    if ((self = weak.lock())) self->unansweredKeepAlives_ = 0;
  } catch (...) {
    // No reply in time, replaced by a newer keep-alive or a lost connection:
    // the count stays; the loop closes the client in time.
  }
}

void SSHClient::close() {
  if (!closeReason_ && !transport_->closed().isCompleted()) closedByOwner_ = true;
  shutDown();
}

std::optional<std::string> SSHClient::closeReason() const {
  if (closeReason_) return closeReason_;
  if (closedByOwner_ || !transport_->closed().isCompleted()) return std::nullopt;
  if (std::exception_ptr error = transport_->closeError()) return describeError(error);
  return std::string("Connection closed by the server");
}

void SSHClient::shutDown() {
  stopKeepAlive();
  connection_->close();
  transport_->close();
}

}  // namespace trel
