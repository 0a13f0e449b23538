// The client side of the SSH connection protocol (RFC 4254) over an
// authenticated transport: opens session channels, sends the keep-alive
// global request, routes channel messages to their channels and refuses what
// the server asks of the client. A server that breaks the protocol (data
// beyond a channel's window, messages for channels never opened) is
// disconnected, and everything pending fails with the reason.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "base/async.h"
#include "connection/channel.h"
#include "transport/transport.h"

namespace trel {

/// The channels of one transport. Create with `create`; everything runs on the
/// transport's executor.
class SSHConnection : public std::enable_shared_from_this<SSHConnection> {
 public:
  /// Name of the keep-alive global request.
  static constexpr std::string_view kKeepAliveRequest = "keepalive@openssh.com";

  /// A connection listening to the transport's messages from now on.
  static std::shared_ptr<SSHConnection> create(std::shared_ptr<SSHTransport> transport);

  /// How long a channel the client has closed waits for the server's CLOSE
  /// before it is forgotten all the same.
  static constexpr std::chrono::seconds kCloseWait{10};

  /// Opens a "session" channel. Throws SSHChannelException "Channel open
  /// failed (code N): description" when refused, and the connection-lost error
  /// (or the SSHConnectionException that ended the connection) when the
  /// transport ends first. Cancelling the wait gives the open up: a channel
  /// the server confirms later is closed at once.
  asio::awaitable<std::shared_ptr<SSHChannel>> openSession();

  /// Sends the keep-alive global request; true on success, false on failure.
  /// One still unanswered is replaced: its wait ends at once with
  /// asio::error::operation_aborted and the new one takes its place, so the
  /// next reply, whichever request the server meant it for, answers the new one.
  asio::awaitable<bool> sendGlobalRequest();

  /// Sets how long a channel the client has closed waits for the server's
  /// CLOSE (kCloseWait unless set).
  void setCloseWait(std::chrono::steady_clock::duration wait) { closeWait_ = wait; }

  /// Stops routing, closes every open channel and forgets them.
  void close();

  /// Channels currently open, by local id.
  const std::map<std::uint32_t, std::shared_ptr<SSHChannel>>& channels() const { return channels_; }

 private:
  explicit SSHConnection(std::shared_ptr<SSHTransport> transport);
  void handleMessage(const SSHMessage& message);
  void route(const SSHMessage& message);
  void handleTransportEnd();
  void failEverything(std::exception_ptr error);
  std::exception_ptr lostError() const;
  std::shared_ptr<SSHChannel> channelFor(std::uint32_t localId, const SSHMessage& message) const;
  void checkWasOpened(std::uint32_t localId, const SSHMessage& message) const;
  void openConfirmed(const ChannelOpenConfirmationMessage& m);
  void abandonOpen(std::uint32_t localId);
  void watchClose(const std::shared_ptr<SSHChannel>& channel);
  void closedByClient(std::uint32_t localId);
  void armCloseSweep();
  void sweepClosed();

  std::shared_ptr<SSHTransport> transport_;
  std::uint32_t nextLocalId_ = 0;
  std::map<std::uint32_t, std::shared_ptr<SSHChannel>> channels_;
  std::map<std::uint32_t, OneShot<std::shared_ptr<SSHChannel>>> pendingOpens_;
  std::deque<std::pair<std::string, OneShot<bool>>> pendingGlobalRequests_;
  // Opens given up before the server answered: a late confirmation is closed.
  std::set<std::uint32_t> abandonedOpens_;
  // Channels the client closed, in closing order, with when they are forgotten
  // if the server's CLOSE has not come by then.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint32_t>> closing_;
  std::chrono::steady_clock::duration closeWait_ = kCloseWait;
  std::unique_ptr<asio::steady_timer> closeSweep_;
  Subscription subscription_;
  // Why the connection was ended for a protocol error, if it was.
  std::exception_ptr protocolError_;
};

}  // namespace trel
